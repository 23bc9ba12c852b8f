// Renderer settings: every setter's normalisation and message, the HD
// texture mode deferred across a VRAM transfer, temporal blending, the wide
// aspect fit and the texture-filter clamp.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gl/gl_coherence.h"
#include "gl/gl_diag.h"
#include "gl/gl_renderer.h"
#include "gl/gl_settings.h"
#include "gl_harness.h"
#include "mods/mod_texbank.h"

namespace {

// Drives the OpenGL renderer's settings through their public setters and compares what the
// getters, the VRAM contents and the printed messages show afterwards. The settings are
// process-wide, so a value set by one call is still there for the next; table rows depend on their
// order, and tests put back what they changed. The first two tests only store and read values,
// while the later ones start a GL context, or skip, and then draw through the renderer's
// operations table. There the main concern is which copy of VRAM is current, the array handed to
// init or the GL surfaces, and when one is copied to the other.
struct Captured {
  std::string out, err;
};

// Both streams are captured before fn runs and collected after it, so fn's messages reach the
// caller instead of the test log. GoogleTest allows one capture per stream at a time, so calls
// must not be nested.
template <typename Fn>
Captured capture(Fn fn) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  fn();
  Captured c;
  c.out = testing::internal::GetCapturedStdout();
  c.err = testing::internal::GetCapturedStderr();
  return c;
}

