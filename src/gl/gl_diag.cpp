// Diagnostic queries of the OpenGL renderer.
#include "gl/gl_diag.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "gl/gl_internal.h"
#include "gl/gl_settings.h"
#include "platform/sdl/sdl_host.h"

namespace glr {
namespace {
uint64_t primitives = 0, textured_polygons = 0;
}  // namespace

void diag_note_primitive(bool textured_polygon) {
  ++primitives;
  if (textured_polygon) ++textured_polygons;
}

}  // namespace glr

using glr::g;

int gl_diag_max_scale(int limit, uint64_t budget) {
  const uint64_t kMiB4 = uint64_t(4) << 20;
  auto budget_fits = [&](int s) { return budget == 0 || budget >= uint64_t(s) * s * kMiB4; };
  if (limit <= 0) {
    if (budget == 0 || budget >= (uint64_t(4) << 30)) return 32;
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
  if (g.context && g.window) {
    int w = 0, h = 0;
    if (sdl_host_window_size_in_pixels(g.window, &w, &h)) {
      info->window_width = w;
      info->window_height = h;
    }
  }
  info->scaled_target_scale = active ? g.scale : 0;
  info->windowed = g.windowed;
  // This pipeline keeps no separate high-resolution window records: the
  // window fields stay 0.
  info->allocation_scale = active ? g.allocation_scale : 0;
  return active ? 1 : 0;
}

void diag(int* gl_drawn, GlPendingUploads* uploads, GlNativeSyncBox* native_box) {
  const bool pending = g.native_x0 <= g.native_x1;
  if (gl_drawn) *gl_drawn = pending ? 1 : 0;
  // Uploads reach both GL surfaces at once: no upload is ever pending.
  if (uploads) *uploads = GlPendingUploads{0, 0, 0, 0, 0};
  if (native_box)
    *native_box = pending ? GlNativeSyncBox{1, g.native_x0, g.native_y0, g.native_x1, g.native_y1}
                          : GlNativeSyncBox{0, 0, 0, 0, 0};
}

int vram_diff(uint64_t* count, GlVramBox* box, GlVramPoint positions[8], GlVramPair values[8]) {
  if (!g.ready || !g.context || !g.cpu_vram) return 0;
  std::vector<uint16_t> buffer;
  try {
    buffer.resize(1024 * 512);
  } catch (...) {
    return 0;
  }
  glr::flush_all(110);
  // The native words must reflect the scaled target everywhere.
  if (g.native_x0 <= g.native_x1) {
    g.native_x0 = g.native_y0 = 0;
    g.native_x1 = 1023;
    g.native_y1 = 511;
  }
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
      if (n % 977 == 1 && samples < 8) {
        if (positions) positions[samples] = GlVramPoint{x, y};
        if (values) values[samples] = GlVramPair{gv, cv};
        ++samples;
      }
    }
  if (count) *count = n;
  if (box) *box = b;
  return samples + 1;
}

uint64_t perf_prim_split(double* fraction) {
  if (fraction)
    *fraction = glr::primitives ? static_cast<double>(glr::textured_polygons) / static_cast<double>(glr::primitives)
                                : 0.0;
  return glr::primitives;
}

int perf_aggregate(int, GlPerfAggregate* record) {
  if (record) *record = GlPerfAggregate{};
  return 0;
}

void interpolation_diag(int* enabled, int* suspended, int* history, double* host_rate, double* present_rate,
                        uint64_t* swaps) {
  const GlInterpolation i = gl_get_interpolation();
  if (enabled) *enabled = i.enabled;
  if (suspended) *suspended = gl_get_fmv_mode();
  // The temporal blend present holds no captured frames in this program.
  if (history) *history = 0;
  if (host_rate) *host_rate = i.host_rate;
  if (present_rate) *present_rate = i.present_rate;
  if (swaps) *swaps = 0;
}

void interpolation_source_diag(int* flip_aware, int* flip_period, uint64_t* captures, uint64_t* duplicates) {
  const GlInterpolation i = gl_get_interpolation();
  if (flip_aware) *flip_aware = i.flip_aware;
  if (flip_period) *flip_period = 0;
  if (captures) *captures = 0;
  if (duplicates) *duplicates = 0;
}

uint64_t gl_perf_counter(void) { return sdl_host_perf_counter(); }
uint64_t gl_perf_frequency(void) { return sdl_host_perf_frequency(); }
