// Calls from interpreted code into translated functions and nested runs of
// interpreted callees (see mixed_call.h).
#include "core/mixed_call.h"

#include <cstdlib>

#include "core/cpu_run.h"
#include "core/dispatch.h"
#include "core/bios_hooks.h"
#include "core/core_overlay_links.h"
#include "core/dispatch_diag.h"
#include "core/dispatch_miss.h"
#include "core/irq.h"
#include "core/memtrace.h"
#include "core/neighbours.h"
#include "core/precise.h"
#include "platform/fiber.h"

namespace {

constexpr uint32_t kPollSiteCall = 5;  // poll-site kind of a call's return
constexpr uint32_t kWatched = 0x8001A954u;

struct MixedState {
  // -1 marks a setting not yet read from the environment. A reset restores -1, so both settings
  // are read again at the next call.
  int32_t owner = -1;     // PSX_MIXED_OWNER: host-stack guard on (1) or off (0)
  int64_t stack_max = -1;  // PSX_MIXED_STACK_KB in bytes
  int32_t last_nested = 0;
  PsxMixedCallCounters counters{};
};
MixedState g;

// The guard is on by default; only a value beginning with the character 0 turns it off.
bool guard_on() {
  if (g.owner < 0) {
    const char* v = std::getenv("PSX_MIXED_OWNER");
    g.owner = (v && v[0] == '0') ? 0 : 1;
  }
  return g.owner != 0;
}

int64_t stack_max() {
  if (g.stack_max < 0) {
    // In KiB, so the default is 716800 bytes. Base 0 also accepts hexadecimal: "0x200" gives 512
    // KiB. Text without a number keeps the default.
    int64_t kb = 700;
    if (const char* v = std::getenv("PSX_MIXED_STACK_KB"); v && *v) {
      char* end = nullptr;
      const long long n = std::strtoll(v, &end, 0);
      if (end != v) kb = n;
    }
    // The result lies between 64 KiB and 2^30 KiB; the upper bound keeps the multiplication by
    // 1024 far from overflow.
    if (kb < 65) kb = 64;
    if (kb > (int64_t{1} << 30)) kb = int64_t{1} << 30;
    g.stack_max = kb * 1024;
  }
  return g.stack_max;
}

// Host stack in use on the stack the caller runs on (0 when unknown).
int64_t host_stack_used() {
  // The address of a local stands in for the stack pointer; the host stack grows down from its
  // base. An unknown base gives 0, which never exceeds the limit, so the guard then lets every
  // call through.
  char here;
  const char* base = static_cast<const char*>(platform_stack_base());
  if (!base || base < &here) return 0;
  return base - &here;
}

// Service at the call's return unless that point was just serviced; 1 when
// the pc moved elsewhere (or an unwind is pending).
int32_t service_at_return(PsxCpuContext* ctx, uint32_t return_address) {
  // The service must see the return address as the interrupted pc, since that is where execution
  // resumes.
  ctx->pc = return_address;
  if (!psx_irq_polled_here(return_address)) {
    psx_irq_set_poll_site(return_address, kPollSiteCall);
    psx_irq_service(ctx);
    psx_irq_set_poll_site(0, 0);
  }
  // Tested before the pc is touched: with an unwind pending, the pc belongs to the unwind and must
  // not be replaced.
  if (psx_dispatch_escape) return 1;
  // A pc of 0 names no place to continue, so it is taken as "not moved".
  if (ctx->pc == 0) {
    ctx->pc = return_address;
    g.counters.null_resumes++;
  }
  // Segment bits are ignored: 0x80012340 and 0xA0012340 are the same place and count as not moved.
  return ((ctx->pc ^ return_address) & 0x1FFFFFFFu) != 0 ? 1 : 0;
}

}  // namespace

