// The gputest guest program (guest/gputest) run through the MIPS
// interpreter and the memory bus: GP0/GP1 stores and GPUSTAT/GPUREAD loads
// reach the GPU ports as a game's code makes them. Its verdict comes back
// through the kernel's character-output calls, served by a stub in low RAM.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "psx_runtime.h"
#include "support/guest_harness.h"

namespace {

std::string exe_path(const char* name = "gputest") {
  return std::string(TW_BINARY_DIR) + "/guest/" + name + "/" + name + ".exe";
}

TEST(GpuGuestProgram, PortsDrivenByGuestCode) {
  std::ifstream probe(exe_path());
  if (!probe) GTEST_SKIP() << "guest programs not built (TW_BUILD_GUEST off): " << exe_path();

  ASSERT_TRUE(tw_test::power_on_bus());
  renderer_use_table(nullptr, RENDERER_SOFTWARE);
  psx_gpu_init();

  tw_test::GuestRun g;
  uint32_t entry = 0;
  ASSERT_TRUE(g.load(exe_path(), &entry)) << exe_path();
  g.install_tty_stub();
  g.run(entry, 5'000'000);

  TW_EXPECT_GUEST_PASSED(g.out);
  // The guest's drawing is in the GPU's VRAM.
  EXPECT_EQ(psx_gpu_vram()[100 * 1024 + 303], 0x03E0);
  EXPECT_EQ(psx_gpu_vram()[100 * 1024 + 304], 0);
}

// Programs checking drawing rules pixel by pixel through GPUREAD (each run
// until it says it is done):
//  - gpumask: the mask bits on every kind of pixel write (texel bit 15,
//    set-mask, check-mask; the quick fill exempt) and the X/Y flips of
//    textured rectangles;
//  - rectflip: textured rectangles of every depth and size, plain and
//    mirrored, with and without set-mask;
//  - texstretch: stretched textured quads, dithered and not;
//  - trifill: the fill rule and texel stepping of textured triangles and
//    quads;
//  - gouraudtex: gouraud-modulated textured quads of four colours.
class GpuDrawingProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(GpuDrawingProgram, PassesEveryCheck) {
  const std::string path = exe_path(GetParam());
  std::ifstream probe(path);
  if (!probe) GTEST_SKIP() << "guest programs not built (TW_BUILD_GUEST off): " << path;

  ASSERT_TRUE(tw_test::power_on_bus());
  renderer_use_table(nullptr, RENDERER_SOFTWARE);
  psx_gpu_init();

  tw_test::GuestRun g;
  uint32_t entry = 0;
  ASSERT_TRUE(g.load(path, &entry)) << path;
  g.install_tty_stub();
  g.run(entry, 200'000'000);
  TW_EXPECT_GUEST_PASSED(g.out);
}

INSTANTIATE_TEST_SUITE_P(Programs, GpuDrawingProgram,
                         ::testing::Values("gpumask", "rectflip", "texstretch", "trifill", "gouraudtex"));

}  // namespace
