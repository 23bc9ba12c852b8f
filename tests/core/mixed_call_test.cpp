// Calls from interpreted code while a translation is linked: a JAL into a
// hand-written translated function is made as a host call (the crossing
// depth raised while it runs) and the interpreter goes on at the return
// address; a return with another r31 or r29 unwinds to the dispatch loops;
// a host stack deeper than PSX_MIXED_STACK_KB refuses the call with an
// unwind unless PSX_MIXED_OWNER=0; a clean interpreted callee runs through
// psx_bios_run_until to its return address, with the result codes 11-13;
// code written at run time above 64 KiB is interpreted in line; a watched
// JALR records the outcome of these rules.
#include <cstdlib>

#include "bus_fixture.h"
#include "core/code_pages.h"
#include "core/dispatch.h"
#include "core/dispatch_diag.h"
#include "core/interp.h"
#include "core/mixed_call.h"

namespace {

constexpr uint32_t kCaller = 0x80030000u;  // jal target ; nop ; addiu t0,t0,1 (the return address is +8)
constexpr uint32_t kReturn = kCaller + 8;
constexpr uint32_t kStop = kCaller + 12;
constexpr uint32_t kTranslated = 0x80020000u;
constexpr uint32_t kSp = 0x801FFF00u;

enum class Fn { kClean, kClobberRa, kMoveSp };
Fn g_fn = Fn::kClean;
int g_calls = 0;
int32_t g_depth_seen = -1;

// The translated function: v0 = 9 and return to the caller (pc 0), or a
// return with a damaged register state.
void translated_fn(PsxCpuContext* ctx) {
  ++g_calls;
  g_depth_seen = psx_dispatch_xprobe_depth;
  ctx->gpr[2] = 9;
  if (g_fn == Fn::kClobberRa) ctx->gpr[31] = 0x80031000u;
  if (g_fn == Fn::kMoveSp) ctx->gpr[29] -= 16;
  ctx->pc = 0;
}

uint32_t jal(uint32_t target) { return 0x0C000000u | ((target >> 2) & 0x03FFFFFFu); }

class MixedCall : public coretest::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    psx_interp_init();
    psx_dispatch_init();
    psx_interp_mixed_reset();
    psx_dispatch_set_game_text(0x10000u, 0x50000u);
    static const GameCodeRange ranges[] = {{kTranslated, 0x8}};
    static const GameDispatchEntry rows[] = {{kTranslated, 0, 0, 1, translated_fn}};
    static uint16_t index[0x8 / 4 + 1] = {};
    index[0] = 1;
    static const PsxGameDispatchUnit gu{rows, 1, ranges, 1, index, 0x20000, 0x8};
    psx_dispatch_game_unit_install(&gu);
    static uint32_t words[2] = {0x03E00008u, 0};  // jr ra ; nop
    for (int i = 0; i < 2; ++i) poke(kTranslated + 4 * i, words[i]);
    psx_mem_text_guard_arm(0x20000u, reinterpret_cast<uint8_t*>(words), sizeof words);
    psx_interp_translation_linked = 1;
    g_fn = Fn::kClean;
    g_calls = 0;
    g_depth_seen = -1;
    raised0_ = psx_dispatch_escape_raised;
  }
  void TearDown() override {
    psx_interp_translation_linked = 0;
    psx_dispatch_escape = 0;
    psx_dispatch_set_game_text(0, 0);
    unsetenv("PSX_MIXED_STACK_KB");
    unsetenv("PSX_MIXED_OWNER");
    psx_interp_mixed_reset();
    psx_bios_use_builtin_backend();
    BusFixture::TearDown();
  }
  // The caller: jal target ; nop ; addiu t0,t0,1, run by the dispatcher up
  // to kStop.
  void call(uint32_t target) {
    poke(kCaller, jal(target));
    poke(kCaller + 4, 0);
    poke(kCaller + 8, 0x25080001u);
    ctx.gpr[8] = 0;
    ctx.gpr[29] = kSp;
    ctx.gpr[31] = 0;
    psx_dispatch(&ctx, kCaller, kStop);
  }
  uint64_t raised0_ = 0;
};

