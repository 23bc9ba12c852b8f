// The guest run loop and the dispatch units.
//
// psx_cpu_run holds the escape point: thread switches, state restores and
// stop requests long-jump to it and discard every host frame of the guest
// run. Code that such a jump may skip (this file's loops, the interpreter,
// devices, translated code) holds no object with a destructor.
#include "core/cpu_run.h"
#include "core/core_links.h"
#include "core/core_mod_links.h"
#include "core/core_overlay_links.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/bus_links.h"
#include "core/host_frame.h"
#include "core/dispatch_miss.h"
#include "core/exc.h"
#include "core/vsync_accel.h"
#include "core/interp.h"
#include "core/irq.h"
#include "core/neighbours.h"
#include "core/sched.h"
#include "diag/diag.h"

extern "C" {
// Read at the top of each pass of the run loop and set back to PSX_ESCAPE_START before the guest
// runs, so a reason steers one restart and is not used twice.
uint32_t psx_cpu_escape_reason = 0;
uint32_t psx_cpu_resume_target = 0;
uint8_t psx_cpu_run_active = 0;
// When a backend run returns, a valid TCB here that is not the current one becomes the current
// thread, and this is cleared.
uint32_t psx_cpu_switch_from_tcb = 0;

// Counts the dispatch loops nested on the host stack. A loop that finds 0 on entry is the
// outermost: it ends an unwind that no inner loop finished, and services interrupts on its way
// out.
int32_t psx_bios_dispatch_depth = 0;
uint64_t psx_bios_static_hits = 0;
uint32_t psx_bios_last_static_key = 0;
int (*psx_bios_entry_hook)(PsxCpuContext* ctx, uint32_t phys_pc) = nullptr;
// Non-zero while an unwind is under way: nested loops return one after another until one finds its
// own stop address and stack pointer, or the outermost takes over.
int32_t psx_dispatch_escape = 0;
uint64_t psx_dispatch_escape_raised = 0;
uint64_t psx_dispatch_escape_taken = 0;
uint64_t psx_dispatch_escape_finished = 0;
uint64_t psx_dispatch_bail_anomaly = 0;
int32_t psx_dispatch_cps_mode = 1;
}

namespace {

// Exception sentinel address, which is no place to continue guest code; both resume paths treat it
// as fatal, like 0.
constexpr uint32_t kSentinel = 0x80000048u;

// Usable only while the frame of psx_cpu_run is live and from its own fiber, which is why requests
// test both before they jump.
jmp_buf g_escape;
PsxCpuContext* g_ctx = nullptr;
PsxFiber* g_run_fiber = nullptr;
int32_t g_resume_pending = 0;
int32_t g_stop_requested = 0;
int32_t g_deferred_escape = 0;  // 2 restart, 4 stop: asked on another fiber

PsxBiosRunFn g_run = psx_bios_dispatch;
PsxBiosRunUntilFn g_run_until = psx_bios_dispatch_until;

PsxBiosDispatchUnit g_bios_unit = {};
PsxGameDispatchUnit g_game_unit = {};
uint32_t g_text_lo = 0, g_text_hi = 0;


void fatal_text(const char* fmt, uint32_t a, uint32_t b) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  psx_cpu_fatal(buf);
}

// State that a long jump to the escape point leaves behind.
void after_escape_jump() {
  // The skipped frames never undo their own increments, so the nesting counts and flags they held
  // are put back to their idle values here.
  psx_cpu_host_call_set_depth(0);
  psx_func_stack_reset();  // the frames of the calls left
  psx_core_mod_links.context_restore(nullptr);
  psx_core_overlay_links.shadow_abort();
  psx_exc_abandon_frames();
  psx_bios_dispatch_depth = 0;
  psx_dispatch_escape = 0;
  psx_sched_in_events = 0;
  overlay_native_depth = 0;
  // Zero the countdown through the pointer first; once the pointer is dropped the counter can no
  // longer be reached.
  if (psx_sched_countdown) *psx_sched_countdown = 0;
  psx_sched_countdown = nullptr;
  psx_sched_nest_depth = 0;
  psx_sched_pending = 0;
  psx_sched_pending_limit = 0;
}

