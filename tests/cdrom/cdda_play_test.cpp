// CD-DA play through the drive: one 2352-byte sector (588 frames) into the
// SPU's CD input every 451584 cycles, position reports with INT1 on every
// tenth sector, the track end (next track, or INT4) and the backlog rule.
#include <gtest/gtest.h>

#include "xa_disc.h"

using namespace cdfx;

namespace {

constexpr uint64_t kSector = 451584;

// Play track t (after Setmode m); returns after the INT3 is taken.
void play(uint8_t mode, uint8_t track) {
  command(0x0E, {mode});
  ASSERT_EQ(take_irq().type, 3);
  command(0x03, {bcd(track)});
  Irq i = take_irq();
  ASSERT_EQ(i.type, 3);
  EXPECT_EQ(i.resp.at(0) & 0x80, 0x80) << "status shows play";
}

TEST(CddaPlay, SectorsOf588FramesAtTheSectorRate) {
  xadisc::AudioDisc disc(30, {}, {40});
  xadisc::power_on(disc.path);
  play(0x00, 2);
  const uint64_t start = now();
  advance(start + 5 * kSector + 10 - now());
  EXPECT_EQ(xadisc::pushed(), 5u * 588);
  EXPECT_EQ(xadisc::cd_peak(), 1004) << "left samples of the fifth sector";
  // Muting silences the sectors but play goes on.
  command(0x0B);
  take_irq();
  advance(kSector);
  EXPECT_EQ(xadisc::pushed(), 6u * 588);
  EXPECT_EQ(xadisc::cd_peak(), 1004);
  // Pause stops play without INT4 and empties the ring.
  command(0x09);
  EXPECT_EQ(take_irq().type, 3);
  EXPECT_EQ(take_irq().type, 2);
  EXPECT_EQ(xadisc::pushed(), 0u);
  advance(4 * kSector);
  EXPECT_EQ(xadisc::pushed(), 0u);
}

TEST(CddaPlay, ReportsEveryTenthFrameAlternatingAbsoluteAndRelative) {
  // Track 2 starts at LBA 30: absolute frame 180, i.e. 00:02:30.
  xadisc::AudioDisc disc(30, {}, {60});
  xadisc::power_on(disc.path);
  play(0x04, 2);
  struct Want {
    uint32_t sector_in_track;
    uint8_t minute, second, frame;
  } want[] = {
      {0, 0x00, 0x80, 0x00},   // 02:30: tens digit 3 -> relative 00:00:00, seconds flagged
      {10, 0x00, 0x02, 0x40},  // 02:40 absolute
      {20, 0x00, 0x80, 0x20},  // 02:50 -> relative 20 frames
      {30, 0x00, 0x02, 0x60},  // 02:60 absolute
      {40, 0x00, 0x80, 0x40},  // 02:70 -> relative 40 frames
      {45, 0x00, 0x03, 0x00},  // 03:00 absolute: five sectors after 02:70
  };
  uint64_t last = 0;
  for (size_t k = 0; k < sizeof want / sizeof want[0]; ++k) {
    SCOPED_TRACE(k);
    Irq i = take_irq(20 * kSector);
    ASSERT_EQ(i.type, 1);
    ASSERT_EQ(i.resp.size(), 8u);
    EXPECT_EQ(i.resp[1], 0x02) << "track";
    EXPECT_EQ(i.resp[2], 1) << "inside the track";
    EXPECT_EQ(i.resp[3], want[k].minute);
    EXPECT_EQ(i.resp[4], want[k].second);
    EXPECT_EQ(i.resp[5], want[k].frame);
    EXPECT_EQ(i.resp[6] | (i.resp[7] << 8), int(1000 + want[k].sector_in_track)) << "peak of the left samples";
    if (k)
      EXPECT_NEAR(double(i.cycle - last), double((want[k].sector_in_track - want[k - 1].sector_in_track) * kSector),
                  6000.0);
    last = i.cycle;
  }
}

TEST(CddaPlay, NoReportWhileAnInterruptIsFlagged) {
  xadisc::AudioDisc disc(30, {}, {60});
  xadisc::power_on(disc.path);
  play(0x04, 2);
  ASSERT_TRUE(wait_line2(2 * kSector));  // the first report; left unacknowledged
  advance(25 * kSector);
  EXPECT_GE(xadisc::pushed(), 25u * 588) << "sectors still play";
  const std::vector<uint8_t> r = responses();
  ack();
  EXPECT_EQ(r.at(5), 0x00) << "still the first report (relative frame 0)";
  Irq next = take_irq(10 * kSector);
  ASSERT_EQ(next.type, 1);
  EXPECT_EQ(next.resp.at(5) % 0x10, 0) << "a later report on a frame ending in 0";
}

TEST(CddaPlay, TrackEnds) {
  struct Case {
    const char* name;
    uint8_t mode;
    uint8_t track;
    uint32_t sectors_before_int4;
  } cases[] = {
      {"without auto-pause play runs into the next audio track", 0x00, 2, 20 + 10},
      {"auto-pause stops at the end of the track", 0x02, 2, 20},
      {"the last track stops at the lead-out without auto-pause", 0x00, 3, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xadisc::AudioDisc disc(30, {}, {20, 10});
    xadisc::power_on(disc.path);
    play(c.mode, c.track);
    Irq end = take_irq(40 * kSector);
    ASSERT_EQ(end.type, 4);
    EXPECT_EQ(end.resp.size(), 1u);
    EXPECT_EQ(end.resp[0] & 0x80, 0) << "play bit cleared";
    EXPECT_EQ(xadisc::pushed(), uint64_t(c.sectors_before_int4) * 588);
    advance(3 * kSector);
    EXPECT_EQ(xadisc::pushed(), uint64_t(c.sectors_before_int4) * 588) << "nothing after the end";
  }
}

TEST(CddaPlay, LongGapPlaysSixteenSectorsAndDropsTheRest) {
  xadisc::AudioDisc disc(30, {}, {60});
  xadisc::power_on(disc.path);
  play(0x00, 2);
  psx_cdrom_step(uint32_t(20 * kSector));
  EXPECT_EQ(xadisc::pushed(), 16u * 588);
  psx_cdrom_step(uint32_t(kSector - 1));
  EXPECT_EQ(xadisc::pushed(), 16u * 588);
  psx_cdrom_step(1);
  EXPECT_EQ(xadisc::pushed(), 17u * 588) << "the next sector comes one period later, not at once";
}

}  // namespace
