// The renderer's side of the render passes: a pass's images land in its
// generation in phase order and VRAM (scaled, native and the CPU copy) is
// exactly as before; stereo eyes are staged, published and dumped; the
// OpenXR hook points answer as a build without a runtime must.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "core/irq.h"
#include "gl/gl_blend.h"
#include "gl/gl_coherence.h"
#include "gl/gl_internal.h"
#include "gl/display_services.h"
#include "gl/gl_present.h"
#include "gl/gl_settings.h"
#include "gl/gl_wide.h"
#include "gl/pacing.h"
#include "gl/render_pass_service.h"
#include "gl_harness.h"
#include "gte/widescreen.h"
#include "overlay/overlay_api.h"

namespace {

struct VramState {
  std::vector<uint8_t> scaled;
  std::vector<uint16_t> native, cpu;
};

VramState snapshot(const std::vector<uint16_t>& cpu) {
  VramState v;
  const int s = glr::g.scale;
  v.scaled.resize(size_t(1024 * s) * 512 * s * 4);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, glr::g.vram_target_fbo);
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
  gl.glReadPixels(0, 0, 1024 * s, 512 * s, GL_RGBA, GL_UNSIGNED_BYTE, v.scaled.data());
  v.native.resize(1024 * 512);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, glr::g.vram_raw_fbo);
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 2);
  gl.glReadPixels(0, 0, 1024, 512, GL_RED_INTEGER, GL_UNSIGNED_SHORT, v.native.data());
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  v.cpu = cpu;
  return v;
}

// The RGBA pixel at (x, y) of a texture of the given width.
uint32_t texel(GLuint texture, int x, int y) {
  GLuint fbo = 0;
  gl.glGenFramebuffers(1, &fbo);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  uint8_t p[4] = {};
  gl.glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  gl.glDeleteFramebuffers(1, &fbo);
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

// Temporal blending on the flip-aware source with one capture of the
// 320 x 240 display at the internal scale: ordinary passes may run.
void ready_for_passes() {
  set_interpolation(1, 60.0, 60.0, 30.0, 2);
  set_interpolation_source(1);
  ASSERT_TRUE(present_blend_capture(glr::g.vram_target_fbo, 0, 0, 320, 240, 0, 0, 0, 0, 0, 1, glr::g.scale,
                                    glr::g.vram_target_texture, 1024));
}

}  // namespace

TEST(PassService, KeptPassesLandInPhaseOrderAndVramIsAsBefore) {
  GLT_START_OR_SKIP(2);
  ::setenv("PSX_RENDER_PASS_VERIFY", "1", 1);
  render_pass_forget_env();
  render_pass_reset();
  pass_force_refuse(0);
  static std::vector<uint16_t> vram(1024 * 512, 0x001F);  // red everywhere
  const RendererOps& ops = *gl_get_ops_table();
  ops.init(vram.data());
  ops.fill_rect(0, 0, 320, 240, 0x03E0);     // green display
  ops.fill_rect(400, 0, 64, 64, 0x7C00);     // blue block outside the pass
  gl_read_back_vram(vram.data());
  ready_for_passes();
  EXPECT_EQ(pass_unavailable(), 0);
  const VramState before = snapshot(vram);

  // The real frame, then an in-between pass at phase 0x8000.
  ASSERT_EQ(pass_begin(0, 0, 320, 240, 1, 2, 0), 1);
  RenderPassGlDiag d{};
  pass_begin_diag(&d);
  EXPECT_EQ(d.requested_w, 640);
  EXPECT_EQ(d.requested_h, 480);
  const int gen = pass_generation_current();
  ops.fill_rect(0, 0, 320, 240, 0x7FFF);  // white inside the pass
  ops.draw_triangle_flat(10, 10, 200, 10, 10, 200, 0x001F);
  ops.fill_rect(400, 0, 16, 16, 0x0000);  // outside: journaled and undone
  EXPECT_EQ(render_pass_state().saved, 1);
  ASSERT_EQ(pass_end(0x8000, 1), 1);
  EXPECT_EQ(render_pass_state().active, 0);
  const PassGeneration& r = pass_generations()[gen];
  ASSERT_EQ(r.count, 2u);
  EXPECT_EQ(r.phases[0], 0u);
  EXPECT_EQ(r.phases[1], 0x8000u);
  EXPECT_EQ(r.flip_interval, 2u);
  EXPECT_EQ(r.valid, 1);
  EXPECT_EQ(texel(pass_generation_texture(gen, 0), 300, 300), 0x00F800u);  // green real frame
  EXPECT_EQ(texel(pass_generation_texture(gen, 1), 300, 300), 0xF8F8F8u);  // white in-between
  EXPECT_EQ(pass_verify_vram(), 1);

  // A second pass at phase 0x4000 goes between them; one at phase 0 is not kept.
  ASSERT_EQ(pass_begin(0, 0, 320, 240, 0, 2, 1), 1);
  ops.fill_rect(0, 0, 320, 240, 0x001F);
  pass_end(0x4000, 1);
  ASSERT_EQ(pass_begin(0, 0, 320, 240, 0, 2, 1), 1);
  pass_end(0, 1);
  ASSERT_EQ(r.count, 3u);
  EXPECT_EQ(r.phases[1], 0x4000u);
  EXPECT_EQ(r.phases[2], 0x8000u);
  EXPECT_EQ(texel(pass_generation_texture(gen, 1), 300, 300), 0xF80000u);  // red
  EXPECT_EQ(texel(pass_generation_texture(gen, 2), 300, 300), 0xF8F8F8u);
  EXPECT_GE(pass_backups_reused(), 1u);
  uint64_t bytes = 0;
  EXPECT_EQ(pass_image_textures(&bytes), 3u);
  EXPECT_EQ(bytes, 3ull * 640 * 480 * 4);

  // VRAM as the guest and the presenter see it is what it was.
  EXPECT_TRUE(vram == before.cpu);
  gl_read_back_vram(vram.data());
  const VramState after = snapshot(vram);
  EXPECT_TRUE(after.scaled == before.scaled);
  EXPECT_TRUE(after.native == before.native);
  EXPECT_TRUE(after.cpu == before.cpu);
  EXPECT_EQ(vram[0], 0x03E0);
  EXPECT_EQ(vram[405], 0x7C00);

  // Refusals: a second begin while one is open, a rectangle outside VRAM,
  // an in-between pass on another rectangle than the generation's.
  ASSERT_EQ(pass_begin(0, 0, 320, 240, 0, 2, 0), 1);
  EXPECT_EQ(pass_begin(0, 0, 320, 240, 0, 2, 0), 0);
  pass_begin_diag(&d);
  EXPECT_STREQ(d.reason, "gl_active");
  pass_end(0, 0);
  EXPECT_EQ(pass_begin(900, 0, 200, 10, 0, 2, 0), 0);
  pass_begin_diag(&d);
  EXPECT_STREQ(d.reason, "rect_range");
  EXPECT_EQ(pass_begin(0, 0, 256, 240, 0, 2, 0), 0);
  pass_begin_diag(&d);
  EXPECT_STREQ(d.reason, "generation_state");
  EXPECT_EQ(pass_begin(0, 0, 256, 240, 1, 2, 0), 0);
  pass_begin_diag(&d);
  EXPECT_STREQ(d.reason, "capture_size");
  EXPECT_EQ(pass_force_refuse(1), 1);
  EXPECT_EQ(pass_unavailable(), RENDER_PASS_GL_REFUSED);
  EXPECT_EQ(stereo_unavailable(), RENDER_PASS_GL_REFUSED);
  pass_force_refuse(0);
  set_interpolation(0, 60.0, 60.0, 30.0, 0);
  EXPECT_EQ(pass_unavailable(), RENDER_PASS_GL_UNABLE);
  set_interpolation_source(0);
  ::unsetenv("PSX_RENDER_PASS_VERIFY");
  render_pass_forget_env();
}

