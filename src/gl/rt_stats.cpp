/*
 * Turns one snapshot of render-thread counters into a JSON fragment, written in pieces that are
 * joined in a caller's buffer. gl_render_thread_json fetches the snapshot through the installed
 * source function, then hands it to gl_render_thread_json_from, which does the formatting. A
 * running length links the pieces: each starts where the previous one ended, and once that length
 * reaches the buffer size the later pieces are skipped.
 */
#include "gl/rt_stats.h"

#include <algorithm>
#include <cstdio>

namespace {
void (*g_source)(RtStatsSnapshot*) = nullptr;

// snprintf at offset len of the buffer; the count it reports (never writes
// past size).
template <typename... A>
int piece(char* buffer, size_t size, int len, const char* fmt, A... args) {
  // snprintf gets a null pointer and size 0 once len reaches size, so it counts characters without
  // touching memory.
  const size_t at = static_cast<size_t>(len);
  return std::snprintf(at < size ? buffer + at : nullptr, at < size ? size - at : 0, fmt, args...);
}

using ull = unsigned long long;
}  // namespace

void gl_rt_stats_set_source(void (*fill)(RtStatsSnapshot*)) { g_source = fill; }

int gl_render_thread_json_from(const RtStatsSnapshot& s, char* buffer, size_t size) {
  // A null buffer counts as size 0, so the first piece is only measured and its length returned.
  if (!buffer) size = 0;
  int len = piece(buffer, size, 0,
                  "\"active\":%d,\"held\":%d,\"max_frames\":%d,\"records\":%llu,\"bytes\":%llu,"
                  "\"frames_produced\":%llu,\"frames_consumed\":%llu,\"presents\":%llu,\"presents_stale\":%llu,"
                  "\"acquires\":%llu,\"releases\":%llu,\"oversize\":%llu,\"backpressure_waits\":%llu,"
                  "\"backpressure_ms\":%.3f,\"ring_full_waits\":%llu,\"ring_full_ms\":%.3f,\"acquire_ms\":%.3f,"
                  "\"render_busy_ms\":%.3f,\"render_idle_ms\":%.3f,\"ring_high_water\":%llu,\"recent_acquires\":[",
                  s.active, s.held, s.max_frames, (ull)s.records, (ull)s.bytes, (ull)s.frames_produced,
                  (ull)s.frames_consumed, (ull)s.presents, (ull)s.presents_stale, (ull)s.acquires,
                  (ull)s.releases, (ull)s.oversize, (ull)s.backpressure_waits, s.backpressure_ns / 1e6,
                  (ull)s.ring_full_waits, s.ring_full_ns / 1e6, s.acquire_ns / 1e6, s.render_busy_ns / 1e6,
                  s.render_idle_ns / 1e6, (ull)s.ring_high_water);
  if (len < 0) return len;
  // The clamp keeps the loop inside the 16 slots of log whatever count the source reports.
  const int entries = std::clamp(s.log_count, 0, 16);
  if (entries > 0 && static_cast<size_t>(len) < size) {
    for (int i = 0; i < entries && static_cast<size_t>(len) < size; ++i) {
      const RtStatsAcquire& e = s.log[i];
      const int n = piece(buffer, size, len, "%s{\"frame\":%llu,\"wait_us\":%.1f,\"reason\":\"%s\"}",
                          i ? "," : "", (ull)e.frame, e.wait_ns / 1e3, e.reason ? e.reason : "?");
      // A failed entry ends the list but not the report; the closing bracket is still tried.
      if (n < 0) break;
      len += n;
    }
  }
  if (static_cast<size_t>(len) < size) {
    const int n = piece(buffer, size, len, "],");
    if (n > 0) len += n;
  }
  if (static_cast<size_t>(len) < size) {
    // The division by the present count is guarded, so no presents gives 0. A total of 6,000,000
    // ns over 3 presents gives 2.0 ms.
    const double swap_avg = s.present_presents ? s.present_swap_ns_total / double(s.present_presents) / 1e6 : 0.0;
    const int n = piece(buffer, size, len,
                        "\"present_thread\":{\"active\":%d,\"slots\":%d,\"submits\":%llu,\"presents\":%llu,"
                        "\"waits\":%llu,\"wait_ms\":%.3f,\"swap_ms_avg\":%.3f,\"swap_ms_max\":%.3f,"
                        "\"queued_high\":%d}",
                        s.present_active, s.present_slots, (ull)s.present_submits, (ull)s.present_presents,
                        (ull)s.present_waits, s.present_wait_ns / 1e6, swap_avg, s.present_swap_ns_max / 1e6,
                        s.present_queued_high);
    if (n > 0) len += n;
  }
  return len;
}

int gl_render_thread_json(char* buffer, size_t size) {
  // Zero-initialised, so the report is well formed and its numbers are 0 when no source is
  // installed.
  RtStatsSnapshot s{};
  if (g_source) g_source(&s);
  return gl_render_thread_json_from(s, buffer, size);
}
