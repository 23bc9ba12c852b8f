// GL textures of HD texture replacements: 256 entries within a 128 MiB
// budget, found by (key, generation), the least recently used evicted first.
#include <limits>

#include "gl/gl_precise.h"
#include "gl/gl_renderer.h"
#include "gl/gl_settings.h"
#include "gl/gl_wide.h"
#include "hd/hd_textures.h"

namespace glr {
namespace {

// Keeps uploaded replacement images as GL textures and attaches them to draws. hd_prepare_draw
// asks for a replacement, reuses its texture through hd_gl_cache_touch or uploads it through
// hd_gl_texture_for, and writes the texel mapping into the vertices. Everything shares one fixed
// table, whose use stamps decide what is evicted when slots or bytes run out. Uploads and
// evictions make GL calls, so they need the context current.
constexpr int kEntries = 256;
constexpr uint64_t kBudget = 0x8000000;  // 128 MiB

// A texture of 0 marks a free slot, whatever the other fields hold.
struct Entry {
  uint64_t key = 0, generation = 0, last_use = 0;
  GLuint texture = 0;
  uint64_t bytes = 0;
  int width = 0, height = 0;
};

// counter is raised for each stamp, so a larger last_use means more recent use. held is the sum of
// bytes over the occupied slots and has to change with them.
struct Cache {
  Entry e[kEntries];
  uint64_t counter = 0;
  uint64_t held = 0;
  HdCacheStats stats;
};

Cache cache;

int find(uint64_t key, uint64_t generation) {
  for (int i = 0; i < kEntries; ++i)
    if (cache.e[i].texture && cache.e[i].key == key && cache.e[i].generation == generation)
      return i;
  return -1;
}

// Needs an occupied slot. Its bytes leave held before the entry is reset, since the reset zeroes
// them.
void evict(int i) {
  // Batches and queued wide draws may still sample it.
  flush_all(86);
  gl_flush_wide_queue();
  gl.glDeleteTextures(1, &cache.e[i].texture);
  ++cache.stats.evictions;
  cache.held -= cache.e[i].bytes;
  cache.e[i] = Entry{};
}

}  // namespace

GLuint hd_gl_texture_for(uint64_t key, uint64_t generation, const uint8_t* rgba, int width,
                         int height, size_t stride, int source_w, int source_h) {
  const int hit = find(key, generation);
  if (hit >= 0) {
    cache.e[hit].last_use = ++cache.counter;
    ++cache.stats.applied;
    return cache.e[hit].texture;
  }
  if (!rgba || width <= 0 || height <= 0 || source_w <= 0 || source_h <= 0) return 0;
  // Rows must be tightly packed, because the upload below sets the unpack row length to 0.
  if (stride != static_cast<size_t>(width) * 4) return 0;
  GLint limit = 0;
  gl.glGetIntegerv(GL_MAX_TEXTURE_SIZE, &limit);
  if (limit > 0 && (width > limit || height > limit)) return 0;
  const uint64_t bytes = static_cast<uint64_t>(stride) * static_cast<uint64_t>(height);
  // An image larger than the whole budget is refused here; otherwise the loop below would empty
  // the cache and still fail.
  if (bytes > kBudget) return 0;
  int slot = -1;
  for (int i = 0; i < kEntries && slot < 0; ++i)
    if (!cache.e[i].texture) slot = i;
  // Runs until there is both a slot and room. With 126 MiB held and 4 MiB wanted, evicting a 1 MiB
  // entry leaves 129 MiB, so another one goes.
  while (slot < 0 || cache.held + bytes > kBudget) {
    int oldest = -1;
    uint64_t stamp = std::numeric_limits<uint64_t>::max();
    for (int i = 0; i < kEntries; ++i)
      if (cache.e[i].texture && cache.e[i].last_use < stamp) {
        stamp = cache.e[i].last_use;
        oldest = i;
      }
    if (oldest < 0) return 0;
    evict(oldest);
    hd_count_gl_upload(1);
    slot = oldest;
  }
  // Old errors are cleared first, so that the check after the upload sees those raised by this
  // texture.
  drain_errors();
  // The upload works on unit 2, which leaves the texture bound on unit 0 alone.
  gl.glActiveTexture(GL_TEXTURE2);
  GLuint t = gl_create_texture_2d(GL_RGBA8, width, height, GL_RGBA, GL_UNSIGNED_BYTE);
  gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  gl.glActiveTexture(GL_TEXTURE0);
  // On failure the slot stays free and held is unchanged, but entries evicted to make room are
  // gone.
  if (gl.glGetError() != GL_NO_ERROR) {
    gl.glDeleteTextures(1, &t);
    drain_errors();
    return 0;
  }
  Entry& e = cache.e[slot];
  e.key = key;
  e.generation = generation;
  e.last_use = ++cache.counter;
  e.texture = t;
  e.bytes = bytes;
  e.width = width;
  e.height = height;
  cache.held += bytes;
  ++cache.stats.uploads;
  hd_count_gl_upload(0);
  ++cache.stats.applied;
  return t;
}

int hd_gl_texture_held(uint64_t key, uint64_t generation) {
  return find(key, generation) >= 0 ? 1 : 0;
}

// Does not refresh the use stamp, so asking for the size does not protect an entry from eviction.
// On a miss the outputs are left untouched.
int hd_gl_cache_find(uint64_t key, uint64_t generation, int* width, int* height) {
  const int i = find(key, generation);
  if (i < 0) return 0;
  if (width) *width = cache.e[i].width;
  if (height) *height = cache.e[i].height;
  return 1;
}

GLuint hd_gl_cache_touch(uint64_t key, uint64_t generation) {
  const int i = find(key, generation);
  if (i < 0) return 0;
  cache.e[i].last_use = ++cache.counter;
  return cache.e[i].texture;
}

void hd_gl_cache_drop(uint64_t key, uint64_t generation) {
  const int i = find(key, generation);
  if (i >= 0) evict(i);
}

// bytes and entries are filled in on this copy; the stored stats carry just the running counts.
HdCacheStats hd_gl_cache_stats(void) {
  HdCacheStats s = cache.stats;
  s.bytes = cache.held;
  s.entries = 0;
  for (const Entry& e : cache.e)
    if (e.texture) ++s.entries;
  return s;
}

// Unlike evict, this flushes no queued draws and counts no evictions. The counters in stats carry
// on afterwards.
void hd_gl_cache_clear(bool context_alive) {
  for (Entry& e : cache.e) {
    if (e.texture && context_alive && gl.glDeleteTextures) gl.glDeleteTextures(1, &e.texture);
    e = Entry{};
  }
  cache.held = 0;
}

void hd_prepare_draw(TexVertex* v, int n, uint16_t texpage, uint16_t clut_x, uint16_t clut_y,
                     const UvBounds& b) {
  // Cleared first, so each early return leaves the draw without a replacement.
  g.hd_texture = 0;
  if (!gl_get_hd_texture_mode()) return;
  const int32_t bounds[4] = {b.u_min, b.v_min, b.u_max, b.v_max};
  HdReplacement r;
  if (!hd_lookup_replacement(texpage, clut_x, clut_y, bounds, g.texture_window & 0xFFFFF, g.semi_enable, &r))
    return;
  // A held texture is enough by itself; pixels and sizes matter when it has to be uploaded.
  GLuint t = hd_gl_cache_touch(r.key, r.generation);
  if (!t && r.pixels && r.width > 0 && r.height > 0 && r.u_span > 0 && r.v_span > 0 && r.stride == r.width * 4)
    t = hd_gl_texture_for(r.key, r.generation, r.pixels, r.width, r.height, static_cast<size_t>(r.stride),
                          r.u_span, r.v_span);
  if (t) {
    hd_count_applied_draw();
    g.hd_texture = t;
    // Each vertex gets the same origin, span and kind, so they are constant across the primitive.
    for (int i = 0; i < n; ++i) {
      v[i].hd[0] = static_cast<float>(r.u_origin);
      v[i].hd[1] = static_cast<float>(r.v_origin);
      v[i].hd[2] = static_cast<float>(r.u_span);
      v[i].hd[3] = static_cast<float>(r.v_span);
      v[i].hd_mode = static_cast<float>(r.kind);
    }
  }
  // Released after the upload has read r.pixels, and also when no texture could be had.
  hd_replacement_release(&r);
}

}  // namespace glr

int gl_hd_texture_bank_find(uint64_t key, uint64_t generation, int* width, int* height) {
  return glr::hd_gl_cache_find(key, generation, width, height);
}
