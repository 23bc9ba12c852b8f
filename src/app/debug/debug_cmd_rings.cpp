// Debug commands over the diagnostics rings: the phase sampler's buckets and
// hot-pc tables, the guest-cycle sampler ring, the parity transition and
// device traces, present latency and the frame fingerprints. Large lists are
// composed in one heap buffer and appended to the reply in one piece.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/debug/debug_cmd_args.h"
#include "app/debug/debug_commands.h"
#include "diag/debug_server.h"
#include "diag/device_trace.h"
#include "diag/diag.h"
#include "diag/frame_hook.h"
#include "diag/phase_sampler.h"
#include "diag/timing_ring.h"

namespace {

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

uint64_t now_second() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole milliseconds are divided back to seconds, truncating. The clock is monotonic and not
  // wall time, so the result can be compared only with second stamps taken from the same clock, as
  // the bucket check in cmd_phase_profile requires.
  return (static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u) / 1000u;
}

double share(uint64_t part, uint64_t whole) {
  // The zero check keeps NaN out of the JSON when nothing was sampled. For example, 1 of 4 gives
  // 0.25 and 0 of 0 gives 0.
  return whole ? static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

// Sums the complete seconds before the current one over the window.
void cmd_phase_profile(int32_t id, const char* request) {
  // The cap of kPhaseBuckets - 2 keeps the window shorter than the ring, so no bucket is visited
  // twice and the current second's bucket is not reached by wrapping round.
  const int window = static_cast<int>(debug_cmd_clamp(debug_cmd_int(request, "window", 10), kPhaseBuckets - 2));
  const PhaseBuckets& b = *phase_buckets();
  const uint64_t s = now_second();
  uint32_t samples = 0, interp = 0, native = 0, stat = 0, gpu = 0, exc = 0;
  // Starting at 1 leaves out the second still being filled. The second condition stops the
  // subtraction below from wrapping when the clock is younger than the window.
  for (int k = 1; k <= window && static_cast<uint64_t>(k) <= s; ++k) {
    const uint64_t sec = s - static_cast<uint64_t>(k);
    const uint32_t i = static_cast<uint32_t>(sec % kPhaseBuckets);
    // Buckets are reused every kPhaseBuckets seconds, so the stored second tells whether this one
    // still belongs to sec. A mismatch adds nothing, and window_s still reports the requested
    // length.
    if (b.second[i] != sec) continue;
    samples += b.samples[i];
    interp += b.interp[i];
    native += b.native[i];
    stat += b.stat[i];
    gpu += b.gpu[i];
    exc += b.exc[i];
  }
  // The remainder after the four named phases. With 100 samples, 40 interp, 10 gpu, 20 stat and 25
  // native, other is 5. The exc count is not subtracted, so its share stands beside the other five
  // and is not part of their sum. The value is unsigned, so the four counts must not exceed
  // samples.
  const uint32_t other = samples - interp - gpu - stat - native;
  // The two totals at the end come from running counters and are not limited to the window.
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"window_s\":%d,\"samples\":%u,\"interp_samples\":%u,\"interp_share\":%.4f,"
      "\"native_samples\":%u,\"native_share\":%.4f,\"static_samples\":%u,\"static_share\":%.4f,\"gpu_samples\":%u,"
      "\"gpu_share\":%.4f,\"other_samples\":%u,\"other_share\":%.4f,\"exc_samples\":%u,\"exc_share\":%.4f,"
      "\"samples_total\":%llu,\"interp_total\":%llu}",
      id, window, samples, interp, share(interp, samples), native, share(native, samples), stat, share(stat, samples),
      gpu, share(gpu, samples), other, share(other, samples), exc, share(exc, samples), ull(b.totals[0]),
      ull(b.totals[1]));
}

