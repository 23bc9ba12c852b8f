// The cdaudiotest guest program (guest/cdaudiotest) run through the MIPS
// interpreter, the bus, the drive and the SPU: it plays an XA-ADPCM stream
// and a CD-DA track from a disc built here and checks what the SPU's CD
// capture buffers recorded. Its verdict comes back through the kernel's
// character-output calls, served by a small stub in low RAM.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "bus/dma.h"
#include "psx_runtime.h"
#include "support/guest_harness.h"
#include "xa_disc.h"

namespace {

// Every left sample 4096 (value 1, shift 12), every right sample -2048
// (value -1, shift 11), stereo.
std::vector<uint8_t> stereo_constant() {
  std::vector<xaenc::Unit> units(144);
  for (size_t i = 0; i < units.size(); ++i) {
    const bool right = i & 1;
    units[i].header = right ? 0x01 : 0x00;
    for (int8_t& n : units[i].nibbles) n = right ? -1 : 1;
  }
  return xaenc::sound_groups(units);
}

TEST(CdAudioGuestProgram, PlaysAnXaStreamAndACddaTrackThroughTheSpu) {
  const std::string exe = std::string(TW_BINARY_DIR) + "/guest/cdaudiotest/cdaudiotest.exe";
  if (!std::ifstream(exe)) GTEST_SKIP() << "guest programs not built: " << exe;

  const std::vector<uint8_t> groups = stereo_constant();
  std::vector<xadisc::XaSector> xa;
  for (uint32_t lba = 20; lba < 24; ++lba) xa.push_back({lba, 1, 1, uint8_t(lba == 23 ? 0xE4 : 0x64), 0x01, groups});
  xa.push_back({24, 1, 2, 0x64, 0x01, groups});  // another channel: filtered out
  xadisc::AudioDisc disc(30, xa, {30});

  ASSERT_TRUE(tw_test::power_on_bus());
  psx_dma_reset();
  psx_spu_init();
  audio_taps_reset();
  psx_cdrom_init(disc.path.c_str());
  ASSERT_EQ(psx_cdrom_has_disc(), 1) << disc.path;

  tw_test::GuestRun g;
  uint32_t entry = 0;
  ASSERT_TRUE(g.load(exe, &entry)) << exe;
  g.install_tty_stub();
  const std::string out = g.run(entry, 400'000'000, 0xFFFF);

  TW_EXPECT_GUEST_PASSED(out);

  // What reached the SPU's CD input: four stereo 37.8 kHz sectors (2352
  // frames each) and the 30 sectors of the track (588 frames each).
  EXPECT_EQ(audio_tap_frames(1), 4u * 2352 + 30u * 588);
}

}  // namespace
