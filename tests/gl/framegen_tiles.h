// The runs of the frame generation suites beside high-resolution window
// tiles (VRAM at 1x, the displays drawn at 3x in a tile: the GPU limit
// lowered to 2048) in a 1280 x 720 window: eight frames on the render
// thread with forced generation, the generated frame and its real
// neighbours read back, and what the surfaces hold afterwards.
#pragma once
#include <gtest/gtest.h>


#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framegen_wide_frames.h"
#include "gl/gl_api.h"
#include "gl/gl_framegen_depth.h"
#include "gl/gl_renderer.h"
#include "gl/gl_rt_ring.h"
#include "gl/gl_tiles.h"
#include "gl/gl_wide.h"
#include "gte/pgxp.h"
#include "platform/sdl/sdl_host.h"
#include "util/png.h"

namespace framegen_tiles {


constexpr int kDw = 1280, kDh = 720;
constexpr int kFrames = 8;  // a run's frames; each after the third brings a generated one

inline std::vector<uint8_t> g_shot;
inline void grab(int w, int h) { glt::grab_drawable(&g_shot, w, h, kDw, kDh); }

// The window's pipeline at 3x in high-resolution-window mode (or, not
// windowed, at 1x without tiles); false with the reason when there is none.
inline bool start_pipeline(bool windowed, std::string* why) {
  SDL_Window* w = glt::presenting_window_plain(kDw, kDh, why);
  if (!w) return false;
  int dw = 0, dh = 0;
  if (!sdl_host_window_size_in_pixels(w, &dw, &dh) || dw != kDw || dh != kDh) {
    *why = "the process's window has another size";
    return false;
  }
  if (const RendererOps* o = gl_get_ops_table()) o->init(nullptr);
  gl_shutdown();
  setenv("PSX_GL_MAX_DIM", "2048", 1);
  gl_set_requested_scale(windowed ? 3 : 1);
  const bool ok = gl_init(w);
  unsetenv("PSX_GL_MAX_DIM");
  if (!ok || gl_scale_info().windowed != windowed) {
    *why = "no high-resolution-window mode";
    return false;
  }
  return true;
}

// The window's 1x pipeline again, for the other tests of the process.
inline void back_to_1x() {
  SDL_Window* w = glt::presenting_window_plain(kDw, kDh, nullptr);
  if (const RendererOps* o = gl_get_ops_table()) o->init(nullptr);
  gl_shutdown();
  gl_set_requested_scale(1);
  if (w) gl_init(w);
}

struct Options {
  bool generate = true;
  bool wide = false;    // native-wide presents of the buffers at keys 0 and 320 (fast centre)
  bool draws = true;    // the renderer draws into the tiles
  int linear = 0;       // output smoothing
  bool still = false;   // every frame the same picture
  int method = 0;       // 1: depth reprojection
  bool depth = false;   // the picture is a keyed 3D grid the camera pans over
  bool windowed = true; // false: the 1x pipeline without tiles (no tile read back)
  bool flat_movers = false;  // with the grid: a small flat sprite and a wide flat bar moving on their own
  bool textured = false; // two sprites a frame, each with its own texture page and CLUT
};

// What a run leaves behind and shows.
struct TileRun {
  std::string why;
  bool no_gl = false;  // no such pipeline on this machine (the test is skipped)
  std::vector<uint16_t> vram;
  std::vector<uint8_t> tile, wide[2];  // RGBA
  std::vector<uint8_t> next;           // the real frame presented after the run (RGB)
  std::vector<uint8_t> gen, before, after;  // the grabbed generated frame and its real neighbours (RGBA)
  uint64_t generated = 0, plans = 0, held_shown = 0;
  uint64_t warped = 0, fallbacks = 0;  // depth reprojection's frames and fallbacks to the replay
  uint64_t sprites_moved = 0;          // flat primitives drawn moved after a warp
  uint64_t restores = 0;               // list start states restored by generated frames
  uint32_t restored_texture[3] = {};   // the renderer's texture state right after the last
  int32_t restored_batch_vertices = -1;
  uint32_t texture_after[3] = {};      // the renderer's texture state when the run stopped
  bool reprojection = false;           // the method in force
  char reason[96] = "";
};

// The flat picture of frame k: the background drawn too (a replay draws it
// again; a fill it would leave as the held picture has it) and a red
// triangle 4 * k pixels right.
inline void flat_picture(const RendererOps& ops, int x, int y, int k) {
  ops.draw_triangle_flat(x, y, x + 320, y, x, y + 240, 0x0421);
  ops.draw_triangle_flat(x + 320, y, x + 320, y + 240, x, y + 240, 0x0421);
  ops.draw_triangle_flat(x + 40 + 4 * k, y + 40, x + 140 + 4 * k, y + 40, x + 40 + 4 * k, y + 140, 0x001F);
}

// A plane of 7 x 6 keyed vertices at view depth 320 (projection scale 160,
// centre 160, 120) seen by a camera panning left 8 units a frame, so the
// grid's 60 checkered triangles (red and yellow) lie 4 * k pixels right
// in frame k; each triangle's camera record before it.
inline void keyed_grid(const RendererOps& ops, int x, int y, int k) {
  constexpr int kZ = 320, kH = 160;
  auto vertex = [&](int i, int j, int32_t* sx, int32_t* sy, PgxpViewRecord* v) {
    *sx = 40 + 40 * i + 4 * k;
    *sy = 20 + 40 * j;
    *v = PgxpViewRecord{0x5000u + 16u * j + i, 0, (*sx - 160) * kZ / kH, (*sy - 120) * kZ / kH, kZ, kH};
  };
  for (int j = 0; j < 5; ++j)
    for (int i = 0; i < 6; ++i)
      for (int half = 0; half < 2; ++half) {
        const int ci[3] = {half ? i + 1 : i, i + 1, i};
        const int cj[3] = {j, half ? j + 1 : j, j + 1};
        int32_t sx[3], sy[3];
        PgxpViewRecord v[3];
        for (int c = 0; c < 3; ++c) {
          vertex(ci[c], cj[c], &sx[c], &sy[c], &v[c]);
          sx[c] += x;  // where it is drawn
          sy[c] += y;
        }
        gl_submit_view_triangle(&v[0], &v[1], &v[2], sx, sy);
        ops.draw_triangle_flat(sx[0], sy[0], sx[1], sy[1], sx[2], sy[2], (i + j) & 1 ? 0x001F : 0x03FF);
      }
}

// Two key-less (camera-less) flat primitives that move by themselves, 6
// pixels right a frame: a green 16 x 8 sprite below the grid and a blue
// 60 x 8 bar above it, each drawn as two triangles.
constexpr int kSpriteY = 226, kBarY = 4;
inline void flat_movers(const RendererOps& ops, int x, int y, int k) {
  auto quad = [&](int x0, int y0, int w, int h, uint16_t colour) {
    ops.draw_triangle_flat(x + x0, y + y0, x + x0 + w, y + y0, x + x0, y + y0 + h, colour);
    ops.draw_triangle_flat(x + x0 + w, y + y0, x + x0 + w, y + y0 + h, x + x0, y + y0 + h, colour);
  };
  quad(20 + 6 * k, kSpriteY, 16, 8, 0x03E0);
  quad(100 + 6 * k, kBarY, 60, 8, 0x7C00);
}

// Frame n: a blue-grey display area with a red triangle (moving right by 4
// pixels a frame unless still), in the buffer at row (n & 1) * 256 of
// columns [0, 320), or for a native-wide run in the buffer at key
// (n & 1) * 320 with green side margins; then its present.
inline void frame(const RendererOps& ops, int n, const Options& o) {
  const int k = o.still ? 0 : n;
  const int x = o.wide ? (n & 1) * 320 : 0, y = o.wide ? 0 : (n & 1) * 256;
  ops.set_draw_area(x, y, x + 319, y + 239);
  if (o.wide) {
    ops.set_wide_size(fgw::kW, fgw::kM);
    ops.select_wide(x);
    ops.wide_fill_rows(x, 0, 240, 0x03E0);
  }
  if (o.depth) {
    ops.fill_rect(x, y, 320, 240, 0x0421);
    keyed_grid(ops, x, y, k);
    if (o.flat_movers) flat_movers(ops, x, y, k);
  } else {
    ops.fill_rect(x, y, 320, 240, 0x0421);
    flat_picture(ops, x, y, k);
  }
  // The texture page changes inside the frame: page 2n, then page 2n + 1
  // with CLUT (16n, 480); frame n's list starts with frame n - 1's last.
  if (o.textured) {
    ops.draw_sprite(x + 200, y + 180, 8, 8, 0, 0, 0, 480, static_cast<uint16_t>(2 * n));
    ops.draw_sprite(x + 220, y + 180, 8, 8, 0, 0, static_cast<uint16_t>(16 * n), 480,
                    static_cast<uint16_t>(2 * n + 1));
  }
  if (o.wide) {
    ops.deselect_wide();
    present_wide_display_frame(x, 0, 240, o.linear);
  } else {
    present_display_frame(x, y, 320, 240, o.linear, 0);
  }
}

inline void read_fbo(unsigned fbo, int w, int h, std::vector<uint8_t>* out) {
  out->assign(size_t(w) * h * 4, 0);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  gl.glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, out->data());
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Eight frames on the render thread at the guest's pace (forced
// generation of the given method, 60 Hz guest on a 120 Hz panel), the
// generated frame after frame 4 grabbed; then one more real frame
// presented directly and what the surfaces hold.
inline TileRun run_frames(const Options& o) {
  TileRun out;
  if (!start_pipeline(o.windowed, &out.why)) {
    out.no_gl = true;
    return out;
  }
  fgw::begin(120.0, 60.0);
  frame_generation_method(o.method);
  if (!o.generate) frame_generation(0);
  set_wide_fast(o.wide ? 1 : 0);
  present_hires_set_renderer_draws(o.draws);
  // The buffers cleared and the tile made before the render thread runs.
  const RendererOps& direct = *gl_get_ops_table();
  direct.set_draw_area(0, 0, 1023, 511);
  direct.fill_rect(0, 0, 640, 496, 0x0421);
  const HiresTile* t = present_hires_window_for(0, 640);
  // The frames are paced by a clock the test moves, not the machine's.
  render_thread_set_stepped_clock(1);
  if ((o.windowed && !t) || gl_render_thread_start(2) != 1) {
    render_thread_set_stepped_clock(0);
    out.why = "no tile or no render thread";
    fgw::end();
    return out;
  }
  const GlFramegenCounters c0 = gl_framegen_counters();
  const FgDepthStats d0 = framegen_depth_stats();
  const RendererOps& ops = *gl_get_ops_table();  // the render thread's
  for (int n = 0; n < kFrames; ++n) {
    if (n == 4 && o.generate) gl_framegen_test_grab_next();
    frame(ops, n, o);
    gl_render_thread_frame_end();
    // Two panel refreshes of the render thread's stepped clock a frame.
    render_thread_step_clock(8333333);
    render_thread_step_clock(8333333);
  }
  gl_stop_render_thread();  // the last held frame is shown
  render_thread_set_stepped_clock(0);
  const GlFramegenCounters c = gl_framegen_counters();
  const FgDepthStats d = framegen_depth_stats();
  out.warped = d.frames - d0.frames;
  out.fallbacks = d.fallbacks - d0.fallbacks;
  out.sprites_moved = d.sprites_moved - d0.sprites_moved;
  out.reprojection = framegen_method_reprojection() != 0;
  gl_framegen_last_reason(out.reason, sizeof out.reason);
  out.generated = c.generated - c0.generated;
  out.plans = c.plans - c0.plans;
  out.held_shown = c.held_shown - c0.held_shown;
  out.restores = c.list_restores - c0.list_restores;
  std::memcpy(out.restored_texture, c.restored_texture, sizeof out.restored_texture);
  out.restored_batch_vertices = c.restored_batch_vertices;
  gl_texture_state(out.texture_after);
  if (o.generate) {
    int w = 0, h = 0;
    if (!gl_framegen_test_grabbed(&out.gen, &w, &h) || !gl_framegen_test_grabbed_reals(&out.before, &out.after) ||
        w != kDw || h != kDh)
      out.gen.clear();
  }
  frame_generation(0);
  present_set_shot_hook(grab);
  g_shot.clear();
  invalidate_present();
  frame(direct, kFrames, o);
  present_set_shot_hook(nullptr);
  out.next = g_shot;
  t = present_hires_tile(0);
  if (!o.windowed) {
    out.vram.resize(1024 * 512);
    direct.vram_transfer_out(0, 0, 1024, 512, out.vram.data());
  } else if (present_hires_tile_count() != 1 || !t || t->x0 != 0 || t->x1 != 640) {
    out.why = "no single tile [0, 640)";
  } else {
    out.vram.resize(1024 * 512);
    direct.vram_transfer_out(0, 0, 1024, 512, out.vram.data());
    read_fbo(t->fbo, 640 * 3, 512 * 3, &out.tile);
    for (int i = 0; o.wide && i < 2; ++i) {
      GLuint fbo = 0;
      int content = 0;
      if (glr::gl_wide_slot_surface(glr::gl_wide_slot_of_key(i * 320), &fbo, nullptr, nullptr, &content, nullptr))
        read_fbo(fbo, fgw::kW * content, 512 * content, &out.wide[i]);
    }
  }
  fgw::end();
  set_wide_fast(0);
  present_hires_set_renderer_draws(true);
  back_to_1x();
  return out;
}

// Writes an RGBA read-back (bottom row first) as a PNG named by TW_KEEP_SHOT
// and the suffix.
inline void keep_rgba(const std::vector<uint8_t>& rgba, const std::string& suffix) {
  const char* keep = std::getenv("TW_KEEP_SHOT");
  if (!keep || rgba.size() != size_t(kDw) * kDh * 4) return;
  std::vector<uint8_t> flipped(rgba.size());
  for (int y = 0; y < kDh; ++y)
    std::memcpy(&flipped[size_t(y) * kDw * 4], &rgba[size_t(kDh - 1 - y) * kDw * 4], size_t(kDw) * 4);
  if (std::FILE* f = std::fopen((keep + suffix).c_str(), "wb")) {
    png_write_rgba32(f, flipped.data(), kDw, kDh);
    std::fclose(f);
  }
}

inline size_t bytes_unlike(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return a.size() + b.size();
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
  return n;
}

// Sums of channel differences of the generated frame from its older and
// newer real neighbours, and of those from each other.
struct Distances {
  uint64_t before = 0, after = 0, reals = 0;
};
inline Distances distances(const TileRun& r) {
  Distances d;
  for (size_t i = 0; i < r.gen.size(); ++i) {
    if (i % 4 == 3) continue;
    d.before += static_cast<uint64_t>(std::abs(r.gen[i] - r.before[i]));
    d.after += static_cast<uint64_t>(std::abs(r.gen[i] - r.after[i]));
    d.reals += static_cast<uint64_t>(std::abs(r.before[i] - r.after[i]));
  }
  std::printf("generated frame differs from the older real by %llu, from the newer by %llu (the reals by %llu)\n",
              (unsigned long long)d.before, (unsigned long long)d.after, (unsigned long long)d.reals);
  return d;
}

// Runs of the options without generation and, unless that failed, with it.
struct RunPair {
  TileRun plain, gen;
};
inline RunPair without_and_with(Options o) {
  RunPair p;
  o.generate = false;
  p.plain = run_frames(o);
  if (p.plain.no_gl || !p.plain.why.empty()) return p;
  o.generate = true;
  p.gen = run_frames(o);
  return p;
}

// The counters of a run with generation.
inline void print_counts(const TileRun& r) {
  std::printf("plans %llu, generated %llu (warped %llu, fell back %llu), held shown %llu, last reason '%s'\n",
              (unsigned long long)r.plans, (unsigned long long)r.generated, (unsigned long long)r.warped,
              (unsigned long long)r.fallbacks, (unsigned long long)r.held_shown, r.reason);
}

// The grabbed generated frame and its real neighbours as PNGs.
inline void keep_frames(const TileRun& r, const std::string& name) {
  keep_rgba(r.gen, name + ".png");
  keep_rgba(r.before, name + ".real_before.png");
  keep_rgba(r.after, name + ".real_after.png");
}

// Generation left no trace: the next real frame, VRAM, the tile and (wide)
// both wide surfaces are those of the run without it, to the byte.
inline void expect_no_trace(const TileRun& gen, const TileRun& plain, bool wide) {
  ASSERT_FALSE(plain.next.empty());
  EXPECT_EQ(bytes_unlike(gen.next, plain.next), 0u);
  ASSERT_EQ(gen.vram.size(), plain.vram.size());
  size_t vram_diff = 0;
  for (size_t i = 0; i < plain.vram.size(); ++i) vram_diff += gen.vram[i] != plain.vram[i];
  EXPECT_EQ(vram_diff, 0u);
  EXPECT_EQ(bytes_unlike(gen.tile, plain.tile), 0u);
  for (int i = 0; wide && i < 2; ++i) {
    ASSERT_FALSE(plain.wide[i].empty());
    EXPECT_EQ(bytes_unlike(gen.wide[i], plain.wide[i]), 0u) << "wide surface " << i;
  }
}

// The trace text of a case: where the tile's pixels come from, then the rest.
inline std::string case_text(bool draws, const char* rest) {
  return std::string(draws ? "renderer draws into the tile" : "tile copied at each present") + rest;
}

}  // namespace framegen_tiles