void cmd_phase_hot(int32_t id, const char* request) {
  const long top = debug_cmd_clamp(debug_cmd_int(request, "top", 20), 64);
  char set[16];
  if (!debug_server_arg(request, "set", set, sizeof set)) std::strcpy(set, "native");
  // The first letter alone decides: "s" or "static" selects the static table, and anything else
  // the native one. The reply prints the resolved name, not the text that was sent.
  const bool is_static = set[0] == 's';
  const HotPcTable& t = *phase_hot_table(is_static ? 0 : 1);
  const uint64_t phase_total = phase_buckets()->totals[is_static ? 3 : 2];
  // Largest first; among equal counts the lower slot stays first.
  uint32_t kept[64];
  long n = 0;
  for (uint32_t s = 0; s < kHotPcSlots; ++s) {
    // A pc of 0 marks an unused slot, so address 0 cannot appear in the list.
    if (!t.pc[s]) continue;
    // Once the list is full, a slot must beat the smallest kept count strictly, and the last entry
    // is then dropped to make room. This needs top to be at least 1, and the cap of 64 matches the
    // size of kept.
    if (n == top) {
      if (t.count[s] <= t.count[kept[n - 1]]) continue;
      --n;
    }
    // Insertion moves smaller counts down until the place is found. Counts 5, 9, 5 in slots 0, 1,
    // 2 end as slots 1, 0, 2, because the strict comparison does not move an equal count.
    long at = n;
    while (at > 0 && t.count[kept[at - 1]] < t.count[s]) {
      kept[at] = kept[at - 1];
      --at;
    }
    kept[at] = s;
    ++n;
  }
  char text[4096];
  int len = std::snprintf(text, sizeof text,
                          "{\"id\":%d,\"ok\":true,\"set\":\"%s\",\"phase_samples_total\":%llu,\"hash_drops\":%llu,"
                          "\"top\":[",
                          id, is_static ? "static" : "native", ull(phase_total), ull(t.overflow));
  // An entry takes at most 68 characters while its share is at most 1, so starting below 4000
  // leaves room in the 4096 bytes for it and the closing text.
  for (long i = 0; i < n && len < 4000; ++i)
    len += std::snprintf(text + len, sizeof text - static_cast<size_t>(len),
                         "%s{\"addr\":\"0x%08X\",\"samples\":%llu,\"share\":%.4f}", i ? "," : "", t.pc[kept[i]],
                         ull(t.count[kept[i]]), share(t.count[kept[i]], phase_total));
  std::snprintf(text + len, sizeof text - static_cast<size_t>(len), "]}");
  debug_server_reply_append(text);
}

// ---- guest-cycle sampler ring ----

uint32_t gcp_field(const TraceGcpRecord& r, char key) {
  // Callers pass only the first character of the key argument, so "r" and "ra" are the same
  // request. An unknown letter falls back to fn without an error.
  switch (key) {
    case 'r': return r.ra;
    case 'n': return r.native;
    case 'b': return r.block;
    case 'd': return r.disp;
    default: return r.fn;
  }
}

