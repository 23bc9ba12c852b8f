// Cycle accounting and the event scheduler.
//
// Devices never advance themselves: each answers how many cycles remain to
// its next event and is told how many have elapsed. An event run steps all
// devices from the cycle they were last stepped to up to now, in the fixed
// device order, never stepping over the nearest event.
#include "core/sched.h"

#include <cstdio>
#include <cstdlib>

#include "core/core_links.h"
#include "core/irq.h"
#include "core/neighbours.h"
#include "diag/diag.h"

extern "C" {
// Variables the generated code reads and writes (declared in psx_runtime.h).
int32_t psx_sched_nest_depth = 0;
uint64_t psx_cycle_count = 0;
uint64_t psx_sched_deadline = 0;
uint32_t psx_sched_pending = 0;
uint32_t psx_sched_pending_limit = 0;
uint32_t* psx_sched_countdown = nullptr;
int32_t psx_sched_in_events = 0;
int32_t psx_sched_conservative = 0;
uint32_t psx_current_func = 0;
uint32_t psx_last_store_pc = 0;
uint32_t psx_last_bus_load_pc = 0;
uint32_t psx_last_store_addr = 0, psx_last_store_word = 0;
int32_t psx_cpu_load_delay_switch = -1;
int32_t psx_cpu_poll_proof_cycles = 0;
uint64_t psx_cpu_wq_ready = 0;
uint64_t psx_cpu_wq_dev_ready = 0;

uint32_t psx_cpu_wq_io_store_cycles(uint32_t phys, uint32_t width) {
  return psx_core_links.bus.store_cycles ? psx_core_links.bus.store_cycles(phys, width) : 0;
}
}

