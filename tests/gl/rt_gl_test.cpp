// The OpenGL render thread on a hidden GL context: one scripted GPU stream
// run directly and threaded gives the same VRAM and the same presents;
// acquires last until the frame end; the 24-bit display parks the thread
// and a later frame resumes it with a fresh VRAM copy; uploads and pokes run
// on the render thread reach the emulation side; refused records run
// directly; frame limits are clamped; the present thread swaps offscreen.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "gl/display_services.h"
#include "gl/gl_harness.h"
#include "gl/gl_blend.h"
#include "gl/gl_present.h"
#include "gl/gl_rt.h"
#include "gl/gl_rt_present.h"
#include "gl/gl_settings.h"

namespace {

using glt::Vram;

int g_depth24 = 0;
int display_24() { return g_depth24; }
int g_refreshes = 0;
void refresh() { ++g_refreshes; }

void use_host() {
  static const GlRenderThreadHost host{display_24, nullptr, nullptr, refresh};
  g_refreshes = 0;
  gl_render_thread_set_host(&host);
}

struct Drawable {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
};

Drawable read_drawable() {
  Drawable d;
  SDL_Window* w = glt::hidden_window(nullptr);
  sdl_host_window_size_in_pixels(w, &d.w, &d.h);
  d.rgb.resize(static_cast<size_t>(d.w) * d.h * 3);
  if (!gl_read_drawable_rgb(d.rgb.data(), d.w, d.h)) d.rgb.clear();
  return d;
}

// One frame of a GPU stream: state, fills, every primitive kind, a copy,
// an upload whose source buffer is reused at once, a poke.
void frame(const RendererOps& ops, int n) {
  ops.set_draw_area(0, 0, 1023, 511);
  ops.set_draw_offset(0, 0);
  ops.set_mask(0, 0);
  ops.set_semi_transparency(0, 0);
  ops.fill_rect(0, 0, 320, 240, static_cast<uint16_t>(0x0421 * (n + 1)));
  ops.draw_triangle_flat(10 + n, 10, 100, 20, 40, 90, 0x001F);
  ops.draw_triangle_shaded(120, 10, 0x7C00, 200, 40, 0x03E0, 150, 100, 0x001F);
  ops.set_sprite_color(128, 128, 128, 0);
  ops.draw_triangle_textured(10, 120, 0, 0, 80, 120, 63, 0, 10, 200, 0, 63, 0, 480, 0x0008 | 0x80);
  ops.draw_triangle_shaded_textured(100, 120, 0, 0, 0x808080, 180, 120, 40, 0, 0x404040, 100, 200, 0, 40,
                                    0xFFFFFF, 0, 480, 0x0108, 0);
  ops.set_semi_transparency(1, n & 3);
  ops.draw_rect_flat(200, 120, 50, 40, 0x4210);
  ops.set_semi_transparency(0, 0);
  ops.draw_sprite(260, 10, 32, 32, 0, 0, 0, 480, 0x0108);
  ops.draw_sprite_scaled(260, 60, 48, 48, 0, 0, 31, 31, 0, 480, 0x0108);
  ops.draw_line(0, 230, 319, 200 - n, 0x7FFF);
  ops.draw_line_shaded(0, 0, 0x001F, 319, 239, 0x7C00);
  ops.copy_rect(0, 0, 400, 0, 64, 64);
  std::vector<uint16_t> block(32 * 16);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint16_t>(i * 3 + n);
  ops.upload(500 + n, 300, 32, 16, block.data());
  std::fill(block.begin(), block.end(), 0x7FFF);  // the caller's buffer is free again
  ops.poke(600, 301 + n, static_cast<uint16_t>(0x1234 + n));
}

// A texture page at (0, 0)... and a CLUT at (0, 480) in the starting VRAM.
Vram start_vram() {
  Vram v = glt::pattern_vram();
  for (int i = 0; i < 256; ++i) v[480 * 1024 + i] = static_cast<uint16_t>(0x8000 | (i * 129));
  return v;
}

struct StreamRun {
  Vram vram;
  Vram emu_after;  // the emulation-side array after the run
  Drawable shown;
  PresentStats stats;
};

constexpr int kFrames = 4;

StreamRun run_direct() {
  static Vram emu;
  emu = start_vram();
  const RendererOps* ops = gl_get_ops_table();
  ops->init(emu.data());
  invalidate_present();
  for (int n = 0; n < kFrames; ++n) {
    frame(*ops, n);
    present_display_frame(0, 0, 320, 240, 0, 1);
  }
  StreamRun r;
  r.vram.resize(1024 * 512);
  ops->vram_transfer_out(0, 0, 1024, 512, r.vram.data());
  r.emu_after = emu;
  r.shown = read_drawable();
  r.stats = present_stats();
  return r;
}

StreamRun run_threaded(int* acquires_during_frames) {
  static Vram emu;
  emu = start_vram();
  const RendererOps* direct = gl_get_ops_table();
  direct->init(emu.data());
  invalidate_present();
  use_host();
  // One frame in flight: the render thread is never two frames behind, so
  // no present is thinned and every one can be compared.
  EXPECT_EQ(gl_render_thread_start(1), 1);
  const RendererOps* ops = gl_get_ops_table();
  EXPECT_EQ(ops, gl_thread_ops_table());
  EXPECT_STREQ(ops->name, "opengl");
  for (int n = 0; n < kFrames; ++n) {
    frame(*ops, n);
    present_display_frame(0, 0, 320, 240, 0, 1);
    gl_render_thread_frame_end();
  }
  RenderThreadStats s;
  render_thread_get_stats(&s);
  *acquires_during_frames = static_cast<int>(s.acquires);
  StreamRun r;
  r.vram.resize(1024 * 512);
  ops->vram_transfer_out(0, 0, 1024, 512, r.vram.data());  // acquires
  r.emu_after = emu;
  r.shown = read_drawable();
  r.stats = present_stats();
  gl_stop_render_thread();
  return r;
}

TEST(RenderThreadGl, ScriptedStreamGivesTheSameVramAndPresentsThreadedAndDirect) {
  GLT_START_OR_SKIP(1);
  const StreamRun direct = run_direct();
  int acquires = -1;
  const GlRenderThreadCounters before = gl_render_thread_counters();
  const StreamRun threaded = run_threaded(&acquires);
  EXPECT_EQ(acquires, 0);  // nothing in the stream needed the context back
  EXPECT_EQ(glt::diff(direct.vram, threaded.vram), "");
  ASSERT_FALSE(direct.shown.rgb.empty());
  ASSERT_FALSE(threaded.shown.rgb.empty());
  EXPECT_TRUE(direct.shown.rgb == threaded.shown.rgb) << "the last present differs";
  EXPECT_NE(std::count(threaded.shown.rgb.begin(), threaded.shown.rgb.end(), 0), static_cast<long>(threaded.shown.rgb.size()))
      << "a black picture proves nothing";
  EXPECT_EQ(threaded.stats.presents - direct.stats.presents, static_cast<uint64_t>(kFrames));
  EXPECT_EQ(threaded.stats.last_path, 0);
  EXPECT_EQ(gl_render_thread_counters().presents - before.presents, static_cast<uint64_t>(kFrames));
  EXPECT_EQ(gl_render_thread_counters().presents_stale, before.presents_stale);
  // The pokes reached the emulation side in both runs (the threaded one by
  // the copy-back of the rows the render thread wrote).
  for (int n = 0; n < kFrames; ++n)
    EXPECT_EQ(threaded.emu_after[(301 + n) * 1024 + 600], 0x1234 + n) << n;
  EXPECT_EQ(gl_render_thread_state(), 0);
  EXPECT_NE(gl_get_ops_table(), gl_thread_ops_table());  // the direct table again
  EXPECT_EQ(g_refreshes, 2);                                     // after the start and after the stop
}

TEST(RenderThreadGl, AcquiresLastUntilTheFrameEndOnePerFrame) {
  GLT_START_OR_SKIP(1);
  static Vram emu = start_vram();
  gl_get_ops_table()->init(emu.data());
  use_host();
  ASSERT_EQ(gl_render_thread_start(2), 1);
  EXPECT_EQ(gl_render_thread_start(2), 1);  // already running: nothing changes
  const RendererOps* ops = gl_get_ops_table();
  for (int f = 0; f < 3; ++f) {
    ops->fill_rect(0, 0, 16, 16, static_cast<uint16_t>(0x1000 + f));
    EXPECT_EQ(ops->vram_read(1, 1), 0x1000 + f);  // acquires, then reads directly
    EXPECT_EQ(ops->vram_read(2, 2), 0x1000 + f);  // already held: no second acquire
    uint32_t px[4];
    ops->render_display(px, 8, 0, 0, 2, 2);
    ops->fill_rect(0, 0, 16, 16, 0x0F0F);  // held: runs directly
    EXPECT_EQ(ops->vram_read(3, 3), 0x0F0F);
    EXPECT_EQ(render_thread_sync_held(), 1);
    gl_render_thread_frame_end();
    EXPECT_EQ(render_thread_sync_held(), 0);
  }
  RenderThreadSyncEntry log[8];
  ASSERT_EQ(render_thread_sync_log(log, 8), 3);
  for (int i = 0; i < 3; ++i) EXPECT_STREQ(log[i].reason, "vram_read");
  EXPECT_EQ(log[0].frame, 2u);
  EXPECT_EQ(log[2].frame, 0u);
  gl_stop_render_thread();
}

TEST(RenderThreadGl, TwentyFourBitDisplayParksTheThreadUntilItEnds) {
  GLT_START_OR_SKIP(1);
  static Vram emu = start_vram();
  gl_get_ops_table()->init(emu.data());
  use_host();
  g_depth24 = 0;
  ASSERT_EQ(gl_render_thread_start(2), 1);
  const RendererOps* ops = gl_get_ops_table();
  ops->fill_rect(0, 0, 8, 8, 0x0001);
  gl_render_thread_frame_end();

  // A draw while the display shows 24-bit colour acquires "depth24" and
  // draws on this thread.
  g_depth24 = 1;
  ops->draw_rect_flat(0, 0, 4, 4, 0x0002);
  EXPECT_EQ(render_thread_sync_held(), 1);
  RenderThreadSyncEntry log[4];
  ASSERT_EQ(render_thread_sync_log(log, 4), 1);
  EXPECT_STREQ(log[0].reason, "depth24");
  for (int f = 0; f < 3; ++f) {
    gl_render_thread_frame_end();  // still 24-bit: stays parked
    EXPECT_EQ(render_thread_sync_held(), 1);
  }
  // While parked the GPU core writes its own array (a CPU upload).
  for (int x = 0; x < 1024; ++x) emu[100 * 1024 + x] = static_cast<uint16_t>(0x2000 + x);
  g_depth24 = 0;
  gl_render_thread_frame_end();  // resumes with a fresh copy of that array
  EXPECT_EQ(render_thread_sync_held(), 0);
  RenderThreadStats s;
  render_thread_get_stats(&s);
  EXPECT_EQ(s.releases, 1u);
  EXPECT_EQ(s.acquires, 1u);
  // An upload of ten pixels of row 100 on the render thread; the next
  // acquire copies the row back: the ten new pixels and the fresh rest.
  std::vector<uint16_t> ten(10, 0x0777);
  ops->upload(0, 100, 10, 1, ten.data());
  gl_sync_for_read("test");
  for (int x = 0; x < 10; ++x) EXPECT_EQ(emu[100 * 1024 + x], 0x0777);
  for (int x = 10; x < 1024; x += 97) EXPECT_EQ(emu[100 * 1024 + x], 0x2000 + x) << x;
  gl_stop_render_thread();
  g_depth24 = 0;
}

TEST(RenderThreadGl, FramesInFlightAreClampedToOneToEight) {
  GLT_START_OR_SKIP(1);
  static Vram emu = start_vram();
  gl_get_ops_table()->init(emu.data());
  use_host();
  const struct {
    int asked, max_frames;
  } cases[] = {{0, 1}, {-2, 1}, {1, 1}, {3, 3}, {12, 8}};
  for (auto c : cases) {
    ASSERT_EQ(gl_render_thread_start(c.asked), 1);
    RenderThreadStats s;
    render_thread_get_stats(&s);
    EXPECT_EQ(s.max_frames, c.max_frames) << c.asked;
    gl_stop_render_thread();
  }
}

TEST(RenderThreadGl, OversizeUploadRunsDirectlyAfterAnAcquireAndWholeVramIsQueued) {
  GLT_START_OR_SKIP(1);
  static Vram emu = start_vram();
  gl_get_ops_table()->init(emu.data());
  use_host();
  ASSERT_EQ(gl_render_thread_start(2), 1);
  const RendererOps* ops = gl_get_ops_table();
  // 1024 x 512 pixels: a payload of 1048592 bytes, queued.
  std::vector<uint16_t> whole(1024 * 512, 0x0123);
  ops->upload(0, 0, 1024, 512, whole.data());
  RenderThreadStats s;
  render_thread_get_stats(&s);
  EXPECT_EQ(s.acquires, 0u);
  EXPECT_GE(s.bytes, 1048592u);
  // 4096 x 2049 pixels is more than half the ring: refused, then run here.
  std::vector<uint16_t> huge(4096u * 2049u, 0x0456);
  ops->upload(8, 8, 4096, 2049, huge.data());
  render_thread_get_stats(&s);
  EXPECT_EQ(s.oversize, 1u);
  RenderThreadSyncEntry log[2];
  ASSERT_EQ(render_thread_sync_log(log, 2), 1);
  EXPECT_STREQ(log[0].reason, "oversize_upload");
  // In order: the queued whole-VRAM upload ran before the direct one,
  // which (clamped to the VRAM) covers everything.
  EXPECT_EQ(ops->vram_read(0, 0), 0x0456);
  EXPECT_EQ(ops->vram_read(1023, 511), 0x0456);
  gl_stop_render_thread();
}

TEST(RenderThreadGl, StopCopiesTheRenderThreadsUploadsBack) {
  GLT_START_OR_SKIP(1);
  static Vram emu = start_vram();
  gl_get_ops_table()->init(emu.data());
  use_host();
  ASSERT_EQ(gl_render_thread_start(2), 1);
  gl_get_ops_table()->poke(7, 9, 0x5555);
  gl_render_thread_frame_end();
  gl_stop_render_thread();
  EXPECT_EQ(emu[9 * 1024 + 7], 0x5555);
}

TEST(RenderThreadGl, PresentThreadSwapsOffscreenAndStopsOnAnIncompleteSlot) {
  GLT_START_OR_SKIP(1);
  static Vram emu = start_vram();
  gl_get_ops_table()->init(emu.data());
  use_host();
  present_thread_configure(1, 3);
  invalidate_present();
  ASSERT_EQ(gl_render_thread_start(2), 1);
  if (!gl_present_thread_on()) {
    gl_stop_render_thread();
    present_thread_configure(0, 3);
    GTEST_SKIP() << "no present thread on this driver";
  }
  const RendererOps* ops = gl_get_ops_table();
  for (int n = 0; n < 6; ++n) {
    frame(*ops, n);
    present_display_frame(0, 0, 320, 240, 0, 1);
    gl_render_thread_frame_end();
  }
  // A direct present while held goes through the present thread as well;
  // a swap-interval change reaches the present thread's context.
  gl_sync_for_read("test");
  set_swap_interval(0);
  present_blank();
  gl_render_thread_frame_end();
  gl_stop_render_thread();
  PresentThreadStats s;
  present_thread_get_stats(&s);
  EXPECT_EQ(s.slots, 3);
  EXPECT_EQ(s.submits, s.presents);  // the stop presented everything queued
  EXPECT_GE(s.presents, 2u);
  EXPECT_EQ(gl_present_thread_on(), 0);

  // Slots that never complete: one message, then direct swaps.
  gl_present_thread_test_refuse_slots(1);
  ASSERT_EQ(gl_render_thread_start(2), 1);
  ASSERT_EQ(gl_present_thread_on(), 1);
  const uint64_t swaps = present_stats().swaps;
  testing::internal::CaptureStdout();
  for (int n = 0; n < 3; ++n) {
    frame(*gl_get_ops_table(), n);
    present_display_frame(0, 0, 320, 240, 0, 1);
    gl_render_thread_frame_end();
  }
  gl_sync_for_read("test");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(gl_present_thread_on(), 0);
  const std::string line = "tarnwheel: present thread: slot FBO incomplete; swaps go straight to the window\n";
  ASSERT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find(line, out.find(line) + 1), std::string::npos) << out;
  EXPECT_GE(present_stats().swaps, swaps + 2);
  gl_stop_render_thread();
  gl_present_thread_test_refuse_slots(0);
  present_thread_configure(0, 3);
}

}  // namespace

