// Memory trace: record and replay through the real bus, the overflow and
// exhaustion flags, each mismatch kind, and the lockstep arming counters.
#include <gtest/gtest.h>

#include <string>

#include "core/host_frame.h"
#include "bus_fixture.h"
#include "core/interp.h"
#include "core/memtrace.h"
#include "interp_harness.h"

namespace {

class MemTraceTest : public coretest::BusFixture {
 protected:
  void SetUp() override {
    coretest::BusFixture::SetUp();
    psx_dispatch_trace_reset();
    psx_dispatch_trace_attach_context(&ctx);
  }
  void TearDown() override {
    psx_dispatch_trace_reset();
    coretest::BusFixture::TearDown();
  }
  struct ReplayResult {
    int32_t ok;
    uint32_t replayed, kind, pc, addr, expected, actual;
  };
  ReplayResult end_replay() {
    ReplayResult r{};
    r.ok = psx_dispatch_trace_replay_end(&r.replayed, &r.kind, &r.pc, &r.addr, &r.expected, &r.actual);
    return r;
  }
  // A short stretch of guest accesses: two reads, one write.
  void record_stretch() {
    psx_bus_write32(0x80001000u, 0x11223344u);
    psx_bus_write16(0x80001010u, 0xBEEFu);
    ASSERT_EQ(psx_dispatch_trace_record_begin(), 1);
    EXPECT_EQ(psx_bus_read32(0x80001000u), 0x11223344u);
    EXPECT_EQ(psx_bus_read16(0x80001010u), 0xBEEFu);
    psx_bus_write32(0x80001020u, 0xCAFEF00Du);
    uint32_t ops = 0;
    int32_t irq = -1;
    ASSERT_EQ(psx_dispatch_trace_record_end(&ops, &irq), 1);
    EXPECT_EQ(ops, 3u);
    EXPECT_EQ(irq, 0);
  }
};

TEST_F(MemTraceTest, ReplayServesRecordedReadsAndHoldsWritesBack) {
  record_stretch();
  // Memory changes after the recording: the replay still sees the recorded values.
  psx_bus_write32(0x80001000u, 0);
  psx_bus_write32(0x80001020u, 0x55555555u);
  ASSERT_EQ(psx_dispatch_trace_replay_begin(), 1);
  EXPECT_EQ(psx_dispatch_replay_mode, 1);
  EXPECT_EQ(psx_bus_read32(0x80001000u), 0x11223344u);
  EXPECT_EQ(psx_bus_read16(0x80001010u), 0xBEEFu);
  psx_bus_write32(0x80001020u, 0xCAFEF00Du);
  ReplayResult r = end_replay();
  EXPECT_EQ(r.ok, 1);
  EXPECT_EQ(r.replayed, 3u);
  EXPECT_EQ(r.kind, 0u);
  EXPECT_EQ(psx_dispatch_replay_mode, 0);
  EXPECT_EQ(psx_dispatch_trace_state, 0);
  // The replayed store did not reach memory.
  EXPECT_EQ(psx_bus_read32(0x80001020u), 0x55555555u);
}

struct MismatchCase {
  const char* name;
  int step;  // which access of the replay deviates
  uint32_t kind, addr, expected, actual;
};

TEST_F(MemTraceTest, EachMismatchKindKeepsOnlyTheFirst) {
  const MismatchCase cases[] = {
      {"read of another address", 0, PSX_TRACE_MISMATCH_READ_ADDR, 0x80001004u, 0x80001004u, 0x80001000u},
      {"read of another size", 1, PSX_TRACE_MISMATCH_READ_ADDR, 0x80001010u, 0x80001010u,
       0x80001010u},
      {"write to another address", 2, PSX_TRACE_MISMATCH_WRITE_ADDR, 0x80001024u, 0x80001024u, 0x80001020u},
      {"write of another value", 3, PSX_TRACE_MISMATCH_WRITE_VALUE, 0x80001020u, 0xDEADBEEFu, 0xCAFEF00Du},
  };
  for (const MismatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    psx_dispatch_trace_reset();
    psx_dispatch_trace_attach_context(&ctx);
    record_stretch();
    ctx.pc = 0x80012340u;
    ASSERT_EQ(psx_dispatch_trace_replay_begin(), 1);
    if (c.step == 0) {
      psx_bus_read32(0x80001004u);
    } else {
      psx_bus_read32(0x80001000u);
      if (c.step == 1) {
        // A read of a different size at the recorded address also deviates.
        psx_bus_read8(0x80001010u);
      } else {
        psx_bus_read16(0x80001010u);
        psx_bus_write32(c.step == 2 ? 0x80001024u : 0x80001020u, c.step == 2 ? 0xCAFEF00Du : 0xDEADBEEFu);
      }
    }
    // A second deviation must not replace the first.
    ctx.pc = 0x80099990u;
    psx_bus_write32(0x80007770u, 1);
    ReplayResult r = end_replay();
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.pc, 0x80012340u);
    EXPECT_EQ(r.addr, c.addr);
    EXPECT_EQ(r.expected, c.expected);
    EXPECT_EQ(r.actual, c.actual);
  }
}

