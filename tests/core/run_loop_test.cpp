// A linked translation still works: a few hand-written functions that keep
// the translated-function protocol, in a BIOS dispatch table, run by
// psx_cpu_run from 0xBFC00000 to the end through the real bus. Also the run
// loop's end reasons, the call-vector trampolines, the game table and the
// handling of targets that nothing resolves.
#include <csetjmp>

#include "bus_fixture.h"
#include "bus/mod_arena.h"
#include "core/code_pages.h"
#include "diag/diag.h"

namespace {

// ---- The translation ------------------------------------------------------------
// Guest program (addresses are the ROM's):
//   BFC00000 reset:  lui sp,0x801F; addiu sp,sp,-16; addiu a0,zero,5;
//                    jal BFC00100 (ra = BFC00010); nop
//   BFC00010:        sw v0,0x100(zero); addiu t1,zero,0x3C; jal 0xA0 (ra = BFC00020); nop
//   BFC00020:        sw v0,0x104(zero); j 0 (the run ends)
//   BFC00100 double: v0 = 1; loop a0 times: v0 += 2 (backward branch); jr ra
//   BFC00200 a0fn:   v0 = t1 + 0x100; jr ra
// RAM 0xA0 holds the kernel's call vector: lui t0,0xBFC0; addiu t0,t0,0x200; jr t0; nop

enum class Mode { kNormal, kStopInCallee, kResumeOnce, kResumeZero };
Mode g_mode = Mode::kNormal;
int g_callee_entries = 0;
uint64_t g_ticks = 0;

#define TICK(mask)             \
  do {                         \
    psx_cpu_tick(ctx, (mask)); \
    ++g_ticks;                 \
  } while (0)
#define FN_ENTER(key)          \
  psx_sched_nest_depth += 1;   \
  const uint32_t resume = ctx->pc; \
  ctx->pc = 0;                 \
  psx_current_func = (key)
#define FN_EXIT()                                                            \
  do {                                                                       \
    if (psx_sched_nest_depth > 0 && --psx_sched_nest_depth == 0) psx_cpu_flush_cycles(); \
  } while (0)
#define LEAVE(target)            \
  do {                           \
    psx_cpu_flush_cycles();      \
    psx_irq_poll(ctx, (target)); \
    ctx->pc = (target);          \
    FN_EXIT();                   \
    return;                      \
  } while (0)

void rom_reset(PsxCpuContext* ctx) {
  FN_ENTER(0x1FC00000u);
  if (resume == 0xBFC00010u) goto after_call;
  if (resume == 0xBFC00020u) goto after_bios_call;
  TICK(1u << 29);
  ctx->gpr[29] = 0x801F0000u;
  TICK(1u << 29);
  ctx->gpr[29] -= 16;
  TICK(1u << 4);
  ctx->gpr[4] = 5;
  TICK(1u << 31);
  ctx->gpr[31] = 0xBFC00010u;
  TICK(1);
  LEAVE(0xBFC00100u);
after_call:
  TICK(1u << 2);
  psx_last_store_pc = 0xBFC00010u;
  ctx->write32(0x100, ctx->gpr[2]);
  TICK(1u << 9);
  ctx->gpr[9] = 0x3C;
  TICK(1u << 31);
  ctx->gpr[31] = 0xBFC00020u;
  TICK(1);
  LEAVE(0xA0u);
after_bios_call:
  TICK(1u << 2);
  psx_last_store_pc = 0xBFC00020u;
  ctx->write32(0x104, ctx->gpr[2]);
  TICK(0);
  LEAVE(0u);
}

void rom_reset_at_10(PsxCpuContext* ctx) {
  ctx->pc = 0xBFC00010u;
  rom_reset(ctx);
}
void rom_reset_at_20(PsxCpuContext* ctx) {
  ctx->pc = 0xBFC00020u;
  rom_reset(ctx);
}

void rom_double(PsxCpuContext* ctx) {
  FN_ENTER(0x1FC00100u);
  (void)resume;
  ++g_callee_entries;
  if (g_mode == Mode::kStopInCallee) psx_cpu_request_stop();
  if (g_mode == Mode::kResumeOnce && g_callee_entries == 1) psx_cpu_resume_at(0xBFC00000u);
  if (g_mode == Mode::kResumeZero) psx_cpu_resume_at(0);
  TICK(1u << 2);
  ctx->gpr[2] = 1;
  while (ctx->gpr[4] != 0) {
    TICK(1u << 2);
    ctx->gpr[2] += 2;
    TICK(1u << 4);
    ctx->gpr[4] -= 1;
    TICK(1u << 4);  // bnez a0, back
    psx_cpu_flush_cycles();
    psx_irq_poll(ctx, 0xBFC00104u);
  }
  TICK(1u << 31);  // jr ra
  LEAVE(ctx->gpr[31]);
}

void rom_a0fn(PsxCpuContext* ctx) {
  FN_ENTER(0x1FC00200u);
  (void)resume;
  TICK((1u << 2) | (1u << 9));
  ctx->gpr[2] = ctx->gpr[9] + 0x100;
  TICK(1u << 31);
  LEAVE(ctx->gpr[31]);
}

void kernel_fn(PsxCpuContext* ctx) {
  FN_ENTER(0x200u);
  (void)resume;
  TICK(1u << 2);
  ctx->gpr[2] = 0x77;
  LEAVE(ctx->gpr[31]);
}

const BiosDispatchEntry kRows[] = {
    {0x00000200u, 0, kernel_fn},      {0x1FC00000u, 0, rom_reset},  {0x1FC00010u, 0, rom_reset_at_10},
    {0x1FC00020u, 0, rom_reset_at_20}, {0x1FC00100u, 0, rom_double}, {0x1FC00200u, 0, rom_a0fn},
};

class RunLoop : public coretest::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    g_mode = Mode::kNormal;
    g_callee_entries = 0;
    g_ticks = 0;
    unit = PsxBiosDispatchUnit{};
    unit.rows = kRows;
    unit.row_count = sizeof kRows / sizeof kRows[0];
    psx_bios_unit_install(&unit);
    psx_bios_static_hits = 0;
    // The kernel's A0 call vector.
    poke(0xA0, 0x3C08BFC0u);
    poke(0xA4, 0x25080200u);
    poke(0xA8, 0x01000008u);
    poke(0xAC, 0);
    ctx.pc = 0xBFC00000u;
  }
  PsxBiosDispatchUnit unit;
};

