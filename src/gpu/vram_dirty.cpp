// Row r (0..511) of VRAM is bit (r & 63) of word (r >> 6).
#include "gpu/vram_dirty.h"
#include <bit>
#include <cstdlib>

namespace {
struct DirtyState {
  uint64_t bits[8];
  int tracking;
  uint8_t baseline_valid;  // bitmap exact since the last clear
  int verify = -1;         // environment switch cache, -1 = not read
};
DirtyState d;

void set_all(uint64_t v) {
  for (auto& w : d.bits) w = v;
}
}  // namespace

extern "C" {
// Enabling marks every row and leaves the baseline invalid, so queries report everything dirty
// until the first clear.
int psx_gpu_vram_dirty_enable(int on) {
  set_all(on ? ~0ull : 0ull);
  d.tracking = on != 0;
  d.baseline_valid = on == 0;
  return on != 0;
}

int psx_gpu_vram_dirty_enabled(void) { return d.tracking ? 1 : 0; }

void psx_gpu_vram_dirty_mark_row(int row) {
  // The mask wraps rows around VRAM: 512 becomes 0 and -1 becomes 511. Row 600 becomes 88, which
  // is word 1, bit 24.
  unsigned r = static_cast<unsigned>(row) & 511u;
  d.bits[r >> 6] |= 1ull << (r & 63);
}

void psx_gpu_vram_dirty_mark_rows(int first, int count) {
  if (count <= 0 || !d.tracking) return;
  if (count >= 512) {
    psx_gpu_vram_dirty_mark_all();
    return;
  }
  for (int i = 0; i < count; ++i) psx_gpu_vram_dirty_mark_row(first + i);
}

void psx_gpu_vram_dirty_mark_all(void) {
  if (!d.tracking) return;
  set_all(~0ull);
  // The bitmap is no longer exact, so any and count answer for the full 512 rows until the next
  // clear.
  d.baseline_valid = 0;
}

void psx_gpu_vram_dirty_mark_rect(int x, int y, int w, int h) {
  (void)x;
  if (h <= 0 || w <= 0 || !d.tracking) return;
  psx_gpu_vram_dirty_mark_rows(y, h);
}

void psx_gpu_vram_dirty_clear(void) {
  if (!d.tracking) return;
  set_all(0);
  d.baseline_valid = 1;
}

int psx_gpu_vram_dirty_any(void) {
  // Without tracking or a valid baseline the bits prove nothing, so the answer is dirty.
  if (!d.tracking || !d.baseline_valid) return 1;
  for (uint64_t w : d.bits)
    if (w) return 1;
  return 0;
}

int psx_gpu_vram_dirty_count(void) {
  if (!d.tracking || !d.baseline_valid) return 512;
  int n = 0;
  for (uint64_t w : d.bits) n += std::popcount(w);
  return n;
}

// Points at the live words, not a copy, and does not reflect tracking or baseline_valid.
const uint64_t* psx_gpu_vram_dirty_bitmap(void) { return d.bits; }

int psx_gpu_vram_dirty_verify_enabled(void) {
  if (d.verify < 0) {
    const char* v = std::getenv("PSX_NET_VRAM_DIRTY_VERIFY");
    // Unset, empty or starting with '0' means off. The result is cached, so later changes to the
    // environment are not seen.
    d.verify = (v && v[0] && v[0] != '0') ? 1 : 0;
  }
  return d.verify;
}
}
