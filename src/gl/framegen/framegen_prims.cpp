/*
 * Keeps a growable array of primitive records, filled by push, reused after a clear and released
 * by free, and hashes word arrays with FNV-1a.
 */
#include <cstdlib>
#include <cstring>

#include "gl/framegen/framegen_math.h"

int framegen_prim_list_push(FramegenPrimList* list, const FramegenPrim* record) {
  if (!list || !record) return 0;
  if (list->count == list->capacity) {
    // Capacity runs 1024, 2048, 4096 and so on; a failed growth leaves the list intact.
    const uint64_t grown = list->capacity ? uint64_t{list->capacity} * 2 : 1024;
    if (grown > 0xFFFFFFFFu) return 0;
    void* p = std::realloc(list->items, grown * sizeof(FramegenPrim));
    if (!p) return 0;
    list->items = static_cast<FramegenPrim*>(p);
    list->capacity = static_cast<uint32_t>(grown);
  }
  list->items[list->count++] = *record;
  return 1;
}

void framegen_prim_list_clear(FramegenPrimList* list) {
  if (list) list->count = 0;
}

void framegen_prim_list_free(FramegenPrimList* list) {
  if (!list) return;
  std::free(list->items);
  list->items = nullptr;
  list->count = list->capacity = 0;
}

uint32_t framegen_fnv1a_words(uint32_t seed, const uint32_t* words, int n) {
  uint32_t h = seed;
  for (int i = 0; words && i < n; ++i)
    for (int b = 0; b < 4; ++b) {
      // Low byte first, so the hash does not depend on the host's byte order.
      h ^= (words[i] >> (8 * b)) & 0xFFu;
      h *= 16777619u;
    }
  return h;
}
