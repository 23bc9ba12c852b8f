/*
 * Checks the configuration loader from two sides: direct calls to config_load_runtime_settings,
 * and the program at CONFIGINFO_PATH run as a child process. The tests write their files into a
 * TempDir and compare paths against that folder. kGame serves both sides, once below a .git folder
 * and once beside a CMakeLists.txt, and in either layout the folder "proj" must come out as the
 * project root. run_tool collects standard output in memory and sends standard error to a file,
 * which slurp reads back, so the two streams can be checked apart.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

#include "config/game_config.h"
#include "config_test_util.h"

namespace fs = std::filesystem;

namespace {

// There is no entry_pc or stack_base here and no demo.exe is written, so the tool test sees the
// fallbacks: the entry equals the load address 0x80010000 and the stack is 0x801FFFF0.
const char* kGame =
    "[game]\nname = \"Demo\"\nexe = \"demo.exe\"\nload_address = \"80010000\"\ntext_size = \"2000\"\n"
    "[recompiler]\nseeds = \"seeds.txt\"\nhot_funcs = [\"80012000\", \"80013000\"]\n"
    "[[recompiler.patch]]\nid = \"skip\"\naddress = \"80010010\"\nexpected = \"27BDFFE8\"\n"
    "replacement = \"0\"\n"
    "[runtime]\nmemcard_dir = \"cards\"\noverlay_region_floor = \"80010000\"\n"
    "[[runtime.warm_cd_routes]]\narm_lba = 100\nlbas = [200, 201]\n"
    "[timing]\nguest_cycle_scale_gate = { addr = 0x800F0000, value = 1 }\n"
    "[video]\ninternal_resolution = \"4K\"\nsupersample = 1.5\nvsync = \"adaptive\"\naspect_ratio = \"21:9\"\n"
    "post_shader = \"shaders/crt.glsl\"\n"
    "[controller]\np1_mode = \"digital\"\n";

// A status of -1 means that the pipe could not be opened or the shell did not exit normally; a
// real exit code is 0 to 255, so the two cannot be confused.
struct ToolRun {
  int status = -1;
  std::string out;
};

// Runs configinfo on one file, capturing its standard output (stderr to
// out_err when given).
ToolRun run_tool(const fs::path& file, const fs::path& err_file) {
  // The single quotes keep spaces in a path from splitting the shell command, so the paths must
  // not hold a single quote themselves.
  const std::string cmd =
      std::string("'") + CONFIGINFO_PATH + "' '" + file.string() + "' 2>'" + err_file.string() + "'";
  ToolRun run;
  // popen connects standard output alone, which is why the command redirects standard error to a
  // file.
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return run;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) run.out.append(buf, n);
  // pclose returns a wait status, not an exit code, and WEXITSTATUS has a meaning only once
  // WIFEXITED is true.
  const int st = pclose(pipe);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return run;
}

// A file that cannot be opened gives an empty string, the same result as an empty file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(ConfigGameToml, FileReadWithProjectRootAndRuntimeSettings) {
  TempDir tmp;
  tmp.write("proj/.git/HEAD", "ref");
  // The file lies two folders below proj, so the expected proj/cards shows that relative paths
  // start at the project root and not at the file's own folder.
  const fs::path file = tmp.write("proj/games/demo/game.toml", kGame);
  GameConfig config;
  std::string error;
  ASSERT_TRUE(config_load_runtime_settings(file, config, error)) << error;
  EXPECT_EQ(config.config_path, file);
  EXPECT_EQ(config.project_root, tmp.path() / "proj");
  EXPECT_EQ(config.runtime.memcard_dir, tmp.path() / "proj/cards");
  EXPECT_EQ(config.runtime.post_shader, tmp.path() / "proj/shaders/crt.glsl");
  EXPECT_EQ(config.runtime.internal_resolution, 2160);
  EXPECT_EQ(config.runtime.p1_mode, PadMode::digital);
  ASSERT_EQ(config.runtime.warm_cd_routes.size(), 1u);
}

TEST(ConfigGameToml, FrameMessages) {
  TempDir tmp;
  const fs::path missing = tmp.path() / "none/game.toml";
  const fs::path broken = tmp.write("broken.toml", "[video\nbloom = 1\n");
  const fs::path bad_value = tmp.write("bad.toml", "[video]\nbloom = 9\n");
  fs::create_directories(tmp.path() / "folder.toml");
  struct Case {
    fs::path path;
    std::string prefix;  // expected message, or its start when the parser adds its description
    bool exact;
  };
  const Case cases[] = {
      {missing, "game config not found: " + missing.string(), true},
      {broken, "TOML syntax error in " + broken.string() + ": ", false},
      {tmp.path() / "folder.toml", "cannot read game config " + (tmp.path() / "folder.toml").string() + ": ", false},
      {bad_value, "[video] bloom out of range (0.0..2.0): 9", true},
  };
  for (const Case& c : cases) {
    GameConfig config;
    std::string error;
    EXPECT_FALSE(config_load_runtime_settings(c.path, config, error)) << c.path;
    if (c.exact) {
      EXPECT_EQ(error, c.prefix);
    } else {
      // rfind with position 0 can match only at the very start, so this is a "starts with" test.
      EXPECT_EQ(error.rfind(c.prefix, 0), 0u) << error;
      EXPECT_GT(error.size(), c.prefix.size()) << "a description follows";
    }
  }
}

TEST(ConfigGameToml, RelativePathMadeAbsoluteBeforeTheExistenceTest) {
  TempDir tmp;
  tmp.write("p/game.toml", "[audio]\nbuffer_ms = 64\n");
  const fs::path old = fs::current_path();
  fs::current_path(tmp.path() / "p");
  GameConfig config, none;
  std::string error, missing_error;
  const bool ok = config_load_runtime_settings("game.toml", config, error);
  const bool missing_ok = config_load_runtime_settings("other.toml", none, missing_error);
  // The working directory belongs to the whole process. It is restored before the first ASSERT,
  // because a failing ASSERT leaves the test and later tests would then run in the wrong folder.
  fs::current_path(old);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(config.config_path, tmp.path() / "p/game.toml");
  EXPECT_EQ(config.runtime.buffer_ms, 64u);
  EXPECT_FALSE(missing_ok);
  EXPECT_EQ(missing_error, "game config not found: " + (tmp.path() / "p/other.toml").string());
}

TEST(ConfigInfoTool, PrintsTheRecordOrTheMessage) {
  TempDir tmp;
  tmp.write("proj/CMakeLists.txt", "");
  const fs::path file = tmp.write("proj/game.toml", kGame);
  const fs::path err = tmp.path() / "stderr.txt";
  const ToolRun ok = run_tool(file, err);
  EXPECT_EQ(ok.status, 0);
  // The elements of a braced list in a range-for must share one type, hence the std::string around
  // plain literals. Besides converted values, such as 1.5 printed as 1500 thousandths, the list
  // holds defaults that kGame never sets, such as p2_mode and multitap.
  for (const std::string& line : {
           "config_path = \"" + file.string() + "\"\n",
           "project_root = \"" + (tmp.path() / "proj").string() + "\"\n",
           "memcard_dir = \"" + (tmp.path() / "proj/cards").string() + "\"\n",
           std::string("overlay_region_floor = 0x80010000\n"),
           std::string("warm_cd_routes = arm 100 lbas [200, 201] instant_max_per_frame 32\n"),
           std::string("guest_cycle_scale_gate = addr 0x800F0000 size 4 mask 0xFFFFFFFF value 0x00000001\n"),
           std::string("internal_resolution = 2160\n"),
           std::string("dynamic_resolution_min = 720\n"),
           std::string("supersample_milli = 1500\n"),
           std::string("vsync = adaptive\n"),
           std::string("aspect_ratio = 21:9\n"),
           std::string("p1_mode = digital\n"),
           std::string("p2_mode = analog\n"),
           std::string("multitap = true\n"),
           std::string("name = \"Demo\"\n"),
           "exe_path = \"" + (tmp.path() / "proj/demo.exe").string() + "\"\n",
           std::string("load_address = 0x80010000\n"),
           std::string("entry_pc = 0x80010000\n"),
           std::string("stack_base = 0x801FFFF0\n"),
           "seeds_path = \"" + (tmp.path() / "proj/seeds.txt").string() + "\"\n",
           std::string("out_stem = \"demo\"\n"),
           std::string("patches = \"skip\" address 0x80010010 expected 0x27BDFFE8 replacement 0x00000000 note \"\"\n"),
           std::string("hot_funcs = [0x80012000, 0x80013000]\n"),
           std::string("load_charge_batch_funcs = []\n"),
       }) {
    // The newline at the end of the searched text pins the value to its end: 2160 would not match
    // 21600.
    EXPECT_NE(ok.out.find(line), std::string::npos) << "missing " << line << "in\n" << ok.out;
  }
  EXPECT_EQ(slurp(err), "");

  // The zero load address and size are given as keys, so the missing d.exe causes no complaint and
  // multitap_port is the fault that gets reported.
  const fs::path bad = tmp.write("proj/bad.toml", "[game]\nname = \"D\"\nexe = \"d.exe\"\nload_address = \"0\"\ntext_size = \"0\"\n"
                                                  "[recompiler]\nseeds = \"s\"\n[controller]\nmultitap_port = 3\n");
  // The shell's redirection truncates the error file, so nothing from the first run can remain in
  // it.
  const ToolRun refused = run_tool(bad, err);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(slurp(err), "tarnwheel: [controller] multitap_port must be 1 or 2, got 3\n");
}