TEST(PassService, KeptLocalViewStaysOnScreenWhileTheGuestSeesTheOldPixels) {
  GLT_START_OR_SKIP(2);
  render_pass_reset();
  pass_force_refuse(0);
  static std::vector<uint16_t> vram(1024 * 512, 0x03E0);  // green
  const RendererOps& ops = *gl_get_ops_table();
  ops.init(vram.data());
  ops.fill_rect(0, 0, 1024, 512, 0x03E0);
  EXPECT_EQ(local_view_status(), RENDER_PASS_GL_REFUSED);  // local views need the CPU copy to rule
  gl_coherence_set_dual_raster(1);
  ASSERT_EQ(local_view_status(), 0);
  const VramState before = snapshot(vram);
  ASSERT_EQ(local_view_begin(0, 0, 64, 64), 1);
  ops.fill_rect(0, 0, 64, 64, 0x7FFF);
  ASSERT_EQ(local_view_end(1), 1);
  const VramState after = snapshot(vram);
  const int s = glr::g.scale;
  const size_t centre = (size_t(32 * s) * 1024 * s + 32 * s) * 4;
  EXPECT_EQ(after.scaled[centre], 0xF8);  // white stays visible
  EXPECT_EQ(before.scaled[centre], 0x00);
  EXPECT_TRUE(after.native == before.native);
  EXPECT_TRUE(after.cpu == before.cpu);
  EXPECT_EQ(local_view_end(1), 0);  // none open
  gl_coherence_set_dual_raster(0);
}

namespace {
// The whole wide surface of display x as RGBA bytes (empty when none).
std::vector<uint8_t> wide_surface_pixels(int x) {
  GLuint fbo = 0;
  int scale = 0;
  if (!glr::gl_wide_slot_surface(glr::gl_wide_slot_of_key(x), &fbo, nullptr, nullptr, &scale, nullptr)) return {};
  glr::gl_flush_wide_queue();
  const int w = glr::gl_wide_width() * scale, h = 512 * scale;
  std::vector<uint8_t> px(size_t(w) * h * 4);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
  gl.glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  return px;
}

// Surfaces of 426 x 512 at scale s equal; margins_only: columns outside the
// 4:3 centre (margin 53).
bool same_wide(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, bool margins_only, int s) {
  if (a.size() != b.size()) return false;
  const size_t w = 426 * s, lo = 53 * s, hi = (426 - 53) * s;
  for (size_t i = 0; i < a.size() / 4; ++i) {
    const size_t x = i % w;
    if (margins_only && x >= lo && x < hi) continue;
    if (std::memcmp(&a[i * 4], &b[i * 4], 4) != 0) return false;
  }
  return true;
}
}  // namespace

