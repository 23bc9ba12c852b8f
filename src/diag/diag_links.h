// What the diagnostic rings read from the modules above them. The
// diagnostics lie below the console core, so the rings never name the core,
// the bus, the GPU or the application: the application fills this table once
// at start-up (diag_set_ring_links). An empty slot answers 0 (no cycle, no
// pc, no overlay call, no display) and a missing action does nothing.
#pragma once
#include <cstdint>

struct PsxCpuContext;

// The displayed area as the widescreen engine reports it, in this order:
// x, y, width, height, frame lines, y offset, y crop, centring offset,
// 24-bit flag, disabled flag.
struct DiagDisplayInfo {
  uint32_t x, y, width, height, frame_lines, y_offset, y_crop, centring, is_24bit, disabled;
};

struct DiagRingLinks {
  // Host frame counter (the frame stamp of every ring record).
  uint64_t (*frame)(void);
  // Guest cycle now (the scheduler's clock).
  uint64_t (*cycle)(void);
  uint32_t (*last_store_pc)(void);
  uint32_t (*current_func)(void);
  // Guest address of the native overlay call under way (0 when none), and
  // the native pc in progress for the phase sampler's hot table.
  uint32_t (*overlay_call_pc)(void);
  uint32_t (*overlay_native_pc)(void);
  uint32_t (*i_stat)(void);
  uint32_t (*i_mask)(void);
  // 1 while the runtime dispatcher or a precise slice runs.
  int32_t (*dispatch_active)(void);
  // What the emulation thread executes: 1 interpreter, 2 native overlay
  // code, 3 static translated code, 4 GPU (read from the sampler thread).
  uint32_t (*dispatch_phase)(void);
  int32_t (*exc_in_handler)(void);
  // Installs the guest-cycle sampler callback with its period (0 = off).
  void (*install_sampler)(uint32_t period, void (*callback)(uint64_t cycle, uint32_t weight));
  // Per-frame hook sources.
  void (*display_info)(DiagDisplayInfo* out);
  uint16_t (*pad_buttons)(void);
  uint16_t (*sio_stat)(void);
  uint16_t (*sio_ctrl)(void);
  uint32_t (*read8)(uint32_t address);
  // The emulation-side VRAM (1024 x 512 16-bit pixels), and the renderer's
  // read-back of a VRAM rectangle into out (false when it cannot).
  const uint16_t* (*vram)(void);
  bool (*vram_readback)(uint16_t* out, int x, int y, int w, int h);
  // Wide capture: bring the emulation-side VRAM up to date, ask for a wide
  // compositor, the widescreen extra width, the renderer scale, the local
  // viewport width and x, and render the wide display into out (result
  // below 1: no surface).
  void (*sync_cpu)(void);
  int (*has_wide_display)(void);
  int32_t (*nw_extra_total)(void);
  int32_t (*renderer_scale)(void);
  int32_t (*local_viewport_width)(void);
  int32_t (*local_viewport_x)(void);
  int32_t (*render_wide_display)(uint32_t* out, int32_t stride_bytes, int32_t x, int32_t y, int32_t height);
  // Capture mark: freeze the GP0 command ring, synchronise the render
  // thread before a read.
  void (*gp0_ring_freeze)(int flag);
  void (*sync_for_read)(const char* label);
  // Routes (on 1) or stops routing (on 0) every guest write to
  // trace_parity_watch_write while the parity trace is armed.
  void (*watch_writes)(int on);
  // Routes (on 1) or stops routing (on 0) the guest events the debug trace
  // rings record (RAM stores, I/O register accesses, function entries and
  // exits) to their recorders (diag/trace_rings.h).
  void (*trace_rings)(int on);
};

extern "C" {
// Installs the links (copied; null clears them all).
void diag_set_ring_links(const DiagRingLinks* links);
}
// The installed links (all null until installed).
const DiagRingLinks& diag_ring_links(void);
