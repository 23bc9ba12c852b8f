// state.toml: reading rules and messages, the writer's exact text, and a
// round trip through both, over temporary mods roots.
#include <gtest/gtest.h>

#include <thread>

#include "mods_fixture.h"

using namespace TarnwheelV4;
using mods_test::feature;
using mods_test::ModsRoot;

namespace fs = std::filesystem;

namespace {

// Goes through the project's own file reader, whose result is only an EXPECT: after a failed read
// the test goes on with whatever bytes arrived, and the failure names the path.
std::string slurp(const fs::path& p) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(mod_manifest_read_file(p, bytes, nullptr)) << p;
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// One manager loads every text in turn from the same path, so the later checks also show that
// nothing from an earlier load, accepted or refused, stays in the selections.
TEST(ModStateFile, ReadRules) {
  ModsRoot root;
  ModPackageManager m(root.path());
  std::string error;
  EXPECT_TRUE(m.load_state(&error));  // no file: no selection
  const fs::path state = root.path() / "state.toml";
  // The expected message leaves out the path prefix, which the loop puts in front. text is a
  // std::string because one row builds a 97-letter id at run time.
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: loads
  } cases[] = {
      {"version 1 only", "format_version = 1\n", ""},
      {"version 3", "format_version = 3\n", "unsupported state format_version"},
      {"version 0", "format_version = 0\n", "unsupported state format_version"},
      {"source of another type", "format_version = 2\n[sources]\ndisc = 5\n", "invalid shared source binding"},
      {"source id", "format_version = 2\n[sources]\nDisc = \"/x\"\n", "invalid shared source binding"},
      {"package id case", "format_version = 2\n[[package]]\nid = \"Abc\"\n", "invalid state package id"},
      {"package id dot", "format_version = 2\n[[package]]\nid = \".abc\"\n", "invalid state package id"},
      {"package id trailing dot", "format_version = 2\n[[package]]\nid = \"abc.\"\n", "invalid state package id"},
      {"package id 97", "format_version = 2\n[[package]]\nid = \"" + std::string(97, 'a') + "\"\n", "invalid state package id"},
      {"float value", "format_version = 2\n[[package]]\nid = \"a\"\nvalues = { x = 1.5 }\n", "state option values must be scalar"},
      {"feature identity", "format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"F\"\nenabled = true\n",
       "invalid state feature identity"},
      {"feature value", "format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\nvalues = { x = [1] }\n",
       "state feature option values must be scalar"},
      {"feature resource id", "format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\nresources = { X = \"/x\" }\n",
       "invalid state feature resource id"},
      {"feature resource path", "format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\nresources = { x = 1 }\n",
       "state feature resource paths must be strings"},
  };
  // A single error string serves all rows, so it is compared only after a load that failed; after
  // a success its content says nothing about the current row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    root.write("state.toml", c.text);
    const bool ok = m.load_state(&error);
    EXPECT_EQ(ok, c.error.empty());
    if (!ok) {
      EXPECT_EQ(error, state.string() + ": " + c.error);
    }
  }
  // TOML library errors: a string version, a feature without enabled.
  root.write("state.toml", "format_version = \"2\"\n");
  EXPECT_FALSE(m.load_state(&error));
  // rfind with position 0 is a starts-with test. Only the path prefix is fixed here, because the
  // rest of the message is the TOML library's wording.
  EXPECT_EQ(error.rfind(state.string() + ": ", 0), 0u);
  root.write("state.toml", "format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\n");
  EXPECT_FALSE(m.load_state(&error));
  EXPECT_NE(error.find("enabled"), std::string::npos) << error;

  // Lenient package keys; feature tables only in version 2; a feature table
  // without its package table.
  const std::string body = "[[package]]\nid = \"a.b-c_9\"\nenabled = \"yes\"\nversion = 3\nvalues = { n = -3, on = true }\n"
                           "[[feature]]\npackage_id = \"other\"\nid = \"f\"\nenabled = false\n";
  // The same body is read under both versions. Under version 1 the feature table is passed over,
  // so "other" gets no entry and the size is 1; under version 2 that table alone creates the
  // entry.
  root.write("state.toml", "format_version = 1\n" + body);
  ASSERT_TRUE(m.load_state(&error)) << error;
  EXPECT_EQ(m.package_selections.size(), 1u);
  // The reference points into the map that load_state fills, so it is used only before the next
  // load. The size check above comes first because operator[] would quietly add a missing entry.
  const ModSelection& s = m.package_selections["a.b-c_9"];
  // A value of the wrong type falls back to the default instead of failing the load: the string
  // "yes" leaves enabled false and the integer 3 leaves version empty. Entries under values are
  // converted to text, so -3 becomes "-3" and true becomes "true".
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.version, "");
  EXPECT_EQ(s.values.at("n"), "-3");
  EXPECT_EQ(s.values.at("on"), "true");
  root.write("state.toml", "format_version = 2\n" + body);
  ASSERT_TRUE(m.load_state(&error)) << error;
  ASSERT_TRUE(m.package_selections.contains("other"));
  EXPECT_TRUE(m.package_selections["other"].features.at("f").is_explicit);
  // An entry that exists only because of a feature table does not count as an enabled package.
  EXPECT_FALSE(m.package_selections["other"].enabled);
}