TEST(GlSettings, SettersNormaliseAndSayWhatTheyShould) {
  // Without a pipeline every setter only stores.
  struct Row {
    const char* call;
    // Plain function pointers, so the lambdas in the table cannot capture anything. Where the
    // return value of a call is itself under test, set is empty and get makes the call.
    void (*set)();
    double (*get)();
    // A double holds switches, gamma values and two results packed into one number alike.
    double want;
    const char* out;  // exact standard output ("" none)
    const char* err;  // exact standard error ("" none)
  };
  // Row order matters, because nothing is reset between rows. The two "keeps" rows for
  // set_fmv_filter expect 2 only because the row before them stored 2, which shows that an
  // out-of-range filter is ignored rather than clamped.
  const Row rows[] = {
      {"texture_lod(1, 0)", [] { texture_lod(1, 0); }, [] { return double(gl_get_aniso()); }, 1, "", ""},
      {"texture_lod flag", [] { texture_lod(1, 0); }, [] { return double(gl_get_texture_lod()); }, 1, "", ""},
      {"texture_lod(1, 99)", [] { texture_lod(1, 99); }, [] { return double(gl_get_aniso()); }, 16, "", ""},
      {"texture_lod(0, 7)", [] { texture_lod(0, 7); }, [] { return double(gl_get_aniso()); }, 7, "", ""},
      {"accurate_blending(5)", [] { accurate_blending(5); }, [] { return double(gl_get_accurate_blending()); }, 1,
       "", ""},
      {"accurate_blending(0)", [] { accurate_blending(0); }, [] { return double(gl_get_accurate_blending()); }, 0,
       "", ""},
      {"dithering(2)", [] { dithering(2); }, [] { return double(gl_get_dithering()); }, 2, "", ""},
      {"dithering(3)", [] { dithering(3); }, [] { return double(gl_get_dithering()); }, 0, "", ""},
      {"dithering(-1)", [] { dithering(-1); }, [] { return double(gl_get_dithering()); }, 0, "", ""},
      {"fmv_chroma(7)", [] { fmv_chroma(7); }, [] { return double(gl_get_fmv_chroma()); }, 1, "", ""},
      {"fmv_chroma returns", [] {}, [] { return double(fmv_chroma(0)); }, 0, "", ""},
      {"present_d24(2)", [] { present_d24(2); }, [] { return double(gl_get_present_d24()); }, 1, "", ""},
      {"set_fmv_filter(2)", [] { set_fmv_filter(2); }, [] { return double(gl_get_fmv_filter()); }, 2, "", ""},
      {"set_fmv_filter(7) keeps", [] { set_fmv_filter(7); }, [] { return double(gl_get_fmv_filter()); }, 2, "", ""},
      {"set_fmv_filter(-1) keeps", [] { set_fmv_filter(-1); }, [] { return double(gl_get_fmv_filter()); }, 2, "",
       ""},
      {"set_scanlines(1, 2.5)", [] { set_scanlines(1, 2.5f); },
       [] {
         // Packs the switch and the strength into one number: strength 2.5 is limited to 1, so the
         // row expects 1 * 10 + 1 = 11.
         float s = -1;
         return gl_get_scanlines(&s) * 10.0 + s;
       },
       11.0, "", ""},
      {"set_scanlines(0, -3)", [] { set_scanlines(0, -3.0f); },
       [] {
         float s = -1;
         return gl_get_scanlines(&s) * 10.0 + s;
       },
       0.0, "", ""},
      {"set_post_gamma(1.004)", [] { set_post_gamma(1.004f); }, [] { return double(gl_get_post_gamma()); }, 1.0, "",
       ""},
      {"set_post_gamma(0.1)", [] { set_post_gamma(0.1f); }, [] { return double(gl_get_post_gamma()); }, 0.5, "", ""},
      {"set_post_gamma(inf)", [] { set_post_gamma(std::numeric_limits<float>::infinity()); },
       [] { return double(gl_get_post_gamma()); }, 1.0, "", ""},
      {"set_post_gamma(7)", [] { set_post_gamma(7.0f); }, [] { return double(gl_get_post_gamma()); }, 3.0, "", ""},
      {"set_post_gamma(nan)", [] { set_post_gamma(std::nanf("")); }, [] { return double(gl_get_post_gamma()); }, 1.0,
       "", ""},
      {"set_cpu_auth_dual(9)", [] { set_cpu_auth_dual(9); }, [] { return double(gl_get_cpu_auth_dual()); }, 1, "",
       ""},
      {"set_cpu_auth_dual(0)", [] { set_cpu_auth_dual(0); }, [] { return double(gl_get_cpu_auth_dual()); }, 0, "",
       ""},
      {"set_ws_ablate(3)", [] { set_ws_ablate(3); }, [] { return double(gl_get_ws_ablate()); }, 3, "", ""},
      {"set_ws_ablate(4)", [] { set_ws_ablate(4); }, [] { return double(gl_get_ws_ablate()); }, 0, "", ""},
      {"set_interpolation_blend(2) is hold", [] {}, [] { return double(set_interpolation_blend(2)); }, 1, "", ""},
      {"set_interpolation_blend(1)", [] { set_interpolation_blend(1); },
       [] { return double(gl_get_interpolation().change_adaptive * 10 + gl_get_interpolation().hold); }, 10, "", ""},
      {"set_interpolation_blend(9) linear", [] { set_interpolation_blend(9); },
       [] { return double(gl_get_interpolation().change_adaptive * 10 + gl_get_interpolation().hold); }, 0, "", ""},
      {"set_interpolation_source(1), blending off", [] { set_interpolation_source(1); },
       [] { return double(gl_get_interpolation().flip_aware); }, 1, "", ""},
      {"set_interpolation_source(2)", [] { set_interpolation_source(2); },
       [] { return double(gl_get_interpolation().flip_aware); }, 0, "", ""},
      {"gl_set_fmv_mode(4)", [] { gl_set_fmv_mode(4); }, [] { return double(gl_get_fmv_mode()); }, 1, "", ""},
      {"texture filter 2", [] { gl_op_set_texture_filter(2); }, [] { return double(gl_op_get_texture_filter()); }, 2,
       "", ""},
      {"texture filter 3 (xbr from the settings screen)", [] { gl_op_set_texture_filter(3); },
       [] { return double(gl_op_get_texture_filter()); }, 3, "", ""},
      {"texture filter 7", [] { gl_op_set_texture_filter(7); }, [] { return double(gl_op_get_texture_filter()); }, 3,
       "", "tarnwheel: texture filter 7 is outside what the opengl renderer takes (0..3); using 3\n"},
      {"texture filter -2", [] { gl_op_set_texture_filter(-2); }, [] { return double(gl_op_get_texture_filter()); },
       0, "", "tarnwheel: texture filter -2 is outside what the opengl renderer takes (0..3); using 0\n"},
      {"software takes on/off", [] {}, [] { return double(renderer_clamp_texture_filter(0, 3)); }, 1, "",
       "tarnwheel: texture filter 3 is outside what the software renderer takes (0..1); using 1\n"},
      {"set_interpolation(0, 0, 0, 59.94, 0)", [] { set_interpolation(0, 0, 0, 59.94, 0); },
       [] { return double(gl_get_interpolation().enabled); }, 0,
       "tarnwheel: GL temporal frame blending disabled (host 0.0 Hz)\n", ""},
      {"select_texture_bank(0x10000) deselects", [] {}, [] { return double(select_texture_bank(0x10000)); }, 1, "",
       ""},
      {"select_texture_bank(5) without a pipeline", [] {}, [] { return double(select_texture_bank(5)); }, 0, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.call);
    double got = 0;
    // get runs inside the capture as well, since in some rows it is the call that prints, such as
    // renderer_clamp_texture_filter(0, 3).
    const Captured c = capture([&] {
      r.set();
      got = r.get();
    });
    // The tolerance absorbs float rounding but still tells a gamma of 1.004 from the 1.0 it must
    // snap to. Finite gammas are limited to 0.5..3, while infinity and NaN both give 1.0 instead
    // of the nearest limit.
    EXPECT_NEAR(got, r.want, 1e-6);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, r.err);
  }
  // An unchanged gamma leaves the presenter alone; the filter word carries LOD.
  texture_lod(1, 4);
  gl_op_set_texture_filter(2);
  // The LOD setting is added to the filter number: 2 | 16 = 18.
  EXPECT_EQ(gl_filter_word(), 2 | 16);
  texture_lod(0, 1);
  gl_op_set_texture_filter(0);
  EXPECT_EQ(gl_filter_word(), 0);
}