TEST_F(MixedCall, TranslatedCalleeRunsAsAHostCallAndTheCallerGoesOn) {
  call(kTranslated);
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(g_depth_seen, 1) << "called from inside the interpreter, across the crossing";
  EXPECT_EQ(psx_dispatch_xprobe_depth, 0);
  EXPECT_EQ(ctx.gpr[2], 9u);
  EXPECT_EQ(ctx.gpr[8], 1u) << "the instruction at the return address ran";
  EXPECT_EQ(ctx.pc, kStop);
  EXPECT_EQ(psx_dispatch_escape, 0);
  EXPECT_EQ(psx_interp_mixed_counters().translated_calls, 1u);
}

TEST_F(MixedCall, ReturnWithAnotherRaOrSpUnwinds) {
  struct Case {
    const char* what;
    Fn fn;
    uint32_t pc_after;
  } const cases[] = {
      {"r31 changed", Fn::kClobberRa, 0x80031000u},
      {"r29 changed", Fn::kMoveSp, kReturn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    psx_dispatch_escape = 0;
    g_fn = c.fn;
    const uint64_t raised = psx_dispatch_escape_raised;
    call(kTranslated);
    EXPECT_EQ(psx_dispatch_escape, 1) << "an unwind for the dispatch loops";
    EXPECT_EQ(psx_dispatch_escape_raised, raised + 1);
    EXPECT_EQ(ctx.pc, c.pc_after) << "the context pc is the callee's r31";
    EXPECT_EQ(ctx.gpr[8], 0u) << "the caller did not go on";
  }
  EXPECT_EQ(psx_interp_mixed_counters().mismatches, 2u);
}

// Calls f with at least kb KiB of host stack in use below this frame.
template <typename F>
__attribute__((noinline)) void with_stack_used(int kb, F&& f) {
  volatile char pad[1024];
  pad[0] = 1;
  __asm__ volatile("" : : "r"(pad) : "memory");  // whole on the stack, with clang too
  if (kb > 1)
    with_stack_used(kb - 1, f);
  else
    f();
  pad[1023] = pad[0];
}

TEST_F(MixedCall, DeepHostStackRefusesTheCallWithAnUnwindUnlessTheGuardIsOff) {
  setenv("PSX_MIXED_STACK_KB", "10", 1);  // below 65: 64 KiB
  psx_interp_mixed_reset();
  with_stack_used(16, [&] { call(kTranslated); });
  EXPECT_EQ(g_calls, 1) << "64 KiB are not used up yet";
  EXPECT_EQ(psx_dispatch_escape, 0);

  with_stack_used(96, [&] { call(kTranslated); });
  EXPECT_EQ(g_calls, 1) << "refused deeper than 64 KiB";
  EXPECT_EQ(psx_dispatch_escape, 1);
  EXPECT_EQ(ctx.pc, kTranslated) << "the dispatch loops make the call after the unwind";
  EXPECT_EQ(psx_interp_mixed_counters().stack_unwinds, 1u);

  psx_dispatch_escape = 0;
  setenv("PSX_MIXED_OWNER", "0", 1);
  psx_interp_mixed_reset();
  with_stack_used(96, [&] { call(kTranslated); });
  EXPECT_EQ(g_calls, 2) << "no guard with PSX_MIXED_OWNER=0";
  EXPECT_EQ(psx_dispatch_escape, 0);
}

// A backend whose nested run records its arguments and leaves what the case
// asks for.
uint32_t g_run_pc = 0, g_run_stop = 0, g_leave_pc = 0;
int32_t g_leave_escape = 0;
void recording_run_until(PsxCpuContext* ctx, uint32_t pc, uint32_t stop) {
  g_run_pc = pc;
  g_run_stop = stop;
  ctx->gpr[2] = 3;
  ctx->pc = g_leave_pc;
  psx_dispatch_escape = g_leave_escape;
}

TEST_F(MixedCall, InterpretedCalleeRunsNestedWithItsResultCode) {
  constexpr uint32_t kCallee = 0x80008000u;  // kernel RAM below 64 KiB: never run-time code
  struct Case {
    const char* what;
    uint32_t leave_pc;
    int32_t leave_escape;
    int32_t code;
    uint32_t pc_after, t0_after;
  } const cases[] = {
      {"returned", 0, 0, PSX_NESTED_RETURNED, kStop, 1},
      {"left a pc", kStop, 0, PSX_NESTED_MOVED, kStop, 0},
      {"unwind pending", 0, 1, PSX_NESTED_UNWIND, 0, 0},
  };
  psx_bios_set_backend(nullptr, recording_run_until);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    psx_dispatch_escape = 0;
    g_leave_pc = c.leave_pc;
    g_leave_escape = c.leave_escape;
    g_run_pc = g_run_stop = 0;
    call(kCallee);
    EXPECT_EQ(g_run_pc, kCallee);
    EXPECT_EQ(g_run_stop, kReturn) << "the nested run stops at the return address";
    EXPECT_EQ(psx_interp_nested_result(), c.code);
    EXPECT_EQ(ctx.gpr[8], c.t0_after) << "whether the return address ran";
    if (c.pc_after) EXPECT_EQ(ctx.pc & 0x1FFFFFFFu, c.pc_after & 0x1FFFFFFFu);
  }
}

