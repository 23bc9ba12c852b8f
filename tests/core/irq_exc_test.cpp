// Interrupt delivery through exception frames, VBlank pacing, system calls,
// general exceptions and guest threads on fibers, with guest handlers and
// threads written as translated functions and the real bus underneath.
#include <csetjmp>

#include "bus_fixture.h"
#include "diag/device_trace.h"
#include "diag/diag.h"
#include "core/core_links.h"
#include "state/netplay_interfaces.h"
#include "state/savestate_slots.h"

#include <string>

namespace {

constexpr uint32_t kIStat = 0x1F801070u;

// ---- Guest handler --------------------------------------------------------------------
struct HandlerLog {
  int runs = 0;
  uint32_t epc = 0, cause = 0, sr = 0, k0 = 0, badvaddr = 0;
};
HandlerLog g_log;
uint32_t g_ack = 0;             // I_STAT bits the handler acknowledges
bool g_handler_returns = false;  // end the nested run instead of RFE
uint32_t g_advance_in_handler = 0;
uint32_t g_handler_makes_current = 0;  // the handler switches the kernel's current thread

void guest_handler(PsxCpuContext* ctx) {
  psx_sched_nest_depth++;
  ctx->pc = 0;
  g_log.runs++;
  g_log.epc = ctx->cop0[PSX_COP0_EPC];
  g_log.cause = ctx->cop0[PSX_COP0_CAUSE];
  g_log.sr = ctx->cop0[PSX_COP0_SR];
  g_log.k0 = ctx->gpr[26];
  g_log.badvaddr = ctx->cop0[PSX_COP0_BADVADDR];
  psx_cpu_tick(ctx, 0);
  ctx->gpr[2] = 0xBAD;  // clobbers v0 and s0
  ctx->gpr[16] = 0xBAD;
  if (g_ack) ctx->write32(kIStat, ~g_ack);
  if (g_advance_in_handler) psx_irq_vblank_advance(g_advance_in_handler);
  if (g_handler_makes_current) ctx->write32(0x80000200u, g_handler_makes_current);
  if (g_handler_returns) {
    ctx->pc = 0;
  } else {
    // jr k0 ; rfe
    ctx->cop0[PSX_COP0_SR] = (ctx->cop0[PSX_COP0_SR] & ~0xFu) | ((ctx->cop0[PSX_COP0_SR] >> 2) & 0xFu);
    psx_exc_mark_return(ctx);
    ctx->pc = ctx->cop0[PSX_COP0_EPC];
  }
  if (--psx_sched_nest_depth == 0) psx_cpu_flush_cycles();
}

// ---- Guest threads --------------------------------------------------------------------
constexpr uint32_t kTcbA = 0x80001000u, kTcbB = kTcbA + 192, kTcbC = kTcbA + 384;
bool g_b_requests_stop = false;

void syscall_change_thread(PsxCpuContext* ctx, uint32_t to, uint32_t pc) {
  ctx->gpr[4] = 3;
  ctx->gpr[5] = to;
  ctx->pc = pc;
  psx_exc_syscall(ctx);
}

// Thread B: counts its starts, records its s0, switches to A, records that it
// was resumed, then returns (its top-level function ends).
void thread_b(PsxCpuContext* ctx) {
  ctx->pc = 0;
  ctx->write32(0x80000308u, ctx->read32(0x80000308u) + 1);
  ctx->write32(0x80000300u, ctx->gpr[16]);
  if (g_b_requests_stop) psx_cpu_request_stop();
  syscall_change_thread(ctx, kTcbA, 0xBFC00604u);
  ctx->write32(0x80000304u, ctx->read32(0x80000304u) + 1);
  ctx->pc = 0;
}

// Thread A inside a run: switches to B, then ends the run.
uint32_t g_a_ra = 0x80010008u;
void thread_a_run(PsxCpuContext* ctx) {
  ctx->pc = 0;
  ctx->gpr[31] = g_a_ra;
  syscall_change_thread(ctx, kTcbB, 0x80010000u);
  ctx->write32(0x8000030Cu, 1);
  ctx->pc = 0;
}

// Where A continues when the run loop brings it back (its saved ra).
void thread_a_continue(PsxCpuContext* ctx) {
  ctx->write32(0x80000310u, ctx->read32(0x80000310u) + 1);
  ctx->pc = 0;
}

// Thread A polls while an interrupt is pending whose handler switches
// threads; the switch is deferred to its next poll.
void thread_a_polls(PsxCpuContext* ctx) {
  ctx->pc = 0;
  psx_irq_set_registers(psx_irq_stat(), psx_irq_mask() | 1u);
  psx_irq_raise(0, 0);
  psx_irq_poll(ctx, 0xBFC00724u);
  ctx->write32(0x80000314u, psx_hle_current_tcb(ctx));
  psx_irq_poll(ctx, 0xBFC00728u);
  ctx->write32(0x8000030Cu, 1);
  ctx->pc = 0;
}

// A thread whose function just records that it ran and returns.
void thread_b_returns(PsxCpuContext* ctx) {
  ctx->write32(0x80000308u, ctx->read32(0x80000308u) + 1);
  ctx->pc = 0;
}

// The kernel's exception vector, translated: lui k0 ; addiu k0 ; jr k0 ; nop.
void kernel_vector(PsxCpuContext* ctx) {
  for (int i = 0; i < 4; ++i) psx_cpu_tick(ctx, 1u << 26);
  ctx->gpr[26] = 0x80001234u;
  ctx->pc = 0x80001234u;
}

const BiosDispatchEntry kRows[] = {
    {0x00000080u, 0, kernel_vector},
    {0x00001234u, 0, guest_handler},
    {0x1FC00180u, 0, guest_handler},
    {0x1FC00600u, 0, thread_b},
    {0x1FC00700u, 0, thread_a_run},
    {0x1FC00710u, 0, thread_a_continue},
    {0x1FC00720u, 0, thread_a_polls},
    {0x1FC00800u, 0, thread_b_returns},
};

jmp_buf g_halt_jump;
std::string g_halt_text;
void halt_hook(const char* text) {
  g_halt_text = text;
  longjmp(g_halt_jump, 1);
}

class IrqExc : public coretest::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    g_log = HandlerLog{};
    g_ack = 0;
    g_handler_returns = false;
    g_advance_in_handler = 0;
    g_b_requests_stop = false;
    g_a_ra = 0x80010008u;
    g_handler_makes_current = 0;
    unit = PsxBiosDispatchUnit{};
    unit.rows = kRows;
    unit.row_count = sizeof kRows / sizeof kRows[0];
    psx_bios_unit_install(&unit);
    // The kernel's exception vector: lui k0,0x8000 ; addiu k0,k0,0x1234 ;
    // jr k0 ; nop (a table row runs it when a system call enters it).
    poke(0x80000080u, 0x3C1A8000u);
    poke(0x80000084u, 0x275A1234u);
    poke(0x80000088u, 0x03400008u);
    poke(0x8000008Cu, 0);
    ctx.cop0[PSX_COP0_SR] = 0x401;
    ctx.gpr[2] = 0x1111;
    ctx.gpr[16] = 0x2222;
    ctx.gpr[29] = 0x801FFF00u;
  }
  void TearDown() override {
    psx_irq_vblank_set_pal(0);
    psx_sched_set_idle_skip(-1);
    psx_hle_set_scheduler_default(0);
    crash_set_halt_hook(nullptr);
    BusFixture::TearDown();
  }
  void pend(int source) {
    psx_irq_set_registers(psx_irq_stat(), psx_irq_mask() | (1u << source));
    psx_irq_raise(source, 0);
  }
  PsxBiosDispatchUnit unit;
};

