// Display-list prescan. When a GPU linked-list DMA starts, the UI squash of
// widescreen projection frames looks ahead through the list for the HUD's
// primitives. This build renders 4:3 only (no projection frames, so the
// squash is never on): the prescan finds no items, and with nothing recorded
// the DMA walker's observers have nothing to compare or drop.
#include "gpu/gpu.h"

extern "C" {
int32_t psx_gpu_dma_list_prescan(uint32_t) { return 0; }
void psx_gpu_dma_list_invalidate(uint32_t, uint32_t) {}
void psx_gpu_dma_list_check_packet(uint32_t, uint32_t) {}
}
