// The cdtest guest program (guest/cdtest) run instruction by instruction
// through the MIPS interpreter and the memory bus with its disc mounted: it
// drives the drive as a BIOS does (Init, GetStat, GetID, GetTN, GetTD,
// Setloc, SeekL, ReadN, ReadS, GetlocL, Pause, Stop, Setmode) and checks the
// bytes of a file against the text it knows. Its verdict comes back through
// the kernel's character-output calls, served by a small stub in low RAM.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "bus/dma.h"
#include "cdrom/cdrom.h"
#include "cdrom/cdrom_diag.h"
#include "psx_runtime.h"
#include "support/guest_harness.h"

namespace {

std::string built(const char* name) { return std::string(TW_BINARY_DIR) + "/guest/cdtest/" + name; }

TEST(CdromGuestProgram, DrivesTheDriveAndReadsAFileFromDisc) {
  const std::string exe = built("cdtest.exe"), cue = built("cdtest.cue");
  if (!std::ifstream(exe) || !std::ifstream(cue)) GTEST_SKIP() << "guest programs not built: " << exe;

  ASSERT_TRUE(tw_test::power_on_bus());
  psx_dma_reset();
  psx_cdrom_init(cue.c_str());
  ASSERT_EQ(psx_cdrom_has_disc(), 1) << cue;
  psx_cdrom_set_region("SCEA");

  tw_test::GuestRun g;
  uint32_t entry = 0;
  ASSERT_TRUE(g.load(exe, &entry)) << exe;
  g.install_tty_stub();
  const std::string out = g.run(entry, 400'000'000, 0xFFFF);

  TW_EXPECT_GUEST_PASSED(out);

  // The controller saw the sectors the program asked for.
  CdromStateSnapshot s;
  psx_cdrom_get_state(&s);
  EXPECT_EQ(s.reading, 0);
  EXPECT_EQ(s.int1_lost, 0u) << "the program acknowledged every sector in time";
  EXPECT_GE(psx_cdrom_dataready_fires(), 11u);
}

}  // namespace