TEST_F(IrqExc, RaiseKeepsCauseIp2InStep) {
  psx_irq_raise(3, 0);
  EXPECT_EQ(psx_irq_stat() & 8u, 8u);
  EXPECT_EQ(ctx.cop0[PSX_COP0_CAUSE] & 0x400u, 0u) << "masked: IP2 stays clear";
  psx_bus_write32(0x1F801074u, 8);  // I_MASK through the bus
  EXPECT_EQ(ctx.cop0[PSX_COP0_CAUSE] & 0x400u, 0x400u);
  psx_bus_write32(kIStat, ~8u);  // acknowledge
  EXPECT_EQ(ctx.cop0[PSX_COP0_CAUSE] & 0x400u, 0u);
  psx_irq_raise(11, 0);
  EXPECT_EQ(psx_irq_stat(), 0u) << "sources beyond 10 are ignored";
}

// In a netplay session a VBlank pending alone is not taken at the title's
// frame-wait points (both peers take it at the same later point); with
// another source pending, at any other pc, or without a session it is. The
// session is a stand-in transport that only answers that it runs.
TEST_F(IrqExc, NetplaySessionHoldsALoneVBlankAtTheFrameWaitPoints) {
  static NetplayTransport session{};
  session.active = [] { return int32_t{1}; };
  const PsxCoreStateLinks saved = psx_core_links.state;
  const struct {
    bool netplay;
    uint32_t pc;
    uint32_t sources;  // I_STAT bits raised (and unmasked)
    bool taken;
  } cases[] = {
      {true, 0x8006CD54u, 1u, false}, {true, 0x800768C8u, 1u, false}, {true, 0x80010000u, 1u, true},
      {true, 0x8006CD54u, 5u, true},  {false, 0x8006CD54u, 1u, true},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    netplay_set_transport(c.netplay ? &session : nullptr);
    savestate_attach_core();  // the core asks the netplay layer whether a session runs
    for (int s = 0; s < 11; ++s)
      if (c.sources & (1u << s)) pend(s);
    psx_irq_poll(&ctx, c.pc);
    EXPECT_EQ(g_log.runs, c.taken ? 1 : 0) << std::hex << c.pc << " sources " << c.sources;
    EXPECT_EQ(psx_irq_stat() & c.sources, c.sources) << "nothing was acknowledged";
    netplay_set_transport(nullptr);
    psx_core_links.state = saved;
  }
}

