// The OpenGL render thread: start and stop, the frame end (resume or keep
// the thread parked, then the frame fence), the labelled acquire, the
// context callback and the queued presents.
//
// Two VRAM copies exist while it runs: the emulation-side array (the GPU
// core's) and the render thread's copy, which the direct operations treat
// as their CPU copy while threaded. Entering the threaded state (start,
// every resume) fills the thread copy from the emulation side; leaving it
// (every acquire, the stop) copies back the rows that uploads and pokes on
// the render thread wrote, so reads, transfers out and save states never see
// stale VRAM.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gl/display_services.h"
#include "gl/frame_cost.h"
#include "gl/framegen_control.h"
#include "gl/gl_framegen.h"
#include "gl/gl_internal.h"
#include "gl/gl_present.h"
#include "gl/gl_rt_internal.h"
#include "gl/gl_rt_present.h"
#include "gl/gl_coherence.h"
#include "gl/gl_settings.h"
#include "gl/render_pass_service.h"
#include "gpu/renderer.h"
#include "hd/hd_textures.h"
#include "platform/sdl/sdl_gl.h"

namespace glrt {
State s;
}

using glr::g;
using glrt::s;

namespace {

constexpr uint64_t kRingBytes = 33554432;  // 32 MiB
constexpr size_t kVramWords = 1024 * 512;

// Whether the render thread may take the GL work: a ready pipeline with its
// CPU copy, the GPU (not the CPU copy) authoritative, no HD upload in HD
// texture mode, no 24-bit display, no temporal blending, no render pass,
// netplay or OpenXR session, and the OpenGL renderer active.
bool eligible() {
  if (!g.context || !g.ready || !s.emu_vram) return false;
  if (gl_depth24_active() || gl_get_cpu_auth_dual()) return false;
  if (gl_get_hd_texture_mode() && gl_get_hd_upload_active()) return false;
  if (s.host.display_is_24bit && s.host.display_is_24bit()) return false;
  if (gl_get_interpolation().enabled) return false;
  if (render_pass_state().active) return false;
  if (s.host.netplay_active && s.host.netplay_active()) return false;
  if (openxr_session_active()) return false;
  if (s.host.renderer_is_gl && !s.host.renderer_is_gl()) return false;
  return true;
}

void take_mirror() {
  s.scale = s.direct->get_scale();
  s.direct->get_draw_area(&s.area[0], &s.area[1], &s.area[2], &s.area[3]);
  glrt::take_wide_mirror();
}

// Points the direct operations' CPU copy at vram.
void point_vram_at(uint16_t* vram) {
  g.cpu_vram = vram;
  hd_set_vram_source(vram);
}

void fill_thread_copy() {
  std::memcpy(s.thread_vram, s.emu_vram, kVramWords * 2);
  std::memset(s.rows_written, 0, sizeof s.rows_written);
}

void copy_back_rows() {
  if (!s.thread_vram || !s.emu_vram) return;
  for (int row = 0; row < 512; ++row)
    if (s.rows_written[row >> 6] & (1ull << (row & 63)))
      std::memcpy(s.emu_vram + row * 1024, s.thread_vram + row * 1024, 2048);
  std::memset(s.rows_written, 0, sizeof s.rows_written);
}

void refresh_front() {
  if (s.host.refresh_ops) s.host.refresh_ops();
}

}  // namespace

namespace glrt {

void acquire(const char* label, bool copy_back) {
  if (!s.running || render_thread_is_current() || render_thread_sync_held()) return;
  render_thread_sync(label);
  if (copy_back)
    copy_back_rows();
  else
    std::memset(s.rows_written, 0, sizeof s.rows_written);
  point_vram_at(s.emu_vram);
}

void execute_present(int16_t opcode, const void* payload) {
  if (render_thread_frames_behind() >= 2 && !s.present_skipped) {
    s.presents_stale.fetch_add(1, std::memory_order_relaxed);
    s.present_skipped = true;
    return;
  }
  s.present_skipped = false;
  present_execute_queued_frame(opcode, payload);
}

}  // namespace glrt

void gl_render_thread_set_host(const GlRenderThreadHost* host) {
  s.host = host ? *host : GlRenderThreadHost{};
}

void gl_render_thread_set_frame_hooks(const GlRenderThreadFrameHooks* hooks) {
  // Changed only while the render thread is off or parked.
  s.hooks = hooks ? *hooks : GlRenderThreadFrameHooks{};
}

int gl_render_thread_state(void) { return s.running; }

void gl_sync_for_read(const char* label) { glrt::acquire(label, true); }
void gl_sync_for_replaced_vram(const char* label) { glrt::acquire(label, false); }

int gl_should_enqueue(void) {
  if (!s.running || render_thread_is_current() || render_thread_sync_held()) return 0;
  if (s.host.display_is_24bit && s.host.display_is_24bit()) {
    glrt::acquire("depth24", true);
    return 0;
  }
  glrt::send_widescreen_state();
  return 1;
}