void cmd_gcp_ring(int32_t id, const char* request) {
  long lo = debug_cmd_int(request, "frame_lo", 0);
  if (lo < 0) lo = 0;
  long hi_arg = debug_cmd_int(request, "frame_hi", -1);
  const uint64_t frame_lo = static_cast<uint64_t>(lo);
  // A negative or missing upper bound becomes the largest 64-bit value, so the range is open at
  // the top. Both bounds are inclusive.
  const uint64_t frame_hi = hi_arg < 0 ? ~0ull : static_cast<uint64_t>(hi_arg);
  char path[512] = "", key[16] = "";
  std::filesystem::path csv;
  // A path is confined to the diagnostics folder like every other command's.
  if (debug_server_arg(request, "path", path, sizeof path) && path[0] &&
      !debug_server_arg_path(id, request, "path", &csv))
    return;
  debug_server_arg(request, "key", key, sizeof key);
  const long top = debug_cmd_clamp(debug_cmd_int(request, "top", 32), 256);

  const uint64_t total = trace_gcp_total(), oldest = trace_gcp_oldest();
  TraceGcpRecord first{}, last{};
  // Testing oldest < total first keeps total - 1 from wrapping on an empty ring. If either end
  // cannot be read, both records are zeroed, so the reply shows 0 for frames and cycles instead of
  // a half-filled range.
  if (!(oldest < total && trace_gcp_get(oldest, &first) && trace_gcp_get(total - 1, &last))) first = last = {};
  char status[384];
  // The text has no enclosing braces because the replies below splice it in as their first
  // members.
  std::snprintf(status, sizeof status,
                "\"id\":%d,\"ok\":true,\"period\":%u,\"total\":%llu,\"capacity\":%u,\"oldest_frame\":%u,"
                "\"newest_frame\":%u,\"oldest_cycle\":%llu,\"newest_cycle\":%llu",
                id, trace_gcp_period(), ull(total), trace_gcp_capacity(), first.frame, last.frame, ull(first.cycle),
                ull(last.cycle));
  // A path takes precedence over a key: the rows go to the CSV file and the reply carries only
  // their totals. The pinned path stays alive until the write has finished.
  if (path[0]) {
    uint64_t rows = 0, weight = 0;
    const DebugPinnedPath pinned(csv);
    if (!pinned.ok() || !trace_gcp_write_csv(pinned.c_str(), frame_lo, frame_hi, &rows, &weight)) {
      debug_server_reply_error(id, "cannot open path");
      return;
    }
    debug_server_reply_printf("{%s,\"rows\":%llu,\"weight\":%llu}", status, ull(rows), ull(weight));
    return;
  }
  // Without a path or key the command is a cheap status query that returns before the tables are
  // allocated.
  if (!key[0]) {
    debug_server_reply_printf("{%s}", status);
    return;
  }
  // The slot count must stay a power of two, because the probe below wraps with a mask. The three
  // arrays form one hash table with a used flag per slot, so a value of 0 is a valid entry.
  constexpr uint32_t kSlots = 16384;
  auto* values = static_cast<uint32_t*>(std::calloc(kSlots, sizeof(uint32_t)));
  auto* weights = static_cast<uint64_t*>(std::calloc(kSlots, sizeof(uint64_t)));
  auto* used = static_cast<uint8_t*>(std::calloc(kSlots, 1));
  const size_t size = static_cast<size_t>(top) * 96 + 1024;
  char* text = static_cast<char*>(std::malloc(size));
  // The four allocations are checked together. Freeing a null pointer does nothing, so one exit
  // handles any mix of failures.
  if (!values || !weights || !used || !text) {
    std::free(values);
    std::free(weights);
    std::free(used);
    std::free(text);
    debug_server_reply_error(id, "oom");
    return;
  }
  uint64_t rows = 0, weight_sum = 0, drops = 0;
  for (uint64_t seq = oldest; seq < total; ++seq) {
    TraceGcpRecord r{};
    if (!trace_gcp_get(seq, &r) || r.frame < frame_lo || r.frame > frame_hi) continue;
    ++rows;
    weight_sum += r.weight;
    const uint32_t v = gcp_field(r, key[0]);
    // The shift drops the two low bits, and the odd multiplier spreads neighbours: 0x1000 lands in
    // slot 1024 and 0x1004 in slot 15793. Values that differ only in the low bits start at the
    // same slot but stay apart, because the full value is compared.
    const uint32_t h = (v >> 2) * 14769u;
    bool placed = false;
    // Nothing is removed while the table fills, so reaching an unused slot proves that the value
    // is not stored yet. The search gives up after 64 slots, which bounds the cost of a crowded
    // table.
    for (uint32_t p = 0; p < 64 && !placed; ++p) {
      const uint32_t s = (h + p) & (kSlots - 1);
      if (!used[s]) {
        used[s] = 1;
        values[s] = v;
        weights[s] = r.weight;
        placed = true;
      } else if (values[s] == v) {
        weights[s] += r.weight;
        placed = true;
      }
    }
    // Dropped weight is still part of weight_sum, so the shares refer to everything in range and
    // add up to less than 1 when drops is not 0.
    if (!placed) drops += r.weight;
  }
  size_t n = static_cast<size_t>(std::snprintf(
      text, size, "{%s,\"key\":\"%s\",\"rows\":%llu,\"weight\":%llu,\"drops\":%llu,\"top\":[", status, key, ull(rows),
      ull(weight_sum), ull(drops)));
  // Each pass picks the heaviest remaining slot and clears its used flag, so the table is consumed
  // and cannot be read afterwards. Equal weights go to the lower slot. With top=256 this is about
  // 4.2 million slot checks.
  for (long k = 0; k < top && n < size; ++k) {
    int64_t best = -1;
    for (uint32_t s = 0; s < kSlots; ++s)
      if (used[s] && (best < 0 || weights[s] > weights[best])) best = s;
    if (best < 0) break;
    n += static_cast<size_t>(std::snprintf(text + n, size - n, "%s{\"addr\":\"0x%08X\",\"weight\":%llu,\"share\":%.4f}",
                                           k ? "," : "", values[best], ull(weights[best]),
                                           share(weights[best], weight_sum)));
    used[best] = 0;
  }
  if (n < size) std::snprintf(text + n, size - n, "]}");
  debug_server_reply_append(text);
  std::free(values);
  std::free(weights);
  std::free(used);
  std::free(text);
}