TEST_F(IrqExc, MaskedInterruptWaitsForIEc) {
  ctx.cop0[PSX_COP0_SR] = 0x400;  // IM2 set, IEc clear
  pend(0);
  psx_irq_poll(&ctx, 0x80010000u);
  EXPECT_EQ(g_log.runs, 0);
  ctx.cop0[PSX_COP0_SR] = 0x401;
  psx_irq_poll(&ctx, 0x80010000u);
  ASSERT_EQ(g_log.runs, 1);
  EXPECT_EQ(g_log.epc, 0x80010000u);
  EXPECT_EQ(g_log.cause & 0x7Cu, 0u) << "ExcCode 0: interrupt";
  EXPECT_EQ(g_log.sr & 0x3Fu, 0x04u) << "KU/IE stack pushed, current IE clear";
  EXPECT_EQ(g_log.k0, 0x80001234u) << "the vector stub's register holds the handler address";
  EXPECT_EQ(ctx.cop0[PSX_COP0_SR], 0x401u);
  EXPECT_EQ(ctx.gpr[2], 0x1111u) << "same thread: the interrupted registers come back";
  EXPECT_EQ(ctx.gpr[16], 0x2222u);
  EXPECT_EQ(psx_exc_in_handler(), 0);
  EXPECT_EQ(psx_exc_handler_depth(), 0);
  PsxIrqDeliveryStats d;
  psx_irq_get_delivery_stats(&d);
  EXPECT_EQ(d.masked, 1u);
  EXPECT_EQ(d.deliveries, 1u);
  PsxIrqStats st;
  psx_irq_get_stats(&st);
  EXPECT_EQ(st.handler_entries, 1u);
  EXPECT_EQ(st.cooldown_left, 8192u) << "the handler left the interrupt pending";
  ::testing::internal::CaptureStderr();
  psx_irq_ctx_ring_print("t");
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.rfind("tarnwheel: rb irqctx t vb seq=0 cyc=", 0), 0u) << line;
  EXPECT_NE(line.find(" restored=1 same_thr=1 reason=1 exit_pc=80010000 epc=80010000 v0_exit=00000bad "
                      "v0_saved=00001111"),
            std::string::npos)
      << line;
}

