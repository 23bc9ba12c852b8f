// Warm routes (Setloc sequences that unlock fast delivery), read bursts,
// and the post-load boost that caps outstanding drive delays.
#include <gtest/gtest.h>

#include <string>

#include "core/host_frame.h"
#include "cdrom/cdrom_state.h"
#include "cdrom/cdrom_warm.h"
#include "controller_fixture.h"

using namespace cdfx;

namespace {

// One sector at single speed: 33868800 cycles / 75 sectors.
constexpr uint64_t kSector = 451584;

// The text is a list of members without enclosing braces, so the tests compare it as a plain
// string.
std::string status() {
  char b[1024];
  psx_cdrom_warm_route_json(b, sizeof b);
  return b;
}

// A plain substring search: "rate":1 would also match "rate":16. Include the comma after a value
// where its exact number matters.
bool has(const std::string& json, const std::string& member) {
  return json.find(member) != std::string::npos;
}

// ASSERT_EQ needs a function returning void, and a failure ends only this helper, not the calling
// test. LBA 1000 is sent as 1150 frames, or 00:15:25.
void setloc(uint32_t lba) {
  const uint32_t a = lba + 150;
  command(0x02, {bcd(a / 4500), bcd((a / 75) % 60), bcd(a % 75)});
  ASSERT_EQ(take_irq().type, 3);
}

TEST(WarmRoute, SetlocSequenceArmsActivatesAdvancesAndDisarms) {
  Disc disc(10);
  power_on(disc.path.c_str());
  const int32_t entries[] = {1200, 1300};
  ASSERT_EQ(psx_cdrom_add_warm_route(1000, entries, 2, 8), 1);
  struct Step {
    uint32_t lba;
    const char* expect[3];
  } steps[] = {
      {1000, {"\"armed\":1", "\"active\":0", "\"matches\":0"}},
      {1200, {"\"armed\":0", "\"active\":1", "\"matches\":1"}},
      {1200, {"\"active\":1", "\"next_entry\":1", "\"mismatches\":0"}},
      {1300, {"\"active\":1", "\"next_entry\":2", "\"active_route\":0"}},
      {1400, {"\"active\":0", "\"mismatches\":1", "\"active_route\":-1"}},
      {1000, {"\"armed\":1", "\"mismatches\":1", "\"next_entry\":0"}},
      {1250, {"\"armed\":0", "\"active\":0", "\"mismatches\":2"}},
  };
  // The steps share one drive, so their order matters. 1000 arms, 1200 activates, and a repeated
  // 1200 changes nothing. 1300 moves to the end of the list with the route still active, and 1400
  // ends it as a mismatch. After arming again, 1250 is not the first entry and counts as the
  // second mismatch.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.lba);
    setloc(s.lba);
    const std::string j = status();
    for (const char* e : s.expect) EXPECT_TRUE(has(j, e)) << e << " in " << j;
  }
  // Matches is 1 because only the activation counts; reaching 1300 moved next_entry but did not
  // add a match.
  EXPECT_EQ(status(),
            "\"configured\":1,\"enabled\":1,\"armed\":0,\"active\":0,\"routes\":1,\"active_route\":-1,"
            "\"arm_lba\":1000,\"route_entries\":2,\"next_entry\":0,\"rate\":8,\"matches\":1,\"mismatches\":2,"
            "\"sectors\":0,\"consumer_waits\":0,\"consumer_wait_cycles\":0");
  // Disabled routes do not follow Setloc.
  EXPECT_EQ(psx_cdrom_enable_warm_routes(0), 0);
  setloc(1000);
  EXPECT_TRUE(has(status(), "\"armed\":0"));
}

