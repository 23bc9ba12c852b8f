// GPU command processor: state record, reset, and the four ports (GP0 and
// GP1 writes, GPUREAD and GPUSTAT reads) with command assembly, the
// CPU-to-VRAM pixel stream and polylines.
//
// Notes (console behaviour this file keeps):
// - GP0 command words carry the opcode in bits 24-31; the command's length
//   in words is fixed by the opcode, except polylines, which run until a
//   terminator word (x and y fields 0x5000-ish: (w & 0xF000F000) == 0x50005000).
// - A CPU-to-VRAM word carries two pixels, low half first; a transfer of an
//   odd pixel count ignores the high half of its last word.
// - Commands and DMA blocks are taken at once, but each drawing command keeps
//   the drawing engine busy for a time that follows from the pixels it
//   covers (gpu_exec.cpp); until then GPUSTAT bits 26 (ready for a command)
//   and 28 (ready for a DMA block) read 0. Bit 26 also reads 0 while a
//   CPU-to-VRAM upload waits for more of its pixels. Bit 25 is the DMA request of the
//   selected direction: 1 for the FIFO, bit 28 towards the GPU, bit 27 from
//   it.
#include "gpu/gpu.h"
#include "core/core_links.h"
#include "bus/bus_devices.h"
#include "gte/gte_gpu_links.h"
#include "gpu/renderer.h"
#include "gpu/line_walk.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/dispatch.h"
#include "core/irq.h"
#include "core/sched.h"
#include "diag/diag.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_feature_links.h"
#include "gpu/gpu_internal.h"
#include "gpu/nw_grid.h"
#include "gpu/renderer.h"
#include "gpu/vram_dirty.h"
#include "gte/widescreen.h"
#include "util/static_clear.h"

GpuModule g_gpu;