bool in_bios_shell(uint32_t phys) {
  return g_bios_unit.shell_ram_hi != 0 && phys >= g_bios_unit.shell_ram_lo &&
         phys < g_bios_unit.shell_ram_hi;
}

bool call_dispatcher(PsxCpuContext* ctx, uint32_t pc, uint32_t stop_pc) {
  return psx_dispatch(ctx, pc, stop_pc);
}

// The BIOS call vectors A0, B0 and C0 hold a jump stub; emulate it without
// running it, charging its instructions as translated code would.
bool vector_trampoline(PsxCpuContext* ctx, uint32_t pc, uint32_t phys) {
  // The vectors are aligned to 16 bytes, so OR with 4, 8 and 0xC gives the following words.
  uint32_t w0 = ctx->read32(phys), w1 = ctx->read32(phys | 4);
  uint32_t w2 = ctx->read32(phys | 8), w3 = ctx->read32(phys | 0xC);
  uint32_t target;
  static const uint32_t kMasks4[4] = {0x100, 0x100, 0x101, 1};
  static const uint32_t kMasks3[3] = {0x101, 0x101, 1};
  const uint32_t* masks;
  int n;
  // Long form: lui t0, addiu t0, jr t0, nop. Each word must match, with only the two immediates
  // left free.
  if ((w0 & 0xFFFF0000u) == 0x3C080000u && (w1 & 0xFFFF0000u) == 0x25080000u && w2 == 0x01000008u &&
      w3 == 0) {
    // The low half is sign-extended, as addiu does: w0 = 0x3C080001 and w1 = 0x2508FFF0 give
    // 0x10000 - 0x10 = 0xFFF0.
    target = (w0 << 16) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w1 & 0xFFFF)));
    masks = kMasks4;
    n = 4;
  } else if ((w0 & 0xFFFF0000u) == 0x24080000u && w1 == 0x01000008u && w2 == 0 && w3 == 0) {
    // Short form: addiu t0 from zero, then jr t0. An immediate of 0x0500 gives 0x500, and 0xFFFC
    // gives 0xFFFFFFFC.
    target = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w0 & 0xFFFF)));
    masks = kMasks3;
    n = 3;
  } else {
    // Nothing has been charged and no register changed yet, so the caller can go on with the
    // ordinary lookup.
    return false;
  }
  for (int i = 0; i < n; ++i) {
    psx_icache_fetch_hook(ctx, pc + 4u * static_cast<uint32_t>(i));
    psx_cpu_tick(ctx, masks[i]);
  }
  ctx->gpr[PSX_REG_T0] = target;
  ctx->pc = target;
  return true;
}

// Folds a physical address into a table key.
uint32_t fold_key(uint32_t phys) {
  // RAM mirrors share one key: with a mask of 0x1FFFFF, 0x200500 becomes 0x500.
  uint32_t k = phys < 0x800000u ? (phys & psx_ram_mask_or_default()) : phys;
  const PsxBiosDispatchUnit& u = g_bios_unit;
  // Kernel code is keyed by its RAM address and shell code by its ROM address, so the two windows
  // fold in opposite directions. With kernel_ram_lo 0x500 and kernel_rom_lo 0x1FC10000, 0x1FC10010
  // becomes 0x510.
  if (u.kernel_ram_hi > u.kernel_ram_lo) {
    uint32_t len = u.kernel_ram_hi - u.kernel_ram_lo;
    if (k >= u.kernel_rom_lo && k - u.kernel_rom_lo < len) k = k - u.kernel_rom_lo + u.kernel_ram_lo;
  }
  if (u.shell_ram_hi > u.shell_ram_lo && k >= u.shell_ram_lo && k < u.shell_ram_hi)
    k = k - u.shell_ram_lo + u.shell_rom_lo;
  return k;
}

// Binary search, so the installed rows must be sorted by ascending key. Null means no row has
// exactly this key.
const BiosDispatchEntry* find_row(uint32_t key) {
  const BiosDispatchEntry* rows = g_bios_unit.rows;
  if (!rows || g_bios_unit.row_count == 0) return nullptr;
  // Signed bounds let hi fall to -1 when the key is below the first row, which ends the loop.
  int64_t lo = 0, hi = static_cast<int64_t>(g_bios_unit.row_count) - 1;
  while (lo <= hi) {
    int64_t mid = (lo + hi) / 2;
    uint32_t k = rows[mid].key;
    if (k > key)
      hi = mid - 1;
    else if (k < key)
      lo = mid + 1;
    else
      return &rows[mid];
  }
  return nullptr;
}

