// In-place edit of one [controller] flag: every other byte of the file stays.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/settings_writer.h"
#include "config_test_util.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps carriage returns visible to the comparison. A file that cannot be opened gives
// an empty string, the same as an empty file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Compares the whole file after each edit, so the placement of the new line, the blank lines and
// the line endings are all part of the expectation.
TEST(SettingsControllerEdit, TextInTextOut) {
  struct Case {
    const char* what;
    std::string before;
    const char* key;
    bool value;
    std::string after;
  };
  // A matching line is rewritten as "key = value", which drops its indentation and trailing
  // comment. A missing key goes after the last non-blank line of the table, ahead of any blank
  // lines before the next header. With no [controller] table, the old text keeps its carriage
  // returns, gets a final newline if it lacks one, then a blank line and the new table.
  const Case cases[] = {
      {"replace spaced", "# top\n[video]\nx = 1\n\n[controller]\nmultitap = true # keep?\np1_device = \"k\"\n",
       "multitap", false, "# top\n[video]\nx = 1\n\n[controller]\nmultitap = false\np1_device = \"k\"\n"},
      {"replace unspaced", "[controller]\nmultitap=true\n", "multitap", false, "[controller]\nmultitap = false\n"},
      {"replace indented", "[controller]\n \t p2_analog = false\n", "p2_analog", true, "[controller]\np2_analog = true\n"},
      {"prefix key not matched", "[controller]\nmultitap_analog = true\n\n\n[audio]\nspu_hq = true\n", "multitap", true,
       "[controller]\nmultitap_analog = true\nmultitap = true\n\n\n[audio]\nspu_hq = true\n"},
      {"commented key not matched", "[controller]\np1_device = \"k\"\n# multitap = true\n\n[video]\n", "multitap", false,
       "[controller]\np1_device = \"k\"\n# multitap = true\nmultitap = false\n\n[video]\n"},
      {"header followed by header", "[controller]\n[video]\nrenderer = \"opengl\"\n", "multitap", true,
       "[controller]\nmultitap = true\n[video]\nrenderer = \"opengl\"\n"},
      {"no final newline kept", "[controller]\nmultitap = true", "multitap", false, "[controller]\nmultitap = false"},
      {"carriage returns dropped when found", "[video]\r\nx = 1\r\n[controller]\r\nmultitap = true\r\n", "multitap", false,
       "[video]\nx = 1\n[controller]\nmultitap = false\n"},
      {"appended table keeps old text", "[video]\r\nx = 1", "p1_analog", true,
       "[video]\r\nx = 1\n\n[controller]\np1_analog = true\n"},
      {"only the first table", "[controller]\np1_device = \"a\"\n[controller]\nmultitap = true\n", "multitap", false,
       "[controller]\np1_device = \"a\"\nmultitap = false\n[controller]\nmultitap = true\n"},
      {"header with blanks and comment", "  [controller]  # pads\nmultitap = true\n", "multitap", false,
       "  [controller]  # pads\nmultitap = false\n"},
      {"[controllers] is another table", "[controllers]\nmultitap = true\n", "multitap", false,
       "[controllers]\nmultitap = true\n\n[controller]\nmultitap = false\n"},
      {"empty file", "", "multitap", true, "\n[controller]\nmultitap = true\n"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // The cases share one file name, and each one writes its own starting text before the edit.
    const fs::path p = dir.write("settings.toml", c.before);
    EXPECT_TRUE(config_set_controller_bool(p, c.key, c.value)) << c.what;
    EXPECT_EQ(slurp(p), c.after) << c.what;
  }
}

TEST(SettingsControllerEdit, MissingUnreadableAndEmptyKey) {
  TempDir dir;
  const fs::path missing = dir.path() / "new.toml";
  // A missing file is created, with the same content as an edit of an empty file gives, including
  // the leading blank line.
  ASSERT_TRUE(config_set_controller_bool(missing, "multitap", false));
  EXPECT_EQ(slurp(missing), "\n[controller]\nmultitap = false\n");

  const fs::path kept = dir.write("kept.toml", "[controller]\nmultitap = true\n");
  // An empty key is refused and the file must keep its old content.
  EXPECT_FALSE(config_set_controller_bool(kept, "", true));
  EXPECT_EQ(slurp(kept), "[controller]\nmultitap = true\n");

  // A file that exists but cannot be read is not replaced by the new table.
  const fs::path folder = dir.path() / "folder.toml";
  // A folder with the file's name exists but cannot be read as text, which separates this case
  // from the missing file above, where creating one is right.
  fs::create_directories(folder);
  EXPECT_FALSE(config_set_controller_bool(folder, "multitap", true));
  EXPECT_TRUE(fs::is_directory(folder));

  // No temporary file is left behind by the successful edits.
  int entries = 0;
  // Looks for ".tmp" anywhere in the name, so a temporary name with more characters after it is
  // counted too. The failed edits above used the same folder, so their leftovers would show as
  // well.
  for (const auto& e : fs::directory_iterator(dir.path())) entries += e.path().filename().string().find(".tmp") != std::string::npos;
  EXPECT_EQ(entries, 0);
}
