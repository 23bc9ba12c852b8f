// VBlank step, host frame callback and the display read-out (15-bit pixels
// through the CRT colour table, 24-bit rows, the 24-bit upload edge).
#include <algorithm>
#include <cstdlib>

#include "core/irq.h"
#include "core/core_links.h"
#include "diag/diag.h"
#include "gpu/crt_lut.h"
#include "gpu/display.h"
#include "gpu/gpu_feature_links.h"
#include "gpu/gpu_internal.h"
#include "gte/widescreen.h"

namespace {

// A reference, so writes through S change the live GPU state.
PsxGpuState& S = g_gpu.s;

// Cached colour table. lut may be null even when built is set: for model 0, after a failed build
// or for an identity table. Pixels then take the plain 5-bit expansion.
struct ScreenModel {
  int32_t model = 0;
  CrtColorLut* lut = nullptr;
  bool built = false;  // lut matches the model
};
ScreenModel screen;

const CrtColorLut* current_lut() {
  if (!screen.built) {
    psx_gpu_crt_lut_free(screen.lut);
    screen.lut = nullptr;
    int32_t model = screen.model;
    int32_t env_model;
    // A PSX_SCREEN value that parses wins over the configured model. It is read only during a
    // rebuild, so a later change of the variable waits for the next model change.
    if (psx_gpu_crt_mode_parse(std::getenv("PSX_SCREEN"), &env_model)) model = env_model;
    if (model != 0) {
      CrtLutParams p{model, -1.0, 0};
      screen.lut = psx_gpu_crt_lut_build(&p);
      // An identity table is dropped to spare the lookup for each pixel.
      if (screen.lut && psx_gpu_crt_lut_is_identity(screen.lut)) {
        psx_gpu_crt_lut_free(screen.lut);
        screen.lut = nullptr;
      }
    }
    // Set even when no table resulted; otherwise each pixel read would try to build one again.
    screen.built = true;
  }
  return screen.lut;
}

// Frame position (fx, fy) of a display record as a position in its display
// area; false for the black border around the area. Records made by hand
// (frame_lines 0) are all area.
bool frame_to_area(const PsxDisplayInfo* info, int32_t fx, int32_t fy, int32_t* ax, int32_t* ay) {
  if (info->frame_lines == 0) {
    *ax = fx;
    *ay = fy;
    return true;
  }
  // With x_offset 8 and x_crop 4, frame column 10 is column 2 of the area and gives ax = 6. Border
  // positions return before ax and ay are written.
  const int32_t cx = fx - info->x_offset, cy = fy - info->y_offset;
  if (cx < 0 || cy < 0 || cx >= info->area_width || cy >= info->area_height) return false;
  *ax = cx + info->x_crop;
  *ay = cy + info->y_crop;
  return true;
}

// The running flag keeps a VBlank that occurs inside the callback from entering it again.
void run_callback_now() {
  g_gpu.callback_running = 1;
  g_gpu.frame_callback();
  g_gpu.callback_running = 0;
}

}  // namespace

