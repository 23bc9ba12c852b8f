// CD-ROM controller: the four byte-wide registers at 0x1F801800..0x1F801803,
// its cycle-driven step, and the words DMA channel 3 takes from the current
// sector buffer.
#pragma once
#include <cstdint>

extern "C" {
// Power-on reset; path may be null (keep the mounted disc).
void psx_cdrom_init(const char* path);

// Register access for 0x1F801800..0x1F801803 (other addresses read 0 and
// write nothing); one byte per access, only the low 8 bits are written.
uint32_t psx_cdrom_read_reg(uint32_t address);
void psx_cdrom_write_reg(uint32_t address, uint32_t value);

// Advances the controller by n cycles the scheduler has already counted.
void psx_cdrom_step(uint32_t cycles);
// Cycles until the controller needs a step; 0xFFFFFFFF when nothing is
// scheduled or when bit 2 of the interrupt mask is clear.
uint32_t psx_cdrom_cycles_to_next_event(uint32_t irq_mask);
// 1 while a data read runs or a read burst ended recently, else 0.
int32_t psx_cdrom_loading_active(void);

// DMA channel 3.
int psx_cdrom_dma_ready(void);
uint32_t psx_cdrom_dma_read_word(void);
uint32_t psx_cdrom_dma_sector_words(void);
// LBA of the last Setloc, -1 when none.
int32_t psx_cdrom_setloc_lba(void);
}