// ---- parity transition and device traces ----

constexpr size_t kTraceText = 12582912;

bool same_dispatch(const TraceParityRecord& a, const TraceParityRecord& b) {
  // Only kind 0 records can match. Cycle, frame, pc and target are not compared, so records that
  // differ just in those still count as repeats.
  return a.kind == 0 && b.kind == 0 && a.tcb_word_a == b.tcb_word_a && a.tcb_word_b == b.tcb_word_b &&
         std::memcmp(a.watch_value, b.watch_value, sizeof a.watch_value) == 0;
}

// Closes a trace dump's list, sends it and frees both buffers.
void finish_trace_dump(char* text, size_t n, uint32_t emitted, void* recs) {
  // The text buffer must be kTraceText bytes long, and both pointers must come from malloc. The
  // caller gives up both and must not use them afterwards.
  std::snprintf(text + n, kTraceText - n, "],\"emitted\":%u}\n", emitted);
  debug_server_reply_append(text);
  std::free(recs);
  std::free(text);
}

// The ctl commands: a non-zero reset clears first, then arm 0 or 1 applies.
void reset_then_arm(const char* request, void (*clear)(void), void (*set_armed)(int)) {
  // With reset=1 and arm=1 the trace therefore starts empty. Other arm values change nothing, so a
  // request without either argument only reports the state.
  if (debug_cmd_int(request, "reset", 0) != 0) clear();
  const long arm = debug_cmd_int(request, "arm", -1);
  if (arm == 0 || arm == 1) set_armed(static_cast<int>(arm));
}

void cmd_parity_dump(int32_t id, const char* request) {
  const uint32_t count = static_cast<uint32_t>(debug_cmd_clamp(debug_cmd_int(request, "count", 131072), 131072));
  const bool collapse = debug_cmd_int(request, "transitions", 0) != 0;
  auto* recs = static_cast<TraceParityRecord*>(std::malloc(size_t{count} * sizeof(TraceParityRecord)));
  char* text = static_cast<char*>(std::malloc(kTraceText));
  if (!recs || !text) {
    std::free(recs);
    std::free(text);
    debug_server_reply_error(id, "oom");
    return;
  }
  const uint32_t got = trace_parity_copy_recent(recs, count);
  size_t n = static_cast<size_t>(std::snprintf(
      text, kTraceText, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"armed\":%d,\"frozen\":%d,\"count\":%u,\"entries\":[",
      id, ull(trace_parity_count()), trace_parity_armed(), trace_parity_frozen(), got));
  uint32_t emitted = 0, reps = 1;
  // The limit leaves at least 2048 bytes for one more entry and the closing text. When it ends the
  // loop early, emitted falls short of count.
  for (uint32_t i = 0; i < got && n < 12580865; ++i) {
    const TraceParityRecord& r = recs[i];
    // A run of equal neighbours is printed once, as its last record. For A A A B the first two A
    // records raise reps to 3, the third is printed with reps 3, and B follows with reps 1. The
    // check on i + 1 makes sure the final record is printed.
    if (collapse && i + 1 < got && same_dispatch(r, recs[i + 1])) {
      ++reps;
      continue;
    }
    const uint32_t* w = r.watch_value;
    const uint32_t* wp = r.last_write_pc;
    const uint64_t* wc = r.last_write_cycle;
    const uint32_t* wf = r.last_write_frame;
    const uint32_t* wt = r.last_write_tcb;
    // The names differ from the fields in places: epc prints tcb_word_a and state prints
    // tcb_word_b. The five arrays are written out with six values each, so a change in their
    // length must be made in the format and the arguments together.
    n += static_cast<size_t>(std::snprintf(
        text + n, kTraceText - n,
        "%s{\"seq\":%llu,\"frame\":%u,\"cycle\":%llu,\"reps\":%u,\"kind\":\"%s\",\"cur_tcb\":\"0x%08X\","
        "\"pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"epc\":\"0x%08X\",\"state\":\"0x%08X\","
        "\"target\":\"0x%08X\",\"w\":[\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\"],"
        "\"wwpc\":[\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\"],"
        "\"wwcy\":[%llu,%llu,%llu,%llu,%llu,%llu],\"wwf\":[%u,%u,%u,%u,%u,%u],"
        "\"wwt\":[\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\"]}",
        emitted ? "," : "", ull(r.seq), r.frame, ull(r.cycle), reps, trace_parity_kind_name(r.kind), r.tcb, r.pc,
        r.ra, r.sp, r.tcb_word_a, r.tcb_word_b, r.target, w[0], w[1], w[2], w[3], w[4], w[5], wp[0], wp[1], wp[2],
        wp[3], wp[4], wp[5], ull(wc[0]), ull(wc[1]), ull(wc[2]), ull(wc[3]), ull(wc[4]), ull(wc[5]), wf[0], wf[1],
        wf[2], wf[3], wf[4], wf[5], wt[0], wt[1], wt[2], wt[3], wt[4], wt[5]));
    ++emitted;
    reps = 1;
  }
  finish_trace_dump(text, n, emitted, recs);
}

