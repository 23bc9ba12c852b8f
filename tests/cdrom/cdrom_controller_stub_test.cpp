// The register stand-in the bus links against until the controller exists:
// writes are kept per index and read back, nothing is ever scheduled.
#include "cdrom/cdrom.h"

#include <gtest/gtest.h>

namespace {

TEST(CdromRegisterStandIn, RegistersReadBackPerIndex) {
    psx_cdrom_init(nullptr);
    for (uint32_t index = 0; index < 4; ++index) {
        psx_cdrom_write_reg(0x1F801800, index);
        // Bit 8 is set in each value written, so the later read of index * 16 + reg shows that
        // just the low byte is kept: index 2, reg 3 writes 0x123 and reads back 0x23.
        for (uint32_t reg = 1; reg < 4; ++reg) psx_cdrom_write_reg(0x1F801800 + reg, 0x100 | (index * 16 + reg));
    }
    for (uint32_t index = 0; index < 4; ++index) {
        // The upper six bits are set on purpose and must not come back: 0xFE selects bank 2 and
        // reads as 2.
        psx_cdrom_write_reg(0x1F801800, 0xFC | index);
        EXPECT_EQ(psx_cdrom_read_reg(0x1F801800), index);
        for (uint32_t reg = 1; reg < 4; ++reg)
            EXPECT_EQ(psx_cdrom_read_reg(0x1F801800 + reg), index * 16 + reg) << index << "/" << reg;
    }
    psx_cdrom_write_reg(0x1F801804, 0x55);
    EXPECT_EQ(psx_cdrom_read_reg(0x1F801804), 0u);
    EXPECT_EQ(psx_cdrom_read_reg(0x1F8017FF), 0u);
    psx_cdrom_step(1000000);
    EXPECT_EQ(psx_cdrom_cycles_to_next_event(0xFF), 0xFFFFFFFFu);
    EXPECT_EQ(psx_cdrom_loading_active(), 0);
    EXPECT_EQ(psx_cdrom_dma_ready(), 0);
    EXPECT_EQ(psx_cdrom_dma_read_word(), 0u);
    EXPECT_EQ(psx_cdrom_dma_sector_words(), 512u);
    EXPECT_EQ(psx_cdrom_setloc_lba(), -1);
    // A second init clears the banks: index 1, register 1 held 17 from the loops above and now
    // reads 0.
    psx_cdrom_init(nullptr);
    psx_cdrom_write_reg(0x1F801800, 1);
    EXPECT_EQ(psx_cdrom_read_reg(0x1F801801), 0u);
}

} // namespace
