// Disc image choice at launch: its sources in order (--disc, the configured
// path, disc.cfg, the file request), the verification texts, the remembered
// file and the per-disc tables, over the hello guest disc and small images
// made here.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/launch/choice_fixture.h"
#include "app/launch/disc_choice.h"
#include "support/file_chooser_fakes.h"
#include "config/game_config.h"

namespace fs = std::filesystem;

namespace {

const char kNoHeader[] = "No ISO9660 CD001 header was found at the standard PS1 disc locations.";
const char kRunAnyway[] = "\n\nThis may be the wrong game or a corrupt image. The runtime will try to run it anyway.";

class DiscChoice : public tw_test::ChoiceTest {
 protected:
  void SetUp() override {
    ChoiceTest::SetUp();
    hello_ = copy_disc(TW_HELLO_CUE, "exe/games");
  }
  // A data file of zeros: it mounts but has no ISO 9660 header.
  fs::path blank_image(const char* rel) { return dir_.write(rel, std::string(64 * 1024, '\0')); }
  // The report of a missing cue sheet.
  static std::string not_found_line(const fs::path& p) {
    return "Disc Image Not Found: The cue sheet \"" + p.filename().string() +
           "\" could not be read.\n\nSelected path:\n" + p.string() + "\n";
  }

  fs::path hello_;
};

TEST_F(DiscChoice, SourcesInOrder) {
  const fs::path missing = dir_.path() / "nowhere" / "gone.cue";
  const fs::path other = copy_disc(TW_HELLO_CUE, "elsewhere");
  struct Case {
    const char* name;
    bool disc_given;
    std::string disc_arg;
    bool have_game_config;
    fs::path configured;
    std::string disc_cfg;  // written beside the executable when non-empty
    std::vector<fs::path> picks;
    fs::path want;
    size_t requests;  // file requests that reached the player
  };
  const Case cases[] = {
      {"--disc wins over everything", true, other.string(), true, "games/hello.cue", "games/hello.cue\n", {}, other, 0},
      {"--disc unusable: no fallback", true, missing.string(), true, "games/hello.cue", "games/hello.cue\n", {hello_},
       fs::path(), 0},
      {"nothing asks for a disc", false, "", false, "", "games/hello.cue\n", {hello_}, fs::path(), 0},
      {"empty --disc still reads disc.cfg", true, "", false, "", "games/hello.cue\r\n", {}, hello_, 0},
      {"empty --disc reaches the request", true, "", false, "", "", {}, fs::path(), 1},
      {"configured relative path from the executable's folder", false, "", false, "games/hello.cue", "", {}, hello_, 0},
      {"configured path missing: disc.cfg, silently", false, "", true, "games/gone.cue", other.string() + "\n", {},
       other, 0},
      {"game configuration alone reaches the request", false, "", true, "", "", {other}, other, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(exe_dir_ / "disc.cfg");
    if (!c.disc_cfg.empty()) dir_.write("exe/disc.cfg", c.disc_cfg);
    answers_.assign(c.picks.begin(), c.picks.end());
    request_titles_.clear();
    boxes_.clear();
    fs::path got;
    const std::string err = stderr_of([&] {
      got = launch_choose_disc(c.disc_given ? c.disc_arg.c_str() : nullptr, c.have_game_config, c.configured, "",
                               "Tarnwheel", argv0());
    });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(request_titles_.size(), c.requests);
    if (c.want.empty() && c.disc_given && !c.disc_arg.empty()) {
      EXPECT_EQ(err, not_found_line(missing));
      ASSERT_EQ(boxes_.size(), 1u);
      EXPECT_EQ(boxes_[0].kind, HostMessageKind::kWarning);
    } else if (!c.want.empty()) {
      EXPECT_EQ(err, "");
    }
  }
}

TEST_F(DiscChoice, RequestRetriesUntilAnImageMountsAndRemembersTheMountPath) {
  const fs::path missing = exe_dir_ / "games" / "typo.cue";
  fs::path picked_bin = hello_;
  picked_bin.replace_extension(".bin");
  answers_ = {missing, picked_bin};
  fs::path got;
  const std::string err = stderr_of([&] { got = launch_choose_disc(nullptr, true, "", "", "Hollow Tale", argv0()); });
  EXPECT_EQ(got, hello_);  // the .bin's cue sheet is mounted
  EXPECT_EQ(err, not_found_line(missing));
  ASSERT_EQ(request_titles_.size(), 2u);
  EXPECT_EQ(request_titles_[0], "Select Hollow Tale disc image (.cue / .bin / .img / .iso / .car / .chd)");
  // The mount path is remembered, relative to the executable's folder.
  EXPECT_EQ(read_file(exe_dir_ / "disc.cfg"), "games/hello.cue\n");
  EXPECT_EQ(launch_read_remembered(argv0(), "disc.cfg"), hello_);
}

TEST_F(DiscChoice, HeadlessRefusesTheRequestButStillPrints) {
  app_headless = true;
  const fs::path missing = dir_.path() / "gone.cue";
  fs::path got = hello_;
  const std::string err = stderr_of([&] { got = launch_choose_disc("", true, missing, "", "Tarnwheel", argv0()); });
  EXPECT_TRUE(got.empty());
  // The configured path is skipped silently (it does not exist); the request is refused.
  EXPECT_EQ(err,
            "tarnwheel: headless \xE2\x80\x94 cannot prompt for 'Select Tarnwheel disc image (.cue / .bin / .img / "
            ".iso / .car / .chd)'.\n  Supply it on the command line:  --disc <path>   (or set it in game.toml).\n");
  EXPECT_TRUE(request_titles_.empty());
  const std::string err2 = stderr_of([&] { got = launch_choose_disc(missing.c_str(), true, "", "", "T", argv0()); });
  EXPECT_EQ(err2, not_found_line(missing));
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(DiscChoice, WithoutAChooserThePlayerIsToldWhereThePathGoes) {
  launch_set_file_picker(nullptr);
  tw_test::EnvGuard env;
  env.no_choosers();
  fs::path got = hello_;
  const std::string err = stderr_of([&] { got = launch_choose_disc("", false, "", "", "Tarnwheel", argv0()); });
  EXPECT_TRUE(got.empty());
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].kind, HostMessageKind::kInformation);
  EXPECT_NE(boxes_[0].text.find("--disc <path>"), std::string::npos) << boxes_[0].text;
  EXPECT_NE(boxes_[0].text.find("disc.cfg"), std::string::npos) << boxes_[0].text;
  EXPECT_EQ(err, boxes_[0].title + ": " + boxes_[0].text + "\n");
}

// With no picker set the desktop's chooser is asked: here a zenity on PATH
// (no session bus). The picked image is used and remembered; a cancel in
// the chooser ends the choice without the fallback box.
TEST_F(DiscChoice, TheDesktopChooserPicksTheImage) {
  launch_set_file_picker(nullptr);
  tw_test::EnvGuard env;
  env.no_choosers();
  env.set("DISPLAY", ":99");
  env.set("TARNWHEEL_NO_DIALOGS", "0");  // the stand-in choosers wait for nobody
  env.set("PATH", (dir_.path() / "bin").string());
  tw_test::write_stub_chooser(dir_.path() / "bin", "zenity");
  env.set("TW_STUB_PICK", fs::absolute(hello_).string());
  fs::path got;
  stderr_of([&] { got = launch_choose_disc("", true, "", "", "Tarnwheel", argv0()); });
  EXPECT_EQ(got, fs::absolute(hello_));
  EXPECT_EQ(launch_read_remembered(argv0(), "disc.cfg"), fs::absolute(hello_));
  EXPECT_NE(read_file(dir_.path() / "bin/zenity.args")
                .find("--title=Select Tarnwheel disc image (.cue / .bin / .img / .iso / .car / .chd)\n"),
            std::string::npos);
  EXPECT_TRUE(boxes_.empty());

  fs::remove(exe_dir_ / "disc.cfg");
  env.set("TW_STUB_EXIT", "1");
  got = hello_;
  const std::string err = stderr_of([&] { got = launch_choose_disc("", true, "", "", "Tarnwheel", argv0()); });
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(err, "");
}

TEST_F(DiscChoice, VerificationTexts) {
  const fs::path blank = blank_image("blank.img");
  blank_image("music.bin");
  const fs::path audio = dir_.write("music.cue", "FILE \"music.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n");
  struct Case {
    const char* name;
    fs::path path;
    std::string game_id;
    bool want;
    std::string err;
  };
  const Case cases[] = {
      {"right game", hello_, "HELLO.EXE", true, ""},
      {"no ID asked", hello_, "", true, ""},
      {"ID missing, named in upper case", hello_, "slus-00001", true,
       "Disc Image Warning: The disc header is readable, but it does not contain the expected game ID SLUS-00001 in "
       "the early disc metadata." +
           std::string(kRunAnyway) + "\n"},
      // A data track without a file system: nothing the console could boot.
      {"no header: refused", blank, "", false,
       "Disc Image Not Usable: " + std::string(kNoHeader) + "\n\nSelected path:\n" + blank.string() +
           "\n\nThis is not a PlayStation disc image, or it is damaged: the console cannot boot from it.\n"},
      // Audio tracks alone play as an audio CD.
      {"audio tracks alone: used anyway", audio, "", true,
       "Disc Image Warning: " + std::string(kNoHeader) + kRunAnyway + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = !c.want;
    EXPECT_EQ(stderr_of([&] { ok = launch_verify_disc(c.path, c.game_id); }), c.err);
    EXPECT_EQ(ok, c.want);
  }
  // An image that cannot be decoded does not mount.
  const fs::path broken = dir_.write("broken.chd", "not a CHD at all");
  bool ok = true;
  EXPECT_EQ(stderr_of([&] { ok = launch_verify_disc(broken, ""); }),
            "Disc Image Not Found: Could not open or decode the CHD disc image.\n\nSelected path:\n" +
                broken.string() + "\n");
  EXPECT_FALSE(ok);
}

TEST_F(DiscChoice, PerDiscTables) {
  DiscNetplayRules game_rules;
  game_rules.require_cue = true;
  game_rules.required_tracks = 2;
  game_rules.required_disc_fp = "game-wide";
  launch_set_disc_tables({"/g/Disc1.cue", "/g/disc2.bin", "/g/.hidden"}, {"SLUS-00001", ""},
                         {"fp-one", "fp-two", "fp-hidden"}, game_rules);
  struct Case {
    fs::path path;
    std::string id, fingerprint;
  };
  const Case cases[] = {
      {"/mine/DISC1.CUE", "SLUS-00001", "fp-one"},
      {"/mine/disc2.cue", "", "fp-two"},  // listed without an ID: none is checked
      {"/mine/.hidden", "", "fp-hidden"},  // a leading dot is part of the stem
      {"/mine/disc3.cue", "", "game-wide"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(launch_expected_disc_id(c.path, "GAME-ID"), c.id);
    const DiscNetplayRules r = launch_disc_netplay_rules(c.path);
    EXPECT_EQ(r.required_disc_fp, c.fingerprint);
    EXPECT_TRUE(r.require_cue);
    EXPECT_EQ(r.required_tracks, 2);
  }
  // A disc not listed is not checked for an ID, so no warning about it.
  EXPECT_EQ(stderr_of([&] { EXPECT_TRUE(launch_verify_disc(hello_, "GAME-ID")); }), "");
  launch_set_disc_tables({}, {}, {}, game_rules);
  EXPECT_EQ(launch_expected_disc_id("/mine/any.cue", "GAME-ID"), "GAME-ID");

  // From a game configuration: the serials and fingerprints listed beside its discs.
  GameConfig config;
  config.disc_paths = {"/g/Tale (Disc 1).cue", "/g/Tale (Disc 2).cue"};
  config.disc_serials = {"SLES-00001", "SLES-00002"};
  config.required_disc_fps = {"", "fp2"};
  config.required_tracks = 3;
  config.has_required_leadout_lba = true;
  config.required_leadout_lba = 1234;
  config.required_disc_fp = "whole";
  launch_set_disc_tables_from_config(config);
  EXPECT_EQ(launch_expected_disc_id("/x/tale (disc 2).bin", ""), "SLES-00002");
  const DiscNetplayRules one = launch_disc_netplay_rules("/x/Tale (Disc 1).cue");
  const DiscNetplayRules two = launch_disc_netplay_rules("/x/Tale (Disc 2).cue");
  EXPECT_EQ(one.required_disc_fp, "whole");
  EXPECT_EQ(two.required_disc_fp, "fp2");
  EXPECT_EQ(two.required_tracks, 3);
  EXPECT_TRUE(two.has_required_leadout_lba);
  EXPECT_EQ(two.required_leadout_lba, 1234u);
}

TEST_F(DiscChoice, RememberedFileRoundTrips) {
  struct Case {
    const char* name;
    std::string content;  // written as is; empty: no file
    fs::path want;
  };
  const Case reads[] = {
      {"CR LF", "games/disc.cue\r\nignored second line\r\n", exe_dir_ / "games/disc.cue"},
      {"LF, no end", "games/disc.cue", exe_dir_ / "games/disc.cue"},
      {"absolute", "/srv/psx/a b.cue\n", "/srv/psx/a b.cue"},
      {"spaces kept", " x.cue \n", exe_dir_ / " x.cue "},
      {"empty first line", "\r\ngames/disc.cue\n", fs::path()},
      {"no file", "", fs::path()},
  };
  for (const Case& c : reads) {
    SCOPED_TRACE(c.name);
    fs::remove(exe_dir_ / "disc.cfg");
    if (!c.content.empty()) dir_.write("exe/disc.cfg", c.content);
    EXPECT_EQ(launch_read_remembered(argv0(), "disc.cfg"), c.want);
  }
  // A folder in its place reads as nothing.
  fs::remove(exe_dir_ / "disc.cfg");
  fs::create_directory(exe_dir_ / "disc.cfg");
  EXPECT_EQ(launch_read_remembered(argv0(), "disc.cfg"), fs::path());
  fs::remove(exe_dir_ / "disc.cfg");

  // Inside the executable's folder: relative with "/"; outside: absolute.
  launch_write_remembered(argv0(), "bios.cfg", exe_dir_ / "bios" / "scph1001.bin");
  EXPECT_EQ(read_file(exe_dir_ / "bios.cfg"), "bios/scph1001.bin\n");
  EXPECT_EQ(launch_read_remembered(argv0(), "bios.cfg"), exe_dir_ / "bios" / "scph1001.bin");
  const fs::path outside = dir_.path() / "other" / "x.cue";
  launch_write_remembered(argv0(), "disc.cfg", outside);
  EXPECT_EQ(read_file(exe_dir_ / "disc.cfg"), outside.string() + "\n");
  EXPECT_EQ(launch_read_remembered(argv0(), "disc.cfg"), outside);

  // The old file is replaced, never rewritten in place: a second name for
  // it keeps the old text.
  fs::create_hard_link(exe_dir_ / "disc.cfg", dir_.path() / "old.cfg");
  launch_write_remembered(argv0(), "disc.cfg", exe_dir_ / "games" / "hello.cue");
  EXPECT_EQ(read_file(exe_dir_ / "disc.cfg"), "games/hello.cue\n");
  EXPECT_EQ(read_file(dir_.path() / "old.cfg"), outside.string() + "\n");
}

TEST_F(DiscChoice, BootDiscIsTheStockDiscWithoutAModImage) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(launch_boot_disc_path(hello_), hello_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