extern "C" {

// The frame's statistics are closed and IRQ 0 is raised before the host callback, so the callback
// sees the state of the new field.
void psx_gpu_vblank(void) {
  S.lcf ^= 1;
  trace_gpu_timeline(1, S.lcf, 0);
  if (S.vertical_interlace) S.interlace_field = !S.lcf;
  // A frame that set no offset leaves the last published values in place.
  if (g_gpu.offset_count > 0) {
    g_gpu.last_offset_y_min = g_gpu.offset_y_min;
    g_gpu.last_offset_y_max = g_gpu.offset_y_max;
    g_gpu.last_offset_count = g_gpu.offset_count;
  }
  // Start values at the opposite extremes, so that the first offset of the frame can replace both.
  g_gpu.offset_y_min = 0x7FFFFFFF;
  g_gpu.offset_y_max = static_cast<int32_t>(0x80000001u);
  g_gpu.offset_count = 0;
  g_gpu.status_read_count = 0;
  ws_half_area_vblank();
  psx_gpu_mod_links.frame_tick();
  psx_irq_raise(0, 0);
  if (!g_gpu.frame_callback) return;
  // During netplay the callback is only marked pending; psx_gpu_run_deferred_frame_callback makes
  // the call later.
  if (psx_core_links.state.netplay_active()) {
    g_gpu.callback_pending = 1;
    return;
  }
  if (!g_gpu.callback_running) run_callback_now();
}

void psx_gpu_set_frame_callback(PsxGpuFrameCallback callback) { g_gpu.frame_callback = callback; }

void psx_gpu_run_deferred_frame_callback(void) {
  if (g_gpu.callback_running || !g_gpu.callback_pending) return;
  // The request stays pending while the guest is in an exception handler, so a later call can
  // serve it.
  if (psx_exc_in_handler()) return;
  g_gpu.callback_running = 1;
  while (g_gpu.callback_pending) {
    // Cleared before the call, so a request made during the callback causes another pass. Being a
    // flag, it merges several earlier requests into one call.
    g_gpu.callback_pending = 0;
    if (g_gpu.frame_callback) g_gpu.frame_callback();
  }
  g_gpu.callback_running = 0;
}

void psx_gpu_frame_callback_reset(void) {
  g_gpu.callback_pending = 0;
  g_gpu.callback_running = 0;
}

void psx_gpu_frame_callback_clear_running(void) { g_gpu.callback_running = 0; }
int psx_gpu_frame_callback_pending(void) { return g_gpu.callback_pending ? 1 : 0; }
void psx_gpu_frame_callback_mark_pending(void) { g_gpu.callback_pending = 1; }

// Border positions and a null vram or info read as black; each output may be null.
void psx_gpu_read_display_pixel_from(const uint16_t* vram, const PsxDisplayInfo* info, int32_t x,
                                     int32_t y, uint8_t* r, uint8_t* g, uint8_t* b) {
  uint8_t rr = 0, gg = 0, bb = 0;
  if (vram && info && frame_to_area(info, x, y, &x, &y)) {
    if (info->depth24) {
      // Byte offset in the row, three bytes per pixel from a start given in 16-bit units: x = 10
      // with info->x = 64 gives 158. A row has 2048 bytes, so 2045 is the last offset with a whole
      // pixel; past it the result is black, without wrapping.
      const uint32_t c = 3u * static_cast<uint32_t>(x) + 2u * (static_cast<uint32_t>(info->x) & 0x3FF);
      const auto* row = reinterpret_cast<const uint8_t*>(vram + ((y + info->y) & 0x1FF) * 1024);
      if (c <= 2045) {
        rr = row[c];
        gg = row[c + 1];
        bb = row[c + 2];
      }
    } else {
      // Here both coordinates wrap at the VRAM edges.
      const uint16_t p = vram[((y + info->y) & 0x1FF) * 1024 + ((x + info->x) & 0x3FF)];
      if (const CrtColorLut* lut = current_lut()) {
        psx_gpu_crt_lut_lookup(lut, p, &rr, &gg, &bb);
      } else {
        // Each 5-bit channel moves to the top of its byte, so full intensity is 248, not 255.
        rr = static_cast<uint8_t>((p & 0x1F) << 3);
        gg = static_cast<uint8_t>(((p >> 5) & 0x1F) << 3);
        bb = static_cast<uint8_t>(((p >> 10) & 0x1F) << 3);
      }
    }
  }
  if (r) *r = rr;
  if (g) *g = gg;
  if (b) *b = bb;
}

void psx_gpu_read_display_pixel(const PsxDisplayInfo* info, int32_t x, int32_t y, uint8_t* r,
                                uint8_t* g, uint8_t* b) {
  psx_gpu_read_display_pixel_from(g_gpu.vram, info, x, y, r, g, b);
}

uint32_t psx_gpu_display_pixel_argb(const PsxDisplayInfo* info, int32_t x, int32_t y) {
  uint8_t r, g, b;
  psx_gpu_read_display_pixel(info, x, y, &r, &g, &b);
  return 0xFF000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | b;
}

int32_t psx_gpu_read_display24_row(const PsxDisplayInfo* info, int32_t y, uint32_t* out,
                                   int32_t count) {
  // With a null pointer the count is still returned, but nothing is written.
  if (!info || !out || count <= 0) return count < 0 ? 0 : count;
  for (int32_t i = 0; i < count; ++i) out[i] = 0xFF000000u;
  // The frame row's columns that show the area: [lead, lead + span), the
  // first of them the area's column skip.
  int32_t ax = 0, ay = 0, lead = 0, skip = 0, span = count;
  if (info->frame_lines != 0) {
    // Passing the area's first column makes this a test of the row alone; a border row stays
    // black.
    if (!frame_to_area(info, info->x_offset, y, &ax, &ay) || info->area_width <= 0) return count;
    lead = std::min(info->x_offset, count);
    skip = info->x_crop;
    span = std::min(count - lead, info->area_width);
    y = ay;
  }
  const uint32_t s = ((2u * static_cast<uint32_t>(info->x)) & 0x7FE) + 3u * static_cast<uint32_t>(skip);
  if (s > 2045) return count;
  const auto* row = reinterpret_cast<const uint8_t*>(g_gpu.vram + ((y + info->y) & 0x1FF) * 1024);
  // Whole pixels left in the VRAM row: s = 640 allows 469, the last starting at byte 2044.
  const int32_t n = std::min<int32_t>(span, static_cast<int32_t>((2045 - s) / 3 + 1));
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t* p = row + s + 3 * i;
    out[lead + i] = 0xFF000000u | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  }
  return count;
}

int32_t psx_gpu_display24_visible_width(int32_t x, int32_t width) {
  if (width == 0 || !S.display_depth) return width;
  // The edge is in 16-bit units, two bytes each. An edge of 480 with x = 0 gives 960 bytes, so 320
  // of 368 pixels are visible.
  const int32_t e = static_cast<int32_t>(S.display24_upload_edge);
  const int32_t xs = x & 0x3FF;
  if (e == 0 || e <= xs) return 0;
  const int32_t d = 2 * (e - xs);
  if (d < 3) return 0;
  return std::min(width, d / 3);
}

void psx_gpu_clear_display24_edge(void) { S.display24_upload_edge = 0; }

int psx_gpu_take_present_skip(void) {
  // Each call uses up one pending skip.
  if (S.present_skip > 0) {
    --S.present_skip;
    return 1;
  }
  return 0;
}

void psx_gpu_clear_present_skip(void) { S.present_skip = 0; }

void psx_gpu_set_screen_model(int32_t model) {
  if (model < 0 || model > 3) model = 0;
  if (model != screen.model) {
    screen.model = model;
    // The old table is freed at the next lookup, not here; setting the same model again keeps it.
    screen.built = false;
  }
}
}
