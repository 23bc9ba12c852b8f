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
// Until the renderer draws into the tiles itself, every present copies the
// shown area of the 1x surface into the tile again.
void present_hires_set_renderer_draws(bool draws);
bool present_hires_renderer_draws(void);
// Copies VRAM rectangle (x, y, w, h) (inside VRAM) of the 1x surface into the
// tile, scaled up with nearest filtering.
void present_hires_refresh(const HiresTile* tile, int x, int y, int w, int h);
// Deletes every tile (the pipeline is going away).
void present_hires_release(void);
