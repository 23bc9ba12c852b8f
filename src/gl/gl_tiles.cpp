/*
 * Keeps up to four offscreen GL surfaces, each holding a strip of VRAM columns over 512 rows at
 * the display scale. A present asks for the columns it shows and gets a tile that covers them, or
 * a new one seeded from the 1x surface and the older tiles, which it may replace. Later fills and
 * uploads are mirrored into the tiles they overlap, while draws arrive through the wide queue, so
 * lookups, fills and uploads flush that queue first. The tiles live in one static table, and
 * returned pointers aim into it: they hold only until the next allocation or release.
 */
#include "gl/gl_tiles.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "gl/gl_internal.h"
#include "gl/gl_wide.h"

namespace {

using glr::g;

// Entries 0 to count - 1 are live and in creation order, a merged tile going to the end; entries
// past count stay default, with zero GL names.
struct Tiles {
  HiresTile tile[4];
  int count = 0;
  bool reported = false;  // one failure message for the whole run
  uint64_t allocations = 0;
  uint64_t grows = 0;
  bool renderer_draws = true;
};
Tiles t;

// Bytes for one tile: 512 rows of 4 colour bytes plus 4 depth-stencil bytes make 4096 per native
// column, times the scale squared. A 64-column tile at scale 4 costs 64 * 4096 * 16 = 4 MiB.
uint64_t tile_cost(int x0, int x1, int d) { return uint64_t(x1 - x0) * 4096u * uint64_t(d) * uint64_t(d); }

// Also serves half-built tiles: names still zero are skipped. The final reset drops the stale
// rectangle along with the names, so nothing is deleted twice.
void delete_tile(HiresTile& tile) {
  if (tile.fbo && gl.glDeleteFramebuffers) gl.glDeleteFramebuffers(1, &tile.fbo);
  if (tile.depth_stencil && gl.glDeleteRenderbuffers) gl.glDeleteRenderbuffers(1, &tile.depth_stencil);
  if (tile.texture && gl.glDeleteTextures) gl.glDeleteTextures(1, &tile.texture);
  tile = HiresTile{};
}

// In bytes, read from the environment on each call; the allocator treats 0 as no limit.
uint64_t budget() { return gl_parse_vram_budget(std::getenv("PSX_GL_VRAM_BUDGET_MB")); }

// Blits columns [x0, x1) of a source framebuffer whose column c starts at
// (c - src_x0) * src_scale into the same columns of the tile.
void blit_columns(GLuint src_fbo, int src_x0, int src_scale, const HiresTile& dst, int x0, int x1, int y0, int y1) {
  const int d = g.display_scale;
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, src_fbo);
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, dst.fbo);
  // The scissor box clips blits into the draw framebuffer, so a leftover one would cut the copy
  // short.
  gl.glDisable(GL_SCISSOR_TEST);
  // Nearest filtering keeps the mask bits in alpha at exactly 0 or 1 instead of blending
  // neighbours.
  gl.glBlitFramebuffer((x0 - src_x0) * src_scale, y0 * src_scale, (x1 - src_x0) * src_scale, y1 * src_scale,
                       (x0 - dst.x0) * d, y0 * d, (x1 - dst.x0) * d, y1 * d, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Binds a tile with its whole viewport and the scissor test on.
void bind_tile(const HiresTile& tile) {
  const int d = g.display_scale;
  gl.glBindFramebuffer(GL_FRAMEBUFFER, tile.fbo);
  gl.glViewport(0, 0, (tile.x1 - tile.x0) * d, 512 * d);
  gl.glEnable(GL_SCISSOR_TEST);
}

// Takes native VRAM coordinates and turns the columns tile-relative: for a tile starting at 64 at
// scale 4, columns 100 to 110 become x = 144, width 40.
void rebuild_tile_stencil(const HiresTile& tile, int x0, int y0, int x1, int y1) {
  const int d = g.display_scale;
  glr::gl_stencil_from_alpha_tiles(tile.fbo, (tile.x1 - tile.x0) * d, 512 * d, (x0 - tile.x0) * d, y0 * d,
                                   (x1 - x0) * d, (y1 - y0) * d);
}

}  // namespace