TEST_F(RunLoop, TranslationRunsFromResetToItsEnd) {
  psx_cpu_run(&ctx);
  EXPECT_EQ(psx_cpu_escape_reason, static_cast<uint32_t>(PSX_ESCAPE_DONE));
  EXPECT_EQ(psx_cpu_run_active, 0);
  EXPECT_EQ(peek(0x80000100), 11u) << "1 + 2 * 5 from the called function";
  EXPECT_EQ(peek(0x80000104), 0x13Cu) << "the A0 call reached its target through the vector";
  EXPECT_EQ(ctx.gpr[8], 0xBFC00200u) << "t0 holds the vector's target";
  EXPECT_EQ(ctx.gpr[29], 0x801EFFF0u);
  EXPECT_EQ(psx_bios_static_hits, 5u);
  // Every instruction's cycle reached the counter: the ticks of the
  // functions, the vector's four instructions and the cold cache-line fill
  // of their fetch (7 cycles).
  EXPECT_EQ(psx_sched_pending, 0u);
  EXPECT_EQ(psx_cycle_count, g_ticks + 4 + 7);
  EXPECT_EQ(psx_sched_nest_depth, 0);
  EXPECT_EQ(psx_bios_dispatch_depth, 0);
}

TEST_F(RunLoop, OutOfRangeTimingBytesAreNormalisedAtStart) {
  ctx.overlap_index = PSX_REG_NONE;  // 32 is a load register, not an absorbing index
  ctx.pending_load_reg = 200;
  psx_cpu_run(&ctx);
  EXPECT_EQ(peek(0x80000100), 11u);
  EXPECT_LE(ctx.overlap_index, 31);
  EXPECT_LE(ctx.pending_load_reg, PSX_REG_NONE);
  EXPECT_EQ(psx_cycle_count, g_ticks + 4 + 7);
}