extern "C" {

int32_t psx_interp_target_dirty(uint32_t target) {
  const uint32_t phys = target & 0x1FFFFFFFu;
  return phys >= 0x10000u && psx_mem_code_dirty(phys) ? 1 : 0;
}

int32_t psx_interp_mixed_call(PsxCpuContext* ctx, uint32_t target) {
  if (target == kWatched) psx_dispatch_site_count(PSX_SITE_REENTRY_INTERP_8001A954);
  // Refused before any state changes, so the caller can still try another way to run the target.
  if (!psx_dispatch_game_native_ok(target)) return 0;
  if (guard_on() && host_stack_used() > stack_max()) {
    // Too deep on the host stack: unwind to the dispatch loops, which run
    // the call from there.
    ctx->pc = target;
    psx_dispatch_escape = 1;
    psx_dispatch_escape_raised++;
    g.counters.stack_unwinds++;
    return 1;
  }
  psx_dispatch_xprobe_depth++;
  psx_dispatch_lockstep_func_before_call(target);
  // Saved and restored rather than set to a fixed value, because calls nest and the outer one
  // needs its own phase back.
  const int32_t saved_phase = psx_dispatch_phase;
  psx_dispatch_phase = 3;
  const int32_t took = psx_dispatch_game_call(ctx, target);
  psx_dispatch_phase = saved_phase;
  psx_dispatch_lockstep_func_after_call(target);
  psx_dispatch_xprobe_depth--;
  if (took) g.counters.translated_calls++;
  return took;
}

int32_t psx_interp_return_check(PsxCpuContext* ctx, uint32_t return_address, uint32_t sp) {
  if (psx_dispatch_escape) {
    // The stack pointer is compared as well because a recursive function can reach the same return
    // address from a deeper frame; only the frame that made the call may end the unwind.
    if (ctx->pc == return_address && ctx->gpr[PSX_REG_SP] == sp) {
      psx_dispatch_escape = 0;
      psx_dispatch_escape_finished++;
      ctx->pc = 0;
      return 0;
    }
    return 1;
  }
  // Full register values are compared, so an r31 that points to the same place through another
  // segment also counts as a mismatch.
  if (ctx->gpr[PSX_REG_SP] != sp || ctx->gpr[PSX_REG_RA] != return_address) {
    psx_dispatch_escape = 1;
    psx_dispatch_escape_raised++;
    g.counters.mismatches++;
    crash_callret_mismatch(return_address, sp, ctx->gpr[PSX_REG_RA], ctx->gpr[PSX_REG_SP]);
    ctx->pc = ctx->gpr[PSX_REG_RA];
    return 1;
  }
  return 0;
}

int32_t psx_interp_resume_after_call(PsxCpuContext* ctx, uint32_t return_address, uint32_t* out) {
  if (service_at_return(ctx, return_address)) return 1;
  // After a clean return the address travels in *out and the pc is 0; the caller stores it back.
  // On a result of 1, *out is untouched and the pc already says where to go.
  ctx->pc = 0;
  *out = return_address;
  return 0;
}

int32_t psx_interp_call_nested(PsxCpuContext* ctx, uint32_t target, uint32_t return_address, uint32_t* out) {
  g.counters.nested_calls++;
  ctx->pc = 0;
  const int32_t saved_phase = psx_dispatch_phase;
  psx_dispatch_phase = 3;
  psx_bios_run_until(ctx, target, return_address);
  psx_dispatch_phase = saved_phase;
  // An unwind is checked before the pc, since it usually leaves a nonzero pc as well. last_nested
  // is written after the run, so nested calls made inside the callee cannot leave their code
  // behind.
  if (psx_dispatch_escape) {
    g.last_nested = PSX_NESTED_UNWIND;
    return 1;
  }
  if (ctx->pc != 0) {
    g.last_nested = PSX_NESTED_MOVED;
    return 1;
  }
  g.last_nested = PSX_NESTED_RETURNED;
  return psx_interp_resume_after_call(ctx, return_address, out);
}

uint32_t psx_interp_call(PsxCpuContext* ctx, uint32_t pc, uint32_t word, uint32_t target) {
  const bool jal = (word >> 26) == 0x03;
  // Skips the call and its delay slot: a call at 0x80010000 returns to 0x80010008.
  const uint32_t return_address = pc + 8;
  if (psx_dispatch_replay_mode || psx_interp_precise_slice_active() || psx_dispatch_in_interp_window(pc)) {
    ctx->pc = target;
    g.counters.in_line++;
    return PSX_CALL_KEPT_INTERPRETING;
  }
  // Taken before the callee runs, as the return check compares r29 with this value.
  const uint32_t sp = ctx->gpr[PSX_REG_SP];
  ctx->pc = 0;
  // The steps below add 0 to 3 to the base. A clean game-table call gives 2 + 3 = 5, or 5 + 256 =
  // 261 if the service at the return moved the pc; the same outcomes for a shard are 10 and 266.
  uint32_t base = PSX_CALL_MIXED_UNWIND;  // codes 2..5 for the game table, 7..10 for an overlay shard
  int32_t took = psx_interp_mixed_call(ctx, target);
  if (!took) {
    ctx->pc = 0;
    took = psx_core_overlay_links.native_dispatch(ctx, target);
    base = PSX_CALL_OVERLAY_UNWIND;
  }
  uint32_t next = 0;
  if (took) {
    if (psx_dispatch_escape) return base;
    if (ctx->pc != 0) return base + 1;
    if (psx_interp_return_check(ctx, return_address, sp)) return base + 2;
    if (psx_interp_resume_after_call(ctx, return_address, &next) != 0) return base + 3 + PSX_CALL_STEP_ENDED;
    ctx->pc = next;
    return base + 3;
  }
  // Code written at run time is interpreted in line, except when a JAL leads to a word that does
  // not look like an instruction; that goes to a nested run, as unmodified code does.
  const bool nested = !psx_interp_target_dirty(target) || (jal && !psx_interp_plausible_insn(psx_interp_fetch(target)));
  if (!nested) {
    ctx->pc = target;
    g.counters.in_line++;
    return PSX_CALL_CONTINUED_AT_TARGET;
  }
  if (psx_interp_call_nested(ctx, target, return_address, &next) == 0) {
    ctx->pc = next;
    return PSX_NESTED_RETURNED;
  }
  // The nested run can return cleanly and the service after it still move the pc; that gives 13 +
  // 256 = 269, while 11 and 12 pass through unchanged.
  return g.last_nested == PSX_NESTED_RETURNED ? PSX_NESTED_RETURNED + PSX_CALL_STEP_ENDED
                                              : static_cast<uint32_t>(g.last_nested);
}

void psx_interp_call_entry(PsxCpuContext* ctx, uint32_t pc, uint32_t word, uint32_t target) {
  // Set first, so each early return below leaves the target to be interpreted.
  ctx->pc = target;
  if (psx_dispatch_replay_mode || psx_interp_precise_slice_active() || psx_dispatch_in_interp_window(pc)) return;
  const uint32_t op = word >> 26, rd = (word >> 11) & 31;
  // JR, or a JALR with rd 0, which saves no return address and so acts as a plain jump.
  const bool jump = op == 0 && ((word & 0x3F) == 0x08 || rd == 0);
  if (jump && ((psx_dispatch_entry_watch & PSX_ENTRY_WATCH_JUMPS) == 0 || !psx_dispatch_entry_watched(target)))
    return;
  if ((psx_bios_stop_armed | mod_call_hooks_present) != 0 && psx_bios_stop_wanted(target)) return;
  g.counters.entries++;
  // A call returns to the word after its delay slot; a jump (a tail call)
  // to its caller's return address.
  const uint32_t return_address = jump ? ctx->gpr[PSX_REG_RA] : pc + 8;
  const uint32_t sp = ctx->gpr[PSX_REG_SP];
  psx_dispatch_on_function_entry(ctx, target);
  if (mod_entry_hooks_installed && psx_core_mod_links.function_entry(ctx, target)) {
    // The hook replaced the function without choosing a pc, so execution goes on as if the
    // function had returned through r31.
    if (ctx->pc == 0) ctx->pc = ctx->gpr[PSX_REG_RA];
    return;
  }
  ctx->pc = target;
  // A shard keeps the calling convention: the link register holds the
  // return address (JALR with another link register is interpreted).
  if (op == 0 && !jump && rd != PSX_REG_RA) return;
  if (!psx_core_overlay_links.native_has_candidate(target)) return;
  ctx->pc = 0;
  if (!psx_core_overlay_links.native_dispatch(ctx, target)) {
    ctx->pc = target;
    return;
  }
  g.counters.shard_entries++;
  // The pc is left as the shard or the unwind set it; only a shard that returned normally, with pc
  // 0, goes through the return check.
  if (psx_dispatch_escape || ctx->pc != 0) return;
  if (psx_interp_return_check(ctx, return_address, sp)) return;
  uint32_t next = 0;
  if (psx_interp_resume_after_call(ctx, return_address, &next) == 0) ctx->pc = next;
}

PsxMixedCallCounters psx_interp_mixed_counters(void) { return g.counters; }
int32_t psx_interp_nested_result(void) { return g.last_nested; }
void psx_interp_mixed_reset(void) { g = MixedState{}; }

}  // extern "C"
