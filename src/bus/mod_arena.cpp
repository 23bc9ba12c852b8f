// Mod memory arenas: bump allocators outside the console's RAM. Only the
// used part of each arena is mapped; the rest reads as unmapped.
//
// Save-state chunk (little-endian): u32 version 1, u32 0x800000, u32 L1 (used
// length of the 1 MiB arena), u32 L2 (used length of the 8 MiB arena), then
// L1 and L2 bytes. No chunk (size 0) when both arenas are empty.
#include <cstdlib>
#include <cstring>

#include "bus/bus_internal.h"
#include "bus/mod_arena.h"
#include "core/sched.h"
#include "psx_runtime.h"

using namespace bus_detail;

namespace {
// Hands out guest memory from two host buffers and serves the bus reads and writes that fall
// inside the handed-out part. The two used lengths in g_arena decide what is mapped, how large the
// save chunk is and whether a chunk fits for loading. Sandboxed stores, and loads made while
// speculating, save a 4 KiB page to a journal before first changing it, and
// psx_mem_mod_journal_undo copies the saved pages back. Plain arena_write takes no snapshot.
constexpr uint32_t kExp1Cap = 0x100000;  // at physical 0x1F000000
constexpr uint32_t kExtCap = 0x800000;   // at physical 0x00800000
constexpr uint32_t kExp1Base = 0x1F000000;
constexpr uint32_t kExtBase = 0x00800000;
constexpr uint32_t kPage = 4096;
constexpr uint32_t kExp1Pages = kExp1Cap / kPage;  // journal bits 0..255
// One bit per page across both arenas: 256 for the first plus 2048 for the second gives 2304, so
// page p of the second uses bit 256 + p.
constexpr uint32_t kJournalBits = kExp1Pages + kExtCap / kPage;
constexpr uint32_t kBlobVersion = 1;

// host points into an arena buffer, not into the journal, so it stays valid when the journal moves
// on growth; index is the bit to clear on undo.
struct PageSnapshot {
  uint8_t* host;
  uint32_t index;
  uint8_t bytes[kPage];
};

struct ArenaState {
  uint8_t* exp1;  // allocated on first allocation
  uint8_t* ext;
  // Bytes handed out from offset 0, alignment gaps included. alloc keeps each within its cap, and
  // a nonzero length means the buffer exists.
  uint32_t used_exp1, used_ext;
  PageSnapshot* journal;
  uint32_t journal_cap, journal_count;
  uint32_t journaled[kJournalBits / 32];
  // Running total of snapshots taken; undo and reset leave it alone, unlike journal_count.
  uint64_t journal_pages;
};
ArenaState g_arena;

inline uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline void put_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// [off, off + w) inside [0, used).
inline bool inside(uint32_t off, uint32_t used, uint32_t w) { return off <= used && used - off >= w; }

// Rounds the used length up to the alignment and returns that offset, or UINT32_MAX on failure
// with used unchanged. With used 5, alignment 16 and length 8, the offset is (5 + 15) & ~15 = 16
// and used becomes 24.
uint32_t alloc(uint8_t*& base, uint32_t& used, uint32_t cap, uint32_t length, uint32_t alignment) {
  if (alignment == 0) alignment = 1;
  if (length == 0 || alignment > 4096 || (alignment & (alignment - 1))) return UINT32_MAX;
  uint64_t offset = (static_cast<uint64_t>(used) + alignment - 1) & ~static_cast<uint64_t>(alignment - 1);
  if (offset > cap || cap - offset < length) return UINT32_MAX;
  if (!base) {
    base = static_cast<uint8_t*>(std::calloc(cap, 1));
    if (!base) return UINT32_MAX;
  }
  std::memset(base + offset, 0, length);
  used = static_cast<uint32_t>(offset + length);
  return static_cast<uint32_t>(offset);
}

// Saves one arena page before a speculative change; false when the journal
// cannot grow.
bool journal_page(uint8_t* arena, uint32_t page_in_arena, uint32_t bit) {
  // Only the first touch is saved, so the snapshot keeps the bytes from before the speculation,
  // not those of a later store.
  if (g_arena.journaled[bit >> 5] & (1u << (bit & 31))) return true;
  if (g_arena.journal_count == g_arena.journal_cap) {
    uint32_t cap = g_arena.journal_cap ? g_arena.journal_cap * 2 : 64;
    void* grown = std::realloc(g_arena.journal, static_cast<size_t>(cap) * sizeof(PageSnapshot));
    // realloc leaves the old block intact on failure, so the snapshots already taken can still be
    // undone.
    if (!grown) return false;
    g_arena.journal = static_cast<PageSnapshot*>(grown);
    g_arena.journal_cap = cap;
  }
  PageSnapshot& s = g_arena.journal[g_arena.journal_count++];
  s.host = arena + page_in_arena * kPage;
  s.index = bit;
  std::memcpy(s.bytes, s.host, kPage);
  g_arena.journaled[bit >> 5] |= 1u << (bit & 31);
  ++g_arena.journal_pages;
  return true;
}

bool journal_range(uint8_t* arena, uint32_t bit_base, uint32_t off, uint32_t len) {
  if (len == 0) return true;
  // Runs from the page of the first byte to the page of the last: offset 4094 with length 4 ends
  // at byte 4097, so pages 0 and 1 are saved.
  for (uint32_t p = off / kPage; p <= (off + len - 1) / kPage; ++p)
    if (!journal_page(arena, p, bit_base + p)) return false;
  return true;
}

inline uint32_t read_le(const uint8_t* p, int w) {
  uint32_t v = 0;
  for (int i = 0; i < w; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}
inline void write_le(uint8_t* p, int w, uint32_t v) {
  for (int i = 0; i < w; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Gives a 24-bit arena address if the whole word is allocated, otherwise a RAM address. With 0x20
// bytes used, 0x80800010 gives 0x800010, while 0x80800020 lies past the end and is masked down to
// RAM.
uint32_t word_addr(uint32_t address, uint32_t arena_bit) {
  uint32_t off = (address & 0xFFFFFCu) - kExtBase;
  if ((address & arena_bit) && g_arena.used_ext <= kExtCap && inside(off, g_arena.used_ext, 4))
    return address & 0xFFFFFCu;
  return address & psx_ram_mask & 0x7FFFFCu;
}
}  // namespace

namespace bus_detail {
// Expects a physical address, since the offset comes from plain subtraction. A false return leaves
// value untouched, and an access that straddles the end of the used part is refused whole.
bool arena_read(uint32_t b, int w, uint32_t* value) {
  if ((b & 0x1F800000u) == kExtBase && g_arena.used_ext <= kExtCap) {
    uint32_t off = b - kExtBase;
    if (inside(off, g_arena.used_ext, static_cast<uint32_t>(w))) {
      *value = read_le(g_arena.ext + off, w);
      return true;
    }
  }
  if (b >= kExp1Base) {
    uint32_t off = b - kExp1Base;
    if (inside(off, g_arena.used_exp1, static_cast<uint32_t>(w))) {
      *value = read_le(g_arena.exp1 + off, w);
      return true;
    }
  }
  return false;
}

bool arena_write(uint32_t b, int w, uint32_t value) {
  if ((b & 0x1F800000u) == kExtBase && g_arena.used_ext <= kExtCap) {
    uint32_t off = b - kExtBase;
    if (inside(off, g_arena.used_ext, static_cast<uint32_t>(w))) {
      write_le(g_arena.ext + off, w, value);
      return true;
    }
  }
  if (b >= kExp1Base) {
    uint32_t off = b - kExp1Base;
    if (inside(off, g_arena.used_exp1, static_cast<uint32_t>(w))) {
      write_le(g_arena.exp1 + off, w, value);
      return true;
    }
  }
  return false;
}

// True means that the address lies in an arena, not that the store landed: when the journal cannot
// grow the store is dropped, since undo could not take it back.
bool arena_sandboxed_store(uint32_t address, uint32_t value, int w) {
  if (address >= 0xC0000000u) return false;
  uint32_t phys = address & 0x1FFFFFFFu;
  if (phys < psx_mem_ram_size() || phys < kRamBuffer) return false;
  const uint32_t uw = static_cast<uint32_t>(w);
  // Bits 29..31 are ignored, so 0x00800000, 0x80800000 and 0xA0800000 reach the same byte.
  if (((address >> 23) & 0x3Fu) == 1) {
    uint32_t off = (address & 0xFFFFFFu) - kExtBase;
    if (inside(off, g_arena.used_ext, uw)) {
      if (journal_range(g_arena.ext, kExp1Pages, off, uw)) write_le(g_arena.ext + off, w, value);
      return true;
    }
  }
  if (phys >= kExp1Base) {
    uint32_t off = phys - kExp1Base;
    if (inside(off, g_arena.used_exp1, uw)) {
      if (journal_range(g_arena.exp1, 0, off, uw)) write_le(g_arena.exp1 + off, w, value);
      return true;
    }
  }
  return false;
}
}  // namespace bus_detail

extern "C" {
uint32_t psx_mem_mod_alloc_exp1(uint32_t length, uint32_t alignment) {
  uint32_t off = alloc(g_arena.exp1, g_arena.used_exp1, kExp1Cap, length, alignment);
  return off == UINT32_MAX ? 0 : (0x9F000000u | off);
}

uint32_t psx_mem_mod_alloc_ext(uint32_t length, uint32_t alignment) {
  uint32_t off = alloc(g_arena.ext, g_arena.used_ext, kExtCap, length, alignment);
  return off == UINT32_MAX ? 0 : 0x80800000u + off;
}

// Keeps the host buffers and the journal's storage for reuse, and drops pending snapshots without
// restoring them.
void psx_mem_mod_reset(void) {
  if (g_arena.exp1) std::memset(g_arena.exp1, 0, kExp1Cap);
  if (g_arena.ext) std::memset(g_arena.ext, 0, kExtCap);
  g_arena.used_exp1 = g_arena.used_ext = 0;
  g_arena.journal_count = 0;
  std::memset(g_arena.journaled, 0, sizeof g_arena.journaled);
}

uint32_t psx_mem_mod_used_exp1(void) { return g_arena.used_exp1; }
uint32_t psx_mem_mod_used_ext(void) { return g_arena.used_ext; }

uint32_t psx_mem_word_addr(uint32_t address) {
  // Bits 23..28 = 000001: the 8 MiB arena.
  if (((address >> 23) & 0x3Fu) == 1) return word_addr(address, 0x800000u);
  return address & psx_ram_mask & 0x7FFFFCu;
}

uint32_t psx_mem_dma_word_addr(uint32_t address) { return word_addr(address, 0x800000u); }

int psx_mem_mod_ext_range_ok(uint32_t address, uint32_t length) {
  if (length == 0 || ((address >> 23) & 0x3Fu) != 1 || g_arena.used_ext > kExtCap) return 0;
  return inside((address & 0xFFFFFFu) - kExtBase, g_arena.used_ext, length) ? 1 : 0;
}

uint32_t psx_mem_mod_state_size(void) {
  if (g_arena.used_exp1 == 0 && g_arena.used_ext == 0) return 0;
  return 16 + g_arena.used_exp1 + g_arena.used_ext;
}

// Depends on the two lengths alone, so stores into the arenas leave it unchanged.
uint32_t psx_mem_mod_state_tag(void) {
  const uint32_t l1 = g_arena.used_exp1, l2 = g_arena.used_ext;
  if (l1 == 0 && l2 == 0) return 0;
  return l2 ^ (l1 * 16777619u) ^ 0x4D4F4402u;
}

// The buffer must hold psx_mem_mod_state_size() bytes; 0x100 and 0x40 used bytes need 16 + 256 +
// 64 = 336.
void psx_mem_mod_state_save(uint8_t* buffer) {
  if (!buffer || psx_mem_mod_state_size() == 0) return;
  put_le32(buffer, kBlobVersion);
  put_le32(buffer + 4, kExtCap);
  put_le32(buffer + 8, g_arena.used_exp1);
  put_le32(buffer + 12, g_arena.used_ext);
  if (g_arena.used_exp1) std::memcpy(buffer + 16, g_arena.exp1, g_arena.used_exp1);
  if (g_arena.used_ext) std::memcpy(buffer + 16 + g_arena.used_exp1, g_arena.ext, g_arena.used_ext);
}

int psx_mem_mod_state_check(const uint8_t* buffer, size_t size) {
  if (!buffer || size < 16) return 0;
  const uint32_t expect = psx_mem_mod_state_size();
  if (expect == 0 || size != expect) return 0;
  if (get_le32(buffer) != kBlobVersion || get_le32(buffer + 4) != kExtCap) return 0;
  // The lengths must equal the current ones, so a load replaces contents only and guest addresses
  // already handed out keep their meaning.
  if (get_le32(buffer + 8) != g_arena.used_exp1 || get_le32(buffer + 12) != g_arena.used_ext) return 0;
  return 1;
}

int psx_mem_mod_state_load(const uint8_t* buffer, size_t size) {
  if (!psx_mem_mod_state_check(buffer, size)) return 0;
  if (psx_sched_speculating()) {
    // Both arenas are journaled before either is copied, so a failure returns 0 with the contents
    // unchanged.
    if (!journal_range(g_arena.exp1, 0, 0, g_arena.used_exp1) ||
        !journal_range(g_arena.ext, kExp1Pages, 0, g_arena.used_ext))
      return 0;
  }
  if (g_arena.used_exp1) std::memcpy(g_arena.exp1, buffer + 16, g_arena.used_exp1);
  if (g_arena.used_ext) std::memcpy(g_arena.ext, buffer + 16 + g_arena.used_exp1, g_arena.used_ext);
  return 1;
}

// Restores each saved page and clears its bit, so the next speculative change saves that page
// afresh. The journal's storage stays allocated.
void psx_mem_mod_journal_undo(void) {
  for (uint32_t i = g_arena.journal_count; i-- > 0;) {
    PageSnapshot& s = g_arena.journal[i];
    std::memcpy(s.host, s.bytes, kPage);
    g_arena.journaled[s.index >> 5] &= ~(1u << (s.index & 31));
  }
  g_arena.journal_count = 0;
}

uint64_t psx_mem_mod_journal_pages(void) { return g_arena.journal_pages; }

// FNV-1a steps over the used bytes of the first arena and then the second, as one stream; the
// lengths are not mixed in. With both empty it returns the start value.
uint64_t psx_mem_mod_hash(void) {
  uint64_t h = 0x14650FB0739D0383ull;
  for (uint32_t i = 0; i < g_arena.used_exp1; ++i) h = (h ^ g_arena.exp1[i]) * 0x100000001B3ull;
  for (uint32_t i = 0; i < g_arena.used_ext; ++i) h = (h ^ g_arena.ext[i]) * 0x100000001B3ull;
  return h;
}
}  // extern "C"
