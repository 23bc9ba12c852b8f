// Interrupt delivery and the exception frame.
//
// Interrupts reach the guest only at polls. A delivery opens an exception
// frame (a setjmp point on the host stack), sets COP0 as the R3000 does and
// runs the guest handler nested through the BIOS backend. The frame is left
// by a long jump when the handler executes RFE, or when it is unwound; the
// jump is always made from the fiber that opened the frame. Code between the
// frame's setjmp and the jumps holds no object with a destructor.
#include "core/irq.h"
#include "core/core_links.h"
#include "core/core_mod_links.h"
#include "core/core_overlay_links.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/host_frame.h"
#include "core/cpu_run.h"
#include "core/dispatch_diag.h"
#include "core/exc.h"
#include "core/interp.h"
#include "core/memtrace.h"
#include "core/neighbours.h"
#include "core/sched.h"
#include "diag/diag.h"

namespace {

constexpr uint32_t kSentinel = 0x80000048u;
constexpr uint64_t kPeriodicEvery = 16384;
// The title's frame-wait points where a netplay session holds a lone VBlank.
constexpr uint32_t kNetplayWaitPcs[2] = {0x8006CD54u, 0x800768C8u};
constexpr uint32_t kRingSize = kPsxIrqCtxRing;

using IrqCtxRecord = PsxIrqCtxRecord;

// Both resets rebuild this by assigning IrqState{}, so whatever must outlive a reset has to be
// copied out and back by hand, as they do with cause.
struct IrqState {
  uint32_t* cause = nullptr;
  uint8_t in_handler = 0;
  int32_t depth = 0;
  // Cycle, on the psx_sched_now clock, before which no new delivery starts; 0 means no wait.
  uint64_t cooldown = 0;
  int32_t rfe_seen = 0;
  // 0 while a handler runs on a real EPC, 3 when it was entered on kSentinel, 1 once RFE marked an
  // ordinary return. Other values arrive through psx_exc_set_exit_reason; deliver treats 2 like 1.
  uint32_t exit_reason = 0;
  uint32_t delivery_epc = 0;
  uint32_t resume_hint = 0;
  uint32_t last_resume_pc = 0;
  // Starts at a cycle the clock does not show, so psx_irq_polled_here cannot match before the
  // first service.
  uint64_t last_service_cycle = ~0ull;
  int32_t host_call_depth = 0;
  // A thread switch asked for by a handler but held back: deliver sets this with the two TCB
  // addresses, and complete_deferred_switch carries it out at a later service.
  uint8_t deferred = 0;
  uint32_t deferred_old = 0, deferred_new = 0;
  PsxFiber* delivering_fiber = nullptr;
  // Jump code left by another fiber for delivering_fiber to use; 0 means none is waiting.
  int32_t pending_unwind = 0;
  // Innermost open frame. It points into the stack of the running deliver call, which puts the
  // previous pointer back before it returns.
  jmp_buf* frame = nullptr;
  uint64_t frame_count = 0;
  // Outcome of the last full service: 0 nothing pending, 256 delivering, 513 blocked by nesting,
  // 514 cooling down, 515 interrupts disabled, 516 no enabled cause.
  uint16_t service_state = 0;
  uint32_t poll_site_pc = 0, poll_site_kind = 0;
  uint32_t last_istat_check = 0;
  // counters
  uint64_t services = 0;
  int32_t services_since_vblank = 0;
  uint64_t idle_services = 0, masked_services = 0, idle_or_masked = 0;
  uint64_t attempts = 0, deliveries = 0, vblank_deliveries = 0, cdrom_deliveries = 0;
  uint64_t handler_entries = 0, nested_blocks = 0;
  uint64_t nested_depth = 0, nested_rfe = 0, nested_exit = 0, nested_iec = 0;
  uint64_t frame_exits = 0, frame_cycles = 0;
  // Indices 0 to 10 follow the I_STAT bits; index 11 takes frames in which none of those bits was
  // both pending and enabled.
  uint64_t bit_frames[12] = {}, bit_cycles[12] = {};
  uint64_t need_defer = 0, need_delivery = 0, skip_none = 0, skip_sr = 0, skip_cooldown = 0,
           skip_nested = 0;
  uint64_t ring_seq = 0;
  int32_t same_thread_mode = -2;  // -2 = not read yet
  int32_t defer_switch = -1;
  int32_t clear_latch = -1;
};

IrqState g_irq;
IrqCtxRecord* g_ring = nullptr;  // allocated on first delivery
// Kept outside IrqState, so a reset does not drop the request.
bool g_safe_point_wanted = false;

// Returns null when the allocation fails, so callers must test the result; the next delivery tries
// again. Old records are overwritten in turn: number kRingSize lands on slot 0 again.
IrqCtxRecord* ring_slot(uint64_t seq) {
  if (!g_ring) {
    g_ring = static_cast<IrqCtxRecord*>(std::calloc(kRingSize, sizeof(IrqCtxRecord)));
    if (!g_ring) return nullptr;
  }
  return &g_ring[seq % kRingSize];
}

bool frozen() { return psx_sched_frozen() != 0; }

uint32_t sr_of(const PsxCpuContext* ctx) { return ctx->cop0[PSX_COP0_SR]; }

// Pushes a trace event only when a refusal code is newly entered, numbered from 1: state 514 is
// sent as 2. Repeated refusals for the same reason therefore add one event, not one per poll.
void set_service_state(uint16_t s) {
  if (s != g_irq.service_state && s >= 513 && s <= 516) trace_event_push(2, 0, s - 512);
  g_irq.service_state = s;
}

void periodic_work(PsxCpuContext* ctx, uint32_t pc) {
  psx_core_links.state.savestate_execute_pending(ctx, pc);
  psx_core_links.state.rb_selfcheck_safe_point(ctx, pc);
  nb_debug_server_poll();
}

// The environment is read once. An unset or out-of-range value becomes -1, which is resolved anew
// at each call because a netplay session may start later: 3 in a session or self-check, otherwise
// 1. Text that is not a number reads as 0 through atoi, the mode that matches nothing in deliver's
// switch.
int32_t same_thread_mode() {
  if (g_irq.same_thread_mode == -2) {
    const char* v = std::getenv("PSX_SAME_THREAD_RESTORE");
    int32_t m = -1;
    if (v && v[0]) {
      m = std::atoi(v);
      if (m < -1 || m > 3) m = -1;
    }
    g_irq.same_thread_mode = m;
  }
  if (g_irq.same_thread_mode == -1) return (psx_core_links.state.netplay_active() || psx_core_links.state.rb_selfcheck_enabled()) ? 3 : 1;
  return g_irq.same_thread_mode;
}

bool clear_latch() {
  if (g_irq.clear_latch < 0) {
    const char* v = std::getenv("PSX_EXC_CLEAR_RESUME_LATCH");
    g_irq.clear_latch = (v && v[0]) ? (std::atoi(v) != 0) : 1;
  }
  return g_irq.clear_latch != 0;
}

// Follows two pointers: the word at 0x108 holds the address of a word that holds the current TCB.
// Returns 0 if the first is null, and deliver then makes no claim about the thread.
uint32_t tcb_now(PsxCpuContext* ctx) {
  uint32_t t = ctx->read32(0x108);
  return t ? ctx->read32(t & 0x1FFFFFFFu) : 0;
}

// Accepts aligned addresses in the RAM window or the BIOS ROM through any segment: 0x80010000
// masks to 0x00010000 and passes, while 0x1F801070 lies between the two ranges and fails.
bool epc_valid(uint32_t pc) {
  if ((pc & 3) != 0) return false;
  const uint32_t phys = pc & 0x1FFFFFFFu;
  if (phys < 0x800000u) return true;
  return phys >= 0x1FC00000u && phys <= 0x1FC7FFFFu && psx_irq_resume_pc_ok(pc);
}

// The caller must already be on the fiber that opened g_irq.frame. The overlay link is told first
// because nothing after the long jump runs. Code 1 ends the frame; code 2 makes deliver run the
// handler again from ctx->pc.
[[noreturn]] void jump_to_frame(int code) {
  psx_core_overlay_links.shadow_on_unwind(g_irq.frame_count);
  _longjmp(*g_irq.frame, code);
}

// Leaves the innermost frame with code, from its own fiber.
[[noreturn]] void unwind_with(int code) {
  if (!g_irq.frame) psx_cpu_fatal("exception unwind with no open frame");
  // A long jump cannot cross to another fiber's stack, so the code is parked and the owner is
  // switched in; it finishes the job in psx_exc_take_pending_unwind.
  if (g_irq.delivering_fiber && psx_fiber_current() != g_irq.delivering_fiber) {
    g_irq.pending_unwind = code;
    psx_core_overlay_links.shadow_on_unwind(g_irq.frame_count);
    psx_fiber_switch(g_irq.delivering_fiber);
    psx_cpu_take_deferred_escape();  // a stop brought this fiber back: the run ends here
    psx_cpu_fatal("exception unwind: the delivering fiber resumed another fiber");
  }
  jump_to_frame(code);
}

// Has three outcomes: drop the request when the current TCB is no longer the one that was
// interrupted, leave it set for a later service when this poll cannot be resumed from, or perform
// the switch.
void complete_deferred_switch(PsxCpuContext* ctx) {
  const uint32_t old_tcb = g_irq.deferred_old, new_tcb = g_irq.deferred_new;
  if (old_tcb == 0 || new_tcb == 0 || psx_hle_current_tcb(ctx) != old_tcb) {
    g_irq.deferred = 0;
    return;
  }
  const uint32_t pc = g_irq.last_resume_pc;
  // Returns with deferred still set, so the switch is tried again at the next service.
  if (pc == 0 || (pc & 3) != 0 || !psx_irq_resume_pc_ok(pc)) return;
  // At a dispatcher entry (poll kind 0), or at a poll inside interpreted or
  // dispatched code that a save state could resume from: the poll's own pc,
  // the outermost dispatch loop, no host call or mod hook under way. A
  // thread that loops without calling the kernel reaches the second kind at
  // least every 4096 instructions.
  if (g_irq.poll_site_kind != 0 && !psx_irq_is_safe_point(pc)) return;
  if (psx_core_overlay_links.shadow_interrupt()) return;
  g_irq.deferred = 0;
  // The old thread's registers must be stored while it is still current and before the escape,
  // since its later resumption starts from this pc.
  psx_hle_save_thread_context(ctx, old_tcb, pc);
  psx_hle_set_current_tcb(ctx, new_tcb);
  g_irq.resume_hint = 0;
  psx_cpu_escape(PSX_ESCAPE_THREAD_SWITCH);
}

// What deliver needs back after the handler, whichever way it ends. Nested deliveries reuse the
// same globals, so each level keeps its own copy. deliver assigns these fields before _setjmp and
// not after it, which keeps them defined once a long jump lands.
struct FrameSave {
  uint32_t gpr[32];
  uint32_t hi, lo;
  // Taken after the interrupt-enable stack was pushed, so whoever restores it must also pop it, as
  // the deferred switch path does.
  uint32_t sr_at_delivery;
  uint32_t tcb_before;
  uint8_t in_handler;
  PsxFiber* fiber;
  int32_t unwind_code;
  uint32_t poll_site_pc, poll_site_kind;
  int32_t bios_depth;
  jmp_buf* prev_frame;
  ModHookContext mod;
  int32_t host_depth;
  uint64_t entry_cycle;
  uint64_t seq;
  // I_STAT once the frame is set up; comparing it with the value after the handler shows whether
  // the handler acknowledged anything.
  uint32_t istat_after_entry;
};

// Runs one exception from entry to exit: pick the EPC, push SR, save the machine and host
// bookkeeping, run the handler under a setjmp point, then undo the bookkeeping. After that it
// decides whether the same thread continues with its saved registers or the handler chose another
// thread. The caller has already checked that delivery is allowed.
void deliver(PsxCpuContext* ctx) {
  const uint32_t pending = nb_irq_pending();
  const uint32_t istat = nb_irq_stat();
  set_service_state(256);
  // The poll site's own pc wins over the caller's hint, which may belong to an outer poll.
  uint32_t candidate = g_irq.poll_site_pc ? g_irq.poll_site_pc : g_irq.resume_hint;
  trace_event_push(1, 0, static_cast<int>(candidate));
  g_irq.deliveries++;
  if (pending & 1) g_irq.vblank_deliveries++;
  if (pending & 4) g_irq.cdrom_deliveries++;

  FrameSave s;
  s.seq = g_irq.ring_seq++;
  s.entry_cycle = psx_cycle_count;
  IrqCtxRecord* rec = ring_slot(s.seq);
  if (rec) {
    std::memset(rec, 0, sizeof *rec);
    rec->seq = s.seq;
    rec->cycle = psx_cycle_count;
    rec->frame = static_cast<uint32_t>(host_frame_number);
    rec->istat = istat;
    rec->imask = nb_irq_mask();
    rec->sr = sr_of(ctx);
    rec->vblank = pending & 1;
    if (psx_ram_base) std::memcpy(&rec->d44, psx_ram_base + (0x79D44u & psx_ram_mask), 4);
    rec->cdrom_active = psx_core_links.dev.cdrom_loading_active ? psx_core_links.dev.cdrom_loading_active() != 0 : 0;
    rec->dma_depth = psx_core_links.bus.dma_depth();
  }
  psx_dispatch_trace_irq_note();

  s.in_handler = g_irq.in_handler;
  g_irq.depth++;
  g_irq.in_handler = 1;
  g_irq.handler_entries++;

  uint32_t& cause = ctx->cop0[PSX_COP0_CAUSE];
  uint32_t& sr = ctx->cop0[PSX_COP0_SR];
  // Clears the exception code field, whose value 0 means interrupt; the pending bit is then
  // refreshed separately.
  cause &= ~0x7Cu;
  psx_irq_update_cause();
  // Pushes the three-level mode and interrupt-enable stack as the R3000 does on an exception. SR
  // 0x401 becomes 0x404: interrupts are now off and the old enable bit sits one level up.
  sr = (sr & ~0x3Fu) | ((sr & 0xFu) << 2);
  g_irq.rfe_seen = 0;
  s.istat_after_entry = nb_irq_stat();

  // With neither a poll site nor a hint, a resume already waiting in ctx->pc can supply the
  // address, provided it is aligned and in RAM or ROM.
  if (candidate == 0 && psx_cpu_resume_pending()) {
    const uint32_t p = ctx->pc;
    const uint32_t phys = p & 0x1FFFFFFFu;
    if (p != 0 && (p & 3) == 0 && (phys < 0x800000u || (phys >= 0x1FC00000u && phys <= 0x1FC7FFFFu)))
      candidate = p;
  }
  uint32_t epc;
  if (candidate != 0 && epc_valid(candidate)) {
    epc = candidate;
    g_irq.exit_reason = 0;
  } else {
    // Word 0 is a MIPS no-op, so a handler that returns to the sentinel address finds a harmless
    // instruction there.
    psx_core_links.bus.host_write32(kSentinel, 0);
    epc = kSentinel;
    g_irq.exit_reason = 3;
  }
  ctx->cop0[PSX_COP0_EPC] = epc;
  g_irq.delivery_epc = epc;
  if (rec) {
    rec->take_pc = candidate;
    rec->real_epc = epc;
    rec->entry_sp = ctx->gpr[PSX_REG_SP];
    rec->pump_site = g_irq.poll_site_kind;
  }

  // Must come before the vector decoding below, which may change a register that the interrupted
  // code still owns.
  std::memcpy(s.gpr, ctx->gpr, sizeof s.gpr);
  s.hi = ctx->hi;
  s.lo = ctx->lo;
  s.sr_at_delivery = sr;
  s.tcb_before = tcb_now(ctx);

  uint32_t handler;
  // BEV selects the exception vector in ROM; otherwise the one in RAM at 0x80000080 is used.
  if (sr & (1u << 22)) {
    handler = 0xBFC00180u;
  } else {
    const uint32_t w0 = ctx->read32(0x80000080u), w1 = ctx->read32(0x80000084u);
    // Takes the first two vector words as a LUI and ADDIU pair and computes their target instead
    // of running them. With 0x3C1A0000 and 0x275A0C80 the handler is 0x00000C80. The low half is
    // signed: halves 0x0001 and 0xFFF0 give 0x0000FFF0.
    handler = (w0 << 16) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w1 & 0xFFFF)));
    const uint32_t rt = (w1 >> 16) & 31;
    // Those two instructions are skipped, so their register result is supplied here; in the
    // example above it is register 26.
    if (rt != 0) ctx->gpr[rt] = handler;
  }

  s.fiber = g_irq.delivering_fiber;
  s.unwind_code = g_irq.pending_unwind;
  g_irq.delivering_fiber = psx_fiber_current();
  g_irq.pending_unwind = 0;
  s.poll_site_pc = g_irq.poll_site_pc;
  s.poll_site_kind = g_irq.poll_site_kind;
  // Without this, polls inside the handler would take the interrupted code's pc as their own
  // resume address. The saved site comes back once the handler is left.
  if (clear_latch()) {
    g_irq.poll_site_pc = 0;
    g_irq.poll_site_kind = 0;
  }
  s.bios_depth = psx_bios_dispatch_depth;
  // The handler starts as an outermost dispatch; the interrupted depth returns below and decides
  // whether a thread switch must be deferred.
  psx_bios_dispatch_depth = 0;
  s.prev_frame = g_irq.frame;
  psx_core_mod_links.context_save(&s.mod);
  s.host_depth = g_irq.host_call_depth;
  g_irq.frame_count++;

  // A long jump back here skips the end of any service nested in the handler:
  // the trace's host access depth returns to its value at delivery.
  const int32_t trace_host_depth = psx_dispatch_host_access_depth();
  const int32_t xprobe_depth = psx_dispatch_xprobe_depth;  // likewise the static-call crossing depth
  // The interrupted function is the one being run again once the handler
  // is left, however it is left.
  const PsxFuncMark func = psx_func_mark();
  jmp_buf jb;
  g_irq.frame = &jb;
  // Both this and code change after _setjmp, so they must be volatile to keep defined values when
  // a long jump returns here.
  volatile uint32_t run_pc = handler;
  volatile int code = _setjmp(jb);
  // Code 0 runs the handler, and a plain return leaves the loop. After a jump with 2, ctx->pc
  // becomes the new start and the setjmp point is armed again, giving 0 and a second run. A later
  // jump with 1 then lands on that second _setjmp and leaves the loop.
  for (;;) {
    if (code == 0) {
      psx_bios_run(ctx, run_pc);
      break;
    }
    // A jump skips the normal end of hooks and host calls begun inside the handler, so their state
    // is put back by hand.
    psx_core_mod_links.context_restore(&s.mod);
    g_irq.host_call_depth = s.host_depth;
    psx_bios_dispatch_depth = 0;
    if (code != 2) break;
    if (rec) rec->redirects++;
    run_pc = ctx->pc;
    code = _setjmp(jb);
  }

  while (psx_dispatch_host_access_depth() > trace_host_depth) psx_dispatch_host_access_end();
  psx_dispatch_xprobe_depth = xprobe_depth;
  psx_func_back_to(func);
  // The outer frame is made current again before anything below can unwind or escape.
  g_irq.delivering_fiber = s.fiber;
  g_irq.pending_unwind = s.unwind_code;
  g_irq.frame = s.prev_frame;
  if (clear_latch()) {
    g_irq.poll_site_pc = s.poll_site_pc;
    g_irq.poll_site_kind = s.poll_site_kind;
  }
  psx_bios_dispatch_depth = s.bios_depth;

  const uint32_t reason = g_irq.exit_reason;
  const uint32_t tcb_after = tcb_now(ctx);
  const bool same_tcb = s.tcb_before != 0 && tcb_after == s.tcb_before;
  // Compares physical addresses, so a return to 0xA0010000 matches an EPC of 0x80010000.
  const bool epc_match = g_irq.delivery_epc != 0 && ((g_irq.delivery_epc ^ ctx->pc) & 0x1FFFFFFFu) == 0;
  bool same_thread = false;
  // Mode 3 trusts the TCB alone, mode 1 the return address alone, and mode 2 requires both. Reason
  // 3 is handled separately through restored.
  switch (same_thread_mode()) {
    case 3: same_thread = (reason == 1 || reason == 2) && same_tcb; break;
    case 2: same_thread = reason != 3 && epc_match && same_tcb; break;
    case 1: same_thread = reason != 3 && epc_match; break;
    default: same_thread = false; break;
  }
  // A sentinel EPC gives no address to compare, so an unchanged TCB is enough here, and this
  // overrides the mode's answer. ctx->pc gets the best known resume address when a resume is
  // pending, otherwise 0.
  if (g_irq.delivery_epc == kSentinel && same_tcb && (reason == 1 || reason == 2)) {
    if (psx_cpu_resume_pending()) {
      const uint32_t p = g_irq.resume_hint ? g_irq.resume_hint : g_irq.last_resume_pc;
      if (p != 0) ctx->pc = p;
    } else {
      ctx->pc = 0;
    }
    same_thread = true;
  }
  const bool restored = same_thread || reason == 3;
  if (rec) {
    rec->exit_pc = ctx->pc;
    rec->exit_reason = reason;
    rec->same_thread = same_thread;
    rec->restored = restored;
    // The record must be filled before the registers are restored, or the exit and saved values
    // would come out the same.
    rec->v0_exit = ctx->gpr[2];
    rec->v0_saved = s.gpr[2];
    rec->v1_exit = ctx->gpr[3];
    rec->v1_saved = s.gpr[3];
    rec->ra_exit = ctx->gpr[31];
    rec->ra_saved = s.gpr[31];
    rec->exit_cycle = psx_cycle_count;
  }
  // Spans the whole frame, so the cycles of a nested delivery count in its own total and in the
  // outer one.
  const uint64_t spent = psx_cycle_count - s.entry_cycle;
  g_irq.frame_exits++;
  g_irq.frame_cycles += spent;
  const uint32_t bits = rec ? (rec->istat & rec->imask) : pending;
  if (bits == 0) {
    g_irq.bit_frames[11]++;
    g_irq.bit_cycles[11] += spent;
  }
  // A frame with several sources is charged in full to each: bits 0x5 add the same cycles to
  // entries 0 and 2, so the entries can sum to more than frame_cycles.
  for (int b = 0; b < 11; ++b)
    if (bits & (1u << b)) {
      g_irq.bit_frames[b]++;
      g_irq.bit_cycles[b] += spent;
    }
  // When another thread was chosen, the registers in ctx are no longer the interrupted code's and
  // must stay as the handler left them.
  if (restored) {
    std::memcpy(ctx->gpr, s.gpr, sizeof s.gpr);
    ctx->hi = s.hi;
    ctx->lo = s.lo;
  }

  g_irq.rfe_seen = 0;
  g_irq.exit_reason = 0;
  // If interrupts are still disabled, the push made at entry is undone here as RFE would do it:
  // 0x404 goes back to 0x401.
  if ((sr & 1u) == 0) sr = (sr & ~0x3Fu) | ((sr >> 2) & 0xFu);
  // Called for the outermost frame only, while in_handler is still set.
  if (!s.in_handler) psx_sched_handler_frame_closing();
  g_irq.in_handler = s.in_handler;
  if (g_irq.depth > 0) g_irq.depth--;

  const uint32_t p_now = nb_irq_pending();
  const uint32_t istat_now = nb_irq_stat();
  const uint64_t now = psx_sched_now();
  // An unchanged I_STAT with an interrupt still pending means nothing was acknowledged, so
  // delivery backs off for 8192 cycles instead of re-entering at every poll. Otherwise the wait is
  // 128 cycles, or none when bit 7 is pending or was just acknowledged: going from 0x81 to 0x01
  // clears the cooldown.
  if (p_now != 0 && istat_now == s.istat_after_entry)
    g_irq.cooldown = now + 8192;
  else if (((p_now | (s.istat_after_entry & ~istat_now)) & 0x80u) != 0)
    g_irq.cooldown = 0;
  else
    g_irq.cooldown = now + 128;

  // Only the outermost frame may switch threads, and only when the handler left a different
  // current TCB whose status word is 0x4000.
  if (!s.in_handler && psx_hle_scheduler_enabled() && s.tcb_before != 0 && tcb_after != 0 &&
      tcb_after != s.tcb_before && ctx->read32(tcb_after & 0x1FFFFFFFu) == 0x4000) {
    if (psx_core_overlay_links.shadow_interrupt()) return;
    const uint32_t epc_d = g_irq.delivery_epc;
    const bool nested = psx_bios_dispatch_depth > 0;
    // Inside a nested dispatch the host stack still belongs to the interrupted thread. The switch
    // is therefore undone, with registers, SR, pc and current TCB as they were at the interrupt,
    // and remembered for a service that can make it.
    if (psx_irq_defer_switch_enabled() && nested && epc_d != 0 && epc_d != kSentinel && (epc_d & 3) == 0 &&
        (epc_d & 0x1FFF0000u) != 0 && psx_irq_resume_pc_ok(epc_d)) {
      std::memcpy(ctx->gpr, s.gpr, sizeof s.gpr);
      ctx->hi = s.hi;
      ctx->lo = s.lo;
      sr = s.sr_at_delivery;
      // sr_at_delivery holds the pushed form, so one pop yields the SR the thread had when it was
      // interrupted.
      sr = (sr & ~0x3Fu) | ((sr >> 2) & 0xFu);
      ctx->pc = epc_d;
      psx_hle_set_current_tcb(ctx, s.tcb_before);
      g_irq.deferred = 1;
      g_irq.deferred_old = s.tcb_before;
      g_irq.deferred_new = tcb_after;
      g_irq.resume_hint = 0;
      return;
    }
    g_irq.resume_hint = 0;
    psx_cpu_escape(PSX_ESCAPE_THREAD_SWITCH);
  }
}

}  // namespace