TEST_F(MixedCall, CalleeRunsThroughTheBiosDispatchLoopToItsReturn) {
  // The built-in backend: the nested loop hands the callee to the
  // interpreter and stops at the return address.
  constexpr uint32_t kCallee = 0x80008000u;
  poke(kCallee, 0x24020005u);  // addiu v0,zero,5
  poke(kCallee + 4, 0x03E00008u);
  poke(kCallee + 8, 0);
  call(kCallee);
  EXPECT_EQ(psx_interp_nested_result(), PSX_NESTED_RETURNED);
  EXPECT_EQ(psx_interp_mixed_counters().nested_calls, 1u);
  EXPECT_EQ(ctx.gpr[2], 5u);
  EXPECT_EQ(ctx.gpr[8], 1u);
  EXPECT_EQ(ctx.pc, kStop);
}

TEST_F(MixedCall, RunTimeCodeAboveTheKernelIsInterpretedInLine) {
  constexpr uint32_t kCallee = 0x80060000u;
  psx_bios_set_backend(nullptr, recording_run_until);
  g_run_pc = 0;
  poke(kCallee, 0x24020006u);  // addiu v0,zero,6
  poke(kCallee + 4, 0x03E00008u);
  poke(kCallee + 8, 0);
  // Its page was written at run time: dirty.
  uint32_t dirty[4] = {0, 0, 0, 1u};  // page 0x60
  psx_mem_dirty_restore(dirty, 4);
  ASSERT_EQ(psx_interp_target_dirty(kCallee), 1);
  call(kCallee);
  EXPECT_EQ(g_run_pc, 0u) << "no nested run";
  EXPECT_EQ(ctx.gpr[2], 6u);
  EXPECT_EQ(ctx.gpr[8], 1u);
  EXPECT_EQ(psx_interp_mixed_counters().in_line, 1u);
}

TEST_F(MixedCall, WatchedJalrRecordsTheOutcomeOfTheCallRules) {
  // 0x80030000: lui t1,hi ; ori t1,t1,lo ; jalr ra,t1 ; nop ; addiu t0,t0,1
  constexpr uint32_t kNested = 0x80008000u, kDirty = 0x80060000u;
  for (uint32_t at : {kNested, kDirty}) {
    poke(at, 0x24020005u);  // addiu v0,zero,5 ; jr ra ; nop
    poke(at + 4, 0x03E00008u);
    poke(at + 8, 0);
  }
  uint32_t dirty[4] = {0, 0, 0, 1u};  // page 0x60 was written at run time
  psx_mem_dirty_restore(dirty, 4);
  struct Case {
    const char* what;
    uint32_t target, outcome;
  } const cases[] = {
      {"translated, resumed cleanly", kTranslated, PSX_CALL_MIXED_RESUMED},
      {"nested run returned", kNested, PSX_NESTED_RETURNED},
      {"run-time code, continued at the target", kDirty, PSX_CALL_CONTINUED_AT_TARGET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    psx_dispatch_diag_reset();
    psx_dispatch_callret_watch_set(0x80030008u, 0x8003000Cu);
    poke(0x80030000u, 0x3C090000u | (c.target >> 16));
    poke(0x80030004u, 0x35290000u | (c.target & 0xFFFF));
    poke(0x80030008u, 0x0120F809u);
    poke(0x8003000Cu, 0);
    poke(0x80030010u, 0x25080001u);
    ctx.gpr[8] = 0;
    ctx.gpr[29] = kSp;
    psx_dispatch(&ctx, 0x80030000u, 0x80030014u);
    EXPECT_EQ(ctx.gpr[8], 1u) << "the caller went on after the call";
    ASSERT_EQ(psx_dispatch_callret_watch_total(), 1u);
    PsxCallRetRecord r{};
    ASSERT_EQ(psx_dispatch_callret_watch_get(0, &r), 1);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.done, 1);
  }
  psx_dispatch_callret_watch_set(0, 0);
}

}  // namespace