TEST_F(RunLoop, StopRequestLeavesEveryHostFrame) {
  g_mode = Mode::kStopInCallee;
  psx_cpu_run(&ctx);
  EXPECT_EQ(psx_cpu_escape_reason, static_cast<uint32_t>(PSX_ESCAPE_STOP));
  EXPECT_EQ(psx_cpu_stop_requested(), 1);
  EXPECT_EQ(psx_cpu_run_active, 0);
  EXPECT_EQ(peek(0x80000100), 0u) << "nothing after the stop ran";
  EXPECT_EQ(psx_sched_nest_depth, 0);
  EXPECT_EQ(psx_sched_pending, 0u);
  EXPECT_EQ(psx_bios_dispatch_depth, 0);
}

TEST_F(RunLoop, ResumeRestartsAtTheTargetWithFreshHostFrames) {
  g_mode = Mode::kResumeOnce;
  psx_cpu_run(&ctx);
  EXPECT_EQ(g_callee_entries, 2);
  EXPECT_EQ(psx_cpu_resume_pending(), 1) << "the caller of the restart clears the flag";
  EXPECT_EQ(psx_cpu_escape_reason, static_cast<uint32_t>(PSX_ESCAPE_DONE));
  EXPECT_EQ(peek(0x80000100), 11u);
  EXPECT_EQ(psx_irq_last_resume_pc(), 0xBFC00000u);
}

jmp_buf g_halt_jump;
std::string g_halt_text;
void halt_hook(const char* text) {
  g_halt_text = text;
  longjmp(g_halt_jump, 1);
}

TEST_F(RunLoop, ResumeAtZeroIsFatal) {
  g_mode = Mode::kResumeZero;
  crash_set_halt_hook(halt_hook);
  if (setjmp(g_halt_jump) == 0) {
    psx_cpu_run(&ctx);
    ADD_FAILURE() << "the run should have halted";
  }
  crash_set_halt_hook(nullptr);
  psx_cpu_run_active = 0;
  EXPECT_EQ(g_halt_text, "savestate restore: non-dispatchable resume PC 0x00000000");
  EXPECT_NE(slurp("psx_crash.txt").find("non-dispatchable resume PC"), std::string::npos);
}

TEST_F(RunLoop, NoBackendEndsTheRunAtOnce) {
  psx_bios_set_backend(nullptr, nullptr);
  psx_cpu_run(&ctx);
  EXPECT_EQ(psx_cpu_escape_reason, static_cast<uint32_t>(PSX_ESCAPE_DONE));
  EXPECT_EQ(g_ticks, 0u);
}

TEST_F(RunLoop, CurrentThreadIsResumedFromItsControlBlock) {
  // Kernel words: 0x108 -> cell, cell -> TCB; table at 0x110 / 0x114.
  const uint32_t tcb = 0x80001000u;
  poke(0x108, 0x80000200u);
  poke(0x80000200u, tcb);
  poke(0x110, tcb);
  poke(0x114, 192 * 4);
  poke(tcb, 0x4000);
  poke(tcb + 12 + 4 * 8, 7);  // t1
  poke(tcb + 12 + 4 * 30, 0);  // ra: the function returns to 0, ending the run
  poke(tcb + 136, 0xBFC00200u);
  psx_cpu_run(&ctx);
  EXPECT_EQ(ctx.gpr[2], 0x107u) << "ran the TCB's resume pc with its registers";
  EXPECT_EQ(ctx.gpr[26], 0xBFC00200u) << "k0 receives the resume pc";

  poke(tcb + 136, 0);
  crash_set_halt_hook(halt_hook);
  if (setjmp(g_halt_jump) == 0) {
    psx_cpu_run(&ctx);
    ADD_FAILURE() << "the run should have halted";
  }
  crash_set_halt_hook(nullptr);
  psx_cpu_run_active = 0;
  EXPECT_EQ(g_halt_text, "scheduler: TCB 0x80001000 has non-dispatchable resume PC 0x00000000");
}