const HiresTile* present_alloc_hires_window(int x0, int x1, uint32_t replace_mask) {
  const int d = g.display_scale;
  if (x1 <= x0 || d < 1) return nullptr;
  // The budget covers the new tile plus those that stay; tiles named in replace_mask are left out
  // because they are deleted below.
  uint64_t cost = tile_cost(x0, x1, d);
  int kept = 0;
  for (int i = 0; i < t.count; ++i)
    if (!(replace_mask & (1u << i))) {
      cost += tile_cost(t.tile[i].x0, t.tile[i].x1, d);
      ++kept;
    }
  // With four tiles kept there would be no free entry; at most three keeps the later index m
  // within the array.
  if (kept > 3) return nullptr;
  const int w = (x1 - x0) * d, h = 512 * d;
  const int L = g.gpu_limit;
  const uint64_t B = budget();
  if ((L > 0 && (w > L || h > L)) || (B > 0 && cost > B)) return nullptr;

  // Errors left by earlier calls would otherwise be taken for a failure of this allocation.
  glr::drain_errors();
  HiresTile n;
  n.x0 = x0;
  n.x1 = x1;
  n.texture = glr::gl_create_texture_2d(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
  gl.glBindTexture(GL_TEXTURE_2D, 0);
  gl.glGenRenderbuffers(1, &n.depth_stencil);
  gl.glBindRenderbuffer(GL_RENDERBUFFER, n.depth_stencil);
  gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
  gl.glBindRenderbuffer(GL_RENDERBUFFER, 0);
  bool ok = gl.glGetError() == GL_NO_ERROR;
  if (ok) {
    gl.glGenFramebuffers(1, &n.fbo);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, n.fbo);
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, n.texture, 0);
    gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, n.depth_stencil);
    const GLenum status = gl.glCheckFramebufferStatus(GL_FRAMEBUFFER);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
      std::printf("tarnwheel: GL FBO incomplete (0x%X)\n", status);
      ok = false;
    }
  }
  if (!ok || gl.glGetError() != GL_NO_ERROR) {
    delete_tile(n);
    glr::drain_errors();
    if (!t.reported) {
      t.reported = true;
      std::printf("tarnwheel: GL high-resolution window %dx%d failed to allocate; that display presents at 1x\n", w,
                  h);
    }
    std::fflush(stdout);
    return nullptr;
  }
  // Seed: the 1x surface scaled up, then what the older tiles hold at their
  // own resolution.
  gl.glBindFramebuffer(GL_FRAMEBUFFER, n.fbo);
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glClearStencil(0);
  gl.glClearDepth(1.0);
  gl.glClear(GL_STENCIL_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // Order matters here: the 1x picture covers the whole tile first, then sharper tile contents
  // overwrite it where they overlap. The replaced tiles must still exist at this point, so they
  // are deleted only afterwards.
  blit_columns(g.vram_target_fbo, 0, g.scale, n, x0, x1, 0, 512);
  for (int i = 0; i < t.count; ++i) {
    const int a = std::max(x0, t.tile[i].x0), b = std::min(x1, t.tile[i].x1);
    if (a < b) blit_columns(t.tile[i].fbo, t.tile[i].x0, d, n, a, b, 0, 512);
  }
  int m = 0;
  // Compacts the survivors downwards without changing their order. A tile's index and address can
  // change here, so a pointer obtained earlier may now name another tile.
  for (int i = 0; i < t.count; ++i) {
    if (replace_mask & (1u << i))
      delete_tile(t.tile[i]);
    else
      t.tile[m++] = t.tile[i];
  }
  // Clears the entries left behind by the move, so that no GL name stays in the table twice.
  for (int i = m; i < 4; ++i) t.tile[i] = HiresTile{};
  t.tile[m] = n;
  t.count = m + 1;
  // The seeded colour carries the mask bits in alpha; the stencil follows.
  rebuild_tile_stencil(t.tile[m], x0, 0, x1, 512);
  ++t.allocations;
  if (replace_mask) ++t.grows;  // an existing tile had to be enlarged
  std::printf("tarnwheel: GL high-resolution window x=[%d,%d) at %dx: %dx%d (%llu MiB; %d tile%s)\n", x0, x1, d, w, h,
              static_cast<unsigned long long>(tile_cost(x0, x1, d) >> 20), t.count, t.count == 1 ? "" : "s");
  std::fflush(stdout);
  return &t.tile[m];
}

