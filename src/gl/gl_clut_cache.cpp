// The CLUT cache of the OpenGL renderer: each load copies the CLUT's VRAM
// words into a row of its own, so primitives batched before and after a
// draw over the CLUT read the entries they loaded.
#include <algorithm>

#include "gl/gl_internal.h"
#include "gl/gl_renderer.h"
#include "gl/gl_settings.h"
#include "gl/gl_wide.h"

namespace glr {
namespace {

constexpr uint32_t kSiteClutCache = 124;  // flush site: the ring of rows comes round

ClutCacheState cache;
uint64_t loads = 0;                  // rows handed out so far
uint64_t row_load[kClutSlots] = {};  // the load that wrote each row

// Whether columns x0..x1 (inclusive, within one row) meet the cached
// entries, which may wrap past column 1023.
bool columns_meet(int32_t x0, int32_t x1) {
  const int32_t c0 = static_cast<int32_t>(cache.x), c1 = c0 + static_cast<int32_t>(cache.n) - 1;
  auto meet = [&](int32_t a0, int32_t a1) { return a0 <= x1 && a1 >= x0; };
  return meet(c0, std::min(c1, 1023)) || (c1 > 1023 && meet(0, c1 - 1024));
}

// The next row of the ring. When row 0 comes round again, whatever may
// still read the rows of the last round is drawn first.
int next_row() {
  if ((loads + 1) % kClutSlots == 0) {
    flush_all(kSiteClutCache);
    gl_flush_wide_queue();
  }
  ++loads;
  const int row = static_cast<int>(loads % kClutSlots);
  row_load[row] = loads;
  return row;
}

// Copies the cached entries' columns of row `from` of `fbo` into `row` of
// the cache texture (two pieces when they wrap past column 1023).
void copy_entries(GLuint fbo, int from, int row) {
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g.clut_fbo);
  gl.glDisable(GL_SCISSOR_TEST);
  const int x = static_cast<int>(cache.x), n = static_cast<int>(cache.n);
  const int first = std::min(n, 1024 - x);
  gl.glBlitFramebuffer(x, from, x + first, from + 1, x, row, x + first, row + 1, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  if (first < n)
    gl.glBlitFramebuffer(0, from, n - first, from + 1, 0, row, n - first, row + 1, GL_COLOR_BUFFER_BIT,
                         GL_NEAREST);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

}  // namespace

int clut_cache_row(int depth, uint16_t clut_x, uint16_t clut_y) {
  if (depth >= 2 || !g.clut_fbo) return clut_y & 511;
  const uint32_t n = depth == 1 ? 256 : 16, x = clut_x & 1023u, y = clut_y & 511u;
  if (cache.n < n || cache.x != x || cache.y != y) {
    cache.x = x;
    cache.y = y;
    cache.n = n;
    cache.row = next_row();
    cache.row_load = loads;
    copy_entries(g.vram_raw_fbo, static_cast<int>(y), cache.row);
  }
  // A mod's bank texture brings its CLUTs unless they come from live VRAM.
  if (gl_selected_bank_texture() && !gl_selected_bank_live_clut()) return clut_y & 511;
  return 512 + cache.row;
}

void clut_cache_clear(void) { cache.n = 0; }

void clut_cache_drop(int32_t x, int32_t y, int32_t w, int32_t h) {
  if (cache.n == 0 || w <= 0 || h <= 0) return;
  if (((static_cast<int32_t>(cache.y) - (y & 511)) & 511) >= h) return;
  const int32_t x0 = x & 1023, x1 = x0 + std::min(w, 1024) - 1;
  if (x1 > 1023 ? columns_meet(x0, 1023) || columns_meet(0, x1 - 1024) : columns_meet(x0, x1)) cache.n = 0;
}

ClutCacheState clut_cache_state(void) { return cache; }

void clut_cache_restore(const ClutCacheState& s) {
  cache = s;
  // Entries whose row a later load wrote over are gone; the others are
  // copied into a row of the current round.
  if (cache.n == 0 || !g.clut_fbo || row_load[cache.row] != cache.row_load ||
      static_cast<int>((loads + 1) % kClutSlots) == cache.row) {
    cache.n = 0;
    return;
  }
  const int from = cache.row;
  cache.row = next_row();
  cache.row_load = loads;
  copy_entries(g.clut_fbo, from, cache.row);
}

void clut_cache_reset(void) {
  cache = ClutCacheState{};
  loads = 0;
  std::fill(std::begin(row_load), std::end(row_load), 0);
}

}  // namespace glr