// Native widescreen: the passes draw into the selected 426-wide surface as
// well; the images are the whole surface width and the surface is as
// before once the pass ends. With the fast mode the surface's centre is
// VRAM's and is refreshed from it before an image is taken.
TEST(PassService, WideSurfaceIsCapturedAndRestored) {
  GLT_START_OR_SKIP(2);
  for (const int fast : {0, 1}) {
    SCOPED_TRACE(fast);
    render_pass_reset();
    pass_force_refuse(0);
    set_wide_fast(fast);
    static std::vector<uint16_t> vram;
    vram.assign(1024 * 512, 0x03E0);  // green
    const RendererOps& ops = *gl_get_ops_table();
    ops.init(vram.data());
    ops.set_wide_size(426, 53);
    ops.select_wide(0);
    ops.fill_rect(0, 0, 1024, 512, 0x03E0);
    ops.draw_triangle_flat(-40, 0, 319, 0, -40, 239, 0x7C00);  // blue, reaching into both margins
    gl_read_back_vram(vram.data());
    const std::vector<uint8_t> surface = wide_surface_pixels(0);
    ASSERT_FALSE(surface.empty());
    const int s = glr::g.scale;
    // The blend captured the wide surface: the source path is the wide one.
    set_interpolation(1, 60.0, 60.0, 30.0, 2);
    set_interpolation_source(1);
    GLuint fbo = 0, tex = 0;
    ASSERT_TRUE(glr::gl_wide_slot_surface(glr::gl_wide_slot_of_key(0), &fbo, &tex, nullptr, nullptr, nullptr));
    ASSERT_TRUE(present_blend_capture(fbo, 0, 0, 426, 240, 0, 0, 1, 0, 0, 1, s, tex, 426));
    ASSERT_EQ(pass_unavailable(), 0);
    const VramState before = snapshot(vram);

    ASSERT_EQ(pass_begin(0, 0, 320, 240, 1, 2, 0), 1);
    RenderPassGlDiag d{};
    pass_begin_diag(&d);
    EXPECT_EQ(d.source_path, 1);
    EXPECT_EQ(d.wide, 1);
    EXPECT_EQ(d.requested_w, 426 * s);
    const int gen = pass_generation_current();
    ops.fill_rect(0, 0, 320, 240, 0x7FFF);                    // white centre
    ops.draw_triangle_flat(-40, 0, 319, 0, -40, 239, 0x001F);  // red, into the margins
    ASSERT_EQ(pass_end(0xC000, 1), 1);
    ASSERT_EQ(pass_begin(0, 0, 320, 240, 0, 2, 1), 1);
    ops.draw_triangle_flat(-40, 0, 319, 0, -40, 239, 0x7FFF);  // white
    ASSERT_EQ(pass_end(0x4000, 1), 1);

    const PassGeneration& r = pass_generations()[gen];
    ASSERT_EQ(r.count, 3u);
    EXPECT_EQ(r.wide, 1);
    EXPECT_EQ(r.phases[1], 0x4000u);
    EXPECT_EQ(r.phases[2], 0xC000u);
    // Left margin (x 30 of the surface) and centre (VRAM column 100) of
    // row 20 in each image: blue, white, red.
    const int mx = 30 * s, cx = (53 + 100) * s, row = 20 * s;
    EXPECT_EQ(texel(pass_generation_texture(gen, 0), mx, row), 0x0000F8u);
    EXPECT_EQ(texel(pass_generation_texture(gen, 1), mx, row), 0xF8F8F8u);
    EXPECT_EQ(texel(pass_generation_texture(gen, 2), mx, row), 0xF80000u);
    EXPECT_EQ(texel(pass_generation_texture(gen, 2), cx, row), 0xF80000u);
    // Below the triangle: the fill, which reaches the surface's centre only
    // through the refresh from VRAM of the fast mode.
    EXPECT_EQ(texel(pass_generation_texture(gen, 2), cx, 230 * s),
              fast ? 0xF8F8F8u : texel(pass_generation_texture(gen, 0), cx, 230 * s));

    // The surface and VRAM are as they were (in the fast mode the centre
    // was refreshed from VRAM when image 0 was taken: the margins are).
    EXPECT_TRUE(same_wide(wide_surface_pixels(0), surface, fast, s));
    gl_read_back_vram(vram.data());
    const VramState after = snapshot(vram);
    EXPECT_TRUE(after.scaled == before.scaled);
    EXPECT_TRUE(after.native == before.native);
    EXPECT_TRUE(after.cpu == before.cpu);

    // A local view elsewhere while this surface is selected would leave
    // its draws in the surface: refused; at its origin it is restored.
    gl_coherence_set_dual_raster(1);
    EXPECT_EQ(local_view_begin(512, 0, 64, 64), 0);
    pass_begin_diag(&d);
    EXPECT_STREQ(d.reason, "backup_wide");
    ASSERT_EQ(local_view_begin(0, 0, 64, 64), 1);
    ops.fill_rect(0, 0, 64, 64, 0x001F);
    ASSERT_EQ(local_view_end(0), 1);
    EXPECT_TRUE(same_wide(wide_surface_pixels(0), surface, fast, s));
    gl_coherence_set_dual_raster(0);
    ops.deselect_wide();
    ops.set_wide_size(0, 0);
    set_interpolation(0, 60.0, 60.0, 30.0, 0);
    set_interpolation_source(0);
  }
  set_wide_fast(0);
}