// Checks which rates turn blending on, which present rate results, and which later changes restart
// the blend state.
TEST(GlSettings, TemporalBlendingEnablesWithinItsRates) {
  const char* kLinear =
      "tarnwheel: GL temporal frame blending enabled: 60.0 presents/s from 59.940 guest frames/s on the render "
      "thread (linear blend; no motion vectors)\n";
  struct Row {
    int enable;
    // A present rate of 0 takes the host rate, as in the first row, which gives 60. A present rate
    // below the guest rate is raised to it: 30 with a guest at 59.94 gives 59.94. Guest rates of
    // 0.5, 1200 and NaN, and a host rate of 2000, leave blending disabled even though enable is 1.
    double host, present, guest;
    // 0 blends linearly, 1 adapts to change and 2 holds frames; the expected messages name the
    // kind in use.
    int kind;
    int enabled;
    // Stays 0 when the request is refused, so no earlier rate is left behind.
    double present_rate;
    const char* line;
  };
  const Row rows[] = {
      {1, 60, 0, 59.94, 0, 1, 60.0, kLinear},
      {1, 60, 0, 0.5, 0, 0, 0.0, "tarnwheel: GL temporal frame blending disabled (host 60.0 Hz)\n"},
      {1, 60, 0, 1200, 0, 0, 0.0, "tarnwheel: GL temporal frame blending disabled (host 60.0 Hz)\n"},
      {1, 144, 30, 59.94, 1, 1, 59.94,
       "tarnwheel: GL temporal frame blending enabled: 59.9 presents/s from 59.940 guest frames/s on the render "
       "thread (change-adaptive blend; no motion vectors)\n"},
      {1, 120, 120, 59.94, 2, 1, 120.0,
       "tarnwheel: GL temporal frame blending enabled: 120.0 presents/s from 59.940 guest frames/s on the render "
       "thread (hold, in-between frames from render passes; no motion vectors)\n"},
      {1, 60, 0, std::nan(""), 0, 0, 0.0, "tarnwheel: GL temporal frame blending disabled (host 60.0 Hz)\n"},
      {1, 2000, 0, 59.94, 0, 0, 0.0, "tarnwheel: GL temporal frame blending disabled (host 2000.0 Hz)\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    const Captured c = capture([&] { set_interpolation(r.enable, r.host, r.present, r.guest, r.kind); });
    const GlInterpolation i = gl_get_interpolation();
    EXPECT_EQ(i.enabled, r.enabled);
    EXPECT_NEAR(i.present_rate, r.present_rate, 1e-9);
    EXPECT_EQ(c.out, r.line);
    EXPECT_EQ(i.hold, r.kind == 2 ? 1 : 0);
  }
  // The blend state starts over only when something it depends on changed.
  capture([] { set_interpolation(1, 60, 0, 59.94, 0); });
  // Counted after a known configuration is in place, so only the calls below can move it.
  const uint64_t resets = gl_temporal_blend_resets();
  capture([] { set_interpolation(1, 60, 0, 59.94, 1); });
  EXPECT_EQ(gl_temporal_blend_resets(), resets) << "a new kind alone";
  // This goes back to kind 0 and also lowers the guest rate to 50. A kind change alone adds
  // nothing, so the single extra reset comes from the rate.
  capture([] { set_interpolation(1, 60, 0, 50.0, 0); });
  EXPECT_EQ(gl_temporal_blend_resets(), resets + 1) << "a new guest rate";
  // Flip-aware source while blending is on says so.
  set_interpolation_source(0);
  // Blending is still enabled from the 50.0 call above. The same setter prints nothing in the
  // first test's table, where blending is off.
  EXPECT_EQ(capture([] { set_interpolation_source(1); }).out,
            "tarnwheel: GL temporal blending follows guest frame flips (flip-aware source)\n");
  // The diagnostics switch is read on every call.
  ::setenv("PSX_GL_INTERP_DIAG", "1", 1);
  // The switch is picked up even by a call that disables blending.
  capture([] { set_interpolation(0, 60, 0, 59.94, 0); });
  EXPECT_EQ(gl_get_interpolation().diagnostics, 1);
  ::setenv("PSX_GL_INTERP_DIAG", "0", 1);
  capture([] { set_interpolation(0, 60, 0, 59.94, 0); });
  // The variable is still set here, so its value decides, not its mere presence.
  EXPECT_EQ(gl_get_interpolation().diagnostics, 0);
  ::unsetenv("PSX_GL_INTERP_DIAG");
  // Without a context blending is never allowed.
  EXPECT_EQ(gl_temporal_blend_allowed(), 0);
}

TEST(GlSettings, BlendingAllowedOnlyOutsideFmvMode) {
  GLT_START_OR_SKIP(1);
  capture([] { set_interpolation(1, 60, 0, 59.94, 0); });
  gl_set_fmv_mode(0);
  EXPECT_EQ(gl_temporal_blend_allowed(), 1);
  const uint64_t resets = gl_temporal_blend_resets();
  gl_set_fmv_mode(1);
  // Entering FMV mode restarts the blend state exactly once, so frames from before the video are
  // not mixed with later ones.
  EXPECT_EQ(gl_temporal_blend_resets(), resets + 1);
  EXPECT_EQ(gl_temporal_blend_allowed(), 0);
  gl_set_fmv_mode(0);
  capture([] { set_interpolation(0, 60, 0, 59.94, 0); });
  // FMV mode is off again here, so the refusal comes from the disabled setting alone.
  EXPECT_EQ(gl_temporal_blend_allowed(), 0);
}

TEST(GlSettings, HdModeWaitsForTheTransferAndReadsBackFirst) {
  GLT_START_OR_SKIP(1);
  const RendererOps& o = *gl_get_ops_table();
  // One 16-bit word per VRAM pixel, 1024 across and 512 down, so pixel (x, y) is at y * 1024 + x.
  // The renderer later writes its read-back into this same array.
  std::vector<uint16_t> cpu(1024 * 512, 0x1111);
  o.init(cpu.data());
  ASSERT_EQ(gl_vram_authoritative(), 1);
  o.fill_rect(0, 0, 16, 16, 0x7C00);  // drawn by GL only
  // Makes sure the array is stale at this point; otherwise finding 0x7C00 there later would prove
  // nothing about the read-back.
  ASSERT_NE(cpu[0], 0x7C00);
  // Takes any reset already raised, so the one expected after the mode switch can only come from
  // that switch.
  gl_take_frame_gen_reset();
  ASSERT_NE(o.hd_upload, nullptr);
  o.hd_upload(1);  // a CPU-to-VRAM transfer begins
  set_hd_texture_mode(1);
  EXPECT_EQ(gl_get_hd_texture_mode(), 0) << "deferred";
  EXPECT_EQ(gl_get_hd_mode_pending(), 1);
  // The read-back waits together with the mode: while the transfer is open, the array keeps its
  // old word.
  EXPECT_EQ(cpu[0], 0x1111);
  o.upload(100, 100, 1, 1, &cpu[1]);
  o.hd_upload(0);  // the transfer ends: the request applies now
  EXPECT_EQ(gl_get_hd_texture_mode(), 1);
  EXPECT_EQ(gl_get_hd_mode_pending(), 0);
  EXPECT_EQ(cpu[0], 0x7C00) << "GL-drawn VRAM read back before the CPU copy takes over";
  // Column 16 is the first one to the right of the 16-pixel fill, so it must keep its old value.
  EXPECT_EQ(cpu[16], 0x1111);
  EXPECT_EQ(gl_vram_authoritative(), 0);
  EXPECT_EQ(gl_take_frame_gen_reset(), 1);
  // Banks are not drawn from while the CPU copy is authoritative.
  EXPECT_EQ(select_texture_bank(3), 0);
  // Turning off puts the CPU copy back into the GL surfaces.
  cpu[5] = 0x03E0;
  set_hd_texture_mode(0);
  EXPECT_EQ(gl_get_hd_texture_mode(), 0);
  // Pixel (5, 0) lies inside the filled square and was 0x7C00 in both copies, so 0x03E0 can only
  // have come from the word written into the array just before.
  EXPECT_EQ(o.vram_read(5, 0), 0x03E0);
  EXPECT_EQ(gl_vram_authoritative(), 1);
  // Outside a transfer the mode turns on at once.
  set_hd_texture_mode(1);
  EXPECT_EQ(gl_get_hd_texture_mode(), 1);
  set_hd_texture_mode(0);
}

// Turning a CPU-authoritative mode on leaves nothing owed between the two
// copies: what GL drew is read back and the GL-drawn state cleared; the CPU
// rectangles still owed to GL go there first.
TEST(GlSettings, CpuAuthorityModesClearTheGlDrawnStateAndFlushUploads) {
  GLT_START_OR_SKIP(1);
  const RendererOps& o = *gl_get_ops_table();
  std::vector<uint16_t> cpu(1024 * 512, 0x1111);
  o.init(cpu.data());
  // Sends whatever init still owes to GL, so that the fill below is the only difference between
  // the two copies.
  gl_flush_pending_uploads();
  o.fill_rect(40, 40, 8, 8, 0x7C00);  // GL only
  ASSERT_EQ(gl_drawn_state().drawn, 1);
  ASSERT_EQ(gl_drawn_state().valid, 1);
  set_cpu_auth_dual(1);
  EXPECT_EQ(gl_drawn_state().drawn, 0);
  EXPECT_EQ(gl_drawn_state().valid, 0);
  EXPECT_EQ(cpu[41 * 1024 + 41], 0x7C00) << "read back before the CPU copy took over";
  EXPECT_EQ(gl_cpu_authoritative(), 1);
  // Starts at 1 so that the check fails if diag leaves it unwritten.
  int drawn = 1;
  diag(&drawn, nullptr, nullptr);
  EXPECT_EQ(drawn, 0);
  // GL VRAM is not trusted under the dual raster, unless a netplay title
  // profile that requires OpenGL is engaged.
  EXPECT_EQ(gl_vram_authoritative(), 0);
  // With the query answering 1, GL VRAM counts as authoritative again although the dual raster is
  // still on. The null pointer set afterwards removes the query, so it does not affect later
  // checks.
  gl_set_netplay_profile_query([] { return 1; });
  EXPECT_EQ(gl_vram_authoritative(), 1);
  gl_set_netplay_profile_query(nullptr);
  EXPECT_EQ(gl_vram_authoritative(), 0);
  set_cpu_auth_dual(0);
  EXPECT_EQ(gl_cpu_authoritative(), 0);
  EXPECT_EQ(gl_vram_authoritative(), 1);

  // HD mode: the pending CPU rectangles reach GL before the switch.
  const uint16_t px[4] = {0x0123, 0x0456, 0x0789, 0x0ABC};
  o.upload(200, 100, 2, 2, px);
  GlPendingUploads pending{};
  diag(nullptr, &pending, nullptr);
  // The upload is only queued so far. The bounds are inclusive: two rows starting at 100 end at
  // 100 + 2 - 1 = 101.
  EXPECT_EQ(pending.count, 1);
  EXPECT_EQ(pending.x0, 200);
  EXPECT_EQ(pending.y1, 101);
  set_hd_texture_mode(1);
  diag(&drawn, &pending, nullptr);
  EXPECT_EQ(pending.count, 0);
  EXPECT_EQ(drawn, 0);
  uint16_t peek[4] = {};
  // Looks at the GL surface itself, because the array alone could not show that the queued
  // rectangle arrived there. Element 3 is the bottom right pixel of the 2 x 2 block.
  ASSERT_EQ(fbo_peek(200, 100, 2, 2, peek), 1);
  EXPECT_EQ(peek[3], 0x0ABC);
  // Leaving HD mode clears the GL-drawn state too: the restage made the
  // copies equal.
  set_hd_texture_mode(0);
  EXPECT_EQ(gl_drawn_state().drawn, 0);
  // A nonzero start value shows that vram_diff really wrote its count.
  uint64_t diffs = 1;
  EXPECT_EQ(vram_diff(&diffs, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(diffs, 0u);

  // Set before the renderer starts, the dual raster is known to its first
  // draws.
  o.init(nullptr);
  gl_shutdown();
  // The renderer is shut down here, so the setter can only store the mode, and the query must
  // already report it.
  set_cpu_auth_dual(1);
  EXPECT_EQ(gl_cpu_authoritative(), 1);
  set_cpu_auth_dual(0);
  EXPECT_EQ(gl_cpu_authoritative(), 0);
}

TEST(GlSettings, UniformSettersKeepQueuedPrimitivesAndReachThePrograms) {
  // A dithering change while a shaded triangle waits in its batch: the
  // queued triangle still draws dithered, the next one does not.
  GLT_START_OR_SKIP(1);
  const RendererOps& o = *gl_get_ops_table();
  dithering(1);
  // Draws the same shaded triangle twice, 100 pixels apart, on black VRAM. With change_between
  // set, dithering goes off after the first is submitted and before the second. The read-back
  // needs both drawn, and dithering is then restored so that each run starts alike.
  auto scene = [&](bool change_between) {
    std::vector<uint16_t> vram(1024 * 512, 0);
    o.init(vram.data());
    o.set_dither(1);
    o.draw_triangle_shaded(0, 0, 0x0842, 40, 0, 0x7FFF, 0, 40, 0x1CE7);
    if (change_between) dithering(0);
    o.draw_triangle_shaded(100, 0, 0x0842, 140, 0, 0x7FFF, 100, 40, 0x1CE7);
    std::vector<uint16_t> out(1024 * 512);
    gl_read_back_vram(out.data());
    dithering(1);
    return out;
  };
  const std::vector<uint16_t> both = scene(false), changed = scene(true);
  // The left block must match pixel for pixel; a setter that changed the uniform without first
  // drawing the queued batch would show up here.
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) ASSERT_EQ(both[y * 1024 + x], changed[y * 1024 + x]) << x << "," << y;
  int differ = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 100; x < 140; ++x) differ += both[y * 1024 + x] != changed[y * 1024 + x];
  EXPECT_GT(differ, 0) << "the second triangle drew without dithering";
  // Accurate blending off and on again leaves the words as they were.
  accurate_blending(0);
  // The scene is redrawn while accurate blending is still off, and an empty string from diff means
  // no word differs. The setting is switched back on only afterwards.
  EXPECT_EQ(glt::diff(both, scene(false)), "");
  accurate_blending(1);
}

TEST(GlSettings, WideAspectFitsUnderTheTextureLimit) {
  EXPECT_EQ(gl_fit_wide_aspect(1500, 21, 9), 0) << "no pipeline";
  ::setenv("PSX_GL_MAX_DIM", "2048", 1);
  std::string why;
  // The context is started by hand so that the lowered limit is in the environment only during
  // start-up. It is removed before the skip check, and the rows below rely on the renderer having
  // kept 2048.
  const bool ok = glt::start_gl(1, &why);
  ::unsetenv("PSX_GL_MAX_DIM");
  if (!ok) GTEST_SKIP() << why;
  struct Row {
    // result is 1 when the aspect had to be narrowed, and only then do fit_num and fit_den hold
    // the expected ratio.
    int width, num, den, result, fit_num, fit_den;
  };
  // The width is that of the 4:3 picture, so 16:9 needs 1500 * 4 / 3 = 2000 columns and fits. The
  // fitted ratios are in lowest terms: 2047 * 4 : 1500 * 3 is 8188:4500, or 2047:1125 after
  // dividing by 4. A 4:3 request needs no widening, and a zero or negative argument gives 0.
  const Row rows[] = {
      {1500, 16, 9, 0, 0, 0},      // needs 2000 of 2048
      {1500, 21, 9, 1, 2047, 1125},  // needs 2626: (2048 - 1) * 4 : 1500 * 3
      {2047, 21, 9, 1, 4, 3},      // no room left: 4:3
      {1500, 4, 3, 0, 0, 0},
      {0, 21, 9, 0, 0, 0},
      {1500, 0, 9, 0, 0, 0},
      {1500, 21, -1, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.width) + " " + std::to_string(r.num) + ":" + std::to_string(r.den));
    EXPECT_EQ(gl_fit_wide_aspect(r.width, r.num, r.den), r.result);
    if (r.result) {
      int n = 0, d = 0;
      gl_fitted_wide_aspect(&n, &d);
      EXPECT_EQ(n, r.fit_num);
      EXPECT_EQ(d, r.fit_den);
    }
  }
}