extern "C" {
PsxIrqRegisters psx_irq_regs = {0, 0};
uint32_t psx_irq_stat(void) { return psx_irq_regs.stat; }
uint32_t psx_irq_mask(void) { return psx_irq_regs.mask; }
// Masks to 11 bits, one for each source from 0 to 10.
void psx_irq_stat_set_bits(uint32_t bits) { psx_irq_regs.stat |= bits & 0x7FFu; }
void psx_irq_set_registers(uint32_t stat, uint32_t mask) {
  psx_irq_regs.stat = stat & 0x7FFu;
  psx_irq_regs.mask = mask & 0x7FFu;
}
int32_t psx_irq_resume_pc_ok(uint32_t pc) { return pc != 0 && pc != 0x80000048u; }
int psx_irq_line(void) { return (psx_irq_regs.stat & psx_irq_regs.mask & 0x7FFu) != 0; }

// ---- Raise path ---------------------------------------------------------------------

void psx_irq_raise(int source, int detail) {
  if (source < 0 || source > 10) return;
  // I_STAT has to change before the Cause update, which derives its bit from the pending state.
  psx_irq_stat_set_bits(1u << source);
  psx_irq_update_cause();
  trace_dev_irq_event(source, detail);
  psx_sched_devices_changed();  // a raise can unblock another device's work
}

// Copies the pending state into Cause bit 10 in both directions, so acknowledging the last enabled
// interrupt clears it too. Does nothing until psx_irq_bind_cause has supplied the register.
void psx_irq_update_cause(void) {
  if (!g_irq.cause) return;
  if (nb_irq_pending() != 0)
    *g_irq.cause |= 0x400u;
  else
    *g_irq.cause &= ~0x400u;
}

void psx_irq_bind_cause(uint32_t* cause) {
  g_irq.cause = cause;
  psx_bus_links.irq_update_cause = psx_irq_update_cause;
  psx_irq_update_cause();
}

// Starts the ring numbering again from 0, though the ring's memory is kept. Only the Cause binding
// survives from the state.
void psx_irq_reset(void) {
  uint32_t* cause = g_irq.cause;
  g_irq = IrqState{};
  g_irq.cause = cause;
  psx_irq_set_registers(0, 0);
  psx_bios_dispatch_depth = 0;
  psx_irq_vblank_reset();
  psx_irq_vblank_register();
}

// Unlike psx_irq_reset, leaves I_STAT, I_MASK and the VBlank timing alone and keeps the ring
// numbering running on.
void psx_irq_reset_service_state(void) {
  uint32_t* cause = g_irq.cause;
  const uint64_t ring_seq = g_irq.ring_seq;
  g_irq = IrqState{};
  g_irq.cause = cause;
  g_irq.ring_seq = ring_seq;
  psx_bios_dispatch_depth = 0;
  while (psx_dispatch_host_access_depth() > 0) psx_dispatch_host_access_end();
  psx_core_links.dev.gpu_frame_callback_reset();
}

// ---- Polls ------------------------------------------------------------------------------

void psx_irq_poll(PsxCpuContext* ctx, uint32_t resume_pc) {
  // Polls nest through the handler, so the outer poll's hint is put back afterwards.
  const uint32_t saved = g_irq.resume_hint;
  g_irq.resume_hint = resume_pc;
  psx_irq_service(ctx);
  g_irq.resume_hint = saved;
}

// True when no cycle has passed since the last service at this address; segments are ignored in
// the comparison.
int32_t psx_irq_polled_here(uint32_t pc) {
  return g_irq.last_service_cycle == psx_sched_now() && ((pc ^ g_irq.last_resume_pc) & 0x1FFFFFFFu) == 0;
}

void psx_irq_poll_once(PsxCpuContext* ctx, uint32_t resume_pc) {
  if (!psx_irq_polled_here(resume_pc)) psx_irq_poll(ctx, resume_pc);
}

// Zero and misaligned addresses are ignored, leaving the earlier hint in place.
void psx_irq_set_resume_hint(uint32_t pc) {
  if (pc != 0 && (pc & 3) == 0) {
    g_irq.resume_hint = pc;
    g_irq.last_resume_pc = pc;
  }
}

int32_t psx_irq_defer_switch_enabled(void) {
  if (g_irq.defer_switch < 0) {
    const char* v = std::getenv("PSX_DEFER_SWITCH");
    // Only a value beginning with 0 turns deferral off; unset or any other text leaves it on.
    g_irq.defer_switch = (v && v[0] == '0') ? 0 : 1;
  }
  return g_irq.defer_switch;
}

// How many idle polls a caller may count in bulk without running them. It stops one short of the
// poll that does the periodic work: at a count of 16380 the answer is 3, and the poll after those
// reaches 16384. Returns 0 whenever a poll could do more than count.
uint32_t psx_irq_idle_polls_room(const PsxCpuContext* ctx) {
  if (frozen() || g_irq.in_handler || g_irq.deferred || psx_sched_idle_skip_enabled()) return 0;
  if (nb_irq_pending() != 0 || (ctx->cop0[PSX_COP0_CAUSE] & sr_of(ctx) & 0x300u) != 0) return 0;
  if (g_safe_point_wanted) return 0;
  return static_cast<uint32_t>(kPeriodicEvery - 1 - g_irq.idle_or_masked % kPeriodicEvery);
}

// k must not exceed the last psx_irq_idle_polls_room answer, or a multiple of kPeriodicEvery is
// stepped over and its work is missed.
void psx_irq_idle_polls_passed(uint32_t k) {
  g_irq.idle_services += k;
  g_irq.idle_or_masked += k;
}

void psx_irq_set_poll_site(uint32_t pc, uint32_t kind) {
  g_irq.poll_site_pc = pc;
  g_irq.poll_site_kind = kind;
}

uint32_t psx_irq_poll_site_pc(void) { return g_irq.poll_site_pc; }
uint32_t psx_irq_poll_site_kind(void) { return g_irq.poll_site_kind; }
uint32_t psx_irq_last_resume_pc(void) { return g_irq.last_resume_pc; }
uint32_t psx_irq_resume_hint(void) { return g_irq.resume_hint; }
uint64_t psx_irq_last_service_cycle(void) { return g_irq.last_service_cycle; }
uint64_t psx_irq_service_count(void) { return g_irq.services; }
uint64_t psx_irq_idle_service_count(void) { return g_irq.idle_services; }
uint64_t psx_irq_cooldown_deadline(void) { return g_irq.cooldown; }
void psx_irq_clear_services_since_vblank(void) { g_irq.services_since_vblank = 0; }

}  // extern "C"

