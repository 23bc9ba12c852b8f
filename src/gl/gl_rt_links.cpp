// What the render thread offers the parts of the renderer that measure and
// steer it: dynamic resolution and frame cost timing see the thread through
// DynresThreadHooks, the statistics report reads the ring and the present
// thread through its source, frame-generation control gets its schedule
// glue, and every swap of the present path is timed here.
#include <atomic>

#include "gl/dynres_hooks.h"
#include "gl/framegen_control.h"
#include "gl/frame_cost.h"
#include "gl/gl_framegen_depth.h"
#include "gl/gl_rt.h"
#include "gl/gl_rt_present.h"
#include "gl/gl_rt_ring.h"
#include "gl/gl_scale_switch.h"
#include "gl/rt_stats.h"

namespace {

std::atomic<uint64_t> g_swap_ns{0}, g_swaps{0};
// Swaps counted when the frame-generation schedule was last reset.
std::atomic<uint64_t> g_schedule_swaps{0};

int on_render_thread() { return render_thread_is_current(); }

// The producer's waits for the render thread: frames in flight at the
// limit (back-pressure) and a full ring.
uint64_t producer_wait_ns() {
  RenderThreadStats st{};
  render_thread_get_stats(&st);
  return st.backpressure_ns + st.ring_full_ns;
}

// No render passes exist in this build: a scale switch never waits for one.
int no_render_pass() { return 0; }

void fill_stats(RtStatsSnapshot* out) {
  RenderThreadStats st{};
  render_thread_get_stats(&st);
  RtStatsSnapshot s{};
  s.active = gl_render_thread_state();
  s.held = st.held;
  s.max_frames = st.max_frames;
  s.records = st.records;
  s.bytes = st.bytes;
  s.frames_produced = st.frames_produced;
  s.frames_consumed = st.frames_consumed;
  const GlRenderThreadCounters c = gl_render_thread_counters();
  s.presents = c.presents;
  s.presents_stale = c.presents_stale;
  s.acquires = st.acquires;
  s.releases = st.releases;
  s.oversize = st.oversize;
  s.backpressure_waits = st.backpressure_waits;
  s.ring_full_waits = st.ring_full_waits;
  s.backpressure_ns = st.backpressure_ns;
  s.ring_full_ns = st.ring_full_ns;
  s.acquire_ns = st.acquire_ns;
  s.render_busy_ns = st.render_busy_ns;
  s.render_idle_ns = st.render_idle_ns;
  s.ring_high_water = st.ring_high_water;
  RenderThreadSyncEntry log[16];
  const int n = render_thread_sync_log(log, 16);
  s.log_count = n < 0 ? 0 : n > 16 ? 16 : n;
  for (int i = 0; i < s.log_count; ++i) s.log[i] = RtStatsAcquire{log[i].frame, log[i].wait_ns, log[i].reason};
  PresentThreadStats pt{};
  present_thread_get_stats(&pt);
  s.present_active = present_thread_active();
  s.present_slots = pt.slots;
  s.present_queued_high = pt.queued_high;
  s.present_submits = pt.submits;
  s.present_presents = pt.presents;
  s.present_waits = pt.waits;
  s.present_wait_ns = pt.wait_ns;
  s.present_swap_ns_total = pt.swap_ns_total;
  s.present_swap_ns_max = pt.swap_ns_max;
  *out = s;
}

// The frame-generation schedule proper (held frames, generated frames) is
// not built yet; the glue reports what the render thread already measures.
void fill_schedule(FramegenScheduleReport* out) {
  FramegenScheduleReport r{};
  PresentThreadStats pt{};
  present_thread_get_stats(&pt);
  r.slots = present_thread_active() ? pt.slots : 0;
  r.swaps = g_swaps.load() - g_schedule_swaps.load();
  double cpu_s = 0, gpu_s = 0;
  gl_frame_cost_averages(&cpu_s, &gpu_s);
  r.real_cpu_ms = cpu_s * 1e3;
  r.real_gpu_ms = gpu_s * 1e3;
  const FgDepthStats d = framegen_depth_stats();
  r.rp_z_ms = d.z_ms;
  r.rp_warp_ms = d.warp_ms;
  r.rp_zn = d.z_vertices;
  r.reprojected = d.frames;
  r.reproject_fallback = d.fallbacks;
  *out = r;
}

void reset_schedule() { g_schedule_swaps.store(g_swaps.load()); }

}  // namespace

void gl_render_thread_install_links(void) {
  static const DynresThreadHooks hooks{gl_render_thread_state,
                                       on_render_thread,
                                       render_thread_sync_held,
                                       render_thread_ring_alloc,
                                       render_thread_ring_commit,
                                       gl_sync_for_read,
                                       render_thread_clock_ns,
                                       render_thread_idle_ns,
                                       gl_swap_ns_total,
                                       producer_wait_ns,
                                       no_render_pass};
  dynres_set_thread_hooks(&hooks);
  gl_rt_stats_set_source(fill_stats);
  framegen_set_schedule_source(fill_schedule);
  framegen_set_schedule_reset(reset_schedule);
}

int gl_render_thread_measuring(void) { return dynres_render_thread_mode() || framegen_enabled() ? 1 : 0; }

GlSwapTimer::GlSwapTimer() : start(render_thread_clock_ns()) {}

GlSwapTimer::~GlSwapTimer() {
  g_swap_ns.fetch_add(render_thread_clock_ns() - start);
  g_swaps.fetch_add(1);
  dynres_run_pending();
}

uint64_t gl_swap_ns_total(void) { return g_swap_ns.load(); }
uint64_t gl_swap_count(void) { return g_swaps.load(); }