TEST(WarmRoute, AddRefusesBadRoutesAndClampsTheRate) {
  Disc disc(10);
  power_on(disc.path.c_str());
  EXPECT_TRUE(has(status(), "\"arm_lba\":-1,\"route_entries\":0"));
  // One entry more than a route may hold; 64 are accepted further down.
  std::vector<int32_t> many(65, 5);
  EXPECT_EQ(psx_cdrom_add_warm_route(10, many.data(), 65, 8), 0);
  EXPECT_EQ(psx_cdrom_add_warm_route(10, many.data(), 0, 8), 0);
  EXPECT_EQ(psx_cdrom_add_warm_route(-1, many.data(), 1, 8), 0);
  EXPECT_EQ(psx_cdrom_add_warm_route(10, nullptr, 1, 8), 0);
  // Refused routes leave no trace: the table is still empty and disabled.
  EXPECT_TRUE(has(status(), "\"configured\":0,\"enabled\":0"));
  EXPECT_EQ(psx_cdrom_add_warm_route(10, many.data(), 64, 0), 1);
  EXPECT_TRUE(has(status(), "\"rate\":1"));
  // Fifteen more routes fill the table of 16. Their rate of 9000 is cut to 4096, as the rate of 0
  // above was raised to 1.
  for (int i = 1; i < 16; ++i) EXPECT_EQ(psx_cdrom_add_warm_route(10 + i, many.data(), 1, 9000), 1);
  EXPECT_EQ(psx_cdrom_add_warm_route(99, many.data(), 1, 8), 0) << "a 17th route";
  EXPECT_TRUE(has(status(), "\"routes\":16"));
  // LBA 11 arms the route with index 1, and 5 is its only entry, so the route is active with
  // next_entry at 1.
  setloc(11);
  setloc(5);
  EXPECT_TRUE(has(status(), "\"active_route\":1,\"arm_lba\":11,\"route_entries\":1,\"next_entry\":1,\"rate\":4096"));
}

// Reads from lba with ReadN, acknowledging each INT1 `ack_delay` cycles
// after it; returns the cycles between the first and each later INT1.
std::vector<uint64_t> read_gaps(uint32_t lba, int sectors, uint64_t ack_delay) {
  setloc(lba);
  command(0x06);
  EXPECT_EQ(take_irq().type, 3);
  std::vector<uint64_t> gaps;
  uint64_t first = 0;
  for (int k = 0; k < sectors; ++k) {
    // The result is the cycle of the interrupt, or 0 if none came within four single-speed sector
    // times.
    const uint64_t t = wait_line2(4 * kSector);
    EXPECT_NE(t, 0u);
    EXPECT_EQ(irq_type(), 1);
    if (k == 0) first = t;
    gaps.push_back(t - first);
    // Holding back the acknowledge plays a guest that is busy for this long.
    advance(ack_delay);
    responses();
    ack();
  }
  command(0x09);
  take_irq();
  take_irq();
  return gaps;
}

TEST(WarmRoute, ActiveRouteDeliversAtItsRateButWaitsForTheGuest) {
  Disc disc(60);
  power_on(disc.path.c_str());
  const int32_t entries[] = {20};
  ASSERT_EQ(psx_cdrom_add_warm_route(10, entries, 1, 8), 1);  // 564480 / 8 = 70560 cycles a sector
  setloc(10);
  // The Setloc inside read_gaps goes to 20, the route's first entry, and so activates the route
  // armed just above.
  const std::vector<uint64_t> fast = read_gaps(20, 4, 100);
  ASSERT_EQ(fast.size(), 4u);
  // Each period runs only while no interrupt is flagged: 70560 cycles plus
  // the 5000-cycle interrupt delay and the 100 cycles to the acknowledge.
  EXPECT_EQ(fast[3], 3u * (70560 + 5000 + 100));
  EXPECT_TRUE(has(status(), "\"sectors\":4")) << status();

  // A slow guest: the drive does not run ahead of it.
  power_on(disc.path.c_str());
  ASSERT_EQ(psx_cdrom_add_warm_route(10, entries, 1, 8), 1);
  setloc(10);
  // The delay is over four times the 70560-cycle period, so a drive that ran ahead would have
  // several sectors ready before the first acknowledge.
  const std::vector<uint64_t> slow = read_gaps(20, 3, 300000);
  EXPECT_GE(slow[1], 300000u + 5000u) << "the next sector waited for the acknowledge";
  EXPECT_FALSE(has(status(), "\"consumer_waits\":0,")) << status();
  CdromStateSnapshot s;
  psx_cdrom_get_state(&s);
  // Waiting for the guest must also mean that no data interrupt was lost.
  EXPECT_EQ(s.int1_lost, 0u);
}

