// Serial port 0 (pads and memory cards): registers 0x1F801040..0x1F80105F.
#pragma once
#include <cstdint>

extern "C" {
void psx_sio_reset(void);
uint32_t psx_sio_read_reg(uint32_t address);
void psx_sio_write_reg(uint32_t address, uint32_t value);
// Counts a pending serial-port interrupt delay down by one I_STAT poll.
void psx_sio_irq_tick(int cycles);
// I_MASK changed from old_mask to new_mask (memory-card transaction tracing).
void psx_sio_card_note_imask(uint32_t old_mask, uint32_t new_mask);
}