TEST_F(RunLoop, AddiuVectorFormChargesThreeTicks) {
  poke(0xB0, 0x24080200u);  // addiu t0, zero, 0x200
  poke(0xB4, 0x01000008u);  // jr t0
  poke(0xB8, 0);
  poke(0xBC, 0);
  ctx.gpr[31] = 0;
  psx_bios_dispatch(&ctx, 0xB0);
  EXPECT_EQ(ctx.gpr[8], 0x200u);
  EXPECT_EQ(ctx.gpr[2], 0x77u);
  EXPECT_EQ(psx_cycle_count, g_ticks + 3 + 7) << "three ticks and one cold cache-line fill";
}

TEST_F(RunLoop, NestedLoopReturningWithNoContinuationRaisesTheEscape) {
  // A function run by psx_bios_dispatch_until that returns with pc 0 at a
  // different stack level: the nested loop leaves with the escape set and
  // the outer loop continues at ra.
  static const BiosDispatchEntry rows[] = {
      {0x1FC00300u, 0,
       [](PsxCpuContext* ctx) {
         ctx->gpr[29] -= 8;
         ctx->gpr[31] = 0xBFC00200u;  // where the outer loop goes on
         ctx->gpr[9] = 1;
         ctx->pc = 0;
       }},
      {0x1FC00400u, 0,
       [](PsxCpuContext* ctx) {
         psx_bios_dispatch_until(ctx, 0xBFC00300u, 0xBFC00500u);
         EXPECT_EQ(psx_dispatch_escape, 1);
         // the host frame returns; the outer loop takes the escape
       }},
      {0x1FC00200u, 0,
       [](PsxCpuContext* ctx) {
         ctx->gpr[2] = ctx->gpr[9] + 0x100;
         ctx->pc = 0;
       }},
  };
  PsxBiosDispatchUnit u{};
  static BiosDispatchEntry sorted[3] = {rows[2], rows[0], rows[1]};
  u.rows = sorted;
  u.row_count = 3;
  psx_bios_unit_install(&u);
  const uint64_t raised = psx_dispatch_escape_raised, taken = psx_dispatch_escape_taken;
  ctx.gpr[29] = 0x801FFF00u;
  psx_bios_dispatch(&ctx, 0xBFC00400u);
  EXPECT_EQ(psx_dispatch_escape_raised, raised + 1);
  EXPECT_EQ(psx_dispatch_escape_taken, taken + 1);
  EXPECT_EQ(psx_dispatch_escape, 0);
  EXPECT_EQ(ctx.gpr[2], 0x101u) << "the outer loop went on at ra";
}

// ---- Game dispatch unit -------------------------------------------------------------

int g_game_calls = 0;
uint32_t g_game_resume = 0;
void game_fn(PsxCpuContext* ctx) {
  ++g_game_calls;
  g_game_resume = ctx->pc;
  ctx->pc = 0;
}

TEST_F(RunLoop, GameTableUsesFullAddressAndIntactText) {
  static const GameCodeRange ranges[] = {{0x80010000u, 0x20}};
  static const GameDispatchEntry rows[] = {{0x80010000u, 0, 0, 1, game_fn}, {0x80010010u, 0x80010010u, 0, 1, game_fn}};
  static uint16_t index[0x40 / 4 + 1] = {};
  index[0] = 1;
  index[0x10 / 4] = 2;
  const PsxGameDispatchUnit gu{rows, 2, ranges, 1, index, 0x10000, 0x40};
  psx_dispatch_game_unit_install(&gu);
  uint8_t image[0x20];
  for (int i = 0; i < 0x20; ++i) image[i] = static_cast<uint8_t>(i * 7);
  for (int i = 0; i < 0x20; i += 4) {
    uint32_t w;
    std::memcpy(&w, image + i, 4);
    poke(0x80010000u + i, w);
  }
  psx_mem_text_guard_arm(0x10000u, image, sizeof image);  // physical address

  g_game_calls = 0;
  EXPECT_EQ(psx_dispatch_game_has_entry(0x80010000u), 1);
  EXPECT_EQ(psx_dispatch_game_has_entry(0xA0010000u), 0) << "KSEG1 alias: the compare uses the full address";
  EXPECT_EQ(psx_dispatch_game_has_entry(0x80010004u), 0);
  EXPECT_EQ(psx_dispatch_game_call(&ctx, 0x80010010u), 1);
  EXPECT_EQ(g_game_resume, 0x80010010u) << "a resume row enters with its resume pc";
  EXPECT_EQ(psx_dispatch_game_native_ok(0x80010000u), 1);

  psx_bus_write32(0x80010008u, 0xDEADBEEFu);  // the guest changed the code under the translation
  EXPECT_EQ(psx_dispatch_game_native_ok(0x80010000u), 0);
  EXPECT_EQ(psx_dispatch_game_call(&ctx, 0x80010000u), 0);
  EXPECT_EQ(g_game_calls, 1);
}