TEST_F(IrqExc, CooldownDependsOnWhatTheHandlerAcknowledged) {
  struct Case {
    const char* what;
    int source;
    uint32_t ack;
    uint64_t cooldown;
  };
  const Case cases[] = {
      {"nothing acknowledged", 0, 0, 8192},
      {"the pending bit acknowledged", 0, 1, 128},
      {"serial port acknowledged", 7, 0x80, 0},
  };
  bool first = true;
  for (const Case& c : cases) {
    if (!first) {
      TearDown();
      SetUp();
    }
    first = false;
    g_ack = c.ack;
    pend(c.source);
    psx_irq_poll(&ctx, 0x80010000u);
    ASSERT_EQ(g_log.runs, 1) << c.what;
    const uint64_t d = psx_irq_cooldown_deadline();
    EXPECT_EQ(d ? d - psx_sched_now() : 0, c.cooldown) << c.what;
    // A second poll inside the cooldown delivers nothing.
    if (c.cooldown) {
      pend(c.source);
      psx_irq_poll(&ctx, 0x80010000u);
      EXPECT_EQ(g_log.runs, 1) << c.what;
    }
  }
}

TEST_F(IrqExc, NoResumePcUsesTheSentinelAndRestoresRegisters) {
  poke(0x80000048u, 0x12345678u);
  g_ack = 1;
  pend(0);
  psx_irq_service(&ctx);  // no resume hint, no poll site
  ASSERT_EQ(g_log.runs, 1);
  EXPECT_EQ(g_log.epc, 0x80000048u);
  EXPECT_EQ(peek(0x80000048u), 0u) << "the sentinel word becomes a NOP";
  EXPECT_EQ(ctx.gpr[2], 0x1111u);
  EXPECT_EQ(ctx.gpr[16], 0x2222u);
  EXPECT_EQ(psx_exc_in_handler(), 0);
}

TEST_F(IrqExc, BootExceptionVectorsRunTheRomHandler) {
  ctx.cop0[PSX_COP0_SR] = 0x401 | (1u << 22);
  pend(2);
  g_ack = 4;
  psx_irq_poll(&ctx, 0x80010000u);
  ASSERT_EQ(g_log.runs, 1);
  EXPECT_EQ(psx_bios_last_static_key, 0x1FC00180u);
}

TEST_F(IrqExc, VBlankPacing) {
  psx_irq_vblank_accum_set(0);
  const uint64_t raised = psx_irq_vblank_raise_count();
  psx_irq_vblank_advance(564480u * 2 + 5);
  EXPECT_EQ(psx_irq_vblank_raise_count(), raised + 2);
  EXPECT_EQ(psx_irq_vblank_accum_get(), 5u);
  EXPECT_EQ(psx_irq_stat() & 1u, 1u);

  psx_irq_vblank_accum_set(600000);
  EXPECT_EQ(psx_irq_vblank_set_pal(1), 1);
  EXPECT_EQ(psx_irq_vblank_set_pal(1), 0);
  EXPECT_EQ(psx_irq_vblank_cycles_per_line(), 2157u);
  EXPECT_EQ(psx_irq_vblank_lines_per_frame(), 314u);
  psx_irq_vblank_pace();
  EXPECT_EQ(psx_irq_vblank_raise_count(), raised + 2) << "PAL: 600000 is not a frame yet";
  EXPECT_EQ(psx_irq_vblank_cycles_left(), 77376u);
  psx_irq_vblank_advance(77376);
  EXPECT_EQ(psx_irq_vblank_raise_count(), raised + 3);
}

TEST_F(IrqExc, VBlankWaitsWhileTheHandlerRuns) {
  psx_irq_vblank_accum_set(0);
  const uint64_t raised = psx_irq_vblank_raise_count();
  g_ack = 1u << 3;
  g_advance_in_handler = 600000;
  pend(3);
  psx_irq_poll(&ctx, 0x80010000u);
  ASSERT_EQ(g_log.runs, 1);
  EXPECT_EQ(psx_irq_vblank_raise_count(), raised) << "nothing fires inside the frame";
  psx_irq_vblank_pace();
  EXPECT_EQ(psx_irq_vblank_raise_count(), raised + 1) << "it fires at the first pace after the frame";
}

