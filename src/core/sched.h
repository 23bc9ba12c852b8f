// Guest time: the 64-bit cycle counter of the 33.8688 MHz CPU clock, the
// event scheduler that steps the timed devices, frozen runs (speculation and
// cycle budgets), the CPU latency interlocks, the guest cycle scale and the
// idle skip. The variables translated code touches directly are declared in
// psx_runtime.h.
#pragma once
#include <cstdint>

#include "psx_runtime.h"

extern "C" {

// ---- Device table --------------------------------------------------------
// One fixed slot per timed device, stepped in this order. Each device's init
// fills its slot; an empty slot never has an event and is never advanced.
enum PsxSchedSlot {
  PSX_SCHED_SLOT_SIO = 0,
  PSX_SCHED_SLOT_CDROM,
  PSX_SCHED_SLOT_DMA,
  PSX_SCHED_SLOT_TIMERS,
  PSX_SCHED_SLOT_VBLANK,
  PSX_SCHED_SLOT_SAMPLE_TICK,
  PSX_SCHED_SLOT_COUNT
};
#define PSX_SCHED_NO_EVENT 0xFFFFFFFFu
// The farthest deadline: with no device event nearer, event runs still come
// this often (they bound how far device state may lag the CPU's time). Far
// enough apart that a CPU-bound stretch runs on in the fast path.
#define PSX_SCHED_DEADLINE_CAP 0x40000u
// A frozen run (speculation, a call's budget) tests its limit this often.
#define PSX_SCHED_FROZEN_STEP 0x4000u

// Cycles to the device's next event (PSX_SCHED_NO_EVENT = none). irq_mask
// selects the interrupt sources that count: 0xFFFFFFFF = every source, else
// the bits of I_MASK (the device answers for its own interrupt bits).
typedef uint32_t (*PsxSchedEventQuery)(uint32_t irq_mask);
// The device's time moves on by n cycles.
typedef void (*PsxSchedAdvance)(uint32_t cycles);

void psx_sched_register_device(int slot, PsxSchedEventQuery next_event, PsxSchedAdvance advance);
void psx_sched_unregister_device(int slot);

// ---- Cached next-event answers ----------------------------------------------
// A device that opts in has its unfiltered answer (irq_mask 0xFFFFFFFF) kept
// as an absolute device cycle and reused until the device says its answer
// may have changed, or time reaches it. PSX_SCHED_CACHE_ALL keeps every
// answer: the device promises that, short of the answered cycle, only its
// own changes (which it reports) move its event. PSX_SCHED_CACHE_IDLE keeps
// only "no event" answers: the device reports whatever can arm an event.
// A device refuses to have one answer kept by reporting a change inside its
// query. Registering a slot and loading state drop its kept answer.
enum PsxSchedCacheMode { PSX_SCHED_CACHE_OFF = 0, PSX_SCHED_CACHE_ALL, PSX_SCHED_CACHE_IDLE };
void psx_sched_set_device_cache(int slot, int mode);
// The device's next-event answer may have changed: drop the kept one.
void psx_sched_device_changed(int slot);
// Drops every kept answer.
void psx_sched_devices_changed(void);
// Checking mode: every kept answer that is reused is compared with a fresh
// query; a difference is counted, the fresh answer used, and with abort set
// (PSX_SCHED_CACHE_CHECK=1 at start-up) the run stops with a message.
void psx_sched_set_cache_check(int32_t on, int32_t abort_on_mismatch);
struct PsxSchedCacheStats {
  uint64_t hits;     // unfiltered asks that reused at least one kept answer
  uint64_t queries;  // asks of opted-in devices
  uint64_t mismatches;
  int32_t last_mismatch_slot;
  uint64_t quiet_syncs;  // psx_sched_sync_quiet calls that left the devices where they were
};
PsxSchedCacheStats psx_sched_cache_stats(void);

// ---- Time -------------------------------------------------------------------
void psx_sched_reset(void);
void psx_sched_read_env(void);
void psx_sched_add_cycles(uint32_t n);
void psx_sched_flush_pending(void);
uint64_t psx_sched_now(void);
uint64_t psx_sched_synced_cycle(void);
// The cycle the timed devices have been stepped to: psx_cycle_count after a
// full sync or inside an event run, earlier after a quiet one.
uint64_t psx_sched_device_cycle(void);
void psx_sched_sync(void);
uint32_t psx_sched_update_deadline(void);
uint32_t psx_sched_cycles_to_next_event(void);
// Nearest event over the devices, filtered by irq_mask as for the queries;
// PSX_SCHED_NO_EVENT when none.
uint32_t psx_sched_next_event_distance(uint32_t irq_mask);
// psx_sched_sync for an access that observes no device time (a status
// register that only events change): when no event can be due by now --
// the deadline is ahead and every answer it came from is kept and
// unreported -- the pending cycles are committed and the devices left
// where they are; otherwise a full psx_sched_sync. Off (every call a full
// sync) with psx_sched_lazy_sync_enabled = 0.
void psx_sched_sync_quiet(void);
// psx_sched_sync_quiet for an access that reads a device whose state is a
// function of time alone between events: the cycles the devices were left
// behind the counter (the next event run steps them over these cycles in
// one step), 0 after a full sync.
uint32_t psx_sched_sync_quiet_lag(void);
// The cycle before which no event run can have anything to do while the
// answers stand as psx_sched_sync_quiet requires (the nearest kept event or
// the periodic callback); 0 when they do not stand.
uint64_t psx_sched_quiet_horizon(void);
extern int32_t psx_sched_lazy_sync_enabled;
// Cycles the counter may move on in one step while the CPU is held for a
// device's work: up to the deadline and not past the trace mark, so that
// the event run at the step's end does what runs at every cycle of it
// would. 0 when the next step must be a single one (the deadline due, a
// pending batch, a frozen run, conservative or replayed stepping, inside an
// event run).
uint32_t psx_sched_held_room(void);
void psx_sched_resync_after_load(PsxCpuContext* ctx);
// The outermost guest exception handler frame is about to close (the
// interrupt service calls this while the handler still counts as running).
// A VBlank that came due inside the handler was left out of the deadline:
// the devices are brought up to now with the VBlank still held, and the
// next charge runs the events, so that it fires at the first pace allowed.
void psx_sched_handler_frame_closing(void);
// Folds the pending batch into the counter and sets the deadline to 0: the
// next charge commits at once and runs the events.
void psx_sched_rearm(void);

// Periodic guest-cycle callback; period 0 or a null callback turns it off.
typedef void (*PsxSchedPeriodicFn)(uint64_t now, uint32_t periods);
void psx_sched_set_periodic(uint32_t period, PsxSchedPeriodicFn callback);

// ---- Frozen runs -------------------------------------------------------------
struct PsxSchedSnapshot {
  uint64_t cycle;
  uint64_t deadline;
  uint64_t reserved;
  uint32_t pending;
  uint32_t pending_limit;
  uint32_t* countdown;
  uint32_t countdown_value;
  int32_t in_events;
  int32_t nest_depth;
  uint32_t scale_rem;
  int32_t mod_gate_open;
  int32_t ram_gate_matching;
};
typedef void (*PsxSchedStopFn)(uint64_t limit);

int32_t psx_sched_speculate_begin(PsxSchedSnapshot* snap, uint64_t limit, PsxSchedStopFn stop);
void psx_sched_speculate_end(const PsxSchedSnapshot* snap);
int32_t psx_sched_budget_begin(PsxSchedSnapshot* snap, uint64_t limit);
uint64_t psx_sched_budget_used(void);
int32_t psx_sched_budget_end(const PsxSchedSnapshot* snap);
int32_t psx_sched_frozen(void);
int32_t psx_sched_speculating(void);
int32_t psx_sched_cycle_override_begin(uint64_t cycle);
uint64_t psx_sched_cycle_override_end(void);

// ---- CPU interlocks (the rest are in psx_runtime.h) --------------------------
uint32_t psx_cpu_gte_op_cycles(uint32_t cmd);
uint64_t psx_cpu_gte_start(PsxCpuContext* ctx, uint32_t n);

// ---- Guest cycle scale ---------------------------------------------------------
void psx_sched_set_guest_cycle_scale(uint32_t n);
uint32_t psx_sched_guest_cycle_scale(void);
uint32_t psx_sched_effective_scale(void);
void psx_sched_set_mod_gate_armed(int32_t flag);
uint32_t psx_sched_set_mod_gate_open(int32_t flag);
uint32_t psx_sched_mod_set_gate_open(int32_t flag);
typedef uint32_t (*PsxSchedRamReader)(uint32_t address, uint32_t size);
void psx_sched_set_ram_gate_reader(PsxSchedRamReader reader);
int32_t psx_sched_add_ram_gate(uint32_t address, uint32_t size, uint32_t mask, uint32_t value);
void psx_sched_clear_ram_gates(void);
void psx_sched_ram_gate_check(void);
struct PsxSchedScaleRecord {
  uint32_t scale_rem;
  uint32_t mod_gate_open;
  uint32_t ram_gate_matching;
};
void psx_sched_scale_save(PsxSchedScaleRecord* record);
uint32_t psx_sched_scale_restore(const PsxSchedScaleRecord* record);
// Clears configuration, gates and remainder (start-up and tests).
void psx_sched_scale_reset(void);
// PSX_GUEST_CYCLE_SCALE at start-up: an integer above 0 replaces the
// configured divisor; unset, empty, 0, negative or not a number keeps it.
uint32_t psx_sched_cycle_scale_from_env(uint32_t configured);
// Prints the start-up line when the configured scale is not 1.
void psx_sched_log_guest_cycle_scale(void);

// ---- Idle skip -------------------------------------------------------------------
void psx_sched_set_idle_skip(int32_t enabled);  // -1 = read PSX_IDLE_SKIP at first check
int32_t psx_sched_idle_skip_enabled(void);
// The setting itself (PSX_IDLE_SKIP at first use unless set), whatever a
// netplay session or the self-check says.
int32_t psx_sched_idle_skip_requested(void);
void psx_sched_idle_skip_check(PsxCpuContext* ctx, uint32_t site);
void psx_sched_idle_skip_reset(void);  // forgets the loop being watched (a state load)
void psx_sched_idle_skip_init(void);   // power-on: that and the statistics below
struct PsxIdleSkipStats {
  uint64_t skips;
  uint64_t cycles_skipped;
  uint32_t last_site;
  uint32_t last_period;
};
PsxIdleSkipStats psx_sched_idle_skip_stats(void);
}

// Cycles a multiply takes by the magnitude of its operand x (the sign already
// folded away): psx_cpu_multu_latency(x), for callers that want it inline.
constexpr uint32_t psx_mul_cycles(uint32_t x) {
  const unsigned lz = static_cast<unsigned>(__builtin_clz(x | 0x400u));
  return lz <= 11 ? 14 : lz <= 20 ? 10 : 7;
}
