// The dispatch diagnostics seen from the code that feeds them: dispatcher
// entries count the watched routines, a static game call raises the crossing
// depth and passes through the per-function lockstep arming, and the
// interrupt service keeps its own accesses out of a memory trace and marks
// the trace as having seen an interrupt.
#include <string>

#include "bus_fixture.h"
#include "core/dispatch.h"
#include "core/interp.h"
#include "core/dispatch_diag.h"
#include "core/dispatch_miss.h"
#include "core/memtrace.h"
#include "core/host_frame.h"
#include "core/code_pages.h"

namespace {

// Returns the counters as a string, built up to the terminating zero the writer leaves in the
// buffer.
std::string site_json() {
  char buf[8192];
  psx_dispatch_site_counters_json(buf, sizeof buf);
  return buf;
}

// Builds the expected start of one counter block. A count of 0 means the block was never touched,
// shown as frame -1. Otherwise the count belongs to the current frame, and the maximum is still 0
// because a frame enters it only once a later frame has begun.
std::string block_head(const char* name, int count) {
  if (count == 0) return std::string("\"") + name + "\":{\"max_per_frame\":0,\"cur_frame\":-1,\"cur_count\":0";
  return std::string("\"") + name + "\":{\"max_per_frame\":0,\"cur_frame\":" + std::to_string(host_frame_number) +
         ",\"cur_count\":" + std::to_string(count);
}

int g_handler_runs = 0;  // runs of the guest interrupt handler below

// Puts the interpreter, the dispatcher and the diagnostics on top of the real bus, with game text
// set at 0x10000. Each part is global state, so both SetUp and TearDown clear it.
class DispatchDiagWiring : public coretest::BusFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first because it creates the memory and the context, and it also
    // resets the timing state that the calls below build on.
    BusFixture::SetUp();
    psx_interp_init();
    psx_dispatch_init();
    psx_dispatch_diag_reset();
    psx_dispatch_trace_reset();
    psx_dispatch_set_game_text(0x10000u, 0x50000u);
    psx_sched_reset();  // no device event of an earlier case comes due
    psx_irq_reset();    // nothing pending from an earlier case
    psx_irq_reset_service_state();
    g_handler_runs = 0;
  }
  void TearDown() override {
    psx_dispatch_set_game_text(0, 0);
    // Cases that install translated code set this flag. It is cleared here so that the next case
    // starts out with its code interpreted.
    psx_interp_translation_linked = 0;
    psx_dispatch_trace_reset();
    psx_dispatch_diag_reset();
    BusFixture::TearDown();
  }
  // addiu t0,zero,7 ; nop ; nop at pc, run by the dispatcher up to pc + 8.
  void run_at(uint32_t pc) {
    poke(pc, 0x24080007u);
    poke(pc + 4, 0);
    poke(pc + 8, 0);
    ctx.gpr[8] = 0;
    // The stop address is the second nop, so only the addiu and the first nop run before the
    // dispatcher returns.
    EXPECT_TRUE(psx_dispatch(&ctx, pc, pc + 8));
    EXPECT_EQ(ctx.gpr[8], 7u) << "the code ran";
  }
};