void cmd_parity_ctl(int32_t id, const char* request) {
  reset_then_arm(request, trace_parity_clear, trace_parity_set_armed);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"armed\":%d,\"frozen\":%d,\"total\":%llu}\n", id,
                            trace_parity_armed(), trace_parity_frozen(), ull(trace_parity_count()));
}

uint64_t u64_arg(const char* request, const char* key, uint64_t def) {
  char text[32];
  if (!debug_server_arg(request, key, text, sizeof text)) return def;
  // Base 0 accepts decimal, 0x and leading-zero octal, so "0x10" is 16 and "010" is 8. Text
  // without digits gives 0, not def, which applies only when the argument is absent.
  return std::strtoull(text, nullptr, 0);
}

void cmd_devtrace_dump(int32_t id, const char* request) {
  const uint32_t count = static_cast<uint32_t>(debug_cmd_clamp(debug_cmd_int(request, "count", 65536), 1048576));
  const uint64_t cyc_lo = u64_arg(request, "cyc_lo", 0), cyc_hi = u64_arg(request, "cyc_hi", ~0ull);
  const long src = debug_cmd_int(request, "src", -1);
  auto* recs = static_cast<TraceDevRecord*>(std::malloc(size_t{count} * sizeof(TraceDevRecord)));
  char* text = static_cast<char*>(std::malloc(kTraceText));
  if (!recs || !text) {
    std::free(recs);
    std::free(text);
    debug_server_reply_error(id, "oom");
    return;
  }
  // The filters run after this copy, so count limits the records examined and not the matches. A
  // narrow cycle range may need a larger count to reach back far enough.
  const uint32_t got = trace_dev_copy_recent(recs, count);
  size_t n = static_cast<size_t>(std::snprintf(text, kTraceText,
                                               "{\"id\":%d,\"ok\":true,\"total\":%llu,\"armed\":%d,\"count\":%u,\"events\":[",
                                               id, ull(trace_dev_count()), trace_dev_armed(), got));
  uint32_t emitted = 0;
  // The limit leaves at least 256 bytes for an entry and the closing text, so a longer source name
  // or a new member has to be weighed against it.
  for (uint32_t i = 0; i < got && n < 12582657; ++i) {
    const TraceDevRecord& r = recs[i];
    // The cycle range is half open: cyc_lo=100 with cyc_hi=200 takes 100 to 199, so adjacent
    // ranges do not repeat an event.
    if (r.cycle < cyc_lo || r.cycle >= cyc_hi) continue;
    if (src >= 0 && r.source != static_cast<uint32_t>(src)) continue;
    n += static_cast<size_t>(std::snprintf(text + n, kTraceText - n,
                                           "%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"srcn\":%u,\"src\":\"%s\","
                                           "\"detail\":%u}",
                                           emitted ? "," : "", ull(r.seq), ull(r.cycle), r.frame, r.source,
                                           trace_dev_source_name(r.source), r.detail));
    ++emitted;
  }
  finish_trace_dump(text, n, emitted, recs);
}

void cmd_devtrace_ctl(int32_t id, const char* request) {
  reset_then_arm(request, trace_dev_clear, trace_dev_set_armed);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"armed\":%d,\"total\":%llu}\n", id, trace_dev_armed(),
                            ull(trace_dev_count()));
}

// ---- present latency and frame fingerprints ----

