/*
 * Measures one frame at a time in the shared state f, from the first record after a frame end to
 * the next frame end. With timer queries, a closed frame's CPU time waits in a ring slot until its
 * GPU results are ready, and collect then adds both to the totals together; without them the CPU
 * time is added at once. The totals and averages are atomic so that another thread can read them,
 * while the other fields have no locking.
 */
#include "gl/frame_cost.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "gl/dynres_hooks.h"
#include "gl/framegen_control.h"
#include "gl/gl_api.h"

namespace {

constexpr int kSlots = 8, kSegments = 4;

struct FrameCostState {
  std::atomic<uint64_t> frames{0}, frame_ns{0}, cpu_ns{0}, gpu_ns{0}, gpu_frames{0}, discarded{0};
  std::atomic<double> cpu_avg{0}, gpu_avg{0};
  // Timer queries: -1 undecided, 0 off, 1 on.
  int queries = -1;
  GLuint q[kSlots][kSegments] = {};
  int segments[kSlots] = {};
  uint64_t slot_cpu[kSlots] = {};
  // Both counts grow until a reset; their difference is the number of frames awaiting GPU results,
  // and a count modulo kSlots gives the slot.
  uint64_t written = 0, read = 0;
  bool uses_queries = false;
  int slot = 0;
  // The open frame.
  bool open = false, interrupted = false, paused = false;
  uint64_t start = 0, idle_start = 0, swap_start = 0, excluded = 0, pause_start = 0, pause_swap = 0;
};
FrameCostState f;

uint64_t now_ns() { return dynres_clock_ns(); }
uint64_t idle_ns() {
  const DynresThreadHooks& h = dynres_thread_hooks();
  return h.idle_ns ? h.idle_ns() : 0;
}
uint64_t swap_ns() {
  const DynresThreadHooks& h = dynres_thread_hooks();
  return h.swap_ns ? h.swap_ns() : 0;
}

void average(std::atomic<double>& avg, double v) {
  const double old = avg.load(std::memory_order_relaxed);
  // An average of zero means no sample yet, so the first value is taken whole. After that, 0.010
  // followed by 0.020 gives 0.011.
  avg.store(old > 0 ? 0.1 * v + 0.9 * old : v, std::memory_order_relaxed);
}

bool measuring() { return dynres_render_thread_mode() || framegen_enabled(); }

void decide_queries() {
  if (f.queries >= 0) return;
  // Set before the checks, so each early return leaves queries off until a reset allows a new
  // decision.
  f.queries = 0;
  if (!gl.glGenQueries || !gl.glBeginQuery || !gl.glEndQuery || !gl.glGetQueryObjectui64v) return;
  const char* e = std::getenv("PSX_DYNRES_GPU_TIMER");
  if (e && e[0] == '0') return;
  gl.glGenQueries(kSlots * kSegments, &f.q[0][0]);
  f.queries = 1;
}

void begin_segment(int segment) { gl.glBeginQuery(GL_TIME_ELAPSED, f.q[f.slot][segment]); }

void open_frame() {
  decide_queries();
  f.open = true;
  f.interrupted = f.paused = false;
  f.excluded = 0;
  f.start = now_ns();
  f.idle_start = idle_ns();
  f.swap_start = swap_ns();
  // With all eight slots pending, this frame is measured by CPU time alone; reusing a slot would
  // overwrite results not yet read.
  f.uses_queries = f.queries == 1 && f.written - f.read < kSlots;
  if (f.uses_queries) {
    f.slot = static_cast<int>(f.written % kSlots);
    f.segments[f.slot] = 1;
    begin_segment(0);
  }
}

void collect() {
  while (f.read < f.written) {
    const int slot = static_cast<int>(f.read % kSlots);
    const int n = std::clamp(f.segments[slot], 1, kSegments);
    GLuint64 ready = 0;
    // Results become available in issue order, so the last segment's answer covers the earlier
    // ones and the reads below do not wait.
    gl.glGetQueryObjectui64v(f.q[slot][n - 1], GL_QUERY_RESULT_AVAILABLE, &ready);
    if (!ready) break;
    uint64_t gpu = 0;
    for (int i = 0; i < n; ++i) {
      GLuint64 v = 0;
      gl.glGetQueryObjectui64v(f.q[slot][i], GL_QUERY_RESULT, &v);
      gpu += v;
    }
    const uint64_t cpu = f.slot_cpu[slot];
    f.cpu_ns.fetch_add(cpu);
    f.gpu_ns.fetch_add(gpu);
    f.gpu_frames.fetch_add(1);
    f.frame_ns.fetch_add(std::max(cpu, gpu));
    f.frames.fetch_add(1);
    average(f.gpu_avg, gpu * 1e-9);
    average(f.cpu_avg, cpu * 1e-9);
    ++f.read;
  }
}

void close_frame() {
  // Resuming first adds the open pause to the excluded time and leaves a query active for the
  // glEndQuery below.
  if (f.paused) gl_frame_cost_resume();
  f.open = false;
  if (f.interrupted) {
    if (f.uses_queries) {
      gl.glEndQuery(GL_TIME_ELAPSED);
      ++f.written;
      // Abandons every pending slot, earlier frames' included: written 5 and read 3 become 6 and
      // 6.
      f.read = f.written;
    }
    f.discarded.fetch_add(1);
    return;
  }
  const uint64_t now = now_ns();
  const uint64_t spent = f.excluded + (idle_ns() - f.idle_start) + (swap_ns() - f.swap_start);
  const uint64_t elapsed = now - f.start;
  // The times are unsigned, so a plain subtraction would wrap when the deductions exceed the
  // elapsed time.
  const uint64_t cpu = elapsed > spent ? elapsed - spent : 0;
  if (f.uses_queries) {
    gl.glEndQuery(GL_TIME_ELAPSED);
    f.slot_cpu[f.slot] = cpu;
    ++f.written;
  } else {
    f.frames.fetch_add(1);
    f.cpu_ns.fetch_add(cpu);
    f.frame_ns.fetch_add(cpu);
    average(f.cpu_avg, cpu * 1e-9);
  }
  // Runs even if this frame found no free slot, since collecting is what frees slots.
  if (f.queries == 1) collect();
}

}  // namespace

