// XA-ADPCM sectors met by a real read: decoded into the SPU's CD input at
// the four rate/channel combinations, with the volume matrix, the file and
// channel filter, mute and codings that stay on the data path.
#include <gtest/gtest.h>

#include "xa_disc.h"

using namespace cdfx;

namespace {

constexpr uint64_t kSector = 451584;
constexpr uint8_t kXaSubmode = 0x64;  // real-time, audio, form 2

// Every sample 4096: shift 12 on value 1, no filter.
std::vector<uint8_t> constant_groups() {
  std::vector<xaenc::Unit> units(144);
  for (xaenc::Unit& u : units) {
    u.header = 0x00;
    for (int8_t& n : u.nibbles) n = 1;
  }
  return xaenc::sound_groups(units);
}

xadisc::XaSector xa(uint32_t lba, uint8_t channel, uint8_t coding) {
  return {lba, 1, channel, kXaSubmode, coding, constant_groups()};
}

// Setmode, Setloc to lba, ReadS.
void start(uint8_t mode, uint32_t lba) {
  command(0x0E, {mode});
  ASSERT_EQ(take_irq().type, 3);
  const uint32_t a = lba + 150;
  command(0x02, {bcd(a / 4500), bcd((a / 75) % 60), bcd(a % 75)});
  ASSERT_EQ(take_irq().type, 3);
  command(0x1B);
  ASSERT_EQ(take_irq().type, 3);
}

// Frames pushed by each of the next n sectors, and the data sectors seen
// (INT1) meanwhile.
struct Seen {
  std::vector<uint64_t> frames;
  int int1 = 0;
};
Seen run_sectors(int n) {
  Seen s;
  uint64_t before = xadisc::pushed();
  // The first sector comes two periods after the read start.
  advance(kSector + 100);
  for (int k = 0; k < n; ++k) {
    advance(kSector);
    if (line2()) {
      s.int1 += irq_type() == 1;
      responses();
      ack();
    }
    const uint64_t now_pushed = xadisc::pushed();
    s.frames.push_back(now_pushed - before);
    before = now_pushed;
  }
  return s;
}

TEST(XaStream, SectorsDecodeAtBothRatesMonoAndStereo) {
  xadisc::AudioDisc disc(30, {xa(10, 1, 0x01), xa(11, 1, 0x00), xa(12, 1, 0x05), xa(13, 1, 0x04)}, {});
  xadisc::power_on(disc.path);
  start(0x40, 10);
  EXPECT_EQ(psx_cdrom_xa_stream_active(), 0);
  const Seen s = run_sectors(4);
  EXPECT_EQ(s.frames, (std::vector<uint64_t>{2352, 4704, 4704, 9408}))
      << "stereo 37.8, mono 37.8, stereo 18.9, mono 18.9 kHz";
  EXPECT_EQ(s.int1, 0) << "audio sectors stay out of the data FIFO";
  EXPECT_EQ(psx_cdrom_xa_stream_active(), 1);
  EXPECT_EQ(psx_cdrom_loading_active(), 0) << "streaming audio is not loading";
  EXPECT_EQ(xadisc::cd_peak(), 4096);
}

TEST(XaStream, VolumeMatrixAppliesToDecodedFrames) {
  struct Case {
    const char* name;
    uint8_t ll, lr, rl, rr;
    int32_t peak;
  } cases[] = {
      {"unity", 0x80, 0, 0, 0x80, 4096},
      {"LL 0xFF: 4096 * 255 >> 7", 0xFF, 0, 0, 0x80, 8160},
      {"both channels into both: 4096 + 4096", 0x80, 0x80, 0x80, 0x80, 8192},
      {"all zero is silence", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xadisc::AudioDisc disc(30, {xa(10, 1, 0x01)}, {});
    xadisc::power_on(disc.path);
    reg_write(2, 0x1F801802, c.ll);  // left CD -> left SPU input
    reg_write(2, 0x1F801803, c.lr);  // left CD -> right
    reg_write(3, 0x1F801802, c.rl);  // right CD -> left
    reg_write(3, 0x1F801801, c.rr);  // right CD -> right
    reg_write(3, 0x1F801803, 0x20);  // apply the new volumes
    start(0x40, 10);
    const Seen s = run_sectors(1);
    EXPECT_EQ(s.frames.at(0), 2352u);
    EXPECT_EQ(xadisc::cd_peak(), c.peak);
  }
}

TEST(XaStream, FilterMuteAndUnsupportedCodings) {
  struct Case {
    const char* name;
    uint8_t mode;
    bool mute;
    uint8_t filter_channel;
    uint8_t coding;
    uint64_t frames;
    int int1;
  } cases[] = {
      {"filter on the sector's channel decodes", 0x48, false, 1, 0x01, 2352, 0},
      {"filter on another channel skips the sector", 0x48, false, 2, 0x01, 0, 0},
      {"muted: not decoded, goes to the data FIFO", 0x40, true, 1, 0x01, 0, 1},
      {"XA off: a data sector", 0x00, false, 1, 0x01, 0, 1},
      {"8-bit samples stay on the data path", 0x40, false, 1, 0x10, 0, 1},
      {"reserved rate stays on the data path", 0x40, false, 1, 0x08, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xadisc::AudioDisc disc(30, {xa(10, 1, c.coding)}, {});
    xadisc::power_on(disc.path);
    command(0x0D, {1, c.filter_channel});
    ASSERT_EQ(take_irq().type, 3);
    if (c.mute) {
      command(0x0B);
      ASSERT_EQ(take_irq().type, 3);
    }
    start(c.mode, 10);
    const Seen s = run_sectors(1);
    EXPECT_EQ(s.frames.at(0), c.frames);
    EXPECT_EQ(s.int1, c.int1);
  }
}

}  // namespace

namespace {

TEST(XaStream, SilentRunsGoToTheAudioEventRing) {
  // Group 0 sounds (4096), groups 1-17 are silent: decoded frames 112-2015
  // are zero; after resampling, output frames 131-2351 (frame 130 still
  // interpolates towards the last sounding input frame).
  std::vector<xaenc::Unit> units(144);
  for (int u = 0; u < 8; ++u) {
    units[u].header = 0x00;
    for (int8_t& n : units[u].nibbles) n = 1;
  }
  xadisc::AudioDisc disc(30, {{10, 1, 1, kXaSubmode, 0x01, xaenc::sound_groups(units)}}, {});
  xadisc::power_on(disc.path);
  start(0x40, 10);
  run_sectors(1);
  std::vector<AudioEvent> events(4096);
  events.resize(audio_events_tail(events.data(), uint32_t(events.size())));
  std::vector<std::pair<uint32_t, uint32_t>> silent;
  for (const AudioEvent& e : events)
    if (e.kind == 9) silent.push_back({e.a, e.b});
  const std::vector<std::pair<uint32_t, uint32_t>> want = {
      {10, 1904u | (112u << 14)},
      {10, 2221u | (131u << 14) | 0x10000000u},
  };
  EXPECT_EQ(silent, want);
}

}  // namespace

namespace {

TEST(XaStream, HistoriesCarryWithinAStreamAndRestartOnAChange) {
  // Sector 11 holds only zero values under filter 1: continuing the 4096s
  // of sector 10 it decays towards 1 and never falls silent; started from
  // fresh histories it is silent from its first frame.
  std::vector<xaenc::Unit> decay(144);
  for (xaenc::Unit& u : decay) u.header = 0x10;
  struct Case {
    const char* name;
    uint8_t second_channel;
    bool silent;
  } cases[] = {{"same stream", 1, false}, {"another channel", 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xadisc::AudioDisc disc(30, {xa(10, 1, 0x01), {11, 1, c.second_channel, kXaSubmode, 0x01, xaenc::sound_groups(decay)}},
                           {});
    xadisc::power_on(disc.path);
    start(0x40, 10);
    const Seen s = run_sectors(2);
    EXPECT_EQ(s.frames, (std::vector<uint64_t>{2352, 2352}));
    std::vector<AudioEvent> events(4096);
    events.resize(audio_events_tail(events.data(), uint32_t(events.size())));
    bool silent_from_start = false;
    for (const AudioEvent& e : events)
      if (e.kind == 9 && e.a == 11 && e.b == 2016u) silent_from_start = true;
    EXPECT_EQ(silent_from_start, c.silent);
  }
}

}  // namespace
