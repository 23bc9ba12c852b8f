// Render-thread statistics report: the state of the render thread, its ring
// and the present thread as a fragment of a JSON object (the debug
// server's render_thread command wraps it).
#pragma once
#include <cstddef>
#include <cstdint>

struct RtStatsAcquire {
  uint64_t frame, wait_ns;
  const char* reason;  // static label
};

// One snapshot of everything the report shows; the render thread and the
// present thread fill it (all zeros before the render thread ever ran).
struct RtStatsSnapshot {
  int32_t active, held, max_frames;
  uint64_t records, bytes, frames_produced, frames_consumed, presents, presents_stale, acquires, releases,
      oversize, backpressure_waits, ring_full_waits, backpressure_ns, ring_full_ns, acquire_ns, render_busy_ns,
      render_idle_ns, ring_high_water;
  int32_t log_count;          // entries in log, newest first
  RtStatsAcquire log[16];
  int32_t present_active, present_slots, present_queued_high;
  uint64_t present_submits, present_presents, present_waits, present_wait_ns, present_swap_ns_total,
      present_swap_ns_max;
};

// Installed by the render thread (null: nothing ran yet).
void gl_rt_stats_set_source(void (*fill)(RtStatsSnapshot* out));

// Writes the fragment from a snapshot; returns the length the pieces
// reported (as snprintf counts: size or more means the text was cut) or a
// negative result of a failed piece. The text is cut at size - 1.
int gl_render_thread_json_from(const RtStatsSnapshot& s, char* buffer, size_t size);
int gl_render_thread_json(char* buffer, size_t size);