namespace {

constexpr uint64_t kDeadlineCap = PSX_SCHED_DEADLINE_CAP;
constexpr uint64_t kFrozenStep = PSX_SCHED_FROZEN_STEP;

struct DeviceSlot {
  PsxSchedEventQuery next_event;
  PsxSchedAdvance advance;
};

struct SchedState {
  uint64_t synced_cycle;
  int32_t frozen;
  int32_t speculating;
  uint8_t budget_mode;
  uint8_t budget_exhausted;
  uint64_t limit;
  uint64_t limit_start;
  PsxSchedStopFn stop;
  uint8_t override_active;
  uint64_t override_saved_cycle;
  uint32_t periodic_period;
  PsxSchedPeriodicFn periodic_fn;
  uint64_t periodic_next;
  uint64_t mark_64k;
  uint64_t mark_1m;
};

SchedState g_sched;
DeviceSlot g_devices[PSX_SCHED_SLOT_COUNT];

// The filled slots' functions packed in slot order, so the walks that run
// on every I/O access call only what is there.
struct DeviceCalls {
  PsxSchedEventQuery query[PSX_SCHED_SLOT_COUNT];
  int query_slot[PSX_SCHED_SLOT_COUNT];
  PsxSchedEventQuery by_slot[PSX_SCHED_SLOT_COUNT];  // null for an empty slot
  PsxSchedAdvance advance[PSX_SCHED_SLOT_COUNT];
  int queries;
  int advances;
  // The VBlank device paces itself at the end of each of its steps, so
  // after the first pace of an event run the one after each step repeats
  // it (the sample tick that follows it in the order changes nothing a pace
  // looks at).
  bool vblank_self_paced;
};
DeviceCalls g_calls;

// Kept answers: a slot that opts in is asked only when it reported a
// change, its last answer could not be kept, or time reached its kept
// cycle; otherwise the nearest kept cycle stands for it.
constexpr uint64_t kNoEventCycle = ~0ull;
struct CacheState {
  // Kept absolute device cycle; kNoEventCycle for none and for a slot whose
  // answer is not kept.
  uint64_t at[PSX_SCHED_SLOT_COUNT];
  int32_t mode[PSX_SCHED_SLOT_COUNT];
  uint32_t filled;    // slots with a query function
  uint32_t cached;    // filled slots that opted in
  uint32_t kept;      // cached slots whose answer is kept
  uint32_t dirty;     // slots that reported a change since they were asked
  uint64_t kept_min;  // nearest kept cycle, kNoEventCycle when none
  // The cycle the devices have been stepped to (psx_cycle_count while an
  // event run steps them); answers are relative to it.
  uint64_t device_time;
  int32_t check;
  int32_t check_abort;
  PsxSchedCacheStats stats;
  // The cycle before which a quiet sync may leave the devices alone as far
  // as the kept answers go (every answer kept, the nearest kept cycle and
  // the trace mark ahead, no checking or conservative stepping); 0 when
  // they do not allow it. Reports and the deadline are tested apart.
  uint64_t quiet_until;
};
static_assert(PSX_SCHED_SLOT_COUNT == 6, "one kept cycle a slot");
CacheState g_cache{{kNoEventCycle, kNoEventCycle, kNoEventCycle, kNoEventCycle, kNoEventCycle, kNoEventCycle},
                   {},
                   0,
                   0,
                   0,
                   0,
                   kNoEventCycle,
                   0,
                   0,
                   0,
                   {0, 0, 0, -1, 0},
                   0};

void drop_answers() { g_cache.dirty = ~0u; }

void refresh_quiet_until() {
  const uint32_t all = g_cache.filled;
  const bool kept_all = g_cache.cached == all && (g_cache.kept & all) == all;
  g_cache.quiet_until = kept_all && !g_cache.check && !psx_sched_conservative
                            ? (g_cache.kept_min < g_sched.mark_64k ? g_cache.kept_min : g_sched.mark_64k)
                            : 0;
}

inline void note_device_time(uint64_t t) { g_cache.device_time = t; }

void cache_mismatch(int slot, uint32_t kept, uint32_t fresh) {
  ++g_cache.stats.mismatches;
  g_cache.stats.last_mismatch_slot = slot;
  if (g_cache.check_abort) {
    std::fprintf(stderr, "scheduler: device slot %d kept next event %u cycles ahead, answers %u at cycle %llu\n", slot,
                 kept, fresh, static_cast<unsigned long long>(g_cache.device_time));
    std::abort();
  }
}

uint32_t plain_distance(uint32_t irq_mask) {
  uint32_t best = PSX_SCHED_NO_EVENT;
  for (int i = 0; i < g_calls.queries; ++i) {
    const uint32_t e = g_calls.query[i](irq_mask);
    if (e < best) best = e;
  }
  return best;
}

// Checking mode: every kept answer against a fresh one; the slots that
// differ.
uint32_t check_kept(uint32_t reused, uint64_t now) {
  uint32_t bad = 0;
  for (int i = 0; i < g_calls.queries; ++i) {
    const int slot = g_calls.query_slot[i];
    if (!(reused & (1u << slot))) continue;
    const uint32_t fresh = g_calls.query[i](0xFFFFFFFFu);
    const uint64_t at = g_cache.at[slot];
    const uint32_t kept = at == kNoEventCycle ? PSX_SCHED_NO_EVENT : static_cast<uint32_t>(at - now);
    if (fresh != kept) {
      cache_mismatch(slot, kept, fresh);
      bad |= 1u << slot;
    }
  }
  return bad;
}

// The nearest kept cycle: a slot whose answer is not kept holds no cycle.
inline uint64_t nearest_kept() {
  uint64_t m = g_cache.at[0];
  for (int slot = 1; slot < PSX_SCHED_SLOT_COUNT; ++slot)
    if (g_cache.at[slot] < m) m = g_cache.at[slot];
  return m;
}

// Nearest unfiltered event over the devices, asking only what must be asked.
// Only the slots whose answers are not kept are asked (in slot order); the
// kept ones stand as their absolute cycles.
uint32_t kept_distance() {
  const uint64_t now = g_cache.device_time;
  const uint32_t cached = g_cache.cached;
  if (psx_cycle_count != now || cached == 0) return plain_distance(0xFFFFFFFFu);
  uint32_t need = (g_cache.dirty | ~g_cache.kept) & cached;
  // An event came due: whatever it did may reach other devices too.
  if (g_cache.kept_min <= now) need = cached;
  const uint32_t plain = g_cache.filled & ~cached;
  if ((need | plain) == 0 && !g_cache.check) {
    ++g_cache.stats.hits;
    return g_cache.kept_min == kNoEventCycle ? PSX_SCHED_NO_EVENT : static_cast<uint32_t>(g_cache.kept_min - now);
  }
  uint32_t reused = cached & ~need;
  if (g_cache.check && reused) {
    const uint32_t bad = check_kept(reused, now);
    need |= bad;
    reused &= ~bad;
  }
  if (reused) ++g_cache.stats.hits;
  uint32_t best = PSX_SCHED_NO_EVENT;
  // Every slot outside need that is cached is reused, hence kept.
  uint32_t kept = reused;
  for (uint32_t ask = need | plain; ask != 0; ask &= ask - 1) {
    const int slot = __builtin_ctz(ask);
    const uint32_t bit = 1u << slot;
    const PsxSchedEventQuery query = g_calls.by_slot[slot];
    if (!(need & bit)) {  // not cached
      const uint32_t e = query(0xFFFFFFFFu);
      if (e < best) best = e;
      continue;
    }
    g_cache.dirty &= ~bit;
    const uint32_t e = query(0xFFFFFFFFu);
    ++g_cache.stats.queries;
    // A change reported inside the query leaves the answer unkept.
    const bool keep = !(g_cache.dirty & bit) &&
                      (e == PSX_SCHED_NO_EVENT || (g_cache.mode[slot] == PSX_SCHED_CACHE_ALL && e != 0));
    if (keep) {
      kept |= bit;
      g_cache.at[slot] = e == PSX_SCHED_NO_EVENT ? kNoEventCycle : now + e;
    } else {
      g_cache.at[slot] = kNoEventCycle;
      if (e < best) best = e;
    }
  }
  g_cache.kept = kept;
  const uint64_t kept_min = nearest_kept();
  g_cache.kept_min = kept_min;
  refresh_quiet_until();
  if (kept_min != kNoEventCycle && kept_min - now < best) best = static_cast<uint32_t>(kept_min - now);
  return best;
}

void pack_device_calls() {
  DeviceCalls c{};
  uint32_t cached = 0, filled = 0;
  for (int slot = 0; slot < PSX_SCHED_SLOT_COUNT; ++slot) {
    const DeviceSlot& d = g_devices[slot];
    if (d.next_event) {
      c.query_slot[c.queries] = slot;
      c.query[c.queries++] = d.next_event;
      c.by_slot[slot] = d.next_event;
      filled |= 1u << slot;
      if (g_cache.mode[slot] != PSX_SCHED_CACHE_OFF) cached |= 1u << slot;
    }
    if (d.advance) c.advance[c.advances++] = d.advance;
  }
  c.vblank_self_paced = g_devices[PSX_SCHED_SLOT_VBLANK].advance == psx_irq_vblank_advance;
  g_calls = c;
  g_cache.cached = cached;
  g_cache.filled = filled;
  g_cache.kept = 0;
  for (uint64_t& at : g_cache.at) at = kNoEventCycle;
  g_cache.kept_min = kNoEventCycle;
  g_cache.quiet_until = 0;
}

inline bool deadline_due() {
  return psx_sched_deadline == 0 || psx_cycle_count >= psx_sched_deadline;
}

// Limit test of a frozen run, after the counter moved past the deadline.
void frozen_limit_test() {
  if (g_sched.limit == 0 || psx_cycle_count - g_sched.limit_start <= g_sched.limit) return;
  if (g_sched.budget_mode) {
    g_sched.frozen = 0;
    g_sched.limit = 0;
    g_sched.budget_exhausted = 1;
    psx_sched_deadline = 0;  // the next charge catches the devices up
  } else {
    PsxSchedStopFn stop = g_sched.stop;
    g_sched.stop = nullptr;
    if (stop) stop(g_sched.limit);
  }
}

void frozen_deadline() {
  psx_sched_deadline = psx_cycle_count + kFrozenStep;
  frozen_limit_test();
}

// Steps counter and devices by s cycles in the device order.
void advance_devices(uint32_t s) {
  psx_cycle_count += s;
  note_device_time(psx_cycle_count);
  for (int i = 0; i < g_calls.advances; ++i) g_calls.advance[i](s);
}

// Commit of n cycles (the pending batch folded in first).
void commit(uint32_t n) {
  uint32_t p = psx_sched_pending;
  if (p != 0) {
    psx_sched_pending = 0;
    psx_sched_pending_limit = 0;
    if (static_cast<uint32_t>(n + p) < n) {
      psx_cycle_count += p;
      if (!psx_sched_in_events && deadline_due()) psx_sched_run_events();
    } else {
      n += p;
      if (n == 0) return;
    }
  }
  if (psx_dispatch_replay_mode || psx_sched_conservative || g_sched.frozen) {
    psx_sched_step_cycles(n);
    return;
  }
  psx_cycle_count += n;
  if (!psx_sched_in_events && deadline_due()) psx_sched_run_events();
}

// n scaled by the 16.16 cycle scale, the fraction carried.
uint32_t scale_cycles(uint32_t n) {
  if (psx_cycle_scale == 0x10000) return n;
  uint64_t t = static_cast<uint64_t>(n) * psx_cycle_scale + psx_cycle_scale_rem;
  psx_cycle_scale_rem = static_cast<uint16_t>(t & 0xFFFF);
  return static_cast<uint32_t>(t >> 16);
}

}  // namespace

