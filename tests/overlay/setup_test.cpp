/*
 * Checks what the overlay tier set-up decides from its arguments, the environment, env files and
 * the folders on disk: where captures go, which compile command is configured and what is printed.
 * The fixture lays out a private install and project folder, run() performs the set-up with its
 * output captured, and the tests then read the result back through autocompile_job() and the
 * overlay_capture functions. Environment variables, the executable folder override and the compile
 * job outlive a test, so SetUp and TearDown clear or restore them around each one. The plain tests
 * further down call the env file reader and the folder and path helpers directly.
 */
#include "overlay/overlay_setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "../util/temp_dir.h"
#include "overlay/overlay_autocompile.h"
#include "overlay/overlay_capture.h"
#include "util/paths.h"

namespace fs = std::filesystem;

namespace {

// Cleared both before and after each fixture test, so that neither the caller's shell nor an
// earlier test decides the outcome. PATH is not listed because it has to be restored, not removed.
const char* const kEnvNames[] = {"PSX_OVERLAY_CAPTURES",       "PSX_OVERLAY_CAPTURE_ROOT",   "PSX_OVERLAY_BACKEND",
                                 "PSX_OVERLAY_AUTOCOMPILE_CMD", "PSX_OVERLAY_AUTOCOMPILE_OFF", "PSX_OVERLAY_AUTOCOMPILE_CWD"};

// An executable folder and a project folder side by side in a private
// folder; PATH holds a folder with a gcc, so the gcc tier is available.
class OverlaySetupTest : public ::testing::Test {
 protected:
  // Also called in the middle of a test to start a table row afresh. It sets only some fields of
  // args_, so backend, the tcc command and the like keep their last value unless the row assigns
  // them.
  void SetUp() override {
    for (const char* n : kEnvNames) ::unsetenv(n);
    root_ = tmp_.path();
    exe_ = root_ / "install" / "bin";
    project_ = root_ / "project";
    fs::create_directories(exe_);
    fs::create_directories(project_);
    path_exe_dir_set_override(exe_);
    // The stub only has to be found on PATH as an executable file named gcc; the tests look at
    // messages and command text and never compile with it.
    tmp_.write("tools/gcc", "#!/bin/sh\n");
    fs::permissions(root_ / "tools" / "gcc", fs::perms::owner_exec, fs::perm_options::add);
    // Saved before the tools folder is put in front. TearDown has to run between two SetUp calls,
    // or the saved value would already contain that prefix.
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    ::setenv("PATH", ((root_ / "tools").string() + ":" + old_path_).c_str(), 1);
    args_.arguments = {"tarnwheel"};
    args_.project_root = project_;
    args_.game_id = "SLUS-00001";
    args_.dispatch_cps = true;
  }
  void TearDown() override {
    for (const char* n : kEnvNames) ::unsetenv(n);
    ::setenv("PATH", old_path_.c_str(), 1);
    path_exe_dir_set_override({});
    // Empties the compile job, so a command configured by one test or table row cannot pass for
    // the result of the next.
    autocompile_configure("", "");
  }

  // A bundled toolchain: its python3 (the system's), script, recompiler and
  // headers.
  fs::path make_toolchain() {
    // Lies beside the executable because exe_ is writable, which is where overlay_tier_folders
    // then looks. The script and recompiler are empty files, as only their paths matter here.
    // Making the symlink throws if it already exists, so an old toolchain folder must be removed
    // before a second call.
    const fs::path tc = exe_ / "overlay_toolchain";
    fs::create_directories(tc / "python");
    fs::create_directories(tc / "include");
    fs::create_symlink("/usr/bin/python3", tc / "python" / "python3");
    tmp_.write("install/bin/overlay_toolchain/compile_overlays.py", "");
    tmp_.write("install/bin/overlay_toolchain/tarnwheel-game", "");
    return tc;
  }

  struct Output {
    std::string out, err;
  };
  // Only for set-ups expected to succeed. The tests that expect a failure use
  // overlay_tier_setup_thread_proxy, which hands the exception back in its context.
  Output run() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    overlay_tier_setup(args_);
    Output o;
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
  }

  // Lives as long as the test object, so a TearDown and SetUp pair inside a test keeps the same
  // folder and the files already in it.
  tw_test::TempDir tmp_{"tw-overlay-setup-"};
  fs::path root_, exe_, project_;
  std::string old_path_;
  OverlayTierSetupArgs args_;
};

