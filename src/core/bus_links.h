// The observers and services other subsystems hang on guest memory (the
// table lives with the memory buffers, below the bus and the core's users). Each slot
// is null (or 0) while its subsystem is absent or inactive; the bus tests them
// as plain flags on its hot paths. The owning subsystem fills its slots when
// it starts (or arms/disarms a mode) and clears them when it stops.
#pragma once
#include <cstdint>

struct PsxCpuContext;

// A host view of guest memory handed to a render pass for one store.
struct PsxBusView {
  uint8_t* ram;
  uint32_t ram_size;
  uint8_t* scratchpad;
  uint32_t scratchpad_len;
  int cache_isolated;
  void (*mmio_write)(uint32_t address, uint32_t value, int width_bytes);
};

struct PsxBusLinks {
  // Execution core: Cause.IP2 refresh after I_STAT or I_MASK changed.
  void (*irq_update_cause)(void);
  // 1 once the game's executable has been entered.
  int (*game_entered)(void);

  // Memory trace of the dispatcher (its mode is psx_dispatch_trace_state).
  uint32_t (*trace_read)(uint32_t address, int width, uint32_t value);
  void (*trace_write)(uint32_t address, int width, uint32_t value);
  void (*trace_mark_io)(void);
  // Instruction-cache model: a store made while the cache is isolated.
  void (*icache_isolated_store)(uint32_t cache_control, uint32_t address, uint32_t value);

  // Overlay tier (a capture records while datashard_recording is set).
  void (*overlay_store_hook)(uint32_t address, uint32_t value);
  void (*datashard_note_read)(uint32_t address, uint32_t n);
  void (*datashard_note_write)(uint32_t address, uint32_t n);
  void (*datashard_poison_dma)(void);
  void (*overlay_bump_write_gen)(void);
  void (*overlay_check_self_modify)(uint32_t address, uint32_t width);
  void (*overlay_age_candidates)(void);

  // Precise-vertex shadow of guest memory.
  void (*pgxp_invalidate_word)(uint32_t folded_address);

  // Render passes.
  int (*render_pass_filter_store)(const PsxBusView* view, uint32_t address, uint32_t value, int width);
  int (*render_pass_device_read)(uint32_t address, int width);

  // Diagnostics: the CPU context registered with them, the record-frame read
  // log and the store watches.
  PsxCpuContext* diag_context;
  void (*record_frame_read)(uint32_t folded_address, uint32_t value);
  void (*parity_watch_write)(uint32_t folded_address, int width, uint32_t pc);
  void (*card_data_write)(uint32_t folded_address, uint32_t value, int width);
  // The debug server's trace rings, while armed: every guest RAM store
  // (folded address, the storing pc), every I/O register access, every
  // function entry the dispatcher sees and every function unit it finishes.
  void (*debug_ram_write)(uint32_t folded_address, uint32_t value, int width, uint32_t pc);
  void (*debug_io_access)(uint32_t address, uint32_t value, int width, int write);
  void (*debug_function_entry)(PsxCpuContext* ctx, uint32_t target);
  void (*debug_function_exit)(PsxCpuContext* ctx, uint32_t function);
  // A CPU store to RAM may carry another value (a remembered game option at
  // the store that initialises it): the value to store, given the one the
  // guest stores, its width and the store's pc. Null: none.
  uint32_t (*store_value_filter)(uint32_t folded_address, uint32_t value, int width, uint32_t pc);
};

extern PsxBusLinks psx_bus_links;