TEST_F(IrqExc, SchedulerDrivesVBlankThroughItsSlot) {
  const uint64_t raised = psx_irq_vblank_raise_count();
  psx_irq_vblank_accum_set(0);
  psx_sched_add_cycles(0);
  for (int i = 0; i < 40; ++i) psx_sched_add_cycles(0x4000);  // 655360 cycles
  EXPECT_EQ(psx_irq_vblank_raise_count(), raised + 1);
  psx_sched_sync();  // the devices catch up with the counter
  EXPECT_EQ(psx_irq_vblank_accum_get(), 655360u - 564480u);
}

TEST_F(IrqExc, IdlePollingLoopSkipsToTheVBlankAndTakesIt) {
  psx_sched_set_idle_skip(1);
  psx_irq_vblank_accum_set(0);
  psx_irq_set_registers(0, 1);
  g_ack = 1;
  psx_sched_add_cycles(0);
  int polls = 0;
  while (g_log.runs == 0 && polls < 20) {
    psx_sched_add_cycles(100);  // one pass of the guest's polling loop
    psx_irq_poll(&ctx, 0x80012340u);
    ++polls;
  }
  EXPECT_EQ(g_log.runs, 1);
  EXPECT_LE(polls, 6) << "three confirming passes, then the skip";
  EXPECT_EQ(psx_sched_idle_skip_stats().skips, 1u);
  EXPECT_GE(psx_sched_now(), 564480u);
  EXPECT_LT(psx_sched_now(), 564480u + 1000) << "the skip stops just past the VBlank";
}

int g_samples = 0;
void count_sample() { ++g_samples; }

// Runs 40 * 768 cycles with the SPU interrupt enabled; exits with the number
// of sample ticks (environment set by the caller, read on first use).
[[noreturn]] void run_sample_ticks(PsxCpuContext* ctx) {
  (void)ctx;
  psx_irq_set_sample_callback(count_sample);
  psx_bus_write16(0x1F801DAAu, 0xC040u);  // SPUCNT: enabled, IRQ enable (bit 6)
  psx_irq_set_registers(0, 1u << 9);
  psx_sched_add_cycles(0);
  const uint64_t start = psx_sched_now();
  while (psx_sched_now() < start + 40 * 768) psx_sched_add_cycles(128);
  psx_sched_sync();
  std::exit(g_samples);
}

using IrqExcDeathTest = IrqExc;

TEST_F(IrqExcDeathTest, SampleTickFollowsItsSwitch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_sample_ticks(&ctx), ::testing::ExitedWithCode(40), "") << "unset: on";
  EXPECT_EXIT(
      {
        setenv("PSX_SPU_SAMPLE_EVENTS", "00", 1);
        run_sample_ticks(&ctx);
      },
      ::testing::ExitedWithCode(40), "")
      << "\"00\" is not \"0\": still on";
  EXPECT_EXIT(
      {
        setenv("PSX_SPU_SAMPLE_EVENTS", "0", 1);
        run_sample_ticks(&ctx);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(IrqExcDeathTest, SameThreadRestoreOutOfRangeBehavesAsUnset) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Mode 0 never restores; an out-of-range value means the default (1): the
  // handler returned to the EPC, so the registers come back.
  struct Case {
    const char* value;
    int restored;
  };
  const Case cases[] = {{"0", 0}, {"7", 1}, {"1", 1}};
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          setenv("PSX_SAME_THREAD_RESTORE", c.value, 1);
          pend(0);
          g_ack = 1;
          psx_irq_poll(&ctx, 0x80010000u);
          std::exit(ctx.gpr[2] == 0x1111u ? 1 : 0);
        },
        ::testing::ExitedWithCode(c.restored), "")
        << c.value;
  }
}

// ---- System calls and exceptions ----------------------------------------------------------

TEST_F(IrqExc, CriticalSections) {
  ctx.gpr[4] = 1;
  ctx.pc = 0x80010000u;
  EXPECT_EQ(psx_exc_syscall(&ctx), 0);
  EXPECT_EQ(ctx.gpr[2], 1u) << "EnterCriticalSection returns the previous IEc";
  EXPECT_EQ(ctx.cop0[PSX_COP0_SR], 0x400u);
  EXPECT_EQ(ctx.pc, 0u);
  ctx.gpr[4] = 1;
  psx_exc_syscall(&ctx);
  EXPECT_EQ(ctx.gpr[2], 0u);
  ctx.cop0[PSX_COP0_SR] = 0;
  ctx.gpr[4] = 2;
  EXPECT_EQ(psx_exc_syscall(&ctx), 0);
  EXPECT_EQ(ctx.cop0[PSX_COP0_SR], 0x401u);
}

