// MDEC register file: the command/data word (0x1F801820) and the
// control/status word (0x1F801824), stored and read back. Decoding is not
// modelled here yet.
#include "bus/mdec.h"

namespace {
struct MdecState {
  uint32_t regs[2];
};
MdecState g_mdec;
}  // namespace

extern "C" {
void psx_mdec_init(void) { g_mdec.regs[0] = g_mdec.regs[1] = 0; }

uint32_t psx_mdec_read_reg(uint32_t address) {
  if (address < 0x1F801820u || address > 0x1F801827u) return 0;
  return g_mdec.regs[(address >> 2) & 1];
}

void psx_mdec_write_reg(uint32_t address, uint32_t value) {
  if (address < 0x1F801820u || address > 0x1F801827u) return;
  g_mdec.regs[(address >> 2) & 1] = value;
}
}