// Matches the 1 KiB from 0x1F800000 to 0x1F8003FF, without folding segments.
bool in_scratchpad(uint32_t sp) { return (sp & 0xFFFFFC00u) == 0x1F800000u; }

const GameDispatchEntry* game_row(uint32_t pc) {
  const PsxGameDispatchUnit& u = g_game_unit;
  if (!u.rows || !u.index || (pc & 3) != 0) return nullptr;
  // An address below index_base wraps to a large offset, so the single span test rejects both
  // sides.
  uint32_t off = (pc & 0x1FFFFFFFu) - u.index_base;
  if (off > u.index_span) return nullptr;
  uint32_t slot = u.index[off >> 2];
  // Slots hold row + 1. With index_base 0x10000, pc 0x80010008 gives offset 8 and index[2]; a 5
  // there selects rows[4], and 0 means no entry.
  if (slot == 0 || slot > u.row_count) return nullptr;
  const GameDispatchEntry* row = &u.rows[slot - 1];
  // The full address must agree, segment included, so an alias such as 0xA0010008 does not find
  // the row of 0x80010008.
  if (row->pc != pc || row->range_count == 0) return nullptr;
  // The count is compared with what remains after range_first; adding the two instead could
  // overflow and let a bad row through.
  if (!u.ranges || row->range_first > u.range_count || row->range_count > u.range_count - row->range_first)
    return nullptr;
  return row;
}

const uint32_t* range_pairs(const GameDispatchEntry* row) {
  // The ranges are handed over as a flat word array, so GameCodeRange must keep a layout of plain
  // 32-bit words.
  return reinterpret_cast<const uint32_t*>(&g_game_unit.ranges[row->range_first]);
}

bool ranges_match(const GameDispatchEntry* row) {
  return psx_mem_text_ranges_match(range_pairs(row), row->range_count) != 0;
}

}  // namespace