// ---- Targets nothing resolves ----------------------------------------------------------

TEST_F(RunLoop, SmallStubsAreDecoded) {
  struct Case {
    const char* what;
    uint32_t w[7];
    uint32_t expected_pc;
  };
  const Case cases[] = {
      {"jr t9", {0x03200008, 0, 0, 0, 0, 0, 0}, 0x80054321u},
      {"j 0x80012340", {0x08000000 | (0x12340 >> 2), 0, 0, 0, 0, 0, 0}, 0x80012340u},
      {"addiu t1,zero,0x40; jr t1; addiu a0,zero,-2", {0x24090040, 0x01200008, 0x2404FFFE, 0, 0, 0, 0}, 0x40u},
      {"lui t2,0x8003; ori t2,t2,0x8000; jr t2", {0x3C0A8003, 0x354A8000, 0x01400008, 0, 0, 0, 0}, 0x80038000u},
      {"lui t2,0x8003; addiu t2,t2,-0x8000; jr t2", {0x3C0A8003, 0x254A8000, 0x01400008, 0, 0, 0, 0}, 0x80028000u},
      {"jump table",
       {0x3C0A8002, 0x254A0100, 0x00055880, 0x014B5021, 0x8D4A0008, 0, 0x01400008},
       0x80031111u},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 7; ++i) poke(0x80040000u + 4 * i, c.w[i]);
    poke(0x80020108u + 4 * 3, 0x80031111u);  // table at 0x80020100 + 8, entry a1 = 3
    ctx.gpr[25] = 0x80054321u;
    ctx.gpr[5] = 3;
    ctx.gpr[4] = 0;
    ctx.pc = 0;
    psx_dispatch_unknown_target(&ctx, 0x80040000u, 0x40000);
    EXPECT_EQ(ctx.pc, c.expected_pc) << c.what;
  }
  EXPECT_EQ(ctx.gpr[4], 0u);
  poke(0x80040000u, 0x24090040);
  poke(0x80040004u, 0x01200008);
  poke(0x80040008u, 0x2404FFFE);
  psx_dispatch_unknown_target(&ctx, 0x80040000u, 0x40000);
  EXPECT_EQ(ctx.gpr[4], 0xFFFFFFFEu) << "the delay slot's ADDIU runs too";
}

TEST_F(RunLoop, ReturnsThroughZeroAreTreatedAsReturns) {
  ctx.pc = 0x1234;
  psx_dispatch_unknown_target(&ctx, 0, 0);
  EXPECT_EQ(ctx.pc, 0u);
  ctx.pc = 0x1234;
  psx_dispatch_unknown_target(&ctx, 0x80000E10u, 0xE10);
  EXPECT_EQ(ctx.pc, 0u);
}

TEST_F(RunLoop, SentinelOutsideTheHandlerResumesTheInterruptedCode) {
  // The last service recorded where the interrupted code stopped; the
  // sentinel reached outside the handler continues there.
  psx_irq_set_resume_hint(0x80012340u);
  ctx.pc = 0x1234;
  psx_dispatch_unknown_target(&ctx, 0x80000048u, 0x48);
  EXPECT_EQ(ctx.pc, 0x80012340u);
}

using RunLoopDeathTest = RunLoop;

TEST_F(RunLoopDeathTest, SentinelWithoutAResumePcIsAnUnknownTarget) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        psx_irq_reset();
        poke(0x48, 0);
        psx_dispatch_unknown_target(&ctx, 0x80000048u, 0x48);
      },
      "FAIL-FAST unknown dispatch: addr=0x80000048");
}

