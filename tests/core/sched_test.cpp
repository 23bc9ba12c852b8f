// The event scheduler against fake devices: device order, never stepping
// over the nearest event, zero-distance events, deadline bounds, frozen runs
// that restore time, the periodic callback, the kept next-event answers and
// their checking mode, and the CPU latency interlocks.
#include "core_test_support.h"

using coretest::FakeBank;

namespace {

class Sched : public ::testing::Test {
 protected:
  void SetUp() override {
    coretest::reset_timing_state();
    coretest::install_fakes(&bank);
    psx_sched_deadline = 0;
  }
  void TearDown() override {
    for (int s = 0; s < PSX_SCHED_SLOT_COUNT; ++s) psx_sched_unregister_device(s);
  }
  // A fresh scheduler and fake bank (cases of a table).
  void restart() {
    coretest::reset_timing_state();
    bank = FakeBank{};
    coretest::install_fakes(&bank);
  }
  // Advances sizes of one slot, in order.
  std::vector<uint32_t> steps_of(int slot) const {
    std::vector<uint32_t> out;
    for (auto& [s, n] : bank.log)
      if (s == slot) out.push_back(n);
    return out;
  }
  FakeBank bank;
};

TEST_F(Sched, DevicesAdvanceInFixedOrder) {
  psx_sched_add_cycles(10);
  ASSERT_EQ(bank.log.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(bank.log[i].first, i) << "serial, CD-ROM, DMA, timers, VBlank, sample tick";
    EXPECT_EQ(bank.log[i].second, 10u);
  }
}

TEST_F(Sched, EmptySlotsHaveNoEventsAndAreSkipped) {
  for (int s = 0; s < PSX_SCHED_SLOT_COUNT; ++s)
    if (s != PSX_SCHED_SLOT_DMA) psx_sched_unregister_device(s);
  bank.dev[PSX_SCHED_SLOT_DMA].next = 100;
  EXPECT_EQ(psx_sched_next_event_distance(0xFFFFFFFFu), 100u);
  psx_sched_unregister_device(PSX_SCHED_SLOT_DMA);
  EXPECT_EQ(psx_sched_next_event_distance(0xFFFFFFFFu), PSX_SCHED_NO_EVENT);
  psx_sched_add_cycles(50);
  EXPECT_TRUE(bank.log.empty());
  EXPECT_EQ(psx_sched_synced_cycle(), 50u);
}

TEST_F(Sched, NeverStepsOverTheNearestEvent) {
  // Timer event 7 cycles ahead, recurring every 7: a 30-cycle catch-up steps
  // 6 + 1 up to each event, then the remainder.
  bank.dev[PSX_SCHED_SLOT_TIMERS].next = 7;
  bank.dev[PSX_SCHED_SLOT_TIMERS].period = 7;
  psx_sched_add_cycles(30);
  const std::vector<uint32_t> expected = {6, 1, 6, 1, 6, 1, 6, 1, 2};
  EXPECT_EQ(steps_of(PSX_SCHED_SLOT_TIMERS), expected);
  EXPECT_EQ(steps_of(PSX_SCHED_SLOT_SIO), expected) << "every device sees the same steps";
  EXPECT_EQ(psx_cycle_count, 30u);
  EXPECT_EQ(psx_sched_synced_cycle(), 30u);
}

TEST_F(Sched, EventAtTheEndOfTheWindowIsReachedByEMinusOneThenOne) {
  bank.dev[PSX_SCHED_SLOT_CDROM].next = 40;
  psx_sched_add_cycles(40);
  const std::vector<uint32_t> expected = {39, 1};
  EXPECT_EQ(steps_of(PSX_SCHED_SLOT_CDROM), expected);
}

TEST_F(Sched, ZeroDistanceStillAdvancesOneCyclePerStep) {
  bank.dev[PSX_SCHED_SLOT_SIO].next = 0;
  bank.dev[PSX_SCHED_SLOT_SIO].period = 0;
  psx_sched_add_cycles(3);
  // First step: distance 0 counts as 1; then no event remains.
  const std::vector<uint32_t> expected = {1, 2};
  EXPECT_EQ(steps_of(PSX_SCHED_SLOT_SIO), expected);
}

TEST_F(Sched, DeadlineIsNeverBeyondTheCapOrThePeriodicSample) {
  struct Case {
    uint32_t device_next;
    uint32_t periodic;
    uint32_t expected;
  };
  const Case cases[] = {
      {PSX_SCHED_NO_EVENT, 0, PSX_SCHED_DEADLINE_CAP}, {1000000, 0, PSX_SCHED_DEADLINE_CAP}, {300, 0, 300}, {0, 0, 1},
      {PSX_SCHED_NO_EVENT, 4096, 4096},
  };
  for (const Case& c : cases) {
    coretest::reset_timing_state();
    coretest::install_fakes(&bank);
    bank.dev[PSX_SCHED_SLOT_DMA].next = c.device_next;
    if (c.periodic) psx_sched_set_periodic(c.periodic, [](uint64_t, uint32_t) {});
    psx_sched_deadline = 0;
    psx_sched_add_cycles(5);  // first event run arms the periodic mark
    bank.dev[PSX_SCHED_SLOT_DMA].next = c.device_next;
    EXPECT_EQ(psx_sched_update_deadline(), c.expected);
    EXPECT_EQ(psx_sched_deadline, psx_cycle_count + c.expected);
    psx_sched_set_periodic(0, nullptr);
  }
}

TEST_F(Sched, ChargesDuringAnEventRunOnlyBumpTheCounter) {
  static int runs;
  runs = 0;
  psx_sched_set_periodic(1, [](uint64_t, uint32_t) {
    ++runs;
    psx_cpu_add_cycles(5);  // a device-side charge inside the event run
    psx_sched_add_cycles(5);
  });
  psx_sched_add_cycles(10);
  psx_sched_add_cycles(10);
  EXPECT_EQ(psx_sched_in_events, 0);
  EXPECT_EQ(runs, 1) << "no nested event run from inside the callback";
  EXPECT_EQ(psx_cycle_count, 30u);
  psx_sched_set_periodic(0, nullptr);
}

TEST_F(Sched, PeriodicCallbackCountsElapsedPeriods) {
  static std::vector<std::pair<uint64_t, uint32_t>> calls;
  calls.clear();
  psx_sched_set_periodic(100, [](uint64_t now, uint32_t n) { calls.emplace_back(now, n); });
  psx_sched_add_cycles(10);   // arms: next = 110
  psx_sched_add_cycles(100);  // 110 reached: one period
  psx_sched_add_cycles(350);  // 460: periods at 210, 310, 410
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_pair(uint64_t{110}, 1u));
  EXPECT_EQ(calls[1], std::make_pair(uint64_t{460}, 3u));
  psx_sched_set_periodic(0, nullptr);
}