// The state is built partly through the setters and partly by writing the maps directly, to reach
// cases such as a feature that is not explicit or a package that is not installed. It is then
// saved, compared as exact text, loaded by a second manager and saved again.
TEST(ModStateFile, WrittenTextAndRoundTrip) {
  ModsRoot root;
  root.add("installed", "feat", "1.0.0", feature("auto", true) + feature("manual"));
  root.add("installed", "old", "1.0.0",
           "[[option]]\nid = \"name\"\nlabel = \"Name\"\ntype = \"choice\"\ndefault = \"a\"\n"
           "choice = [{ value = \"a\", label = \"A\" }, { value = \"q\\\"b\\\\c\\nd\\te\", label = \"Odd\" }]\n");
  root.add("installed", "quiet", "2.0.0", feature("f"));
  ModPackageManager m(root.path());
  ASSERT_TRUE(m.refresh(nullptr));
  std::string error;
  ASSERT_TRUE(m.set_package_enabled("old", true, &error));
  ASSERT_TRUE(m.set_package_option("old", "name", "q\"b\\c\nd\te", &error)) << error;
  m.package_selections["feat"].features["auto"].values["x.y"] = "1";  // not explicit: written with the default state
  ASSERT_TRUE(m.set_feature_enabled("feat", "manual", true, &error));
  m.package_selections["feat"].features["manual"].resources["disc"] = "/games/disc.bin";
  ASSERT_TRUE(m.select_version("quiet", "2.0.0", &error));
  m.package_selections["gone"].enabled = true;  // no longer installed: id only
  m.source_bindings["donor"] = "/media/donor.cue";
  const std::string cr = "with\rreturn";
  m.source_bindings["odd"] = cr;

  ASSERT_TRUE(m.save_state(&error)) << error;
  const std::string expected =
      "format_version = 2\n"
      "\n[sources]\n\"donor\" = \"/media/donor.cue\"\n\"odd\" = \"with\\rreturn\"\n"
      "\n[[package]]\nid = \"feat\"\n"
      "\n[[package]]\nid = \"gone\"\n"
      "\n[[package]]\nid = \"old\"\nenabled = true\n[package.values]\n\"name\" = \"q\\\"b\\\\c\\nd\\u0009e\"\n"
      "\n[[package]]\nid = \"quiet\"\nversion = \"2.0.0\"\n"
      "\n[[feature]]\npackage_id = \"feat\"\nid = \"auto\"\nenabled = true\n[feature.values]\n\"x.y\" = \"1\"\n"
      "\n[[feature]]\npackage_id = \"feat\"\nid = \"manual\"\nenabled = true\n[feature.resources]\n"
      "\"disc\" = \"/games/disc.bin\"\n";
  EXPECT_EQ(slurp(root.path() / "state.toml"), expected);

  // A fresh manager holds nothing but what the file gives it. The refresh is needed as well,
  // because the writer treats installed and missing packages differently and the second save must
  // match the first.
  ModPackageManager back(root.path());
  ASSERT_TRUE(back.refresh(nullptr));
  ASSERT_TRUE(back.load_state(&error)) << error;
  EXPECT_EQ(back.package_selections["old"].values.at("name"), "q\"b\\c\nd\te");
  EXPECT_TRUE(back.package_selections["old"].enabled);
  // "auto" was not explicit when saved, but its table carries enabled = true, so it comes back as
  // explicit. The written text is the same either way, which the second save confirms.
  EXPECT_TRUE(back.package_selections["feat"].features.at("auto").is_explicit);
  EXPECT_TRUE(back.feature_enabled("feat", "auto"));
  EXPECT_EQ(back.package_selections["feat"].features.at("auto").values.at("x.y"), "1");
  EXPECT_EQ(back.package_selections["quiet"].version, "2.0.0");
  EXPECT_EQ(back.source_bindings["odd"], cr);
  // Saving what was loaded gives the same file again.
  ASSERT_TRUE(back.save_state(&error));
  EXPECT_EQ(slurp(root.path() / "state.toml"), expected);
  // Only state.toml is left in the root besides the package folder.
  size_t entries = 0;
  // Each comparison adds 0 or 1, so a temporary file left behind by either save would raise the
  // count to 2.
  for (const auto& e : fs::directory_iterator(root.path())) entries += e.path().filename() != "installed";
  EXPECT_EQ(entries, 1u);
}