TEST_F(OverlaySetupTest, BundledToolchainGivesTheGccTierAndItsCommand) {
  const fs::path tc = make_toolchain();
  args_.native_blocklist = {0x80123456u};
  const fs::path toml = project_ / "game.toml";
  // args_ receives a bare pointer into this string, so it has to stay alive until run() is done.
  // The toml file itself is never created; only its path reaches the command.
  const std::string toml_text = toml.string();
  args_.game_toml_path = toml_text.c_str();
  const Output o = run();
  const std::string capture = (exe_ / "overlay_captures.json").string();
  const std::string cache = (exe_ / "cache").string();
  // Compares the whole of stdout, so an extra line or a changed order fails as well. One blocklist
  // entry gives the singular "entry".
  EXPECT_EQ(o.out, "tarnwheel: additive overlay capture store = " + capture + " (+ .d history)\n" +
                       "tarnwheel: overlay native blocklist seeded with 1 entry\n" +
                       "tarnwheel: gcc tier using bundled toolchain (" + tc.string() + ") with gcc from PATH\n" +
                       "tarnwheel: overlay autocompile interpreter: " + (tc / "python" / "python3").string() + "\n" +
                       "tarnwheel: overlay autocompile enabled (gcc); cache=" + cache + "; captures=" + capture +
                       "\n");
  EXPECT_EQ(o.err, "");
  // Each path stands in single quotes. --project-root names the toolchain folder, while the
  // project folder is the job's working directory.
  EXPECT_EQ(autocompile_job().command(),
            "'" + (tc / "python" / "python3").string() + "' '" + (tc / "compile_overlays.py").string() +
                "' --captures '" + capture + "' --game-toml '" + toml_text + "' --recompiler '" +
                (tc / "tarnwheel-game").string() + "' --runtime-include '" + (tc / "include").string() +
                "' --project-root '" + tc.string() + "' --out-dir '" + cache + "' --cps --compiler gcc");
  EXPECT_EQ(autocompile_job().working_dir(), project_.string());
  EXPECT_STREQ(overlay_capture_path(), capture.c_str());
  EXPECT_EQ(overlay_capture_enabled(), 1);
  EXPECT_EQ(overlay_autocapture_enabled(), 1);
}

