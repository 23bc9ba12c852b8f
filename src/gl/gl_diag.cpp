// Diagnostic queries of the OpenGL renderer.
#include "gl/gl_diag.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "gl/gl_coherence_internal.h"
#include "gl/gl_internal.h"
#include "gl/gl_rt.h"
#include "gl/gl_present.h"
#include "gl/gl_settings.h"
#include "gl/gl_tiles.h"
#include "platform/sdl/sdl_host.h"

namespace glr {
namespace {
// Running totals behind perf_prim_split; nothing here resets them. Each textured polygon is
// counted in both, so their ratio stays between 0 and 1.
uint64_t primitives = 0, textured_polygons = 0;
}  // namespace

void diag_note_primitive(bool textured_polygon) {
  ++primitives;
  if (textured_polygon) ++textured_polygons;
}

}  // namespace glr

using glr::g;

int gl_diag_max_scale(int limit, uint64_t budget) {
  // A budget is checked at 4 MiB per unit of scale squared, which is 1024 x 512 pixels at 8 bytes
  // each: scale 4 needs 64 MiB. The 64-bit arithmetic keeps the products from overflowing.
  const uint64_t kMiB4 = uint64_t(4) << 20;
  auto budget_fits = [&](int s) { return budget == 0 || budget >= uint64_t(s) * s * kMiB4; };
  if (limit <= 0) {
    // 4 GiB is exactly what scale 32 needs (32 x 32 x 4 MiB), so a budget this large or an absent
    // one gives the top scale at once.
    if (budget == 0 || budget >= (uint64_t(4) << 30)) return 32;
    // Walking down makes the first fit the largest: 100 MiB gives 5, since 5 x 5 x 4 is 100. A
    // budget too small for scale 2 still yields 1.
    for (int s = 31; s >= 2; --s)
      if (budget_fits(s)) return s;
    return 1;
  }
  int best = 1;
  for (int s = 32; s >= 2; --s)
    if (limit >= s * 1024 && budget_fits(s)) {
      best = s;
      break;
    }
  if (limit / 512 > best) best = std::min(limit / 512, 32);
  return best;
}

int scale_info(GlScaleInfo* info) {
  // Runs before the null test, so a null info still syncs; it then returns 0 even while the
  // pipeline runs.
  gl_sync_for_read("scale_info");
  if (!info) return 0;
  *info = GlScaleInfo{};
  const uint64_t budget = gl_parse_vram_budget(std::getenv("PSX_GL_VRAM_BUDGET_MB"));
  const bool active = g.ready != 0;
  info->requested_scale = g.requested;
  info->effective_scale = active ? g.display_scale : 0;
  info->texture_limit = g.gpu_limit;
  info->max_scale = gl_diag_max_scale(g.gpu_limit, budget);
  info->clamp_reason = active ? static_cast<int32_t>(g.clamp_reasons) : 0;
  info->allocation_retries = g.retries;
  info->budget_mib = static_cast<int32_t>(budget >> 20);
  info->framebuffer_width = active ? 1024 * g.scale : 0;
  info->framebuffer_height = active ? 512 * g.scale : 0;
  // Without a window, or when the size query fails, the sizes keep the 0 from the clearing above.
  if (g.context && g.window) {
    int w = 0, h = 0;
    if (sdl_host_window_size_in_pixels(g.window, &w, &h)) {
      info->window_width = w;
      info->window_height = h;
    }
  }
  info->scaled_target_scale = active ? g.scale : 0;
  info->windowed = g.windowed;
  // The high-resolution windows are the present path's tiles: the first one
  // holding the last presented display's columns is reported, else the first.
  const int tiles = present_hires_tile_count();
  info->window_count = tiles;
  info->window_grows = static_cast<int32_t>(present_hires_grows());
  if (tiles > 0) {
    const PresentStats ps = present_stats();
    const HiresTile* shown = nullptr;
    uint64_t columns = 0;
    for (int i = 0; i < tiles; ++i) {
      const HiresTile* tile = present_hires_tile(i);
      columns += static_cast<uint64_t>(tile->x1 - tile->x0);
      // x1 is exclusive, so a display at 320 with width 320 fits a tile spanning 0 to 640. A
      // display that straddles two tiles matches neither.
      if (!shown && tile->x0 <= ps.last_x && ps.last_x + ps.last_w <= tile->x1) shown = tile;
    }
    if (!shown) shown = present_hires_tile(0);
    const int s = std::max(1, info->effective_scale);
    info->hires_window_x = shown->x0;
    info->hires_window_width = shown->x1 - shown->x0;
    info->hires_window_fb_width = info->hires_window_width * info->effective_scale;
    info->hires_window_fb_height = 512 * info->effective_scale;
    // Sums the columns of all tiles, not just the reported one: 640 columns at scale 4 make 640 x
    // 512 x 8 x 16 bytes, or 40 MiB.
    info->window_mib = static_cast<int32_t>((columns * 512 * 8 * static_cast<uint64_t>(s) * s) >> 20);
  }
  info->allocation_scale = active ? g.allocation_scale : 0;
  return active ? 1 : 0;
}