TEST_F(Sched, SyncRunsEventsOnlyWhenDevicesLag) {
  psx_sched_deadline = ~0ull;
  psx_cycle_count = 100;
  psx_sched_pending = 7;
  psx_sched_sync();
  EXPECT_EQ(psx_sched_synced_cycle(), 107u);
  EXPECT_EQ(psx_sched_pending, 0u);
  const size_t n = bank.log.size();
  psx_sched_sync();
  EXPECT_EQ(bank.log.size(), n) << "level devices: only the deadline is recomputed";
  EXPECT_EQ(psx_sched_deadline, 107u + PSX_SCHED_DEADLINE_CAP);
}

TEST_F(Sched, SpeculationRestoresTimeExactly) {
  uint32_t acc = 9;
  psx_cycle_count = 5000;
  psx_sched_add_cycles(0);
  psx_sched_deadline = 5100;
  psx_sched_pending = 3;
  psx_sched_pending_limit = 64;
  psx_sched_countdown = &acc;
  psx_sched_nest_depth = 2;
  const size_t before = bank.log.size();

  PsxSchedSnapshot snap;
  ASSERT_EQ(psx_sched_speculate_begin(&snap, 0, nullptr), 1);
  EXPECT_EQ(psx_sched_speculate_begin(&snap, 0, nullptr), 0) << "one frozen run at a time";
  EXPECT_EQ(psx_sched_speculating(), 1);
  psx_sched_nest_depth = 0;
  for (int i = 0; i < 1000; ++i) psx_cpu_add_cycles(100);
  psx_sched_add_cycles(70000);
  EXPECT_GT(psx_cycle_count, 5000u + 100000u);
  EXPECT_EQ(bank.log.size(), before) << "no device is stepped while frozen";
  psx_sched_speculate_end(&snap);

  EXPECT_EQ(psx_cycle_count, 5000u);
  EXPECT_EQ(psx_sched_deadline, 5100u);
  EXPECT_EQ(psx_sched_pending, 3u);
  EXPECT_EQ(psx_sched_countdown, &acc);
  EXPECT_EQ(acc, 9u);
  EXPECT_EQ(psx_sched_nest_depth, 2);
  EXPECT_EQ(psx_sched_speculating(), 0);
  psx_sched_countdown = nullptr;
}

