// Shared between the DMA files only: the module's one state record and the
// services of later subsystems it calls when they are present.
#pragma once
#include <cstdint>

#include "bus/dma.h"
#include "bus/dma_diag.h"
#include "bus/dma_list.h"

namespace dma_detail {

struct Channel {
  uint32_t madr, bcr, chcr;
};
struct MdecChannel {
  uint8_t active, started;
  uint32_t total, remaining, credit;
  // Words that move without the MDEC's request: a start with the trigger
  // bit (CHCR bit 28) forces the whole burst, or the first block in sync
  // mode 1 (kept in the checkpoint's reserved word).
  uint32_t forced;
};
struct CdromTransfer {
  uint8_t active;
  uint32_t total, remaining, credit, start_address;
  uint8_t stale;  // started with nothing in the data FIFO and no sector since
};
struct Countdown {
  uint8_t active;
  uint32_t words, cycles;
};
struct XferLogEntry {
  int32_t source;
  uint32_t address, length;
};
constexpr uint32_t kXferLogRing = 65536;

struct DmaState {
  Channel ch[7];
  uint32_t dpcr, dicr;
  uint32_t initiator_pc[7];
  // Channels started (CHCR bit 24) while their DPCR enable bit was clear:
  // each starts when DPCR enables it (bit n for channel n).
  uint8_t waiting;
  MdecChannel mdec[2];
  CdromTransfer cd;
  Countdown countdown[7];
  PsxGpuListWalker walker;
  // The CPU is held for the walk: its steps up to the next one that may be
  // seen beyond the GPU are a single event.
  uint8_t walk_held;
  // The cycle of the step the last look-ahead of the held walk stopped at:
  // the walk takes its steps cycle by cycle and the list does not change
  // while the CPU is held, so until that cycle the step stays where it is.
  uint8_t quiet_valid;
  uint64_t quiet_end;

  // Diagnostic rings: allocated on first use.
  PsxDmaTraceRecord* trace;
  uint64_t trace_total;
  PsxDmaCdromHistoryRecord* history;
  uint64_t history_total;
  bool history_open;
  PsxDmaCdromHistoryRecord open_record;
  XferLogEntry* xfer_log;  // survives reset
  uint32_t xfer_total;
  uint16_t xfer_head;

  PsxDmaListStats list;
  uint64_t walk_start_cycle;
  uint32_t walk_polls;
  PsxDmaHoldTotals hold;
  PsxDmaHoldRecord* hold_ring;
};
extern DmaState g;

constexpr uint32_t kRegBase = 0x1F801080u;
constexpr uint32_t kDpcr = 0x1F8010F0u;
constexpr uint32_t kDicr = 0x1F8010F4u;
constexpr uint32_t kBusy = 0x01000000u;

inline bool enabled(uint32_t ch) { return (g.dpcr >> (4 * ch + 3)) & 1u; }
inline bool busy(uint32_t ch) { return (g.ch[ch].chcr & kBusy) != 0; }
// RAM address of a channel: word-aligned, inside RAM.
uint32_t ram_addr(uint32_t address);
// Word count by the common rule (channel 3's BCR of 0 not included).
uint32_t word_count(uint32_t ch);
uint32_t dicr_read();
// Words in the current sector of channel 3's source.
uint32_t cd_sector_words();
uint32_t current_pc();
uint32_t frame();

// Per-channel half of a start (trigger: CHCR bit 28 was set), the stop, the
// walker's start and cancel.
void start_transfer(uint32_t ch, bool trigger);
void stop_transfer(uint32_t ch);
// Steps the walk looks ahead for its next event while the CPU is held.
constexpr uint32_t kQuietSteps = 1024;
// psx_dma_gpu_list_quiet_cycles of the held walk at psx_cycle_count (the
// devices' time), its stop kept until it is reached.
uint32_t held_quiet_cycles();
void list_start();
void list_cancel();
void list_note_chcr_read();
// Sets the CPU's RAM wait for a list that never ends: channel 2 still busy
// and enabled after its walk gave up on a looping list (0 otherwise).
void update_bus_contention();
void clear_transfers();
void clear_list_stats();
}  // namespace dma_detail
