// The tarnwheel program as scripts run it: headless and bounded by the
// environment, with the built-in BIOS found beside the program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace {

// Runs a command line through the shell (paths of this build only);
// returns its stdout and exit status.
int run(const std::string& command, std::string* out) {
  std::FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  const int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(TarnwheelProgram, BoundedHeadlessRunOfTheDemoWithTheBuiltInBios) {
  if (!std::filesystem::exists(std::filesystem::path(TW_TARNWHEEL).parent_path() / "bios/openbios.bin"))
    GTEST_SKIP() << "no built-in BIOS beside the program (guest programs not built)";
  tw_test::TempDir tmp("tw-program-");
  const std::string dir = tmp.path().string();
  // A link planted where the exit trace goes: the trace replaces the link,
  // the file it points to keeps its bytes.
  const std::filesystem::path victim = tmp.path() / "victim.txt";
  tmp.write("victim.txt", "keep");
  std::filesystem::create_symlink(victim, tmp.path() / "psx_cps_exit_trace.json");
  std::string out;
  const int code = run("cd '" + dir + "' && TARNWHEEL_FRAMES=120 TARNWHEEL_PNG_DIR=frames TARNWHEEL_PNG_EVERY=60 '" +
                           TW_TARNWHEEL + "' --headless --disc '" + TW_DEMO_CUE + "' 2>/dev/null",
                       &out);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("bios/openbios.bin\n"), std::string::npos) << out;  // "loading BIOS from <exe dir>/bios/..."
  EXPECT_NE(out.find("tarnwheel: 120 frames in "), std::string::npos) << out;
  EXPECT_NE(out.find(" real time (60 frames/s), peak memory "), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "frames/frame_00060.png"));
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "frames/frame_00120.png"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "frames/frame_00180.png"));
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(tmp.path() / "psx_cps_exit_trace.json")));
  std::FILE* f = std::fopen(victim.c_str(), "rb");
  char kept[8] = {};
  const size_t n = f ? std::fread(kept, 1, sizeof kept, f) : 0;
  if (f) std::fclose(f);
  EXPECT_EQ(std::string(kept, n), "keep");
}

// The bundled packages of the six built-in features lie beside the program,
// in the mods root it opens, and the program's plug-in audit passes on them.
TEST(TarnwheelProgram, BundledModsBesideTheProgramPassThePluginAudit) {
  const std::filesystem::path bundled = std::filesystem::path(TW_TARNWHEEL).parent_path() / "mods/bundled";
  for (const char* id : {"8mb-ram", "bezel", "cd-speed", "fast-loading", "hd-textures", "pgxp"})
    EXPECT_TRUE(std::filesystem::is_regular_file(bundled / ("psx.enhancement." + std::string(id)) / "1.0.0/manifest.toml"))
        << id;
  std::string out;
  EXPECT_EQ(run("'" + std::string(TW_TARNWHEEL) + "' --audit-mod-plugins '" + bundled.string() + "' 2>&1", &out), 0);
  EXPECT_NE(out.find("mod plugin audit: 6 manifest(s), 6 declared id(s), 6 registered id(s)\nmod plugin audit: PASS\n"),
            std::string::npos)
      << out;
  out.clear();
  EXPECT_EQ(run("'" + std::string(TW_TARNWHEEL) + "' --audit-mod-plugins 2>&1", &out), 1);
  EXPECT_NE(out.find("mod plugin audit: FAIL\n"), std::string::npos) << out;
}

namespace {
std::string file_bytes(const std::filesystem::path& p) {
  std::string s;
  if (std::FILE* f = std::fopen(p.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}
}  // namespace

// The bounded run with the OpenGL renderer in a hidden context writes the
// same PNGs as the software renderer: the picture drawn on the GPU reaches
// the console's VRAM before the display is read.
TEST(TarnwheelProgram, HeadlessOpenGlPngsEqualTheSoftwareOnes) {
  if (!std::filesystem::exists(std::filesystem::path(TW_TARNWHEEL).parent_path() / "bios/openbios.bin"))
    GTEST_SKIP() << "no built-in BIOS beside the program (guest programs not built)";
  tw_test::TempDir tmp("tw-program-gl-");
  const std::string dir = tmp.path().string();
  auto launch = [&](const char* sub, const char* flags, std::string* out) {
    return run("cd '" + dir + "' && SDL_VIDEODRIVER=offscreen TARNWHEEL_FRAMES=120 TARNWHEEL_PNG_DIR=" + sub +
                   " TARNWHEEL_PNG_EVERY=120 '" + TW_TARNWHEEL + "' " + flags + " --disc '" + TW_DEMO_CUE +
                   "' 2>/dev/null",
               out);
  };
  std::string sw_out, gl_out;
  ASSERT_EQ(launch("sw", "--headless", &sw_out), 0) << sw_out;
  const int gl_code = launch("gl", "--headless-opengl --renderer opengl", &gl_out);
  if (gl_code != 0 && gl_out.find("hidden OpenGL headless enabled") == std::string::npos)
    GTEST_SKIP() << "no hidden OpenGL context here";
  ASSERT_EQ(gl_code, 0) << gl_out;
  ASSERT_NE(gl_out.find("backend=opengl hidden=1"), std::string::npos) << gl_out;
  const std::string sw = file_bytes(tmp.path() / "sw/frame_00120.png");
  const std::string gl = file_bytes(tmp.path() / "gl/frame_00120.png");
  ASSERT_FALSE(sw.empty());
  EXPECT_TRUE(gl == sw) << "the OpenGL run's PNG differs from the software run's";
}
