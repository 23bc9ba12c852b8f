// The controller's save-state payload: saved at one cycle and loaded at
// another, the drive carries on as it would have; bad payloads are refused
// with the drive untouched.
#include <gtest/gtest.h>

#include <cstring>

#include "cdrom/cdrom_state.h"
#include "xa_disc.h"

using namespace cdfx;

namespace {

constexpr uint64_t kSector = 451584;

std::vector<uint8_t> save() {
  std::vector<uint8_t> b(psx_cdrom_state_size());
  psx_cdrom_state_save(b.data());
  return b;
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

TEST(CdromState, SizeIsFixed) { EXPECT_EQ(psx_cdrom_state_size(), 4935u); }

TEST(CdromState, SecondResponseKeepsItsDistanceAcrossALoadAtAnotherCycle) {
  Disc disc(40);
  power_on(disc.path.c_str());
  command(0x1A);  // GetID: INT3 now, INT2 33868 cycles later
  const Irq first = take_irq();
  ASSERT_EQ(first.type, 3);
  const uint64_t command_cycle = first.cycle - 5000;
  advance(command_cycle + 33868 - 1000 - now());  // 1000 cycles before the second response is due
  const std::vector<uint8_t> state = save();
  const Irq reference = take_irq();
  ASSERT_EQ(reference.type, 2);
  const uint64_t reference_delay = reference.cycle - (command_cycle + 33868 - 1000);

  power_on(disc.path.c_str());
  advance(7654321);
  const uint64_t load_cycle = now();
  ASSERT_EQ(psx_cdrom_state_load(state.data(), state.size()), 1);
  const Irq again = take_irq();
  EXPECT_EQ(again.type, 2);
  EXPECT_EQ(again.resp, reference.resp);
  EXPECT_EQ(again.cycle - load_cycle, reference_delay) << "1000 cycles to the response plus the interrupt delay";
}

// A command the drive has not taken yet keeps the rest of its wait; one
// written while a flag was set waits for the acknowledge again. A state
// written before the wait was kept (its bytes zero) has the command run at
// once.
TEST(CdromState, QueuedCommandKeepsItsWaitAcrossALoad) {
  Disc disc(40);
  power_on(disc.path.c_str());
  command(0x01);
  advance(5000);
  const std::vector<uint8_t> state = save();
  const uint64_t saved = now();
  const uint64_t rest = run_until_taken() - saved;
  ASSERT_GT(rest, 10000u);

  power_on(disc.path.c_str());
  advance(7654321);
  uint64_t load_cycle = now();
  ASSERT_EQ(psx_cdrom_state_load(state.data(), state.size()), 1);
  EXPECT_EQ(status() & 0x80, 0x80) << "still waiting for the drive";
  EXPECT_EQ(run_until_taken() - load_cycle, rest);
  EXPECT_EQ(take_irq().resp, std::vector<uint8_t>{0x02});

  std::vector<uint8_t> older = state;
  std::memset(&older[4765], 0, 16);  // the wait and the loop's seed
  power_on(disc.path.c_str());
  advance(1000);
  load_cycle = now();
  ASSERT_EQ(psx_cdrom_state_load(older.data(), older.size()), 1);
  EXPECT_LE(run_until_taken() - load_cycle, 1u);
  EXPECT_EQ(take_irq().resp, std::vector<uint8_t>{0x02});

  // Written while INT3 was flagged: its wait starts with the acknowledge.
  command(0x01);
  wait_line2();
  command(0x0B);
  const std::vector<uint8_t> flagged = save();
  power_on(disc.path.c_str());
  ASSERT_EQ(psx_cdrom_state_load(flagged.data(), flagged.size()), 1);
  advance(500000);
  EXPECT_EQ(status() & 0x80, 0x80);
  ack();
  const uint64_t t_ack = now();
  EXPECT_GE(run_until_taken() - t_ack, 22000u);
  EXPECT_EQ(irq_type(), 3);
}

TEST(CdromState, ReadInProgressResumesWithTheSameSectorsAndTiming) {
  Disc disc(40);
  power_on(disc.path.c_str());
  command(0x02, {0x00, 0x02, 0x05});  // LBA 5
  ASSERT_EQ(take_irq().type, 3);
  command(0x06);
  ASSERT_EQ(take_irq().type, 3);
  const Irq data = take_irq();
  ASSERT_EQ(data.type, 1);
  reg_write(0, 0x1F801803, 0x80);  // want data
  uint8_t head[10];
  for (uint8_t& b : head) b = reg_read(0, 0x1F801802);
  EXPECT_EQ(head[0], pattern(5, 0));
  advance(1234);
  const uint64_t saved_at = now();
  const std::vector<uint8_t> state = save();

  // What the drive does from here, relative to the save.
  auto follow = [](uint64_t origin) {
    std::vector<uint64_t> out;
    out.push_back(reg_read(0, 0x1F801802));  // the next byte of the current sector
    for (int k = 0; k < 3; ++k) {
      const Irq i = take_irq(4 * kSector);
      out.push_back(i.type);
      out.push_back(i.cycle - origin);
      reg_write(0, 0x1F801803, 0x80);
      out.push_back(reg_read(0, 0x1F801802));
    }
    return out;
  };
  const std::vector<uint64_t> reference = follow(saved_at);
  EXPECT_EQ(reference[0], pattern(5, 10));

  power_on(disc.path.c_str());
  advance(3 * kSector + 17);
  const uint64_t load_cycle = now();
  ASSERT_EQ(psx_cdrom_state_load(state.data(), state.size()), 1);
  EXPECT_EQ(follow(load_cycle), reference);
  // Saving again right after a load gives the same payload.
  power_on(disc.path.c_str());
  ASSERT_EQ(psx_cdrom_state_load(state.data(), state.size()), 1);
  EXPECT_EQ(save(), state);
}

TEST(CdromState, CddaPlayResumesWithTheSameReportsAndTrackEnd) {
  xadisc::AudioDisc disc(30, {}, {25});
  xadisc::power_on(disc.path);
  command(0x0E, {0x04});
  ASSERT_EQ(take_irq().type, 3);
  command(0x03, {0x02});
  ASSERT_EQ(take_irq().type, 3);
  ASSERT_EQ(take_irq(2 * kSector).type, 1);  // the report of the first sector
  advance(3 * kSector + 999);
  const uint64_t saved_at = now();
  const std::vector<uint8_t> state = save();

  auto follow = [](uint64_t origin) {
    std::vector<uint64_t> out;
    for (int k = 0; k < 3; ++k) {
      const Irq i = take_irq(30 * kSector);
      out.push_back(i.type);
      out.push_back(i.cycle - origin);
      out.insert(out.end(), i.resp.begin(), i.resp.end());
    }
    return out;
  };
  const std::vector<uint64_t> reference = follow(saved_at);
  ASSERT_EQ(reference.size(), 2u + 8 + 2 + 8 + 2 + 1) << "two reports, then INT4";

  xadisc::power_on(disc.path);
  advance(5 * kSector + 3);
  const uint64_t load_cycle = now();
  ASSERT_EQ(psx_cdrom_state_load(state.data(), state.size()), 1);
  EXPECT_EQ(follow(load_cycle), reference);
}

TEST(CdromState, ShellOpenAtSaveReopensForTwoSecondsWhenADiscIsMounted) {
  Disc disc(40);
  power_on(disc.path.c_str());
  psx_cdrom_reinsert();
  const Irq report = take_irq();
  ASSERT_EQ(report.type, 5);
  const std::vector<uint8_t> state = save();
  EXPECT_EQ(state[1], 0x11) << "status while the shell is open";

  power_on(disc.path.c_str());
  advance(1000);
  const uint64_t load_cycle = now();
  ASSERT_EQ(psx_cdrom_state_load(state.data(), state.size()), 1);
  EXPECT_EQ(psx_cdrom_has_disc(), 0);
  advance(load_cycle + 67737600 - 1 - now());
  EXPECT_EQ(psx_cdrom_has_disc(), 0);
  advance(2);
  EXPECT_EQ(psx_cdrom_has_disc(), 1);
  command(0x01);
  const Irq stat = take_irq();
  EXPECT_EQ(stat.resp.at(0) & 0x10, 0x10) << "the opened shell is reported once";

  power_on(nullptr);  // no disc
  ASSERT_EQ(psx_cdrom_state_load(state.data(), state.size()), 1);
  command(0x01);
  EXPECT_EQ(take_irq(10000000).type, 3) << "no shell report pending without a disc";
}

TEST(CdromState, BadPayloadsAreRefusedAndChangeNothing) {
  Disc disc(40);
  power_on(disc.path.c_str());
  command(0x1E);  // ReadTOC leaves a second response outstanding
  ASSERT_EQ(take_irq().type, 3);
  const std::vector<uint8_t> good = save();

  struct Case {
    const char* name;
    size_t offset;  // 0xFFFF: change the size instead
    uint32_t value;
    size_t size;
  } cases[] = {
      {"one byte short", 0xFFFF, 0, 4934},
      {"one byte long", 0xFFFF, 0, 4936},
      {"parameter count past its FIFO", 37, 17, 4935},
      {"negative parameter count", 37, 0xFFFFFFFFu, 4935},
      {"response count past its FIFO", 61, 17, 4935},
      {"response read position past the count", 57, 5, 4935},
      {"sector buffer size past the buffer", 2413, 2341, 4935},
      {"sector buffer position past its size", 2405, 2049, 4935},
      {"last sector size past the buffer", 4761, 4000, 4935},
      {"queued parameter count past its array", 4925, 40, 4935},
      {"register bank index past 3", 0, 4, 4935},
      {"read position seconds past 59", 4811, 60, 4935},
      {"read position minutes far past a disc", 4807, 0x7FFFFFFFu, 4935},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bad = good;
    if (c.offset == 0xFFFF) {
      bad.resize(c.size);
    } else {
      put32(bad, 2413, 2048);  // a plausible buffer to start from
      put32(bad, c.offset, c.value);
    }
    advance(100);
    const std::vector<uint8_t> before = save();
    EXPECT_EQ(psx_cdrom_state_load(bad.data(), bad.size()), 0);
    EXPECT_EQ(save(), before);
  }
  EXPECT_EQ(psx_cdrom_state_load(nullptr, 4935), 0);
  // The drive still answers the outstanding ReadTOC.
  EXPECT_EQ(take_irq(40000000).type, 2);
}

}  // namespace
