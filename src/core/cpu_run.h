// The guest run loop and the dispatch units: psx_cpu_run with its escape
// point, the active BIOS backend's run functions, the BIOS dispatch loop over
// a sorted table of translated functions, the flat game table, and the
// handler of dispatch targets that nothing resolves.
#pragma once
#include <cstdint>

#include "psx_runtime.h"

extern "C" {
// ---- Run loop ----------------------------------------------------------------
// Escape reasons.
enum {
  PSX_ESCAPE_START = 0,
  PSX_ESCAPE_THREAD_SWITCH = 1,
  PSX_ESCAPE_RESUME = 2,
  PSX_ESCAPE_DONE = 3,
  PSX_ESCAPE_STOP = 4
};
extern uint32_t psx_cpu_escape_reason;
extern uint32_t psx_cpu_resume_target;
extern uint8_t psx_cpu_run_active;
extern uint32_t psx_cpu_switch_from_tcb;

// Runs the guest from ctx->pc (0xBFC00000 at start-up) until the run ends.
void psx_cpu_run(PsxCpuContext* ctx);
// Restarts the run at pc from the escape point (after a state restore).
// Called from the fiber that runs psx_cpu_run it does not return; called
// from a guest thread's fiber the restart happens at the next poll there.
void psx_cpu_resume_at(uint32_t pc);
int32_t psx_cpu_resume_pending(void);
void psx_cpu_clear_resume_pending(void);
// Ends the run: at once from the run's own fiber, else at its next poll.
void psx_cpu_request_stop(void);
// Ends the run at its next poll, never inside the caller: for code that must
// return first (a debug command whose reply is still to be sent).
void psx_cpu_request_stop_later(void);
int32_t psx_cpu_stop_requested(void);
void psx_cpu_clear_stop_request(void);
// Leaves every host frame of the guest run through the escape point with
// the given reason (thread switches). Must run on the run's fiber.
[[noreturn]] void psx_cpu_escape(uint32_t reason);
// Carries out a stop or restart that was asked for on another fiber; called
// at polls. Does not return when one was waiting and this is the run's fiber.
void psx_cpu_take_deferred_escape(void);
// 1 while a stop or restart asked on another fiber waits for a poll.
int32_t psx_cpu_deferred_escape_waiting(void);
// 1 when the calling code runs on the fiber of psx_cpu_run.
int32_t psx_cpu_on_run_fiber(void);
// The context of the current run (null outside a run).
PsxCpuContext* psx_cpu_context(void);

// ---- Guest kernel thread table (words 0x108, 0x110, 0x114) ------------------------
uint32_t psx_hle_current_tcb(PsxCpuContext* ctx);
void psx_hle_set_current_tcb(PsxCpuContext* ctx, uint32_t tcb);
int32_t psx_hle_tcb_valid(PsxCpuContext* ctx, uint32_t tcb);
uint32_t psx_hle_tcb_status(PsxCpuContext* ctx, uint32_t tcb);

// ---- BIOS backend --------------------------------------------------------------------
typedef void (*PsxBiosRunFn)(PsxCpuContext* ctx, uint32_t pc);
typedef void (*PsxBiosRunUntilFn)(PsxCpuContext* ctx, uint32_t pc, uint32_t stop_pc);
// Makes a backend's run functions active; null run = no backend (the run
// ends at once). The built-in backend (the dispatch loop below) is active
// from the start.
void psx_bios_set_backend(PsxBiosRunFn run, PsxBiosRunUntilFn run_until);
void psx_bios_use_builtin_backend(void);
void psx_bios_run(PsxCpuContext* ctx, uint32_t pc);
void psx_bios_run_until(PsxCpuContext* ctx, uint32_t pc, uint32_t stop_pc);

// ---- BIOS dispatch unit -------------------------------------------------------------
// A translated BIOS with its table and the key-folding windows of the image
// it was generated from: kernel code copied from the ROM to low RAM and the
// shell copied to RAM. An installed null unit (or none) has zero rows and no
// windows, so every address goes to the runtime dispatcher.
struct PsxBiosDispatchUnit {
  const BiosDispatchEntry* rows;
  uint32_t row_count;
  uint32_t kernel_ram_lo, kernel_ram_hi;  // [lo, hi) in RAM
  uint32_t kernel_rom_lo;                 // physical ROM address of kernel_ram_lo
  uint32_t shell_ram_lo, shell_ram_hi;    // [lo, hi) in RAM
  uint32_t shell_rom_lo;                  // physical ROM address of shell_ram_lo
};
void psx_bios_unit_install(const PsxBiosDispatchUnit* unit);

extern int32_t psx_bios_dispatch_depth;
extern uint64_t psx_bios_static_hits;
extern uint32_t psx_bios_last_static_key;
extern int (*psx_bios_entry_hook)(PsxCpuContext* ctx, uint32_t phys_pc);
extern int32_t psx_dispatch_escape;
extern uint64_t psx_dispatch_escape_raised;
extern uint64_t psx_dispatch_escape_taken;
extern uint64_t psx_dispatch_escape_finished;
// Interrupts delivered into the guest handler while an unwind was pending
// (the handler runs on host frames that are being left).
extern uint64_t psx_dispatch_bail_anomaly;
extern int32_t psx_dispatch_cps_mode;

void psx_bios_dispatch(PsxCpuContext* ctx, uint32_t pc);
void psx_bios_dispatch_until(PsxCpuContext* ctx, uint32_t pc, uint32_t stop_pc);
void psx_bios_dispatch_loop(PsxCpuContext* ctx, uint32_t pc, uint32_t stop_pc);

// ---- Game dispatch unit ----------------------------------------------------------------
// The translated game executable: rows, code ranges and the index of one u16
// per instruction word from index_base (physical) over index_span bytes
// (inclusive), holding row + 1 or 0.
struct PsxGameDispatchUnit {
  const GameDispatchEntry* rows;
  uint32_t row_count;
  const GameCodeRange* ranges;
  uint32_t range_count;
  const uint16_t* index;
  uint32_t index_base;
  uint32_t index_span;
};
void psx_dispatch_game_unit_install(const PsxGameDispatchUnit* unit);
// The game's text pages [lo, hi) (physical), from the loaded executable and
// the configuration; 0, 0 = none.
void psx_dispatch_set_game_text(uint32_t lo, uint32_t hi);

int32_t psx_dispatch_in_game_text(uint32_t pc);
int32_t psx_dispatch_game_has_entry(uint32_t pc);
int32_t psx_dispatch_game_verify(uint32_t pc);
int32_t psx_dispatch_game_call(PsxCpuContext* ctx, uint32_t pc);
// psx_dispatch_game_native_ok and psx_dispatch_unknown_target are declared
// in psx_runtime.h.
}