namespace {
void service_decide(PsxCpuContext* ctx, bool only_b);
}  // namespace

extern "C" {

// Brings the devices up to date, then sorts out the cheap cases: masked, idle, or inside a handler
// with interrupts off. What remains goes to service_decide. Events must run before the pending
// state is read, since they are what raises interrupts.
void psx_irq_service(PsxCpuContext* ctx) {
  if (frozen()) return;
  psx_cpu_take_deferred_escape();
  psx_sched_flush_pending();
  // A VBlank held by the running handler is left out of the deadline; the
  // service still brings the devices up to now, as it would if it were due.
  if (!psx_sched_in_events && (psx_sched_deadline == 0 || psx_cycle_count >= psx_sched_deadline ||
                               (g_irq.in_handler && psx_irq_vblank_cycles_left() == 0)))
    psx_sched_run_events();
  // In a netplay session the VBlank leaves the frame callback to this safe
  // point, outside any handler and with no thread switch waiting; a VBlank
  // alone pending at one of the title's frame-wait points is left for the
  // next service (both peers take it at the same point).
  if (psx_core_links.state.netplay_active && psx_core_links.state.netplay_active()) {
    g_irq.last_resume_pc = g_irq.poll_site_pc ? g_irq.poll_site_pc : g_irq.resume_hint;
    if (!g_irq.in_handler && !g_irq.deferred && psx_core_links.dev.gpu_run_deferred_frame_callback)
      psx_core_links.dev.gpu_run_deferred_frame_callback();
    // Called for its decision counters; the answer is not used.
    psx_irq_can_deliver(ctx);
    const uint32_t at = g_irq.last_resume_pc;
    if ((at == kNetplayWaitPcs[0] || at == kNetplayWaitPcs[1]) && nb_irq_pending() == 1) return;
  }

  const uint32_t sr = sr_of(ctx);
  uint32_t pending = nb_irq_pending();
  if (!g_irq.in_handler && !g_irq.deferred && pending != 0 && ((sr & 1u) == 0 || (sr & 0x400u) == 0)) {
    g_irq.masked_services++;
    // Masked and idle polls share one count, so a guest that stays in either state still reaches
    // the periodic work.
    if (++g_irq.idle_or_masked % kPeriodicEvery == 0 || g_safe_point_wanted) periodic_work(ctx, g_irq.resume_hint);
    return;
  }
  // Software interrupts: Cause bits 8 and 9 that SR enables.
  const uint32_t sw = ctx->cop0[PSX_COP0_CAUSE] & sr & 0x300u;
  bool only_b = false;
  if (g_irq.in_handler) {
    if ((sr & 1u) == 0) return;
    // The handler has enabled interrupts again, so a nested delivery is possible, but the idle
    // shortcuts below do not apply.
    only_b = true;
  }
  if (!only_b && pending == 0 && sw == 0 && !g_irq.deferred) {
    if (psx_sched_idle_skip_enabled()) {
      const uint32_t pc = g_irq.poll_site_pc ? g_irq.poll_site_pc : g_irq.resume_hint;
      g_irq.last_resume_pc = pc;
      g_irq.last_service_cycle = psx_sched_now();
      psx_sched_idle_skip_check(ctx, pc);
      // Read again because the idle check may have left an interrupt pending.
      pending = nb_irq_pending();
    }
    if (pending == 0) {
      g_irq.idle_services++;
      if (++g_irq.idle_or_masked % kPeriodicEvery == 0 || g_safe_point_wanted) periodic_work(ctx, g_irq.resume_hint);
      return;
    }
  }
  // From here on the service's own bus accesses (and the handler it may run)
  // stay out of a memory trace being recorded or replayed.
  psx_dispatch_host_access_begin();
  service_decide(ctx, only_b);
  psx_dispatch_host_access_end();
}

}  // extern "C"