void cmd_latency(int32_t id, const char* request) {
  const int window = static_cast<int>(debug_cmd_int(request, "window", 240));
  const bool raw = debug_cmd_int(request, "raw", 0) != 0;
  const int count = static_cast<int>(debug_cmd_int(request, "count", 120));
  static char summary[2048];
  static char frames[16384];
  // Both buffers are static and still hold the last reply, so they are emptied before the
  // formatters run. Overlapping calls would share them.
  summary[0] = frames[0] = '\0';
  trace_latency_summary_json(summary, sizeof summary, window);
  if (!raw) {
    debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"summary\":%s}", id, summary[0] ? summary : "{}");
    return;
  }
  // The frame list is built only for raw requests, and count has no effect without raw.
  trace_latency_frames_json(frames, sizeof frames, count);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"summary\":%s,\"frames\":%s}", id, summary[0] ? summary : "{}",
                            frames[0] ? frames : "[]");
}

void cmd_frame_fingerprint(int32_t id, const char* request) {
  // This request is answered on its own: it arms the reset and returns without dumping, so count
  // and the frame bounds are ignored.
  if (debug_cmd_int(request, "reset_on_load", 0) != 0) {
    debug_fingerprint_arm_reset();
    debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"armed\":1}", id);
    return;
  }
  const long count = debug_cmd_clamp(debug_cmd_int(request, "count", 1024), kFingerprintCapacity);
  const long frame_lo = debug_cmd_int(request, "frame_lo", -1), frame_hi = debug_cmd_int(request, "frame_hi", -1);
  const uint64_t total = debug_fingerprint_count();
  const uint32_t available = total < kFingerprintCapacity ? static_cast<uint32_t>(total) : kFingerprintCapacity;
  // An entry needs at most 284 characters, so 320 per entry plus 512 for the header covers the
  // loop, which has no space check of its own.
  const size_t size = static_cast<size_t>(count) * 320 + 512;
  char* text = static_cast<char*>(std::malloc(size));
  if (!text) {
    debug_server_reply_error(id, "oom");
    return;
  }
  size_t n = static_cast<size_t>(std::snprintf(
      text, size, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%u,\"entries\":[", id, ull(total), available));
  // Until the ring has filled, the oldest record is in slot 0. After that it is in the slot the
  // next write will take: with three records more than the capacity, reading starts at slot 3 and
  // slots 0 to 2 come last.
  const uint32_t start = total < kFingerprintCapacity ? 0 : static_cast<uint32_t>(total % kFingerprintCapacity);
  long written = 0;
  // Reading from the oldest means that a small count returns the earliest matches. Raise frame_lo
  // to reach later ones.
  for (uint32_t k = 0; k < available && written < count; ++k) {
    DebugFingerprintRecord r{};
    if (!debug_fingerprint_get((start + k) % kFingerprintCapacity, &r)) continue;
    // The signed 64-bit copy keeps the comparisons with the signed bounds from turning unsigned.
    // Both bounds are inclusive, and a negative one is ignored.
    const long long f = r.frame;
    if ((frame_lo >= 0 && f < frame_lo) || (frame_hi >= 0 && f > frame_hi)) continue;
    const uint64_t* a = r.acc;
    n += static_cast<size_t>(std::snprintf(
        text + n, size - n,
        "%s{\"frame\":%u,\"wr\":\"0x%016llx\",\"pc\":\"0x%016llx\",\"wc\":%llu,\"ws\":\"0x%016llx\","
        "\"mmio\":\"0x%016llx\",\"mc\":%llu,\"sp\":\"0x%016llx\",\"sc\":%llu,\"qc\":%llu,\"cyc\":%llu}",
        written ? "," : "", r.frame, ull(a[0]), ull(a[1]), ull(a[2]), ull(a[3]), ull(a[4]), ull(a[5]), ull(a[6]),
        ull(a[7]), ull(a[8]), ull(r.cycle)));
    ++written;
  }
  std::snprintf(text + n, size - n, "]}\n");
  debug_server_reply_append(text);
  std::free(text);
}

}  // namespace

// Registration is the link between the command names and the file-local handlers, so a new handler
// stays unreachable until it gets a line here.
void app_debug_register_ring_commands(void) {
  debug_server_register("phase_profile", cmd_phase_profile);
  debug_server_register("phase_hot", cmd_phase_hot);
  debug_server_register("gcp_ring", cmd_gcp_ring);
  debug_server_register("parity_dump", cmd_parity_dump);
  debug_server_register("parity_ctl", cmd_parity_ctl);
  debug_server_register("devtrace_dump", cmd_devtrace_dump);
  debug_server_register("devtrace_ctl", cmd_devtrace_ctl);
  debug_server_register("latency", cmd_latency);
  debug_server_register("frame_fingerprint", cmd_frame_fingerprint);
}
