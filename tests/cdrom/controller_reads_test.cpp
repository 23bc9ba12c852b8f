// Sector reads: first sector after two periods then one per period (normal
// and double speed), the speed divisor and the instant budget, sectors that
// arrive before the guest acknowledged, the data FIFO and the DMA words, and
// the timing records with their statistics.
#include <memory>
#include <string>

#include "core/host_frame.h"
#include "bus/dma.h"
#include "cdrom/cdrom_warm.h"
#include "controller_fixture.h"

using namespace cdfx;

namespace {

using Bytes = std::vector<uint8_t>;

void setloc(uint32_t lba) {
  const uint32_t a = lba + 150;
  command(0x02, {bcd(a / 4500), bcd((a / 75) % 60), bcd(a % 75)});
  take_irq();
}

void setmode(uint8_t mode) {
  command(0x0E, {mode});
  take_irq();
}

// Reads the current sector through the data register (request bit 7).
Bytes read_fifo(size_t n) {
  reg_write(0, 0x1F801803, 0x80);
  Bytes b;
  psx_cdrom_write_reg(0x1F801800, 0);
  for (size_t i = 0; i < n; ++i) b.push_back(uint8_t(psx_cdrom_read_reg(0x1F801802)));
  return b;
}

bool user_bytes_match(const Bytes& b, size_t off, uint32_t lba) {
  for (size_t i = 0; i < 2048; ++i)
    if (b[off + i] != pattern(lba, uint32_t(i))) return false;
  return true;
}

class CdromReads : public ::testing::Test {
 protected:
  Disc disc{64};
  void SetUp() override { power_on(disc.path.c_str()); }
};

// Arrival cycles of sectors relative to the ReadN command, for each speed.
// With a divisor other than 1 (plain data reads only) the countdown holds
// while an interrupt is flagged, so here each period also carries the 5000
// cycles between a flag and its acknowledge (the handler acknowledges the
// moment the line rises).
TEST_F(CdromReads, SectorPeriods) {
  struct Case {
    const char* name;
    uint8_t mode;
    int divisor;
    int budget;
    uint64_t first, period;
    bool held;
  };
  const Case cases[] = {
      {"normal speed", 0x00, 1, 32, 903168, 451584, false},
      {"double speed", 0x80, 1, 32, 451584, 225792, false},
      {"divisor 2 at normal speed", 0x00, 2, 32, 451584, 225792, true},
      {"divisor 4 at double speed", 0x80, 4, 32, 112896, 56448, true},
      {"instant, 32 a frame", 0x00, 0, 32, 17640, 17640, true},
      {"instant, 2000 a frame: at least 500", 0x00, 0, 2000, 500, 500, true},
      {"divisor ignored with XA decoding on", 0x40, 2, 32, 903168, 451584, false},
      {"divisor ignored with the XA filter on", 0x08, 4, 32, 903168, 451584, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    power_on(disc.path.c_str());
    psx_cdrom_set_disc_divisor(c.divisor);
    psx_cdrom_set_instant_max_per_frame(c.budget);
    setmode(c.mode);
    setloc(5);
    const uint64_t t0 = command_taken(0x06);
    Irq first = take_irq();
    ASSERT_EQ(first.type, 3);
    EXPECT_EQ(first.resp, Bytes{0x42}) << "seeking to the first sector";
    const uint64_t hold = c.held ? 5000 : 0;
    uint64_t prev = t0;
    for (int i = 0; i < 3; ++i) {
      Irq d = take_irq();
      ASSERT_EQ(d.type, 1) << i;
      EXPECT_EQ(d.resp, Bytes{0x22});
      // Each INT1 reaches the CPU 5000 cycles after its sector.
      const uint64_t arrival = d.cycle - 5000;
      EXPECT_EQ(arrival - prev, (i == 0 ? c.first : c.period) + hold) << i;
      prev = arrival;
    }
    EXPECT_EQ(psx_cdrom_last_lba(), 7);
  }
}

TEST_F(CdromReads, SectorBytesThroughTheDataRegister) {
  setloc(10);
  command(0x06);
  take_irq();
  for (uint32_t lba = 10; lba < 13; ++lba) {
    wait_line2();
    ASSERT_EQ(irq_type(), 1);
    responses();
    EXPECT_EQ(status() & 0x40, 0) << "no data request yet";
    Bytes b = read_fifo(2048);
    EXPECT_TRUE(user_bytes_match(b, 0, lba)) << lba;
    EXPECT_EQ(status() & 0x40, 0) << "buffer exhausted";
    EXPECT_EQ(psx_cdrom_read_reg(0x1F801802), 0u);
    reg_write(0, 0x1F801803, 0x00);
    ack();
  }
  // Pause stops the read: its first response still has the reading bit, the
  // second has it cleared.
  command(0x09);
  EXPECT_EQ(take_irq().resp, Bytes{0x22});
  EXPECT_EQ(take_irq().resp, Bytes{0x02});
  CdromStateSnapshot s;
  psx_cdrom_get_state(&s);
  EXPECT_EQ(s.reading, 0);
  EXPECT_EQ(s.last_lba, 12);
}

TEST_F(CdromReads, WholeSectorModeWithRawAndCookedImages) {
  // Raw image: header, subheader, user data and error-correction bytes.
  setmode(0x20);
  setloc(3);
  command(0x1B);
  take_irq();
  wait_line2();
  EXPECT_EQ(psx_cdrom_dma_sector_words(), 585u);
  Bytes b = read_fifo(2340);
  EXPECT_EQ((Bytes{b[0], b[1], b[2], b[3]}), (Bytes{0x00, 0x02, 0x03, 0x02}));
  EXPECT_EQ(b[6], 0x08) << "subheader submode";
  EXPECT_TRUE(user_bytes_match(b, 12, 3));
  EXPECT_EQ(b[2339], 0xEC);

  // Cooked image: no raw sectors, so 2060 bytes with the BCD position and 2.
  Disc cooked(16, false);
  power_on(cooked.path.c_str());
  setmode(0x20);
  setloc(3);
  command(0x06);
  take_irq();
  wait_line2();
  EXPECT_EQ(psx_cdrom_dma_sector_words(), 515u);
  b = read_fifo(2060);
  EXPECT_EQ((Bytes{b[0], b[1], b[2], b[3], b[4], b[11]}), (Bytes{0x00, 0x02, 0x03, 0x02, 0, 0}));
  EXPECT_TRUE(user_bytes_match(b, 12, 3));
}

TEST_F(CdromReads, DmaWordsFromTheCurrentBuffer) {
  setloc(20);
  command(0x06);
  take_irq();
  wait_line2();
  EXPECT_EQ(psx_cdrom_dma_ready(), 0) << "request bit 7 clear";
  EXPECT_EQ(psx_cdrom_dma_read_word(), 0u);
  reg_write(0, 0x1F801803, 0x80);
  EXPECT_EQ(psx_cdrom_dma_sector_words(), 512u);
  for (uint32_t w = 0; w < 512; ++w) {
    ASSERT_EQ(psx_cdrom_dma_ready(), 1) << w;
    const uint32_t v = psx_cdrom_dma_read_word();
    const uint32_t want = pattern(20, 4 * w) | pattern(20, 4 * w + 1) << 8 | pattern(20, 4 * w + 2) << 16 |
                          uint32_t(pattern(20, 4 * w + 3)) << 24;
    ASSERT_EQ(v, want) << w;
  }
  EXPECT_EQ(psx_cdrom_dma_ready(), 0);
  EXPECT_EQ(psx_cdrom_dma_read_word(), 0u) << "nothing left";
  // Clearing request bit 7 rewinds the buffer.
  reg_write(0, 0x1F801803, 0x00);
  reg_write(0, 0x1F801803, 0x80);
  EXPECT_EQ(psx_cdrom_dma_read_word() & 0xFF, pattern(20, 0));
}

// A channel-3 transfer longer than a sector: the next sector arrives while
// INT1 is still flagged and the transfer simply continues into it.
TEST_F(CdromReads, DmaTransferContinuesIntoTheNextSector) {
  TempDir dir;
  const std::string bios = dir.file("bios.bin");
  std::ofstream(bios, std::ios::binary) << std::string(512 * 1024, '\0');
  psx_mem_init(bios.c_str());
  power_on(disc.path.c_str());
  psx_dma_reset();
  setloc(10);
  command(0x06);
  take_irq();
  wait_line2();  // INT1 of LBA 10 raised, left unacknowledged
  clear_line2();
  reg_write(0, 0x1F801803, 0x80);
  psx_dma_write_reg32(0x1F8010F0, psx_dma_read_reg(0x1F8010F0) | 0x8000);
  psx_dma_write_reg32(0x1F8010B0, 0x10000);
  psx_dma_write_reg32(0x1F8010B4, 1024);  // two sectors of words
  psx_dma_write_reg32(0x1F8010B8, 0x11000000);
  advance(20000);
  EXPECT_NE(psx_dma_read_reg(0x1F8010B8) & 0x01000000, 0u) << "waiting for the second sector";
  advance(451584);
  EXPECT_EQ(psx_dma_read_reg(0x1F8010B8) & 0x01000000, 0u) << "finished in the refilled buffer";
  const uint8_t* ram = psx_mem_ram();
  bool ok = true;
  for (uint32_t i = 0; i < 2048 && ok; ++i)
    ok = ram[0x10000 + i] == pattern(10, i) && ram[0x10000 + 2048 + i] == pattern(11, i);
  EXPECT_TRUE(ok);
  CdromStateSnapshot s;
  psx_cdrom_get_state(&s);
  EXPECT_EQ(s.int1_pended, 0u) << "no INT1 for a sector refilled under DMA";
  CdromTimingRecord r{};
  ASSERT_EQ(psx_cdrom_timing_record(int64_t(psx_cdrom_timing_record_count() - 1), &r), 1);
  EXPECT_EQ(r.lba, 11);
  EXPECT_EQ(r.flags & (kCdromTimingData | kCdromTimingDma), kCdromTimingData | kCdromTimingDma);
}

TEST_F(CdromReads, SectorArrivingBeforeTheAcknowledgeWaits) {
  setloc(30);
  command(0x06);
  take_irq();
  // First sector: INT1 raised but not acknowledged.
  wait_line2();
  clear_line2();
  const uint64_t first = now();
  // The next sector arrives one period later and must wait.
  advance(451584);
  CdromStateSnapshot s;
  psx_cdrom_get_state(&s);
  EXPECT_EQ(s.int1_pending_now, 1);
  EXPECT_EQ(s.int1_pended, 1u);
  EXPECT_FALSE(line2());
  // A third arrival replaces it: one INT1 lost.
  advance(451584);
  psx_cdrom_get_state(&s);
  EXPECT_EQ(s.int1_lost, 1u);
  EXPECT_EQ(s.int1_pended, 2u);
  (void)first;
  // The acknowledge schedules the waiting INT1 500 cycles later (set), and
  // it reaches the CPU 5000 cycles after that.
  const uint64_t t_ack = now();
  reg_write(1, 0x1F801803, 0x1F);
  Irq i = take_irq();
  EXPECT_EQ(i.type, 1);
  EXPECT_EQ(i.cycle - t_ack, 500u + 5000u);
  EXPECT_EQ(i.resp, Bytes{0x22}) << "status saved at arrival";
  Bytes b = read_fifo(2048);
  EXPECT_TRUE(user_bytes_match(b, 0, 32)) << "the newest sector";
  psx_cdrom_get_state(&s);
  EXPECT_EQ(s.int1_pending_now, 0);
}

TEST_F(CdromReads, AcceleratedReadsHoldForASlowConsumer) {
  psx_cdrom_set_disc_divisor(4);
  setloc(0);
  command(0x06);
  take_irq();
  wait_line2();  // first sector, not acknowledged
  clear_line2();
  // While the flag stays set the countdown holds for up to one real period.
  advance(451584 / 4 * 3);
  CdromStateSnapshot s;
  psx_cdrom_get_state(&s);
  EXPECT_GT(s.accel_consumer_waits, 0u);
  EXPECT_EQ(s.int1_pended, 0u) << "held, not delivered";
  // The warm-route report counts a route's own holds only: none here.
  char route[1024];
  psx_cdrom_warm_route_json(route, sizeof route);
  EXPECT_NE(std::string(route).find("\"consumer_waits\":0,\"consumer_wait_cycles\":0"), std::string::npos) << route;
  advance(451584 + 451584 / 4);
  psx_cdrom_get_state(&s);
  EXPECT_EQ(s.int1_pended, 1u) << "the hold ends after one real period";
}

TEST_F(CdromReads, NextEventQuery) {
  EXPECT_EQ(psx_cdrom_cycles_to_next_event(0xFF), 0xFFFFFFFFu) << "idle";
  setloc(0);
  command(0x06);
  const uint32_t take = psx_cdrom_cycles_to_next_event(0xFF);
  EXPECT_GE(take, 22000u) << "the drive takes the command on a later pass of its loop";
  EXPECT_LE(take, 166000u);
  EXPECT_EQ(psx_cdrom_cycles_to_next_event(0xFB), 0xFFFFFFFFu) << "CD-ROM line masked in I_MASK";
  const uint64_t taken = run_until_taken();
  EXPECT_EQ(psx_cdrom_cycles_to_next_event(0xFF), 5000u);
  EXPECT_EQ(take_irq().cycle, taken + 5000);
  EXPECT_EQ(psx_cdrom_cycles_to_next_event(0xFF), 903168u - 5000u);
  wait_line2();
  // Raised and waiting for the guest: no busy polling of the controller.
  EXPECT_EQ(psx_cdrom_cycles_to_next_event(0xFF), 451584u - 5000u);
}

TEST_F(CdromReads, TimingRecordsAndStatistics) {
  psx_cdrom_timing_reset();
  char json[2048];
  advance(1234);
  psx_cdrom_timing_json(json, sizeof json);
  EXPECT_NE(std::string(json).find("\"data_sectors\":0,"), std::string::npos) << json;
  EXPECT_NE(std::string(json).find("\"window_cycles\":1234,"), std::string::npos) << json;

  setloc(0);
  command(0x06);
  take_irq();
  for (int i = 0; i < 3; ++i) {
    wait_line2();
    ack();
  }
  const uint64_t n = psx_cdrom_timing_record_count();
  ASSERT_GE(n, 3u);
  CdromTimingRecord r{};
  ASSERT_EQ(psx_cdrom_timing_record(int64_t(n - 3), &r), 1);
  EXPECT_EQ(r.lba, 0);
  EXPECT_EQ(r.buffer, r.due);
  EXPECT_EQ(r.flags & (kCdromTimingData | kCdromTimingIrqArmed | kCdromTimingIntcSeen),
            kCdromTimingData | kCdromTimingIrqArmed | kCdromTimingIntcSeen);
  EXPECT_EQ(r.intc - r.buffer, 5000u);
  EXPECT_EQ(psx_cdrom_timing_record(-1, &r), 0);
  EXPECT_EQ(psx_cdrom_timing_record(int64_t(n), &r), 0);
  psx_cdrom_timing_json(json, sizeof json);
  const std::string j(json);
  EXPECT_NE(j.find("\"stream_starts\":1,"), std::string::npos) << j;
  EXPECT_NE(j.find("\"schedule_exact\":3,"), std::string::npos) << j;
  EXPECT_NE(j.find("\"exposure_delay_max\":5000,"), std::string::npos) << j;
  EXPECT_NE(j.find("\"read_start_cycles\":903168,"), std::string::npos) << j;

  // Old records fall out of the 4096-record window.
  psx_cdrom_set_disc_divisor(0);
  psx_cdrom_set_instant_max_per_frame(4096);
  const uint64_t before = psx_cdrom_timing_record_count();
  while (psx_cdrom_timing_record_count() < before + kCdromTimingCapacity + 2) {
    wait_line2();
    ack();
  }
  EXPECT_EQ(psx_cdrom_timing_record(int64_t(before), &r), 0) << "4097 or more behind the count";
  EXPECT_EQ(psx_cdrom_timing_record(int64_t(psx_cdrom_timing_record_count() - 1), &r), 1);
}

TEST_F(CdromReads, SectorDumpAndHistory) {
  psx_cdrom_sector_history_clear();
  setloc(7);
  command(0x06);
  take_irq();
  wait_line2();
  uint8_t buf[200];
  CdromSectorDumpInfo info{};
  EXPECT_EQ(psx_cdrom_sector_dump(2000, 100, buf, &info), 48u);
  EXPECT_EQ(buf[0], pattern(7, 2000));
  EXPECT_EQ(info.lba, 7);
  EXPECT_EQ(info.last_size, 2048);
  EXPECT_EQ(psx_cdrom_sector_dump(2048, 10, buf, nullptr), 0u);
  auto hist = std::make_unique<CdromSectorRecord[]>(kCdromSectorCapacity);
  ASSERT_EQ(psx_cdrom_sector_history(hist.get()), 1u);
  EXPECT_EQ(hist[0].lba, 7);
  EXPECT_EQ(hist[0].data_delivered, 1);
  EXPECT_EQ(hist[0].raw_mode, 2);
  EXPECT_EQ(hist[0].bytes[5], pattern(7, 5));
}

// Real-time audio sectors (file 1, channel 0) at LBA 5 and 6, the second
// with the end-of-file bit: which sectors reach the guest, and INT4.
TEST(CdromXaSectors, DataFifoFilterAndEndOfFile) {
  Disc disc(16, true, {{5, 0x64}, {6, 0xE4}});
  struct Case {
    const char* name;
    uint8_t mode;
    uint8_t filter_file;
    std::vector<uint8_t> types;  // interrupts for LBA 4..7
    bool reading_after;
  };
  const Case cases[] = {
      {"no XA: audio sectors are data, end of file gives INT4", 0x00, 1, {1, 1, 4, 1}, true},
      {"XA decoding with a matching filter", 0x48, 1, {1, 4, 1}, true},
      {"XA decoding with auto-pause stops at the end of file", 0x4A, 1, {1, 4}, false},
      {"filter alone keeps real-time audio out", 0x08, 1, {1, 4, 1}, true},
      {"filter rejecting the file: no end of file", 0x48, 2, {1, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    power_on(disc.path.c_str());
    command(0x0D, {c.filter_file, 0});
    take_irq();
    setmode(c.mode);
    setloc(4);
    const uint64_t t0 = command_taken(0x06);
    take_irq();
    std::vector<uint8_t> types;
    const uint64_t end = t0 + 2 * 451584 + 3 * 451584 + 10000;
    while (now() < end) {
      Irq i = take_irq(end - now());
      if (!i.cycle) break;
      types.push_back(i.type);
    }
    EXPECT_EQ(types, c.types);
    CdromStateSnapshot s;
    psx_cdrom_get_state(&s);
    EXPECT_EQ(s.reading != 0, c.reading_after);
  }
}

TEST(CdromLoading, ActiveWhileReadingAndShortlyAfter) {
  Disc disc(8);
  power_on(disc.path.c_str());
  EXPECT_EQ(psx_cdrom_loading_active(), 0);
  setloc(0);
  command(0x06);
  take_irq();
  EXPECT_EQ(psx_cdrom_loading_active(), 1);
  take_irq();
  command(0x09);
  take_irq();
  take_irq();
  EXPECT_EQ(psx_cdrom_loading_active(), 1) << "burst ended this frame";
  host_frame_number += 30;
  EXPECT_EQ(psx_cdrom_loading_active(), 1);
  host_frame_number += 1;
  EXPECT_EQ(psx_cdrom_loading_active(), 0);
}

TEST(CdromPlay, AudioTrackByNumberAndByPosition) {
  Disc disc(20, true, {}, 150);
  power_on(disc.path.c_str());
  command(0x13);
  EXPECT_EQ(take_irq().resp, (Bytes{0x02, 0x01, 0x02}));
  command(0x14, {0x02});
  EXPECT_EQ(take_irq().resp, (Bytes{0x02, 0x00, 0x02})) << "track 2 at 00:02:20";
  struct Case {
    const char* name;
    std::vector<uint8_t> setloc, play;
    uint8_t type;
    Bytes resp;
    bool playing;
  };
  const Case cases[] = {
      {"track 2 by number", {}, {0x02}, 3, {0x82}, true},
      {"track 1 is data", {}, {0x01}, 5, {0x03, 0x10}, false},
      {"track 3 does not exist", {}, {0x03}, 5, {0x03, 0x10}, false},
      {"position inside track 2", {0x00, 0x03, 0x00}, {}, 3, {0x82}, true},
      {"position inside the data track: no audio", {0x00, 0x02, 0x05}, {}, 3, {0x82}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    power_on(disc.path.c_str());
    if (!c.setloc.empty()) {
      command(0x02, {c.setloc[0], c.setloc[1], c.setloc[2]});
      take_irq();
    }
    if (c.play.empty())
      command(0x03);
    else
      command(0x03, {c.play[0]});
    Irq i = take_irq();
    EXPECT_EQ(i.type, c.type);
    EXPECT_EQ(i.resp, c.resp);
    command(0x11);  // GetlocP names the playing track
    EXPECT_EQ(take_irq().resp[0], c.playing ? 0x02 : 0x01);
  }
}

TEST(CdromSpeedSettings, ConfiguredDivisorAppliesAtGameEntry) {
  Disc disc(4);
  power_on(disc.path.c_str());
  psx_cdrom_set_disc_speed(0);
  psx_cdrom_init(nullptr);  // power-on keeps the configured divisor, runs at normal speed
  CdromStateSnapshot s;
  psx_cdrom_get_state(&s);
  EXPECT_EQ(s.divisor, 1);
  EXPECT_EQ(psx_cdrom_has_disc(), 1) << "null path keeps the disc";
  EXPECT_EQ(psx_cdrom_apply_disc_speed(), 0);
  const struct {
    int in, out;
  } budgets[] = {{-5, 1}, {1, 1}, {2, 2}, {4096, 4096}, {9999, 4096}};
  for (const auto& b : budgets) {
    psx_cdrom_set_instant_max_per_frame(b.in);
    EXPECT_EQ(psx_cdrom_instant_max_per_frame(), b.out) << b.in;
  }
}

}  // namespace