TEST_F(MemTraceTest, ReplayBeyondTheRecordingIsExhausted) {
  record_stretch();
  ASSERT_EQ(psx_dispatch_trace_replay_begin(), 1);
  psx_bus_read32(0x80001000u);
  psx_bus_read16(0x80001010u);
  psx_bus_write32(0x80001020u, 0xCAFEF00Du);
  EXPECT_EQ(psx_bus_read32(0x80001000u), 0u);  // one more read than recorded
  ReplayResult r = end_replay();
  EXPECT_EQ(r.ok, 0);
  EXPECT_EQ(r.replayed, 3u);
  EXPECT_EQ(r.kind, 0u);
}

TEST_F(MemTraceTest, ShortReplayDoesNotSucceed) {
  record_stretch();
  ASSERT_EQ(psx_dispatch_trace_replay_begin(), 1);
  psx_bus_read32(0x80001000u);
  ReplayResult r = end_replay();
  EXPECT_EQ(r.ok, 0);
  EXPECT_EQ(r.replayed, 1u);
}

TEST_F(MemTraceTest, OverflowFailsTheRecordingAndRefusesReplay) {
  ASSERT_EQ(psx_dispatch_trace_record_begin(), 1);
  for (uint32_t i = 0; i < PSX_TRACE_CAPACITY + 1; ++i) psx_bus_read32(0x80002000u + (i & 0xFF) * 4);
  uint32_t ops = 0;
  EXPECT_EQ(psx_dispatch_trace_record_end(&ops, nullptr), 0);
  EXPECT_EQ(ops, PSX_TRACE_CAPACITY);
  EXPECT_EQ(psx_dispatch_trace_replay_begin(), 0);
  EXPECT_EQ(psx_dispatch_replay_mode, 0);
}

TEST_F(MemTraceTest, SideEffectStoreFailsTheRecording) {
  ASSERT_EQ(psx_dispatch_trace_record_begin(), 1);
  psx_dispatch_trace_mark_io();
  EXPECT_EQ(psx_dispatch_trace_record_end(nullptr, nullptr), 0);
  EXPECT_EQ(psx_dispatch_trace_replay_begin(), 0);
}

