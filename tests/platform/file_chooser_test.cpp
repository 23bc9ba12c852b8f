// The desktop's file chooser: a fake portal on a private session bus answers
// with a file or a cancel; without a portal the zenity or kdialog program on
// PATH answers, from an argument vector that no shell ever reads.
#include "platform/file_chooser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../support/file_chooser_fakes.h"
#include "../support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr char kDiscFilter[] =
    "PS1 Disc Images (*.cue;*.bin;*.img;*.iso;*.car;*.chd)\0*.cue;*.bin;*.img;*.iso;*.car;*.chd\0All Files "
    "(*.*)\0*.*\0";

FileChooserRequest disc_request(const std::string& title) {
  FileChooserRequest r;
  r.title = title;
  r.filters = file_chooser_filters(kDiscFilter);
  return r;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(FileChooser, FiltersAndFileUris) {
  const std::vector<FileChooserFilter> f = file_chooser_filters(kDiscFilter);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].name, "PS1 Disc Images (*.cue;*.bin;*.img;*.iso;*.car;*.chd)");
  EXPECT_EQ(f[0].patterns, (std::vector<std::string>{"*.cue", "*.bin", "*.img", "*.iso", "*.car", "*.chd"}));
  EXPECT_EQ(f[1].patterns, std::vector<std::string>{"*"});  // "*.*" means every file
  EXPECT_TRUE(file_chooser_filters(nullptr).empty());
  EXPECT_EQ(file_chooser_filters("Only a name\0").size(), 1u);  // no pattern: the list ends there

  const struct {
    const char* uri;
    const char* path;
  } cases[] = {
      {"file:///home/p/Games/disc%201.cue", "/home/p/Games/disc 1.cue"},
      {"file://localhost/tmp/a.bin", "/tmp/a.bin"},
      {"file:///tmp/%E2%80%94.iso", "/tmp/\xE2\x80\x94.iso"},
      {"file:///tmp/a%00b", ""},   // a NUL cannot be part of a path
      {"file:///tmp/a%2", ""},     // a cut escape
      {"file://server/share/a", ""},  // not on this machine
      {"https://example.invalid/a.cue", ""},
      {"file:relative", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(file_chooser_uri_path(c.uri), c.path) << c.uri;
}

// The portal's answer decides: a file, or a cancel that asks nothing else.
TEST(FileChooser, PortalOnAPrivateSessionBus) {
  tw_test::FakePortal portal;
  if (!portal.start(true)) GTEST_SKIP() << "no dbus-daemon here";
  tw_test::TempDir tmp("tw-chooser-");
  tw_test::write_stub_chooser(tmp.path() / "bin", "zenity");
  tw_test::EnvGuard env;
  env.set("DBUS_SESSION_BUS_ADDRESS", portal.address());
  env.set("DISPLAY", ":99");
  env.set("TARNWHEEL_NO_DIALOGS", "0");  // the stand-in choosers wait for nobody
  env.set("PATH", (tmp.path() / "bin").string());
  env.set("TW_STUB_PICK", "/from/zenity.cue");

  portal.answer(0, {"file:///games/My%20Game/disc.cue"});
  std::string path;
  EXPECT_EQ(file_chooser_open(disc_request("Select Tarnwheel disc image"), &path), FileChooserAnswer::kChosen);
  EXPECT_EQ(path, "/games/My Game/disc.cue");
  portal.answer(1, {});
  path.clear();
  EXPECT_EQ(file_chooser_open(disc_request("again"), &path), FileChooserAnswer::kCancelled);
  EXPECT_TRUE(path.empty());
  EXPECT_FALSE(fs::exists(tmp.path() / "bin/zenity.args"));  // the portal answered both times

  const std::vector<tw_test::FakePortal::Seen> seen = portal.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].title, "Select Tarnwheel disc image");
  EXPECT_EQ(seen[0].filter_names,
            (std::vector<std::string>{"PS1 Disc Images (*.cue;*.bin;*.img;*.iso;*.car;*.chd)", "All Files (*.*)"}));
  EXPECT_FALSE(seen[0].token.empty());
  EXPECT_NE(seen[0].token, seen[1].token);
}

// A bus without a portal: zenity answers; without zenity, kdialog; with
// neither (or no display) nothing is available.
TEST(FileChooser, ProgramsWhenNoPortalAnswers) {
  tw_test::FakePortal bus;
  const bool have_bus = bus.start(false);
  tw_test::TempDir tmp("tw-chooser-");
  const fs::path bin = tmp.path() / "bin";
  tw_test::EnvGuard env;
  env.no_choosers();
  if (have_bus) env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  env.set("DISPLAY", ":99");
  env.set("TARNWHEEL_NO_DIALOGS", "0");  // the stand-in choosers wait for nobody
  env.set("PATH", bin.string());
  fs::create_directories(bin);

  std::string path;
  EXPECT_EQ(file_chooser_open(disc_request("t"), &path), FileChooserAnswer::kUnavailable);

  // The title comes from game.toml: shell syntax in it stays text.
  const std::string title = "Select \"$(touch injected)\" `touch injected2`; rm -rf ~ disc image";
  tw_test::write_stub_chooser(bin, "kdialog");
  env.set("TW_STUB_PICK", "/games/from kdialog.cue");
  EXPECT_EQ(file_chooser_open(disc_request(title), &path), FileChooserAnswer::kChosen);
  EXPECT_EQ(path, "/games/from kdialog.cue");
  EXPECT_EQ(read_text(bin / "kdialog.args"),
            "--title=" + title +
                "\n--getopenfilename\n.\n*.cue *.bin *.img *.iso *.car *.chd|PS1 Disc Images "
                "(*.cue;*.bin;*.img;*.iso;*.car;*.chd)\n*|All Files (*.*)\n");

  tw_test::write_stub_chooser(bin, "zenity");
  env.set("TW_STUB_PICK", "/games/from zenity.cue");
  EXPECT_EQ(file_chooser_open(disc_request(title), &path), FileChooserAnswer::kChosen);
  EXPECT_EQ(path, "/games/from zenity.cue");
  EXPECT_EQ(read_text(bin / "zenity.args"),
            "--file-selection\n--title=" + title +
                "\n--file-filter=PS1 Disc Images (*.cue;*.bin;*.img;*.iso;*.car;*.chd) | *.cue *.bin *.img *.iso "
                "*.car *.chd\n--file-filter=All Files (*.*) | *\n");
  EXPECT_FALSE(fs::exists("injected"));
  EXPECT_FALSE(fs::exists("injected2"));

  // zenity's cancel (exit 1) is the answer: kdialog is not asked.
  fs::remove(bin / "kdialog.args");
  env.set("TW_STUB_EXIT", "1");
  EXPECT_EQ(file_chooser_open(disc_request("t"), &path), FileChooserAnswer::kCancelled);
  EXPECT_FALSE(fs::exists(bin / "kdialog.args"));
  // A chooser that cannot run (any other exit) hands over to the next one.
  env.set("TW_STUB_EXIT", "5");
  EXPECT_EQ(file_chooser_program("zenity", disc_request("t"), &path), FileChooserAnswer::kUnavailable);
  env.unset("TW_STUB_EXIT");
  // An answer that is not one absolute path is no choice.
  env.set("TW_STUB_PICK", "relative/disc.cue");
  EXPECT_EQ(file_chooser_program("zenity", disc_request("t"), &path), FileChooserAnswer::kCancelled);

  // Without a display the programs are not tried.
  env.unset("DISPLAY");
  EXPECT_EQ(file_chooser_open(disc_request("t"), &path), FileChooserAnswer::kUnavailable);
}