namespace {

PsxGpuState& S = g_gpu.s;

// Packs a VRAM rectangle for the renderer; allocated on the first transfer.
std::vector<uint16_t>& upload_buffer() {
  // Kept between calls so that its storage is reused from one transfer to the next.
  static std::vector<uint16_t> buf;
  return buf;
}

bool poll_hack_on() {
  // A negative value means that the environment has not been read yet. The answer is then cached,
  // so later changes to the variable have no effect.
  if (g_gpu.poll_hack < 0) {
    const char* v = std::getenv("PSX_POLLHACK_VBLANK");
    g_gpu.poll_hack = (v && v[0] == '1') ? 1 : 0;
  }
  return g_gpu.poll_hack == 1;
}

// Adds the drawing offset as the vertex arrives, so the stored previous vertex is already in final
// coordinates and can be compared with the new one directly.
void polyline_vertex(uint32_t w, int32_t& x, int32_t& y) {
  x = gpu_sx11(w) + S.draw_offset_x;
  y = gpu_sx11(w >> 16) + S.draw_offset_y;
}

// Limits a segment to 1023 columns and 511 lines between its ends: from x = 0, an end at 1023 is
// drawn and one at 1024 is not.
bool segment_fits(int32_t x, int32_t y) {
  return std::abs(x - S.polyline_prev_x) <= 1023 && std::abs(y - S.polyline_prev_y) <= 511;
}

// Only the top four bits of each half count, so 0x5ABC5123 ends a polyline just as 0x50005000
// does.
bool is_terminator(uint32_t w) { return (w & 0xF000F000u) == 0x50005000u; }

// The GP0 colour word of a polyline colour: the word noted with it, else
// (after a state load) the 15-bit colour's channels.
uint32_t polyline_word(uint32_t word, uint16_t c15) {
  // The noted word is used only while it still reduces to the 15-bit colour beside it; a mismatch
  // means that the word is stale.
  return gpu_color15(word) == c15 ? word : gpu_line_color24(c15);
}

// The next segment's ends, for the renderer's 8-bit colours and dither.
void note_segment_colors() {
  renderer_set_shade_colors(polyline_word(S.polyline_prev_word, S.polyline_prev_c),
                            polyline_word(S.polyline_word, S.polyline_color), 0);
}

// polyline_has_prev counts the vertices received and stops at 2. The terminator is recognised only
// from then on, so a first or second vertex with the same bit pattern is still taken as
// coordinates.
void gp0_flat_polyline(uint32_t w) {
  if (S.polyline_has_prev >= 2 && is_terminator(w)) {
    S.gp0_state = GP0_IDLE;
    return;
  }
  int32_t x, y;
  polyline_vertex(w, x, y);
  if (S.polyline_has_prev > 0 && segment_fits(x, y)) {
    // A flat line has one colour, so the previous end takes the current colour before both ends
    // are passed on.
    S.polyline_prev_word = S.polyline_word;
    S.polyline_prev_c = S.polyline_color;
    note_segment_colors();
    renderer_draw_line(S.polyline_prev_x, S.polyline_prev_y, x, y, S.polyline_color);
  }
  // The vertex becomes the new start even when its segment was too long to draw, so the next
  // segment continues from here.
  S.polyline_prev_x = x;
  S.polyline_prev_y = y;
  if (S.polyline_has_prev < 2) ++S.polyline_has_prev;
}

// Colour and vertex words alternate, and polyline_has_prev says what comes next: 0 the first
// vertex, 1 the second colour, 2 a vertex, 3 a colour or the terminator. After the second vertex
// the state moves between 2 and 3 until the terminator arrives.
void gp0_shaded_polyline(uint32_t w) {
  int32_t x, y;
  switch (S.polyline_has_prev) {
    case 0:
      polyline_vertex(w, x, y);
      S.polyline_prev_x = x;
      S.polyline_prev_y = y;
      // The first vertex takes the colour carried by the command word itself.
      S.polyline_prev_c = S.polyline_color;
      S.polyline_prev_word = S.polyline_word;
      S.polyline_has_prev = 1;
      break;
    case 1:
      // No terminator test here: a single vertex does not make a line yet, so the word is a colour
      // whatever its bits.
      S.polyline_color = gpu_color15(w);
      S.polyline_word = w;
      S.polyline_has_prev = 2;
      break;
    case 2:
      polyline_vertex(w, x, y);
      if (segment_fits(x, y)) {
        note_segment_colors();
        renderer_draw_line_shaded(S.polyline_prev_x, S.polyline_prev_y, S.polyline_prev_c, x, y,
                                  S.polyline_color);
      }
      S.polyline_prev_x = x;
      S.polyline_prev_y = y;
      // The end colour becomes the start colour of the next segment, also when this segment was
      // skipped.
      S.polyline_prev_c = S.polyline_color;
      S.polyline_prev_word = S.polyline_word;
      S.polyline_has_prev = 3;
      break;
    default:
      if (is_terminator(w)) {
        S.gp0_state = GP0_IDLE;
      } else {
        S.polyline_color = gpu_color15(w);
        S.polyline_word = w;
        S.polyline_has_prev = 2;
      }
      break;
  }
}

// Stores one streamed pixel; false once the rectangle is complete.
bool upload_pixel(uint16_t px) {
  // Coordinates wrap at the edges of the 1024 x 512 VRAM: column 1023 is followed by column 0 of
  // the same line.
  uint32_t x = (S.vram_write_x + S.vram_write_col) & 0x3FF;
  uint32_t y = (S.vram_write_y + S.vram_write_row) & 0x1FF;
  // With mask checking on, a target pixel whose bit 15 is set keeps its value. The position below
  // still advances, so the rest of the stream stays aligned.
  if (!(S.check_mask_bit && (renderer_vram_read(x, y) & 0x8000))) {
    g_gpu.vram[y * 1024 + x] = static_cast<uint16_t>(px | (S.set_mask_bit ? 0x8000 : 0));
    if (psx_gpu_vram_dirty_enabled()) psx_gpu_vram_dirty_mark_row(y);
  }
  if (++S.vram_write_col >= S.vram_write_w) {
    S.vram_write_col = 0;
    if (++S.vram_write_row >= S.vram_write_h) {
      psx_gpu_gp0_upload_finish();
      return false;
    }
  }
  return true;
}

void gp0_upload_word(uint32_t w) {
  psx_gpu_upload_history_word(w);
  // A false result means that the rectangle is complete and the upload already finished, so the
  // high half must not be stored. A 3 x 1 transfer ends this way on the low half of its second
  // word.
  if (!upload_pixel(static_cast<uint16_t>(w))) return;
  if (!upload_pixel(static_cast<uint16_t>(w >> 16))) return;
  // Counts words rather than pixels, and ends the upload if the count runs out before the
  // rectangle is full.
  if (--S.vram_write_remaining <= 0) psx_gpu_gp0_upload_finish();
}

// Starts a command from its first word. The length from psx_gpu_gp0_command_words picks the path:
// 0 is reported and dropped, negative opens a polyline, 1 runs at once, and more waits in
// GP0_PARAMS for the remaining words.
void gp0_start(uint32_t w) {
  const uint32_t opcode = w >> 24;
  const int n = psx_gpu_gp0_command_words(opcode);
  if (n == 0) {
    gpu_note_unknown_gp0(opcode, w);
    return;
  }
  if (n < 0) {
    S.polyline_semi_trans = (w >> 25) & 1;
    // Both ends start with the command's colour; a flat polyline keeps it, a shaded one replaces
    // it as colour words arrive.
    S.polyline_color = S.polyline_prev_c = gpu_color15(w);
    S.polyline_word = S.polyline_prev_word = w;
    S.polyline_has_prev = 0;
    renderer_set_semi_transparency(static_cast<int32_t>(S.polyline_semi_trans),
                                   static_cast<int32_t>(S.semi_transparency));
    // Bit 28 of the word selects shading, so 0x48 opens a flat polyline and 0x58 a shaded one.
    S.gp0_state = (w & (1u << 28)) ? GP0_POLYLINE_SHADED : GP0_POLYLINE_FLAT;
    return;
  }
  S.gp0_cmd_buf[0] = w;
  // Latched with the first word, so the command keeps this address even if the next-word address
  // is set again while its parameters arrive.
  S.gp0_cmd_source_addr = S.gp0_next_source_addr;
  if (n == 1) {
    S.gp0_words_collected = S.gp0_words_needed = 1;
    psx_gpu_gp0_dispatch();
  } else {
    S.gp0_state = GP0_PARAMS;
    S.gp0_words_collected = 1;
    S.gp0_words_needed = static_cast<uint32_t>(n);
  }
}

}  // namespace

