// The GPU's guest test programs (guest/gputest, guest/gpumask and the
// drawing-rule programs rectflip, texstretch, trifill, gouraudtex) run through
// the interpreter and the bus once with the software renderer and once with
// the OpenGL renderer: with OpenGL their own checks (which read VRAM back
// through GPUREAD) pass, and the VRAM words left behind equal the software
// run's at scale 1.
#include <fstream>
#include <string>
#include <vector>

#include "gl_harness.h"
#include "gpu/gpu.h"
#include "psx_runtime.h"
#include "support/guest_harness.h"

namespace {

std::string exe_path(const std::string& name) {
  return std::string(TW_BINARY_DIR) + "/guest/" + name + "/" + name + ".exe";
}

struct ProgramRun {
  std::string out;
  glt::Vram vram;
};

ProgramRun run_program(const std::string& name, const RendererOps* table, int type, uint64_t budget) {
  ProgramRun r;
  if (!tw_test::power_on_bus()) return r;
  renderer_use_table(table, type);
  psx_gpu_init();
  tw_test::GuestRun g;
  uint32_t entry = 0;
  if (!g.load(exe_path(name), &entry)) return r;
  g.install_tty_stub();
  r.out = g.run(entry, budget);
  // What the command processor reads of VRAM, through the active table.
  r.vram.resize(1024 * 512);
  renderer_vram_transfer_out(0, 0, 1024, 512, r.vram.data());
  renderer_use_table(nullptr, RENDERER_SOFTWARE);
  return r;
}

class GuestOnGl : public ::testing::TestWithParam<const char*> {};

TEST_P(GuestOnGl, ChecksPassAndVramEqualsSoftware) {
  const std::string name = GetParam();
  std::ifstream probe(exe_path(name));
  if (!probe) GTEST_SKIP() << "guest programs not built (TW_BUILD_GUEST off): " << exe_path(name);
  GLT_START_OR_SKIP(1);
  const uint64_t budget = 200'000'000;
  const ProgramRun sw = run_program(name, nullptr, RENDERER_SOFTWARE, budget);
  TW_EXPECT_GUEST_PASSED(sw.out);
  const RendererOps* gl = gl_get_ops_table();
  ASSERT_NE(gl, nullptr);
  const ProgramRun on_gl = run_program(name, gl, RENDERER_OPENGL, budget);
  TW_EXPECT_GUEST_PASSED(on_gl.out);
  EXPECT_EQ(glt::diff(sw.vram, on_gl.vram), "") << name;
  // The GL surfaces hold the same words.
  glt::Vram surfaces(1024 * 512);
  gl_read_back_vram(surfaces.data());
  EXPECT_EQ(glt::diff(sw.vram, surfaces), "") << name << " (GL surfaces)";
  gl->init(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Programs, GuestOnGl,
                         ::testing::Values("gputest", "gpumask", "rectflip", "texstretch", "trifill",
                                           "gouraudtex"));

}  // namespace
