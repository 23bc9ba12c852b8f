// Root counters 0..2: counter, mode and target at 0x1F801100..0x1F80112F.
#pragma once
#include <cstdint>

extern "C" {
void psx_timer_reset(void);
uint32_t psx_timer_read_reg(uint32_t address);
void psx_timer_write_reg(uint32_t address, uint32_t value);
}
