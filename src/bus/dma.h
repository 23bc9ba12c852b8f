// DMA controller registers 0x1F801080..0x1F8010FF (seven channels of MADR,
// BCR and CHCR, then DPCR and DICR) and the record of the transfer that is
// moving words right now.
#pragma once
#include <cstdint>

// The DMA transfer moving words right now; the store handlers read it to tell
// DMA writes from CPU stores.
struct PsxDmaSourceContext {
  int32_t depth;       // > 0 while DMA code moves words (nests)
  int32_t source;      // channel 0..6, 3 for a host block write, -1 otherwise
  uint32_t address;    // RAM address of the word being moved (or MADR at start)
  uint32_t length;     // the channel's BCR (or a host block's word count)
  uint32_t initiator_pc;
};

extern "C" {
extern PsxDmaSourceContext psx_dma_source;

void psx_dma_reset(void);
uint32_t psx_dma_read_reg(uint32_t address);
void psx_dma_write_reg32(uint32_t address, uint32_t value);
// Partial write: value already shifted into its byte lanes, lane mask m.
void psx_dma_write_reg(uint32_t address, uint32_t value, uint32_t lane_mask);
}
