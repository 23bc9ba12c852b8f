// DMA register file: MADR, BCR and CHCR of channels 0..6 and DPCR/DICR,
// stored and read back. Transfers, channel timing and the interrupt logic
// of DICR are not modelled here yet.
#include "bus/dma.h"

namespace {
struct DmaState {
  uint32_t regs[32];  // (address - 0x1F801080) / 4
};
DmaState g_dma;

inline uint32_t index_of(uint32_t address) { return (address - 0x1F801080u) >> 2 & 31u; }
}  // namespace

extern "C" {
PsxDmaSourceContext psx_dma_source = {0, -1, 0, 0, 0};

void psx_dma_reset(void) {
  for (uint32_t& r : g_dma.regs) r = 0;
  g_dma.regs[index_of(0x1F8010F0u)] = 0x07654321u;  // DPCR power-on priorities
  psx_dma_source = PsxDmaSourceContext{0, -1, 0, 0, 0};
}

uint32_t psx_dma_read_reg(uint32_t address) {
  if (address < 0x1F801080u || address > 0x1F8010FFu) return 0;
  return g_dma.regs[index_of(address)];
}

void psx_dma_write_reg32(uint32_t address, uint32_t value) {
  psx_dma_write_reg(address, value, 0xFFFFFFFFu);
}

void psx_dma_write_reg(uint32_t address, uint32_t value, uint32_t lane_mask) {
  if (address < 0x1F801080u || address > 0x1F8010FFu) return;
  uint32_t& r = g_dma.regs[index_of(address)];
  r = (r & ~lane_mask) | (value & lane_mask);
}
}
