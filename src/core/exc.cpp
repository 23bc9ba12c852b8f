// System calls, traps and the guest kernel's threads.
//
// EnterCriticalSection and ExitCriticalSection are carried out on the spot;
// ChangeThread switches guest threads, each on a host fiber of its own (or,
// with PSX_HLE_SCHEDULER on, by restarting the new thread from its TCB at the
// run loop); other system calls and the general exceptions go to the guest's
// own exception handler.
#include "core/exc.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/core_links.h"
#include "core/core_overlay_links.h"
#include "core/cpu_run.h"
#include "core/host_frame.h"
#include "core/irq.h"
#include "core/neighbours.h"
#include "diag/device_trace.h"
#include "diag/diag.h"

namespace {

// Answers guest system calls and exceptions and moves guest threads between the CPU context and
// their TCBs in guest RAM. psx_exc_syscall passes the calls it does not handle to psx_exc_raise,
// which sets the COP0 registers and runs the guest's handler. change_thread saves the running
// thread, then either escapes to the run loop or switches host fibers, with g_fibers tying each
// TCB to its fiber. All fibers share one CPU context, so registers must be reloaded from the TCB
// whenever one resumes. A system call completed on the spot leaves ctx->pc at 0 and returns 0.
constexpr uint32_t kSentinel = 0x80000048u;
constexpr uint32_t kTcbInUse = 0x4000, kTcbFree = 0x1000;
constexpr int kFiberSlots = 32;

// TCB layout: status at 0, r1..r31 at 12.., resume pc 136, HI 140, LO 144,
// SR 148, Cause 152.
constexpr uint32_t kTcbRegs = 12, kTcbPc = 136, kTcbHi = 140, kTcbLo = 144, kTcbSr = 148, kTcbCause = 152;

// Ties a guest thread to the host fiber that carries it. owned marks a fiber that may be deleted,
// which excludes the main one. must_restart means that the fiber's stack is of no more use and the
// next switch to this thread builds a new fiber from the TCB. prev_fiber and prev_tcb name the
// thread that last switched here, where control goes when this one's code returns.
struct PsxHleFiber {
  uint32_t tcb;
  PsxFiber* fiber;
  PsxFiber* prev_fiber;
  uint32_t prev_tcb;
  PsxCpuContext* ctx;
  int32_t in_use;
  int32_t owned;
  int32_t must_restart;
};

PsxHleFiber g_fibers[kFiberSlots];
// Set at the first fiber switch and kept across psx_hle_threads_reset, since the host thread is
// converted once.
PsxFiber* g_main_fiber = nullptr;
int32_t g_scheduler_default = 0;
// -1 not read yet, -2 no setting in the environment (the default applies), otherwise 0 or 1 from
// the environment.
int32_t g_scheduler = -1;
int32_t g_stack_kb = -1;

[[noreturn]] void fatal_fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void fatal_fmt(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  psx_cpu_fatal(buf);
}

PsxThreadCtxRecord g_ctx_ring[PSX_THREAD_CTX_RING];
uint64_t g_ctx_total = 0;

// op is 0 for a save to a TCB and 1 for a restore from one. The stored seq is the low 32 bits of
// the total.
void note_thread_ctx(const PsxCpuContext* ctx, uint8_t op, uint32_t tcb, uint32_t resume_pc) {
  const uint64_t seq = g_ctx_total++;
  g_ctx_ring[seq % PSX_THREAD_CTX_RING] = {static_cast<uint32_t>(seq),
                                           static_cast<uint32_t>(host_frame_number),
                                           op,
                                           tcb,
                                           resume_pc,
                                           ctx->gpr[PSX_REG_SP],
                                           ctx->gpr[PSX_REG_RA],
                                           ctx->cop0[PSX_COP0_SR],
                                           ctx->cop0[PSX_COP0_EPC]};
}

// SR bits 0 to 5 are three pairs of interrupt-enable and mode bits. An exception shifts them up by
// one pair, which clears the current pair, and the return shifts them down: 0x401 becomes 0x404,
// and popping that gives 0x401 again. The oldest pair is lost on a push.
uint32_t push_ku_ie(uint32_t sr) { return (sr & ~0x3Fu) | ((sr & 0x0Fu) << 2); }
uint32_t pop_ku_ie(uint32_t sr) { return (sr & ~0x3Fu) | ((sr >> 2) & 0x0Fu); }

uint32_t restore_named(PsxCpuContext* ctx, uint32_t tcb, const char* who) {
  // r1 is at offset 12 and r31 at 132, just below the resume pc. r26 is left out because it
  // receives the resume pc below.
  for (uint32_t r = 1; r < 32; ++r)
    if (r != 26) ctx->gpr[r] = ctx->read32(tcb + kTcbRegs + 4 * (r - 1));
  ctx->hi = ctx->read32(tcb + kTcbHi);
  ctx->lo = ctx->read32(tcb + kTcbLo);
  ctx->cop0[PSX_COP0_SR] = pop_ku_ie(ctx->read32(tcb + kTcbSr));
  ctx->cop0[PSX_COP0_CAUSE] = ctx->read32(tcb + kTcbCause);
  // Cause has just been replaced by the saved word, so its interrupt state has to be brought up to
  // date.
  psx_irq_update_cause();
  const uint32_t pc = ctx->read32(tcb + kTcbPc);
  ctx->gpr[26] = pc;
  note_thread_ctx(ctx, 1, tcb, pc);
  // Tested after the record is made, so the ring shows the restore that ended the run.
  if (pc == kSentinel)
    fatal_fmt("fatal: exception sentinel 0x%08X persisted in TCB 0x%08X resume PC (%s)", pc, tcb, who);
  return pc;
}

uint32_t fiber_stack_bytes() {
  if (g_stack_kb < 0) {
    const char* v = std::getenv("PSX_FIBER_STACK_KB");
    long kb = 1024;
    // Limits the setting to 256 KB up to 1 GB, which still fits the 32-bit byte count. Text that
    // is not a number reads as 0 and so gives 256 KB.
    if (v && v[0]) {
      kb = std::atol(v);
      if (kb < 257) kb = 256;
      if (kb > 1024 * 1024) kb = 1024 * 1024;
    }
    g_stack_kb = static_cast<int32_t>(kb);
  }
  return static_cast<uint32_t>(g_stack_kb) * 1024u;
}

PsxHleFiber* find_fiber(uint32_t tcb) {
  for (PsxHleFiber& f : g_fibers)
    if (f.in_use && f.tcb == tcb) return &f;
  return nullptr;
}

// Records are freed by psx_hle_threads_reset alone, so a 33rd thread TCB without a reset ends the
// run.
PsxHleFiber* new_fiber_record() {
  for (PsxHleFiber& f : g_fibers)
    if (!f.in_use) {
      f = PsxHleFiber{};
      f.in_use = 1;
      return &f;
    }
  psx_cpu_fatal("BIOS thread fiber table full");
}

// First code on a new fiber: loads the thread from its TCB and runs it until its guest code
// returns.
void thread_fiber_entry(void* param) {
  PsxHleFiber* rec = static_cast<PsxHleFiber*>(param);
  PsxCpuContext* ctx = rec->ctx;
  psx_hle_set_current_tcb(ctx, rec->tcb);
  const uint32_t pc = restore_named(ctx, rec->tcb, "thread_fiber_entry dispatch");
  if (pc != 0) psx_bios_run(ctx, pc);
  // Set before switching away: this stack has finished, so a later switch to the thread must not
  // resume it.
  rec->must_restart = 1;
  if (rec->prev_fiber) {
    // Puts the previous thread's registers back before its fiber goes on, because the context
    // still holds this thread's values.
    if (psx_hle_tcb_valid(ctx, rec->prev_tcb)) {
      psx_hle_set_current_tcb(ctx, rec->prev_tcb);
      restore_context_from_tcb(ctx, rec->prev_tcb);
    }
    psx_fiber_switch(rec->prev_fiber);
  }
  // A fiber entry has no caller to return to, so running out of targets is fatal.
  psx_cpu_fatal("BIOS thread fiber returned with no scheduler target");
}

// ChangeThread with no valid switch: resume the current thread from its TCB.
int32_t change_thread_fallback(PsxCpuContext* ctx) {
  const uint32_t cur = psx_hle_current_tcb(ctx);
  if (cur != 0) {
    // Unlike restore_named, this reloads r26 too and hands the resume address over in ctx->pc.
    for (uint32_t r = 1; r < 32; ++r) ctx->gpr[r] = ctx->read32(cur + kTcbRegs + 4 * (r - 1));
    ctx->hi = ctx->read32(cur + kTcbHi);
    ctx->lo = ctx->read32(cur + kTcbLo);
    ctx->cop0[PSX_COP0_SR] = pop_ku_ie(ctx->read32(cur + kTcbSr));
    ctx->pc = ctx->read32(cur + kTcbPc);
    // Inside the exception handler, the exit reason must be in place before the unwind starts.
    if (psx_exc_in_handler()) {
      psx_exc_set_exit_reason(2);
      psx_exc_clear_rfe_seen();
      psx_exc_unwind();
    }
    return 1;
  }
  // With no current thread, act as a return from exception: pop SR and go on at EPC.
  ctx->cop0[PSX_COP0_SR] = pop_ku_ie(ctx->cop0[PSX_COP0_SR]);
  ctx->pc = ctx->cop0[PSX_COP0_EPC];
  return 1;
}

// The parity trace's transition kind of a thread switch ("yield"): one
// record for each switch ChangeThread makes.
constexpr int kParityYield = 3;

void note_yield(PsxCpuContext* ctx, uint32_t to) {
  if (trace_parity_armed())
    trace_parity_transition(kParityYield, ctx->pc, ctx->gpr[PSX_REG_RA], ctx->gpr[PSX_REG_SP], to,
                            [](PsxCpuContext* c, uint32_t a) { return c->read32(a); }, ctx);
}

int32_t change_thread(PsxCpuContext* ctx) {
  const uint32_t to = ctx->gpr[5];
  const uint32_t from = psx_hle_current_tcb(ctx);
  if (psx_exc_in_handler()) return change_thread_fallback(ctx);
  const bool scheduler = psx_hle_scheduler_enabled() != 0;
  if (!scheduler) psx_core_overlay_links.datashard_poison_thread();
  if (!psx_hle_tcb_valid(ctx, from) || !psx_hle_tcb_valid(ctx, to)) return change_thread_fallback(ctx);
  // Yielding to oneself saves and restores nothing.
  if (from == to) {
    ctx->pc = 0;
    return 0;
  }
  if (scheduler) {
    // Checked before the save, so a refused switch leaves the running thread's TCB as it was.
    if (psx_hle_tcb_status(ctx, to) != kTcbInUse) return change_thread_fallback(ctx);
    if (psx_core_overlay_links.shadow_interrupt()) return 1;
    // The resume pc is ra: when next scheduled, the thread goes on as if the function that made
    // the call had returned.
    if (psx_hle_tcb_status(ctx, from) == kTcbInUse) save_context_to_tcb(ctx, from, ctx->gpr[PSX_REG_RA]);
    psx_hle_set_current_tcb(ctx, to);
    psx_cpu_switch_from_tcb = from;
    psx_cpu_resume_target = 0;
    note_yield(ctx, to);
    // Control leaves for the run loop here; the code below serves the fiber path with the
    // scheduler off.
    psx_cpu_escape(PSX_ESCAPE_THREAD_SWITCH);
  }

  if (psx_core_overlay_links.shadow_interrupt()) return 1;
  // The host thread must itself be a fiber before it can switch to another and be switched back
  // to.
  if (!g_main_fiber) {
    g_main_fiber = psx_fiber_convert_thread();
    if (!g_main_fiber) psx_cpu_fatal("psx_fiber_convert_thread failed");
  }
  PsxFiber* current = psx_fiber_current();
  // The running thread gets a record as well, renewed at each switch, so that a later yield can
  // find the fiber to resume.
  PsxHleFiber* rf = find_fiber(from);
  if (!rf) rf = new_fiber_record();
  rf->tcb = from;
  rf->fiber = current;
  rf->ctx = ctx;
  rf->in_use = 1;
  rf->owned = current != g_main_fiber;
  rf->must_restart = 0;
  bool saved = false;
  const uint32_t from_status = psx_hle_tcb_status(ctx, from);
  if (from_status == kTcbInUse) {
    save_context_to_tcb(ctx, from, ctx->gpr[PSX_REG_RA]);
    saved = true;
  } else if (from_status == kTcbFree) {
    // A freed thread will not continue from this point; if its TCB is used again, it needs a fresh
    // fiber.
    rf->must_restart = 1;
  }
  if (psx_hle_tcb_status(ctx, to) != kTcbInUse) return change_thread_fallback(ctx);
  note_yield(ctx, to);
  PsxHleFiber* rt = find_fiber(to);
  if (!rt) rt = new_fiber_record();
  if (!rt->fiber || rt->must_restart) {
    // The old fiber is finished, but the one now running cannot be deleted under its own feet.
    if (rt->fiber && rt->owned && rt->fiber != current) psx_fiber_delete(rt->fiber);
    *rt = PsxHleFiber{to, nullptr, nullptr, 0, ctx, 1, 1, 0};
    rt->fiber = psx_fiber_create(fiber_stack_bytes(), thread_fiber_entry, rt);
    if (!rt->fiber) psx_cpu_fatal("psx_fiber_create failed for BIOS thread");
  }
  // Renewed at every switch, so a thread that ends returns to whoever switched to it last.
  rt->prev_fiber = rf->fiber;
  rt->prev_tcb = from;
  psx_hle_set_current_tcb(ctx, to);
  // A new fiber loads its TCB again when it starts. For a resumed one that had not saved its
  // context, this is the load that counts.
  restore_context_from_tcb(ctx, to);
  psx_fiber_switch(rt->fiber);

  // Back on this fiber: another thread switched to this one.
  if (saved && psx_hle_tcb_valid(ctx, from)) {
    psx_hle_set_current_tcb(ctx, from);
    restore_context_from_tcb(ctx, from);
  }
  psx_exc_take_pending_unwind();
  psx_cpu_take_deferred_escape();
  ctx->pc = 0;
  return 0;
}

}  // namespace