extern "C" {

void psx_sched_register_device(int slot, PsxSchedEventQuery next_event, PsxSchedAdvance advance) {
  if (slot < 0 || slot >= PSX_SCHED_SLOT_COUNT) return;
  g_devices[slot].next_event = next_event;
  g_devices[slot].advance = advance;
  // A new device function keeps nothing until it opts in again.
  g_cache.mode[slot] = PSX_SCHED_CACHE_OFF;
  g_cache.dirty |= 1u << slot;
  pack_device_calls();
}

void psx_sched_set_device_cache(int slot, int mode) {
  if (slot < 0 || slot >= PSX_SCHED_SLOT_COUNT) return;
  g_cache.mode[slot] = mode == PSX_SCHED_CACHE_ALL || mode == PSX_SCHED_CACHE_IDLE ? mode : PSX_SCHED_CACHE_OFF;
  g_cache.dirty |= 1u << slot;
  pack_device_calls();
}

void psx_sched_device_changed(int slot) {
  if (slot >= 0 && slot < PSX_SCHED_SLOT_COUNT) g_cache.dirty |= 1u << slot;
}

void psx_sched_devices_changed(void) { drop_answers(); }

void psx_sched_set_cache_check(int32_t on, int32_t abort_on_mismatch) {
  g_cache.check = on ? 1 : 0;
  g_cache.check_abort = on && abort_on_mismatch ? 1 : 0;
  refresh_quiet_until();
}

PsxSchedCacheStats psx_sched_cache_stats(void) { return g_cache.stats; }

void psx_sched_unregister_device(int slot) { psx_sched_register_device(slot, nullptr, nullptr); }

void psx_sched_reset(void) {
  if (psx_sched_countdown) *psx_sched_countdown = 0;
  psx_sched_countdown = nullptr;
  psx_cycle_count = 0;
  psx_cpu_wq_ready = 0;
  psx_cpu_wq_dev_ready = 0;
  psx_sched_deadline = 0;
  psx_sched_pending = 0;
  psx_sched_pending_limit = 0;
  psx_sched_in_events = 0;
  psx_sched_nest_depth = 0;
  uint32_t period = g_sched.periodic_period;
  PsxSchedPeriodicFn fn = g_sched.periodic_fn;
  g_sched = SchedState{};
  g_sched.periodic_period = period;  // installed by the diagnostics; only its next cycle resets
  g_sched.periodic_fn = fn;
  note_device_time(0);
  drop_answers();
  g_cache.stats = PsxSchedCacheStats{0, 0, 0, -1, 0};
}

void psx_sched_read_env(void) {
  const char* v = std::getenv("PSX_EVENT_STEP_CONSERVATIVE");
  psx_sched_conservative = (v && v[0] == '1') ? 1 : 0;
  refresh_quiet_until();
  const char* c = std::getenv("PSX_SCHED_CACHE_CHECK");
  if (c && c[0] == '1') psx_sched_set_cache_check(1, 1);
}

void psx_sched_add_cycles(uint32_t n) { commit(n); }

void psx_sched_flush_pending(void) {
  uint32_t* cd = psx_sched_countdown;
  if (cd && *cd != 0) {
    uint32_t v = *cd;
    *cd = 0;
    psx_sched_countdown = nullptr;
    commit(v);
    psx_sched_countdown = cd;
  }
  if (psx_sched_pending != 0) {
    uint32_t p = psx_sched_pending;
    psx_sched_pending = 0;
    psx_sched_pending_limit = 0;
    commit(p);
  }
}

void psx_sched_step_cycles(uint32_t n) {
  if (psx_dispatch_replay_mode) {
    if (g_sched.override_active) psx_cycle_count += n;
    return;
  }
  if (n == 0) return;
  if (g_sched.frozen) {
    psx_cycle_count += n;
    if (psx_cycle_count < psx_sched_deadline) return;
    frozen_deadline();
    return;
  }
  if (psx_sched_conservative) {
    psx_irq_vblank_pace();
    while (n-- > 0) {
      advance_devices(1);
      psx_irq_vblank_pace();
    }
    g_sched.synced_cycle = psx_cycle_count;
    note_device_time(psx_cycle_count);
    psx_sched_deadline = 0;
    return;
  }
  psx_cycle_count += n;
  if (!psx_sched_in_events && deadline_due()) psx_sched_run_events();
}

uint64_t psx_sched_now(void) {
  uint64_t now = psx_cycle_count + psx_sched_pending;
  if (psx_sched_countdown) now += *psx_sched_countdown;
  return now;
}

uint64_t psx_sched_synced_cycle(void) { return g_sched.synced_cycle; }

uint64_t psx_sched_device_cycle(void) { return g_cache.device_time; }

uint32_t psx_sched_next_event_distance(uint32_t irq_mask) {
  if (irq_mask == 0xFFFFFFFFu) return kept_distance();
  return plain_distance(irq_mask);
}

void psx_sched_run_events(void) {
  if (g_sched.frozen) {
    frozen_deadline();
    return;
  }
  if (psx_sched_in_events) return;
  psx_sched_in_events = 1;
  const uint64_t target = psx_cycle_count;
  if (g_sched.synced_cycle < target) {
    psx_cycle_count = g_sched.synced_cycle;
    psx_irq_vblank_pace();
    for (;;) {
      if (psx_cycle_count >= target) break;
      uint32_t e = psx_sched_next_event_distance(0xFFFFFFFFu);
      if (e == 0) e = 1;
      uint64_t r = target - psx_cycle_count;
      uint32_t s = r < e ? static_cast<uint32_t>(r) : e;
      if (s == 0) s = 1;
      if (s > 1 && e == s) {
        advance_devices(s - 1);
        advance_devices(1);
      } else {
        advance_devices(s);
      }
      if (!g_calls.vblank_self_paced) psx_irq_vblank_pace();
    }
    g_sched.synced_cycle = target;
  }
  if (g_sched.periodic_period != 0 && g_sched.periodic_fn) {
    const uint64_t period = g_sched.periodic_period;
    if (g_sched.periodic_next == 0 || g_sched.periodic_next - 1 >= target + period) {
      g_sched.periodic_next = target + period;
    } else if (target >= g_sched.periodic_next) {
      uint64_t c = (target - g_sched.periodic_next) / period + 1;
      g_sched.periodic_next += period * c;
      g_sched.periodic_fn(target, c > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(c));
    }
  }
  psx_sched_update_deadline();
  psx_sched_in_events = 0;
  if (target >= g_sched.mark_64k) {
    g_sched.mark_64k = target + 0x10000;
    refresh_quiet_until();
    trace_sched_hook();
  }
  if (target >= g_sched.mark_1m) g_sched.mark_1m = target + 0x100000;
}

uint32_t psx_sched_update_deadline(void) {
  uint32_t e = psx_sched_next_event_distance(0xFFFFFFFFu);
  if (e == 0) e = 1;
  uint64_t d = e < kDeadlineCap ? e : kDeadlineCap;
  if (g_sched.periodic_period != 0 && g_sched.periodic_next > psx_cycle_count &&
      g_sched.periodic_next - psx_cycle_count < d)
    d = g_sched.periodic_next - psx_cycle_count;
  psx_sched_deadline = psx_cycle_count + d;
  return static_cast<uint32_t>(d);
}

uint32_t psx_sched_cycles_to_next_event(void) {
  uint32_t e = psx_sched_next_event_distance(nb_irq_mask());
  return e == 0 ? 1 : e;
}

void psx_sched_sync(void) {
  if (psx_sched_pending != 0 || (psx_sched_countdown && *psx_sched_countdown != 0)) psx_sched_flush_pending();
  if (g_sched.frozen) {
    frozen_deadline();
    return;
  }
  if (g_sched.synced_cycle == psx_cycle_count)
    psx_sched_update_deadline();
  else
    psx_sched_run_events();
}

int32_t psx_sched_lazy_sync_enabled = 1;

}  // extern "C"

