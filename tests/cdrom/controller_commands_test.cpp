// CD-ROM controller commands as the guest sees them through the registers:
// first and second responses with their interrupts and delays, the command
// queue, the status and request registers, error answers and the trace and
// command rings.
#include <algorithm>
#include <memory>

#include "controller_fixture.h"

using namespace cdfx;

namespace {

using Bytes = std::vector<uint8_t>;

class CdromCommands : public ::testing::Test {
 protected:
  Disc disc{40};
  void SetUp() override { power_on(disc.path.c_str()); }
};

TEST_F(CdromCommands, FirstResponseRaisesLineTwo5000CyclesLater) {
  command(0x01);
  EXPECT_EQ(status() & 0x80, 0x80) << "busy until the drive takes the command";
  EXPECT_EQ(irq_type(), 0);
  EXPECT_EQ(status() & 0x20, 0) << "no response yet";
  const uint64_t t0 = run_until_taken();
  EXPECT_EQ(irq_type(), 3) << "the flag is set when the drive takes it";
  EXPECT_FALSE(line2());
  advance(4999);
  EXPECT_FALSE(line2());
  advance(1);
  EXPECT_TRUE(line2());
  EXPECT_EQ(now() - t0, 5000u);
  EXPECT_EQ(responses(), Bytes{0x02});
}

// The drive's processor takes a command on a later pass of its main loop:
// sooner with the motor stopped, later with it turning (and much later on
// an upkeep pass), Init after setting the drive up; the passes vary in
// length, so a run of the same command spreads over a range.
TEST(CdromTakeDelay, FollowsTheMotorAndTheCommand) {
  Disc disc{40};
  struct Case {
    const char* name;
    bool with_disc;
    uint8_t cmd;
    int divisor;
    uint64_t lo, hi, avg_lo, avg_hi;
  };
  const Case cases[] = {
      {"Nop, motor turning", true, 0x01, 1, 22000, 166000, 38000, 56000},
      {"Nop, motor stopped (no disc)", false, 0x01, 1, 17500, 37500, 20000, 28000},
      {"Init", true, 0x0A, 1, 63500, 88500, 70000, 82000},
      {"Nop at quadruple speed", true, 0x01, 4, 5500, 41500, 9500, 14000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    power_on(c.with_disc ? disc.path.c_str() : nullptr);
    psx_cdrom_set_disc_speed(c.divisor);
    psx_cdrom_apply_disc_speed();
    uint64_t lo = ~0ull, hi = 0, sum = 0;
    constexpr int kRuns = 64;
    for (int i = 0; i < kRuns; ++i) {
      command(c.cmd);
      const uint64_t t0 = now();
      const uint64_t d = run_until_taken() - t0;
      lo = std::min(lo, d);
      hi = std::max(hi, d);
      sum += d;
      EXPECT_EQ(take_irq().type, 3);
      if (c.cmd == 0x0A) EXPECT_EQ(take_irq().type, 2);
    }
    EXPECT_GE(lo, c.lo);
    EXPECT_LE(hi, c.hi);
    EXPECT_GT(hi - lo, (c.hi - c.lo) / 4) << "the passes vary";
    EXPECT_GE(sum / kRuns, c.avg_lo);
    EXPECT_LE(sum / kRuns, c.avg_hi);
  }
}

// Second responses: the delay after the first acknowledge and the bytes.
TEST_F(CdromCommands, SecondResponsesAndTheirDelays) {
  struct Case {
    const char* name;
    uint8_t cmd;
    std::vector<uint8_t> params;
    uint64_t delay;  // from the drive taking the command to the second flag
    uint8_t type;
    Bytes second;
  };
  const Case cases[] = {
      {"GetID", 0x1A, {}, 33868, 2, {0x02, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'A'}},
      {"Stop", 0x08, {}, 30000, 2, {0x00}},
      {"SeekL short", 0x15, {}, 2048, 2, {0x02}},
      {"Pause idle", 0x09, {}, 5000, 2, {0x02}},
      {"ReadTOC", 0x1E, {}, 30000000, 2, {0x02}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    power_on(disc.path.c_str());
    for (uint8_t p : c.params) reg_write(0, 0x1F801802, p);
    const uint64_t t0 = command_taken(c.cmd);
    Irq first = take_irq();
    EXPECT_EQ(first.type, 3);
    Irq second = take_irq();
    EXPECT_EQ(second.type, c.type);
    EXPECT_EQ(second.resp, c.second);
    // The flag is set at the due cycle, but not before the first interrupt
    // was acknowledged (here the moment it was raised, 5000 cycles after the
    // drive took the command), and reaches the CPU 5000 cycles later.
    EXPECT_EQ(second.cycle - t0, std::max<uint64_t>(c.delay, 5000) + 5000);
  }
}

TEST_F(CdromCommands, ImmediateAnswers) {
  struct Case {
    const char* name;
    uint8_t cmd;
    std::vector<uint8_t> params;
    uint8_t type;
    Bytes resp;
  };
  const Case cases[] = {
      {"Test 20h: controller version", 0x19, {0x20}, 3, {0x94, 0x09, 0x19, 0xC0}},
      {"Test other", 0x19, {0x04}, 3, {0x02}},
      {"GetTN", 0x13, {}, 3, {0x02, 0x01, 0x01}},
      {"GetTD lead-out (AAh): 40 sectors end at 00:02:40", 0x14, {0xAA}, 3, {0x02, 0x00, 0x02}},
      {"GetTD track 1", 0x14, {0x01}, 3, {0x02, 0x00, 0x02}},
      {"GetTD missing track", 0x14, {0x05}, 5, {0x03, 0x10}},
      {"Setmode / Getparam", 0x0F, {}, 3, {0x02, 0x00, 0x00, 0x00, 0x00}},
      {"Standby with the motor on", 0x07, {}, 5, {0x03, 0x20}},
      {"Play of the data track", 0x03, {0x01}, 5, {0x03, 0x10}},
      {"unknown command", 0x55, {}, 5, {0x03}},
      {"Setloc with two bytes changes nothing", 0x02, {0x00, 0x02}, 3, {0x02}},
      {"GetlocL before any sector header", 0x10, {}, 5, {0x03, 0x80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    power_on(disc.path.c_str());
    for (uint8_t p : c.params) reg_write(0, 0x1F801802, p);
    command(c.cmd);
    Irq i = take_irq();
    EXPECT_EQ(i.type, c.type);
    EXPECT_EQ(i.resp, c.resp);
  }
  EXPECT_EQ(psx_cdrom_setloc_lba(), -1);
}

TEST(CdromNoDisc, DiscCommandsAnswerNoDisc) {
  power_on(nullptr);
  struct Case {
    const char* name;
    uint8_t cmd;
    std::vector<uint8_t> params;
    Bytes first;
    uint8_t first_type;
  };
  const Case cases[] = {
      {"GetStat", 0x01, {}, {0x10}, 3},
      {"ReadN", 0x06, {}, {0x11}, 5},
      {"ReadS", 0x1B, {}, {0x11}, 5},
      {"Play", 0x03, {}, {0x11}, 5},
      {"GetTD", 0x14, {0x01}, {0x11, 0x80}, 5},
      {"SeekL", 0x15, {}, {0x15}, 5},
      {"GetTN", 0x13, {}, {0x10, 0x01, 0x01}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint8_t p : c.params) reg_write(0, 0x1F801802, p);
    command(c.cmd);
    Irq i = take_irq();
    EXPECT_EQ(i.type, c.first_type);
    EXPECT_EQ(i.resp, c.first);
  }
  // GetID: INT3 first, then INT5 with the ID error after 33868 cycles.
  const uint64_t t0 = command_taken(0x1A);
  EXPECT_EQ(take_irq().type, 3);
  Irq second = take_irq();
  EXPECT_EQ(second.type, 5);
  EXPECT_EQ(second.resp, (Bytes{0x18, 0x80}));
  EXPECT_EQ(second.cycle - t0, 33868u + 5000u);
  EXPECT_EQ(psx_cdrom_has_disc(), 0);
}

TEST_F(CdromCommands, ShellOpenReportsAndClosesTwoSecondsLater) {
  command(0x02, {0x00, 0x02, 0x05});
  take_irq();
  command(0x06);
  wait_line2();  // INT3 of ReadN still flagged when the lid opens
  const uint64_t opened = now();
  psx_cdrom_reinsert();
  EXPECT_EQ(psx_cdrom_has_disc(), 0);
  EXPECT_EQ(irq_type(), 3) << "the report waits for the acknowledge";
  ack();
  Irq report = take_irq();
  EXPECT_EQ(report.type, 5);
  EXPECT_EQ(report.resp, (Bytes{0x11, 0x08}));
  CdromStateSnapshot s;
  psx_cdrom_get_state(&s);
  EXPECT_EQ(s.reading, 0) << "opening stopped the read";
  command(0x06);
  EXPECT_EQ(take_irq().resp, Bytes{0x11}) << "no disc while open";
  advance(opened + 67737600 - now() - 1);
  EXPECT_EQ(psx_cdrom_has_disc(), 0);
  advance(1);
  EXPECT_EQ(psx_cdrom_has_disc(), 1);
  // GetStat reports the opened shell once after it closed.
  command(0x01);
  EXPECT_EQ(take_irq().resp, Bytes{0x12});
  command(0x01);
  EXPECT_EQ(take_irq().resp, Bytes{0x02});
}

TEST_F(CdromCommands, RegionTextComesBackInGetID) {
  psx_cdrom_set_region("SCEE");
  command(0x1A);
  take_irq();
  EXPECT_EQ(take_irq().resp, (Bytes{0x02, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'E'}));
  psx_cdrom_set_region("SCEA");
}

TEST_F(CdromCommands, CommandWrittenWhileFlaggedWaitsForTheAcknowledge) {
  command(0x01);
  wait_line2();
  // Setloc queued with its parameters while INT3 is still flagged.
  command(0x02, {0x00, 0x02, 0x10});
  EXPECT_EQ(status() & 0x80, 0x80) << "busy: a command is queued";
  EXPECT_EQ(status() & 0x18, 0x18) << "the parameter FIFO was taken by the queue";
  EXPECT_EQ(psx_cdrom_setloc_lba(), -1);
  const uint64_t t_ack = now();
  ack();
  EXPECT_EQ(status() & 0x80, 0x80) << "still busy: its wait for the drive starts with the acknowledge";
  EXPECT_GE(run_until_taken() - t_ack, 22000u);
  EXPECT_EQ(psx_cdrom_setloc_lba(), 10);
  EXPECT_EQ(take_irq().type, 3);
  // A later write overwrites the single queue slot.
  command(0x01);
  wait_line2();
  command(0x0B);
  command(0x19, {0x20});
  ack();
  EXPECT_EQ(take_irq().resp, (Bytes{0x94, 0x09, 0x19, 0xC0}));
}

TEST_F(CdromCommands, SecondResponseWaitsWhileAFlagIsSet) {
  command(0x1A);  // GetID
  wait_line2();
  clear_line2();
  advance(200000);  // second response due long ago, INT3 not acknowledged
  EXPECT_EQ(irq_type(), 3);
  EXPECT_FALSE(line2());
  const uint64_t t_ack = now();
  reg_write(1, 0x1F801803, 0x07);
  EXPECT_EQ(irq_type(), 2) << "given by the acknowledge";
  EXPECT_EQ(wait_line2() - t_ack, 5000u);
}

TEST_F(CdromCommands, NewCommandCancelsAnOutstandingSecondResponse) {
  command(0x0A);  // Init: second response 138,000 cycles or more later
  take_irq();
  command(0x01);
  take_irq();
  EXPECT_EQ(wait_line2(1000000), 0u) << "no INT2 after the cancel";
}

TEST_F(CdromCommands, MaskedInterruptStaysFlaggedUntilEnabled) {
  reg_write(1, 0x1F801802, 0x18);  // only bits 3-4: types 1-7 are all masked
  EXPECT_EQ(reg_read(0, 0x1F801803), 0x18);
  command_taken(0x01);
  advance(20000);
  EXPECT_FALSE(line2());
  EXPECT_EQ(irq_type(), 3);
  EXPECT_EQ(reg_read(1, 0x1F801803), 0xE3) << "flag reads with bits 5-7 set";
  reg_write(1, 0x1F801802, 0x1F);
  advance(1);
  EXPECT_TRUE(line2());
}

TEST_F(CdromCommands, StatusAndRequestRegisters) {
  EXPECT_EQ(status() & 0xF8, 0x18) << "empty parameter FIFO";
  reg_write(0, 0x1F801802, 1);
  EXPECT_EQ(status() & 0xF8, 0x10);
  for (int i = 1; i < 20; ++i) reg_write(0, 0x1F801802, uint8_t(i));  // pushes past 16 are ignored
  EXPECT_EQ(status() & 0x18, 0x00);
  // Acknowledge with bit 6 alone empties the parameter FIFO, the flag stays.
  command(0x01);
  wait_line2();
  reg_write(0, 0x1F801802, 1);
  reg_write(1, 0x1F801803, 0x40);
  EXPECT_EQ(status() & 0x18, 0x18);
  EXPECT_EQ(irq_type(), 3);
  EXPECT_EQ(status() & 0x20, 0x20) << "response waiting";
  EXPECT_EQ(responses(), Bytes{0x02});
  EXPECT_EQ(psx_cdrom_read_reg(0x1F801801), 0u) << "an exhausted response FIFO reads 0";
  // Index bits come back in the status register.
  for (int i = 0; i < 4; ++i) {
    psx_cdrom_write_reg(0x1F801800, 0xFC | i);
    EXPECT_EQ(status() & 3, i);
  }
  ack();
  // Request bit 7 without data: the data register reads 0, no data flag.
  reg_write(0, 0x1F801803, 0x80);
  EXPECT_EQ(status() & 0x40, 0);
  EXPECT_EQ(psx_cdrom_read_reg(0x1F801802), 0u);
  EXPECT_EQ(psx_cdrom_read_reg(0x1F801804), 0u);
  EXPECT_EQ(psx_cdrom_dma_sector_words(), 512u);
  command_taken(0x0E, {0x20});  // whole sectors
  EXPECT_EQ(psx_cdrom_dma_sector_words(), 585u);
}

TEST_F(CdromCommands, SetlocSeekAndPositions) {
  command(0x02, {0x00, 0x02, 0x20});  // 00:02:20 -> LBA 20
  EXPECT_EQ(take_irq().resp, Bytes{0x02});
  EXPECT_EQ(psx_cdrom_setloc_lba(), 20);
  const uint64_t t0 = command_taken(0x15);  // SeekL: long (20 sectors from nothing read)
  Irq first = take_irq();
  EXPECT_EQ(first.resp, Bytes{0x42}) << "seeking";
  Irq second = take_irq();
  EXPECT_EQ(second.resp, Bytes{0x02}) << "on target and paused: seek bit cleared, no read bit";
  EXPECT_EQ(second.cycle - t0, 1806336u + 5000u);
  command(0x11);  // GetlocP: head at 00:02:20
  EXPECT_EQ(take_irq().resp, (Bytes{0x01, 0x01, 0x00, 0x00, 0x20, 0x00, 0x02, 0x20}));
  command(0x10);  // GetlocL: the target's header and subheader, nothing read yet
  EXPECT_EQ(take_irq().resp, (Bytes{0x00, 0x02, 0x20, 0x02, 0x01, 0x00, 0x08, 0x00}));
  // Setloc one sector on: a short seek.
  command(0x02, {0x00, 0x02, 0x21});
  take_irq();
  const uint64_t t1 = command_taken(0x16);
  take_irq();
  EXPECT_EQ(take_irq().cycle - t1, 5000u + 5000u) << "2048 cycles: due before INT3 was acknowledged";
}

// Init answers a second time once the drive has settled: 138,000 to 600,000
// cycles after it was taken, most of them near the long end (a console
// averaged 476,000 over a run of Inits).
TEST_F(CdromCommands, InitSecondResponseSpreadsLikeTheConsole) {
  uint64_t lo = ~0ull, hi = 0, sum = 0;
  constexpr int kRuns = 64;
  for (int i = 0; i < kRuns; ++i) {
    const uint64_t t0 = command_taken(0x0A);
    EXPECT_EQ(take_irq().resp, Bytes{0x02});
    const Irq second = take_irq();
    ASSERT_EQ(second.type, 2);
    EXPECT_EQ(second.resp, Bytes{0x02});
    const uint64_t d = second.cycle - t0 - 5000;
    lo = std::min(lo, d);
    hi = std::max(hi, d);
    sum += d;
  }
  EXPECT_GE(lo, 138000u);
  EXPECT_LE(hi, 600000u);
  EXPECT_GT(hi - lo, 200000u) << "the delay varies";
  EXPECT_GT(sum / kRuns, 420000u);
  EXPECT_LT(sum / kRuns, 540000u);
}

// GetlocP after a seek reads the Q subchannel under the head: index 00 and a
// track time counting down to index 01 in a pregap, the track the head is
// in, AAh past the last track; a seek far past the lead-out stops the drive
// with a seek error and leaves no position to report.
TEST(CdromPositions, GetlocPFollowsTheHeadAndASeekPastTheDiscFails) {
  Disc disc{40, true, {}, 20};  // data track 01 at LBA 0, audio track 02 at 40, lead-out at 60
  power_on(disc.path.c_str());
  struct Case {
    const char* name;
    uint8_t mm, ss, ff;  // Setloc, whole disc
    Bytes getlocp;
  };
  const Case cases[] = {
      {"pregap of track 1", 0x00, 0x01, 0x68, {0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x01, 0x68}},
      {"track 1", 0x00, 0x02, 0x16, {0x01, 0x01, 0x00, 0x00, 0x16, 0x00, 0x02, 0x16}},
      {"track 2", 0x00, 0x02, 0x45, {0x02, 0x01, 0x00, 0x00, 0x05, 0x00, 0x02, 0x45}},
      {"lead-out", 0x00, 0x02, 0x62, {0xAA, 0x01, 0x00, 0x00, 0x02, 0x00, 0x02, 0x62}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    command(0x02, {c.mm, c.ss, c.ff});
    take_irq();
    command(0x16);
    EXPECT_EQ(take_irq().type, 3);
    EXPECT_EQ(take_irq().type, 2);
    command(0x11);
    const Irq p = take_irq();
    EXPECT_EQ(p.type, 3);
    EXPECT_EQ(p.resp, c.getlocp);
  }
  // Four minutes past the lead-out: 04:02:60 (LBA 60 + 18000).
  command(0x02, {0x04, 0x02, 0x60});
  take_irq();
  command(0x15);
  EXPECT_EQ(take_irq().resp, Bytes{0x42});
  const Irq lost = take_irq();
  EXPECT_EQ(lost.type, 5);
  EXPECT_EQ(lost.resp, (Bytes{0x04, 0x04})) << "seek error, motor stopped";
  for (uint8_t cmd : {uint8_t(0x10), uint8_t(0x11)}) {
    command(cmd);
    const Irq e = take_irq();
    EXPECT_EQ(e.type, 5) << int(cmd);
    EXPECT_EQ(e.resp, (Bytes{0x05, 0x80})) << int(cmd);
  }
  // A seek back onto the disc finds it again.
  command(0x02, {0x00, 0x02, 0x10});
  take_irq();
  command(0x15);
  take_irq();
  EXPECT_EQ(take_irq().resp, Bytes{0x02});
  command(0x10);
  EXPECT_EQ(take_irq().type, 3);
}

// ReadN seeks first: GetStat shows the seek bit until the first sector, the
// read bit from then on, and neither after Pause.
TEST_F(CdromCommands, ReadNSeeksBeforeItReads) {
  command(0x02, {0x00, 0x02, 0x10});
  take_irq();
  command(0x06);
  EXPECT_EQ(take_irq().resp, Bytes{0x42});
  command(0x01);
  EXPECT_EQ(take_irq().resp, Bytes{0x42});
  const Irq sector = take_irq();
  EXPECT_EQ(sector.type, 1);
  EXPECT_EQ(sector.resp, Bytes{0x22});
  command(0x09);
  EXPECT_EQ(take_irq().resp, Bytes{0x22}) << "the read it stops";
  const Irq paused = take_irq(10000000);
  EXPECT_EQ(paused.type, 2);
  EXPECT_EQ(paused.resp, Bytes{0x02});
}

TEST_F(CdromCommands, PauseDelayFollowsTheHeadPosition) {
  // A high LBA: the product passes 32 bits.
  command(0x02, {0x70, 0x00, 0x00});  // 70:00:00 -> LBA 314850
  take_irq();
  command(0x06);
  take_irq();
  const uint64_t t0 = command_taken(0x09);
  take_irq();
  const uint64_t lba = 314850;
  const uint64_t d = (lba * 42596 / 4500 + 1124584) << 1;
  Irq second = take_irq(d + 100000);
  EXPECT_EQ(second.type, 2);
  EXPECT_EQ(second.cycle - t0, d + 5000);
  EXPECT_EQ(second.resp[0] & 0x20, 0);
}

TEST_F(CdromCommands, TraceAndCommandRingsRecordAccesses) {
  psx_cdrom_trace_clear();
  psx_cdrom_command_history_clear();
  command(0x19, {0x20});
  take_irq();
  auto trace = std::make_unique<CdromTraceEntry[]>(kCdromTraceCapacity);
  const uint64_t n = psx_cdrom_trace_ring(trace.get());
  ASSERT_GT(n, 4u);
  std::string kinds;
  for (uint64_t s = 0; s < n; ++s) {
    const CdromTraceEntry& e = trace[s % kCdromTraceCapacity];
    EXPECT_EQ(e.seq, s);
    kinds += char(e.kind);
  }
  // Parameter write, command write, issue, interrupt set, raised.
  EXPECT_NE(kinds.find("WCI"), std::string::npos) << kinds;
  EXPECT_NE(kinds.find('F'), std::string::npos) << kinds;
  auto cmds = std::make_unique<CdromCommandRecord[]>(kCdromCommandCapacity);
  ASSERT_EQ(psx_cdrom_command_history(cmds.get()), 1u);
  EXPECT_EQ(cmds[0].kind, 'C');
  EXPECT_EQ(cmds[0].cmd, 0x19);
  EXPECT_EQ(cmds[0].param_count, 1);
  EXPECT_EQ(cmds[0].params[0], 0x20);
  EXPECT_EQ(cmds[0].response_count, 4);

  // The ring wraps: after 65537 entries slot 0 holds sequence 65536.
  psx_cdrom_trace_clear();
  for (uint32_t i = 0; i < kCdromTraceCapacity + 1; ++i) psx_cdrom_trace('R', 0x1F801800, i, 1);
  EXPECT_EQ(psx_cdrom_trace_ring(trace.get()), uint64_t(kCdromTraceCapacity) + 1);
  EXPECT_EQ(trace[0].seq, uint64_t(kCdromTraceCapacity));
  EXPECT_EQ(trace[0].val, kCdromTraceCapacity);
  EXPECT_EQ(trace[1].seq, 1u);
}

// With nothing to read the trace (tarnwheel without a debug server) the
// accesses, the passed reads and the controller's own events record
// nothing, while the command history goes on; armed again, they record.
TEST_F(CdromCommands, DisarmedTraceRecordsNothing) {
  struct Rearm {
    ~Rearm() { psx_cdrom_trace_set_armed(1); }
  } rearm;
  psx_cdrom_trace_clear();
  psx_cdrom_command_history_clear();
  psx_cdrom_trace_set_armed(0);
  command(0x19, {0x20});
  take_irq();
  ASSERT_EQ(psx_cdrom_reads_passed(0x1F801800u, 8), 1);
  EXPECT_EQ(psx_cdrom_trace_ring(nullptr), 0u);
  EXPECT_EQ(psx_cdrom_command_history(nullptr), 1u);
  psx_cdrom_trace_set_armed(1);
  ASSERT_EQ(psx_cdrom_reads_passed(0x1F801800u, 8), 1);
  EXPECT_EQ(psx_cdrom_trace_ring(nullptr), 8u);
  command(0x19, {0x20});
  take_irq();
  auto trace = std::make_unique<CdromTraceEntry[]>(kCdromTraceCapacity);
  const uint64_t n = psx_cdrom_trace_ring(trace.get());
  std::string kinds;
  for (uint64_t s = 8; s < n; ++s) kinds += char(trace[s % kCdromTraceCapacity].kind);
  EXPECT_NE(kinds.find("WCI"), std::string::npos) << kinds;
}

}  // namespace
