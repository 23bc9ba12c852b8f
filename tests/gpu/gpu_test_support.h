// Shared helpers of the GPU tests: views of the interrupt status and video
// standard the GPU sets in the execution core, GP0 helpers and a recording
// renderer.
// Include from exactly one source file per test program.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "core/irq.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"

// ---- interrupts raised and video standard, as the execution core holds them ----
inline void irq_clear() { psx_irq_set_registers(0, 0); }
// I_STAT bits raised since the last irq_clear (bit 0 VBlank, bit 1 GPU).
inline uint32_t irq_raised() { return psx_irq_stat() & 0x7FFu; }

// Words reach the GP0 port in list order, so a command word must come before its parameters. One
// call may carry several commands.
inline void gp0(std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) psx_gpu_gp0_write(w);
}

// Packs x into bits 0-10 and y into bits 16-26, each cut to 11 bits of two's complement: xy(-1, 2)
// gives 0x000207FF, and a coordinate of 2048 wraps to 0.
inline uint32_t xy(int x, int y) {
  return (static_cast<uint32_t>(y) & 0x7FF) << 16 | (static_cast<uint32_t>(x) & 0x7FF);
}

// A 320 x 240 NTSC display at VRAM (0, 0), enabled, with the drawing area
// over it and no draw offset.
inline void display_320x240() {
  psx_gpu_gp1_write(0x08000001);
  // The horizontal range counts video clocks, 8 to a pixel at this width: from 608 (0x260) to 608
  // + 2560 = 3168, the end placed from bit 12 up.
  psx_gpu_gp1_write(0x06000000 | 0x260 | (0x260 + 320 * 8) << 12);
  // Scanlines 16 to 256, a span of 240, with the end placed from bit 10 up.
  psx_gpu_gp1_write(0x07000000 | 16 | (16 + 240) << 10);
  psx_gpu_gp1_write(0x05000000);
  psx_gpu_gp1_write(0x03000000);
  // The lower right corner of the drawing area is inclusive, hence 319 and 239 for a 320 x 240
  // area.
  gp0({0xE3000000, 0xE4000000u | 319u | 239u << 10, 0xE5000000});
}

// ---- recording renderer ----
struct Call {
  std::string op;
  // Arguments in the order the recorder lists them. 64 bits hold both negative coordinates and
  // full unsigned 32-bit colour words unchanged.
  std::vector<int64_t> a;
};
// Nothing in this header empties the log, so a test clears it just before the commands it wants to
// check.
inline std::vector<Call> g_calls;
// Backs vram_read alone: the recorders draw nothing into it, so it stays zero unless a test fills
// it.
inline uint16_t g_rec_vram[1024 * 512];
inline const uint16_t* g_rec_upload_copy;

#define REC(name, ...) g_calls.push_back(Call{name, {__VA_ARGS__}})