TEST(GlSettings, TextureBankDrawsInPlaceOfVram) {
  GLT_START_OR_SKIP(1);
  const RendererOps& o = *gl_get_ops_table();
  std::vector<uint16_t> vram(1024 * 512, 0x1234);
  o.init(vram.data());
  // Bank 7: a 16 x 16 15-bit image of one colour.
  std::vector<uint16_t> bank(16 * 16, 0x03E0);
  mod_texbank_store(7, 16, 16, bank.data());
  // 0x30007 & 0xFFFF is 7, the bank stored above.
  EXPECT_EQ(select_texture_bank(0x30007), 1) << "only the low 16 bits count";
  EXPECT_NE(gl_selected_bank_texture(), 0u);
  EXPECT_EQ(gl_selected_bank_live_clut(), 0);
  o.set_sprite_color(128, 128, 128, 1);
  // Page 0x100 selects 15-bit texels at the VRAM origin, where every word is 0x1234. Both sprites
  // use the same page and texture coordinates, so only the selected bank can make their colours
  // differ.
  o.draw_sprite(200, 200, 8, 8, 0, 0, 0, 0, 0x100);
  EXPECT_EQ(select_texture_bank(0), 1);
  EXPECT_EQ(gl_selected_bank_texture(), 0u);
  o.draw_sprite(300, 200, 8, 8, 0, 0, 0, 0, 0x100);
  EXPECT_EQ(o.vram_read(203, 203), 0x03E0) << "drawn from the bank";
  EXPECT_EQ(o.vram_read(303, 203), 0x1234) << "drawn from VRAM";
  // Selecting a bank with no image returns 0, unlike bank 0, which deselects and returns 1.
  EXPECT_EQ(select_texture_bank(99), 0) << "an empty bank";
  EXPECT_EQ(select_texture_bank_live_clut(7), 1);
  EXPECT_EQ(gl_selected_bank_live_clut(), 1);
  // Deselects before the store is emptied, so that no selection outlives its image.
  select_texture_bank(0);
  mod_texbank_reset();
}

}  // namespace
