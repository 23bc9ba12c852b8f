// DMA records for the debug server: the register trace ring, the CD-ROM
// transfer history, linked-list and CPU-hold statistics and the channel
// summary.
#pragma once
#include <cstdint>

struct PsxDmaTraceRecord {
  uint64_t seq;
  uint32_t frame;
  uint32_t kind;  // 0x57 DICR write, 0x53 start, 0x43 completion
  uint32_t ch;    // 0xFFFFFFFF for a DICR write
  uint32_t words, reg, value, mask;
  uint32_t madr, bcr, chcr, dpcr;
  uint32_t dicr_before, dicr_after, i_stat_before, i_stat_after;
  uint32_t func, pc;
};
constexpr uint32_t kPsxDmaTraceRing = 16384;

struct PsxDmaCdromHistoryRecord {
  uint64_t seq;
  uint32_t frame_start, frame_end, start_addr, final_addr, requested_words, moved_words;
  uint32_t bcr, chcr, dpcr, dicr_start, dicr_end, i_stat_start, i_stat_end, func, pc;
  int32_t lba, sector_size, sector_read_pos_start, sector_read_pos_end;
  uint8_t mode, sector_available_start, sector_available_end, completed;
  uint8_t first_count, last_count;
  uint32_t first_words[16], last_words[16];
};
constexpr uint32_t kPsxDmaCdromHistoryRing = 8192;

struct PsxDmaListCancel {
  uint32_t pc, chcr, nodes, words, cycles, polls;
};
struct PsxDmaListStats {
  uint64_t starts, starts_dropped, completes, cancels;
  uint32_t nodes_last, nodes_max, words_last, words_max;
  uint64_t cycles_last, cycles_max;
  uint8_t active;
  uint64_t reads_total, reads_in_walk;
  uint32_t initiator_pc;
  uint32_t cancel_ring_count;
  PsxDmaListCancel cancel_ring[8];
};

struct PsxDmaHoldTotals {
  uint64_t count, held_cycles, host_us, words, steps, exc_count, exc_held_cycles, exc_host_us;
};
struct PsxDmaHoldRecord {
  uint64_t seq, cycle;
  uint32_t held_cycles, words, steps, host_us, frame, kick_pc, madr;
  uint8_t in_exc, still_active;
};
constexpr uint32_t kPsxDmaHoldRing = 4096;

struct PsxDmaChannelInfo {
  uint32_t madr, bcr, chcr;
  uint8_t active;
  uint32_t remaining, cycles;
};
struct PsxDmaStateInfo {
  uint32_t dpcr, dicr;
  PsxDmaChannelInfo ch[7];
  PsxDmaListStats gpu_ot;
};

extern "C" {
// The ring (null before the first record) and the total ever written; a
// record is valid when its seq equals the number asked for.
uint64_t psx_dma_trace_ring(const PsxDmaTraceRecord** out_ring);
void psx_dma_trace_clear(void);
uint64_t psx_dma_cdrom_history_ring(const PsxDmaCdromHistoryRecord** out_ring);
void psx_dma_cdrom_history_clear(void);
void psx_dma_hold_stats(PsxDmaHoldTotals* out_totals, const PsxDmaHoldRecord** out_ring);
void psx_dma_state_fill(PsxDmaStateInfo* out);
}
