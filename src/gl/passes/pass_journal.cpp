// VRAM write journal of a render pass (see pass_journal.h).
#include "gl/passes/pass_journal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {
// Decides whether a write needs a backup, stores the pixels of those that do, and puts them back
// at the end. The check comes first and may change the rectangle, and the append must then be
// given that changed rectangle. A write that lies wholly inside the pass or inside one entry needs
// no new backup.
bool inside(int32_t x, int32_t y, int32_t w, int32_t h, int32_t rx, int32_t ry, int32_t rw, int32_t rh) {
  return x >= rx && y >= ry && x + w <= rx + rw && y + h <= ry + rh;
}
}  // namespace

int pass_journal_check(const PassJournal* j, const int32_t pass[4], int32_t vram_w, int32_t vram_h,
                       int32_t may_journal, int32_t* x, int32_t* y, int32_t* w, int32_t* h) {
  int32_t cx = *x, cy = *y, cw = *w, ch = *h;
  // Clipping moves the edge and shortens the side: x -10 with w 30 becomes x 0 with w 20.
  if (cx < 0) {
    cw += cx;
    cx = 0;
  }
  if (cy < 0) {
    ch += cy;
    cy = 0;
  }
  cw = std::min(cw, vram_w - cx);
  ch = std::min(ch, vram_h - cy);
  if (cw <= 0 || ch <= 0) return 0;
  *x = cx;
  *y = cy;
  *w = cw;
  *h = ch;
  if (inside(cx, cy, cw, ch, pass[0], pass[1], pass[2], pass[3])) return 0;
  if (!may_journal) return 2;
  if (j->count == 0) return 1;
  for (int i = 0; i < j->count; ++i)
    if (inside(cx, cy, cw, ch, j->x[i], j->y[i], j->w[i], j->h[i])) return 0;
  if (j->count >= kPassJournalEntries) return 2;
  // Once the last entry covers the whole VRAM, later clipped writes all fall inside it.
  if (j->count == kPassJournalEntries - 1) {
    *x = 0;
    *y = 0;
    *w = vram_w;
    *h = vram_h;
  }
  return 1;
}

int pass_journal_append(PassJournal* j, const uint16_t* vram, int32_t stride, int32_t x, int32_t y, int32_t w,
                        int32_t h) {
  if (!vram || w <= 0 || h <= 0 || j->count >= kPassJournalEntries) return -1;
  const int n = j->count;
  const uint32_t need = static_cast<uint32_t>(w) * static_cast<uint32_t>(h);
  // The count rises only at the end, so a failed realloc leaves the old buffer and the entries as
  // they were.
  if (j->capacity[n] < need) {
    auto* grown = static_cast<uint16_t*>(std::realloc(j->pixels[n], size_t(need) * 2));
    if (!grown) return -1;
    j->pixels[n] = grown;
    j->capacity[n] = need;
  }
  for (int32_t r = 0; r < h; ++r)
    std::memcpy(j->pixels[n] + size_t(r) * w, vram + size_t(y + r) * stride + x, size_t(w) * 2);
  j->x[n] = x;
  j->y[n] = y;
  j->w[n] = w;
  j->h[n] = h;
  j->count = n + 1;
  return n;
}

void pass_journal_restore(PassJournal* j, uint16_t* vram, int32_t stride) {
  // Entries can overlap, and a newer one may then hold pixels drawn since the older backup. Going
  // backwards lets the oldest copy win.
  for (int n = j->count - 1; n >= 0; --n) {
    if (!vram || !j->pixels[n]) continue;
    for (int32_t r = 0; r < j->h[n]; ++r)
      std::memcpy(vram + size_t(j->y[n] + r) * stride + j->x[n], j->pixels[n] + size_t(r) * j->w[n],
                  size_t(j->w[n]) * 2);
  }
  j->count = 0;
}

void pass_journal_free(PassJournal* j) {
  for (int n = 0; n < kPassJournalEntries; ++n) {
    std::free(j->pixels[n]);
    j->pixels[n] = nullptr;
    j->capacity[n] = 0;
  }
  j->count = 0;
}
