// Disc roster and disc swap through the drive: the shell opens (INT5), the
// guest sees no disc for two seconds, then the new disc is read.
#include <gtest/gtest.h>

#include <string>

#include "cdrom/cdrom_roster.h"
#include "controller_fixture.h"

using namespace cdfx;

namespace {

// Two seconds at 33868800 cycles a second.
constexpr uint64_t kShell = 67737600;

TEST(DiscRoster, KeepsEightUsablePathsInOrder) {
  // The two lengths sit on either side of the limit: 1023 characters are kept, 1024 are not.
  const std::string too_long(1024, 'x'), longest(1023, 'y');
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("disc" + std::to_string(i + 1) + ".cue");
  std::vector<const char*> paths;
  for (const std::string& n : names) paths.push_back(n.c_str());
  paths[1] = nullptr;
  paths[2] = too_long.c_str();
  paths[3] = longest.c_str();
  // The null and the 1024-character path are skipped, the rest move up;
  // only the first eight entries of the list are looked at.
  psx_cdrom_set_disc_roster(paths.data(), int(paths.size()), 3);
  ASSERT_EQ(psx_cdrom_disc_count(), 6);
  EXPECT_STREQ(psx_cdrom_disc_path(1), "disc1.cue");
  EXPECT_EQ(std::string(psx_cdrom_disc_path(2)), longest);
  EXPECT_STREQ(psx_cdrom_disc_path(3), "disc5.cue");
  EXPECT_STREQ(psx_cdrom_disc_path(6), "disc8.cue");
  // The current number is stored as given and not adjusted for skipped entries, so 3 now means
  // disc5.cue.
  EXPECT_EQ(psx_cdrom_current_disc(), 3);
  // Disc numbers run from 1 to the count; a number outside that gives null.
  EXPECT_EQ(psx_cdrom_disc_path(0), nullptr);
  EXPECT_EQ(psx_cdrom_disc_path(7), nullptr);

  std::vector<const char*> all(10);
  for (int i = 0; i < 10; ++i) all[i] = names[i].c_str();
  psx_cdrom_set_disc_roster(all.data(), 10, 9);
  EXPECT_EQ(psx_cdrom_disc_count(), 8);
  EXPECT_EQ(psx_cdrom_current_disc(), 0) << "current beyond the stored count";
  // A reset of the drive keeps the game's discs.
  psx_cdrom_init(nullptr);
  EXPECT_EQ(psx_cdrom_disc_count(), 8);
  EXPECT_STREQ(psx_cdrom_disc_path(8), "disc8.cue");
  // A null list empties the roster even with a count of 3, and selecting a disc then fails.
  psx_cdrom_set_disc_roster(nullptr, 3, 1);
  EXPECT_EQ(psx_cdrom_disc_count(), 0);
  EXPECT_EQ(psx_cdrom_select_disc(1), 0);
}

// Reads one sector at lba with ReadN; returns its first byte or -1 on an error.
int read_first_byte(uint32_t lba) {
  // Setloc takes an absolute position in BCD minutes, seconds and frames, which is 150 frames
  // ahead of the LBA. Sector 60 becomes 210, or 00:02:60.
  const uint32_t a = lba + 150;
  command(0x02, {bcd(a / 4500), bcd((a / 75) % 60), bcd(a % 75)});
  take_irq();
  command(0x06);
  const Irq ack3 = take_irq();
  if (ack3.type != 3) return -1;
  // Allows four sector times at 75 sectors a second: 33868800 / 75 = 451584 cycles.
  const Irq data = take_irq(4 * 451584);
  if (data.type != 1) return -1;
  // Bit 7 asks for the sector data, which must happen before the data port is read on the next
  // line.
  reg_write(0, 0x1F801803, 0x80);
  const int b = reg_read(0, 0x1F801802);
  // Pause answers twice, first with INT3 and then with INT2. Both are taken so that no interrupt
  // is left for the next command of the caller.
  command(0x09);  // Pause
  take_irq();
  take_irq();
  return b;
}

TEST(DiscSwap, ShellOpensAndTheNewDiscIsReadAfterTheDelay) {
  // The sizes differ so that sector 60 exists only on the second disc. Reading it proves which
  // disc is in the drive.
  Disc a(40), b(80);
  power_on(a.path.c_str());
  const char* roster[] = {a.path.c_str(), b.path.c_str()};
  psx_cdrom_set_disc_roster(roster, 2, 1);
  const uint32_t leadout_a = psx_cdrom_disc_leadout();
  EXPECT_EQ(leadout_a, 40u);
  EXPECT_NE(read_first_byte(60), pattern(60, 0)) << "disc 1 has no sector 60";

  const uint64_t swap_cycle = now();
  ASSERT_EQ(psx_cdrom_select_disc(2), 1);
  // The current number changes at once, while the drive reports no disc until the shell closes.
  EXPECT_EQ(psx_cdrom_current_disc(), 2);
  const Irq shell = take_irq();
  EXPECT_EQ(shell.type, 5);
  // 0x11 is the shell-open bit 0x10 with the error bit 0x01; 0x08 is the error code for an opened
  // shell.
  EXPECT_EQ(shell.resp, (std::vector<uint8_t>{0x11, 0x08}));
  EXPECT_EQ(psx_cdrom_has_disc(), 0);
  command(0x06);
  EXPECT_EQ(take_irq().type, 5) << "no reads while the shell is open";

  // Counts from the swap itself, so the cycles already spent on the interrupts above do not
  // lengthen the wait.
  advance(swap_cycle + kShell - now());
  EXPECT_EQ(psx_cdrom_has_disc(), 1);
  EXPECT_EQ(psx_cdrom_disc_leadout(), 80u);
  command(0x01);
  Irq stat = take_irq();
  EXPECT_EQ(stat.resp.at(0), 0x12) << "motor on, shell-opened bit until this GetStat";
  command(0x01);
  stat = take_irq();
  EXPECT_EQ(stat.resp.at(0), 0x02);
  EXPECT_EQ(read_first_byte(60), pattern(60, 0)) << "the new disc's sector";
}

TEST(DiscSwap, ReinsertReportWaitsForTheAcknowledge) {
  Disc a(40);
  power_on(a.path.c_str());
  // The INT3 of this GetStat is deliberately left unacknowledged, so the shell's INT5 has to queue
  // behind it.
  command(0x01);
  ASSERT_TRUE(wait_line2());
  ASSERT_EQ(irq_type(), 3);
  const uint64_t opened = now();
  psx_cdrom_reinsert();
  EXPECT_EQ(irq_type(), 3) << "INT3 still flagged";
  responses();
  ack();
  const Irq shell = take_irq();
  EXPECT_EQ(shell.type, 5);
  EXPECT_EQ(shell.resp, (std::vector<uint8_t>{0x11, 0x08}));
  // The shell still closes two seconds after it opened.
  advance(opened + kShell - 1 - now());
  // One cycle before the deadline there is still no disc; the next cycle brings it. The late INT5
  // does not move the deadline.
  EXPECT_EQ(psx_cdrom_has_disc(), 0);
  advance(1);
  EXPECT_EQ(psx_cdrom_has_disc(), 1);
}

TEST(DiscSwap, SwapToTheCurrentDiscReopensIt) {
  Disc a(40);
  power_on(a.path.c_str());
  const char* roster[] = {a.path.c_str()};
  psx_cdrom_set_disc_roster(roster, 1, 1);
  ASSERT_EQ(psx_cdrom_select_disc(1), 1);
  EXPECT_EQ(take_irq().type, 5);
  // Some cycles have already passed since the swap, so a full period from here is sure to reach
  // the closing.
  advance(kShell);
  EXPECT_EQ(psx_cdrom_has_disc(), 1);
  EXPECT_EQ(read_first_byte(7), pattern(7, 0));
}

TEST(DiscSwap, BadPathLeavesAnEmptyDriveWithAMessage) {
  Disc a(40);
  TempDir dir;
  const std::string missing = dir.file("missing.cue");
  power_on(a.path.c_str());
  const char* roster[] = {a.path.c_str(), missing.c_str()};
  psx_cdrom_set_disc_roster(roster, 2, 1);
  // A number outside the roster is refused before the drive is touched, unlike the valid number
  // with an unreadable path below, which empties the drive.
  EXPECT_EQ(psx_cdrom_select_disc(3), 0) << "no third disc";
  EXPECT_EQ(psx_cdrom_has_disc(), 1) << "a bad index changes nothing";

  testing::internal::CaptureStderr();
  EXPECT_EQ(psx_cdrom_select_disc(2), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("missing.cue"), std::string::npos) << err;
  EXPECT_EQ(psx_cdrom_current_disc(), 0);
  EXPECT_EQ(take_irq().type, 5);
  advance(kShell);
  EXPECT_EQ(psx_cdrom_disc_leadout(), 0u);
  EXPECT_EQ(psx_cdrom_disc_track_count(), 0);
  command(0x01);
  // The shell time has run out by now, so the bit is set because the drive is empty. The mask
  // leaves the other status bits unchecked.
  EXPECT_EQ(take_irq().resp.at(0) & 0x10, 0x10) << "no disc: shell bit";
  command(0x06);
  EXPECT_EQ(take_irq().type, 5) << "reads fail without a disc";
  // Swapping back works.
  ASSERT_EQ(psx_cdrom_select_disc(1), 1);
  // Takes the INT5 of the shell opening, so that the read below starts with no interrupt pending.
  take_irq();
  advance(kShell);
  EXPECT_EQ(read_first_byte(3), pattern(3, 0));
}

}  // namespace