const HiresTile* present_hires_window_for(int x0, int x1) {
  if (!g.windowed || !g.ready) return nullptr;
  x0 = std::max(x0, 0);
  x1 = std::min(x1, 1024);
  if (x1 <= x0) return nullptr;
  glr::flush_all(10051);
  // The tiles are read (or seeded from) now: their queued draws land first.
  glr::gl_flush_wide_queue();
  for (int i = 0; i < t.count; ++i)
    if (t.tile[i].x0 <= x0 && t.tile[i].x1 >= x1) return &t.tile[i];
  // Rounds outwards to 64-column steps: a request for [100, 420) becomes [64, 448).
  const int a = x0 & ~63, b = std::min((x1 + 63) & ~63, 1024);
  const HiresTile* made = nullptr;
  if (t.count == 0) {
    made = present_alloc_hires_window(a, b, 0);
  } else {
    int ua = a, ub = b;
    uint32_t all = 0, overlap = 0;
    int oa = a, ob = b, overlapping = 0;
    for (int i = 0; i < t.count; ++i) {
      all |= 1u << i;
      ua = std::min(ua, t.tile[i].x0);
      ub = std::max(ub, t.tile[i].x1);
      if (t.tile[i].x0 < b && t.tile[i].x1 > a) {
        overlap |= 1u << i;
        oa = std::min(oa, t.tile[i].x0);
        ob = std::max(ob, t.tile[i].x1);
        ++overlapping;
      }
    }
    // Three tries, from the widest merge to none. With tiles [0, 320) and [640, 960) and a request
    // for [256, 576), the first tries [0, 960) replacing both, the second [0, 576) replacing only
    // the overlapped tile, the third [256, 576) beside both. The second is skipped when it would
    // overlap none or repeat the first.
    made = present_alloc_hires_window(ua, ub, all);
    if (!made && overlapping > 0 && overlapping < t.count) made = present_alloc_hires_window(oa, ob, overlap);
    if (!made) made = present_alloc_hires_window(a, b, 0);
  }
  if (!made && !t.reported) {
    t.reported = true;
    std::printf("tarnwheel: GL high-resolution window [%d,%d) at %dx does not fit beside %d tile%s (GPU limit %d, "
                "%llu MiB budget); that display presents at 1x\n",
                a, b, g.display_scale, t.count, t.count == 1 ? "" : "s", g.gpu_limit,
                static_cast<unsigned long long>(budget() >> 20));
    std::fflush(stdout);
  }
  return made;
}

int present_hires_tile_count(void) { return t.count; }

const HiresTile* present_hires_tile(int index) { return index >= 0 && index < t.count ? &t.tile[index] : nullptr; }

uint64_t present_hires_allocations(void) { return t.allocations; }
uint64_t present_hires_grows(void) { return t.grows; }

// Switching this off makes gl_hr_windows_active false even while tiles exist, so fills, uploads
// and window lookups then pass them by.
void present_hires_set_renderer_draws(bool draws) { t.renderer_draws = draws; }

bool present_hires_renderer_draws(void) { return t.renderer_draws; }

void present_hires_refresh(const HiresTile* tile, int x, int y, int w, int h) {
  if (!tile || !g.ready || w <= 0 || h <= 0) return;
  // Only the columns are clipped to the tile; the rows are used as given, so the caller keeps them
  // inside VRAM.
  const int a = std::max(x, tile->x0), b = std::min(x + w, tile->x1);
  if (a < b) blit_columns(g.vram_target_fbo, 0, g.scale, *tile, a, b, y, y + h);
}

bool gl_hr_windows_active(void) { return g.windowed && g.ready && t.count > 0 && t.renderer_draws; }

bool gl_hr_stream_wanted(void) {
  return g.windowed && g.ready && ((t.count > 0 && t.renderer_draws) || glr::gl_wide_selected());
}