TEST(PassService, GenerationSlotsFollowTheImageSize) {
  EXPECT_EQ(pass_generation_slots(1280, 960), 17u);
  EXPECT_EQ(pass_generation_slots(2560, 1920), 4u);
}

namespace {
struct EyeDraw {
  uint16_t colour[2];
};
int32_t g_status_in_pair = -1;  // what callers are told while a pair runs
int draw_eye(PsxCpuContext*, void* user, uint32_t eye) {
  g_status_in_pair = render_pass_stereo_status();
  const EyeDraw* e = static_cast<const EyeDraw*>(user);
  gl_get_ops_table()->fill_rect(0, 0, 160, 120, e->colour[eye]);
  gl_get_ops_table()->fill_rect(eye ? 100 : 10, 10, 40, 30, 0x7FFF);  // a box near the top, each eye its own place
  render_pass_set_eye_offset(eye ? 32 : -32, 0, 0);
  return 1;
}
}  // namespace

TEST(PassService, StereoPairIsPublishedAndDumped) {
  GLT_START_OR_SKIP(2);
  render_pass_reset();
  pass_force_refuse(0);
  static std::vector<uint16_t> vram(1024 * 512, 0x0000);
  const RendererOps& ops = *gl_get_ops_table();
  ops.init(vram.data());
  ops.fill_rect(0, 0, 160, 120, 0x4210);  // grey before the pair
  gl_read_back_vram(vram.data());
  ASSERT_EQ(stereo_unavailable(), 0);
  ASSERT_EQ(render_pass_stereo_status(), 0);

  const std::filesystem::path root = std::filesystem::temp_directory_path() / "tw_stereo_dump";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  crash_set_report_dir(root);
  // Dumps stay inside the diagnostics folder.
  EXPECT_EQ(stereo_dump_arm("/tmp/elsewhere", 1), 0);
  EXPECT_EQ(stereo_dump_arm("../elsewhere", 1), 0);
  EXPECT_EQ(stereo_dump_arm("", 1), 0);
  EXPECT_EQ(stereo_dump_arm("pairs", 500), 100);
  EXPECT_EQ(stereo_dump_arm("pairs", 1), 1);

  PsxCpuContext ctx{};
  EyeDraw colours{{0x001F, 0x7C00}};  // left red, right blue
  RenderPassRequest bad{16, 9, 0, 0, 160, 120};
  EXPECT_EQ(render_pass_run_stereo_pair(&ctx, &bad, draw_eye, &colours), 0);
  StereoPairStats st{};
  render_pass_stereo_stats_get(&st);
  EXPECT_STREQ(st.last_failure, "arguments");
  EXPECT_EQ(st.refused, 1u);

  // A guarded shard call is under way: its pending cycles are flushed into
  // the counter before the pair remembers it (the eyes' own flushes find
  // nothing more), and its hook stays installed.
  static int flushes = 0;
  static uint64_t pending = 0;
  flushes = 0;
  pending = 100;
  const OverlayFlushFn shard_flush = [] {
    ++flushes;
    psx_cycle_count += pending;
    pending = 0;
  };
  *overlay_cycle_flush_hook() = shard_flush;
  const uint64_t cycle_before = psx_cycle_count;
  RenderPassRequest req{16, 8, 0, 0, 160, 120};
  ASSERT_EQ(render_pass_run_stereo_pair(&ctx, &req, draw_eye, &colours), 1);
  EXPECT_EQ(flushes, 3);  // the pair, then each eye's pass
  EXPECT_EQ(g_status_in_pair, RENDER_PASS_BUSY);
  EXPECT_EQ(render_pass_stereo_status(), 0);
  EXPECT_EQ(*overlay_cycle_flush_hook(), shard_flush);
  *overlay_cycle_flush_hook() = nullptr;
  render_pass_stereo_stats_get(&st);
  EXPECT_EQ(st.last_guest_cycle, cycle_before + 100);
  EXPECT_EQ(st.pairs, 1u);
  EXPECT_EQ(st.last_pair_id, 2u);
  EXPECT_EQ(st.eye_view[0][0], -32);
  EXPECT_EQ(st.eye_view[1][0], 32);

  StereoDiag sd{};
  stereo_diag(&sd);
  EXPECT_EQ(sd.published, 1);
  EXPECT_EQ(sd.pair_id, 2u);
  EXPECT_EQ(sd.width, 320);
  EXPECT_EQ(sd.height, 240);
  const StereoStage* pair = stereo_published();
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(texel(pair->eye_texture[0], 4, 4), 0xF80000u);
  EXPECT_EQ(texel(pair->eye_texture[1], 4, 4), 0x0000F8u);
  EXPECT_EQ(stereo_pair_fresh(), 1);
  EXPECT_EQ(render_pass_set_stereo_presentation(2), 0);
  EXPECT_EQ(render_pass_set_stereo_presentation(1), 1);
  EXPECT_EQ(stereo_presentation_mode(), 1u);

  // The dump: left, right and side by side, and one capture record.
  for (const char* name : {"p000002_left.png", "p000002_right.png", "p000002_sbs.png"})
    EXPECT_TRUE(std::filesystem::exists(root / "pairs" / name)) << name;
  StereoCaptureRecord rec[4];
  ASSERT_EQ(stereo_capture_records(rec, 4), 1);
  EXPECT_EQ(rec[0].width, 320u);
  EXPECT_EQ(rec[0].eye_view[1][0], 32);

  // VRAM is as before the pair.
  std::vector<uint16_t> after(1024 * 512);
  gl_read_back_vram(after.data());
  EXPECT_EQ(after[0], 0x4210);
  EXPECT_EQ(after[60 * 1024 + 80], 0x4210);

  // A pair whose left eye is discarded fails and leaves the published pair.
  auto refuse_left = [](PsxCpuContext* c, void* u, uint32_t eye) { return eye == 0 ? 0 : draw_eye(c, u, eye); };
  // (On a loaded machine the first pair may have run over its budget: shed
  // requests come first then, and the 30th runs.)
  for (int i = 0; i < 30 && st.failed == 0; ++i) {
    EXPECT_EQ(render_pass_run_stereo_pair(&ctx, &req, refuse_left, &colours), 0);
    render_pass_stereo_stats_get(&st);
  }
  EXPECT_EQ(st.failed, 1u);
  EXPECT_STREQ(st.last_failed_reason, "eye_refused_or_discarded");
  EXPECT_EQ(st.last_failed_eye, 0);
  EXPECT_EQ(st.retained_pair_id, 2u);
  stereo_diag(&sd);
  EXPECT_EQ(sd.pair_id, 2u);
  if (!std::getenv("TW_KEEP_STEREO_DUMP")) std::filesystem::remove_all(root);
}