TEST_F(IrqExc, OtherSystemCallsAndExceptionsReachTheGuestHandler) {
  struct Case {
    const char* what;
    uint32_t code;
    bool bev;
  };
  const Case cases[] = {{"syscall", 8, false}, {"syscall, BEV", 8, true},  {"overflow", 12, false},
                        {"reserved instruction", 10, false}, {"address error", 4, false}};
  bool first = true;
  for (const Case& c : cases) {
    if (!first) {
      TearDown();
      SetUp();
    }
    first = false;
    g_handler_returns = true;
    ctx.cop0[PSX_COP0_SR] = 0x401 | (c.bev ? (1u << 22) : 0);
    ctx.pc = 0x80010020u;
    int32_t r = 1;
    if (c.code == 8) {
      ctx.gpr[4] = 9;
      r = psx_exc_syscall(&ctx);
    } else if (c.code == 12) {
      psx_exc_overflow(&ctx);
    } else {
      r = psx_exc_raise(&ctx, c.code, 0x80010020u, 0x80123457u);
    }
    EXPECT_EQ(r, 1) << c.what;
    ASSERT_EQ(g_log.runs, 1) << c.what;
    EXPECT_EQ(g_log.epc, 0x80010020u) << c.what;
    EXPECT_EQ(g_log.cause & 0x7Cu, c.code << 2) << c.what;
    EXPECT_EQ(g_log.sr & 0x3Fu, 0x04u) << c.what;
    EXPECT_EQ(psx_bios_last_static_key, c.bev ? 0x1FC00180u : 0x1234u) << c.what;
    if (c.code == 4) {
      EXPECT_EQ(g_log.badvaddr, 0x80123457u);
    }
  }
}

// Runs one trap with the halt hook installed; returns the halt text.
std::string run_until_halt(PsxCpuContext* ctx, int kind) {
  crash_set_halt_hook(halt_hook);
  g_halt_text.clear();
  if (setjmp(g_halt_jump) == 0) {
    if (kind == 0) psx_exc_syscall(ctx);
    if (kind == 1) psx_exc_overflow(ctx);
    if (kind == 2) psx_exc_break(ctx, 0x401, 0x80010024u);
    g_halt_text = "(returned)";
  }
  crash_set_halt_hook(nullptr);
  return g_halt_text;
}