// Prints only the first unknown command, so a program that repeats one does not flood the log; the
// counter still records each one.
void gpu_note_unknown_gp0(uint32_t opcode, uint32_t word) {
  if (!g_gpu.unknown_gp0_logged) {
    g_gpu.unknown_gp0_logged = true;
    std::fprintf(stderr, "gpu: unknown GP0 command 0x%02X (word 0x%08X) ignored\n", opcode, word);
  }
  ++g_gpu.unknown_gp0_count;
}

void gpu_note_unknown_gp1(uint32_t command, uint32_t word) {
  if (!g_gpu.unknown_gp1_logged) {
    g_gpu.unknown_gp1_logged = true;
    std::fprintf(stderr, "gpu: unknown GP1 command 0x%02X (word 0x%08X) ignored\n", command, word);
  }
  ++g_gpu.unknown_gp1_count;
}

extern "C" {

// Publishes the GPU's entry points to the core, the GTE and the bus through tables of pointers.
// The initialisers are positional, so their order must match the fields of the link structures.
// Calling it again just writes the same values.
void psx_gpu_attach(void) {
  psx_core_links.dev.gpu_vblank = psx_gpu_vblank;
  psx_core_links.dev.gpu_frame_callback_reset = psx_gpu_frame_callback_reset;
  psx_core_links.dev.gpu_run_deferred_frame_callback = psx_gpu_run_deferred_frame_callback;
  psx_gte_gpu_links = PsxGteGpuLinks{&g_gpu,
                                     psx_gpu_gp0_command_words,
                                     renderer_deselect_wide,
                                     renderer_select_wide,
                                     renderer_set_wide_display,
                                     renderer_set_wide_size};
  psx_bus_devices.gpu = PsxBusGpuLinks{psx_gpu_gp0_write,
                                       psx_gpu_gp1_write,
                                       psx_gpu_read_data,
                                       psx_gpu_read_status,
                                       psx_gpu_set_gp0_next_source_addr,
                                       psx_gpu_dma_list_check_packet,
                                       psx_gpu_dma_list_invalidate,
                                       psx_gpu_dma_list_prescan,
                                       psx_gpu_list_index_clear,
                                       psx_gpu_list_index_reset,
                                       psx_gpu_list_index_set,
                                       psx_gpu_list_index_step,
                                       psx_gpu_status_reads_passed,
                                       psx_gpu_dot_clock_divider,
                                       psx_gpu_busy_for};
}

void psx_gpu_init(void) {
  psx_gpu_attach();
  psx_gpu_reset(1);
  // Must follow the reset, which sets the video mode back to 0 and would otherwise undo the
  // configured standard.
  S.video_mode = g_gpu.configured_pal ? 1 : 0;
  psx_irq_vblank_set_pal(static_cast<int>(S.video_mode));
}

void psx_gpu_set_pal(int flag) {
  g_gpu.configured_pal = flag ? 1 : 0;
  S.video_mode = static_cast<uint32_t>(g_gpu.configured_pal);
  psx_irq_vblank_set_pal(g_gpu.configured_pal);
}

uint16_t* psx_gpu_vram(void) { return g_gpu.vram; }

// Resets the registers and command state. clear_vram is nonzero at start-up; GP1(00h) passes 0,
// which leaves the VRAM contents alone.
void psx_gpu_reset(int clear_vram) {
  gpu_reset_frame_trackers();
  ws_reset_trackers();
  psx_gpu_nw_grid_reset();
  if (clear_vram) {
    static bool vram_used = false;
    clear_static_buffer(g_gpu.vram, sizeof g_gpu.vram, &vram_used);
    // The clear bypasses the per-pixel marking in upload_pixel, so the rows are marked here.
    psx_gpu_vram_dirty_mark_all();
  }
  renderer_init(g_gpu.vram);

  S.gp0_state = GP0_IDLE;
  S.gp0_words_collected = S.gp0_words_needed = 0;
  S.busy_end_lo = S.busy_end_hi = 0;
  std::memset(S.gp0_cmd_buf, 0, sizeof S.gp0_cmd_buf);
  S.gp0_next_source_addr = S.gp0_cmd_source_addr = 0xFFFFFFFFu;

  S.polyline_color = 0;
  S.polyline_prev_x = S.polyline_prev_y = 0;
  S.polyline_prev_c = 0;
  S.polyline_semi_trans = S.polyline_has_prev = 0;
  S.polyline_word = S.polyline_prev_word = 0;
  S.vram_write_x = S.vram_write_y = S.vram_write_w = S.vram_write_h = 0;
  S.vram_write_col = S.vram_write_row = 0;
  S.vram_write_remaining = 0;
  S.vram_read_active = 0;
  S.vram_read_x = S.vram_read_y = S.vram_read_w = S.vram_read_h = 0;
  S.vram_read_col = S.vram_read_row = 0;

  S.texpage_x = S.texpage_y = S.semi_transparency = S.texpage_colors = 0;
  S.texrect_flip = 0;
  S.dither_enabled = 0;
  renderer_set_dither(0);
  S.draw_to_display = S.set_mask_bit = S.check_mask_bit = 0;
  S.interlace_field = S.reverse_flag = 0;
  // GP1(00h) leaves GP1(09h)'s permission as it was.
  S.texture_disable = clear_vram ? 0 : S.texture_disable & 2;
  S.draw_area_left = S.draw_area_top = S.draw_area_right = S.draw_area_bottom = 0;
  S.draw_offset_x = S.draw_offset_y = 0;
  S.texture_window_value = 0;

  // Sent only if a width bit was set, since otherwise the divider stays at 10. The call comes
  // before the fields change, while psx_gpu_dot_clock_divider still gives the old value.
  if (S.hres1 || S.hres2) psx_sched_device_changed(PSX_SCHED_SLOT_TIMERS);  // timer 0's dot clock
  S.hres1 = S.hres2 = S.vres = 0;
  S.video_mode = 0;
  psx_irq_vblank_set_pal(0);
  S.display_depth = S.vertical_interlace = 0;
  S.display_disabled = 1;
  S.irq1_flag = 0;
  S.dma_direction = 0;
  S.lcf = 0;
  S.display_area_x = S.display_area_y = 0;
  // The reset ranges span 3072 - 512 = 2560 clocks, which is 256 pixels at divider 10, and 256 -
  // 16 = 240 lines.
  S.h_display_x1 = 512;
  S.h_display_x2 = 3072;
  S.v_display_y1 = 16;
  S.v_display_y2 = 256;
  S.gpuread_latch = 0;
  g_gpu.status_read_count = 0;

  S.display24_upload_edge = 0;
  S.present_skip = 0;
  S.last_display_height = 0;
}

// Returns the command's length including its first word, -1 for a polyline of open length, or 0
// for an opcode that is not known. gp0_start depends on these three cases.
int psx_gpu_gp0_command_words(uint32_t op) {
  op &= 0xFF;
  if (op == 0x02) return 3;
  if (op < 0x20) return 1;
  if (op < 0x40) {
    // Opcode 0x2C has index (0x2C - 0x20) >> 2 = 3 and so 9 words: the command, four vertices and
    // four texture coordinates.
    static const int8_t poly[8] = {4, 7, 5, 9, 6, 9, 8, 12};  // 20-3F in groups of four opcodes
    return poly[(op - 0x20) >> 2];
  }
  if (op < 0x60) {
    // Bit 3 of a line opcode marks a polyline. Single lines need 3 words when flat and 4 when
    // shaded, the extra one being the second colour.
    if (op >= 0x48 && op <= 0x4F) return -1;
    if (op >= 0x58) return -1;
    return op < 0x48 ? 3 : 4;
  }
  if (op < 0x80) {
    // Bit 2 adds a texture coordinate word, and opcodes below 0x68 add a size word because their
    // size is not fixed: 0x64 takes 4 words and 0x6C takes 3.
    const bool textured = op & 4;
    if (op < 0x68) return textured ? 4 : 3;
    return textured ? 3 : 2;
  }
  if (op < 0xA0) return 4;
  // For transfers between CPU and VRAM these 3 words are just the header; the pixels are not
  // counted here.
  if (op < 0xE0) return 3;
  if (op < 0xF0 || op == 0xFF) return 1;
  return 0;
}

void psx_gpu_set_gp0_next_source_addr(uint32_t address) { S.gp0_next_source_addr = address; }

uint64_t psx_gpu_gp0_write_count(void) { return g_gpu.gp0_word_count; }
uint64_t psx_gpu_pollhack_raise_count(void) { return g_gpu.poll_hack_fires; }
void psx_gpu_draw_offset_stats(int32_t* min, int32_t* max, uint32_t* count) {
  // Without any recorded offset the limits are reported as 0 rather than as whatever the fields
  // hold.
  if (min) *min = g_gpu.last_offset_count ? g_gpu.last_offset_y_min : 0;
  if (max) *max = g_gpu.last_offset_count ? g_gpu.last_offset_y_max : 0;
  if (count) *count = static_cast<uint32_t>(g_gpu.last_offset_count);
}

void psx_gpu_unknown_command_counts(uint64_t* gp0, uint64_t* gp1) {
  if (gp0) *gp0 = g_gpu.unknown_gp0_count;
  if (gp1) *gp1 = g_gpu.unknown_gp1_count;
}

// Entry for each GP0 word: gp0_state decides whether it is a parameter, pixel data, part of a
// polyline or a new command. The dispatch phase is set to 4 for the duration and restored at the
// end, so the caller's phase survives.
void psx_gpu_gp0_write(uint32_t w) {
  const int32_t saved_phase = psx_dispatch_phase;
  psx_dispatch_phase = 4;
  ++g_gpu.gp0_word_count;
  switch (S.gp0_state) {
    case GP0_PARAMS:
      // The longest command has 12 words, so the mask changes nothing in normal use; it keeps a
      // larger count from indexing beyond 16 entries.
      S.gp0_cmd_buf[S.gp0_words_collected & 15] = w;
      if (++S.gp0_words_collected >= S.gp0_words_needed) {
        // Set to idle before the dispatch, so that a command which opens a pixel stream can set
        // its own state without having it overwritten.
        S.gp0_state = GP0_IDLE;
        psx_gpu_gp0_dispatch();
      }
      break;
    case GP0_UPLOAD:
      gp0_upload_word(w);
      break;
    case GP0_POLYLINE_FLAT:
      gp0_flat_polyline(w);
      break;
    case GP0_POLYLINE_SHADED:
      gp0_shaded_polyline(w);
      break;
    default:
      gp0_start(w);
      break;
  }
  psx_dispatch_phase = saved_phase;
}

// Ends an upload: copies the finished rectangle out of VRAM, passes it to the renderer and returns
// the port to idle. Since it reads VRAM rather than the stream, pixels protected by the mask check
// go out with the value they kept.
void psx_gpu_gp0_upload_finish(void) {
  const uint32_t x = S.vram_write_x, y = S.vram_write_y, w = S.vram_write_w, h = S.vram_write_h;
  if (w > 0 && h > 0) {
    auto& buf = upload_buffer();
    buf.resize(static_cast<size_t>(w) * h);
    for (uint32_t i = 0; i < h; ++i) {
      // Lines and columns wrap here exactly as in upload_pixel, so the copy picks up the same
      // pixels that were stored.
      const uint16_t* row = g_gpu.vram + ((y + i) & 0x1FF) * 1024;
      for (uint32_t j = 0; j < w; ++j) buf[i * w + j] = row[(x + j) & 0x3FF];
    }
    renderer_upload(static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(w),
                    static_cast<int32_t>(h), buf.data());
  }
  // Tracks how far right the uploads of a 24-bit picture reach. Those narrower than 256 columns
  // are left out, as are those made while present_skip is still positive.
  if (S.display_depth && w >= 256 && S.present_skip <= 0) {
    // Measured in VRAM columns and capped at the right border: x = 640 with w = 480 gives 1120,
    // which becomes 1024.
    uint32_t edge = x + w > 1024 ? 1024 : x + w;
    if (edge > S.display24_upload_edge) S.display24_upload_edge = edge;
  }
  S.gp0_state = GP0_IDLE;
  S.vram_write_remaining = 0;
  psx_gpu_mod_links.vram_upload(static_cast<int>(x), static_cast<int>(y), static_cast<int>(w),
                                 static_cast<int>(h));
}

void psx_gpu_gp1_write(uint32_t w) {
  // Only six bits select the command, so 0x45 acts as 0x05.
  const uint32_t cmd = (w >> 24) & 0x3F;
  switch (cmd) {
    case 0x00:
      psx_gpu_reset(0);
      break;
    case 0x01:
      if (S.gp0_state == GP0_UPLOAD) renderer_hd_upload(0);
      S.gp0_state = GP0_IDLE;
      // A partly received command is dropped, and the next GP0 word starts a new one.
      S.gp0_words_collected = S.gp0_words_needed = 0;
      S.vram_write_remaining = 0;
      break;
    case 0x02:
      S.irq1_flag = 0;
      break;
    case 0x03:
      // Clearing widened margins on display-off belongs to the widescreen
      // engine; with it off only the flag changes.
      S.display_disabled = w & 1;
      break;
    case 0x04:
      S.dma_direction = w & 3;
      break;
    case 0x05: {
      S.display_area_x = w & 0x3FF;
      S.display_area_y = (w >> 10) & 0x1FF;
      bool known = false;
      for (uint32_t i = 0; i < g_gpu.recent_display_count; ++i)
        known |= g_gpu.recent_display_x[i] == S.display_area_x;
      if (!known) {
        // Keeps the last four distinct display columns in order of arrival; when the list is full
        // the oldest, at index 0, is shifted out.
        if (g_gpu.recent_display_count == 4) {
          std::memmove(g_gpu.recent_display_x, g_gpu.recent_display_x + 1, 3 * sizeof(uint32_t));
          g_gpu.recent_display_count = 3;
        }
        g_gpu.recent_display_x[g_gpu.recent_display_count++] = S.display_area_x;
      }
      trace_gpu_timeline(2, S.display_area_x, S.display_area_y);
      ws_update_renderer_window();
      break;
    }
    case 0x06:
      S.h_display_x1 = w & 0xFFF;
      S.h_display_x2 = (w >> 12) & 0xFFF;
      break;
    case 0x07: {
      const uint32_t y1 = w & 0x3FF, y2 = (w >> 10) & 0x3FF;
      const uint32_t height = y2 > y1 ? y2 - y1 : 0;
      // A change of height in 24-bit mode means a new picture layout, so the old upload edge no
      // longer applies. A stored height of 0 means that none is known yet. An empty range counts
      // as height 0 in this comparison, but it is not remembered below.
      if (S.display_depth && S.last_display_height && S.last_display_height != height) {
        S.display24_upload_edge = 0;
        S.present_skip = 3;
      }
      S.v_display_y1 = y1;
      S.v_display_y2 = y2;
      if (y2 > y1) S.last_display_height = height;
      break;
    }
    case 0x08: {
      // Compared before the new bits are stored, since afterwards a change could no longer be
      // seen.
      if ((w & 3) != S.hres1 || ((w >> 6) & 1) != S.hres2)
        psx_sched_device_changed(PSX_SCHED_SLOT_TIMERS);  // timer 0's dot clock
      S.hres1 = w & 3;
      S.vres = (w >> 2) & 1;
      S.video_mode = (w >> 3) & 1;
      psx_irq_vblank_set_pal(static_cast<int>(S.video_mode));
      const uint32_t depth = (w >> 4) & 1;
      // An edge measured at one colour depth says nothing about the other, so it starts again from
      // 0.
      if (depth != S.display_depth) S.display24_upload_edge = 0;
      S.display_depth = depth;
      S.vertical_interlace = (w >> 5) & 1;
      if (!S.vertical_interlace) S.interlace_field = 0;
      S.hres2 = (w >> 6) & 1;
      S.reverse_flag = (w >> 7) & 1;
      ws_update_renderer_window();
      break;
    }
    case 0x09:  // lets GP0(E1h) and textured polygons disable textures
      // Bit 1 holds the permission and bit 0 the current state that GPUSTAT reports; only the
      // permission is replaced.
      S.texture_disable = (w & 1) << 1 | (S.texture_disable & 1);
      break;
    default:
      // These queries leave their answer in the latch, which GPUREAD returns while no VRAM read is
      // active. Selectors not listed keep the previous latch value.
      if (cmd >= 0x10 && cmd <= 0x1F) {
        switch (w & 0xF) {
          case 2: S.gpuread_latch = S.texture_window_value; break;
          case 3: S.gpuread_latch = (S.draw_area_top << 10) + S.draw_area_left; break;
          case 4: S.gpuread_latch = (S.draw_area_bottom << 10) + S.draw_area_right; break;
          case 5:
            // Packs two signed 11-bit fields; the masks cut off the sign extension. An offset of
            // (-1, 1) gives 0x7FF + 0x800 = 0xFFF.
            S.gpuread_latch = (static_cast<uint32_t>(S.draw_offset_x) & 0x7FF) +
                              ((static_cast<uint32_t>(S.draw_offset_y) << 11) & 0x3FF800);
            break;
          case 7: S.gpuread_latch = 2; break;
          case 8: S.gpuread_latch = 0; break;
          default: break;
        }
      } else {
        gpu_note_unknown_gp1(cmd, w);
      }
      break;
  }
}

// Lets a caller account for GPUSTAT reads without performing them. With n = 0 it asks whether
// reads may be passed and, through until, up to which cycle; with n > 0 it adds them to the read
// counter. Returns 0 when they have to be performed.
int32_t psx_gpu_status_reads_passed(uint32_t n, uint64_t* until) {
  // With this option on, the read that wraps the counter raises an interrupt, so reads cannot be
  // skipped.
  if (poll_hack_on()) return 0;
  // While the drawing engine is busy the ready bits change at its end,
  // which no scheduled event marks: reads are passed only up to there.
  if (n == 0 && gpu_busy()) {
    if (!until) return 0;
    *until = uint64_t(S.busy_end_hi) << 32 | S.busy_end_lo;
  } else if (n == 0 && until) {
    *until = ~0ull;
  }
  // Each read counts up and wraps to 0 past 999.
  if (n != 0) g_gpu.status_read_count = static_cast<uint32_t>((static_cast<uint64_t>(g_gpu.status_read_count) + n) % 1000);
  return 1;
}

// Extends the busy time by cycles. The end is an absolute scheduler time, kept as two 32-bit
// halves in the state record.
void gpu_busy_add(uint64_t cycles) {
  if (cycles == 0) return;
  const uint64_t now = psx_sched_now();
  uint64_t end = uint64_t(S.busy_end_hi) << 32 | S.busy_end_lo;
  // Work queues behind unfinished work but never starts in the past: at time 1000, adding 200 to
  // an end of 1500 gives 1700, and to an end of 800 gives 1200.
  end = std::max(end, now) + cycles;
  S.busy_end_lo = static_cast<uint32_t>(end);
  S.busy_end_hi = static_cast<uint32_t>(end >> 32);
}

void psx_gpu_busy_for(uint32_t cycles) { gpu_busy_add(cycles); }

int gpu_busy(void) {
  const uint64_t end = uint64_t(S.busy_end_hi) << 32 | S.busy_end_lo;
  // An end of 0 is the reset value and means that no work was recorded.
  return end != 0 && psx_sched_now() < end ? 1 : 0;
}

uint32_t psx_gpu_read_status(void) {
  // The counter wraps on the thousandth read. With the option on, that read also flips the bit
  // reported as GPUSTAT bit 31 and raises interrupt 0, and the flipped bit already shows in the
  // value returned below.
  if (++g_gpu.status_read_count > 999) {
    g_gpu.status_read_count = 0;
    if (poll_hack_on()) {
      ++g_gpu.poll_hack_fires;
      S.lcf ^= 1;
      psx_irq_raise(0, 0);
      trace_event_push(10, 16, -1);
    }
  }
  uint32_t v = 0;
  v |= S.texpage_x & 15;
  v |= (S.texpage_y & 1) << 4;
  v |= (S.semi_transparency & 3) << 5;
  v |= (S.texpage_colors & 3) << 7;
  v |= (S.dither_enabled & 1) << 9;
  v |= (S.draw_to_display & 1) << 10;
  v |= (S.set_mask_bit & 1) << 11;
  v |= (S.check_mask_bit & 1) << 12;
  // Bit 13 follows the field only while interlace is on; without it the
  // console's GPU reads 1 (programs that wait on it would otherwise stall).
  v |= (S.vertical_interlace ? S.interlace_field & 1 : 1u) << 13;
  v |= (S.reverse_flag & 1) << 14;
  v |= (S.texture_disable & 1) << 15;
  v |= (S.hres2 & 1) << 16;
  v |= (S.hres1 & 3) << 17;
  v |= (S.vres & 1) << 19;
  v |= (S.video_mode & 1) << 20;
  v |= (S.display_depth & 1) << 21;
  v |= (S.vertical_interlace & 1) << 22;
  v |= (S.display_disabled & 1) << 23;
  v |= (S.irq1_flag & 1) << 24;
  // Sampled once, so the bits derived from it agree within one read.
  const uint32_t ready = gpu_busy() ? 0u : 1u;
  const uint32_t dir = S.dma_direction & 3;
  v |= (dir == 1 ? 1u : dir == 2 ? ready : dir == 3 ? S.vram_read_active & 1 : 0u) << 25;
  // An upload still taking pixel data wants those, not a new command word;
  // blocks of its data are still welcome (bit 28).
  v |= (S.gp0_state == GP0_UPLOAD ? 0u : ready) << 26;
  v |= (S.vram_read_active & 1) << 27;
  v |= ready << 28;
  v |= (S.dma_direction & 3) << 29;
  v |= (S.lcf & 1) << 31;
  return v;
}

// Returns the next two pixels of an active VRAM-to-CPU transfer, low half first, or the latch when
// none is active. Reading has side effects: it advances the position and ends the transfer after
// the last pixel.
uint32_t psx_gpu_read_data(void) {
  if (!S.vram_read_active) return S.gpuread_latch;
  auto next_pixel = [](uint32_t& out) {
    out = renderer_vram_read((S.vram_read_x + S.vram_read_col) & 0x3FF,
                             (S.vram_read_y + S.vram_read_row) & 0x1FF);
    if (++S.vram_read_col >= S.vram_read_w) {
      S.vram_read_col = 0;
      if (++S.vram_read_row >= S.vram_read_h) {
        S.vram_read_active = 0;
        return false;
      }
    }
    return true;
  };
  uint32_t lo = 0, hi = 0;
  // If the first pixel ends the transfer there is no second one, and the high half stays 0, as on
  // the second word of a 3-pixel read.
  if (next_pixel(lo)) next_pixel(hi);
  // Stored as well as returned, so reads after the end of the transfer repeat its last word.
  S.gpuread_latch = lo | hi << 16;
  psx_gpu_readback_history_word(S.gpuread_latch);
  return S.gpuread_latch;
}

void psx_gpu_list_index_reset(void) { g_gpu.list_index = -1; }
void psx_gpu_list_index_clear(void) { g_gpu.list_index = -1; }
// Only a packet without words advances the index. Both reset and clear put it at -1, so the first
// such packet gets index 0.
void psx_gpu_list_index_step(uint32_t, uint32_t word_count) {
  if (word_count == 0) ++g_gpu.list_index;
}
void psx_gpu_list_index_set(int16_t value) { g_gpu.list_index = value; }
int16_t psx_gpu_list_index(void) { return g_gpu.list_index; }

uint32_t psx_gpu_dot_clock_divider(void) {
  static constexpr uint32_t kDivider[4] = {10, 8, 5, 4};
  // hres2 overrides hres1. The dividers belong to the horizontal modes: 10 for 256 pixels, 8 for
  // 320, 5 for 512, 4 for 640, and 7 for 368.
  return S.hres2 ? 7u : kDivider[S.hres1 & 3];
}

int psx_gpu_display_is_24bit(void) { return static_cast<int>(S.display_depth & 1); }

// Copies the raw register values, not a computed size; a null pointer skips its value.
void psx_gpu_display_ranges(uint32_t* x1, uint32_t* x2, uint32_t* y1, uint32_t* y2,
                            uint32_t* hres1, uint32_t* hres2) {
  if (x1) *x1 = S.h_display_x1;
  if (x2) *x2 = S.h_display_x2;
  if (y1) *y1 = S.v_display_y1;
  if (y2) *y2 = S.v_display_y2;
  if (hres1) *hres1 = S.hres1;
  if (hres2) *hres2 = S.hres2;
}
}

// Linked in, the GPU is reachable from the start (psx_gpu_init fills the
// links again).
[[maybe_unused]] static const bool g_gpu_attached = (psx_gpu_attach(), true);
