/*
 * Samples the emulation thread's execution phase roughly once a millisecond into a ring of
 * per-second counters, and counts guest pcs in two fixed-size hash tables. The start call launches
 * one detached thread; its loop passes the current second of the monotonic clock to the sample
 * step, which asks the diag links for the phase. The profile reader derives its seconds from the
 * same clock, so its bucket indexes match those of the writer. A static pc stored by the setter is
 * what the sampler charges to the static table.
 */
#include "diag/phase_sampler.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "diag/crash.h"
#include "diag/diag_links.h"
#include "diag/ring_json.h"
#include "psx_runtime.h"

namespace {

PhaseBuckets g_buckets;
HotPcTable g_hot_static;
HotPcTable g_hot_native;
uint32_t g_static_pc = 0;
std::atomic<bool> g_sampler_started{false};

uint64_t ms_tick() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

extern "C" {

// Open addressing with linear probing: a pc may sit in any of the 16 slots from its home, wrapping
// at the table's end. Word-aligned pcs are divided by 4 first, and the odd multiplier gives 4096
// consecutive instruction words distinct homes. For example 0x80010004 has home 2481 and
// 0x80010008 has 4962 % 4096 = 866.
void hot_pc_record(HotPcTable* t, uint32_t pc) {
  if (!t || pc == 0) return;
  const uint32_t home = static_cast<uint32_t>((pc / 4) * 2481u) % kHotPcSlots;
  for (uint32_t i = 0; i < kHotPcProbes; ++i) {
    const uint32_t s = (home + i) % kHotPcSlots;
    if (t->pc[s] == pc) {
      ++t->count[s];
      return;
    }
    // Zero marks a free slot, which is why pc 0 is refused above. Entries are never removed
    // singly, so a free slot proves that the pc is not stored further along.
    if (t->pc[s] == 0) {
      t->pc[s] = pc;
      t->count[s] = 1;
      return;
    }
  }
  // All 16 probed slots belong to other pcs; the hit is counted here and its pc is lost.
  ++t->overflow;
}

void phase_sampler_sample(uint64_t second) {
  PhaseBuckets& b = g_buckets;
  const uint32_t i = static_cast<uint32_t>(second % kPhaseBuckets);
  // The stored second tells whether the bucket is current. Second 70 maps to slot 6, where second
  // 6 may still be, so the counters are cleared before use; the running totals are kept.
  if (b.second[i] != second) {
    b.second[i] = second;
    b.samples[i] = b.interp[i] = b.native[i] = b.stat[i] = b.gpu[i] = b.exc[i] = 0;
  }
  ++b.samples[i];
  ++b.totals[0];
  const DiagRingLinks& l = diag_ring_links();
  // A missing link reads as phase 0, which raises the sample counts alone.
  switch (l.dispatch_phase ? l.dispatch_phase() : 0) {
    case 1:
      ++b.interp[i];
      ++b.totals[1];
      break;
    case 2:
      ++b.native[i];
      ++b.totals[2];
      hot_pc_record(&g_hot_native, l.overlay_native_pc ? l.overlay_native_pc() : 0);
      break;
    case 3:
      ++b.stat[i];
      ++b.totals[3];
      hot_pc_record(&g_hot_static, g_static_pc);
      break;
    // The GPU phase has no running total, so the three phase totals can add up to less than
    // totals[0].
    case 4:
      ++b.gpu[i];
      break;
    default:
      break;
  }
  // Counted on top of the phase, so a sample can appear both here and in a phase counter.
  if (l.exc_in_handler && l.exc_in_handler() != 0) ++b.exc[i];
}

void debug_server_phase_sampler(void) {
  for (;;) {
    timespec d{0, 1000000};
    nanosleep(&d, nullptr);
    phase_sampler_sample(ms_tick() / 1000);
  }
}

void debug_server_phase_sampler_start(void) {
  // The exchange returns the previous value, so just one caller gets past it, even when several
  // race.
  if (g_sampler_started.exchange(true)) return;
  std::thread(debug_server_phase_sampler).detach();
}

void trace_static_pc_set(uint32_t pc) { g_static_pc = pc; }
uint32_t trace_static_pc(void) { return g_static_pc; }

uint32_t trace_ctx_ra(void) {
  const PsxCpuContext* c = crash_cpu_context();
  return c ? c->gpr[31] : 0;
}

uint32_t trace_ctx_sp(void) {
  const PsxCpuContext* c = crash_cpu_context();
  return c ? c->gpr[29] : 0;
}

const HotPcTable* phase_hot_table(int native) { return native ? &g_hot_native : &g_hot_static; }
const PhaseBuckets* phase_buckets(void) { return &g_buckets; }

void phase_sampler_reset(void) {
  std::memset(&g_buckets, 0, sizeof g_buckets);
  std::memset(&g_hot_static, 0, sizeof g_hot_static);
  std::memset(&g_hot_native, 0, sizeof g_hot_native);
}

int phase_profile_json(char* buf, int len, int seconds) {
  if (seconds <= 0) seconds = 10;
  if (seconds > static_cast<int>(kPhaseBuckets)) seconds = kPhaseBuckets;
  const PhaseBuckets& b = g_buckets;
  RingJson j(buf, len);
  char head[256];
  std::snprintf(head, sizeof head, "{\"total\":%llu,\"interp\":%llu,\"native\":%llu,\"static\":%llu,\"seconds\":[",
                static_cast<unsigned long long>(b.totals[0]), static_cast<unsigned long long>(b.totals[1]),
                static_cast<unsigned long long>(b.totals[2]), static_cast<unsigned long long>(b.totals[3]));
  j.open(head);
  const uint64_t now = ms_tick() / 1000;
  for (int k = 0; k < seconds; ++k) {
    // Stops before the subtraction below would wrap around zero.
    if (now < static_cast<uint64_t>(k)) break;
    const uint64_t sec = now - static_cast<uint64_t>(k);
    const uint32_t i = static_cast<uint32_t>(sec % kPhaseBuckets);
    // Skips seconds that were not sampled or whose slot now holds another second.
    if (b.second[i] != sec) continue;
    char e[256];
    std::snprintf(e, sizeof e,
                  "{\"second\":%llu,\"samples\":%u,\"interp\":%u,\"native\":%u,\"static\":%u,\"gpu\":%u,\"exc\":%u}",
                  static_cast<unsigned long long>(sec), b.samples[i], b.interp[i], b.native[i], b.stat[i], b.gpu[i],
                  b.exc[i]);
    if (!j.entry(e)) break;
  }
  return j.close("]}");
}

int phase_hot_json(char* buf, int len, int native, int n) {
  if (n <= 0) n = 32;
  const HotPcTable& t = native ? g_hot_native : g_hot_static;
  // Static scratch space shared between calls, so calls must not overlap.
  static uint32_t order[kHotPcSlots];
  uint32_t used = 0;
  for (uint32_t s = 0; s < kHotPcSlots; ++s)
    if (t.pc[s]) order[used++] = s;
  const uint32_t k = std::min<uint32_t>(used, static_cast<uint32_t>(n));
  // Orders just the k largest counts; the rest of the used slots stay unsorted.
  std::partial_sort(order, order + k, order + used, [&](uint32_t a, uint32_t b) { return t.count[a] > t.count[b]; });
  RingJson j(buf, len);
  char head[128];
  std::snprintf(head, sizeof head, "{\"table\":\"%s\",\"used\":%u,\"overflow\":%llu,\"pcs\":[",
                native ? "native" : "static", used, static_cast<unsigned long long>(t.overflow));
  j.open(head);
  for (uint32_t i = 0; i < k; ++i) {
    char e[96];
    std::snprintf(e, sizeof e, "{\"pc\":\"0x%08X\",\"count\":%llu}", t.pc[order[i]],
                  static_cast<unsigned long long>(t.count[order[i]]));
    if (!j.entry(e)) break;
  }
  return j.close("]}");
}

}  // extern "C"