TEST_F(IrqExc, FatalTrapsAndMissingHandlers) {
  struct Case {
    const char* what;
    int kind;
    const char* text;
  };
  const Case cases[] = {
      {"syscall without handler", 0, "SYSCALL 9 with no handler @ PC=0x80010020"},
      {"overflow without handler", 1, "OVERFLOW @ PC=0x80010020"},
      {"break", 2, "BREAK @ PC=0x80010024, code=0x00401"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    if (i != 0) {
      TearDown();
      SetUp();
    }
    poke(0x80000080u, 0);
    ctx.pc = 0x80010020u;
    ctx.gpr[4] = 9;
    EXPECT_EQ(run_until_halt(&ctx, c.kind), c.text) << c.what;
    EXPECT_EQ(slurp("psx_crash.txt"), std::string(c.text) + "\n") << c.what;
    EXPECT_EQ(g_log.runs, 0) << c.what;
  }
}

// ---- Guest threads -------------------------------------------------------------------------

class Threads : public IrqExc {
 protected:
  void SetUp() override {
    IrqExc::SetUp();
    poke(0x108, 0x80000200u);
    poke(0x80000200u, kTcbA);
    poke(0x110, kTcbA);
    poke(0x114, 192 * 3);
    poke(kTcbA, 0x4000);
    poke(kTcbB, 0x4000);
    poke(kTcbC, 0x1000);
    poke(kTcbB + 12 + 4 * 15, 0xB0B0);       // B's s0
    poke(kTcbB + 12 + 4 * 30, 0xBFC00600u);  // B's ra: a saved B restarts at its entry
    poke(kTcbB + 136, 0xBFC00600u);
    poke(kTcbB + 148, 0x404 << 0);            // saved SR (pushed form)
    ctx.gpr[16] = 0xA0A0;
    ctx.gpr[31] = 0x80010008u;
  }
  uint32_t current() { return peek(0x80000200u); }
};

TEST_F(Threads, SwitchingToAThreadAndBack) {
  syscall_change_thread(&ctx, kTcbB, 0x80010000u);
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(peek(0x80000308u), 1u) << "B started once";
  EXPECT_EQ(peek(0x80000300u), 0xB0B0u) << "B ran with its own registers";
  EXPECT_EQ(current(), kTcbA);
  EXPECT_EQ(ctx.gpr[16], 0xA0A0u) << "A's registers came back from its TCB";
  EXPECT_EQ(peek(kTcbA + 136), 0x80010008u) << "A was saved with ra as its resume pc";

  // B resumes inside its ChangeThread, then its function returns: control
  // goes back to A, the thread that switched to it last.
  syscall_change_thread(&ctx, kTcbB, 0x80010000u);
  EXPECT_EQ(peek(0x80000304u), 1u) << "B resumed after its switch";
  EXPECT_EQ(peek(0x80000308u), 1u);
  EXPECT_EQ(current(), kTcbA);

  // Its function ended: switching to it again starts it afresh.
  syscall_change_thread(&ctx, kTcbB, 0x80010000u);
  EXPECT_EQ(peek(0x80000308u), 2u);
  EXPECT_EQ(current(), kTcbA);
}

// Each thread switch of ChangeThread is one yield in the armed parity trace:
// the calling pc, ra and sp, the thread it leaves and the thread it asks
// for; a ChangeThread that switches nothing records none.
TEST_F(Threads, YieldsAreRecordedInTheParityTrace) {
  trace_parity_clear();
  trace_parity_configure(0, 0, 0, 0, nullptr, 0);
  trace_parity_set_armed(1);
  ctx.gpr[PSX_REG_SP] = 0x801FFF00u;
  syscall_change_thread(&ctx, kTcbB, 0x80010000u);
  trace_parity_set_armed(0);
  // A's yield to B, then B's yield back to A inside it (the entry of B's
  // function is recorded too, as a dispatch).
  TraceParityRecord all[8] = {};
  const uint32_t n = trace_parity_copy_recent(all, 8);
  std::vector<TraceParityRecord> r;  // the yields, oldest first
  for (uint32_t i = 0; i < n; ++i)
    if (all[i].kind == 3) r.push_back(all[i]);
  ASSERT_EQ(r.size(), 2u);
  for (uint32_t i = 0; i < n; ++i) EXPECT_NE(all[i].kind, 1u) << "no second record of a switch";
  EXPECT_EQ(r[0].kind, 3u);
  EXPECT_STREQ(trace_parity_kind_name(r[0].kind), "yield");
  EXPECT_EQ(r[0].pc, 0x80010000u);
  EXPECT_EQ(r[0].ra, 0x80010008u);
  EXPECT_EQ(r[0].sp, 0x801FFF00u);
  EXPECT_EQ(r[0].tcb, kTcbA);
  EXPECT_EQ(r[0].target, kTcbB);
  EXPECT_EQ(r[1].tcb, kTcbB);
  EXPECT_EQ(r[1].target, kTcbA);
  EXPECT_EQ(r[1].pc, 0xBFC00604u);
  // To the running thread: no switch, no record.
  trace_parity_clear();
  trace_parity_set_armed(1);
  ctx.gpr[4] = 3;
  ctx.gpr[5] = current();
  EXPECT_EQ(psx_exc_syscall(&ctx), 0);
  trace_parity_set_armed(0);
  EXPECT_EQ(trace_parity_count(), 0u);
  trace_parity_clear();
}

TEST_F(Threads, NoSwitchCases) {
  ctx.gpr[4] = 3;
  ctx.gpr[5] = kTcbA;
  ctx.pc = 0x80010000u;
  EXPECT_EQ(psx_exc_syscall(&ctx), 0) << "to the current thread: nothing to do";
  EXPECT_EQ(ctx.pc, 0u);

  ctx.gpr[4] = 3;
  ctx.gpr[5] = kTcbC;  // a free TCB
  ctx.gpr[2] = 0x7777;
  EXPECT_EQ(psx_exc_syscall(&ctx), 1);
  EXPECT_EQ(ctx.pc, 0x80010008u) << "the current thread resumes from its TCB, at its return address";
  EXPECT_EQ(ctx.gpr[16], 0xA0A0u);
  EXPECT_EQ(ctx.gpr[2], 0x7777u);
  EXPECT_EQ(peek(0x80000308u), 0u);
}

TEST_F(Threads, StopAskedOnAThreadFiberEndsTheRunAtTheNextPollOnTheMainFiber) {
  g_b_requests_stop = true;
  poke(kTcbA + 136, 0xBFC00700u);  // the run resumes the current thread A here
  psx_cpu_run(&ctx);
  EXPECT_EQ(psx_cpu_escape_reason, static_cast<uint32_t>(PSX_ESCAPE_STOP));
  EXPECT_EQ(peek(0x80000308u), 1u) << "B ran on to its switch after asking";
  EXPECT_EQ(peek(0x8000030Cu), 0u) << "A did not run on after the switch back";
  EXPECT_EQ(psx_cpu_run_active, 0);
}

TEST_F(Threads, RunLoopSwitchRestartsTheNewThreadAndReturnsToTheOld) {
  psx_hle_threads_reset();
  psx_hle_set_scheduler_default(1);  // switches at the run loop, no fibers
  g_a_ra = 0xBFC00710u;
  poke(kTcbA + 136, 0xBFC00700u);
  poke(kTcbB + 136, 0xBFC00800u);
  trace_parity_clear();
  trace_parity_set_armed(1);
  psx_cpu_run(&ctx);
  trace_parity_set_armed(0);
  EXPECT_EQ(psx_cpu_escape_reason, static_cast<uint32_t>(PSX_ESCAPE_DONE));
  // The parity trace holds the switch to B once, as a yield.
  TraceParityRecord recs[64];
  const uint32_t n = trace_parity_copy_recent(recs, 64);
  int switches = 0;
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_STRNE(trace_parity_kind_name(recs[i].kind), "changethread");
    if (std::string(trace_parity_kind_name(recs[i].kind)) == "yield") {
      ++switches;
      EXPECT_EQ(recs[i].target, kTcbB);
      EXPECT_EQ(recs[i].tcb, kTcbB) << "recorded once B is current";
    }
  }
  EXPECT_EQ(switches, 1);
  EXPECT_EQ(peek(0x80000308u), 1u) << "B ran from its TCB";
  EXPECT_EQ(peek(0x8000030Cu), 0u) << "A's host frames were dropped at the switch";
  EXPECT_EQ(peek(0x80000310u), 1u) << "A came back at its saved resume pc when B returned";
  EXPECT_EQ(current(), kTcbA);
  EXPECT_EQ(psx_cpu_switch_from_tcb, 0u);
}

TEST_F(Threads, HandlerThreadSwitchIsDeferredToTheNextPoll) {
  psx_hle_threads_reset();
  psx_hle_set_scheduler_default(1);
  poke(kTcbA + 136, 0xBFC00720u);
  poke(kTcbB + 136, 0xBFC00800u);
  ctx.cop0[PSX_COP0_SR] = 0x401;
  poke(kTcbA + 148, 0x404);  // A runs with interrupts enabled (saved SR, pushed)
  g_ack = 1;
  g_handler_makes_current = kTcbB;
  psx_cpu_run(&ctx);
  EXPECT_EQ(g_log.runs, 1);
  EXPECT_EQ(peek(0x80000314u), kTcbA) << "after the handler A goes on as the current thread";
  EXPECT_EQ(peek(0x8000030Cu), 0u) << "the next poll completed the switch";
  EXPECT_EQ(peek(kTcbA + 136), 0xBFC00728u) << "A was saved at that poll's resume pc";
  EXPECT_EQ(peek(0x80000308u), 1u) << "B ran";
  EXPECT_EQ(current(), kTcbB);
}

}  // namespace