namespace {

// First does the housekeeping for this poll, then passes the request through the gates in order:
// something pending, nesting, cooldown, global enable, cause enable. The first gate that refuses
// records its state and returns.
void service_decide(PsxCpuContext* ctx, bool only_b) {
  uint32_t pending = nb_irq_pending();
  const uint32_t resume = g_irq.poll_site_pc ? g_irq.poll_site_pc : g_irq.resume_hint;
  // A poll without an address keeps the previous one, which the deferred switch may still need.
  if (resume != 0) g_irq.last_resume_pc = resume;
  g_irq.last_service_cycle = psx_sched_now();
  g_irq.services++;
  if (!only_b && pending != 0 && !g_irq.deferred) {
    if (g_irq.services % kPeriodicEvery == 0 || g_safe_point_wanted) periodic_work(ctx, g_irq.last_resume_pc);
  } else {
    if (g_irq.services % kPeriodicEvery == 0) nb_debug_server_poll();
    psx_irq_vblank_pace();
    if (nb_irq_pending() == 0) psx_sched_idle_skip_check(ctx, g_irq.last_resume_pc);
    if (!g_irq.in_handler) {
      psx_core_links.state.savestate_execute_pending(ctx, g_irq.last_resume_pc);
      psx_core_links.state.rb_selfcheck_safe_point(ctx, g_irq.last_resume_pc);
      // Comes after the save state work because a completed switch escapes from this poll.
      if (g_irq.deferred && psx_hle_scheduler_enabled()) complete_deferred_switch(ctx);
      g_irq.services_since_vblank++;
    }
    const uint32_t istat = nb_irq_stat();
    if (istat != g_irq.last_istat_check) {
      g_irq.last_istat_check = istat;
      trace_event_push(4, 0, static_cast<int>(istat));
    }
  }

  g_irq.attempts++;
  // The housekeeping above may have raised or cleared interrupts, so the earlier reading is stale.
  pending = nb_irq_pending();
  const uint32_t sr2 = sr_of(ctx);
  const uint32_t sw2 = ctx->cop0[PSX_COP0_CAUSE] & sr2 & 0x300u;
  if (pending == 0 && sw2 == 0) {
    set_service_state(0);
    return;
  }
  // Passes only at depth 1, before RFE, with no exit reason set and interrupts enabled. Depth
  // therefore stops at 2, and a handler entered on the sentinel is not interrupted, because its
  // reason is already 3.
  if (g_irq.in_handler) {
    if (g_irq.depth >= 2)
      g_irq.nested_depth++;
    else if (g_irq.rfe_seen)
      g_irq.nested_rfe++;
    else if (g_irq.exit_reason != 0)
      g_irq.nested_exit++;
    else if ((sr2 & 1u) == 0)
      g_irq.nested_iec++;
    else
      goto not_nested;
    g_irq.nested_blocks++;
    set_service_state(513);
    return;
  }
not_nested:
  if (g_irq.cooldown != 0) {
    if (psx_sched_now() < g_irq.cooldown) {
      set_service_state(514);
      return;
    }
    g_irq.cooldown = 0;
  }
  if ((sr2 & 1u) == 0) {
    set_service_state(515);
    return;
  }
  // Device interrupts need SR bit 10 as well; software ones were already masked with their own
  // enable bits.
  if (!(((sr2 & 0x400u) != 0 && pending != 0) || sw2 != 0)) {
    set_service_state(516);
    return;
  }
  if (psx_dispatch_escape) psx_dispatch_bail_anomaly++;
  deliver(ctx);
}

}  // namespace

