// Draw-distance clamp sites: table limits and order, look-up by pc and
// instruction word, and the clamp of the source register.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/draw_clamp.h"

namespace {

// Exercises the clamp's site table and its on/off switch, which outlive a single test, so the
// fixture empties the table and turns the switch off after each one. A test installs sites, then
// looks them up by pc and instruction word or applies them to a local register array. The alias
// search needs no sites: it is driven by small accept callbacks.
class DrawClampTest : public ::testing::Test {
 protected:
  void TearDown() override {
    psx_interp_drawdist_set_sites(nullptr, 0);
    psx_interp_drawdist_enable(0);
  }
};

TEST_F(DrawClampTest, KeepsTheFirst256InGivenOrderThenSorts) {
  // Descending addresses: the first 256 given are the highest 256.
  std::vector<PsxDrawDistSite> list;
  // The word records the position in the list: entry i has word 0x1000 + i and address slot 299 -
  // i. Keeping entries 0 to 255 therefore leaves slots 299 down to 44, and slot 43, word 0x1000 +
  // 256, is the first one dropped.
  for (uint32_t i = 0; i < 300; ++i) list.push_back({0x80100000u + (299 - i) * 4, 0x1000u + i, 2, 100});
  testing::internal::CaptureStderr();
  EXPECT_EQ(psx_interp_drawdist_set_sites(list.data(), 300), 256u);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "tarnwheel: [[draw_distance.clamp]] lists 300 sites; keeping the first 256\n");
  EXPECT_EQ(psx_interp_drawdist_count(), 256u);
  // Kept: the highest 256 addresses, found by physical and virtual pc alike.
  EXPECT_NE(psx_interp_drawdist_find(0x80100000u + 299 * 4, 0x1000u), nullptr);
  EXPECT_NE(psx_interp_drawdist_find(0x00100000u + 44 * 4, 0x1000u + 255), nullptr);
  EXPECT_EQ(psx_interp_drawdist_find(0x80100000u + 43 * 4, 0x1000u + 256), nullptr);
  // Stored addresses are physical.
  const PsxDrawDistSite* s = psx_interp_drawdist_find(0xA0100000u + 100 * 4, 0x1000u + 199);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->address, 0x00100000u + 100 * 4);
}

TEST_F(DrawClampTest, EmptyOrNullListStoresNoneAndDeactivates) {
  PsxDrawDistSite one{0x80010000u, 0x2402FFFFu, 5, 10};
  psx_interp_drawdist_enable(1);
  EXPECT_EQ(psx_interp_drawdist_set_sites(&one, 1), 1u);
  EXPECT_EQ(psx_interp_drawdist_active, 1);
  EXPECT_EQ(psx_interp_drawdist_set_sites(&one, 0), 0u);
  EXPECT_EQ(psx_interp_drawdist_active, 0);
  EXPECT_EQ(psx_interp_drawdist_set_sites(&one, -3), 0u);
  EXPECT_EQ(psx_interp_drawdist_set_sites(nullptr, 5), 0u);
  EXPECT_EQ(psx_interp_drawdist_active, 0);
  // The switch is separate from the table: emptying the table clears the active flag but leaves
  // the switch on.
  EXPECT_EQ(psx_interp_drawdist_enabled(), 1);
}

struct ApplyCase {
  const char* name;
  int32_t enabled;
  uint32_t pc, word;
  uint32_t reg_value;
  int32_t lowered;
  uint32_t after;
};

TEST_F(DrawClampTest, ClampsOnlyMatchingSitesAboveTheMaximum) {
  const uint32_t kWord = 0x0085102Au;  // slt v0, a0, a1
  PsxDrawDistSite sites[] = {
      {0x80040010u, kWord, 5, 4000},
      {0x80040010u, kWord, 6, 1},  // same address: only the first is found
      {0x00040020u, kWord, 5, -10},
  };
  ASSERT_EQ(psx_interp_drawdist_set_sites(sites, 3), 3u);
  // The comparison is signed: 0xFFFFFF00 is -256 and stays under 4000, while 0 is above -10 and
  // becomes 0xFFFFFFF6.
  const ApplyCase cases[] = {
      {"above the maximum", 1, 0x80040010u, kWord, 9000, 1, 4000},
      {"KSEG1 alias of the site", 1, 0xA0040010u, kWord, 9000, 1, 4000},
      {"at the maximum", 1, 0x80040010u, kWord, 4000, 0, 4000},
      {"below (negative is below, signed)", 1, 0x80040010u, kWord, 0xFFFFFF00u, 0, 0xFFFFFF00u},
      {"code no longer matches", 1, 0x80040010u, kWord + 1, 9000, 0, 9000},
      {"no site at pc", 1, 0x80040014u, kWord, 9000, 0, 9000},
      {"switched off", 0, 0x80040010u, kWord, 9000, 0, 9000},
      {"negative maximum", 1, 0x80040020u, kWord, 0, 1, static_cast<uint32_t>(-10)},
  };
  for (const ApplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    psx_interp_drawdist_enable(c.enabled);
    uint32_t gpr[32] = {};
    gpr[5] = c.reg_value;
    // Register 6 starts above the maximum of 1 in the duplicate site, so it would change if that
    // second entry were ever applied.
    gpr[6] = 77;
    EXPECT_EQ(psx_interp_drawdist_apply(gpr, c.pc, c.word), c.lowered);
    EXPECT_EQ(gpr[5], c.after);
    EXPECT_EQ(gpr[6], 77u);
  }
}

int32_t accept_kseg1(uint32_t a) { return a >= 0xA0000000u ? 1 : 0; }
int32_t accept_physical(uint32_t a) { return a < 0x20000000u ? 1 : 0; }
int32_t accept_none(uint32_t) { return 0; }

TEST_F(DrawClampTest, AliasTriesPhysicalThenKseg0ThenKseg1) {
  EXPECT_EQ(psx_interp_drawdist_alias(0x80012345u, accept_physical), 0x00012345u);
  // A physical pc is not offered as itself first; its KSEG0 alias is.
  EXPECT_EQ(psx_interp_drawdist_alias(0x00012345u, accept_physical), 0u);
  // The KSEG0 candidate 0x80012345 is below 0xA0000000 and is refused, so the search goes on to
  // KSEG1. When nothing is accepted the result is 0.
  EXPECT_EQ(psx_interp_drawdist_alias(0x00012345u, accept_kseg1), 0xA0012345u);
  EXPECT_EQ(psx_interp_drawdist_alias(0x80012345u, accept_none), 0u);
}

}  // namespace