namespace {
std::atomic<int> g_begins{0}, g_ends{0}, g_interrupts{0}, g_off_thread{0};
void on_begin() {
  g_begins.fetch_add(1);
  if (!render_thread_is_current()) g_off_thread.fetch_add(1);
}
void on_end() {
  g_ends.fetch_add(1);
  if (!render_thread_is_current()) g_off_thread.fetch_add(1);
}
void on_interrupt() { g_interrupts.fetch_add(1); }
}  // namespace

TEST(RenderThreadGl, FrameHooksRunOnTheRenderThreadOncePerFrame) {
  GLT_START_OR_SKIP(1);
  static Vram emu = start_vram();
  gl_get_ops_table()->init(emu.data());
  use_host();
  g_begins = g_ends = g_interrupts = g_off_thread = 0;
  const GlRenderThreadFrameHooks hooks{on_begin, on_end, on_interrupt};
  gl_render_thread_set_frame_hooks(&hooks);
  ASSERT_EQ(gl_render_thread_start(2), 1);
  const RendererOps* ops = gl_get_ops_table();
  for (int n = 0; n < 5; ++n) {
    frame(*ops, n);
    gl_render_thread_frame_end();
  }
  // A read mid-frame: the render thread gives the context up with the
  // frame open (interrupted); the frame end resumes the thread, whose
  // frame-end record still closes that frame.
  ops->fill_rect(0, 0, 4, 4, 1);
  ops->vram_read(0, 0);
  gl_render_thread_frame_end();
  gl_stop_render_thread();
  gl_render_thread_set_frame_hooks(nullptr);
  EXPECT_EQ(g_ends.load(), 6);
  EXPECT_EQ(g_begins.load(), 6);
  EXPECT_EQ(g_interrupts.load(), 1);
  EXPECT_EQ(g_off_thread.load(), 0);
}