int gl_render_thread_start(int frames_in_flight) {
  if (s.running) return 1;
  s.emu_vram = g.cpu_vram;
  if (!eligible()) return 0;
  const RendererOps* direct = gl_get_ops_table();
  if (!direct) return 0;
  s.thread_vram = static_cast<uint16_t*>(std::malloc(kVramWords * 2));
  if (!s.thread_vram) return 0;
  glr::flush_all(72);
  gl_render_thread_install_links();
  s.direct = direct;
  fill_thread_copy();
  take_mirror();
  for (int32_t& v : s.ws_sent) v = -1;
  point_vram_at(s.thread_vram);
  s.frame_open = false;
  s.present_skipped = false;
  gl_framegen_reset();
  s.running = 1;
  gl_present_thread_start();
  const int max_frames = frames_in_flight < 1 ? 1 : frames_in_flight > 8 ? 8 : frames_in_flight;
  const RenderThreadConfig cfg{kRingBytes, max_frames, gl_execute_queued, gl_render_thread_context, nullptr,
                               gl_render_thread_timer};
  if (!render_thread_start(&cfg)) {
    gl_present_thread_stop();
    s.running = 0;
    point_vram_at(s.emu_vram);
    std::free(s.thread_vram);
    s.thread_vram = nullptr;
    return 0;
  }
  refresh_front();
  return 1;
}

void gl_render_thread_frame_end(void) {
  if (!s.running) return;
  // A frame that ends more than a guest frame late tells frame generation
  // the guest fell behind.
  if (framegen_enabled()) {
    double refresh = 0, guest = 0;
    framegen_rates(&refresh, &guest);
    static FrameEndTracker late{};
    if (guest > 1.0 &&
        framegen_late_check(&late, static_cast<double>(render_thread_clock_ns()) * 1e-9, 1.0 / guest, 2.0 / guest))
      gl_framegen_note_guest_late();
  }
  if (render_thread_sync_held()) {
    if (eligible()) {
      fill_thread_copy();
      point_vram_at(s.thread_vram);
      take_mirror();
      render_thread_release();
    }
  } else if (!eligible()) {
    glrt::acquire("ineligible", true);
  }
  if (!render_thread_sync_held() && (s.hooks.frame_end || gl_render_thread_measuring())) {
    if (void* p = render_thread_ring_alloc(glrt::kOpFrameEnd, 0, 4)) {
      std::memset(p, 0, 4);
      render_thread_ring_commit();
    }
  }
  render_thread_frame_fence();
}

void gl_stop_render_thread(void) {
  if (!s.running) return;
  const bool held = render_thread_sync_held() != 0;
  render_thread_stop();  // the context is current here afterwards
  gl_present_thread_stop();
  if (!held) copy_back_rows();
  s.running = 0;
  point_vram_at(s.emu_vram);
  std::free(s.thread_vram);
  s.thread_vram = nullptr;
  refresh_front();
}

void gl_render_thread_context(void*, int on) {
  if (on) {
    sdl_gl_make_current(gl_present_render_window(), g.context);
    return;
  }
  if (render_thread_is_current()) {
    // The context leaves mid-frame (an acquire): that frame's timing is void.
    gl_frame_cost_interrupt();
    if (s.frame_open && s.hooks.interrupted) s.hooks.interrupted();
    gl_framegen_context_release();  // a held frame is shown before the context leaves
  }
  if (gl.glFlush) gl.glFlush();
  sdl_gl_make_current(gl_present_render_window(), nullptr);
}

GlRenderThreadCounters gl_render_thread_counters(void) {
  return GlRenderThreadCounters{s.presents.load(std::memory_order_relaxed),
                                s.presents_stale.load(std::memory_order_relaxed)};
}

bool present_enqueue_frame(int opcode, int count, const int32_t* arguments) {
  if (count < 0 || count > 8) return false;
  void* p = render_thread_ring_alloc(static_cast<int16_t>(opcode), 0, sizeof(glrt::PresentRecord));
  if (!p) return false;
  glrt::PresentRecord rec{};
  for (int i = 0; i < count; ++i) rec.args[i] = arguments[i];
  rec.arg_count = count;
  std::memcpy(p, &rec, sizeof rec);
  render_thread_ring_commit();
  present_take_hud_class_counts();
  s.presents.fetch_add(1, std::memory_order_relaxed);
  return true;
}

int present_execute_queued_frame(int opcode, const void* record) {
  glrt::PresentRecord rec;
  std::memcpy(&rec, record, sizeof rec);
  const int32_t* a = rec.args;
  if (opcode == glrt::kOpPresent) {
    present_display_frame(a[0], a[1], a[2], a[3], a[4], a[5]);
    return 1;
  }
  if (opcode == glrt::kOpPresentWide) return present_wide_display_frame(a[0], a[1], a[2], a[3]);
  return 0;
}

bool gl_present_route(int opcode, int count, const int32_t* arguments, int host_busy) {
  if (!gl_should_enqueue()) return false;
  // Host overlays and shots are drawn and read on the emulation thread.
  if (host_busy) {
    gl_sync_for_read("present");
    return false;
  }
  if (present_enqueue_frame(opcode, count, arguments)) return true;
  gl_sync_for_read("present_oversize");
  return false;
}