namespace rec {
inline void init(uint16_t*) { REC("init"); }
inline void set_scale(int32_t s) { REC("set_scale", s); }
// Stays 1 whatever set_scale recorded, since the recorder keeps no scale state.
inline int32_t get_scale() { return 1; }
inline void set_texture_filter(int32_t on) { REC("set_texture_filter", on); }
inline int32_t get_texture_filter() { return 0; }
inline void set_semi(int32_t e, int32_t m) { REC("set_semi_transparency", e, m); }
inline void set_mask(int32_t s, int32_t c) { REC("set_mask", s, c); }
inline void set_tw(uint32_t w) { REC("set_texture_window", w); }
inline void set_sprite_color(uint32_t r, uint32_t g, uint32_t b, int32_t raw) {
  REC("set_sprite_color", r, g, b, raw);
}
inline void set_dither(int32_t e) { REC("set_dither", e); }
inline void fill(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c) { REC("fill_rect", x, y, w, h, c); }
inline void copy(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h) {
  REC("copy_rect", sx, sy, dx, dy, w, h);
}
inline void tri_flat(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint16_t c) {
  REC("draw_triangle_flat", x0, y0, x1, y1, x2, y2, c);
}
inline void tri_shaded(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1,
                       int32_t x2, int32_t y2, uint16_t c2) {
  REC("draw_triangle_shaded", x0, y0, c0, x1, y1, c1, x2, y2, c2);
}
inline void tri_tex(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1, int32_t u1,
                    int32_t v1, int32_t x2, int32_t y2, int32_t u2, int32_t v2, uint16_t cx,
                    uint16_t cy, uint16_t tp) {
  REC("draw_triangle_textured", x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, cx, cy, tp);
}
inline void tri_shaded_tex(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1,
                           int32_t y1, int32_t u1, int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                           int32_t u2, int32_t v2, uint32_t c2, uint16_t cx, uint16_t cy,
                           uint16_t tp, int32_t raw) {
  REC("draw_triangle_shaded_textured", x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2,
      cx, cy, tp, raw);
}
inline void rect_flat(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c) {
  REC("draw_rect_flat", x, y, w, h, c);
}
inline void sprite(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, uint16_t cx,
                   uint16_t cy, uint16_t tp) {
  REC("draw_sprite", x, y, w, h, u, v, cx, cy, tp);
}
inline void sprite_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0,
                          int32_t u1, int32_t v1, uint16_t cx, uint16_t cy, uint16_t tp) {
  REC("draw_sprite_scaled", x, y, w, h, u0, v0, u1, v1, cx, cy, tp);
}
inline void line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t c) {
  REC("draw_line", x0, y0, x1, y1, c);
}
inline void line_shaded(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1) {
  REC("draw_line_shaded", x0, y0, c0, x1, y1, c1);
}
// Leaves the output buffer untouched and logs nothing; it just returns the pixel count, 76800 for
// 320 x 240. Both display entries of the table use it.
inline int32_t render_display(uint32_t*, int32_t, int32_t, int32_t, int32_t w, int32_t h) { return w * h; }
inline void poke(int32_t x, int32_t y, uint16_t v) { REC("poke", x, y, v); }
// Coordinates wrap at the VRAM edges: x = 1030 reads column 6, and y = -1 reads row 511.
inline uint16_t vram_read(int32_t x, int32_t y) { return g_rec_vram[(y & 511) * 1024 + (x & 1023)]; }
inline void upload(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* p) {
  // Logs only the first and last pixel as a[4] and a[5], p[0] and p[5] for a 2 x 3 upload. The
  // block must therefore hold at least one pixel.
  REC("upload", x, y, w, h, p[0], p[static_cast<size_t>(w) * h - 1]);
}
inline void transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t*) {
  REC("vram_transfer_out", x, y, w, h);
}
// Kept as well as logged, so that get_area hands back the rectangle last given to set_area.
inline int32_t area[4];
inline void set_area(int32_t l, int32_t t, int32_t r, int32_t b) {
  area[0] = l; area[1] = t; area[2] = r; area[3] = b;
  REC("set_draw_area", l, t, r, b);
}
inline void get_area(int32_t* l, int32_t* t, int32_t* r, int32_t* b) {
  *l = area[0]; *t = area[1]; *r = area[2]; *b = area[3];
}
inline void set_offset(int32_t x, int32_t y) { REC("set_draw_offset", x, y); }
inline void hd_upload(int32_t f) { REC("hd_upload", f); }
}  // namespace rec

// Initialised by position: each entry must stay in the order of the RendererOps fields, and a
// nullptr holds the place of an operation the recorder does not provide.
inline const RendererOps kRecordingOps = {
    "recording", rec::init, rec::set_scale, rec::get_scale, rec::set_texture_filter,
    rec::get_texture_filter, rec::set_semi, rec::set_mask, rec::set_tw, rec::set_sprite_color,
    nullptr, nullptr, rec::set_dither, rec::fill, rec::copy, rec::tri_flat, rec::tri_shaded,
    rec::tri_tex, rec::tri_shaded_tex, rec::rect_flat, rec::sprite, rec::sprite_scaled, rec::line,
    rec::line_shaded, rec::render_display, rec::render_display, rec::poke, rec::vram_read,
    rec::upload, rec::transfer_out, rec::set_area, rec::get_area, rec::set_offset,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    rec::hd_upload, nullptr};

// Calls whose name is op, in order.
inline std::vector<Call> calls_named(const std::string& op) {
  // The result holds copies, so it stays valid after g_calls is cleared.
  std::vector<Call> out;
  for (const Call& c : g_calls)
    if (c.op == op) out.push_back(c);
  return out;
}

// Draw calls only (drops state-setting calls).
inline std::vector<Call> draw_calls() {
  std::vector<Call> out;
  // rfind with position 0 can match only at the start of the name. That keeps draw_line but drops
  // set_draw_area and set_draw_offset, and also fill_rect and copy_rect; a new drawing recorder
  // needs the draw_ prefix to be counted.
  for (const Call& c : g_calls)
    if (c.op.rfind("draw_", 0) == 0) out.push_back(c);
  return out;
}