namespace {
// Pending cycles committed; whether no event can be due by now, so that the
// devices may stay where they are (see psx_sched_sync_quiet).
inline bool commit_quiet() {
  if (psx_sched_pending != 0 || (psx_sched_countdown && *psx_sched_countdown != 0)) psx_sched_flush_pending();
  // No event can come due short of the deadline while every answer it was
  // computed from still stands (kept, nothing reported since): stepping the
  // devices up to now would only move their time, which the next event run
  // does as well. The VBlank pace at the head of a run has nothing to do
  // either (a kept VBlank answer is short of the period; serial traffic
  // comes only from register accesses and steps, both of which leave an
  // answer unkept), and the trace mark is left to a full run.
  // (The checking mode compares every kept answer with a fresh one at each
  // sync: it takes the full path.)
  if (__builtin_expect(psx_cycle_count < psx_sched_deadline && psx_cycle_count < g_cache.quiet_until &&
                           (g_cache.dirty & g_cache.filled) == 0 && psx_sched_lazy_sync_enabled && !g_sched.frozen &&
                           !psx_sched_in_events && !psx_sched_conservative && !psx_dispatch_replay_mode,
                       1)) {
    ++g_cache.stats.quiet_syncs;
    return true;
  }
  return false;
}
}  // namespace

