// The gputest guest program (guest/gputest) run through the MIPS
// interpreter and the memory bus: GP0/GP1 stores and GPUSTAT/GPUREAD loads
// reach the GPU ports as a game's code makes them. Its verdict comes back
// through the kernel's character-output calls, served by a stub in low RAM.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"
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

// polyshot leaves textured triangles and quads of every depth and way
// (raw, modulated, gouraud, dithered, semi-transparent) in four pages of
// VRAM. At scales 2 to 4 the first target pixel of each VRAM pixel must
// hold what VRAM holds: the texture coordinates and colours stepped as the
// console steps them, at the pixel's VRAM position.
TEST(GpuGuestProgram, HigherScalesKeepTheConsoleTexelsAndColours) {
  const std::string path = exe_path("polyshot");
  std::ifstream probe(path);
  if (!probe) GTEST_SKIP() << "guest programs not built (TW_BUILD_GUEST off): " << path;
  constexpr int kW = 640, kH = 496;  // the four pages
  for (int scale : {2, 3, 4}) {
    ASSERT_TRUE(tw_test::power_on_bus());
    renderer_use_table(nullptr, RENDERER_SOFTWARE);
    psx_gpu_init();
    sw_raster_set_scale(scale);
    tw_test::GuestRun g;
    uint32_t entry = 0;
    ASSERT_TRUE(g.load(path, &entry)) << path;
    g.install_tty_stub();
    g.run(entry, 50'000'000);
    ASSERT_NE(g.out.find("polyshot: drawn 120 cells"), std::string::npos) << g.out;
    std::vector<uint32_t> lo(size_t(kW) * kH), hi(size_t(kW) * kH * scale * scale);
    ASSERT_EQ(sw_raster_render_display(lo.data(), kW * 4, 0, 0, kW, kH), kW * kH);
    ASSERT_EQ(sw_raster_render_display_hires(hi.data(), kW * 4 * scale, 0, 0, kW, kH), int32_t(hi.size()));
    int wrong = 0;
    char first[96] = "";
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const uint32_t want = lo[size_t(y) * kW + x], got = hi[size_t(y) * scale * kW * scale + size_t(x) * scale];
        if (got != want && wrong++ == 0)
          std::snprintf(first, sizeof first, "first at (%d, %d): 0x%08x, want 0x%08x", x, y, got, want);
      }
    EXPECT_EQ(wrong, 0) << "scale " << scale << ", " << first;
    sw_raster_set_scale(1);
  }
}

}  // namespace
