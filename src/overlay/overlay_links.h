// What the capture store and the data shards need of the guest machine and
// the host frame. The overlay tier sits below the core, so the application
// hands these in (overlay_set_guest_links) before the guest runs; tests give
// their own. A missing entry reads as "nothing there" (null, 0).
#pragma once
#include <cstdint>

struct PsxCpuContext;

struct OverlayGuestLinks {
  // Guest RAM (8 MiB buffer), the bytes mapped (2 or 8 MiB), the mirror
  // mask, and the 1 KiB scratchpad.
  uint8_t* (*ram)(void);
  uint32_t (*ram_size)(void);
  uint32_t (*ram_mask)(void);
  uint8_t* (*scratchpad)(void);

  // Evidence bitmaps, one bit per RAM word (element phys >> 7, bit
  // (phys >> 2) & 31) over 8 MiB, null before first use: executed words,
  // dispatch entries (segment 0) and the entries reached through KUSEG (1),
  // KSEG0 (2) and KSEG1 (3); and one bit per 4 KiB page holding executed
  // words (64 elements).
  const uint32_t* (*executed_bits)(void);
  const uint32_t* (*executed_page_bits)(void);
  const uint32_t* (*entry_bits)(int segment);
  // Clears all evidence of [phys, phys + length) (whole pages), or of all
  // of RAM.
  void (*clear_evidence)(uint32_t phys, uint32_t length);
  void (*clear_all_evidence)(void);

  // The game was entered; the overlay region floor (0: none); the number of
  // u32 words of the dirty-page bitmap.
  int32_t (*game_entered)(void);
  uint32_t (*region_floor)(void);
  uint32_t (*dirty_word_count)(void);
  // A disc read in progress.
  int32_t (*cdrom_loading)(void);
  // Host frames so far; milliseconds of a monotonic clock.
  uint64_t (*frame_count)(void);
  uint64_t (*now_ms)(void);
  // Pressure counters: dispatches into code outside the translation, and
  // instructions interpreted.
  uint64_t (*dispatch_count)(void);
  uint64_t (*insn_count)(void);

  // Data-shard replay: a guest byte store, marking RAM dirty, the scheduler
  // clock, committing a batch of cycles, and an interrupt poll.
  void (*write8)(uint32_t address, uint32_t value);
  void (*mark_dirty)(uint32_t address, uint32_t length);
  uint64_t (*sched_now)(void);
  void (*commit_cycles)(PsxCpuContext* ctx, uint32_t cycles);
  void (*irq_poll)(PsxCpuContext* ctx, uint32_t resume_pc);
};

// Installs the links (copied; null clears them).
void overlay_set_guest_links(const OverlayGuestLinks* links);
const OverlayGuestLinks& overlay_guest_links(void);
