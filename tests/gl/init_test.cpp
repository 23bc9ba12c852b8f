// Start-up of the GL pipeline: the ready and clamp lines, the internal-scale
// clamp and high-resolution window decision, and the retry at a lower scale.
#include <cstdlib>
#include <string>

#include "gl/gl_api.h"
#include "gl_harness.h"

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;

// One row holds the inputs of gl_decide_internal_scale and the fields expected back. message_part
// is only a fragment to find in the message, but an empty one demands an empty message.
struct ScaleCase {
  const char* name;
  int requested, limit;
  uint64_t budget;
  const char* hires;  // PSX_GL_HIRES_WINDOW, null when unset
  int vram_scale, display_scale, windowed;
  uint32_t reasons;
  const char* message_part;  // "" when no line is printed
};

// A scale-N surface is N x 1024 wide, so a limit of 16384 allows 16x and 4096 allows 4x. The
// budget rows fit a cost of 4 MiB times the scale squared: 16x takes exactly 1024 MiB, 22x takes
// 1936 and fits in 2048, 23x would take 2116 and does not. A limit or budget of 0 leaves that
// check out. With the variable unset, a scale that does not fit selects the window; "0" lowers the
// scale instead, and "1" selects the window even where the scale fits.
const ScaleCase kScaleCases[] = {
    {"native", 1, 16384, 2048 * kMiB, nullptr, 1, 1, 0, 0, ""},
    {"fits", 4, 16384, 2048 * kMiB, nullptr, 4, 4, 0, 0, ""},
    {"limit 16384 at 32x: window", 32, 16384, 2048 * kMiB, nullptr, 1, 32, 1, 0,
     "the full-VRAM surface stops at 16x here (GPU max texture 16384, budget 2048 MiB); keeping "
     "VRAM at 1x and the displayed area at 32x (high-resolution window)"},
    // Every failing scale on the way down names its reason.
    {"limit 16384 at 32x, window forbidden", 32, 16384, 2048 * kMiB, "0", 16, 16, 0,
     kGlClampTexture | kGlClampBudget,
     "clamped to 16x (texture limit memory budget ; GPU max texture 16384"},
    {"texture limit 4096 at 8x", 8, 4096, 2048 * kMiB, nullptr, 1, 8, 1, 0,
     "stops at 4x here (GPU max texture 4096"},
    {"texture limit 4096 at 8x, window forbidden", 8, 4096, 2048 * kMiB, "0", 4, 4, 0,
     kGlClampTexture, "clamped to 4x (texture limit ;"},
    {"ceiling without budget", 40, 32768, 0, nullptr, 32, 32, 0, kGlClampCeiling,
     "clamped to 32x (ceiling ; GPU max texture 32768, budget 0 MiB)"},
    {"budget on a large GPU: window", 40, 32768, 2048 * kMiB, nullptr, 1, 32, 1, kGlClampTexture,
     "stops at 22x here"},
    {"budget alone", 24, 0, 1024 * kMiB, "0", 16, 16, 0, kGlClampBudget,
     "clamped to 16x (memory budget ;"},
    {"forced window", 2, 16384, 2048 * kMiB, "1", 1, 2, 1, 0, "displayed area at 2x"},
};

TEST(GlScaleDecision, ClampAndWindowTable) {
  for (const ScaleCase& c : kScaleCases) {
    SCOPED_TRACE(c.name);
    // The limit, the budget and the variable's text all go in as arguments, so the table runs
    // without a GL context or any change to the environment.
    const GlScaleDecision d = gl_decide_internal_scale(c.requested, c.limit, c.budget, c.hires);
    EXPECT_EQ(d.vram_scale, c.vram_scale);
    EXPECT_EQ(d.display_scale, c.display_scale);
    EXPECT_EQ(d.windowed, c.windowed);
    EXPECT_EQ(d.reasons, c.reasons);
    const std::string msg = d.message;
    // Searching for an empty string succeeds in any text, so the rows without a message need an
    // exact comparison.
    if (*c.message_part == '\0')
      EXPECT_EQ(msg, "");
    else
      EXPECT_NE(msg.find(c.message_part), std::string::npos) << msg;
  }
}

TEST(GlScaleDecision, BudgetVariable) {
  EXPECT_EQ(gl_parse_vram_budget(nullptr), 2048 * kMiB);
  EXPECT_EQ(gl_parse_vram_budget(""), 2048 * kMiB);
  // Zero is a value of its own, not a parse failure: the scale decision then runs without a
  // budget.
  EXPECT_EQ(gl_parse_vram_budget("0"), 0u);
  EXPECT_EQ(gl_parse_vram_budget("512"), 512 * kMiB);
  // Trailing characters reject the whole text; the leading 512 is not kept.
  EXPECT_EQ(gl_parse_vram_budget("512x"), 2048 * kMiB);
  EXPECT_EQ(gl_parse_vram_budget("99999999999"), 2048 * kMiB);  // stops past 16777216
}