namespace {

// The pacing clock of the generation test: a sleep moves it on at once.
struct StepClock {
  static inline uint64_t now = 1000000;
  static uint64_t counter() { return now += 10; }
  static uint64_t frequency() { return 1000000; }
  static void sleep_ms(uint32_t ms) { now += uint64_t{ms} * 1000; }
  static void sleep_us(uint32_t us) { now += us; }
};

std::vector<uint32_t> g_centres;  // the centre of every present
void note_centre(int w, int h) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  if (!gl_read_drawable_rgb(rgb.data(), w, h)) return;
  const uint8_t* p = &rgb[(size_t(h / 2) * w + w / 2) * 3];
  g_centres.push_back(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
}

int draw_white(PsxCpuContext*, void*, uint32_t) {
  gl_get_ops_table()->fill_rect(0, 0, 320, 240, 0x7FFF);
  return 1;
}

}  // namespace

// A guest frame's in-between pass runs through the executor on the real
// service; the next real frame's flip promotes its generation, whose
// in-between image the blend presents show (the real frame refreshed into
// image 0, the images dumped), and a slot that comes after a pass is
// presented by the service itself.
TEST(PassService, InbetweenPassIsPromotedAtTheFlipAndShownBetweenRealFrames) {
  GLT_START_OR_SKIP(2);
  PacingClock clock;
  clock.counter = StepClock::counter;
  clock.frequency = StepClock::frequency;
  clock.sleep_ms = StepClock::sleep_ms;
  clock.sleep_us = StepClock::sleep_us;
  pacing_set_clock(&clock);
  render_pass_reset();
  pass_force_refuse(0);
  static std::vector<uint16_t> vram(1024 * 512, 0x03E0);  // green
  const RendererOps& ops = *gl_get_ops_table();
  ops.init(vram.data());
  const std::filesystem::path root = std::filesystem::temp_directory_path() / "tw_generation_dump";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  crash_set_report_dir(root);
  ASSERT_EQ(pass_dump_arm("generations", 1), 1);
  present_set_shot_hook(note_centre);
  set_interpolation(1, 60.0, 60.0, 30.0, 2);  // hold: in-between frames from passes
  set_interpolation_source(1);

  // The real frame on screen; then the guest's next frame plans one pass
  // half-way and runs it.
  present_display_frame(0, 0, 320, 240, 0, 1);
  ASSERT_EQ(pass_unavailable(), 0);
  uint32_t phases[16] = {};
  ASSERT_EQ(render_pass_plan(1, 0, phases, 16), 1u);
  EXPECT_EQ(phases[0], 0x8000u);
  PsxCpuContext ctx{};
  RenderPassRequest req{16, phases[0], 0, 0, 320, 240};
  ASSERT_EQ(render_pass_run_inbetween(&ctx, &req, draw_white, nullptr), 1);
  const int gen = pass_generation_current();
  const PassGeneration& r = pass_generations()[gen];
  ASSERT_EQ(r.count, 2u);
  EXPECT_EQ(r.promoted, 0);
  EXPECT_EQ(r.flip_interval, 1u);
  gl_read_back_vram(vram.data());
  EXPECT_EQ(vram[100 * 1024 + 100], 0x03E0);  // the guest's VRAM is as before

  // The real next frame (blue) is flipped in: promoted, refreshed, dumped,
  // and both slots of its interval show the in-between image.
  ops.fill_rect(0, 0, 320, 240, 0x7C00);
  g_centres.clear();
  present_display_frame(0, 0, 320, 240, 0, 1);
  PassPresentDiag d{};
  pass_diag(&d);
  EXPECT_EQ(d.promotions, 1u);
  EXPECT_EQ(d.presents, 2u);
  EXPECT_EQ(d.shown_images, 2u);
  EXPECT_EQ(pass_generation_shown(), gen);
  EXPECT_EQ(r.promoted, 1);
  EXPECT_GT(r.duration, 0.0);
  ASSERT_EQ(g_centres.size(), 2u);
  EXPECT_EQ(g_centres[0], 0xF8F8F8u);
  EXPECT_EQ(g_centres[1], 0xF8F8F8u);
  EXPECT_EQ(texel(pass_generation_texture(gen, 0), 300, 300), 0x0000F8u);  // the real frame, refreshed
  EXPECT_EQ(texel(pass_generation_texture(gen, 1), 300, 300), 0xF8F8F8u);
  for (const char* name : {"g000_00_a00000.png", "g000_01_a32768.png"})
    EXPECT_TRUE(std::filesystem::exists(root / "generations" / name)) << name;
  EXPECT_EQ(pass_dump_count(), 0);

  // A slot that comes while the guest runs passes: presented by the service.
  StepClock::now += 1000000 / 60 + 100;
  pass_service_presents();
  pass_diag(&d);
  EXPECT_EQ(d.service_presents, 1u);
  EXPECT_EQ(d.presents, 3u);
  EXPECT_EQ(d.late, 1u);

  // A real frame without a generation ends the one shown: the blend shows
  // the new capture again.
  ops.fill_rect(0, 0, 320, 240, 0x001F);
  g_centres.clear();
  present_display_frame(0, 0, 320, 240, 0, 1);
  pass_diag(&d);
  EXPECT_EQ(d.presents, 3u);
  EXPECT_EQ(pass_generation_shown(), -1);
  ASSERT_FALSE(g_centres.empty());
  EXPECT_EQ(g_centres.back(), 0xF80000u);

  present_set_shot_hook(nullptr);
  set_interpolation_source(0);
  set_interpolation(0, 60.0, 0.0, 59.94, 0);
  pacing_set_clock(nullptr);
  if (!std::getenv("TW_KEEP_GENERATION_DUMP")) std::filesystem::remove_all(root);
}