extern "C" {

void psx_sched_sync_quiet(void) {
  if (!commit_quiet()) psx_sched_sync();
}

uint32_t psx_sched_sync_quiet_lag(void) {
  if (commit_quiet()) return static_cast<uint32_t>(psx_cycle_count - g_sched.synced_cycle);
  psx_sched_sync();
  return 0;
}

uint32_t psx_sched_held_room(void) {
  if (g_sched.frozen || psx_sched_in_events || psx_sched_conservative || psx_dispatch_replay_mode ||
      psx_sched_pending != 0 || (psx_sched_countdown && *psx_sched_countdown != 0) || psx_sched_deadline == 0 ||
      psx_cycle_count >= psx_sched_deadline || g_sched.synced_cycle != psx_cycle_count ||
      g_sched.mark_64k <= psx_cycle_count)
    return 0;
  uint64_t h = psx_sched_deadline;
  if (g_sched.mark_64k < h) h = g_sched.mark_64k;
  const uint64_t room = h - psx_cycle_count;
  return room < 0xFFFFFFFFull ? static_cast<uint32_t>(room) : 0xFFFFFFFFu;
}

uint64_t psx_sched_quiet_horizon(void) {
  const uint32_t all = g_cache.filled;
  if (!psx_sched_lazy_sync_enabled || g_cache.check || g_cache.cached != all || (g_cache.kept & all) != all ||
      (g_cache.dirty & all) != 0 || g_sched.frozen || psx_sched_in_events || psx_sched_conservative ||
      psx_dispatch_replay_mode || psx_sched_deadline == 0)
    return 0;
  // (The trace mark is passed: its hook runs at the first event run after
  // it either way.)
  uint64_t h = g_cache.kept_min;
  if (g_sched.periodic_period != 0 && g_sched.periodic_next < h) h = g_sched.periodic_next;
  return h;
}

void psx_sched_resync_after_load(PsxCpuContext* ctx) {
  if (psx_sched_countdown) *psx_sched_countdown = 0;
  psx_sched_countdown = nullptr;
  psx_sched_pending = 0;
  psx_sched_pending_limit = 0;
  psx_sched_nest_depth = 0;
  g_sched.synced_cycle = psx_cycle_count;
  note_device_time(psx_cycle_count);
  drop_answers();
  psx_sched_deadline = 0;
  psx_sched_in_events = 0;
  psx_sched_idle_skip_reset();
  if (ctx) {
    ctx->hilo_ready_cycle = psx_cycle_count;
    ctx->gte_ready_cycle = psx_cycle_count;
    psx_cpu_wq_ready = psx_cycle_count;
    psx_cpu_wq_dev_ready = psx_cycle_count;
    for (uint8_t& c : ctx->load_overlap) c = 0;
    ctx->overlap_index = 0;
    ctx->last_load_reg = PSX_REG_NONE;
    ctx->pending_load_reg = PSX_REG_NONE;
  }
  nb_after_state_load();
}

void psx_sched_rearm(void) {
  // The batch charged since the last event run holds no device event (its
  // limit kept it short of the deadline): it joins the counter without a run.
  psx_cycle_count += psx_sched_pending;
  psx_sched_pending = 0;
  psx_sched_pending_limit = 0;
  psx_sched_deadline = 0;
}

void psx_sched_handler_frame_closing(void) {
  // Replay and conservative stepping never leave a due VBlank out of the
  // deadline (charges do not run events, or every cycle runs them).
  if (g_sched.frozen || psx_dispatch_replay_mode || psx_sched_conservative || psx_irq_vblank_cycles_left() != 0)
    return;
  psx_sched_rearm();
  if (!psx_sched_in_events && g_sched.synced_cycle < psx_cycle_count) psx_sched_run_events();
  psx_sched_deadline = 0;
}

void psx_sched_set_periodic(uint32_t period, PsxSchedPeriodicFn callback) {
  g_sched.periodic_period = callback ? period : 0;
  g_sched.periodic_fn = period ? callback : nullptr;
  g_sched.periodic_next = 0;
}

// ---- Frozen runs ----------------------------------------------------------------

static void fill_snapshot(PsxSchedSnapshot* s) {
  *s = PsxSchedSnapshot{};
  s->cycle = psx_cycle_count;
  s->deadline = psx_sched_deadline;
  s->pending = psx_sched_pending;
  s->pending_limit = psx_sched_pending_limit;
  s->countdown = psx_sched_countdown;
  s->countdown_value = psx_sched_countdown ? *psx_sched_countdown : 0;
  s->in_events = psx_sched_in_events;
  s->nest_depth = psx_sched_nest_depth;
  s->scale_rem = psx_cycle_scale_rem;
  PsxSchedScaleRecord rec;
  psx_sched_scale_save(&rec);
  s->mod_gate_open = static_cast<int32_t>(rec.mod_gate_open);
  s->ram_gate_matching = static_cast<int32_t>(rec.ram_gate_matching);
}

static void begin_frozen(PsxSchedSnapshot* snap, uint64_t limit) {
  fill_snapshot(snap);
  psx_sched_pending = 0;
  psx_sched_pending_limit = 0;
  psx_sched_countdown = nullptr;
  psx_sched_in_events = 0;
  g_sched.limit_start = psx_cycle_count;
  g_sched.limit = limit;
  g_sched.frozen = 1;
  psx_sched_deadline = psx_cycle_count + kFrozenStep;
}

static void restore_batch(const PsxSchedSnapshot* s) {
  psx_sched_pending = s->pending;
  psx_sched_pending_limit = s->pending_limit;
  psx_sched_countdown = s->countdown;
  if (s->countdown) *s->countdown = s->countdown_value;
  psx_sched_in_events = s->in_events;
  psx_sched_nest_depth = s->nest_depth;
}

int32_t psx_sched_speculate_begin(PsxSchedSnapshot* snap, uint64_t limit, PsxSchedStopFn stop) {
  if (!snap || g_sched.frozen) return 0;
  begin_frozen(snap, limit);
  g_sched.stop = stop;
  g_sched.speculating = 1;
  g_sched.budget_mode = 0;
  return 1;
}

void psx_sched_speculate_end(const PsxSchedSnapshot* snap) {
  g_sched.speculating = 0;
  g_sched.frozen = 0;
  g_sched.stop = nullptr;
  g_sched.limit = 0;
  drop_answers();  // a rolled-back run may have touched device state
  if (!snap) return;
  psx_cycle_count = snap->cycle;
  psx_sched_deadline = snap->deadline;
  restore_batch(snap);
  PsxSchedScaleRecord rec{snap->scale_rem, static_cast<uint32_t>(snap->mod_gate_open),
                          static_cast<uint32_t>(snap->ram_gate_matching)};
  psx_sched_scale_restore(&rec);
}

int32_t psx_sched_budget_begin(PsxSchedSnapshot* snap, uint64_t limit) {
  if (!snap || g_sched.frozen) return 0;
  begin_frozen(snap, limit);
  g_sched.stop = nullptr;
  g_sched.budget_mode = 1;
  g_sched.budget_exhausted = 0;
  return 1;
}

uint64_t psx_sched_budget_used(void) {
  if (!g_sched.budget_mode) return 0;
  return psx_cycle_count + psx_sched_pending - g_sched.limit_start;
}

int32_t psx_sched_budget_end(const PsxSchedSnapshot* snap) {
  const bool exhausted = g_sched.budget_exhausted != 0;
  g_sched.budget_mode = 0;
  g_sched.budget_exhausted = 0;
  g_sched.frozen = 0;
  g_sched.limit = 0;
  drop_answers();
  if (!snap) return 0;
  restore_batch(snap);
  if (!exhausted) {
    psx_cycle_count = snap->cycle;
    psx_sched_deadline = snap->deadline;
  }
  return exhausted ? 0 : 1;
}

int32_t psx_sched_frozen(void) { return g_sched.frozen; }
int32_t psx_sched_speculating(void) { return g_sched.speculating; }

int32_t psx_sched_cycle_override_begin(uint64_t cycle) {
  if (!psx_dispatch_replay_mode || g_sched.override_active) return 0;
  g_sched.override_saved_cycle = psx_cycle_count;
  psx_cycle_count = cycle;
  g_sched.override_active = 1;
  return 1;
}

uint64_t psx_sched_cycle_override_end(void) {
  uint64_t overridden = psx_cycle_count;
  if (g_sched.override_active) {
    psx_cycle_count = g_sched.override_saved_cycle;
    g_sched.override_active = 0;
  }
  return overridden;
}

// ---- CPU latency interlocks -------------------------------------------------------

uint32_t psx_cpu_mult_latency(int32_t x) {
  uint32_t u = static_cast<uint32_t>(x) ^ static_cast<uint32_t>(x >> 31);
  return psx_mul_cycles(u);
}

uint32_t psx_cpu_multu_latency(uint32_t x) { return psx_mul_cycles(x); }

uint64_t psx_cpu_muldiv_start(PsxCpuContext* ctx, uint32_t n) {
  psx_sched_flush_pending();
  n = scale_cycles(n);
  ctx->hilo_ready_cycle = psx_cycle_count + n;
  return ctx->hilo_ready_cycle;
}

void psx_cpu_muldiv_wait(PsxCpuContext* ctx) {
  psx_sched_flush_pending();
  if (psx_cycle_count >= ctx->hilo_ready_cycle) return;
  uint64_t d = ctx->hilo_ready_cycle - psx_cycle_count;
  if (d == 1) {
    ctx->hilo_ready_cycle -= 1;
    return;
  }
  uint8_t& ov = ctx->load_overlap[ctx->overlap_index];
  ov = d >= ov ? 0 : static_cast<uint8_t>(ov - d);
  psx_sched_add_cycles(static_cast<uint32_t>(d));
}

void psx_cpu_gte_wait(PsxCpuContext* ctx) {
  psx_sched_flush_pending();
  if (psx_cycle_count < ctx->gte_ready_cycle)
    psx_sched_add_cycles(static_cast<uint32_t>(ctx->gte_ready_cycle - psx_cycle_count));
}

void psx_cpu_gte_wait_result(PsxCpuContext* ctx, uint8_t reg) {
  psx_sched_flush_pending();
  if (psx_cycle_count < ctx->gte_ready_cycle) {
    uint32_t d = static_cast<uint32_t>(ctx->gte_ready_cycle - psx_cycle_count);
    psx_sched_add_cycles(d);
    ctx->pending_load_overlap = d;
  } else {
    ctx->pending_load_overlap = 0;
  }
  ctx->pending_load_reg = reg;
}

uint32_t psx_cpu_gte_op_cycles(uint32_t cmd) {
  switch (cmd & 0x3F) {
    case 0x00: case 0x01: return 14;
    case 0x06: return 7;
    case 0x0C: return 5;
    case 0x10: case 0x11: case 0x12: return 7;
    case 0x13: return 18;
    case 0x14: return 12;
    case 0x16: return 43;
    case 0x1A: return 7;
    case 0x1B: return 16;
    case 0x1C: return 10;
    case 0x1E: return 13;
    case 0x20: return 29;
    case 0x28: return 4;
    case 0x29: return 7;
    case 0x2A: return 16;
    case 0x2D: case 0x2E: return 4;
    case 0x30: return 22;
    case 0x3D: case 0x3E: return 4;
    case 0x3F: return 38;
    default: return 0;
  }
}

uint64_t psx_cpu_gte_start(PsxCpuContext* ctx, uint32_t n) {
  psx_cpu_gte_wait(ctx);
  n = scale_cycles(n);
  ctx->gte_ready_cycle = psx_cycle_count + n;
  return ctx->gte_ready_cycle;
}

}  // extern "C"
