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

// guest/gpumask: the mask bits on every kind of pixel write (texel bit 15,
// set-mask, check-mask; the quick fill exempt) and the X/Y flips of
// textured rectangles.
TEST(GpuGuestProgram, MaskBitsAndRectangleFlips) {
  const std::string path = exe_path("gpumask");
  std::ifstream probe(path);
  if (!probe) GTEST_SKIP() << "guest programs not built (TW_BUILD_GUEST off): " << path;

  ASSERT_TRUE(tw_test::power_on_bus());
  renderer_use_table(nullptr, RENDERER_SOFTWARE);
  psx_gpu_init();

  tw_test::GuestRun g;
  uint32_t entry = 0;
  ASSERT_TRUE(g.load(path, &entry)) << path;
  g.install_tty_stub();
  g.run(entry, 20'000'000);
  TW_EXPECT_GUEST_PASSED(g.out);
}

}  // namespace