TEST_F(Sched, SpeculationStopCallbackFiresOncePastTheLimit) {
  static int stops;
  static uint64_t seen;
  stops = 0;
  PsxSchedSnapshot snap;
  ASSERT_EQ(psx_sched_speculate_begin(&snap, 1000, [](uint64_t limit) {
              ++stops;
              seen = limit;
            }),
            1);
  for (int i = 0; i < 40; ++i) psx_sched_add_cycles(0x4000);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(seen, 1000u);
  psx_sched_speculate_end(&snap);
}

TEST_F(Sched, BudgetRestoresTimeUnlessExhausted) {
  psx_cycle_count = 2000;
  psx_sched_add_cycles(0);
  PsxSchedSnapshot snap;
  ASSERT_EQ(psx_sched_budget_begin(&snap, 100000), 1);
  psx_sched_add_cycles(500);
  EXPECT_EQ(psx_sched_budget_used(), 500u);
  EXPECT_EQ(psx_sched_budget_end(&snap), 1);
  EXPECT_EQ(psx_cycle_count, 2000u) << "an unexhausted budget leaves guest time untouched";

  ASSERT_EQ(psx_sched_budget_begin(&snap, 1000), 1);
  psx_sched_add_cycles(PSX_SCHED_FROZEN_STEP);  // the limit test finds the budget spent
  EXPECT_EQ(psx_sched_frozen(), 0) << "exhausted: normal event processing resumes";
  psx_sched_add_cycles(100);
  EXPECT_EQ(psx_sched_synced_cycle(), psx_cycle_count) << "the next charge catches the devices up";
  const uint64_t elapsed = psx_cycle_count;
  EXPECT_EQ(psx_sched_budget_end(&snap), 0);
  EXPECT_EQ(psx_cycle_count, elapsed) << "an exhausted budget keeps the elapsed time";
}

TEST_F(Sched, ConservativeSteppingAdvancesOneCycleAtATime) {
  psx_sched_conservative = 1;
  psx_cpu_add_cycles(4);
  psx_sched_conservative = 0;
  EXPECT_EQ(steps_of(PSX_SCHED_SLOT_TIMERS), (std::vector<uint32_t>{1, 1, 1, 1}));
  EXPECT_EQ(psx_sched_synced_cycle(), 4u);
  EXPECT_EQ(psx_sched_deadline, 0u);
}

TEST_F(Sched, ReplayModeStandsStillUnlessOverridden) {
  psx_dispatch_replay_mode = 1;
  psx_cpu_add_cycles(50);
  EXPECT_EQ(psx_cycle_count, 0u);
  ASSERT_EQ(psx_sched_cycle_override_begin(1000), 1);
  EXPECT_EQ(psx_sched_cycle_override_begin(1000), 0);
  psx_cpu_add_cycles(50);
  EXPECT_EQ(psx_sched_cycle_override_end(), 1050u);
  EXPECT_EQ(psx_cycle_count, 0u);
  psx_dispatch_replay_mode = 0;
  EXPECT_EQ(psx_sched_cycle_override_begin(5), 0) << "overrides exist only in replay mode";
}

TEST_F(Sched, MultiplyLatencyByOperandSize) {
  struct Case {
    int32_t x;
    uint32_t mult;
  };
  const Case cases[] = {{0, 7},         {0x7FF, 7},       {0x800, 10},      {0xFFFFF, 10},
                        {0x100000, 14}, {-1, 7},          {-(1 << 20), 10}, {-(1 << 20) - 1, 14},
                        {INT32_MIN, 14}};
  for (const Case& c : cases) EXPECT_EQ(psx_cpu_mult_latency(c.x), c.mult) << c.x;
  EXPECT_EQ(psx_cpu_multu_latency(0xFFFFFFFFu), 14u);
  EXPECT_EQ(psx_cpu_multu_latency(0x7FFu), 7u);
  EXPECT_EQ(psx_cpu_gte_op_cycles(0x30), 22u);
  EXPECT_EQ(psx_cpu_gte_op_cycles(0x4A0016), 43u) << "low six bits select the command";
  EXPECT_EQ(psx_cpu_gte_op_cycles(0x02), 0u);
}