extern "C" {

// Asks whether a service is worth making, without making it. A deferred switch counts as yes,
// since only a service can complete it. The gates match those of service_decide, with a counter
// for each answer.
int32_t psx_irq_can_deliver(PsxCpuContext* ctx) {
  if (frozen()) return 0;
  if (g_irq.deferred) {
    g_irq.need_defer++;
    return 1;
  }
  const uint32_t pending = nb_irq_pending();
  const uint32_t sr = sr_of(ctx);
  if (pending == 0) {
    g_irq.skip_none++;
    return 0;
  }
  if ((sr & 1u) == 0 || (sr & 0x400u) == 0) {
    g_irq.skip_sr++;
    return 0;
  }
  if (g_irq.cooldown != 0 && psx_sched_now() < g_irq.cooldown) {
    g_irq.skip_cooldown++;
    return 0;
  }
  if (g_irq.in_handler && (g_irq.depth > 1 || g_irq.rfe_seen || g_irq.exit_reason != 0)) {
    g_irq.skip_nested++;
    return 0;
  }
  g_irq.need_delivery++;
  return 1;
}

void psx_irq_want_safe_point(int32_t on) { g_safe_point_wanted = on != 0; }

// Kind 0 qualifies for any pc. Other kinds must name the current poll site, outside a handler and
// in the outermost dispatch; of kinds 1 to 6 only 5 is refused.
int32_t psx_irq_is_safe_point(uint32_t pc) {
  if (psx_core_mod_links.hook_active() || g_irq.host_call_depth != 0) return 0;
  if (g_irq.poll_site_kind == 0) return 1;
  if (g_irq.in_handler || psx_bios_dispatch_depth > 1 || pc == 0 || (pc & 3) != 0) return 0;
  if (g_irq.poll_site_pc != 0 && ((g_irq.poll_site_pc ^ pc) & 0x1FFFFFFFu) == 0 && g_irq.poll_site_kind < 7) {
    static const int kSafe[7] = {0, 1, 1, 1, 1, 0, 1};
    return kSafe[g_irq.poll_site_kind];
  }
  return 0;
}

uint32_t psx_irq_cycles_to_next(void) { return psx_sched_next_event_distance(nb_irq_mask()); }

void psx_irq_get_stats(PsxIrqStats* out) {
  const uint64_t now = psx_sched_now();
  out->services = g_irq.services;
  out->services_since_vblank = g_irq.services_since_vblank;
  out->in_handler = g_irq.in_handler;
  out->cooldown_left = g_irq.cooldown > now ? g_irq.cooldown - now : 0;
  out->handler_entries = g_irq.handler_entries;
  out->nested_blocks = g_irq.nested_blocks;
}

void psx_irq_get_decision_stats(PsxIrqDecisionStats* out) {
  *out = PsxIrqDecisionStats{g_irq.need_defer, g_irq.need_delivery, g_irq.skip_none,
                             g_irq.skip_sr,    g_irq.skip_cooldown, g_irq.skip_nested};
}

void psx_irq_get_delivery_stats(PsxIrqDeliveryStats* out) {
  *out = PsxIrqDeliveryStats{g_irq.attempts, g_irq.masked_services, g_irq.deliveries, g_irq.vblank_deliveries,
                             g_irq.cdrom_deliveries};
}

// Returns the number the next delivery will get, so the newest record is one below it, modulo the
// ring size. The ring pointer is null until a delivery has allocated it.
uint64_t psx_irq_ctx_ring(const PsxIrqCtxRecord** out_ring) {
  if (out_ring) *out_ring = g_ring;
  return g_irq.ring_seq;
}

void psx_irq_get_exc_stats(PsxIrqExcStats* out) {
  if (!out) return;
  out->deliveries = g_irq.deliveries;
  out->exits = g_irq.frame_exits;
  out->exc_cycles = g_irq.frame_cycles;
  for (int i = 0; i < 12; ++i) {
    out->n[i] = g_irq.bit_frames[i];
    out->cycles[i] = g_irq.bit_cycles[i];
  }
}

void psx_irq_get_nest_gate(uint64_t out[4]) {
  if (!out) return;
  out[0] = g_irq.nested_depth;
  out[1] = g_irq.nested_rfe;
  out[2] = g_irq.nested_exit;
  out[3] = g_irq.nested_iec;
}

void psx_irq_ctx_ring_print(const char* label) {
  if (!g_ring || g_irq.ring_seq == 0) return;
  const uint64_t oldest = g_irq.ring_seq > kRingSize ? g_irq.ring_seq - kRingSize : 0;
  // Walks from newest to oldest and stops after printing the first VBlank record. With ring_seq at
  // 3 it looks at 2, 1, 0.
  for (uint64_t seq = g_irq.ring_seq; seq-- > oldest;) {
    const IrqCtxRecord& r = g_ring[seq % kRingSize];
    if (!r.vblank) continue;
    std::fprintf(stderr,
                 "tarnwheel: rb irqctx %s vb seq=%llu cyc=%llu restored=%u same_thr=%u reason=%u exit_pc=%08x "
                 "epc=%08x v0_exit=%08x v0_saved=%08x v1_exit=%08x v1_saved=%08x\n",
                 label ? label : "?", static_cast<unsigned long long>(r.seq), static_cast<unsigned long long>(r.cycle),
                 r.restored, r.same_thread, r.exit_reason, r.exit_pc, r.real_epc, r.v0_exit, r.v0_saved, r.v1_exit,
                 r.v1_saved);
    return;
  }
}

// ---- Frames ----------------------------------------------------------------------------

int32_t psx_exc_in_handler(void) { return g_irq.in_handler; }
int32_t psx_exc_handler_depth(void) { return g_irq.depth; }
uint64_t psx_exc_frame_count(void) { return g_irq.frame_count; }

// Only notes that RFE ran; the jump waits for psx_exc_return_if_marked. Reason 3 is kept because
// the handler may still be returning to the sentinel.
void psx_exc_mark_return(PsxCpuContext*) {
  if (!g_irq.in_handler) return;
  g_irq.rfe_seen = 1;
  if (g_irq.exit_reason != 3) g_irq.exit_reason = 1;
}

void psx_exc_return_if_marked(PsxCpuContext* ctx) {
  // While the pc is the sentinel or another fiber is running, the mark stays set and a later call
  // can act on it.
  if (!g_irq.rfe_seen || !g_irq.in_handler || !g_irq.frame || ctx->pc == kSentinel) return;
  if (g_irq.delivering_fiber && psx_fiber_current() != g_irq.delivering_fiber) return;
  g_irq.rfe_seen = 0;
  // The handler went to a real address after all, so this now counts as an ordinary return.
  if (g_irq.exit_reason == 3) g_irq.exit_reason = 1;
  jump_to_frame(1);
}

void psx_exc_unwind(void) { unwind_with(1); }

// ctx->pc must already hold the address to continue from, as deliver reads it once the jump lands.
void psx_exc_unwind_redispatch(PsxCpuContext*) {
  if (!g_irq.in_handler) return;
  unwind_with(2);
}

void psx_exc_set_exit_reason(uint32_t reason) { g_irq.exit_reason = reason; }
void psx_exc_clear_rfe_seen(void) { g_irq.rfe_seen = 0; }

// Second half of an unwind begun on another fiber; the delivering fiber must call it after being
// switched back in. The code is cleared first because the jump does not return.
void psx_exc_take_pending_unwind(void) {
  if (g_irq.pending_unwind == 0 || !g_irq.frame) return;
  if (psx_fiber_current() != g_irq.delivering_fiber) return;
  const int code = g_irq.pending_unwind;
  g_irq.pending_unwind = 0;
  jump_to_frame(code);
}

// Forgets every open frame without jumping, for use when the stacks holding them will not be
// returned to. The VBlank check follows the clearing of in_handler, which is what was holding it
// back.
void psx_exc_abandon_frames(void) {
  g_irq.frame = nullptr;
  g_irq.in_handler = 0;
  g_irq.depth = 0;
  if (psx_irq_vblank_cycles_left() == 0) psx_sched_rearm();  // a VBlank held by the frames fires at the next charge
  g_irq.rfe_seen = 0;
  g_irq.exit_reason = 0;
  g_irq.delivering_fiber = nullptr;
  g_irq.pending_unwind = 0;
}

// ---- Host-call depth --------------------------------------------------------------------

void psx_cpu_host_call_enter(void) { g_irq.host_call_depth++; }
int32_t psx_cpu_host_call_leave(void) {
  // Stops at 0, since a state reset can zero the depth while a host call is still open.
  if (g_irq.host_call_depth > 0) g_irq.host_call_depth--;
  return g_irq.host_call_depth;
}
int32_t psx_cpu_host_call_depth(void) { return g_irq.host_call_depth; }
void psx_cpu_host_call_set_depth(int32_t depth) { g_irq.host_call_depth = depth < 0 ? 0 : depth; }

}  // extern "C"