TEST_F(DispatchDiagWiring, DispatcherEntriesCountTheWatchedRoutines) {
  struct Case {
    const char* what;
    uint32_t pc;
    int a954, b6264;
  };
  const Case cases[] = {
      {"other routine", 0x80030000u, 0, 0},
      {"0x8001A954", 0x8001A954u, 1, 0},
      {"0x80046264", 0x80046264u, 0, 1},
      {"uncached mirror of 0x8001A954", 0xA001A954u, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this reset the counts of earlier rows would add up, and the zeros expected in later
    // rows would fail.
    psx_dispatch_diag_reset();
    run_at(c.pc);
    const std::string j = site_json();
    EXPECT_NE(j.find(block_head("dispatch_8001A954", c.a954)), std::string::npos) << j;
    EXPECT_NE(j.find(block_head("dispatch_80046264", c.b6264)), std::string::npos) << j;
    EXPECT_NE(j.find(block_head("reentry_interp_8001A954", 0)), std::string::npos)
        << "a dispatcher entry is not a call handed from the interpreter\n"
        << j;
  }
}

int32_t g_depth_seen = -1;
int g_calls = 0;
// Takes the place of a translated game function. It notes the crossing depth while the call is in
// progress, and its final pc of 0 matches the stop address the direct dispatches pass.
void game_fn(PsxCpuContext* ctx) {
  ++g_calls;
  g_depth_seen = psx_dispatch_xprobe_depth;
  ctx->pc = 0;
}

TEST_F(DispatchDiagWiring, StaticGameCallRaisesTheCrossingDepthAndPassesTheLockstepArming) {
  static const GameCodeRange ranges[] = {{0x80020000u, 0x10}};
  static const GameDispatchEntry rows[] = {{0x80020000u, 0, 0, 1, game_fn}};
  static uint16_t index[0x10 / 4 + 1] = {};
  // The table has 0x10 / 4 + 1 = 5 entries. The first, for the word at 0x80020000, is 1 and goes
  // with the only row; the others stay 0.
  index[0] = 1;
  const PsxGameDispatchUnit gu{rows, 1, ranges, 1, index, 0x20000, 0x10};
  psx_dispatch_game_unit_install(&gu);
  static uint32_t words[4] = {0x24080007u, 0, 0x03E00008u, 0};
  // Guest RAM and the text guard below receive the same words: addiu t0,zero,7 ; nop ; jr ra ;
  // nop.
  for (int i = 0; i < 4; ++i) poke(0x80020000u + 4 * i, words[i]);
  psx_mem_text_guard_arm(0x20000u, reinterpret_cast<uint8_t*>(words), sizeof words);
  psx_interp_translation_linked = 1;
  // Checked before dispatching, because the rest of the case is meaningful only if the translated
  // function may be used for this pc.
  ASSERT_EQ(psx_dispatch_game_native_ok(0x80020000u), 1);

  const uint32_t frame = static_cast<uint32_t>(host_frame_number);
  // The window starts at the current frame, so the calls below fall inside it without the frame
  // number having to move.
  psx_dispatch_lockstep_func_set_frames(frame, frame + 10);
  g_calls = 0;
  g_depth_seen = -1;
  EXPECT_TRUE(psx_dispatch(&ctx, 0x80020000u, 0));
  EXPECT_EQ(g_calls, 1) << "the translated function took the call";
  EXPECT_EQ(g_depth_seen, 1) << "depth raised around the call";
  EXPECT_EQ(psx_dispatch_xprobe_depth, 0) << "and lowered after it";
  PsxLockstepFuncCounters c{};
  psx_dispatch_lockstep_func_counters(&c);
  EXPECT_EQ(c.skipped_unhandled, 1u) << "armed before the call, settled after it";
  EXPECT_EQ(c.skipped_conflict, 0u) << "the arming does not leak into the next call";

  // A second call shows that the first one's arming was settled: the unhandled count goes up
  // again, and no conflict is reported.
  EXPECT_TRUE(psx_dispatch(&ctx, 0x80020000u, 0));
  psx_dispatch_lockstep_func_counters(&c);
  EXPECT_EQ(c.skipped_unhandled, 2u);
  EXPECT_EQ(c.skipped_conflict, 0u);
  psx_dispatch_lockstep_func_set_frames(0, 0);
}

// The dispatcher at a KSEG1 alias of game text whose KSEG0 form has a
// translated entry records the alias in the miss ring, and an entry at the
// watched game entry point marks the game entered.
TEST_F(DispatchDiagWiring, DispatcherEntryRecordsAnAliasAndNoticesTheGameEntry) {
  static const GameCodeRange ranges[] = {{0x80020000u, 0x10}};
  static const GameDispatchEntry rows[] = {{0x80020000u, 0, 0, 1, game_fn}};
  static uint16_t index[0x10 / 4 + 1] = {};
  index[0] = 1;
  const PsxGameDispatchUnit gu{rows, 1, ranges, 1, index, 0x20000, 0x10};
  psx_dispatch_game_unit_install(&gu);
  static const uint32_t words[4] = {0x24080007u, 0, 0x03E00008u, 0};
  for (int i = 0; i < 4; ++i) poke(0x80020000u + 4 * i, words[i]);
  psx_dispatch_miss_reset();
  psx_dispatch_set_game_entry_pc(0x80020000u);
  // If the poked words are interpreted, their jr ra lands on address 0, which is the stop address
  // given below.
  ctx.gpr[31] = 0;
  EXPECT_TRUE(psx_dispatch(&ctx, 0xA0020000u, 0));
  ASSERT_EQ(psx_dispatch_miss_count(), 1u);
  PsxDispatchMissRecord r{};
  psx_dispatch_miss_get(&r, 0);
  EXPECT_EQ(r.pc, 0xA0020000u);
  EXPECT_EQ(r.paired, 0x80020000u);
  EXPECT_EQ(r.origin, 0u) << "recorded by the runtime dispatcher";
  EXPECT_EQ(psx_dispatch_game_entered(), 1) << "the watched entry, reached through its KSEG1 alias";
  EXPECT_TRUE(psx_dispatch(&ctx, 0x80020000u, 0));
  EXPECT_EQ(psx_dispatch_miss_count(), 1u) << "the canonical pc has its entry: nothing recorded";
  psx_dispatch_entry_reset();
  psx_dispatch_game_unit_install(nullptr);
}

TEST_F(DispatchDiagWiring, InterpretedCallHandedToTranslatedCodeCountsItsReentry) {
  // The watched routine has a translation; the interpreted caller at
  // 0x80030000 does jal 0x8001A954 ; nop.
  static const GameCodeRange ranges[] = {{0x8001A954u, 0x8}};
  static const GameDispatchEntry rows[] = {{0x8001A954u, 0, 0, 1, game_fn}};
  static uint16_t index[0x8 / 4 + 1] = {};
  index[0] = 1;
  const PsxGameDispatchUnit gu{rows, 1, ranges, 1, index, 0x1A954, 0x8};
  psx_dispatch_game_unit_install(&gu);
  static uint32_t words[2] = {0x03E00008u, 0};
  for (int i = 0; i < 2; ++i) poke(0x8001A954u + 4 * i, words[i]);
  psx_mem_text_guard_arm(0x1A954u, reinterpret_cast<uint8_t*>(words), sizeof words);
  // A jal holds the word address: 0x8001A954 >> 2 with the upper bits masked off is 0x6A55, giving
  // 0x0C006A55.
  poke(0x80030000u, 0x0C000000u | (0x8001A954u >> 2 & 0x03FFFFFFu));
  poke(0x80030004u, 0);
  psx_interp_translation_linked = 1;
  ASSERT_EQ(psx_dispatch_game_native_ok(0x8001A954u), 1);

  g_calls = 0;
  ctx.gpr[29] = 0x801FFF00u;
  // The stop address is the jal plus 8, the instruction after its delay slot, and so also the
  // return address in r31.
  EXPECT_TRUE(psx_dispatch(&ctx, 0x80030000u, 0x80030008u));
  EXPECT_EQ(g_calls, 1) << "the interpreter handed the call over";
  EXPECT_EQ(ctx.pc, 0x80030008u) << "and went on at the return address";
  EXPECT_EQ(ctx.gpr[31], 0x80030008u);
  const std::string j = site_json();
  EXPECT_NE(j.find(block_head("reentry_interp_8001A954", 1)), std::string::npos) << j;
  // The dispatcher itself was entered only at 0x80030000. A call handed over by the interpreter
  // must not count as a dispatcher entry as well.
  EXPECT_NE(j.find(block_head("dispatch_8001A954", 0)), std::string::npos) << j;
}

TEST_F(DispatchDiagWiring, WatchedJalrSitesAreRecordedWithTheirOutcome) {
  // 0x80030000: lui t1,0x8003 ; ori t1,t1,0x100 ; jalr ra,t1 ; nop
  // 0x80030100: addiu v0,zero,5 ; jr ra ; nop
  const uint32_t caller[] = {0x3C098003u, 0x35290100u, 0x0120F809u, 0};
  const uint32_t callee[] = {0x24020005u, 0x03E00008u, 0};
  struct Case {
    const char* what;
    uint32_t lo, hi;
    bool windowed;
    uint64_t records;
    uint32_t outcome;
  };
  // The jalr is the third word, at 0x80030008. The first range starts one instruction after it,
  // the second covers only it, and the third covers the whole caller while the interpreter window
  // is set.
  const Case cases[] = {
      {"site outside the range", 0x8003000Cu, 0x80030100u, false, 0, 0},
      {"watched: continued at the target", 0x80030008u, 0x8003000Cu, false, 1, 14},
      {"watched inside the interpreter window", 0x80030000u, 0x80030010u, true, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    psx_dispatch_diag_reset();
    for (int i = 0; i < 4; ++i) poke(0x80030000u + 4 * i, caller[i]);
    for (int i = 0; i < 3; ++i) poke(0x80030100u + 4 * i, callee[i]);
    psx_dispatch_callret_watch_set(c.lo, c.hi);
    if (c.windowed) psx_dispatch_set_interp_window(0x80030000u, 0x80031000u);
    // A value that cannot be mistaken for the link address 0x80030010, so the record shows whether
    // r31 was read before or after the jalr wrote it.
    ctx.gpr[31] = 0x11u;
    ctx.gpr[29] = 0x801FFF00u;
    ctx.gpr[2] = 0;
    EXPECT_TRUE(psx_dispatch(&ctx, 0x80030000u, 0x80030010u));
    // The window is global, so it is closed before any check can leave the case early.
    psx_dispatch_set_interp_window(0, 0);
    EXPECT_EQ(ctx.gpr[2], 5u) << "the callee ran and returned";
    ASSERT_EQ(psx_dispatch_callret_watch_total(), c.records);
    if (c.records == 0) continue;
    PsxCallRetRecord r{};
    ASSERT_EQ(psx_dispatch_callret_watch_get(0, &r), 1);
    EXPECT_EQ(r.site_pc, 0x80030008u);
    EXPECT_EQ(r.target, 0x80030100u);
    EXPECT_EQ(r.ra, 0x11u) << "r31 before the link";
    EXPECT_EQ(r.end_ra, 0x80030010u);
    // The record is completed as control reaches the callee and not when it returns, so its pc is
    // the target while r31 already holds the link.
    EXPECT_EQ(r.pc, 0x80030100u);
    EXPECT_EQ(r.sp, 0x801FFF00u);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.done, 1);
  }
}

// ---- Interrupt service ------------------------------------------------------------------

int32_t g_handler_host_depth = -1;
// Makes guest_handler call the translated function at 0x80020000, which leaves the handler instead
// of returning to it.
bool g_handler_calls_and_leaves = false;
// The acknowledgement has to come before the unwind, because psx_exc_unwind does not return here
// and guest_handler's own acknowledgement is skipped too.
void leaving_fn(PsxCpuContext*) {
  psx_bus_write32(0x1F801070u, 0);
  psx_exc_unwind();  // leaves the handler frame from inside the static call
}
void guest_handler(PsxCpuContext* ctx) {
  psx_sched_nest_depth++;
  ++g_handler_runs;
  g_handler_host_depth = psx_dispatch_host_access_depth();
  // When leaving_fn is behind this address the call does not come back, and the lines below do not
  // run.
  if (g_handler_calls_and_leaves) psx_dispatch(ctx, 0x80020000u, 0);
  psx_bus_write32(0x1F801070u, 0);  // acknowledge every source
  ctx->pc = 0;
}
// Has the same effect as the vector words the cases poke at 0x80000080: k0 becomes 0x80000000 +
// 0x1234, and control goes there.
void kernel_vector(PsxCpuContext* ctx) {
  ctx->gpr[26] = 0x80001234u;
  ctx->pc = 0x80001234u;
}
// Rows are keyed by address without segment bits, so 0x80 serves the vector at 0x80000080 and
// 0x1234 the handler at 0x80001234.
const BiosDispatchEntry kRows[] = {{0x00000080u, 0, kernel_vector}, {0x00001234u, 0, guest_handler}};

TEST_F(DispatchDiagWiring, InterruptServiceStaysOutOfTheTraceAndMarksIt) {
  PsxBiosDispatchUnit unit{};
  unit.rows = kRows;
  unit.row_count = 2;
  psx_bios_unit_install(&unit);
  // The kernel's exception vector: lui k0,0x8000 ; addiu k0,k0,0x1234 ; jr k0 ; nop.
  poke(0x80000080u, 0x3C1A8000u);
  poke(0x80000084u, 0x275A1234u);
  poke(0x80000088u, 0x03400008u);
  poke(0x8000008Cu, 0);
  // Bit 0 enables interrupts and bit 10 unmasks the hardware interrupt line. Both are needed
  // before the CPU accepts a request.
  ctx.cop0[PSX_COP0_SR] = 0x401;
  ctx.gpr[29] = 0x801FFF00u;

  // A service with nothing pending leaves the recording's interrupt flag clear.
  ASSERT_EQ(psx_dispatch_trace_record_begin(), 1);
  psx_irq_poll(&ctx, 0x80010000u);
  uint32_t ops = 0;
  // Starts at -1 so that the 0 checked below must have been written by the end of the recording.
  int32_t irq = -1;
  psx_dispatch_trace_record_end(&ops, &irq);
  EXPECT_EQ(irq, 0);
  EXPECT_EQ(g_handler_runs, 0);

  ASSERT_EQ(psx_dispatch_trace_record_begin(), 1);
  // Interrupt 0 is enabled with nothing pending and then raised, so the next poll has a source to
  // serve.
  psx_irq_set_registers(0, 1);
  psx_irq_raise(0, 0);
  g_handler_runs = 0;
  g_handler_host_depth = -1;
  psx_irq_poll(&ctx, 0x80010000u);
  ASSERT_EQ(g_handler_runs, 1);
  EXPECT_EQ(g_handler_host_depth, 1) << "the service's accesses are host accesses";
  EXPECT_EQ(psx_dispatch_host_access_depth(), 0) << "lowered when the service ends";
  psx_dispatch_trace_record_end(&ops, &irq);
  EXPECT_EQ(irq, 1) << "the recording saw an interrupt";

  // A state load resets the service state, the trace's host access depth included.
  psx_dispatch_host_access_begin();
  // Two levels are opened, so the zero below shows that the reset clears the depth outright and
  // does not merely lower it by one.
  psx_dispatch_host_access_begin();
  psx_irq_reset_service_state();
  EXPECT_EQ(psx_dispatch_host_access_depth(), 0);
}

TEST_F(DispatchDiagWiring, LeavingTheHandlerFromAStaticCallRestoresTheDepths) {
  PsxBiosDispatchUnit unit{};
  unit.rows = kRows;
  unit.row_count = 2;
  psx_bios_unit_install(&unit);
  poke(0x80000080u, 0x3C1A8000u);
  poke(0x80000084u, 0x275A1234u);
  poke(0x80000088u, 0x03400008u);
  poke(0x8000008Cu, 0);
  static const GameCodeRange ranges[] = {{0x80020000u, 0x8}};
  static const GameDispatchEntry rows[] = {{0x80020000u, 0, 0, 1, leaving_fn}};
  static uint16_t index[0x8 / 4 + 1] = {};
  index[0] = 1;
  const PsxGameDispatchUnit gu{rows, 1, ranges, 1, index, 0x20000, 0x8};
  // Here the translated function at 0x80020000 is leaving_fn, so the call from guest_handler ends
  // in an unwind.
  psx_dispatch_game_unit_install(&gu);
  static uint32_t words[2] = {0x03E00008u, 0};
  for (int i = 0; i < 2; ++i) poke(0x80020000u + 4 * i, words[i]);
  psx_mem_text_guard_arm(0x20000u, reinterpret_cast<uint8_t*>(words), sizeof words);
  psx_interp_translation_linked = 1;
  ctx.cop0[PSX_COP0_SR] = 0x401;
  ctx.gpr[29] = 0x801FFF00u;

  psx_irq_set_registers(0, 1);
  psx_irq_raise(0, 0);
  g_handler_runs = 0;
  g_handler_calls_and_leaves = true;
  psx_irq_poll(&ctx, 0x80010000u);
  // Cleared right after the poll, since a failed ASSERT below returns at once and would leave the
  // flag set for later cases.
  g_handler_calls_and_leaves = false;
  ASSERT_EQ(g_handler_runs, 1);
  EXPECT_EQ(psx_exc_in_handler(), 0) << "the handler frame was left";
  // A static call raises this depth and lowers it on return. The abandoned call never gets that
  // far, so leaving the handler has to restore the depth.
  EXPECT_EQ(psx_dispatch_xprobe_depth, 0) << "the crossing depth of the abandoned call";
  EXPECT_EQ(psx_dispatch_host_access_depth(), 0);
}

}  // namespace
