// Interrupt delivery: the raise path every device uses, Cause.IP2, the poll
// service that translated code, the dispatcher and the interpreter call at
// block boundaries, and the exception frames in which guest handlers run.
// Also the VBlank pacing (IRQ 0 once per frame period), the video-standard
// constants and the SPU sample tick.
#pragma once
#include <cstdint>

#include "psx_runtime.h"

extern "C" {
// ---- Interrupt-controller registers ------------------------------------------
// I_STAT and I_MASK (bits 0..10). The bus decodes their guest accesses; the
// registers live here for psx_irq_raise, the polls and save states.
struct PsxIrqRegisters {
  uint32_t stat, mask;
};
extern PsxIrqRegisters psx_irq_regs;
uint32_t psx_irq_stat(void);
uint32_t psx_irq_mask(void);
void psx_irq_stat_set_bits(uint32_t bits);
void psx_irq_set_registers(uint32_t stat, uint32_t mask);
// (I_STAT & I_MASK & 0x7FF) != 0: the level of Cause.IP2.
int psx_irq_line(void);
// A pc execution may resume at after a state is taken or restored: not 0 and
// not the return into the exception vector (0x80000048).
int32_t psx_irq_resume_pc_ok(uint32_t pc);

// ---- Raise path ------------------------------------------------------------
void psx_irq_raise(int source, int detail);
void psx_irq_update_cause(void);
void psx_irq_bind_cause(uint32_t* cause);
void psx_irq_reset(void);
void psx_irq_reset_service_state(void);

// ---- Polls and service ---------------------------------------------------------
// psx_irq_poll is declared in psx_runtime.h (translated code calls it).
void psx_irq_poll_once(PsxCpuContext* ctx, uint32_t resume_pc);
int32_t psx_irq_polled_here(uint32_t pc);
void psx_irq_set_resume_hint(uint32_t pc);
int32_t psx_irq_defer_switch_enabled(void);
void psx_irq_service(PsxCpuContext* ctx);
int32_t psx_irq_can_deliver(PsxCpuContext* ctx);
int32_t psx_irq_is_safe_point(uint32_t pc);
// While on, every service runs the periodic safe-point work (the layer above
// has a save or load waiting) instead of one service in many; idle polls are
// then not passed in bulk. Resets of the service state leave it as it is.
void psx_irq_want_safe_point(int32_t on);
uint32_t psx_irq_cycles_to_next(void);
// The poll site the dispatcher publishes before it calls the service
// (kind 0 = none).
void psx_irq_set_poll_site(uint32_t pc, uint32_t kind);
uint32_t psx_irq_poll_site_pc(void);
uint32_t psx_irq_poll_site_kind(void);
uint32_t psx_irq_last_resume_pc(void);
uint32_t psx_irq_resume_hint(void);
uint64_t psx_irq_last_service_cycle(void);
uint64_t psx_irq_service_count(void);
uint64_t psx_irq_idle_service_count(void);
uint64_t psx_irq_cooldown_deadline(void);
// Polls the service would pass without acting (no interrupt pending or
// deferred, no software interrupt, not in a handler, no idle skip) before
// one that runs its periodic work; 0 when the next poll would act.
uint32_t psx_irq_idle_polls_room(const PsxCpuContext* ctx);
// k such polls happened (at most psx_irq_idle_polls_room): counted as the
// service counts them.
void psx_irq_idle_polls_passed(uint32_t k);
// Services since the last VBlank (cleared by each VBlank).
void psx_irq_clear_services_since_vblank(void);

// ---- Statistics for diagnostics -----------------------------------------------------
struct PsxIrqStats {
  uint64_t services;
  int32_t services_since_vblank;
  int32_t in_handler;
  uint64_t cooldown_left;  // 0 when passed
  uint64_t handler_entries;
  uint64_t nested_blocks;
};
struct PsxIrqDecisionStats {
  uint64_t need_defer, need_delivery, skip_none, skip_sr, skip_cooldown, skip_nested;
};
struct PsxIrqDeliveryStats {
  uint64_t attempts, masked, deliveries, vblank_deliveries, cdrom_deliveries;
};
void psx_irq_get_stats(PsxIrqStats* out);
void psx_irq_get_decision_stats(PsxIrqDecisionStats* out);
void psx_irq_get_delivery_stats(PsxIrqDeliveryStats* out);
// Prints the newest delivery record with VBlank pending as one line on the
// standard error stream.
void psx_irq_ctx_ring_print(const char* label);

// One interrupt delivery: delivery fills seq..real_epc, entry_sp and
// pump_site; the exception's exit fills the rest.
struct PsxIrqCtxRecord {
  uint64_t seq, cycle;
  uint32_t frame, istat, imask, sr, d44, cdrom_active, vblank;
  int32_t dma_depth;
  uint32_t take_pc, real_epc, exit_pc, exit_reason, same_thread, restored;
  uint32_t v0_exit, v0_saved, v1_exit, v1_saved, ra_exit, ra_saved;
  uint32_t redirects, entry_sp, pump_site;
  uint64_t exit_cycle;
};
constexpr uint32_t kPsxIrqCtxRing = 4096;
// The delivery ring (null before the first delivery) and its total.
uint64_t psx_irq_ctx_ring(const PsxIrqCtxRecord** out_ring);
// Exception exits, their cycles, and per interrupt line (vblank, gpu, cdrom,
// dma, tmr0..2, sio0, sio1, spu, lightpen, then sw: exits with no line
// pending and enabled) a count and a cycle sum.
struct PsxIrqExcStats {
  uint64_t deliveries, exits, exc_cycles;
  uint64_t n[12], cycles[12];
};
void psx_irq_get_exc_stats(PsxIrqExcStats* out);
// Services the nesting gate held back inside a handler: by depth, with an RFE
// pending, with an exit reason set, with interrupts disabled (out[0..3]).
void psx_irq_get_nest_gate(uint64_t out[4]);

// ---- Exception frames -------------------------------------------------------------
// psx_exc_mark_return and psx_exc_unwind_redispatch are in psx_runtime.h.
int32_t psx_exc_in_handler(void);
int32_t psx_exc_handler_depth(void);
uint64_t psx_exc_frame_count(void);
void psx_exc_return_if_marked(PsxCpuContext* ctx);
[[noreturn]] void psx_exc_unwind(void);
// Frame exit reason (0 none, 1 RFE or unwound, 2 redispatch, 3 sentinel EPC)
// and the RFE-seen flag, for the system-call fallback inside a handler.
void psx_exc_set_exit_reason(uint32_t reason);
void psx_exc_clear_rfe_seen(void);
// Called on the delivering fiber after a guest thread switch came back to
// it: performs an unwind that another fiber asked for (does not return then).
void psx_exc_take_pending_unwind(void);
// Forgets every open frame (after a long jump to the run loop's escape point).
void psx_exc_abandon_frames(void);
// Delivers a general exception (ExcCode code; Overflow 12, Reserved
// Instruction 10, address errors 4/5, Breakpoint 9, Syscall 8) to the
// guest's handler as the R3000 does: EPC = epc (the faulting instruction),
// Cause.ExcCode = code, BadVaddr = bad_addr for address errors, the KU/IE
// stack pushed; then runs the handler through the BIOS backend. Returns 1
// when the handler's code returned (ctx->pc then says where to continue), 0
// without running anything when the guest has no handler installed (the
// RAM vector at 0x80000080 is 0 while SR.BEV is clear).
int32_t psx_exc_raise(PsxCpuContext* ctx, uint32_t code, uint32_t epc, uint32_t bad_addr);

// ---- Host calls into guest code --------------------------------------------------
void psx_cpu_host_call_enter(void);
int32_t psx_cpu_host_call_leave(void);
int32_t psx_cpu_host_call_depth(void);
void psx_cpu_host_call_set_depth(int32_t depth);

// ---- VBlank pacing, video standard, sample tick ---------------------------------------
void psx_irq_vblank_advance(uint32_t cycles);
void psx_irq_vblank_pace(void);
// The serial port closed its last memory-card transaction: a VBlank that the
// transaction held fires at the next charge.
void psx_irq_vblank_card_released(void);
uint32_t psx_irq_vblank_cycles_left(void);
uint32_t psx_irq_vblank_accum_get(void);
void psx_irq_vblank_accum_set(uint32_t value);
int psx_irq_vblank_set_pal(int flag);
int32_t psx_irq_vblank_is_pal(void);
uint32_t psx_irq_vblank_standard_changes(void);
uint32_t psx_irq_vblank_frame_period(void);
uint32_t psx_irq_vblank_cycles_per_line(void);
uint32_t psx_irq_vblank_lines_per_frame(void);
uint64_t psx_irq_vblank_raise_count(void);
void psx_irq_vblank_reset(void);
typedef void (*PsxSampleCallback)(void);
void psx_irq_set_sample_callback(PsxSampleCallback callback);
uint32_t psx_irq_sample_tick_cycles(void);
void psx_irq_sample_tick(void);
// Fills the scheduler's VBlank and sample-tick slots.
void psx_irq_vblank_register(void);
}
