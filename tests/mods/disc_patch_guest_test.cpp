// The discpatch guest program (guest/discpatch) run through the interpreter,
// the bus and the CD-ROM controller with its disc mounted and a mod plan
// installed that patches the file it reads: a user-data write, a raw-sector
// write and an overlay across the file's two sectors. The program checks
// every byte it takes from the drive against the patched text.
#include <fstream>

#include "bus/dma.h"
#include "cdrom/cdrom.h"
#include "disc_layer_fixture.h"
#include "psx_runtime.h"
#include "support/guest_harness.h"

using namespace disclayer_test;

namespace {

std::string built(const char* name) { return std::string(TW_BINARY_DIR) + "/guest/discpatch/" + name; }

TEST(DiscPatchGuest, ReadsThePatchedFileThroughTheDrive) {
  const std::string exe = built("discpatch.exe"), cue = built("discpatch.cue");
  if (!std::ifstream(exe) || !std::ifstream(cue)) GTEST_SKIP() << "guest programs not built: " << exe;
  register_test_plugin();

  const uint32_t lba = file_lba(cue, "PATCHME.TXT");
  ASSERT_NE(lba, 0u);
  DiscImage img;
  ASSERT_TRUE(img.open(cue));
  std::string stock(4096, '\0');
  ASSERT_TRUE(img.read_sector(lba, reinterpret_cast<uint8_t*>(&stock[0])));
  ASSERT_TRUE(img.read_sector(lba + 1, reinterpret_cast<uint8_t*>(&stock[2048])));
  img.close();

  ModsWithDisc mods;
  mods.add_patch("disc_user", uint64_t{lba} * 2048, stock.substr(0, 8), "MODDED:0");
  mods.add_patch("disc_raw", uint64_t{lba + 1} * 2352 + 24 + 16, stock.substr(2048 + 16, 8), "RAWFORM!");
  mods.add_overlay("disc_user", uint64_t{lba} * 2048 + 2044, "OVERLAYS", stock.substr(2044, 8));
  std::string error;
  ASSERT_TRUE(mods.launch(cue, &error)) << error;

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
  EXPECT_NE(out.find("read with the mod's bytes"), std::string::npos) << out;
  EXPECT_EQ(mod_disc_plan_disabled(), 0);

  // Mods reading the file see what the game saw.
  std::vector<uint8_t> bytes;
  int32_t at = 0;
  uint32_t size = 0;
  ASSERT_TRUE(mod_disc_load_file("\\patchme.txt;1", 0, &bytes, &at, &size, &error)) << error;
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "MODDED:0");
  EXPECT_EQ(std::string(bytes.begin() + 2044, bytes.begin() + 2052), "OVERLAYS");
  EXPECT_EQ(std::string(bytes.begin() + 2064, bytes.begin() + 2072), "RAWFORM!");
  mod_disc_layer_reset();
}

}  // namespace
