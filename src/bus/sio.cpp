// Serial port 0 register file (data, status, mode, control, baud at
// 0x1F801040..0x1F80105F), stored and read back per halfword lane. The pad
// and memory-card protocols and the byte timing are not modelled here yet.
#include "bus/sio.h"

namespace {
struct SioState {
  uint32_t regs[8];  // (address - 0x1F801040) / 4
};
SioState g_sio;
}  // namespace

extern "C" {
void psx_sio_reset(void) {
  for (uint32_t& r : g_sio.regs) r = 0;
}

uint32_t psx_sio_read_reg(uint32_t address) {
  if (address < 0x1F801040u || address > 0x1F80105Fu) return 0;
  uint32_t word = g_sio.regs[(address - 0x1F801040u) >> 2];
  return (address & 2) ? word >> 16 : word;
}

void psx_sio_write_reg(uint32_t address, uint32_t value) {
  if (address < 0x1F801040u || address > 0x1F80105Fu) return;
  uint32_t& r = g_sio.regs[(address - 0x1F801040u) >> 2];
  if (address & 2)
    r = (r & 0xFFFFu) | (value << 16);
  else
    r = value;
}

void psx_sio_irq_tick(int) {}
void psx_sio_card_note_imask(uint32_t, uint32_t) {}
}