extern "C" {

// ---- Run loop -------------------------------------------------------------------

PsxCpuContext* psx_cpu_context(void) { return g_ctx; }

int32_t psx_cpu_on_run_fiber(void) {
  // Before the first run no fiber is recorded, and the answer is 1.
  if (!g_run_fiber) return 1;
  return psx_fiber_current() == g_run_fiber ? 1 : 0;
}

void psx_cpu_run(PsxCpuContext* ctx) {
  g_ctx = ctx;
  // The load-overlap bytes index a 33-entry table: the absorbing index is a
  // register number (0..31), the load registers 0..32. A context handed over
  // with anything else would make the timing helpers write past the table.
  if (ctx->overlap_index > 31) ctx->overlap_index = 0;
  if (ctx->last_load_reg > PSX_REG_NONE) ctx->last_load_reg = PSX_REG_NONE;
  if (ctx->pending_load_reg > PSX_REG_NONE) ctx->pending_load_reg = PSX_REG_NONE;
  g_run_fiber = psx_fiber_current();
  // A request left waiting from an earlier run must not end or restart this one.
  g_deferred_escape = 0;
  psx_cpu_run_active = 1;
  psx_cpu_escape_reason = PSX_ESCAPE_START;
  for (;;) {
    // An escape lands here with a non-zero value, cleans up, and then takes the same path as an
    // ordinary pass. ctx is not changed after the setjmp, so it keeps its value across the jump.
    if (_setjmp(g_escape) != 0) after_escape_jump();
    const uint32_t reason = psx_cpu_escape_reason;
    if (reason == PSX_ESCAPE_DONE || reason == PSX_ESCAPE_STOP) break;
    uint32_t pc;
    // An explicit resume address takes precedence over the thread table; a zero one falls back to
    // it.
    if (reason == PSX_ESCAPE_RESUME && psx_cpu_resume_target != 0) {
      pc = psx_cpu_resume_target;
      ctx->pc = pc;
      psx_irq_set_resume_hint(pc);
    } else {
      // Starts and thread switches continue from the context saved in the current TCB. While the
      // guest has no valid thread table, as at start-up, ctx->pc is used.
      uint32_t tcb = psx_hle_current_tcb(ctx);
      if (psx_hle_tcb_valid(ctx, tcb)) {
        pc = restore_context_from_tcb(ctx, tcb);
        if (pc == 0 || pc == kSentinel)
          fatal_text("scheduler: TCB 0x%08X has non-dispatchable resume PC 0x%08X", tcb, pc);
      } else {
        pc = ctx->pc;
      }
    }
    // Reset before the guest runs, because an escape raised inside sets its own reason.
    psx_cpu_escape_reason = PSX_ESCAPE_START;
    psx_bios_run(ctx, pc);

    // Reached only when the backend returns normally; a long jump skips everything below and
    // re-enters at the setjmp.
    const uint32_t from = psx_cpu_switch_from_tcb;
    if (psx_hle_tcb_valid(ctx, from) && from != psx_hle_current_tcb(ctx)) {
      psx_cpu_switch_from_tcb = 0;
      psx_hle_set_current_tcb(ctx, from);
      psx_cpu_escape_reason = PSX_ESCAPE_THREAD_SWITCH;
      continue;
    }
    uint32_t restart = 0;
    if (psx_core_links.state.rb_run_restart_pc(ctx, &restart) && restart != 0) {
      psx_cpu_resume_target = restart;
      psx_cpu_escape_reason = PSX_ESCAPE_RESUME;
      continue;
    }
    psx_cpu_escape_reason = PSX_ESCAPE_DONE;
    break;
  }
  psx_cpu_run_active = 0;
  g_ctx = nullptr;  // no run: the caller may free the context
}

void psx_cpu_escape(uint32_t reason) {
  // Stored before the jump, since the loop reads it on arrival.
  psx_cpu_escape_reason = reason;
  _longjmp(g_escape, 1);
}

void psx_cpu_resume_at(uint32_t pc) {
  if (pc == 0 || pc == kSentinel) fatal_text("savestate restore: non-dispatchable resume PC 0x%08X", pc, 0);
  psx_cpu_resume_target = pc;
  g_resume_pending = 1;
  psx_irq_set_resume_hint(pc);
  // Without a run, the target, the pending flag and the hint stay recorded and nothing jumps.
  if (!psx_cpu_run_active) return;
  // A long jump must not cross to another fiber's stack, so the request waits for a poll on the
  // run's fiber.
  if (!psx_cpu_on_run_fiber()) {
    g_deferred_escape = PSX_ESCAPE_RESUME;
    return;
  }
  psx_cpu_escape(PSX_ESCAPE_RESUME);
}

// The run loop does not clear this flag; it stays set until psx_cpu_clear_resume_pending.
int32_t psx_cpu_resume_pending(void) { return g_resume_pending; }
void psx_cpu_clear_resume_pending(void) { g_resume_pending = 0; }

void psx_cpu_request_stop(void) {
  g_stop_requested = 1;
  if (!psx_cpu_run_active) return;
  if (!psx_cpu_on_run_fiber()) {
    // There is one slot for a waiting request, so a stop replaces a restart asked for earlier.
    g_deferred_escape = PSX_ESCAPE_STOP;
    return;
  }
  psx_cpu_escape(PSX_ESCAPE_STOP);
}

void psx_cpu_request_stop_later(void) {
  g_stop_requested = 1;
  if (psx_cpu_run_active) g_deferred_escape = PSX_ESCAPE_STOP;
}

int32_t psx_cpu_stop_requested(void) { return g_stop_requested; }
void psx_cpu_clear_stop_request(void) { g_stop_requested = 0; }

int32_t psx_cpu_deferred_escape_waiting(void) { return g_deferred_escape != 0; }

void psx_cpu_take_deferred_escape(void) {
  if (g_deferred_escape == 0 || !psx_cpu_run_active) return;
  if (!psx_cpu_on_run_fiber()) {
    // A guest thread's fiber may run without end; a stop goes back to the
    // run's fiber, which takes it where it was suspended (its thread switch).
    if (g_deferred_escape == PSX_ESCAPE_STOP && g_stop_requested && g_run_fiber) psx_fiber_switch(g_run_fiber);
    return;
  }
  uint32_t reason = static_cast<uint32_t>(g_deferred_escape);
  // Cleared first, because nothing after the escape runs.
  g_deferred_escape = 0;
  if (reason == PSX_ESCAPE_STOP && !g_stop_requested) return;  // withdrawn meanwhile
  psx_cpu_escape(reason);
}

// ---- Guest kernel thread table ------------------------------------------------------

uint32_t psx_hle_current_tcb(PsxCpuContext* ctx) {
  // Two steps: word 0x108 holds the address of a cell, and the cell holds the TCB address. A null
  // cell yields 0.
  uint32_t cell = ctx->read32(0x108);
  return cell ? ctx->read32(cell) : 0;
}

void psx_hle_set_current_tcb(PsxCpuContext* ctx, uint32_t tcb) {
  uint32_t cell = ctx->read32(0x108);
  if (cell) ctx->write32(cell, tcb);
}

int32_t psx_hle_tcb_valid(PsxCpuContext* ctx, uint32_t tcb) {
  if (tcb == 0) return 0;
  uint32_t base = ctx->read32(0x110), size = ctx->read32(0x114);
  if (base == 0 || size == 0) return 0;
  // Entries are 192 bytes, and a TCB below the base wraps to a large offset and fails. With base
  // 0x8000E000 and size 0x300, 0x8000E0C0 is valid (offset 192), while 0x8000E300 is past the end.
  uint32_t off = tcb - base;
  return off < size && off % 192 == 0 ? 1 : 0;
}

uint32_t psx_hle_tcb_status(PsxCpuContext* ctx, uint32_t tcb) {
  return psx_hle_tcb_valid(ctx, tcb) ? ctx->read32(tcb) : 0;
}

// ---- BIOS backend --------------------------------------------------------------------

void psx_bios_set_backend(PsxBiosRunFn run, PsxBiosRunUntilFn run_until) {
  g_run = run;
  g_run_until = run_until;
}

void psx_bios_use_builtin_backend(void) { psx_bios_set_backend(psx_bios_dispatch, psx_bios_dispatch_until); }

void psx_bios_run(PsxCpuContext* ctx, uint32_t pc) {
  if (g_run) g_run(ctx, pc);
}

void psx_bios_run_until(PsxCpuContext* ctx, uint32_t pc, uint32_t stop_pc) {
  if (g_run_until) g_run_until(ctx, pc, stop_pc);
}

void psx_bios_unit_install(const PsxBiosDispatchUnit* unit) {
  // Only the descriptor is copied. The rows it points to must stay alive while it is installed.
  g_bios_unit = unit ? *unit : PsxBiosDispatchUnit{};
}

void psx_bios_dispatch(PsxCpuContext* ctx, uint32_t pc) { psx_bios_dispatch_loop(ctx, pc, 0); }

void psx_bios_dispatch_until(PsxCpuContext* ctx, uint32_t pc, uint32_t stop_pc) {
  psx_bios_dispatch_loop(ctx, pc, stop_pc);
}

void psx_bios_dispatch_loop(PsxCpuContext* ctx, uint32_t pc, uint32_t stop_pc) {
  // Keeps the depth from before the increment; each return below must decrement exactly once.
  const int32_t outer = psx_bios_dispatch_depth++;
  // The stack pointer at entry tells this call's return apart from a recursive call that returns
  // to the same address.
  const uint32_t sp0 = ctx->gpr[PSX_REG_SP];
  // Each function entry below names the function being run; the caller's
  // name and frames come back when this run returns. Where a run of the
  // dispatcher stopped (the interpreter's budget, a transfer it hands back)
  // the code goes on in the function its calls named; at the return address
  // of a call (a hook or a translated function returned) in its caller.
  const PsxFuncMark caller = psx_func_mark();
  bool first = true, dispatched = false;
  psx_dispatch_entry_watch_refresh();
  for (;;) {
    const uint32_t named = psx_current_func;
    psx_dispatch_on_function_entry(ctx, pc);
    if (dispatched) {
      psx_current_func = named;
    } else if (!first) {
      const uint32_t entered = psx_current_func;
      psx_current_func = named;
      if (!psx_func_return(pc)) psx_current_func = entered;
    }
    first = dispatched = false;
    // Cleared so that a non-zero pc afterwards means the code asked for a transfer, and 0 means it
    // simply returned.
    ctx->pc = 0;
    const uint32_t phys = pc & 0x1FFFFFFFu;
    bool done = false;

    if (mod_entry_hooks_installed && psx_core_mod_links.function_entry(ctx, pc)) {
      done = true;
    } else if (psx_bios_entry_hook && psx_bios_entry_hook(ctx, phys)) {
      // The hook stood in for the function, so go on at its return address.
      ctx->pc = ctx->gpr[PSX_REG_RA];
      done = true;
    }
    // The mask drops the segment and bit 4, so 0xA0 and 0xB0 share one test; 0xC0 needs its own.
    if (!done && ((pc & 0x1FFFFFEFu) == 0xA0u || phys == 0xC0u)) done = vector_trampoline(ctx, pc, phys);
    if (!done) {
      const bool in_shell = in_bios_shell(phys);
      const bool entered = psx_dispatch_game_entered() != 0;
      const bool in_text = psx_dispatch_in_game_text(pc) != 0;
      const bool native = in_shell && in_text && psx_mem_text_native_ok(phys);
      // These addresses may hold game code in place of the BIOS code the table describes, so the
      // dispatcher gets them first. If it refuses, the table is still tried.
      if ((entered && in_shell) || native || (in_text && psx_mem_code_dirty(phys)))
        dispatched = done = call_dispatcher(ctx, pc, stop_pc);
    }
    if (!done) {
      const uint32_t key = fold_key(phys);
      const BiosDispatchEntry* row = find_row(key);
      const bool kernel_key =
          row && g_bios_unit.kernel_ram_hi > g_bios_unit.kernel_ram_lo && key >= g_bios_unit.kernel_ram_lo &&
          key < g_bios_unit.kernel_ram_hi;
      // A kernel row that fails this check is dropped, and the address goes to the dispatcher
      // instead.
      if (row && kernel_key && !psx_mem_kbless_check(key)) row = nullptr;
      if (row) {
        // The address in the segment the row stands for: shell keys go back to RAM at 0x80000000,
        // and ROM keys such as 0x1FC00000 become 0xBFC00000. A caller that used another segment is
        // recorded as an alias.
        uint32_t canonical = 0;
        const uint32_t shell_len = g_bios_unit.shell_ram_hi - g_bios_unit.shell_ram_lo;
        if (kernel_key)
          canonical = key;
        else if (shell_len != 0 && key >= g_bios_unit.shell_rom_lo && key - g_bios_unit.shell_rom_lo < shell_len)
          canonical = key - g_bios_unit.shell_rom_lo + 0x80000000u + g_bios_unit.shell_ram_lo;
        else if ((key & 0x1FF80000u) == 0x1FC00000u)
          canonical = key | 0xA0000000u;
        // Set before the call, because the function may leave by a long jump; the hit count below
        // includes only calls that returned.
        psx_bios_last_static_key = key;
        trace_static_call(key);
        if (canonical != 0 && ((canonical ^ pc) & 0xE0000000u) != 0)
          psx_dispatch_alias_record(pc, canonical, ctx->gpr[PSX_REG_RA], ctx->gpr[PSX_REG_SP],
                                    static_cast<uint32_t>(host_frame_number), 1);
        row->fn(ctx);
        psx_bios_static_hits++;
      } else if (call_dispatcher(ctx, pc, stop_pc)) {
        dispatched = true;
      } else {
        psx_dispatch_unknown_target(ctx, pc, key);
      }
    }

    psx_exc_return_if_marked(ctx);
    if (psx_bus_links.debug_function_exit) psx_bus_links.debug_function_exit(ctx, pc);
    const uint32_t sp = ctx->gpr[PSX_REG_SP];
    const uint32_t ra = ctx->gpr[PSX_REG_RA];
    if (psx_dispatch_escape) {
      // The unwind has reached the loop waiting for this address at this stack level, so it ends
      // as a normal return.
      if (stop_pc != 0 && ctx->pc == stop_pc && sp == sp0) {
        psx_dispatch_escape = 0;
        psx_dispatch_escape_finished++;
        break;
      }
      // A nested loop leaves the flag set and ctx->pc in place for the loop outside it.
      if (outer != 0) {
        psx_bios_dispatch_depth--;
        psx_func_back_to(caller);
        return;
      }
      // No loop is left to unwind to, so the outermost one clears the flag and continues at
      // ctx->pc.
      psx_dispatch_escape = 0;
      psx_dispatch_escape_taken++;
    }
    const uint32_t next = ctx->pc;
    if (next != 0 && next != stop_pc) {
      pc = next;
      continue;
    }
    if (next != 0) {  // next == stop_pc
      // The stop address with a different stack pointer is normally an inner recursive return, so
      // the code there is run. It still counts as the end when ra agrees and exactly one of the
      // two stack pointers lies in the scratchpad, meaning the stack was switched.
      if (sp == sp0 || (ra == stop_pc && in_scratchpad(sp0) != in_scratchpad(sp))) break;
      pc = stop_pc;
      continue;
    }
    if (stop_pc == 0) {
      psx_bios_dispatch_depth--;
      psx_func_back_to(caller);
      if (outer == 0) psx_irq_service(ctx);
      return;
    }
    // A return with pc 0 belongs to this call only if both sp and ra agree. Otherwise the guest
    // left through another frame, and an unwind towards ra begins.
    if (sp == sp0 && ra == stop_pc) break;
    psx_dispatch_escape_raised++;
    psx_dispatch_escape = 1;
    ctx->pc = ra;
    if (outer != 0) {
      psx_bios_dispatch_depth--;
      psx_func_back_to(caller);
      return;
    }
    // In the outermost loop the unwind is raised and taken at once, going on at ra.
    psx_dispatch_escape = 0;
    psx_dispatch_escape_taken++;
    pc = ra;
  }
  // A pc of 0 tells the caller that the call came back to its stop address.
  ctx->pc = 0;
  psx_bios_dispatch_depth--;
  psx_func_back_to(caller);
  if (outer == 0) {
    psx_irq_poll(ctx, stop_pc);
    // The poll may leave pc at the stop address; that is turned back into 0, while any other pc is
    // kept for the caller.
    if (ctx->pc == stop_pc) ctx->pc = 0;
  }
}

// ---- Game dispatch unit ---------------------------------------------------------------

void psx_dispatch_game_unit_install(const PsxGameDispatchUnit* unit) {
  g_game_unit = unit ? *unit : PsxGameDispatchUnit{};
}

void psx_dispatch_set_game_text(uint32_t lo, uint32_t hi) {
  g_text_lo = lo & 0x1FFFFFFFu;
  g_text_hi = hi & 0x1FFFFFFFu;
}

int32_t psx_dispatch_in_game_text(uint32_t pc) {
  // Whole 2 KiB pages count, even partly covered ones. For lo 0x10010 and hi 0x1A004, 0x10000 and
  // 0x1A7FC are inside and 0x1A800 is outside.
  uint32_t page = pc & 0x1FFFF800u;
  return g_text_hi > g_text_lo && page >= (g_text_lo & ~0x7FFu) && page < g_text_hi ? 1 : 0;
}

int32_t psx_dispatch_game_has_entry(uint32_t pc) { return game_row(pc) ? 1 : 0; }

int32_t psx_dispatch_game_native_ok(uint32_t pc) {
  const GameDispatchEntry* row = game_row(pc);
  return row && ranges_match(row) ? 1 : 0;
}

int32_t psx_dispatch_game_verify(uint32_t pc) {
  const GameDispatchEntry* row = game_row(pc);
  if (!row) return 0;
  return psx_mem_text_ranges_verify(range_pairs(row), row->range_count) ? 1 : 0;
}

int32_t psx_dispatch_game_call(PsxCpuContext* ctx, uint32_t pc) {
  const GameDispatchEntry* row = game_row(pc);
  // A 0 is returned before the poll or any change to ctx, so the caller can try another way to run
  // pc.
  if (!row || !ranges_match(row)) return 0;
  psx_irq_poll_once(ctx, pc);
  // Set before the call, so pc already holds the row's resume address when the function starts or
  // when the vsync query handles the call in its place.
  ctx->pc = row->resume_pc;
  if (!psx_hle_vsync_query(ctx, pc)) row->fn(ctx);
  return 1;
}

}  // extern "C"