TEST_F(OverlaySetupTest, TierMessagesAndEnvironmentSwitches) {
  // For the pointer fields null and "" differ: a null off or override_cmd leaves the variable
  // unset, while "" sets it to an empty value. @TC in expect_line stands for the toolchain folder,
  // whose path is known only at run time.
  struct Case {
    const char* name;
    bool toolchain;
    const char* backend;
    const char* tcc_command;
    const char* off;
    const char* override_cmd;
    const char* expect_line;   // printed after the capture store line ("": nothing)
    const char* expect_command;  // null: the built one; "" none
  };
  // Several lines are given only in part, which works because they are searched for, not compared.
  // The switch rows show that "1" turns autocompile off while "0" and an empty value leave it on.
  const Case cases[] = {
      {"tcc without toolchain", false, "tcc", nullptr, nullptr, nullptr,
       "tarnwheel: tcc tier active but no bundled toolchain at @TC (overlay gaps -> interpreter)\n", ""},
      {"tcc with configured command", false, "tcc", "tcc-compile --x", nullptr, nullptr,
       "tarnwheel: overlay autocompile interpreter", "tcc-compile --x"},
      {"tcc bundled", true, "tcc", nullptr, nullptr, nullptr, "tarnwheel: tcc tier using bundled toolchain (@TC)\n",
       nullptr},
      {"gcc without toolchain says nothing", false, "gcc", nullptr, nullptr, nullptr, "", ""},
      {"off", true, "", nullptr, "1", nullptr, "tarnwheel: overlay autocompile disabled by environment\n", ""},
      {"off as 0 does nothing", true, "", nullptr, "0", nullptr, "tarnwheel: gcc tier using bundled toolchain",
       nullptr},
      {"off empty does nothing", true, "", nullptr, "", nullptr, "tarnwheel: gcc tier using bundled toolchain",
       nullptr},
      {"override", true, "", nullptr, nullptr, "python3 other.py",
       "tarnwheel: overlay autocompile command overridden by environment\n", "python3 other.py"},
      {"empty override keeps the command", true, "", nullptr, nullptr, "", "tarnwheel: gcc tier using bundled",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the switches the row before may have set; without this, the "off" row would also
    // silence the rows after it.
    TearDown();
    SetUp();
    std::error_code ec;
    // The temporary folder survives the restart above, so the toolchain of an earlier row is still
    // there. Rows without one need it gone, and make_toolchain needs it gone to create its symlink
    // again.
    fs::remove_all(exe_ / "overlay_toolchain", ec);
    const fs::path tc = c.toolchain ? make_toolchain() : exe_ / "overlay_toolchain";
    args_.backend = c.backend;
    // tcc_command gets "" when the row has none, so this flag alone tells a missing command from
    // an empty one.
    args_.has_tcc_command = c.tcc_command != nullptr;
    args_.tcc_command = c.tcc_command ? c.tcc_command : "";
    if (c.off) ::setenv("PSX_OVERLAY_AUTOCOMPILE_OFF", c.off, 1);
    if (c.override_cmd) ::setenv("PSX_OVERLAY_AUTOCOMPILE_CMD", c.override_cmd, 1);
    autocompile_configure("", "");
    const Output o = run();
    std::string line = c.expect_line;
    if (const size_t at = line.find("@TC"); at != std::string::npos) line.replace(at, 3, tc.string());
    const std::string first = "tarnwheel: additive overlay capture store = " +
                              (exe_ / "overlay_captures.json").string() + " (+ .d history)\n";
    // Has to stop the test on a mismatch: with output shorter than this line, the substr below
    // would throw.
    ASSERT_EQ(o.out.compare(0, first.size(), first), 0) << o.out;
    const std::string rest = o.out.substr(first.size());
    // An empty expectation needs its own check, since searching for "" succeeds in any text.
    if (line.empty()) EXPECT_EQ(rest, "");
    else EXPECT_NE(rest.find(line), std::string::npos) << rest;
    const std::string command = autocompile_job().command();
    // The built command is recognised by its script name alone; its full text is checked in the
    // bundled toolchain test.
    if (!c.expect_command) EXPECT_NE(command.find("compile_overlays.py"), std::string::npos) << command;
    else EXPECT_EQ(command, c.expect_command);
    // Automatic capture is on exactly when there is a command to use the captures: the "off" row
    // ends with an empty command and 0, the "override" row with python3 other.py and 1.
    EXPECT_EQ(overlay_autocapture_enabled(), command.empty() ? 0 : 1);
  }
}

TEST_F(OverlaySetupTest, BlocklistMessageCountsEntries) {
  for (auto [list, text] : {std::pair<std::vector<uint32_t>, std::string>{{}, ""},
                            {{1u, 2u}, "tarnwheel: overlay native blocklist seeded with 2 entries\n"}}) {
    args_.native_blocklist = list;
    const Output o = run();
    const size_t at = o.out.find("blocklist");
    if (text.empty()) EXPECT_EQ(at, std::string::npos);
    else EXPECT_NE(o.out.find(text), std::string::npos) << o.out;
  }
}

TEST_F(OverlaySetupTest, CaptureLocationFromEnvironmentAndEnvFiles) {
  // Process environment: relative to the project root.
  ::setenv("PSX_OVERLAY_CAPTURES", "caps/c.json", 1);
  // Present at the same time with another value, to show that the process environment wins over
  // the file.
  tmp_.write("install/.tarnwheel.env", "PSX_OVERLAY_CAPTURES=ignored.json\n");
  run();
  EXPECT_EQ(fs::path(overlay_capture_path()), project_ / "caps" / "c.json");
  EXPECT_TRUE(fs::is_directory(project_ / "caps"));
  ::unsetenv("PSX_OVERLAY_CAPTURES");

  // The same value in an environment file: relative to that file's folder,
  // found above the executable's folder.
  tmp_.write("install/.tarnwheel.env", "# comment\n\n  PSX_OVERLAY_CAPTURES = 'caps/c.json'  \nOTHER=1\n");
  // The comment, the blank line and OTHER are passed over, and the blanks and quotes around the
  // value are dropped, which leaves caps/c.json joined to the install folder.
  run();
  EXPECT_EQ(fs::path(overlay_capture_path()), root_ / "install" / "caps" / "c.json");

  // Capture root with the game id's folder; an empty game id adds nothing.
  ::setenv("PSX_OVERLAY_CAPTURE_ROOT", (root_ / "croot").c_str(), 1);
  // The env file still sets PSX_OVERLAY_CAPTURES, so this also shows that a capture root in the
  // process environment takes precedence over it.
  run();
  EXPECT_EQ(fs::path(overlay_capture_path()), root_ / "croot" / "SLUS-00001" / "overlay_captures.json");
  args_.game_id.clear();
  run();
  EXPECT_EQ(fs::path(overlay_capture_path()).lexically_normal(), root_ / "croot" / "overlay_captures.json");
  // An id that is a path of its own fails the set-up before any folder is
  // named after it.
  for (const std::string& id : {std::string("../elsewhere"), (root_ / "anydir").string()}) {
    // Joined to croot, "../elsewhere" would lead to root_/elsewhere, and an absolute id would
    // replace croot altogether and lead to root_/anydir. Those are the two folders checked below.
    args_.game_id = id;
    OverlayTierSetupContext context;
    context.args = &args_;
    overlay_tier_setup_thread_proxy(&context);
    EXPECT_TRUE(context.error) << id;
    EXPECT_FALSE(fs::exists(root_ / "elsewhere")) << id;
    EXPECT_FALSE(fs::exists(root_ / "anydir")) << id;
  }
}

TEST(OverlayEnvFiles, ParsingAndSearchOrder) {
  tw_test::TempDir tmp("tw-overlay-env-");
  const fs::path root = tmp.path();
  // Nine folders deep, to find the search limit. Counting i itself as the first, b is the eighth
  // and a the ninth.
  const fs::path exe = root / "a" / "b" / "c" / "d" / "e" / "f" / "g" / "h" / "i";
  fs::create_directories(exe);
  fs::create_directories(root / "proj");
  struct Case {
    const char* name;
    const char* file;  // relative to root
    const char* text;
    std::string captures;
    std::string base;  // relative to root
  };
  // An empty base means that nothing was found. A lone quote stays because stripping needs a
  // matching pair, one at each end.
  const Case cases[] = {
      {"single quotes go", "proj/.env", "PSX_OVERLAY_CAPTURES='x y.json'\n", "x y.json", "proj"},
      {"double quotes go", "proj/.env", "PSX_OVERLAY_CAPTURES=\"x.json\"\n", "x.json", "proj"},
      {"one quote stays", "proj/.env", "PSX_OVERLAY_CAPTURES='\n", "'", "proj"},
      {"mixed quotes stay", "proj/.env", "PSX_OVERLAY_CAPTURES='x\"\n", "'x\"", "proj"},
      {"later line wins", "proj/.tarnwheel.env", "PSX_OVERLAY_CAPTURES=a\nPSX_OVERLAY_CAPTURES=b\n", "b", "proj"},
      {"no equals skipped", "proj/.env", "PSX_OVERLAY_CAPTURES\n#PSX_OVERLAY_CAPTURES=c\n", "", ""},
      {"executable folder", "a/b/c/d/e/f/g/h/i/.tarnwheel.env", "PSX_OVERLAY_CAPTURES=e.json\n", "e.json",
       "a/b/c/d/e/f/g/h/i"},
      {"eighth folder up is searched", "a/b/.tarnwheel.env", "PSX_OVERLAY_CAPTURES=8.json\n", "8.json", "a/b"},
      {"ninth is not", "a/.tarnwheel.env", "PSX_OVERLAY_CAPTURES=9.json\n", "", ""},
      {".env is read in the project root only", "a/b/c/d/e/f/g/h/i/.env", "PSX_OVERLAY_CAPTURES=x\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = tmp.write(c.file, c.text);
    OverlayCaptureEnv env;
    // A marker value, so a search that finds nothing can be seen to leave base alone.
    env.base = "unchanged";
    overlay_read_capture_env_files(root / "proj", exe, &env);
    EXPECT_EQ(env.captures, c.captures);
    EXPECT_EQ(env.base, c.base.empty() ? fs::path("unchanged") : root / c.base);
    // The next row would otherwise find this file too, perhaps ahead of its own.
    fs::remove(file);
  }
  // The project's file comes first and ends the search.
  tmp.write("proj/.tarnwheel.env", "PSX_OVERLAY_CAPTURE_ROOT=first\n");
  tmp.write("a/b/c/d/e/f/g/h/i/.tarnwheel.env", "PSX_OVERLAY_CAPTURES=second\n");
  OverlayCaptureEnv env;
  overlay_read_capture_env_files(root / "proj", exe, &env);
  EXPECT_EQ(env.capture_root, "first");
  // The two files set different variables, so merging them would show up here as "second".
  EXPECT_EQ(env.captures, "");
}

TEST_F(OverlaySetupTest, FolderFailuresFallBack) {
  // The capture folder cannot be made (a file is in the way).
  tmp_.write("blocked", "x");
  ::setenv("PSX_OVERLAY_CAPTURES", (root_ / "blocked" / "c.json").c_str(), 1);
  args_.capture_history = true;
  args_.capture_persist_dir = "hist";
  // A plain file where the history folder should go makes creating it fail, just as "blocked" does
  // for the capture store.
  tmp_.write("project/hist", "x");
  const Output o = run();
  // Tests for a prefix; the system's error text after the colon is left open.
  EXPECT_EQ(o.err.rfind("tarnwheel: cannot create overlay capture store " + (root_ / "blocked").string() + ": ", 0),
            0u)
      << o.err;
  EXPECT_NE(o.err.find("tarnwheel: cannot create overlay capture history " + (project_ / "hist").string() + ": "),
            std::string::npos)
      << o.err;
  EXPECT_EQ(fs::path(overlay_capture_path()), exe_ / "overlay_captures.json");
  EXPECT_NE(o.out.find("tarnwheel: durable overlay capture history enabled (" + exe_.string() +
                       "/overlay_captures.addendum.jsonl)\n"),
            std::string::npos)
      << o.out;

  // A capture path too long for the store falls back as well.
  ::setenv("PSX_OVERLAY_CAPTURES", (root_ / std::string(800, 'x')).c_str(), 1);
  // The history folder is still blocked in this run, so stderr can hold more than one message and
  // is searched instead of compared.
  const Output o2 = run();
  EXPECT_NE(o2.err.find("tarnwheel: overlay capture path is too long ("), std::string::npos) << o2.err;
  EXPECT_EQ(fs::path(overlay_capture_path()), exe_ / "overlay_captures.json");
}

TEST_F(OverlaySetupTest, FallbackTooLongFailsTheSetUp) {
  // An executable folder that does not exist (so is not writable), and a
  // per-user data folder as long as the capture path may not be.
  const std::string long_dir = "/nonexistent/" + std::string(780, 'd');
  path_exe_dir_set_override(long_dir);
  const char* old_data = std::getenv("XDG_DATA_HOME");
  // Copied at once, because the setenv below may invalidate the pointer from getenv. Afterwards
  // old_data serves only to tell unset from set.
  const std::string saved = old_data ? old_data : "";
  ::setenv("XDG_DATA_HOME", long_dir.c_str(), 1);
  ::setenv("PSX_OVERLAY_CAPTURES", (root_ / std::string(800, 'x')).c_str(), 1);
  OverlayTierSetupContext context;
  context.args = &args_;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  overlay_tier_setup_thread_proxy(&context);
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  // Restored before the first assertion that can leave the test, as the fixture does not look
  // after this variable.
  if (old_data) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  // Rethrowing a null exception pointer is undefined, so the test has to end here if the set-up
  // succeeded.
  ASSERT_TRUE(context.error);
  try {
    std::rethrow_exception(context.error);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "overlay capture path exceeds runtime limit");
  }
  EXPECT_EQ(out, "") << "nothing after the capture store runs";
}

TEST(OverlayFolders, ExecutableFolderWhenWritable) {
  tw_test::TempDir tmp("tw-overlay-folders-");
  const OverlayTierFolders f = overlay_tier_folders(tmp.path());
  EXPECT_EQ(f.cache_root, tmp.path() / "cache");
  EXPECT_EQ(f.toolchain_dir, tmp.path() / "overlay_toolchain");
  EXPECT_EQ(f.default_capture, tmp.path() / "overlay_captures.json");
  // A folder that cannot be written: the per-user folders.
  const char* old_data = std::getenv("XDG_DATA_HOME");
  const char* old_cache = std::getenv("XDG_CACHE_HOME");
  const std::string saved_data = old_data ? old_data : "", saved_cache = old_cache ? old_cache : "";
  ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
  ::setenv("XDG_CACHE_HOME", "/xdg/cache", 1);
  // A folder that does not exist cannot be written even by root, which removed permission bits
  // would not guarantee. The cache then goes below XDG_CACHE_HOME, the toolchain and captures
  // below XDG_DATA_HOME.
  const OverlayTierFolders g = overlay_tier_folders("/nonexistent/bin");
  EXPECT_EQ(g.cache_root, fs::path("/xdg/cache/tarnwheel-v4/cache"));
  EXPECT_EQ(g.toolchain_dir, fs::path("/xdg/data/tarnwheel-v4/overlay_toolchain"));
  EXPECT_EQ(g.default_capture, fs::path("/xdg/data/tarnwheel-v4/overlay_captures.json"));
  if (old_data) ::setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  if (old_cache) ::setenv("XDG_CACHE_HOME", saved_cache.c_str(), 1);
  else ::unsetenv("XDG_CACHE_HOME");
}

// An absolute second path replaces the base, as with the / operator of std::filesystem.
TEST(OverlayPathResolve, AbsoluteStaysRelativeJoins) {
  EXPECT_EQ(overlay_path_resolve("/base", "/abs/x"), fs::path("/abs/x"));
  EXPECT_EQ(overlay_path_resolve("/base", "rel/x"), fs::path("/base/rel/x"));
}

}  // namespace