extern "C" {

void psx_cpu_fatal(const char* text) {
  // Publish the report first, before the halt.
  crash_publish_report("psx_crash.txt", std::string(text ? text : "") + "\n");
  crash_fatal_halt(text);
}

void psx_hle_set_scheduler_default(int32_t flag) { g_scheduler_default = flag ? 1 : 0; }

int32_t psx_hle_scheduler_enabled(void) {
  if (g_scheduler < 0) {
    const char* v = std::getenv("PSX_HLE_SCHEDULER");
    g_scheduler = (v && v[0]) ? (v[0] != '0') : -2;
  }
  // The default is looked up at each call, so setting it still takes effect after the environment
  // was read.
  return g_scheduler == -2 ? g_scheduler_default : g_scheduler;
}

void psx_hle_threads_reset(void) {
  for (PsxHleFiber& f : g_fibers) {
    // Deletes the fibers made for threads, but not the running one, whose stack this call is
    // using. The settings go back to unread.
    if (f.in_use && f.owned && f.fiber && f.fiber != psx_fiber_current())
      psx_fiber_delete(f.fiber);
    f = PsxHleFiber{};
  }
  g_scheduler = -1;
  g_stack_kb = -1;
}

void save_context_to_tcb(PsxCpuContext* ctx, uint32_t tcb, uint32_t resume_pc) {
  // Refused before any write, so the TCB keeps its old contents.
  if (resume_pc == kSentinel)
    fatal_fmt("fatal: exception sentinel 0x%08X persisted in TCB 0x%08X resume PC (%s)", resume_pc, tcb,
              "save_context_to_tcb");
  for (uint32_t r = 1; r < 32; ++r)
    if (r != 26) ctx->write32(tcb + kTcbRegs + 4 * (r - 1), ctx->gpr[r]);
  ctx->write32(tcb + kTcbPc, resume_pc);
  ctx->write32(tcb + kTcbHi, ctx->hi);
  ctx->write32(tcb + kTcbLo, ctx->lo);
  // Stored in the pushed form, as if taken by an exception, because the restore pops it: 0x401 is
  // kept as 0x404.
  ctx->write32(tcb + kTcbSr, push_ku_ie(ctx->cop0[PSX_COP0_SR]));
  ctx->write32(tcb + kTcbCause, ctx->cop0[PSX_COP0_CAUSE]);
  note_thread_ctx(ctx, 0, tcb, resume_pc);
}

uint64_t psx_thread_ctx_total(void) { return g_ctx_total; }
const PsxThreadCtxRecord* psx_thread_ctx_ring(void) { return g_ctx_ring; }
void psx_thread_ctx_reset(void) {
  g_ctx_total = 0;
  std::memset(g_ctx_ring, 0, sizeof g_ctx_ring);
}

void psx_hle_save_thread_context(PsxCpuContext* ctx, uint32_t tcb, uint32_t resume_pc) {
  save_context_to_tcb(ctx, tcb, resume_pc);
}

uint32_t restore_context_from_tcb(PsxCpuContext* ctx, uint32_t tcb) {
  return restore_named(ctx, tcb, "restore_context_from_tcb");
}

int32_t psx_exc_raise(PsxCpuContext* ctx, uint32_t code, uint32_t epc, uint32_t bad_addr) {
  const uint32_t sr = ctx->cop0[PSX_COP0_SR];
  const bool bev = (sr & (1u << 22)) != 0;
  // With BEV clear, a zero word at the RAM vector means that no handler is installed. Return 0
  // with COP0 untouched, and let the caller decide; both callers here make it fatal.
  if (!bev && ctx->read32(0x80000080u) == 0) return 0;
  ctx->cop0[PSX_COP0_EPC] = epc;
  // Clears the exception code (bits 2 to 6) and the branch-delay bit 31, then sets the code: 8
  // gives 0x20. The other bits stay.
  ctx->cop0[PSX_COP0_CAUSE] = (ctx->cop0[PSX_COP0_CAUSE] & ~(0x7Cu | 0x80000000u)) | ((code & 0x1F) << 2);
  // Address errors on load (4) and store (5) are the codes that carry a bad address.
  if (code == 4 || code == 5) ctx->cop0[PSX_COP0_BADVADDR] = bad_addr;
  ctx->cop0[PSX_COP0_SR] = push_ku_ie(sr);
  psx_bios_run(ctx, bev ? 0xBFC00180u : 0x80000080u);
  return 1;
}

int32_t psx_exc_syscall(PsxCpuContext* ctx) {
  const uint32_t a0 = ctx->gpr[4];
  uint32_t& sr = ctx->cop0[PSX_COP0_SR];
  switch (a0) {
    case 1:  // EnterCriticalSection
      // v0 gets the old interrupt-enable bit, so the guest can tell whether interrupts were on
      // before.
      ctx->gpr[2] = sr & 1u;
      sr &= ~1u;
      ctx->pc = 0;
      return 0;
    case 2:  // ExitCriticalSection
      // Bit 0 enables interrupts and bit 10 unmasks the hardware interrupt line; both are needed
      // for one to arrive.
      sr |= 0x401u;
      ctx->pc = 0;
      return 0;
    case 3:  // ChangeThread: the running thread yields to a1's
      return change_thread(ctx);
    default:
      break;
  }
  const uint32_t pc = ctx->pc;
  // Code 8 is the system-call exception, with the present pc as EPC.
  if (!psx_exc_raise(ctx, 8, pc, 0)) fatal_fmt("SYSCALL %u with no handler @ PC=0x%08X", a0, pc);
  return 1;
}

void psx_exc_break(PsxCpuContext* ctx, uint32_t code, uint32_t pc) {
  (void)ctx;
  fatal_fmt("BREAK @ PC=0x%08X, code=0x%05X", pc, code);
}

void psx_exc_overflow(PsxCpuContext* ctx) {
  const uint32_t pc = ctx->pc;
  // Code 12 is arithmetic overflow; with no guest handler installed, the run ends.
  if (!psx_exc_raise(ctx, 12, pc, 0)) fatal_fmt("OVERFLOW @ PC=0x%08X", pc);
}

void psx_exc_address_error(PsxCpuContext* ctx, uint32_t addr, uint32_t pc) {
  const uint32_t* r = ctx->gpr;
  // Ends the run with the main registers in the message; the guest's handler is not tried.
  fatal_fmt("ADEL: addr=0x%08X PC=0x%08X ra=0x%08X v0=0x%08X a0=0x%08X t9=0x%08X (hit #%d)", addr, pc, r[31], r[2],
            r[4], r[25], 1);
}

}  // extern "C"
