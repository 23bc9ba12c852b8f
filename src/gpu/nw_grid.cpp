// Native-wide margin coverage grid and the command processor's geometry
// helpers.
#include "gpu/nw_grid.h"

#include <algorithm>
#include <cstring>

#include "gpu/gpu_internal.h"

namespace {

// Coverage of one frame: bit r of col[c] is set when band r of the 8-pixel column c is covered.
// origin is the x of column 0's left edge. pending lasts from the start until the evaluation or a
// clear.
struct Grid {
  bool active = false, pending = false;
  uint32_t frame = 0;
  int32_t w = 320, h = 240, e = 0;
  int32_t origin = 0, cols = 0, band = 8, rows = 30;
  uint32_t boxes = 0;
  int32_t min_left = 0, max_right = 0;
  uint32_t col[1024] = {};
  PsxNwGridSummary sum{};
  bool detected_once = false;
} g;

}  // namespace

extern "C" {

void psx_gpu_nw_grid_reset(void) { g = Grid{}; }

// Clears the coverage but keeps the summary of earlier frames. Width 320 with extra 56 gives 432
// pixels: origin -56 and 54 columns.
void psx_gpu_nw_grid_start(uint32_t frame, int32_t width, int32_t height, int32_t extra) {
  g.active = g.pending = true;
  g.frame = frame;
  g.w = width > 0 ? width : 320;
  g.h = height > 0 ? height : 240;
  g.e = extra;
  const int32_t t = g.w + 2 * extra;
  if (t <= 8192) {
    g.origin = -extra;
    g.cols = std::max(0, (t + 7) / 8);
  } else {
    // Too wide for 1024 columns: the grid is centred on the display and the outermost margin
    // pixels fall outside it.
    g.origin = (g.w - 8192) / 2;
    g.cols = 1024;
  }
  // Height 240 gives 30 bands of 8 lines; 480 gives 32 bands of 15.
  g.band = (g.h + 31) / 32;
  g.rows = std::min(32, (g.h + g.band - 1) / g.band);
  g.boxes = 0;
  // Inverted limits, so the first box sets both.
  g.min_left = 0x7FFFFFFF;
  g.max_right = static_cast<int32_t>(0x80000000u);
  std::memset(g.col, 0, sizeof g.col);
}

int psx_gpu_nw_grid_pending(void) { return g.active && g.pending; }

// The right and bottom edges are exclusive, and empty boxes are ignored.
void psx_gpu_nw_grid_add_box(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  if (x0 >= x1 || y0 >= y1 || !g.active || !g.pending) return;
  ++g.boxes;
  g.min_left = std::min(g.min_left, x0);
  g.max_right = std::max(g.max_right, x1);
  // Edges round to a nearby column boundary: with origin 0, a left edge at 4 still takes column 0,
  // while 5 starts at column 1.
  const int32_t c0 = x0 - g.origin < -3 ? 0 : (x0 - g.origin + 3) >> 3;
  const int32_t c1 = std::min(g.cols, (x1 - g.origin + 3) >> 3);
  auto band_of = [](int32_t y) {
    const int32_t b = y < 0 ? 0 : (y + g.band / 2) / g.band;
    return std::clamp(b, 0, g.rows);
  };
  const int32_t r0 = band_of(y0), r1 = band_of(y1);
  if (r1 <= r0) return;
  // Shifting by 32 is undefined, hence the separate case. Bands 2 to 4 give 7 << 2 = 0x1C.
  const uint32_t bits = (r1 - r0 >= 32 ? 0xFFFFFFFFu : ((1u << (r1 - r0)) - 1)) << r0;
  for (int32_t c = std::max(0, c0); c < c1; ++c) g.col[c] |= bits;
}

// Runs once per started grid. A frame without boxes or without extra leaves the previous summary
// as it was.
void psx_gpu_nw_grid_evaluate(void) {
  if (!g.active || !g.pending) return;
  g.pending = false;
  if (g.boxes == 0 || g.e <= 0 || g.w <= 0 || g.h <= 0) return;
  PsxNwGridSummary& s = g.sum;
  // The display's own columns, rounded as in add_box: with origin -56 and width 320, columns 7 to
  // 46.
  const int32_t l = std::max(0, (3 - g.origin) >> 3);
  const int32_t e = std::min(g.cols, (g.w - g.origin + 3) >> 3);
  int64_t covered = 0;
  for (int32_t c = l; c < e; ++c) covered += __builtin_popcount(g.col[c] & ((g.rows >= 32) ? ~0u : (1u << g.rows) - 1));
  const int64_t total = static_cast<int64_t>(g.rows) * std::max(0, e - l);
  ++s.evaluations;
  s.frame = g.frame;
  s.boxes = g.boxes;
  s.min_left = g.min_left;
  s.max_right = g.max_right;
  s.extra = g.e;
  s.detected = 0;
  s.coverage_pct = total > 0 ? static_cast<int32_t>(100 * covered / total) : 0;
  // Below 90% coverage the frame is no full-screen image: of 40 x 30 = 1200 cells, 1080 are
  // needed.
  if (total <= 0 || covered * 100 < 90 * total) {
    s.covered = s.margin = 0;
    return;
  }
  s.covered = 1;
  // Full rows: covered in at least 90% of the display columns.
  uint32_t full = 0;
  for (int32_t r = 0; r < g.rows; ++r) {
    int32_t n = 0;
    for (int32_t c = l; c < e; ++c) n += (g.col[c] >> r) & 1;
    if (n * 10 >= 9 * (e - l)) full |= 1u << r;
  }
  const int32_t nfull = __builtin_popcount(full);
  auto margin_pct = [&](int32_t from, int32_t to) {
    // An absent margin, or no full row to compare with, counts as filled.
    if (to <= from || nfull == 0) return 100;
    int64_t n = 0;
    for (int32_t c = from; c < to; ++c) n += __builtin_popcount(g.col[c] & full);
    return static_cast<int32_t>(100 * n / (static_cast<int64_t>(to - from) * nfull));
  };
  s.left_pct = margin_pct(0, l);
  s.right_pct = margin_pct(e, g.cols);
  if (s.left_pct < 100 || s.right_pct < 100) {
    s.margin = 1;
  } else if (g.origin <= -g.e || g.min_left <= -g.e) {
    // Reached with both margins full. An uncapped grid spans both outer edges, so margin becomes
    // 0; for a capped one the extent of the boxes decides.
    s.margin = (g.origin + 8 * g.cols < g.w + g.e && g.max_right < g.w + g.e) ? 1 : 0;
  } else {
    s.margin = 1;
  }
  if (!s.margin) return;
  s.detected = 1;
  ++s.detections;
  // Without detected_once, the initial last_detection_frame of 0 would make a first detection in
  // frames 0 to 6 look like a repeat.
  if (g.detected_once && g.frame - s.last_detection_frame <= 6) {
    s.repeat = 1;
    s.repeat_frame = g.frame;
  }
  g.detected_once = true;
  s.last_detection_frame = g.frame;
}

void psx_gpu_nw_grid_clear_summary(void) {
  // The pending grid belongs to a frame that is now in the future: dropped.
  g.pending = false;
  const uint64_t evaluations = g.sum.evaluations, detections = g.sum.detections;
  g.sum = PsxNwGridSummary{};
  g.sum.evaluations = evaluations;
  g.sum.detections = detections;
}

void psx_gpu_nw_grid_summary(PsxNwGridSummary* out) {
  if (out) *out = g.sum;
}

// Accepts the corners in any order. Each sets its own bit, so a point off the corners or a
// duplicate fails.
int psx_gpu_quad_is_axis_rect(const int32_t* xs, const int32_t* ys) {
  const int32_t x0 = *std::min_element(xs, xs + 4), x1 = *std::max_element(xs, xs + 4);
  const int32_t y0 = *std::min_element(ys, ys + 4), y1 = *std::max_element(ys, ys + 4);
  if (x0 == x1 || y0 == y1) return 0;
  int corners = 0;
  for (int i = 0; i < 4; ++i) {
    if ((xs[i] != x0 && xs[i] != x1) || (ys[i] != y0 && ys[i] != y1)) return 0;
    const int bit = 1 << ((xs[i] == x1) | (ys[i] == y1) << 1);
    if (corners & bit) return 0;
    corners |= bit;
  }
  return corners == 15;
}

void psx_gpu_prim_x_bounds(uint32_t op, int32_t* min_x, int32_t* max_x) {
  const uint32_t* w = g_gpu.s.gp0_cmd_buf;
  int32_t lo, hi;
  if ((op & 0xE0) == 0x20) {
    // Shading and texturing each add a word per vertex: opcode 0x3C has 4 vertices with x in words
    // 1, 4, 7 and 10.
    const int n = (op & 0x08) ? 4 : 3, stride = 1 + ((op >> 4) & 1) + ((op >> 2) & 1);
    lo = 0x7FFF;
    hi = -0x8000;
    for (int i = 0; i < n; ++i) {
      const int32_t x = gpu_sx11(w[1 + i * stride]);
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
  } else {
    // Other commands give only the x in word 1, so a rectangle's width is not included.
    lo = hi = gpu_sx11(w[1]);
  }
  if (min_x) *min_x = lo;
  if (max_x) *max_x = hi;
}

int psx_gpu_u32_compare(const void* a, const void* b) {
  const uint32_t x = *static_cast<const uint32_t*>(a), y = *static_cast<const uint32_t*>(b);
  // Compared rather than subtracted, because an unsigned difference may not fit an int.
  return x < y ? -1 : (x > y ? 1 : 0);
}
}
