// Linked-list walk of DMA channel 2: a small state machine that sends a
// display list from RAM to GP0 one header or payload word per cycle, through
// a table of hooks.
#pragma once
#include <cstdint>

struct PsxGpuListWalker {
  uint8_t active;
  uint8_t phase;    // 1 read the next header, 2 begin a packet, 3 deliver payload words
  uint8_t deliver;  // the packet hook accepted the current packet
  uint8_t ended;    // the node limit stopped the walk
  uint32_t start_address, current_address;
  uint32_t next_address;  // 24-bit link of the current node; 0x00FFFFFF ends the list
  uint32_t word_count, word_index;
  uint32_t wait;  // cycles until the next step
  uint32_t nodes, node_limit, steps;
  uint32_t empty_nodes;  // -1 at the start, +1 per header without words
};

// The walker's operations; ctx is passed first to each. read32 is required,
// the others may be null (untranslated addresses, every packet delivered).
struct PsxDmaHooks {
  uint32_t (*addr)(void* ctx, uint32_t address);
  uint32_t (*read32)(void* ctx, uint32_t address);
  void (*node)(void* ctx, uint32_t address, uint32_t header);
  int (*packet)(void* ctx, uint32_t address, uint32_t word_count);
  void (*word)(void* ctx, uint32_t address, uint32_t word);
  void (*done)(void* ctx, int stopped_by_limit);
};

extern "C" {
void psx_dma_gpu_list_begin(PsxGpuListWalker* w, uint32_t address, uint32_t limit);
void psx_dma_gpu_list_clear(PsxGpuListWalker* w);
uint32_t psx_dma_gpu_list_wait(const PsxGpuListWalker* w);
void psx_dma_gpu_list_step(PsxGpuListWalker* w, uint32_t budget, const PsxDmaHooks* hooks, void* ctx);
// Cycles from now through the next step of channel 2's walk w whose effects
// may reach beyond the GPU's drawing state, looking at most max_steps steps
// ahead: a payload word whose top byte is 1Fh (it may be the interrupt
// request), the step that ends the walk (it completes the channel) and any
// step outside RAM. The list is read as it stands in RAM, unobserved. The
// walk's wait when it is not active.
uint32_t psx_dma_gpu_list_quiet_cycles(const PsxGpuListWalker* w, uint32_t max_steps);
// While the CPU is held for channel 2's walk, the steps up to the next one
// psx_dma_gpu_list_quiet_cycles stops at run as one scheduler event (1, the
// default), or every step is an event of its own (0).
extern int32_t psx_dma_held_walk_batches;
// A walk of channel 2 is running (render passes wait for it).
bool psx_dma_gpu_list_active(void);
// The channel's own walker and hooks.
const PsxGpuListWalker* psx_dma_gpu_walker(void);
const PsxDmaHooks* psx_dma_gpu_hooks(void);
}
