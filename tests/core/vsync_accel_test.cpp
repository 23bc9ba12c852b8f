// VSync-query accelerator: declines unless configured and called in the
// counter-reading form, reproduces the routine's effect natively through the
// real bus, and skips guest time to exactly the next event while the CD-ROM
// loads.
#include <gtest/gtest.h>

#include <string>

#include "bus_fixture.h"
#include "core/vsync_accel.h"

namespace {

// Entry address handed to the accelerator as the routine it stands in for; the tests fill in no
// guest code here, so every effect they see comes from the native path.
constexpr uint32_t kFunc = 0x80020000u;
// This and the next three are addresses of guest words, not of registers: SetUp stores the GPUSTAT
// address 0x1F801814 in this word and the timer 1 address 0x1F801110 in the next.
constexpr uint32_t kGpuStatPtr = 0x80010000u;
constexpr uint32_t kTimer1Ptr = 0x80010004u;
constexpr uint32_t kTimer1Cache = 0x80010008u;
constexpr uint32_t kCounter = 0x8001000Cu;
constexpr uint32_t kMainSite = 0x80030010u;
constexpr uint32_t kExtraSite = 0x80030020u;
constexpr uint32_t kOtherSite = 0x80030030u;
constexpr uint32_t kSp = 0x801FFF00u;

// The probe takes plain function pointers, so the fakes read their answers from globals, which
// SetUp has to put back before each test.
int32_t g_loading = 0;
uint32_t g_cd_next = PSX_SCHED_NO_EVENT;
int32_t fake_loading() { return g_loading; }
uint32_t fake_cd_next(uint32_t) { return g_cd_next; }

// Runs the accelerator against the real bus with fake scheduler devices. Its configuration, site
// lists and counters are global state, so both SetUp and TearDown reset them.
class VsyncAccelTest : public coretest::BusFixture {
 protected:
  void SetUp() override {
    coretest::BusFixture::SetUp();
    psx_hle_vsync_reset();
    psx_hle_vsync_set_cdrom_probe(fake_loading, fake_cd_next);
    g_loading = 0;
    g_cd_next = PSX_SCHED_NO_EVENT;
    coretest::install_fakes(&bank_);
    poke(kGpuStatPtr, 0x1F801814u);
    poke(kTimer1Ptr, 0x1F801110u);
    // An arbitrary cached timer value; a handled call must hand it back in v1, as it hands back
    // the counter's 42 in v0.
    poke(kTimer1Cache, 0x1234u);
    poke(kCounter, 42);
  }
  void TearDown() override {
    psx_hle_vsync_set_cdrom_probe(nullptr, nullptr);
    psx_hle_vsync_reset();
    coretest::reset_timing_state();
    coretest::BusFixture::TearDown();
  }
  // All five arguments are plain 32-bit addresses, so the compiler cannot catch a swapped pair;
  // the counter comes before the two pointer words.
  void configure() { psx_hle_vsync_configure(kFunc, kCounter, kGpuStatPtr, kTimer1Ptr, kTimer1Cache); }
  // Sets up the counter-reading call: a0 is -1, and ra is both the return address and the call
  // site looked up in the site lists. The patterns in s0 and s1 show up in the saved frame, and pc
  // starts at 0 so that a native return to ra is visible.
  void prime_call(uint32_t ra) {
    ctx.gpr[4] = 0xFFFFFFFFu;
    ctx.gpr[31] = ra;
    ctx.gpr[29] = kSp;
    ctx.gpr[16] = 0x16161616u;
    ctx.gpr[17] = 0x17171717u;
    ctx.pc = 0;
  }
  std::string stats() {
    char buf[1024];
    int32_t n = psx_hle_vsync_stats_json(buf, sizeof buf);
    return std::string(buf, n);
  }
  // Guest cycles one handled call costs, with the caches warm.
  uint64_t call_cost(uint32_t ra) {
    // Registers are primed anew for each call, since a handled call changes v0, v1 and pc. Any
    // skipped guest time is part of the returned cost.
    prime_call(ra);
    uint64_t t0 = psx_sched_now();
    EXPECT_EQ(psx_hle_vsync_query(&ctx, kFunc), 1);
    return psx_sched_now() - t0;
  }
  coretest::FakeBank bank_;
};

TEST_F(VsyncAccelTest, UnconfiguredDeclinesAndCountsNothing) {
  const std::string before = stats();
  prime_call(kMainSite);
  EXPECT_EQ(psx_hle_vsync_query(&ctx, kFunc), 0);
  // With no routine configured, address 0 must not match the unset function address.
  EXPECT_EQ(psx_hle_vsync_query(&ctx, 0), 0);
  EXPECT_EQ(stats(), before);
  EXPECT_NE(before.find("\"calls\":0,\"handled\":0,"), std::string::npos) << before;
}

TEST_F(VsyncAccelTest, AnswersTheCounterQueryNatively) {
  configure();
  prime_call(kMainSite);
  const uint64_t t0 = psx_sched_now();
  ASSERT_EQ(psx_hle_vsync_query(&ctx, kFunc), 1);
  EXPECT_GT(psx_sched_now(), t0);  // the routine's cycles are charged
  EXPECT_EQ(ctx.pc, kMainSite);
  EXPECT_EQ(ctx.gpr[2], 42u);
  EXPECT_EQ(ctx.gpr[3], 0x1234u);
  EXPECT_EQ(ctx.gpr[29], kSp);
  EXPECT_EQ(ctx.gpr[31], kMainSite);
  EXPECT_EQ(ctx.gpr[16], 0x16161616u);
  EXPECT_EQ(ctx.gpr[17], 0x17171717u);
  // The routine's frame holds the saved registers, stored as the guest would.
  EXPECT_EQ(peek(kSp - 32 + 24), kMainSite);
  // With sp at 0x801FFF00 the 32-byte frame starts at 0x801FFEE0, so s1 is saved at 0x801FFEF4 and
  // s0 at 0x801FFEF0.
  EXPECT_EQ(peek(kSp - 32 + 20), 0x17171717u);
  EXPECT_EQ(peek(kSp - 32 + 16), 0x16161616u);
  // Offset 28 is the routine's eighth instruction, which must be reported as the place of the last
  // store.
  EXPECT_EQ(psx_last_store_pc, kFunc + 28);
  const std::string s = stats();
  EXPECT_NE(s.find("\"calls\":1,\"handled\":1,\"fallback_mode\":0"), std::string::npos) << s;
}

TEST_F(VsyncAccelTest, DeclinesOtherFormsAndLayouts) {
  struct Case {
    const char* name;
    int32_t enabled;
    uint32_t a0;
    uint32_t gpustat_ptr_value;
    // The piece of the stats JSON that must appear, naming the reason the call was declined.
    const char* counter;
    uint32_t sp = kSp;
  };
  const Case cases[] = {
      {"switched off", 0, 0xFFFFFFFFu, 0x1F801814u, "\"fallback_mode\":1,"},
      {"a0 other than -1", 1, 0, 0x1F801814u, "\"fallback_mode\":1,"},
      {"pointer not at GPUSTAT", 1, 0xFFFFFFFFu, 0x1F801810u, "\"fallback_layout\":1"},
      {"unaligned stack", 1, 0xFFFFFFFFu, 0x1F801814u, "\"fallback_layout\":1", 0x807FFFFEu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the counters too, so that each row can expect exactly one call.
    psx_hle_vsync_reset();
    configure();
    psx_hle_vsync_set_enabled(c.enabled);
    poke(kGpuStatPtr, c.gpustat_ptr_value);
    prime_call(kMainSite);
    ctx.gpr[4] = c.a0;
    ctx.gpr[29] = c.sp;
    // A marker in v0: a declined call must leave the registers alone, because the guest routine
    // still has to run with them.
    ctx.gpr[2] = 0xAAAAu;
    EXPECT_EQ(psx_hle_vsync_query(&ctx, kFunc), 0);
    EXPECT_EQ(ctx.gpr[2], 0xAAAAu);
    EXPECT_EQ(ctx.gpr[29], c.sp);
    const std::string s = stats();
    // Once a routine is configured, a declined call still counts as a call, unlike in the
    // unconfigured case.
    EXPECT_NE(s.find("\"calls\":1,\"handled\":0,"), std::string::npos) << s;
    EXPECT_NE(s.find(c.counter), std::string::npos) << s;
  }
  poke(kGpuStatPtr, 0x1F801814u);
}

TEST_F(VsyncAccelTest, SiteListsIgnoreZeroDuplicatesAndOverflow) {
  // Fills the list with distinct sites, 0x80040000 to 0x800400BC, so that the later additions meet
  // a full list.
  for (uint32_t i = 0; i < PSX_VSYNC_MAX_HORIZON_SITES; ++i) psx_hle_vsync_add_horizon_site(0x80040000u + i * 4);
  psx_hle_vsync_add_horizon_site(0x80040000u);  // duplicate
  psx_hle_vsync_add_horizon_site(0);
  psx_hle_vsync_add_horizon_site(0x80050000u);  // 49th
  psx_hle_vsync_add_extra_horizon_site(0);
  psx_hle_vsync_add_extra_horizon_site(kExtraSite);
  psx_hle_vsync_add_extra_horizon_site(kExtraSite);
  const std::string s = stats();
  EXPECT_NE(s.find("\"horizon_sites\":48,"), std::string::npos) << s;
  EXPECT_NE(s.find("\"extra_horizon_sites\":1,"), std::string::npos) << s;

  // The 49th site was dropped: a call from it skips nothing.
  configure();
  // Loading is on and an event is 5000 cycles away, so the unlisted site is the only thing that
  // prevents a skip.
  g_loading = 1;
  bank_.dev[PSX_SCHED_SLOT_VBLANK].next = 5000;
  prime_call(0x80050000u);
  ASSERT_EQ(psx_hle_vsync_query(&ctx, kFunc), 1);
  // Starting from 9 shows that the zeros are really written by the stats call.
  uint64_t hits = 9, cycles = 9;
  psx_hle_vsync_horizon_stats(&hits, &cycles);
  EXPECT_EQ(hits, 0u);
  EXPECT_EQ(cycles, 0u);
}

TEST_F(VsyncAccelTest, EventHorizonLandsExactlyOnTheNextEvent) {
  struct Case {
    const char* name;
    uint32_t ra;
    int32_t loading, horizon, extra_horizon, any;
    uint32_t irq_distance, cd_distance;
    uint32_t skipped;
    bool extra_list;
  };
  // The rows pin both ends of the range: a distance of 64 is too short to skip and 65 is enough,
  // while 1200000 is still skipped and 1200001 is not. With the interrupt at 64 and the CD-ROM
  // event at 65, the skip is 65.
  const Case cases[] = {
      {"main site", kMainSite, 1, 1, 1, 0, 5000, PSX_SCHED_NO_EVENT, 5000, false},
      {"extra site", kExtraSite, 1, 1, 1, 0, 7000, PSX_SCHED_NO_EVENT, 7000, true},
      {"extra site, extra skips off", kExtraSite, 1, 1, 0, 0, 7000, PSX_SCHED_NO_EVENT, 0, true},
      {"unlisted site", kOtherSite, 1, 1, 1, 0, 5000, PSX_SCHED_NO_EVENT, 0, false},
      {"unlisted site, any site on", kOtherSite, 1, 1, 1, 1, 5000, PSX_SCHED_NO_EVENT, 5000, false},
      {"not loading", kMainSite, 0, 1, 1, 0, 5000, PSX_SCHED_NO_EVENT, 0, false},
      {"horizon off", kMainSite, 1, 0, 1, 0, 5000, PSX_SCHED_NO_EVENT, 0, false},
      {"interrupt near, CD-ROM event at 65", kMainSite, 1, 1, 1, 0, 64, 65, 65, false},
      {"interrupt near, CD-ROM event at 64", kMainSite, 1, 1, 1, 0, 64, 64, 0, false},
      {"largest skip", kMainSite, 1, 1, 1, 0, 1200000, PSX_SCHED_NO_EVENT, 1200000, false},
      {"beyond the largest skip", kMainSite, 1, 1, 1, 0, 1200001, PSX_SCHED_NO_EVENT, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    psx_hle_vsync_reset();
    configure();
    psx_hle_vsync_add_horizon_site(kMainSite);
    psx_hle_vsync_add_extra_horizon_site(kExtraSite);
    psx_hle_vsync_set_horizon(c.horizon);
    psx_hle_vsync_set_extra_horizon(c.extra_horizon);
    psx_hle_vsync_set_horizon_any(c.any);
    // Both baseline calls run with loading off, so no skip enters the base cost or the hit
    // counters.
    g_loading = 0;
    call_cost(c.ra);  // warm the instruction cache
    const uint64_t base = call_cost(c.ra);
    g_loading = c.loading;
    g_cd_next = c.cd_distance;
    coretest::FakeDevice& vb = bank_.dev[PSX_SCHED_SLOT_VBLANK];
    // Starts from a fresh fake, since the row before may have fired it and the baseline calls have
    // advanced time.
    vb = coretest::FakeDevice{};
    vb.next = c.irq_distance;
    psx_sched_update_deadline();  // a device announces its new event
    const uint64_t cost = call_cost(c.ra);
    // The skip comes on top of the normal cost: a 5000-cycle skip must cost exactly base + 5000,
    // not merely reach the event.
    EXPECT_EQ(cost, base + c.skipped);
    // True only where the skip ends on the interrupt's own event; the row that skips 65 cycles
    // with the interrupt at 64 is left out.
    if (c.skipped == c.irq_distance) {
      // The device reached its event.
      EXPECT_EQ(vb.next, PSX_SCHED_NO_EVENT);
    }
    EXPECT_EQ(ctx.gpr[2], 42u);
    uint64_t hits = 0, cycles = 0;
    psx_hle_vsync_horizon_stats(&hits, &cycles);
    EXPECT_EQ(hits, c.skipped ? 1u : 0u);
    EXPECT_EQ(cycles, c.skipped);
    const std::string s = stats();
    // Hits from the extra list have their own counter; a skip allowed by the any-site switch
    // counts as a main hit. The leading quote keeps the shorter name from matching inside the
    // longer one.
    const std::string list = c.extra_list ? "\"extra_horizon_hits\":" : "\"horizon_hits\":";
    if (c.skipped) EXPECT_NE(s.find(list + "1,"), std::string::npos) << s;
    // Otherwise the next row's baseline calls would run with this row's CD-ROM distance.
    g_cd_next = PSX_SCHED_NO_EVENT;
  }
}

TEST_F(VsyncAccelTest, ConfigTableFillsSitesAndRoutine) {
  // Three entries, but the zero and the duplicate are dropped, so one site remains.
  const uint32_t sites[] = {kMainSite, 0, kMainSite};
  const uint32_t extra[] = {kExtraSite};
  PsxVsyncQueryConfig cfg{kFunc, kCounter, kGpuStatPtr, kTimer1Ptr, kTimer1Cache, sites, 3, extra, 1, 1};
  psx_hle_vsync_apply_config(&cfg);
  std::string s = stats();
  EXPECT_NE(s.find("\"horizon_any\":1,"), std::string::npos) << s;
  EXPECT_NE(s.find("\"horizon_sites\":1,"), std::string::npos) << s;
  EXPECT_NE(s.find("\"extra_horizon_sites\":1,"), std::string::npos) << s;
  prime_call(kMainSite);
  EXPECT_EQ(psx_hle_vsync_query(&ctx, kFunc), 1);

  // A partial address set configures no routine.
  psx_hle_vsync_reset();
  // Only the GPUSTAT pointer is missing; that alone must leave the routine unconfigured, and the
  // null lists go with counts of 0.
  PsxVsyncQueryConfig partial{kFunc, kCounter, 0, kTimer1Ptr, kTimer1Cache, nullptr, 0, nullptr, 0, 0};
  psx_hle_vsync_apply_config(&partial);
  prime_call(kMainSite);
  EXPECT_EQ(psx_hle_vsync_query(&ctx, kFunc), 0);
}

}  // namespace