// Unlike present_hires_window_for this never creates a tile; a range lying across two tiles yields
// null.
const HiresTile* gl_hr_window_holding(int x0, int x1) {
  if (!gl_hr_windows_active()) return nullptr;
  glr::gl_flush_wide_queue();
  for (int i = 0; i < t.count; ++i)
    if (t.tile[i].x0 <= x0 && t.tile[i].x1 >= x1) return &t.tile[i];
  return nullptr;
}

void gl_hr_windows_fill(int x, int y, int w, int h, float red, float green, float blue, int mask) {
  if (!gl_hr_windows_active() || w <= 0 || h <= 0) return;
  glr::gl_flush_wide_queue();
  const int d = g.display_scale;
  for (int i = 0; i < t.count; ++i) {
    const HiresTile& tile = t.tile[i];
    const int a = std::max(x, tile.x0), b = std::min(x + w, tile.x1);
    if (a >= b) continue;
    bind_tile(tile);
    gl.glScissor((a - tile.x0) * d, y * d, (b - a) * d, h * d);
    // glClear obeys the colour and stencil write masks as well as the scissor, so masks left by a
    // draw are opened first.
    gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl.glClearColor(red, green, blue, mask ? 1.0f : 0.0f);
    gl.glStencilMask(0xFF);
    gl.glClearStencil(mask ? 1 : 0);
    gl.glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  }
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void gl_hr_windows_upload(int x, int y, int w, int h) {
  if (!gl_hr_windows_active() || w <= 0 || h <= 0) return;
  glr::gl_flush_wide_queue();
  const int d = g.display_scale;
  gl.glDisable(GL_SCISSOR_TEST);
  for (int i = 0; i < t.count; ++i) {
    const HiresTile& tile = t.tile[i];
    const int a = std::max(x, tile.x0), b = std::min(x + w, tile.x1);
    if (a >= b) continue;
    // The 1x target holds the words with their mask bits in alpha and in
    // stencil bit 0: both scale up unchanged.
    gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, g.vram_target_fbo);
    gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, tile.fbo);
    gl.glBlitFramebuffer(a * g.scale, y * g.scale, b * g.scale, (y + h) * g.scale, (a - tile.x0) * d, y * d,
                         (b - tile.x0) * d, (y + h) * d, GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT, GL_NEAREST);
  }
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Keeps a single bounding box: noting columns [0, 10) and then [100, 110) leaves [0, 110) stale.
// Covering too much costs time but no correctness, since the rebuild derives the stencil from
// alpha.
void gl_hr_window_note_stale(int index, int x0, int y0, int x1, int y1) {
  if (index < 0 || index >= t.count || x0 >= x1 || y0 >= y1) return;
  HiresTile& tile = t.tile[index];
  // Empty rectangles were refused above, so testing the columns is enough to know that nothing is
  // noted yet.
  if (tile.sx0 >= tile.sx1) {
    tile.sx0 = x0, tile.sy0 = y0, tile.sx1 = x1, tile.sy1 = y1;
    return;
  }
  tile.sx0 = std::min(tile.sx0, x0);
  tile.sy0 = std::min(tile.sy0, y0);
  tile.sx1 = std::max(tile.sx1, x1);
  tile.sy1 = std::max(tile.sy1, y1);
}

bool gl_hr_window_refresh_stencil(int index) {
  if (index < 0 || index >= t.count) return false;
  HiresTile& tile = t.tile[index];
  if (tile.sx0 >= tile.sx1 || tile.sy0 >= tile.sy1) return false;
  rebuild_tile_stencil(tile, tile.sx0, tile.sy0, tile.sx1, tile.sy1);
  tile.sx0 = tile.sy0 = tile.sx1 = tile.sy1 = 0;
  return true;
}

void present_hires_release(void) {
  for (int i = 0; i < t.count; ++i) delete_tile(t.tile[i]);
  // The draw setting outlives a release; the counters and the one-message latch start afresh.
  const bool draws = t.renderer_draws;
  t = Tiles{};
  t.renderer_draws = draws;
}