TEST_F(Sched, MulDivWaitChargesTheRemainder) {
  coretest::GuestMemory mem;
  PsxCpuContext ctx;
  coretest::init_context(&ctx, &mem);
  psx_sched_deadline = ~0ull;
  psx_cpu_muldiv_start(&ctx, 37);
  EXPECT_EQ(ctx.hilo_ready_cycle, 37u);
  psx_cycle_count = 36;
  psx_cpu_muldiv_wait(&ctx);
  EXPECT_EQ(psx_cycle_count, 36u) << "one cycle before the result: nothing charged";
  EXPECT_EQ(ctx.hilo_ready_cycle, 36u);

  psx_cycle_count = 0;
  ctx.hilo_ready_cycle = 20;
  ctx.overlap_index = 4;
  ctx.load_overlap[4] = 5;
  psx_cpu_muldiv_wait(&ctx);
  EXPECT_EQ(psx_cycle_count, 20u);
  EXPECT_EQ(ctx.load_overlap[4], 0);

  psx_cycle_count = 100;
  ctx.gte_ready_cycle = 110;
  psx_cpu_gte_wait_result(&ctx, 9);
  EXPECT_EQ(psx_cycle_count, 110u);
  EXPECT_EQ(ctx.pending_load_overlap, 10u);
  EXPECT_EQ(ctx.pending_load_reg, 9);
  psx_cpu_gte_wait_result(&ctx, 10);
  EXPECT_EQ(ctx.pending_load_overlap, 0u);
}

TEST_F(Sched, ResyncAfterLoadClearsBatchAndContextTiming) {
  coretest::GuestMemory mem;
  PsxCpuContext ctx;
  coretest::init_context(&ctx, &mem);
  uint32_t acc = 50;
  psx_cycle_count = 777;
  psx_sched_pending = 12;
  psx_sched_countdown = &acc;
  psx_sched_nest_depth = 3;
  ctx.load_overlap[5] = 3;
  ctx.load_overlap[32] = 2;
  ctx.overlap_index = 5;
  ctx.pending_load_reg = 5;
  psx_sched_resync_after_load(&ctx);
  EXPECT_EQ(acc, 0u);
  EXPECT_EQ(psx_sched_countdown, nullptr);
  EXPECT_EQ(psx_sched_pending, 0u);
  EXPECT_EQ(psx_sched_nest_depth, 0);
  EXPECT_EQ(psx_sched_synced_cycle(), 777u);
  EXPECT_EQ(psx_sched_deadline, 0u);
  EXPECT_EQ(ctx.hilo_ready_cycle, 777u);
  EXPECT_EQ(ctx.gte_ready_cycle, 777u);
  EXPECT_EQ(ctx.load_overlap[5], 0);
  EXPECT_EQ(ctx.load_overlap[32], 0);
  EXPECT_EQ(ctx.overlap_index, 0);
  EXPECT_EQ(ctx.pending_load_reg, PSX_REG_NONE);
}

// ---- Kept next-event answers -----------------------------------------------

TEST_F(Sched, KeptAnswersStepDevicesExactlyAsFreshQueries) {
  // Recurring events of several periods: the steps every device sees with
  // kept answers equal those of asking every device every time, and the
  // checking mode finds no kept answer that differs from a fresh one.
  auto run = [this](int mode) {
    restart();
    const uint32_t next[PSX_SCHED_SLOT_COUNT] = {13, PSX_SCHED_NO_EVENT, 29, 7, 101, 64};
    for (int s = 0; s < PSX_SCHED_SLOT_COUNT; ++s) {
      bank.dev[s].next = next[s];
      bank.dev[s].period = next[s] == PSX_SCHED_NO_EVENT ? 0 : next[s];
      psx_sched_set_device_cache(s, mode);
    }
    psx_sched_set_cache_check(1, 0);
    psx_sched_deadline = 0;
    for (int i = 0; i < 200; ++i) {
      psx_sched_add_cycles(3 + i % 11);
      psx_sched_sync();
    }
    psx_sched_set_cache_check(0, 0);
    return bank.log;
  };
  const auto fresh = run(PSX_SCHED_CACHE_OFF);
  const auto kept = run(PSX_SCHED_CACHE_ALL);
  const PsxSchedCacheStats st = psx_sched_cache_stats();
  EXPECT_EQ(kept, fresh);
  EXPECT_EQ(st.mismatches, 0u);
  EXPECT_GT(st.hits, 0u) << "kept answers were reused";
}