TEST_F(MemTraceTest, ModeTransitionsAreRefusedOutOfOrder) {
  EXPECT_EQ(psx_dispatch_trace_record_end(nullptr, nullptr), 0);
  EXPECT_EQ(psx_dispatch_trace_replay_end(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  record_stretch();
  ASSERT_EQ(psx_dispatch_trace_replay_begin(), 1);
  EXPECT_EQ(psx_dispatch_trace_record_begin(), 0);  // recording while replaying
  EXPECT_EQ(psx_dispatch_trace_replay_begin(), 0);
  psx_dispatch_trace_abort();
  EXPECT_EQ(psx_dispatch_trace_state, 0);
  EXPECT_EQ(psx_dispatch_replay_mode, 0);
  EXPECT_EQ(psx_dispatch_trace_record_begin(), 1);
  EXPECT_EQ(psx_dispatch_trace_record_begin(), 0);  // already recording
  psx_dispatch_trace_abort();
}

TEST_F(MemTraceTest, InterruptDuringRecordingIsReported) {
  ASSERT_EQ(psx_dispatch_trace_record_begin(), 1);
  psx_dispatch_trace_irq_note();
  int32_t irq = 0;
  EXPECT_EQ(psx_dispatch_trace_record_end(nullptr, &irq), 1);
  EXPECT_EQ(irq, 1);
}

TEST_F(MemTraceTest, HostAccessesNeitherRecordNorReplay) {
  psx_bus_write32(0x80003000u, 77);
  ASSERT_EQ(psx_dispatch_trace_record_begin(), 1);
  psx_dispatch_host_access_begin();
  psx_bus_read32(0x80003000u);
  psx_dispatch_host_access_end();
  psx_dispatch_host_access_end();  // never below 0
  EXPECT_EQ(psx_dispatch_host_access_depth(), 0);
  psx_bus_read32(0x80001000u);
  uint32_t ops = 0;
  ASSERT_EQ(psx_dispatch_trace_record_end(&ops, nullptr), 1);
  EXPECT_EQ(ops, 1u);

  ASSERT_EQ(psx_dispatch_trace_replay_begin(), 1);
  psx_dispatch_host_access_begin();
  EXPECT_EQ(psx_bus_read32(0x80003000u), 77u);  // real memory, not the trace
  psx_bus_write32(0x80003004u, 99);              // reaches memory
  psx_dispatch_host_access_end();
  psx_bus_read32(0x80001000u);
  EXPECT_EQ(end_replay().ok, 1);
  EXPECT_EQ(psx_bus_read32(0x80003004u), 99u);
}

TEST_F(MemTraceTest, LockstepArmingEndsUnhandledAndCountsSkips) {
  host_frame_number = 10;
  psx_dispatch_lockstep_func_set_frames(5, 20);
  // Armed and completed: unhandled (nothing captures a pre-call context).
  psx_dispatch_lockstep_func_before_call(0x80020000u);
  EXPECT_EQ(psx_dispatch_trace_record_begin(), 0);  // an armed call holds the trace
  psx_dispatch_lockstep_func_before_call(0x80020000u);  // nested: conflict
  psx_dispatch_lockstep_func_after_call(0x80020000u);
  // Outside the window.
  host_frame_number = 21;
  psx_dispatch_lockstep_func_before_call(0x80020000u);
  // A call to another entry completes the arming: conflict.
  host_frame_number = 6;
  psx_dispatch_lockstep_func_before_call(0x80020000u);
  psx_dispatch_lockstep_func_after_call(0x80030000u);
  // Targets below 0x10000 are never armed.
  psx_dispatch_lockstep_func_before_call(0x80000100u);
  EXPECT_EQ(psx_dispatch_trace_record_begin(), 1);
  psx_dispatch_trace_abort();

  PsxLockstepFuncCounters c{};
  psx_dispatch_lockstep_func_counters(&c);
  EXPECT_EQ(c.skipped_unhandled, 1u);
  EXPECT_EQ(c.skipped_conflict, 2u);
  EXPECT_EQ(c.skipped_disabled, 1u);
  EXPECT_EQ(c.checked, 0u);

  char buf[2048];
  int32_t n = psx_dispatch_lockstep_func_json(buf, sizeof buf);
  std::string s(buf, n);
  EXPECT_NE(s.find("\"kind\":\"none\""), std::string::npos) << s;
  EXPECT_NE(s.find("\"skipped_unhandled\":1,\"skipped_conflict\":2,"), std::string::npos) << s;
  EXPECT_NE(s.find("\"window\":[5,20]"), std::string::npos) << s;
  psx_dispatch_lockstep_set_frames(3, 4);
  n = psx_dispatch_lockstep_json(buf, 40);  // a short buffer is cut, never overrun
  EXPECT_LT(n, 40);
  EXPECT_EQ(buf[n], '\0');
  host_frame_number = 0;
}

// End to end: the interpreter runs a stretch of guest code over the real
// bus while it records; a second run of the same stretch replays, sees the
// recorded values although memory changed meanwhile, and matches.
TEST_F(MemTraceTest, InterpretedStretchRecordsAndReplays) {
  using namespace mips;
  const uint32_t code = 0x80010000u;
  const uint32_t prog[] = {
      lw(t0, 0, a0),         // load the counter
      addiu(t0, t0, 1),      //
      sw(t0, 4, a0),         // store counter + 1
      lh(t1, 8, a0),         // load a halfword
      nop,
  };
  for (uint32_t i = 0; i < 5; ++i) poke(code + i * 4, prog[i]);
  poke(0x80001000u, 41);
  poke(0x80001008u, 0xFFFF8001u);
  psx_interp_init();
  auto run = [&]() {
    ctx.gpr[a0] = 0x80001000u;
    ctx.gpr[t0] = ctx.gpr[t1] = 0;
    psx_interp_run(&ctx, code, code + 16, 100);
  };
  ASSERT_EQ(psx_dispatch_trace_record_begin(), 1);
  run();
  uint32_t ops = 0;
  ASSERT_EQ(psx_dispatch_trace_record_end(&ops, nullptr), 1);
  EXPECT_EQ(ops, 3u);
  EXPECT_EQ(peek(0x80001004u), 42u);

  poke(0x80001000u, 1000);
  poke(0x80001004u, 0);
  ASSERT_EQ(psx_dispatch_trace_replay_begin(), 1);
  run();
  ReplayResult r = end_replay();
  EXPECT_EQ(r.ok, 1) << "kind " << r.kind << " at " << std::hex << r.pc;
  EXPECT_EQ(r.replayed, 3u);
  EXPECT_EQ(ctx.gpr[t0], 42u);          // from the recorded 41
  EXPECT_EQ(ctx.gpr[t1], 0xFFFF8001u);  // sign-extended halfword
  EXPECT_EQ(peek(0x80001004u), 0u);     // the replayed store stayed out of memory

  // Changed code stores a different value: a write-value mismatch at its pc.
  poke(code + 4, addiu(t0, t0, 2));
  ASSERT_EQ(psx_dispatch_trace_replay_begin(), 1);
  run();
  r = end_replay();
  EXPECT_EQ(r.ok, 0);
  EXPECT_EQ(r.kind, PSX_TRACE_MISMATCH_WRITE_VALUE);
  EXPECT_EQ(r.expected, 43u);
  EXPECT_EQ(r.actual, 42u);
}

}  // namespace