TEST(PassService, SlowPairsAreShedTwentyNineTimesThenMeasuredAgain) {
  GLT_START_OR_SKIP(1);
  render_pass_reset();
  pass_force_refuse(0);
  static std::vector<uint16_t> vram(1024 * 512, 0x0000);
  gl_get_ops_table()->init(vram.data());
  PsxCpuContext ctx{};
  // A pair of one guest frame's budget whose eyes take 15 ms each.
  auto slow = [](PsxCpuContext*, void*, uint32_t) {
    SDL_Delay(15);
    return 1;
  };
  RenderPassRequest req{16, 1, 0, 0, 64, 64};
  ASSERT_EQ(render_pass_run_stereo_pair(&ctx, &req, slow, nullptr), 1);
  StereoPairStats st{};
  render_pass_stereo_stats_get(&st);
  ASSERT_GT(st.avg_pair_ms, 1 * (double(psx_irq_vblank_frame_period()) / 33868.8) * 0.8);
  for (int i = 0; i < 29; ++i) EXPECT_EQ(render_pass_run_stereo_pair(&ctx, &req, slow, nullptr), 0) << i;
  render_pass_stereo_stats_get(&st);
  EXPECT_EQ(st.shed, 29u);
  EXPECT_EQ(st.failed, 0u);
  EXPECT_EQ(render_pass_run_stereo_pair(&ctx, &req, slow, nullptr), 1);
  render_pass_stereo_stats_get(&st);
  EXPECT_EQ(st.pairs, 2u);
}

// The mirror blit of a published eye: an sRGB swapchain image at display
// gamma 1 takes the eye as it is; any other image is drawn through the
// gamma correction; both upright (the eye's first row at the top).
TEST(PassService, MirrorBlitCorrectsGammaUnlessTheTargetIsSrgb) {
  GLT_START_OR_SKIP(1);
  auto texture = [](GLint format, const uint8_t* rgba) {
    GLuint tex = 0;
    gl.glGenTextures(1, &tex);
    gl.glBindTexture(GL_TEXTURE_2D, tex);
    gl.glTexImage2D(GL_TEXTURE_2D, 0, format, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl.glBindTexture(GL_TEXTURE_2D, 0);
    return tex;
  };
  // Eye rows: first (top) grey 64, second white.
  const uint8_t eye_px[16] = {64, 64, 64, 255, 64, 64, 64, 255, 255, 255, 255, 255, 255, 255, 255, 255};
  const GLuint eye = texture(GL_RGBA8, eye_px);
  GLuint eye_fbo = 0;
  gl.glGenFramebuffers(1, &eye_fbo);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, eye_fbo);
  gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, eye, 0);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  StereoStage pair{};
  pair.eye_texture[0] = eye;
  pair.eye_framebuffer[0] = eye_fbo;
  pair.eye_width[0] = pair.eye_height[0] = 2;
  stereo_publish_for_test(pair);
  // The red of the target's top row (GL row 1).
  auto top_red = [](GLuint target) {
    GLuint fbo = 0;
    gl.glGenFramebuffers(1, &fbo);
    gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
    uint8_t px[4] = {};
    gl.glReadPixels(0, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
    gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl.glDeleteFramebuffers(1, &fbo);
    return int(px[0]);
  };
  const uint8_t black[16] = {};
  set_post_gamma(2.0f);
  const GLuint plain = texture(GL_RGBA8, black);
  ASSERT_EQ(openxr_mirror_blit(0, plain, 2, 2), 1);
  EXPECT_NEAR(top_red(plain), 128, 2);  // sqrt(64/255) of full scale
  set_post_gamma(1.0f);
  const GLuint srgb = texture(GL_SRGB8_ALPHA8, black);
  ASSERT_EQ(openxr_mirror_blit(0, srgb, 2, 2), 1);
  EXPECT_NEAR(top_red(srgb), 64, 2);  // blitted as it is
  EXPECT_EQ(openxr_mirror_blit(1, srgb, 2, 2), 0);  // the right eye was never staged
  stereo_reset();
  gl.glDeleteFramebuffers(1, &eye_fbo);
  for (GLuint tex : {eye, plain, srgb}) gl.glDeleteTextures(1, &tex);
}