void diag(int* gl_drawn, GlPendingUploads* uploads, GlNativeSyncBox* native_box) {
  gl_sync_for_read("diag");
  // An inverted x range marks an empty box, which is reported as all zeros.
  const bool pending = g.native_x0 <= g.native_x1;
  if (gl_drawn) *gl_drawn = glr::coh.drawn;
  if (uploads) {
    GlPendingUploads u{0, 0, 0, 0, 0};
    for (int i = 0; i < glr::coh.pending_n; ++i) {
      const glr::Rect& r = glr::coh.pending[i];
      // The first rectangle must seed the box, because the zeros in u would drag its minimum
      // corner to 0. The union may cover pixels that no pending rectangle touches.
      u = i == 0 ? GlPendingUploads{1, r.x0, r.y0, r.x1, r.y1}
                 : GlPendingUploads{u.count + 1, std::min(u.x0, r.x0), std::min(u.y0, r.y0), std::max(u.x1, r.x1),
                                    std::max(u.y1, r.y1)};
    }
    *uploads = u;
  }
  if (native_box)
    *native_box = pending ? GlNativeSyncBox{1, g.native_x0, g.native_y0, g.native_x1, g.native_y1}
                          : GlNativeSyncBox{0, 0, 0, 0, 0};
}

int vram_diff(uint64_t* count, GlVramBox* box, GlVramPoint positions[8], GlVramPair values[8]) {
  gl_sync_for_read("vram_diff");
  // This early return and the allocation failure below leave the caller's records untouched.
  if (!g.ready || !g.context || !g.cpu_vram) return 0;
  std::vector<uint16_t> buffer;
  try {
    buffer.resize(1024 * 512);
  } catch (...) {
    return 0;
  }
  // Batched draws and pending uploads must land before the comparison, or work still queued would
  // count as differences. The query therefore changes the coherence state, but it does not read GL
  // pixels back into the CPU copy, so GL-only drawing shows up as a mismatch.
  glr::flush_all(110);
  gl_flush_pending_uploads();
  // The native words must reflect the scaled target everywhere.
  glr::coh_grow_native(0, 0, 1023, 511);
  gl_sync_native_rect();
  glr::coh_log(11, 0, 0, 1023, 511);
  glr::read_words(0, 0, 1024, 512, buffer.data());
  uint64_t n = 0;
  GlVramBox b{1024, 512, -1, -1};
  int samples = 0;
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 1024; ++x) {
      const uint16_t gv = buffer[static_cast<size_t>(y) * 1024 + x], cv = g.cpu_vram[y * 1024 + x];
      if (gv == cv) continue;
      ++n;
      b.x0 = std::min(b.x0, x);
      b.y0 = std::min(b.y0, y);
      b.x1 = std::max(b.x1, x);
      b.y1 = std::max(b.y1, y);
      // Samples mismatches 1, 978, 1955 and so on in scan order, which spreads the eight slots
      // over the first 6840 differences.
      if (n % 977 == 1 && samples < 8) {
        if (positions) positions[samples] = GlVramPoint{x, y};
        if (values) values[samples] = GlVramPair{gv, cv};
        ++samples;
      }
    }
  if (count) *count = n;
  if (box) *box = b;
  // The extra 1 separates a completed comparison without differences (1) from one that could not
  // run (0).
  return samples + 1;
}

uint64_t perf_prim_split(double* fraction) {
  gl_sync_for_read("perf_prim_split");
  if (fraction)
    *fraction = glr::primitives ? static_cast<double>(glr::textured_polygons) / static_cast<double>(glr::primitives)
                                : 0.0;
  return glr::primitives;
}

int perf_aggregate(int, GlPerfAggregate* record) {
  gl_sync_for_read("perf_aggregate");
  if (record) *record = GlPerfAggregate{};
  return 0;
}

void interpolation_diag(int* enabled, int* suspended, int* history, double* host_rate, double* present_rate,
                        uint64_t* swaps) {
  gl_sync_for_read("interpolation_diag");
  const GlInterpolation i = gl_get_interpolation();
  if (enabled) *enabled = i.enabled;
  // Comes from the FMV mode rather than from the interpolation record.
  if (suspended) *suspended = gl_get_fmv_mode();
  // The temporal blend present holds no captured frames in this program.
  if (history) *history = 0;
  if (host_rate) *host_rate = i.host_rate;
  if (present_rate) *present_rate = i.present_rate;
  if (swaps) *swaps = 0;
}

void interpolation_source_diag(int* flip_aware, int* flip_period, uint64_t* captures, uint64_t* duplicates) {
  gl_sync_for_read("interpolation_source_diag");
  const GlInterpolation i = gl_get_interpolation();
  // Only this value is live; the other three outputs are constant zeros.
  if (flip_aware) *flip_aware = i.flip_aware;
  if (flip_period) *flip_period = 0;
  if (captures) *captures = 0;
  if (duplicates) *duplicates = 0;
}

// Both clock calls go straight to the host without gl_sync_for_read, as they read no renderer
// state.
uint64_t gl_perf_counter(void) { return sdl_host_perf_counter(); }
uint64_t gl_perf_frequency(void) { return sdl_host_perf_frequency(); }