TEST_F(Sched, ADeviceChangeBetweenPollsIsSeenWhenReportedAndCaughtWhenNot) {
  struct Case {
    const char* name;
    bool reported;
    bool check;
    uint32_t expect;
    uint64_t mismatches;
  };
  const Case cases[] = {
      {"reported change", true, false, 5, 0},
      {"unreported change keeps the stale answer", false, false, PSX_SCHED_NO_EVENT, 0},
      {"checking mode catches the unreported change", false, true, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    psx_sched_set_device_cache(PSX_SCHED_SLOT_TIMERS, PSX_SCHED_CACHE_IDLE);
    psx_sched_set_cache_check(c.check, 0);
    psx_sched_add_cycles(10);
    psx_sched_sync();  // the idle answer is kept
    bank.dev[PSX_SCHED_SLOT_TIMERS].next = 5;  // e.g. a mode write arms an interrupt
    if (c.reported) psx_sched_device_changed(PSX_SCHED_SLOT_TIMERS);
    EXPECT_EQ(psx_sched_next_event_distance(0xFFFFFFFFu), c.expect);
    EXPECT_EQ(psx_sched_cache_stats().mismatches, c.mismatches);
    if (c.mismatches) EXPECT_EQ(psx_sched_cache_stats().last_mismatch_slot, PSX_SCHED_SLOT_TIMERS);
    psx_sched_set_cache_check(0, 0);
  }
}

uint32_t g_refusing_answer = 0;
uint32_t refusing_query(uint32_t) {
  psx_sched_device_changed(PSX_SCHED_SLOT_VBLANK);
  return g_refusing_answer;
}

TEST_F(Sched, AnswersADeviceRefusesOrThatAreNotIdleAreAskedAgain) {
  for (int s = 0; s < PSX_SCHED_SLOT_COUNT; ++s) psx_sched_unregister_device(s);
  psx_sched_register_device(PSX_SCHED_SLOT_VBLANK, refusing_query, nullptr);
  psx_sched_set_device_cache(PSX_SCHED_SLOT_VBLANK, PSX_SCHED_CACHE_ALL);
  psx_sched_register_device(PSX_SCHED_SLOT_TIMERS, coretest::fake_query<PSX_SCHED_SLOT_TIMERS>,
                            coretest::fake_advance<PSX_SCHED_SLOT_TIMERS>);
  psx_sched_set_device_cache(PSX_SCHED_SLOT_TIMERS, PSX_SCHED_CACHE_IDLE);
  bank.dev[PSX_SCHED_SLOT_TIMERS].next = 1000;  // armed: an idle-only device keeps nothing
  g_refusing_answer = 2000;
  psx_sched_next_event_distance(0xFFFFFFFFu);
  g_refusing_answer = 300;  // a held answer moving without time
  bank.dev[PSX_SCHED_SLOT_TIMERS].next = 400;
  EXPECT_EQ(psx_sched_next_event_distance(0xFFFFFFFFu), 300u);
  g_refusing_answer = 2000;
  EXPECT_EQ(psx_sched_next_event_distance(0xFFFFFFFFu), 400u);
  EXPECT_EQ(psx_sched_cache_stats().hits, 0u);
}

TEST_F(Sched, RegisteringLoadingOrEndingAFrozenRunDropsKeptAnswers) {
  struct Case {
    const char* name;
    void (*drop)();
  };
  const Case cases[] = {
      {"register", [] { psx_sched_register_device(PSX_SCHED_SLOT_TIMERS, coretest::fake_query<PSX_SCHED_SLOT_TIMERS>,
                                                  coretest::fake_advance<PSX_SCHED_SLOT_TIMERS>);
                        psx_sched_set_device_cache(PSX_SCHED_SLOT_TIMERS, PSX_SCHED_CACHE_IDLE); }},
      {"state load", [] { psx_sched_resync_after_load(nullptr); }},
      {"speculation", [] {
         PsxSchedSnapshot snap;
         psx_sched_speculate_begin(&snap, 0, nullptr);
         psx_sched_speculate_end(&snap);
       }},
      {"budget", [] {
         PsxSchedSnapshot snap;
         psx_sched_budget_begin(&snap, 0);
         psx_sched_budget_end(&snap);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    psx_sched_set_device_cache(PSX_SCHED_SLOT_TIMERS, PSX_SCHED_CACHE_IDLE);
    psx_sched_add_cycles(10);
    psx_sched_sync();
    bank.dev[PSX_SCHED_SLOT_TIMERS].next = 5;  // state restored behind the scheduler's back
    c.drop();
    EXPECT_EQ(psx_sched_next_event_distance(0xFFFFFFFFu), 5u);
  }
}

}  // namespace

namespace {
// ---- Quiet syncs ----------------------------------------------------------------

class SchedQuiet : public ::testing::Test {
 protected:
  void SetUp() override {
    coretest::reset_timing_state();
    coretest::install_fakes(&bank);
    for (int s = 0; s < PSX_SCHED_SLOT_COUNT; ++s) psx_sched_set_device_cache(s, PSX_SCHED_CACHE_ALL);
    bank.dev[PSX_SCHED_SLOT_TIMERS].next = 500;
    psx_sched_deadline = 0;
    psx_sched_add_cycles(10);  // an event run keeps every answer
    psx_sched_sync();
    bank.log.clear();
  }
  void TearDown() override {
    psx_sched_lazy_sync_enabled = 1;
    for (int s = 0; s < PSX_SCHED_SLOT_COUNT; ++s) psx_sched_unregister_device(s);
  }
  FakeBank bank;
};

TEST_F(SchedQuiet, LeavesTheDevicesAloneOnlyWhileNoEventCanBeDue) {
  struct Case {
    const char* name;
    void (*between)(FakeBank&);  // what happens after the first cycles pass
    uint32_t cycles;
    bool quiet;
  };
  const Case cases[] = {
      {"nothing changed, event ahead", [](FakeBank&) {}, 20, true},
      {"a device reported a change", [](FakeBank&) { psx_sched_device_changed(PSX_SCHED_SLOT_DMA); }, 20, false},
      {"every answer dropped", [](FakeBank&) { psx_sched_devices_changed(); }, 20, false},
      {"the deadline was re-armed", [](FakeBank&) { psx_sched_rearm(); }, 20, false},
      {"switched off", [](FakeBank&) { psx_sched_lazy_sync_enabled = 0; }, 20, false},
  };
  // Plain, then asking how far the devices were left behind.
  for (int lag = 0; lag < 2; ++lag) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(lag ? "psx_sched_sync_quiet_lag" : "psx_sched_sync_quiet");
      SetUp();
      psx_sched_pending = c.cycles;  // a charged batch short of the deadline
      c.between(bank);
      const uint64_t quiet_before = psx_sched_cache_stats().quiet_syncs;
      if (lag)
        EXPECT_EQ(psx_sched_sync_quiet_lag(), c.quiet ? c.cycles : 0u);
      else
        psx_sched_sync_quiet();
      EXPECT_EQ(psx_sched_pending, 0u) << "the batch is committed either way";
      EXPECT_EQ(psx_cycle_count, 30u);
      EXPECT_EQ(psx_sched_cache_stats().quiet_syncs - quiet_before, c.quiet ? 1u : 0u);
      EXPECT_EQ(bank.log.empty(), c.quiet) << "a full sync steps the devices to now";
      EXPECT_EQ(psx_sched_synced_cycle(), c.quiet ? 10u : 30u);
      TearDown();
    }
  }
}

TEST_F(SchedQuiet, DevicesLeftBehindReachTheEventOnTime) {
  // Quiet syncs up to the timer's event: the devices are stepped once, by
  // the charge that reaches the deadline, and never past the event.
  // (The answer 500 was asked at cycle 0.)
  for (int i = 0; i < 48; ++i) {
    psx_sched_add_cycles(10);
    psx_sched_sync_quiet();
  }
  EXPECT_TRUE(bank.log.empty());
  psx_sched_add_cycles(30);  // past the event at cycle 500
  ASSERT_FALSE(bank.log.empty());
  std::vector<uint32_t> timer;
  for (auto& [s, n] : bank.log)
    if (s == PSX_SCHED_SLOT_TIMERS) timer.push_back(n);
  const std::vector<uint32_t> expected = {489, 1, 20};
  EXPECT_EQ(timer, expected);
}
}  // namespace
