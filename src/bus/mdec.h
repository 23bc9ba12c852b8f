// MDEC (macroblock decoder): command/data port 0x1F801820 and
// control/status 0x1F801824.
#pragma once
#include <cstdint>

extern "C" {
void psx_mdec_init(void);
uint32_t psx_mdec_read_reg(uint32_t address);
void psx_mdec_write_reg(uint32_t address, uint32_t value);
}