// The GL_RENDERER texts of drivers that rasterise on the CPU, against
// hardware drivers' texts that only look alike in part.
TEST(GlRendererName, SoftwareRasterisers) {
  const struct {
    const char* name;
    bool software;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Mesa X11 swrast", true},
      {"Software Rasterizer", true},
      {"Google SwiftShader", true},
      {"GDI Generic", true},
      {"LLVMPIPE", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
      {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", false},
      {"virgl", false},
      {"", false},
  };
  // Matching ignores case, and "LLVM" alone must not count: the radeonsi text contains it although
  // it names a hardware driver.
  for (const auto& c : cases) EXPECT_EQ(gl_renderer_is_software(c.name), c.software) << c.name;
  EXPECT_FALSE(gl_renderer_is_software(nullptr));
}

TEST(GlInit, ReadyLinesAndClampOnThisDriver) {
  std::string why;
  // Having no window skips the test, whereas a start_gl failure after this point is a real
  // failure.
  if (!glt::hidden_window(&why)) GTEST_SKIP() << why;
  ::setenv("PSX_GL_MAX_DIM", "2048", 1);
  ::setenv("PSX_GL_HIRES_WINDOW", "0", 1);
  testing::internal::CaptureStdout();
  // The limit of 2048 allows 2048 / 1024 = 2x. Without the "0" for the window variable, the 4x
  // request would keep VRAM at 1x and open a high-resolution window instead. Both variables are
  // removed before the first assertion, because ASSERT_TRUE returns at once and would leave them
  // set for later tests.
  const bool ok = glt::start_gl(4, &why);
  const std::string out = testing::internal::GetCapturedStdout();
  ::unsetenv("PSX_GL_MAX_DIM");
  ::unsetenv("PSX_GL_HIRES_WINDOW");
  ASSERT_TRUE(ok) << why << out;
  EXPECT_NE(out.find("tarnwheel: OpenGL context created ("), std::string::npos) << out;
  EXPECT_NE(out.find("tarnwheel: GL internal scale 4x clamped to 2x (texture limit ; GPU max "
                     "texture 2048, budget 2048 MiB)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("tarnwheel: GL GPU pipeline ready (internal scale 2x, mask-bit stencil, "
                     "texture window, GPU copy/upload)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("tarnwheel: GL textured batching = LLE\n"), std::string::npos);
  EXPECT_EQ(gl_scale_info().vram_scale, 2);
  EXPECT_NE(gl_get_ops_table(), nullptr);
  // -2 is what get_swap_interval reports while no pipeline is up, as the check after gl_shutdown
  // shows.
  EXPECT_NE(get_swap_interval(), -2);
  gl_shutdown();
  EXPECT_EQ(gl_get_ops_table(), nullptr);
  EXPECT_EQ(get_swap_interval(), -2);
}

TEST(GlInit, RetriesAtLowerScaleWhenSurfacesFail) {
  std::string why;
  if (!glt::hidden_window(&why)) GTEST_SKIP() << why;
  // Surfaces above 1x are refused, so a request for 3x fails at 3x and 2x and succeeds at 1x,
  // which makes two retries.
  gl_test_refuse_surfaces_above(1);
  testing::internal::CaptureStdout();
  const bool ok = glt::start_gl(3, &why);
  const std::string out = testing::internal::GetCapturedStdout();
  // Passing 0 turns the refusal off. It comes before the assertions so that an early return cannot
  // leave it on for later tests.
  gl_test_refuse_surfaces_above(0);
  ASSERT_TRUE(ok) << why << out;
  EXPECT_NE(out.find("tarnwheel: GL hr surface 3072x1536 (3x) failed to allocate; retrying at 2x\n"
                     "tarnwheel: GL hr surface 2048x1024 (2x) failed to allocate; retrying at 1x\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("pipeline ready (internal scale 1x"), std::string::npos) << out;
  EXPECT_EQ(gl_scale_info().retries, 2);
  gl_shutdown();
}

TEST(GlInit, FailureAtScaleOneFallsBackWithTheMessage) {
  std::string why;
  if (!glt::hidden_window(&why)) GTEST_SKIP() << why;
  gl_test_refuse_surfaces_above(-1);  // even scale 1 fails
  testing::internal::CaptureStdout();
  const bool ok = glt::start_gl(1, &why);
  const std::string out = testing::internal::GetCapturedStdout();
  gl_test_refuse_surfaces_above(0);
  EXPECT_FALSE(ok);
  // The escaped bytes are a UTF-8 dash. The space after them matters: a hex escape runs on through
  // hex digits, so an "f" directly behind it would be swallowed.
  EXPECT_NE(out.find("tarnwheel: GL pipeline init failed \xE2\x80\x94 falling back to software "
                     "renderer\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(gl_get_ops_table(), nullptr);
  EXPECT_EQ(get_swap_interval(), -2);
}

TEST(GlInit, BezelAndSwapInterval) {
  // A null image is accepted without a pipeline; a real one is refused until the pipeline is up.
  // This relies on the earlier tests having shut theirs down.
  EXPECT_EQ(set_bezel(nullptr, 0, 0), 1);
  const uint8_t px[4] = {1, 2, 3, 4};
  EXPECT_EQ(set_bezel(px, 1, 1), 0);  // no pipeline yet
  GLT_START_OR_SKIP(1);
  EXPECT_EQ(set_bezel(px, 1, 1), 1);
  set_swap_interval(0);
  EXPECT_EQ(get_swap_interval(), 0);
  gl_shutdown();
}

}  // namespace

namespace {

const char* g_withheld = nullptr;
// Every name except the withheld one gets the address of a dummy byte. That is enough for a null
// check, but an entry loaded this way must never be called.
void* lookup_all(const char* name) {
  static char any;
  return g_withheld && std::string(name) == g_withheld ? nullptr : &any;
}

TEST(GlEntries, AMissingRequiredEntryFailsAndAMissingOptionalOneDoesNot) {
  g_withheld = "glBlitFramebuffer";
  // The loader returns the name of the missing required entry, and null means success.
  EXPECT_STREQ(gl_load_entries(lookup_all), "glBlitFramebuffer");
  g_withheld = "glReadPixels";  // loaded the same way on this platform
  EXPECT_STREQ(gl_load_entries(lookup_all), "glReadPixels");
  g_withheld = "glFenceSync";
  EXPECT_EQ(gl_load_entries(lookup_all), nullptr);
  EXPECT_EQ(gl.glFenceSync, nullptr);
  g_withheld = nullptr;
  EXPECT_EQ(gl_load_entries(lookup_all), nullptr);
  // The table still holds dummy addresses here, so it is emptied before anything can call through
  // it.
  gl_clear_entries();
  EXPECT_EQ(gl.glCreateShader, nullptr);
}

}  // namespace

namespace {

TEST(GlSettings, PostAaAndDepthTolerance) {
  gl_set_post_aa(2);
  EXPECT_EQ(gl_get_post_aa(), 2);
  // An out-of-range mode becomes 0 instead of being clamped to the nearest valid one.
  gl_set_post_aa(3);
  EXPECT_EQ(gl_get_post_aa(), 0);
  // Setting 1 first shows that -1 really resets the mode, since it was already 0.
  gl_set_post_aa(1);
  gl_set_post_aa(-1);
  EXPECT_EQ(gl_get_post_aa(), 0);
  // Unlike the mode, the tolerance is clamped, to 0..0.5; null or empty text gives 0.02.
  EXPECT_FLOAT_EQ(gl_parse_depth_tolerance("0.9"), 0.5f);
  EXPECT_FLOAT_EQ(gl_parse_depth_tolerance("-1"), 0.0f);
  EXPECT_FLOAT_EQ(gl_parse_depth_tolerance(""), 0.02f);
  EXPECT_FLOAT_EQ(gl_parse_depth_tolerance(nullptr), 0.02f);
}

TEST(GlResources, TextureGrowthStaysUnderTheLimitAndSaysSoOnce) {
  std::string why;
  if (!glt::hidden_window(&why)) GTEST_SKIP() << why;
  ::setenv("PSX_GL_MAX_DIM", "2048", 1);
  const bool ok = glt::start_gl(1, &why);
  ::unsetenv("PSX_GL_MAX_DIM");
  ASSERT_TRUE(ok) << why;
  GLuint tex = 0;
  gl.glGenTextures(1, &tex);
  int w = 0, h = 0, refused = 0;
  // w and h are read as the current size and updated when the texture grows.
  EXPECT_EQ(gl_grow_texture(tex, &w, &h, 64, 32, "test scratch", &refused), 1);
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 32);
  EXPECT_EQ(gl_grow_texture(tex, &w, &h, 10, 10, "test scratch", &refused), 1);  // already there
  testing::internal::CaptureStdout();
  // Each side grows on its own and never shrinks: 4096x16 asked of a 64x32 texture becomes
  // 4096x32, the size in the message. The refused flag carries over to the second call, which
  // fails without printing again.
  EXPECT_EQ(gl_grow_texture(tex, &w, &h, 4096, 16, "test scratch", &refused), 0);
  EXPECT_EQ(gl_grow_texture(tex, &w, &h, 4096, 16, "test scratch", &refused), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "tarnwheel: GL test scratch 4096x32 refused (GPU limit 2048); kept at 64x32\n");
  EXPECT_EQ(w, 64);
  // The texture is deleted while the pipeline is still up, since gl_shutdown follows.
  gl.glDeleteTextures(1, &tex);
  gl_shutdown();
}

}  // namespace