// The captured area of a real frame is the part of the pass rectangle the
// last display present showed; a present outside the rectangle refuses.
TEST(PassService, CapturedAreaIsWhatTheLastDisplayPresentShowed) {
  GLT_START_OR_SKIP(2);
  render_pass_forget_env();
  render_pass_reset();
  pass_force_refuse(0);
  static std::vector<uint16_t> vram(1024 * 512, 0x001F);
  const RendererOps& ops = *gl_get_ops_table();
  ops.init(vram.data());
  PsxDisplayInfo d{};
  ws_get_display_info(&d);
  present_display_frame(d.x + 16, d.y + 8, 256, 200, 0, 0);
  const PresentDisplayOrigin o = present_display_origin();
  ASSERT_EQ(o.valid, 1);
  EXPECT_EQ(o.x, 16);
  EXPECT_EQ(o.y, 8);
  set_interpolation(1, 60.0, 60.0, 30.0, 2);
  set_interpolation_source(1);
  ASSERT_TRUE(present_blend_capture(glr::g.vram_target_fbo, 16, 8, 256, 200, 0, 0, 0, 0, 0, 1, glr::g.scale,
                                    glr::g.vram_target_texture, 1024));
  ASSERT_EQ(pass_begin(d.x, d.y, 320, 240, 1, 2, 0), 1);
  RenderPassGlDiag diag{};
  pass_begin_diag(&diag);
  EXPECT_EQ(diag.requested_w, 512);
  EXPECT_EQ(diag.requested_h, 400);
  const PassGeneration& r = pass_generations()[pass_generation_current()];
  EXPECT_EQ(r.src_x, d.x + 16);
  EXPECT_EQ(r.src_y, d.y + 8);
  EXPECT_EQ(r.width, 256);
  EXPECT_EQ(r.height, 200);
  EXPECT_EQ(r.rect_w, 320);
  ASSERT_EQ(pass_end(0, 0), 1);
  EXPECT_EQ(pass_begin(d.x, d.y, 200, 200, 1, 2, 0), 0);
  pass_begin_diag(&diag);
  EXPECT_STREQ(diag.reason, "present_crop");
}

TEST(PassService, OpenXrStubAnswers) {
  GLT_START_OR_SKIP(1);
  render_pass_reset();
  EXPECT_EQ(openxr_enable(1), 0);
  OpenXrStatus status{};
  openxr_get_status(&status);
  EXPECT_STREQ(openxr_last_error(&status), "not_compiled");
  EXPECT_EQ(openxr_enable(0), 1);
  EXPECT_EQ(openxr_session_active(), 0);

  uint8_t input[96] = {};
  std::memset(input, 0xAB, sizeof input);
  uint32_t size = 95;
  std::memcpy(input, &size, 4);
  EXPECT_EQ(openxr_input(input), 0);
  EXPECT_EQ(input[4], 0xAB);  // untouched
  size = 96;
  std::memcpy(input, &size, 4);
  ASSERT_EQ(openxr_input(input), 1);
  uint64_t seq1 = 0, seq2 = 0;
  std::memcpy(&seq1, input + 8, 8);
  ASSERT_EQ(openxr_input(input), 1);
  std::memcpy(&seq2, input + 8, 8);
  EXPECT_EQ(seq2, seq1 + 1);

  uint8_t hands[240] = {};
  size = 240;
  std::memcpy(hands, &size, 4);
  ASSERT_EQ(openxr_hands(hands), 1);
  int32_t tracking = 0;
  std::memcpy(&tracking, hands + 16, 4);
  EXPECT_EQ(tracking, -1);
  size = 96;
  std::memcpy(hands, &size, 4);
  EXPECT_EQ(openxr_hands(hands), 0);

  const uint64_t a = openxr_recenter(), b = openxr_recenter();
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(openxr_quad(), 0);
  EXPECT_EQ(openxr_view(), 0);
  EXPECT_EQ(openxr_native_surface(1.0, 1.0, 100.0), 0);  // no session: refused
  EXPECT_EQ(openxr_begin(1025, 240, 1.0), 0);
  EXPECT_EQ(openxr_begin(320, 240, 1.0), 0);
  EXPECT_EQ(openxr_end(1), 0);
}

