// The door of every dispatched guest function: the dispatch-miss ring of
// addresses that arrived through an unexpected segment alias (with a
// deduplicating target table), and the function-entry hook with its rings
// (recent entries, stack switches, the function trace) and the game-entry
// watch.
#pragma once
#include <cstdint>

#include "psx_runtime.h"

extern "C" {
struct PsxDispatchMissRecord {
  uint64_t seq;
  uint32_t pc;      // requested pc
  uint32_t paired;  // canonical or resolved pc
  uint32_t ra, sp;
  uint32_t frame;   // host frame stamp
  uint32_t origin;  // 1 the BIOS dispatch loop, 0 the runtime dispatcher
};

struct PsxRecentEntry {
  uint64_t cycle;
  uint32_t pc, ra, sp;
};
struct PsxStackSwitch {
  uint64_t seq, cycle;
  uint32_t prev_sp, new_sp, target, ra, tcb, frame;
};
struct PsxFnTraceRecord {
  uint32_t frame, target, ra, a0, a1, a2, a3, s3, sp;
};

// ---- Miss ring -----------------------------------------------------------------
void psx_dispatch_alias_record(uint32_t pc, uint32_t paired, uint32_t ra, uint32_t sp, uint32_t frame,
                               int32_t origin);
typedef int (*PsxDispatchProbe)(uint32_t pc);
uint32_t psx_dispatch_alias_resolve(uint32_t pc, PsxDispatchProbe probe, uint32_t ra, uint32_t sp, uint32_t frame);
uint64_t psx_dispatch_miss_count(void);
uint32_t psx_dispatch_miss_distinct(void);
void psx_dispatch_miss_get(PsxDispatchMissRecord* out, uint32_t i);
const char* psx_dispatch_miss_origin_name(uint32_t origin);
uint32_t psx_dispatch_miss_top(uint32_t pcs[], uint32_t paireds[], uint64_t counts[], uint32_t origins[], uint32_t n);
void psx_dispatch_miss_reset(void);

// ---- Function entry and tracing ---------------------------------------------------
void psx_dispatch_on_function_entry(PsxCpuContext* ctx, uint32_t pc);
void psx_dispatch_set_game_entry_pc(uint32_t pc);
int32_t psx_dispatch_game_entered(void);
int32_t psx_dispatch_set_game_entered(int32_t flag);
void psx_dispatch_check_game_entry(PsxCpuContext* ctx, uint32_t pc);
// The physical pc the entry watch waits for; 0xFFFFFFFF when none (no
// watch, or the game already entered).
uint32_t psx_dispatch_game_entry_watch_pc(void);
// Called once when the entry watch sees the game's executable start (after
// the disc speed is applied, before the boot state is written): the host's
// hand-over point for values the game reads from RAM. Null: none.
void psx_dispatch_set_game_entry_hook(void (*hook)(void));

void psx_dispatch_fntrace_arm(uint32_t pc);  // 0xFFFFFFFF = every function, 0 = clear
void psx_dispatch_fntrace_disarm_all(void);
uint32_t psx_dispatch_fntrace_armed_count(void);
uint32_t psx_dispatch_fntrace_armed_at(uint32_t i);
void psx_dispatch_fntrace_clear(void);
void psx_dispatch_fntrace_arm_from_env(const char* variable);
uint64_t psx_dispatch_fntrace_count(void);
// The record for seq while it is still in the trace; 0 otherwise.
int32_t psx_dispatch_fntrace_get(uint64_t seq, PsxFnTraceRecord* out);
int32_t psx_dispatch_fntrace_frozen(void);

uint64_t psx_dispatch_recent_count(void);
PsxRecentEntry psx_dispatch_recent_at(uint64_t seq);
uint64_t psx_dispatch_stack_switch_count(void);
PsxStackSwitch psx_dispatch_stack_switch_at(uint64_t seq);

uint32_t psx_dispatch_trace_frame(void);
uint64_t psx_dispatch_trace_cycles(void);

// Clears every ring, the watch and the trace switches (start-up and tests).
void psx_dispatch_entry_reset(void);

// ---- Entry watch of interpreted calls -------------------------------------------
// Nonzero while something acts on function entries that the interpreter
// must report its calls for: bit 0 (calls) every JAL and JALR, bit 1 (jumps)
// also the JRs whose target is a watched entry. 0 when nothing watches: the
// interpreter then tests this one word per call and reports nothing.
enum { PSX_ENTRY_WATCH_CALLS = 1, PSX_ENTRY_WATCH_JUMPS = 2 };
extern int32_t psx_dispatch_entry_watch;
// Recomputes the watch from its sources: the function trace, the parity
// trace, the mod entry hooks, the plan waiting for the game's entry, the
// text translation and the overlay shards. Called when one of them changes
// here, and at every start of the dispatcher and the dispatch loop.
void psx_dispatch_entry_watch_refresh(void);
// 1 when a jump to target is to be reported as a function entry (while
// jumps are watched): an armed trace pc, a mod entry hook, the plan's entry
// address, or an overlay shard.
int32_t psx_dispatch_entry_watched(uint32_t target);
}