// Two programs saving their selection at the same time both succeed: each
// writes its own temporary file, and the file is always a whole one.
TEST(ModStateFile, ConcurrentSavesDoNotRemoveEachOthersTemporaryFile) {
  ModsRoot root;
  ModPackageManager a(root.path()), b(root.path());
  a.package_selections["a"].enabled = true;
  b.package_selections["b"].enabled = true;
  int failures_a = 0, failures_b = 0;
  std::string error, error_b;
  // Each thread has its own manager, counter and error string, and the counters are read only
  // after join, so the two share nothing but the file. No ASSERT may stand between here and join:
  // its early return would destroy a joinable thread and end the whole program.
  std::thread other([&] {
    for (int i = 0; i < 200; ++i) failures_b += b.save_state(&error_b) ? 0 : 1;
  });
  for (int i = 0; i < 200; ++i) failures_a += a.save_state(&error) ? 0 : 1;
  other.join();
  EXPECT_EQ(failures_a, 0) << error;
  EXPECT_EQ(failures_b, 0) << error_b;
  ModPackageManager back(root.path());
  EXPECT_TRUE(back.load_state(&error)) << error;
  // Whichever save came last replaced the whole file, so one selection is left, "a" or "b". Two
  // entries would mean a merge, and the order of the threads does not allow a check on which one
  // it is.
  EXPECT_EQ(back.package_selections.size(), 1u);
}

TEST(ModStateFile, WriteFailuresKeepTheOldFile) {
  ModsRoot root;
  ModPackageManager m(root.path());
  m.package_selections["a"].enabled = true;
  std::string error;
  ASSERT_TRUE(m.save_state(&error));
  const std::string old = slurp(root.path() / "state.toml");
  // A path that is not UTF-8 could not be read back: refused, nothing written.
  m.source_bindings["bad"] = std::string("/media/\xff\xfe.bin");
  // Makes the state in memory differ from the saved one in its packages too, so a file written
  // despite the refusal would not equal the old text.
  m.package_selections["b"] = {};
  EXPECT_FALSE(m.save_state(&error));
  EXPECT_EQ(error, "shared source path is not valid UTF-8: bad");
  EXPECT_EQ(slurp(root.path() / "state.toml"), old);
  m.source_bindings.clear();
  // The byte C3 opens a two-byte UTF-8 sequence that never gets its second byte. The bad source is
  // cleared first so that this path is the one reported, as package/feature/resource.
  m.package_selections["b"].features["f"].resources["r"] = "\xc3";
  EXPECT_FALSE(m.save_state(&error));
  EXPECT_EQ(error, "resource path is not valid UTF-8: b/f/r");
  // A root that cannot be made.
  ModPackageManager blocked(root.path() / "state.toml" / "sub");
  // The root lies beneath state.toml, a regular file left by the first save, so creating the
  // directory fails whatever rights the user has.
  EXPECT_FALSE(blocked.save_state(&error));
  EXPECT_EQ(error.rfind("cannot create mods directory: ", 0), 0u) << error;
  EXPECT_EQ(mod_state_quote("a\x01\x7f"), "\"a\\u0001\\u007F\"");
}

// A save removes the temporary files a killed program left (the writer's
// unique names and the fixed name of older builds) once they are older
// than a save can take, and keeps a young one, which may be another
// program's save in progress; a link of such a name is not followed or
// removed. The published file is whole.
TEST(ModStateFile, SaveRemovesStaleTemporaryFilesOnly) {
  ModsRoot root;
  const fs::path dir = root.path();
  fs::create_directories(dir);
  // One minute beyond the limit, so the files are stale by a clear margin. It uses the file clock
  // because last_write_time takes that clock's time points.
  const auto old_time = fs::file_time_type::clock::now() - kModStateTempStaleAge - std::chrono::minutes(1);
  struct Case {
    const char* name;
    bool old, removed;
  } cases[] = {
      {"state.toml.tmp-a1B2c3", true, true},
      {"state.toml.tmp", true, true},
      {"state.toml.tmp-young1", false, false},
      {"state.toml.tmpx", true, false},  // not a name the writer uses
      {"other.toml.tmp-a1B2c3", true, false},
  };
  for (const Case& c : cases) {
    std::FILE* f = std::fopen((dir / c.name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("partial", f);
    std::fclose(f);
    // The time is set after fclose, since writing the content would set it to the present again.
    if (c.old) fs::last_write_time(dir / c.name, old_time);
  }
  const fs::path victim = dir / "victim.txt";
  { std::FILE* f = std::fopen(victim.c_str(), "wb"); std::fputs("keep", f); std::fclose(f); }
  // The target is made stale too: code that judged the link by the file it points to would take it
  // for an old leftover and act on it.
  fs::last_write_time(victim, old_time);
  fs::create_symlink(victim, dir / "state.toml.tmp-link01");

  ModPackageManager m(dir);
  m.package_selections["a"].enabled = true;
  std::string error;
  ASSERT_TRUE(m.save_state(&error)) << error;
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  // is_symlink looks at the link itself, so this and the next check cover both ways to go wrong:
  // removing the link, or touching the file behind it.
  EXPECT_TRUE(fs::is_symlink(dir / "state.toml.tmp-link01"));
  EXPECT_EQ(slurp(victim), "keep");
  ModPackageManager back(dir);
  EXPECT_TRUE(back.load_state(&error)) << error;
  EXPECT_EQ(back.package_selections.count("a"), 1u);
}