TEST(ReadBursts, SectorsGroupByHostFrame) {
  Disc disc(60);
  power_on(disc.path.c_str());
  // The counter is not reset for this test, so the steps compare the difference from here.
  const uint32_t before = psx_cdrom_burst_count();
  struct Step {
    uint64_t frame;
    uint32_t bursts_started;  // since the start of the test
    uint32_t newest_sectors;
  } steps[] = {{10, 1, 1}, {40, 1, 2}, {80, 2, 1}, {110, 2, 2}};
  uint32_t lba = 5;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.frame);
    // The test sets the host frame by hand. A gap of 30 frames, as from 10 to 40, continues the
    // burst; the 40 frames from 40 to 80 start a new one.
    host_frame_number = st.frame;
    read_gaps(lba, 1, 10);
    lba += 5;
    EXPECT_EQ(psx_cdrom_burst_count() - before, st.bursts_started);
    // The newest burst comes first, so b[0] is the one the current step touched.
    CdromBurst b[2]{};
    ASSERT_GE(psx_cdrom_bursts(b, 2), 1);
    // Pause takes a while: sectors after the first may join the burst.
    EXPECT_GE(b[0].sectors, st.newest_sectors);
    EXPECT_EQ(b[0].end_frame, st.frame);
    EXPECT_EQ(b[0].divisor, 1u);
  }
  // The same limit decides whether loading counts as active: 30 frames after the last sector it
  // does, at 31 it no longer does.
  host_frame_number = 110 + 30;
  EXPECT_EQ(psx_cdrom_loading_active(), 1);
  host_frame_number = 110 + 31;
  EXPECT_EQ(psx_cdrom_loading_active(), 0);
  CdromBurst one{};
  EXPECT_EQ(psx_cdrom_bursts(&one, 0), 0);
  // The frame number is global, so it is put back for the tests that follow.
  host_frame_number = 0;
}

TEST(PostLoadBoost, CapsOutstandingDelaysForAWhile) {
  Disc disc(60);
  power_on(disc.path.c_str());
  command(0x1E);  // ReadTOC: second response 30000000 cycles later
  ASSERT_EQ(take_irq().type, 3);
  // Saves while the second response is still outstanding, then restores into a freshly started
  // drive. The long delay therefore comes from the loaded state, and loading alone does not start
  // the boost.
  std::vector<uint8_t> state(psx_cdrom_state_size());
  psx_cdrom_state_save(state.data());
  power_on(disc.path.c_str());
  ASSERT_EQ(psx_cdrom_state_load(state.data(), state.size()), 1);
  EXPECT_EQ(psx_cdrom_savestate_boost_frames(), 0);
  const uint64_t armed = now();
  psx_cdrom_arm_savestate_boost();
  EXPECT_EQ(psx_cdrom_savestate_boost_frames(), 180);
  EXPECT_EQ(psx_cdrom_savestate_boost_pending(), 1);
  psx_cdrom_savestate_boost_tick();
  EXPECT_EQ(psx_cdrom_savestate_boost_frames(), 179);
  const Irq done = take_irq();
  EXPECT_EQ(done.type, 2);
  // 9096 cycles in place of the nearly 30000000 that were left.
  EXPECT_EQ(done.cycle - armed, 4096u + 5000u) << "capped delay, then the interrupt delay";
  EXPECT_EQ(psx_cdrom_savestate_boost_pending(), 0);
  // More ticks than the 179 frames left, to show that the counter stops at 0.
  for (int i = 0; i < 200; ++i) psx_cdrom_savestate_boost_tick();
  EXPECT_EQ(psx_cdrom_savestate_boost_frames(), 0);
}

TEST(PostLoadBoost, ClampLogsWhatItShortens) {
  Disc disc(60);
  power_on(disc.path.c_str());
  command(0x1E);
  ASSERT_EQ(take_irq().type, 3);
  testing::internal::CaptureStderr();
  psx_cdrom_clamp_delays(1);
  // The first call left the delay at the cap of 4096, so this one must not log a second line.
  psx_cdrom_clamp_delays(1);  // nothing left to shorten
  const std::string err = testing::internal::GetCapturedStderr();
  // A search with rfind limited to position 0 tests whether the text starts with this prefix.
  EXPECT_EQ(err.rfind("cdrom: savestate clamped pending cmd=0x1E delay ", 0), 0u) << err;
  EXPECT_NE(err.find(" -> 4096\n"), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line";
}

}  // namespace