TEST_F(RunLoopDeathTest, UnknownTargetEndsTheRunWithAReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        poke(0x80020000u, 0x00851021);  // addu v0, a0, a1: not a stub
        ctx.gpr[31] = 0x80011111u;
        ctx.gpr[4] = 0xA4;
        psx_dispatch_unknown_target(&ctx, 0x80020000u, 0x20000);
      },
      "FAIL-FAST unknown dispatch: addr=0x80020000 phys=0x00020000 ra=0x80011111 a0=0x000000A4");
}

TEST_F(RunLoopDeathTest, UnknownTargetInTheRunLoopIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        poke(0x80030000u, 0xFFFFFFFFu);  // no row, and not code the interpreter would run
        ctx.pc = 0x80030000u;
        psx_cpu_run(&ctx);
      },
      "FAIL-FAST unknown dispatch: addr=0x80030000 phys=0x00030000");
}

// Calls from interpreted RAM code: into the used part of the 8 MiB mod
// arena, where the code runs as in RAM, and past it, where nothing is mapped
// and the fetch is the console's bus error (IBE, EPC the target, BadVaddr
// untouched), caught by a handler at the exception vector that returns to
// the caller. The run then ends through pc 0.
TEST_F(RunLoop, CallsIntoAModArenaRunAndPastItRaiseABusError) {
  psx_bios_unit_install(nullptr);
  psx_mem_mod_reset();
  ASSERT_EQ(psx_mem_mod_alloc_ext(0x100, 4), 0x80800000u);
  poke(0x80800000u, 0x24020007u);  // addiu v0, zero, 7
  poke(0x80800004u, 0x03E00008u);  // jr ra
  poke(0x80800008u, 0);
  const uint32_t handler[] = {
      0x401A6800u,  // mfc0 k0, Cause
      0xAC1A0110u,  // sw k0, 0x110(zero)
      0x401A7000u,  // mfc0 k0, EPC
      0xAC1A0114u,  // sw k0, 0x114(zero)
      0x401A4000u,  // mfc0 k0, BadVaddr
      0xAC1A0118u,  // sw k0, 0x118(zero)
      0x03E00008u,  // jr ra
      0x42000010u,  // rfe
  };
  for (uint32_t i = 0; i < 8; ++i) poke(0x80000080u + 4 * i, handler[i]);
  const uint32_t code[] = {
      0x3C088080u,  // lui t0, 0x8080
      0x0100F809u,  // jalr t0: into the arena
      0,
      0xAC020100u,  // sw v0, 0x100(zero)
      0x35080100u,  // ori t0, t0, 0x100
      0x0100F809u,  // jalr t0: past the arena's used part
      0,
      0xAC020104u,  // sw v0, 0x104(zero): reached after the handler
      0x00000008u,  // jr zero
      0,
  };
  for (uint32_t i = 0; i < 10; ++i) poke(0x80010000u + 4 * i, code[i]);
  poke(0x80000100u, 0);
  poke(0x80000104u, 0);
  ctx.pc = 0x80010000u;
  psx_cpu_run(&ctx);
  EXPECT_EQ(peek(0x80000100u), 7u) << "the arena's code ran";
  EXPECT_EQ(peek(0x80000104u), 7u) << "the caller went on after the handler";
  EXPECT_EQ((peek(0x80000110u) >> 2) & 31, 6u) << "IBE";
  EXPECT_EQ(peek(0x80000114u), 0x80800100u);
  EXPECT_NE(peek(0x80000118u), 0x80800100u) << "BadVaddr is not set by a bus error";
  psx_mem_mod_reset();
}

TEST_F(RunLoopDeathTest, MisalignedTargetReportsRegistersAndRamScan) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        poke(0x80001230u, 0x80020002u);
        psx_dispatch_unknown_target(&ctx, 0x80020002u, 0x20002);
      },
      "DISPATCH FATAL: misaligned target 0x80020002\n  aligned form: 0x80020000(.|\n)*RAM scan for "
      "0x80020002:\n    RAM\\[0x80001230\\] = 0x80020002");
}

TEST_F(RunLoopDeathTest, SurviveModeTreatsTheMissAsAReturn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
        poke(0x80020000u, 0x00851021);
        ctx.pc = 0x5555;
        psx_dispatch_unknown_target(&ctx, 0x80020000u, 0x20000);
        std::exit(ctx.pc == 0 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
