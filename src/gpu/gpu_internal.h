// Private state of the GPU command processor, shared by its source files.
#pragma once
#include <cstdint>

#include "gpu/gpu.h"

// The programmable GPU state. The save-state blob serialises these fields
// in declaration order with the widths of the field table in
// gpu_savestate.cpp (298 bytes, little-endian, no padding; records of 288
// bytes, written before the rectangle flips were kept, and of 290 bytes,
// written before the drawing time was kept, still load).
struct PsxGpuState {
  uint32_t texpage_x, texpage_y, semi_transparency, texpage_colors;
  uint32_t dither_enabled, draw_to_display;
  // Bit 0: textures disabled (GPUSTAT bit 15); bit 1: GP1(09h) lets the
  // texpage attributes' bit 11 set bit 0 (cleared by a reset).
  uint32_t texture_disable;
  uint32_t texture_window_value;  // 20 low bits of GP0(E2h)
  uint32_t set_mask_bit, check_mask_bit;
  uint32_t interlace_field, reverse_flag;
  uint32_t draw_area_left, draw_area_top, draw_area_right, draw_area_bottom;
  int32_t draw_offset_x, draw_offset_y;  // -1024..1023
  uint32_t hres1, hres2, vres, video_mode, display_depth, vertical_interlace;
  uint32_t display_disabled, irq1_flag, dma_direction, lcf;
  uint32_t display_area_x, display_area_y;
  uint32_t h_display_x1, h_display_x2, v_display_y1, v_display_y2;
  uint32_t gpuread_latch;
  uint32_t gp0_state;  // GpuGp0State
  uint32_t gp0_cmd_buf[16];
  uint32_t gp0_words_collected, gp0_words_needed;
  uint32_t gp0_next_source_addr, gp0_cmd_source_addr;
  uint16_t polyline_color;
  int32_t polyline_prev_x, polyline_prev_y;
  uint16_t polyline_prev_c;
  uint32_t polyline_semi_trans, polyline_has_prev;
  // The GP0 colour words behind polyline_color and polyline_prev_c (not in
  // save states: a word whose 15-bit form no longer matches is not used).
  uint32_t polyline_word, polyline_prev_word;
  uint16_t vram_write_x, vram_write_y, vram_write_w, vram_write_h;
  uint16_t vram_write_col, vram_write_row;
  int32_t vram_write_remaining;
  uint32_t vram_read_active;
  uint16_t vram_read_x, vram_read_y, vram_read_w, vram_read_h;
  uint16_t vram_read_col, vram_read_row;
  uint32_t display24_upload_edge;
  int32_t present_skip;
  uint32_t last_display_height;
  uint16_t texrect_flip;  // GP0(E1h) bits 12 (X) and 13 (Y) as bits 0 and 1
  // The CPU cycle at which the drawing engine finishes the commands it was
  // given (GPUSTAT bits 26 and 28 read 0 before it), in two halves.
  uint32_t busy_end_lo, busy_end_hi;
};

enum GpuGp0State : uint32_t {
  GP0_IDLE = 0,
  GP0_PARAMS = 1,
  GP0_UPLOAD = 2,
  GP0_POLYLINE_FLAT = 3,
  GP0_POLYLINE_SHADED = 4,
};

// Module state beside the serialised record.
struct GpuModule {
  PsxGpuState s;
  uint16_t vram[1024 * 512];
  uint32_t recent_display_x[4];
  uint32_t recent_display_count;
  uint32_t status_read_count;
  int configured_pal;
  uint64_t gp0_word_count;
  int16_t list_index;
  int poll_hack = -1;  // PSX_POLLHACK_VBLANK, -1 = not read
  uint32_t poll_hack_fires;
  // Draw-offset statistics of the current frame and the last one with any.
  int32_t offset_y_min, offset_y_max, offset_count;
  int32_t last_offset_y_min, last_offset_y_max, last_offset_count;
  // Frame callback.
  PsxGpuFrameCallback frame_callback;
  uint8_t callback_pending, callback_running;
  // Guest-reachable oddities, counted and logged once each.
  uint64_t unknown_gp0_count, unknown_gp1_count;
  bool unknown_gp0_logged, unknown_gp1_logged;
};

extern GpuModule g_gpu;

// 15-bit pixel of a 24-bit GP0 colour.
inline uint16_t gpu_color15(uint32_t c) {
  return static_cast<uint16_t>(((c >> 3) & 0x1F) | ((c >> 6) & 0x3E0) | ((c >> 9) & 0x7C00));
}
// 11-bit signed field.
inline int32_t gpu_sx11(uint32_t v) { return static_cast<int32_t>(v << 21) >> 21; }

// Command execution (gpu_exec.cpp).
extern "C" {
void psx_gpu_gp0_dispatch(void);
void psx_gpu_gp0_execute(uint32_t opcode);
}
// Counts and logs (once) a GP0 or GP1 command that the GPU does not know.
void gpu_note_unknown_gp0(uint32_t opcode, uint32_t word);
void gpu_note_unknown_gp1(uint32_t command, uint32_t word);
// The drawing engine is busy until `cycles` after the later of now and the
// end of what it was already doing; gpu_busy() is 1 before that end.
extern "C" {
void gpu_busy_add(uint64_t cycles);
int gpu_busy(void);
}
// Clears the per-frame trackers that a reset and a state load clear.
void gpu_reset_frame_trackers(void);