// The view conversion a backend would use: identity poses give the identity
// view; an eye 32 mm to the right and one turned 90 degrees to the left
// come out in the console's axes; bad poses, fields of view or sizes are
// refused without touching the record.
TEST(PassService, OpenXrViewConversion) {
  const double d45 = std::atan(1.0);
  const OpenXrPose ref{{0, 0, 0, 1}, {1, 2, 3}};
  const OpenXrFov fov{-d45, d45, d45, -d45};
  GteViewOverride o{};
  ASSERT_EQ(openxr_view_override_from_poses(&ref, &ref, &fov, 1000, 320, 240, &o), 1);
  EXPECT_EQ(o.enable, 1);
  EXPECT_EQ(o.projection_enable, 1);
  EXPECT_EQ(o.rotation[0], 4096);
  EXPECT_EQ(o.rotation[4], 4096);
  EXPECT_EQ(o.rotation[8], 4096);
  EXPECT_EQ(o.rotation[1], 0);
  EXPECT_EQ(o.translation[0], 0);
  EXPECT_EQ(o.projection_scale_x, 160 << 16);  // 320 / (1 - -1)
  EXPECT_EQ(o.projection_scale_y, 120 << 16);
  EXPECT_EQ(o.projection_offset_x, 0);
  EXPECT_EQ(o.projection_offset_y, 0);

  // Right by 32 mm and up by 10 mm: console Y points down.
  const OpenXrPose right{{0, 0, 0, 1}, {1.032, 2.010, 3}};
  ASSERT_EQ(openxr_view_override_from_poses(&ref, &right, &fov, 1000, 320, 240, &o), 1);
  EXPECT_EQ(o.translation[0], 32);
  EXPECT_EQ(o.translation[1], -10);
  EXPECT_EQ(o.translation[2], 0);
  // Asymmetric field of view: the axis lands left of the centre.
  const OpenXrFov skew{-std::atan(0.5), std::atan(1.5), d45, -d45};
  ASSERT_EQ(openxr_view_override_from_poses(&ref, &ref, &skew, 1, 320, 240, &o), 1);
  EXPECT_EQ(o.projection_offset_x, -80 << 16);  // fx 160, axis at 80 of 320
  // Translation is limited to 65536.
  const OpenXrPose far{{0, 0, 0, 1}, {1001, 2, 3}};
  ASSERT_EQ(openxr_view_override_from_poses(&ref, &far, &fov, 1000, 320, 240, &o), 1);
  EXPECT_EQ(o.translation[0], 65536);

  // Turned 90 degrees about Y (not normalised: length 1.1).
  const double h = std::sqrt(0.5) * 1.1;
  const OpenXrPose turned{{0, h, 0, h}, {1, 2, 3}};
  double rot[9], trans[3];
  ASSERT_EQ(openxr_view_relative(&ref, &turned, 1000, rot, trans), 1);
  EXPECT_NEAR(rot[0], 0, 1e-9);
  EXPECT_NEAR(rot[2], -1, 1e-9);
  EXPECT_NEAR(rot[6], 1, 1e-9);
  EXPECT_NEAR(rot[4], 1, 1e-9);
  EXPECT_NEAR(trans[0], 0, 1e-9);
  // Both turned alike: no relative rotation, and the offset counts in the
  // reference's own frame.
  const OpenXrPose ref_turned{{0, h, 0, h}, {0, 0, 0}};
  const OpenXrPose ahead{{0, h, 0, h}, {-0.5, 0, 0}};  // the reference looks along -X
  ASSERT_EQ(openxr_view_relative(&ref_turned, &ahead, 1000, rot, trans), 1);
  EXPECT_NEAR(rot[0], 1, 1e-9);
  EXPECT_NEAR(rot[2], 0, 1e-9);
  EXPECT_NEAR(trans[0], 0, 1e-6);
  EXPECT_NEAR(trans[2], 500, 1e-6);  // forward is +Z on the console

  struct Bad {
    OpenXrPose eye;
    OpenXrFov fov;
    double scale;
    int32_t w, h;
  };
  const double nan = std::nan("");
  const Bad bad[] = {
      {{{0, 0, 0, 0.6}, {0, 0, 0}}, fov, 1, 320, 240},    // squared length 0.36
      {{{0, 0, 0, 1.3}, {0, 0, 0}}, fov, 1, 320, 240},    // 1.69
      {{{0, 0, 0, 1}, {nan, 0, 0}}, fov, 1, 320, 240},
      {{{0, 0, 0, 1}, {0, 0, 0}}, {-1.56, d45, d45, -d45}, 1, 320, 240},
      {{{0, 0, 0, 1}, {0, 0, 0}}, {0.2, 0.22, d45, -d45}, 1, 320, 240},  // tangents 0.02 apart
      {{{0, 0, 0, 1}, {0, 0, 0}}, {-d45, d45, nan, -d45}, 1, 320, 240},
      {{{0, 0, 0, 1}, {0, 0, 0}}, fov, 0.5, 320, 240},
      {{{0, 0, 0, 1}, {0, 0, 0}}, fov, 70000, 320, 240},
      {{{0, 0, 0, 1}, {0, 0, 0}}, fov, 1, 1025, 240},
      {{{0, 0, 0, 1}, {0, 0, 0}}, fov, 1, 320, 0},
      {{{0, 0, 0, 1}, {0, 0, 0}}, fov, 1, 320, 513},
  };
  for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
    GteViewOverride untouched{};
    untouched.enable = 77;
    EXPECT_EQ(openxr_view_override_from_poses(&ref, &bad[i].eye, &bad[i].fov, bad[i].scale, bad[i].w, bad[i].h,
                                              &untouched),
              0)
        << i;
    EXPECT_EQ(untouched.enable, 77) << i;
  }
}
