// High-resolution window tiles: when VRAM stays at 1x because the whole
// surface does not fit the GPU at the requested scale, each displayed
// picture is drawn from a tile covering only its VRAM columns at the display
// scale. At most four tiles exist, in 64-column steps, within the GPU's
// dimension limit and the memory budget.
#pragma once
#include <cstdint>

struct HiresTile {
  int x0 = 0, x1 = 0;  // VRAM columns [x0, x1)
  unsigned texture = 0, depth_stencil = 0, fbo = 0;
  // Native rectangle [sx0, sx1) x [sy0, sy1) where draws may have left
  // stencil bit 0 unlike alpha (empty when sx0 >= sx1).
  int sx0 = 0, sy0 = 0, sx1 = 0, sy1 = 0;
};

// The tile covering display columns [x0, x1), created or merged on demand;
// null outside windowed mode, without a ready pipeline, or when no tile can
// be made (that display presents at 1x, with one message for the run).
const HiresTile* present_hires_window_for(int x0, int x1);
// Creates a tile over [x0, x1) (multiples of 64 or 1024) that replaces the
// tiles whose bits are set in replace_mask; null when refused.
const HiresTile* present_alloc_hires_window(int x0, int x1, uint32_t replace_mask);

int present_hires_tile_count(void);
const HiresTile* present_hires_tile(int index);  // creation order; null past the end
uint64_t present_hires_allocations(void);
// How many times tiles were replaced by a larger one (merges).
uint64_t present_hires_grows(void);
// The renderer draws into the tiles (the default); switched off, every
// present copies the shown area of the 1x surface into the tile again.
void present_hires_set_renderer_draws(bool draws);
bool present_hires_renderer_draws(void);
// Copies VRAM rectangle (x, y, w, h) (inside VRAM) of the 1x surface into the
// tile, scaled up with nearest filtering.
void present_hires_refresh(const HiresTile* tile, int x, int y, int w, int h);
// Deletes every tile (the pipeline is going away).
void present_hires_release(void);

// ---- The renderer's writes into the tiles ------------------------------------
// While tiles exist (windowed mode), every VRAM write reaches them at the
// display scale: fills, copies and uploads here, draws through the wide
// queue's window records (gl_wide.cpp).

// True in windowed mode with at least one tile and a ready pipeline.
bool gl_hr_windows_active(void);
// True while primitives need a copy at the display scale as well: windowed
// mode with a tile, or with a native-wide side surface selected (drawn at
// the display scale too).
bool gl_hr_stream_wanted(void);
// The first tile holding columns [x0, x1), with its queued draws landed;
// null when none does.
const HiresTile* gl_hr_window_holding(int x0, int x1);
// Fills a rectangle of VRAM (inside VRAM) in every tile it overlaps:
// colour in the surface basis, alpha and stencil from the mask bit.
void gl_hr_windows_fill(int x, int y, int w, int h, float red, float green, float blue, int mask = 0);
// Native words were just written into the 1x target over a rectangle
// (inside VRAM): the tiles take them (colour and stencil, scaled up).
void gl_hr_windows_upload(int x, int y, int w, int h);
// A VRAM-to-VRAM copy (w <= 1024, h <= 512, wrapping at the VRAM edges)
// inside the tiles at the display scale, before the 1x target copies:
// sources come from a tile where one holds them, else from the 1x target.
// False when the copy scratch cannot be had.
bool gl_hr_windows_copy(int sx, int sy, int dx, int dy, int w, int h, int set_mask, int check_mask);
// A draw into tile `index` over native columns [x0, x1), rows [y0, y1) may
// have left stencil bit 0 unlike alpha.
void gl_hr_window_note_stale(int index, int x0, int y0, int x1, int y1);
// Rebuilds stencil bit 0 from alpha where tile `index` noted it stale;
// true when anything was rebuilt (GL bindings changed).
bool gl_hr_window_refresh_stencil(int index);