// FMV mode set while the render thread takes the GL work travels through
// the ring and reaches the presenter on that thread, in order. Temporal
// blending keeps the thread from starting, and turned on while it runs it
// parks the thread at the next frame end until it is off again.
TEST(RenderThreadGl, FmvModeTravelsThroughTheRingAndBlendingParksTheThread) {
  GLT_START_OR_SKIP(1);
  static Vram emu = start_vram();
  gl_get_ops_table()->init(emu.data());
  use_host();
  auto interpolation = [](int on) {
    testing::internal::CaptureStdout();
    set_interpolation(on, 60, 0, on ? 30 : 59.94, 0);
    testing::internal::GetCapturedStdout();
  };
  interpolation(1);
  EXPECT_EQ(gl_render_thread_start(2), 0);
  interpolation(0);
  ASSERT_EQ(gl_render_thread_start(2), 1);
  const RendererOps* ops = gl_get_ops_table();
  gl_set_fmv_mode(1);
  EXPECT_EQ(render_thread_sync_held(), 0);  // queued, no sync
  ops->vram_read(0, 0);                     // drains the ring
  EXPECT_EQ(gl_get_fmv_mode(), 1);
  gl_render_thread_frame_end();
  gl_set_fmv_mode(0);
  ops->vram_read(0, 0);
  EXPECT_EQ(gl_get_fmv_mode(), 0);
  gl_render_thread_frame_end();
  EXPECT_EQ(render_thread_sync_held(), 0);
  interpolation(1);
  gl_render_thread_frame_end();
  EXPECT_EQ(render_thread_sync_held(), 1);  // parked: "ineligible"
  gl_render_thread_frame_end();
  EXPECT_EQ(render_thread_sync_held(), 1);
  interpolation(0);
  gl_render_thread_frame_end();
  EXPECT_EQ(render_thread_sync_held(), 0);  // resumed
  gl_stop_render_thread();
}
