// DMA controller: seven channels of MADR/BCR/CHCR at 0x1F801080 + 16 * n,
// DPCR (0x1F8010F0) and DICR (0x1F8010F4), the transfer engine behind them
// (scheduler slot PSX_SCHED_SLOT_DMA) and its checkpoint blob. Channels:
// 0 MDEC in, 1 MDEC out, 2 GPU, 3 CD-ROM, 4 SPU, 5 PIO, 6 ordering-table
// clear. The linked-list walk of channel 2 is in dma_list.h, diagnostic
// records in dma_diag.h.
#pragma once
#include <cstddef>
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

struct PsxDmaCdromSource;

// The overlay capture store's view of DMA into RAM: the bytes a transfer is
// about to overwrite, then the bytes it loaded. The overlay tier fills it
// when it attaches (overlay_attach_console); null slots while it is absent.
struct PsxDmaCaptureLinks {
  void (*preserve_outgoing)(uint32_t address, uint32_t length);
  void (*note_load)(uint32_t address, uint32_t length, const void* host);
};
extern PsxDmaCaptureLinks psx_dma_capture_links;

extern "C" {
extern PsxDmaSourceContext psx_dma_source;

// Power-on state of registers, transfers and rings (not the CD read log);
// also fills the scheduler's DMA slot.
void psx_dma_reset(void);
// Word-aligned register read (bit 31 of DICR computed).
uint32_t psx_dma_read_reg(uint32_t address);
void psx_dma_write_reg32(uint32_t address, uint32_t value);
// Partial write: value already shifted into its byte lanes, lane mask m.
void psx_dma_write_reg(uint32_t address, uint32_t value, uint32_t lane_mask);

void psx_dma_start(uint32_t channel);
void psx_dma_complete(uint32_t channel);
void psx_dma_channel_stopped(uint32_t channel);
uint32_t psx_dma_dicr(void);
uint32_t psx_dma_dpcr(void);

// Scheduler side.
void psx_dma_advance(uint32_t cycles);
uint32_t psx_dma_cycles_to_step(void);
uint32_t psx_dma_cycles_to_done(uint32_t i_mask);
uint32_t psx_dma_cycles_to_irq(uint32_t i_mask);
bool psx_dma_cdrom_pending(void);

// Writes a block into guest RAM as a DMA would (mod host). Misaligned
// requests fail; answers whether the range lies inside RAM.
bool psx_dma_host_block_write(uint32_t address, const void* data, uint32_t length, int32_t source);
// The sector source of channel 3: the CD-ROM controller unless replaced
// (tests hand in canned sectors); null restores the controller. stale_word
// is what the data FIFO gives with nothing unread; refill_coming answers
// whether a later sector can still reach the FIFO (a read is running). A
// source without them gives 0 and no refill.
struct PsxDmaCdromSource {
  int (*ready)(void);
  uint32_t (*read_word)(void);
  uint32_t (*sector_words)(void);
  int32_t (*setloc_lba)(void);
  uint32_t (*stale_word)(void);
  int (*refill_coming)(void);
};
void psx_dma_set_cdrom_source(const PsxDmaCdromSource* source);
// CD read log (never cleared by reset).
uint32_t psx_dma_xfer_log_count(void);
uint32_t psx_dma_xfer_log_get(uint32_t index, int32_t* source, uint32_t* address, uint32_t* length);

// Checkpoint: 253 bytes; load validates first and changes nothing when it
// refuses.
uint32_t psx_dma_state_size(void);
void psx_dma_state_save(uint8_t* buffer);
bool psx_dma_state_load(const uint8_t* buffer, size_t size);
}