void gl_frame_cost_record(uint8_t opcode) {
  if (opcode == kFrameCostFrameEndOpcode) {
    if (f.open) close_frame();
    return;
  }
  // A frame already open runs on to its frame end even if measuring stops meanwhile.
  if (!f.open && measuring()) open_frame();
}

void gl_frame_cost_pause(void) {
  if (!f.open || f.paused) return;
  f.paused = true;
  f.pause_start = now_ns();
  f.pause_swap = swap_ns();
  // Ending the segment here keeps GPU work done during the pause out of the sum; resuming starts
  // the next segment.
  if (f.uses_queries) gl.glEndQuery(GL_TIME_ELAPSED);
}

void gl_frame_cost_resume(void) {
  if (!f.open || !f.paused) return;
  f.paused = false;
  f.excluded += now_ns() - f.pause_start;
  // Swaps of the generated frames lie inside the excluded time already.
  f.swap_start += swap_ns() - f.pause_swap;
  if (!f.uses_queries) return;
  if (f.segments[f.slot] >= kSegments) {
    // The first segment and three resumes use up the four queries. A fourth resume restarts the
    // last one only so that the next glEndQuery has a query to end; its overwritten result goes
    // unused because the frame is dropped.
    f.interrupted = true;
    begin_segment(kSegments - 1);
  } else {
    begin_segment(f.segments[f.slot]++);
  }
}

void gl_frame_cost_interrupt(void) {
  // Only marks the frame; close_frame drops it at the next frame end.
  if (f.open) f.interrupted = true;
}

void gl_frame_cost_reset(void) {
  if (f.queries == 1 && gl.glDeleteQueries) gl.glDeleteQueries(kSlots * kSegments, &f.q[0][0]);
  // Back to undecided, so the next frame opened generates new query objects in the context current
  // by then.
  f.queries = -1;
  for (auto& row : f.q)
    for (GLuint& q : row) q = 0;
  f.written = f.read = 0;
  f.open = f.interrupted = f.paused = f.uses_queries = false;
  f.frames = f.frame_ns = f.cpu_ns = f.gpu_ns = f.gpu_frames = f.discarded = 0;
  f.cpu_avg = 0;
  f.gpu_avg = 0;
}

void gl_render_cost_snapshot(RenderThreadFrameCost* out) {
  if (!out) return;
  out->frames = f.frames.load();
  out->frame_ns = f.frame_ns.load();
  out->cpu_ns = f.cpu_ns.load();
  out->gpu_ns = f.gpu_ns.load();
  out->gpu_frames = f.gpu_frames.load();
  out->discarded = f.discarded.load();
}

void gl_frame_cost_averages(double* cpu_s, double* gpu_s) {
  if (cpu_s) *cpu_s = f.cpu_avg.load();
  if (gpu_s) *gpu_s = f.gpu_avg.load();
}

int gl_frame_cost_queries(void) { return f.queries; }
