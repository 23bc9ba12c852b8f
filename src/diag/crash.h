// The run report, the fatal halt, the crash handlers and the freeze
// watchdog. The report and the watchdog read the console's progress through
// the sources the launch installs (diagnostics sit below the core, so they
// never call it by name); a source left null reads as 0.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct PsxCpuContext;

// The latest entry of the dispatcher into code run from dirty RAM.
struct CrashDirtyBlock {
  uint64_t seq;
  uint32_t target, ra, a0, a1, frame;
};

struct CrashSources {
  uint64_t (*frame)(void);          // host frames so far
  uint64_t (*cycle)(void);          // the scheduler's clock
  uint32_t (*current_func)(void);
  uint32_t (*last_store_pc)(void);
  // services, services since VBlank, in handler, hold-off cycles left,
  // deliveries, nested blocks.
  void (*irq_stats)(uint64_t out[6]);
  // IRQ pending, IRQ countdown, STAT, CTRL, card active.
  void (*sio_status)(int64_t out[5]);
  uint32_t (*mc_max_state)(void);
  uint64_t (*tx_writes)(void);
  uint32_t (*i_stat)(void);
  uint32_t (*i_mask)(void);
  // Root counter 1: counter, target, mode, interrupts.
  void (*timer1)(uint32_t* counter, uint32_t* target, uint32_t* mode, uint64_t* irqs);
  int (*mdec_active_within)(uint32_t steps);
  uint8_t* (*ram)(void);
  uint32_t (*ram_size)(void);
  uint8_t* (*scratchpad)(void);
  int32_t (*dispatch_depth)(void);
  int32_t (*site_counters_json)(char* buf, size_t size);
  int32_t (*xprobe_json)(char* buf, size_t size);
  int32_t (*mem_samples_json)(char* buf, int size);
  uint64_t (*miss_count)(void);
  uint32_t (*miss_distinct)(void);
  uint32_t (*miss_top)(uint32_t pcs[], uint32_t homes[], uint64_t counts[], uint32_t origins[], uint32_t n);
  const char* (*miss_origin_name)(uint32_t origin);
  int (*resimulating)(void);
  uint32_t (*present_slow_count)(void);
  uint32_t (*present_vsync_disabled)(void);
  // Why overlay compiles are expected to fail (null: no reason recorded).
  const char* (*autocompile_degraded_reason)(void);
  // The dispatcher's interpreted runs: runs, instructions, the largest gap in
  // instructions between two interrupt pumps, pumps.
  void (*dirty_ram)(uint64_t out[4]);
  // VBlank interrupts raised, delivered to the guest, acknowledged by it.
  void (*vblank_counts)(uint64_t out[3]);
  // The dispatcher's unwinds on a mismatched call return: started,
  // resolved at the expected return, flattened by the outermost dispatch
  // loop, and deliveries the interrupt service made with one pending.
  void (*bail_counts)(uint64_t out[4]);
  // The dispatcher's dirty-block log: its total, and its latest record into
  // last while the total is not 0.
  uint64_t (*dirty_block_log)(CrashDirtyBlock* last);
};
// Installs the sources (copied; null clears them all).
void crash_set_sources(const CrashSources* sources);

// A fault as the signal handler saw it (the "exception pointers" of the
// report): the signal, its code, the faulting address and the thread's
// machine context (a ucontext_t, or null).
struct CrashFault {
  int signo;
  int code;
  const void* address;
  const void* ucontext;
};

struct CrashHeartbeatSample {
  uint64_t frame;
  uint64_t cycle;
  uint64_t reentry_blocks;
  uint64_t dirty_insns;
  uint32_t current_func;
  uint32_t last_store_pc;
  uint32_t i_stat;
  uint16_t sio_stat;
  uint16_t sio_ctrl;
  uint8_t in_exception;
  uint8_t mc_max_state;
  int64_t wall;
  uint64_t send_stall;
  uint16_t t1_counter;
  uint64_t t1_irqs;
};

struct CrashFreezePolicy {
  uint32_t dumps_written;
  uint32_t dumps_failed;
  uint32_t events_suppressed;
  uint32_t healthy_streak;
  uint32_t episode_kind;
  uint32_t pending_kind;
  uint32_t nonhard_failures;
  uint32_t hard_failures;
  uint32_t nonhard_closed;
  uint32_t hard_closed;
  uint32_t episode_open;
};

enum CrashWedgeKind : uint32_t {
  kWedgeNone = 0,
  kWedgeHardFreeze = 1,
  kWedgeReentryStorm = 2,
  kWedgeSlowFrames = 3,
  kWedgeFatal = 4,
  kWedgeSpinFreeze = 5,
};
const char* crash_wedge_kind_name(uint32_t kind);

extern "C" {
// Appends formatted text to the report buffer at *length (kept only when it
// fits whole).
void crash_report_appendf(uint64_t* length, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends one named RAM window.
void crash_report_append_peek(uint64_t* length, const char* name, uint32_t address, uint32_t count, int comma);
// The report's text as last composed (tests).
const char* crash_report_text(void);

// Writes one freeze dump of kind 4 per process.
void crash_dump_on_fault(const char* reason);
int crash_write_freeze_dump(int64_t wall, uint64_t frame, uint64_t cycle, uint64_t reentry_blocks, uint32_t current_func,
                            uint32_t last_store_pc, uint32_t i_stat, uint32_t i_mask, int32_t in_exception,
                            uint64_t total_checks, uint32_t dispatch_count, uint64_t exception_entries,
                            uint16_t sio_stat, uint16_t sio_ctrl, int32_t card_active, int32_t card_max_state,
                            int32_t tx_writes);
int crash_freeze_dump_path(char* out, uint64_t size, const char* backend, int64_t wall, uint32_t sequence);
int crash_freeze_policy_admit(CrashFreezePolicy* policy, uint32_t kind, int fatal_recorded);
void crash_freeze_policy_result(CrashFreezePolicy* policy, int written);
void crash_sample_main_stack(FILE* out);
uint64_t crash_cpu_snapshot_json(char* out, uint64_t capacity);
int crash_peek_json(char* buf, int position, uint64_t capacity, uint32_t address, uint32_t length);
}

// The classification of a new sample against the one 19 slots older.
uint32_t crash_classify_sample(const CrashHeartbeatSample& now, const CrashHeartbeatSample& old);
// The fatal reason recorded so far, or null.
const char* crash_fatal_reason(void);
// Records the fatal reason when none is recorded yet.
void crash_note_fatal_reason(const char* reason);
// The attached CPU context, or null.
PsxCpuContext* crash_cpu_context(void);
// The report folder as a NUL-terminated text usable inside a signal handler.
const char* crash_report_dir_text(void);
// Publishes a text atomically into the report folder (temporary file and
// rename) with system calls only, so signal handlers may use it.
bool crash_publish_raw(const char* name, const char* text, size_t length);
// Called by the watchdog's heartbeat and by tests: one pass of the
// watchdog (sample, classify, maybe dump, heartbeat).
void crash_watchdog_pass(void);
// The orderly end of a terminate signal: the launch sets what stops the
// emulation; null exits at once.
void crash_set_terminate_hook(void (*hook)(void));
// Watchdog timing for tests: the pass period in ms (100 by default).
void crash_watchdog_set_period_ms(uint32_t ms);
// The watchdog's dump policy and sample count (tests).
CrashFreezePolicy crash_watchdog_policy(void);
// Marks the main (emulation) thread for stack sampling; the watchdog start
// does this for its caller.
void crash_mark_main_thread(void);
