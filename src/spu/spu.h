// SPU register window and data port. This build keeps the registers and
// SPU RAM only: values are stored and read back, no sound is produced yet.
#pragma once
#include <cstdint>

extern "C" {
void psx_spu_init(void);
// 16-bit registers 0x1F801C00..0x1F801DFF and the current-volume window
// 0x1F801E00..0x1F801E5F; 0 for other addresses.
uint32_t psx_spu_read_reg(uint32_t address);
// Writes the low 16 bits to the halfword at address (0x1F801C00..0x1F801DFF).
void psx_spu_write_reg(uint32_t address, uint32_t value);
// Current SPUCNT (bit 6: SPU interrupt enable).
uint32_t psx_spu_control(void);
// DMA channel 4: one word to / from SPU RAM at the transfer address, which
// then advances by 4 and wraps at 512 KiB.
void psx_spu_dma_write(uint32_t word);
uint32_t psx_spu_dma_read(void);
}
