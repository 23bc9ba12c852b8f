// Code-page tracking: the bookkeeping the dispatchers consult before running
// native code for a RAM address.
//
// Notes:
// - Bitmaps hold one bit per 4 KiB page of the 8 MiB RAM buffer (64 words);
//   page p is bit p % 32 of word p / 32.
// - CPU stores mark pages dirty only below 0x10000 (the kernel); DMA, host
//   block writes and mod writes mark any page through psx_mem_mark_dirty.
// - Every comparison with the BIOS image or the text image is bounds-checked
//   against both buffers; a range that cannot be compared counts as changed,
//   so the answer is "interpret".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/guest_memory.h"
#include "core/bus_links.h"
#include "core/code_pages.h"
#include "core/interp_blocks.h"

namespace {
constexpr uint32_t kRamBuffer = kPsxRamBufferBytes;
constexpr uint32_t kBiosSize = kPsxBiosImageBytes;
}  // namespace
using namespace psx_code_pages;

namespace {
// Pages are 4 KiB, so 8 MiB gives 2048 pages and each page bitmap takes 64 words. The bitmaps are
// sized for the whole buffer; the methods clip to psx_mem_ram_size() where less RAM is in use.
constexpr uint32_t kPageShift = 12;
constexpr uint32_t kPages = kRamBuffer >> kPageShift;  // 2048
constexpr uint32_t kWords = kPages / 32;               // 64
constexpr uint32_t kMaxKernelFunctions = 4096;
constexpr uint32_t kMaxPatchRanges = 256;
// 8 MiB holds 2,097,152 instruction words, so one map takes 262,144 bytes, and a page's slice of
// it is 128 bytes.
constexpr uint32_t kInsnMapBytes = kRamBuffer / 4 / 8;  // one bit per instruction word
constexpr uint32_t kInsnBytesPerPage = 4096 / 4 / 8;   // 128

// kUnknown must stay zero: memset and the plain truth tests on verdicts rely on it. Both other
// values are cached answers that hold until a write or an invalidation resets them.
enum Verdict : uint8_t { kUnknown = 0, kClean = 1, kMismatch = 2 };

// One shared state for three mechanisms: dirty pages with region bounds, the guard comparing RAM
// with the text image, and cached verdicts on kernel functions compared with the BIOS image. The
// store path only sets marks or drops verdicts; the expensive comparisons wait until a dispatcher
// asks.
struct CodePageState {
  uint32_t dirty[kWords];
  int generation;
  uint32_t code_pages[kWords];
  // Counts noted stores per page, but only while the page is in code_pages;
  // psx_mem_invalidate_code_tracking moves every counter.
  uint32_t write_gen[kPages];
  uint8_t* insn_maps[PSX_MEM_INSN_MAPS];  // allocated on first use
  uint32_t insn_pages[kWords];
  uint32_t block_pages[kWords];  // pages holding the interpreter's decoded blocks
  uint32_t text_lo, overlay_floor;
  int force_interp, shellwin_interp;  // -1 = environment not read yet

  // Text image guard.
  uint8_t* image;
  uint32_t lo, hi;
  // text_modified is only a hint that a page may differ, so a comparison must follow.
  // text_diverged is the outcome of a failed comparison and blocks psx_mem_text_native_ok for the
  // whole page without comparing again.
  uint32_t text_modified[kWords], text_diverged[kWords];
  uint64_t blocked;
  uint32_t diverged_pages;
  uint64_t exact_mismatches;
  PsxTextMismatch last;

  // Kernel bless.
  int kb_state;  // -1 not read yet, 0 off, 1 on
  // RAM address kb_lo + x corresponds to BIOS image offset kb_rom_off + x, for x below kb_len.
  uint32_t kb_lo, kb_len, kb_rom_off;
  PsxKernelFunction functions[kMaxKernelFunctions];
  uint32_t function_count;
  PsxKernelPatchRange patches[kMaxPatchRanges];
  uint32_t patch_count;
  uint8_t verdicts[kMaxKernelFunctions];
  // Number of functions whose verdict is not kUnknown. It lets psx_mem_note_cpu_write skip its
  // scan, so each verdict change has to keep it in step.
  uint32_t nonzero_verdicts;
  uint64_t native_hits, verifies, mismatches, invalidations, patch_skips;
};
CodePageState g_cp;
PsxKernelBlessProvider g_kb_provider = nullptr;

// Page 0x98 (152), for example, is word 4, bit 24.
inline bool bit(const uint32_t* map, uint32_t p) { return (map[p >> 5] >> (p & 31)) & 1u; }
inline void set_bit(uint32_t* map, uint32_t p) { map[p >> 5] |= 1u << (p & 31); }
inline void clear_bit(uint32_t* map, uint32_t p) { map[p >> 5] &= ~(1u << (p & 31)); }

// Drops the segment bits, then folds RAM mirrors: with a 2 MiB mask 0x80210000 becomes 0x210000
// and then 0x10000. Addresses past the RAM buffer keep their physical value, so callers can reject
// them by range.
inline uint32_t fold(uint32_t address) {
  uint32_t phys = address & 0x1FFFFFFFu;
  return phys < kRamBuffer ? (phys & psx_ram_mask) : phys;
}

// Reads an on/off switch once: on when set, nonempty and not beginning '0'.
int env_switch(const char* name) {
  const char* v = std::getenv(name);
  return (v && v[0] && v[0] != '0') ? 1 : 0;
}
// The environment is read on the first call and the answer kept until reset() puts -1 back.
bool force_interp() {
  if (g_cp.force_interp < 0) g_cp.force_interp = env_switch("PSX_FORCE_INTERP");
  return g_cp.force_interp == 1;
}
bool shellwin_interp() {
  if (g_cp.shellwin_interp < 0) g_cp.shellwin_interp = env_switch("PSX_SHELLWIN_INTERP");
  return g_cp.shellwin_interp == 1;
}

void apply_floor_override() {
  const char* v = std::getenv("PSX_OVERLAY_REGION_FLOOR");
  if (v && v[0]) {
    char* end = nullptr;
    unsigned long f = std::strtoul(v, &end, 0);
    // Base 0 accepts decimal and 0x forms, and text with no leading number leaves the floor alone.
    // The mask lets a segment address be given: 0x80098000 becomes 0x98000.
    if (end != v) g_cp.overlay_floor = static_cast<uint32_t>(f) & 0x1FFFFFFFu;
  }
}

// Only functions that had a verdict count as invalidations, so repeated calls with nothing cached
// leave the statistic unchanged.
void reset_verdicts_counting() {
  for (uint32_t i = 0; i < g_cp.function_count; ++i)
    if (g_cp.verdicts[i]) {
      g_cp.verdicts[i] = kUnknown;
      ++g_cp.invalidations;
    }
  g_cp.nonzero_verdicts = 0;
}

bool kb_overlaps(uint32_t address, uint32_t length) {
  // The sum is taken in 64 bits and clamped: 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and
  // miss the window.
  uint64_t end = static_cast<uint64_t>(address) + length;
  if (end > 0xFFFFFFFFull) end = 0xFFFFFFFFull;
  return address < static_cast<uint64_t>(g_cp.kb_lo) + g_cp.kb_len && end > g_cp.kb_lo;
}

void kbless_load_config() {
  // State 0 is set first, so every early return leaves the feature off and it is not tried again
  // until something sets -1. State 1 is set last, once all tables are filled.
  g_cp.kb_state = 0;
  g_cp.function_count = 0;
  g_cp.patch_count = 0;
  g_cp.kb_lo = g_cp.kb_len = g_cp.kb_rom_off = 0;
  const char* e = std::getenv("PSX_KERNEL_BLESS");
  // Unset means on here, unlike env_switch: only a value beginning with '0' turns it off.
  if (e && e[0] == '0') return;
  PsxKernelBlessSource src = {};
  if (!g_kb_provider || !g_kb_provider(&src)) return;
  if (src.function_count > kMaxKernelFunctions || (src.function_count && !src.functions)) return;
  if (src.length == 0) return;
  if (static_cast<uint64_t>(src.rom_off) + src.length > kBiosSize) {
    std::fprintf(stderr, "FATAL: psx_bios_image kbless window [0x%X,+0x%X) exceeds the %u-byte ROM\n", src.rom_off,
                 src.length, static_cast<unsigned>(kBiosSize));
    std::fflush(stderr);
    std::exit(1);
  }
  g_cp.kb_lo = src.ram_lo;
  g_cp.kb_len = src.length;
  g_cp.kb_rom_off = src.rom_off;
  g_cp.function_count = src.function_count;
  if (src.function_count) std::memcpy(g_cp.functions, src.functions, src.function_count * sizeof(PsxKernelFunction));
  const char* pr = std::getenv("PSX_KERNEL_PATCH_RANGES");
  if (!(pr && pr[0] == '0') && src.patches) {
    // Ranges past the 256th are dropped; their bytes are then compared like any others, which can
    // only turn a function towards interpretation.
    g_cp.patch_count = src.patch_count < kMaxPatchRanges ? src.patch_count : kMaxPatchRanges;
    std::memcpy(g_cp.patches, src.patches, g_cp.patch_count * sizeof(PsxKernelPatchRange));
  }
  std::memset(g_cp.verdicts, 0, sizeof g_cp.verdicts);
  g_cp.nonzero_verdicts = 0;
  g_cp.kb_state = 1;
}

// RAM [from, to) equals the BIOS image through the bless window.
bool kb_equal(uint32_t from, uint32_t to) {
  // An empty range counts as equal; kb_verify ends on one when a patch range reaches the
  // function's end.
  if (from >= to) return true;
  const uint32_t ram_size = psx_mem_ram_size();
  // When from lies below kb_lo this wraps, but the first test on the next line rejects that case
  // before the offset is used. With kb_lo 0x500 and kb_rom_off 0x10000, from 0x520 gives 0x10020.
  const uint64_t img_from = static_cast<uint64_t>(from) - g_cp.kb_lo + g_cp.kb_rom_off;
  if (from < g_cp.kb_lo || to > ram_size || img_from + (to - from) > kBiosSize) return false;
  return std::memcmp(psx_mem_ram() + from, psx_mem_bios() + img_from, to - from) == 0;
}

// Compares only the gaps between patch ranges. For a function [0x100, 0x200) and a patch [0x140,
// 0x150) it checks [0x100, 0x140) and then [0x150, 0x200). The patches must be sorted by start,
// because the loop stops at the first one beginning at or past the end.
bool kb_verify(const PsxKernelFunction& f) {
  uint32_t pos = f.range_start;
  const uint32_t end = f.range_end;
  for (uint32_t i = 0; i < g_cp.patch_count; ++i) {
    const PsxKernelPatchRange& p = g_cp.patches[i];
    if (p.end <= pos) continue;
    if (p.start >= end) break;
    if (p.start > pos && !kb_equal(pos, p.start)) return false;
    ++g_cp.patch_skips;
    pos = p.end < end ? p.end : end;
  }
  return kb_equal(pos, end);
}

// RAM [address, address + n) equals the text image (inside [lo, hi)).
inline bool text_equal(uint32_t address, uint32_t n) {
  // No bounds check here: the caller must have clipped the range to both the guard and RAM.
  return std::memcmp(psx_mem_ram() + address, g_cp.image + (address - g_cp.lo), n) == 0;
}

// Recomputes the modified hints from the present RAM contents and forgets divergence, so blocked
// pages get a new comparison when next asked about.
void text_rebuild() {
  std::memset(g_cp.text_modified, 0, sizeof g_cp.text_modified);
  std::memset(g_cp.text_diverged, 0, sizeof g_cp.text_diverged);
  g_cp.diverged_pages = 0;
  if (!g_cp.image) return;
  const uint32_t hi = g_cp.hi < psx_mem_ram_size() ? g_cp.hi : psx_mem_ram_size();
  for (uint32_t a = g_cp.lo; a < hi;) {
    // The first piece may be partial: lo 0x10800 is compared up to 0x11000, and whole pages
    // follow.
    uint32_t page_end = ((a >> kPageShift) + 1) << kPageShift;
    uint32_t stop = page_end < hi ? page_end : hi;
    if (!text_equal(a, stop - a)) set_bit(g_cp.text_modified, a >> kPageShift);
    a = stop;
  }
}
}  // namespace

namespace psx_code_pages {
// A page gets its bit when decoded blocks, instruction-map entries or marked code pages are noted
// on it.
uint32_t page_watch[64];
uint32_t text_guard_lo, text_guard_hi;

void reset() {
  std::memset(page_watch, 0, sizeof page_watch);
  text_guard_lo = text_guard_hi = 0;
  std::memset(g_cp.dirty, 0, sizeof g_cp.dirty);
  std::memset(g_cp.code_pages, 0, sizeof g_cp.code_pages);
  std::memset(g_cp.write_gen, 0, sizeof g_cp.write_gen);
  // The maps are zeroed but stay allocated, so pointers handed out by psx_mem_insn_map remain
  // valid across a reset.
  for (uint8_t* m : g_cp.insn_maps)
    if (m) std::memset(m, 0, kInsnMapBytes);
  std::memset(g_cp.insn_pages, 0, sizeof g_cp.insn_pages);
  std::memset(g_cp.block_pages, 0, sizeof g_cp.block_pages);
  psx_interp_blocks_flush();
  ++g_cp.generation;
  // The image is borrowed, so the pointer is dropped without freeing it.
  g_cp.image = nullptr;
  g_cp.lo = g_cp.hi = 0;
  std::memset(g_cp.text_modified, 0, sizeof g_cp.text_modified);
  std::memset(g_cp.text_diverged, 0, sizeof g_cp.text_diverged);
  g_cp.blocked = g_cp.exact_mismatches = 0;
  g_cp.diverged_pages = 0;
  g_cp.last = PsxTextMismatch{};
  g_cp.kb_state = -1;
  g_cp.function_count = g_cp.patch_count = 0;
  g_cp.nonzero_verdicts = 0;
  g_cp.native_hits = g_cp.verifies = g_cp.mismatches = g_cp.invalidations = g_cp.patch_skips = 0;
  // Defaults apply only when neither bound was set; a region given earlier through
  // psx_mem_set_text_region survives the reset.
  if (g_cp.text_lo == 0 && g_cp.overlay_floor == 0) {
    g_cp.text_lo = 0x10000;
    g_cp.overlay_floor = 0x98000;
    apply_floor_override();
  }
  g_cp.force_interp = g_cp.shellwin_interp = -1;
}
}  // namespace psx_code_pages

void psx_mem_kbless_set_provider(PsxKernelBlessProvider provider) {
  g_kb_provider = provider;
  // The new provider is not called here but at the next psx_mem_kbless_check or
  // psx_mem_kbless_is_patch_end.
  g_cp.kb_state = -1;
}

void psx_mem_kbless_stats(PsxKblessStats* out) {
  if (!out) return;
  *out = PsxKblessStats{};
  out->entries = g_cp.function_count;
  // clean and mismatch count the verdicts held right now, while the other hit and verify figures
  // are running totals.
  for (uint32_t i = 0; i < g_cp.function_count; ++i) {
    out->clean += g_cp.verdicts[i] == kClean;
    out->mismatch += g_cp.verdicts[i] == kMismatch;
  }
  out->native_hits = g_cp.native_hits;
  out->verifies = g_cp.verifies;
  out->invalidations = g_cp.invalidations;
  out->patch_ranges = g_cp.patch_count;
  out->patch_skips = g_cp.patch_skips;
}

uint64_t psx_mem_text_mismatch_info(PsxTextMismatch* out_last) {
  // The record is copied even when the count is 0; it is then blank.
  if (out_last) *out_last = g_cp.last;
  return g_cp.exact_mismatches;
}

extern "C" {
void psx_mem_set_text_region(uint32_t text_image_lo, uint32_t overlay_region_floor) {
  g_cp.text_lo = text_image_lo & 0x1FFFFFFFu;
  g_cp.overlay_floor = overlay_region_floor & 0x1FFFFFFFu;
  // Applied last, so the environment's floor wins over the caller's.
  apply_floor_override();
}

uint32_t psx_mem_region_floor(void) { return g_cp.overlay_floor; }

int psx_mem_in_code_gap(uint32_t address) {
  const uint32_t b = fold(address);
  if (b < 0x10000u || b >= g_cp.overlay_floor || b >= psx_mem_ram_size()) return 0;
  const bool armed = g_cp.image != nullptr;
  // Armed, the gap is whatever lies outside the image: with image [0x10000, 0x60000) and floor
  // 0x98000, 0x70000 is in the gap and 0x50000 is not. Unarmed, text is taken to run up to the
  // floor, leaving only [0x10000, text_lo) as gap.
  const uint32_t lo = armed ? g_cp.lo : g_cp.text_lo, hi = armed ? g_cp.hi : g_cp.overlay_floor;
  return b >= lo && b < hi ? 0 : 1;
}

// Takes a physical RAM offset and does not fold it; a segment address such as 0x80010000 fails the
// range test and marks nothing.
void psx_mem_mark_dirty(uint32_t address, uint32_t length) {
  const uint32_t ram_size = psx_mem_ram_size();
  if (length == 0 || address >= ram_size) return;
  if (g_cp.kb_state == 1 && kb_overlaps(address, length)) psx_mem_kbless_invalidate(address, length);
  // Uses the last byte, not the end: 2 bytes at 0x1FFF touch pages 1 and 2, while 1 byte touches
  // page 1 alone.
  uint64_t last = static_cast<uint64_t>(address) + length - 1;
  if (last > ram_size - 1) last = ram_size - 1;
  for (uint32_t p = address >> kPageShift; p <= (last >> kPageShift); ++p) {
    set_bit(g_cp.dirty, p);
    // Writers that reach RAM around the store path (mods, block loads).
    if (bit(g_cp.block_pages, p)) {
      clear_bit(g_cp.block_pages, p);
      psx_interp_blocks_page_written(p);
    }
  }
  ++g_cp.generation;
}

void psx_mem_note_cpu_write(uint32_t address) {
  if (address >= 0x10000u || address >= psx_mem_ram_size()) return;
  const uint32_t p = address >> kPageShift;
  // The generation moves only when the page turns dirty, so repeated kernel stores do not keep
  // disturbing whoever compares it.
  if (!bit(g_cp.dirty, p)) {
    set_bit(g_cp.dirty, p);
    ++g_cp.generation;
  }
  if (g_cp.nonzero_verdicts == 0) return;
  // The scan continues after a hit, so functions with overlapping ranges all lose their verdicts.
  // Each is verified again at its next check.
  for (uint32_t i = 0; i < g_cp.function_count; ++i) {
    const PsxKernelFunction& f = g_cp.functions[i];
    if (g_cp.verdicts[i] && address >= f.range_start && address < f.range_end) {
      g_cp.verdicts[i] = kUnknown;
      --g_cp.nonzero_verdicts;
      ++g_cp.invalidations;
    }
  }
}

void psx_mem_clear_text_dirty(void) {
  if (g_cp.overlay_floor <= 0x10000u) return;
  uint32_t from = g_cp.text_lo > 0x10000u ? g_cp.text_lo : 0x10000u;
  uint32_t to = psx_mem_ram_size() < g_cp.overlay_floor ? psx_mem_ram_size() : g_cp.overlay_floor;
  if (from >= to) return;
  // With to at 0x98000 the last page cleared is 0x97, so the overlay region's first page keeps its
  // bit. Kernel pages stay as they are because from is at least 0x10000.
  for (uint32_t p = from >> kPageShift; p <= ((to - 1) >> kPageShift); ++p) clear_bit(g_cp.dirty, p);
}

// Decides by region before looking at the bitmap: from the overlay floor up, and between 0x10000
// and text_lo, the answer is 1 even if nothing was written. Addresses outside RAM give 0, and the
// two forced modes leave the kernel below 0x10000 to its dirty bits.
int psx_mem_code_dirty(uint32_t address) {
  const uint32_t b = fold(address);
  if (b >= psx_mem_ram_size()) return 0;
  if (b >= 0x10000u && force_interp()) return 1;
  if (b >= 0x30000u && b < 0x5B000u && shellwin_interp()) return 1;
  if (b >= g_cp.overlay_floor) return 1;
  if (b >= 0x10000u && b < g_cp.text_lo) return 1;
  return bit(g_cp.dirty, b >> kPageShift) ? 1 : 0;
}

uint32_t psx_mem_dirty_word0(void) { return g_cp.dirty[0]; }
uint32_t psx_mem_dirty_word(uint32_t i) { return i < kWords ? g_cp.dirty[i] : 0; }
// Rounds up to whole words: 2 MiB is 512 pages and 16 words, 8 MiB is 64 words.
uint32_t psx_mem_dirty_word_count(void) { return (psx_mem_ram_size() / 4096 + 31) / 32; }
void psx_mem_dirty_restore(const uint32_t* words, uint32_t n) {
  std::memset(g_cp.dirty, 0, sizeof g_cp.dirty);
  const uint32_t count = psx_mem_dirty_word_count();
  // Null words leave every page clear; a short array leaves the remaining pages clear, and surplus
  // words are ignored.
  if (words)
    for (uint32_t i = 0; i < n && i < count; ++i) g_cp.dirty[i] = words[i];
  ++g_cp.generation;
}
int psx_mem_tracking_generation(void) { return g_cp.generation; }

int psx_mem_kbless_check(uint32_t pc) {
  if (g_cp.kb_state < 0) kbless_load_config();
  if (g_cp.kb_state == 0) return 0;
  // Subtracting after the lower-bound test avoids the overflow that kb_lo + kb_len could have.
  if (pc < g_cp.kb_lo || pc - g_cp.kb_lo >= g_cp.kb_len) return 0;
  // Lower-bound search for an exact entry, so the function table must be sorted by ascending
  // entry_pc. A pc inside a function but not at its entry returns 0.
  uint32_t lo = 0, hi = g_cp.function_count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (g_cp.functions[mid].entry_pc < pc)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo >= g_cp.function_count || g_cp.functions[lo].entry_pc != pc) return 0;
  uint8_t& v = g_cp.verdicts[lo];
  if (v == kMismatch) return 0;
  if (v == kClean) {
    ++g_cp.native_hits;
    return 1;
  }
  ++g_cp.verifies;
  // Counted before verifying because either outcome stores a nonzero verdict.
  ++g_cp.nonzero_verdicts;
  if (!kb_verify(g_cp.functions[lo])) {
    v = kMismatch;
    ++g_cp.mismatches;
    return 0;
  }
  v = kClean;
  ++g_cp.native_hits;
  return 1;
}

int psx_mem_kbless_is_patch_end(uint32_t address) {
  if (g_cp.kb_state < 0) kbless_load_config();
  for (uint32_t i = 0; i < g_cp.patch_count; ++i)
    if (g_cp.patches[i].end == address) return 1;
  return 0;
}

void psx_mem_kbless_invalidate(uint32_t address, uint32_t length) {
  if (g_cp.kb_state != 1 || length == 0 || g_cp.function_count == 0) return;
  if (!kb_overlaps(address, length)) return;
  // Drops the verdicts of all functions, not just those in the range; the next check of each one
  // pays for a new comparison.
  reset_verdicts_counting();
}

// Keeps the caller's pointer, so the image must outlive the guard, and psx_mem_text_image_patch
// writes into it. No comparison happens here: the cleared bitmaps take RAM to match the image at
// this moment.
void psx_mem_text_guard_arm(uint32_t address, uint8_t* image, uint32_t size) {
  const uint32_t ram_size = psx_mem_ram_size();
  if (!image || size == 0 || address >= ram_size) return;
  g_cp.image = image;
  g_cp.lo = address;
  // Clips without overflow: with 2 MiB of RAM, address 0x1FF000 and size 0x2000 give hi 0x200000.
  g_cp.hi = address + (size < ram_size - address ? size : ram_size - address);
  text_guard_lo = g_cp.lo;
  text_guard_hi = g_cp.hi;
  std::memset(g_cp.text_modified, 0, sizeof g_cp.text_modified);
  std::memset(g_cp.text_diverged, 0, sizeof g_cp.text_diverged);
  g_cp.blocked = g_cp.exact_mismatches = 0;
  g_cp.diverged_pages = 0;
  g_cp.last = PsxTextMismatch{};
}

int psx_mem_text_guard_armed(void) { return g_cp.image != nullptr; }

void psx_mem_text_note_write(uint32_t address, uint32_t value, int width) {
  if (!g_cp.image || address < g_cp.lo || address >= g_cp.hi || g_cp.hi - address < static_cast<uint32_t>(width))
    return;
  const uint8_t* ref = g_cp.image + (address - g_cp.lo);
  for (int i = 0; i < width; ++i)
    if (ref[i] != static_cast<uint8_t>(value >> (8 * i))) {
      set_bit(g_cp.text_modified, address >> kPageShift);
      return;
    }
}

// Returns 1 when native code may run at pc. Cheap answers come first: outside the guard the dirty
// rules decide, a diverged page is refused, and an unmarked clean page passes. Only the remaining
// cases compare bytes.
int psx_mem_text_native_ok(uint32_t pc) {
  pc &= 0x1FFFFFFFu;
  if (pc > 0xFFFFu && force_interp()) return 0;
  if (!g_cp.image || pc < g_cp.lo || pc >= g_cp.hi) return psx_mem_code_dirty(pc) ? 0 : 1;
  const uint32_t p = pc >> kPageShift;
  if (bit(g_cp.text_diverged, p)) {
    ++g_cp.blocked;
    return 0;
  }
  const bool dirty = psx_mem_code_dirty(pc) != 0;
  if (!bit(g_cp.text_modified, p) && !dirty) return 1;
  // Compares at most 256 bytes from pc, fewer near hi. A match leaves the marks set, so the next
  // call compares again; a difference blocks the whole page pc lies in.
  const uint32_t n = g_cp.hi - pc < 256 ? g_cp.hi - pc : 256;
  if (text_equal(pc, n)) return 1;
  set_bit(g_cp.text_diverged, p);
  ++g_cp.diverged_pages;
  ++g_cp.blocked;
  return 0;
}

// Takes (address, length) pairs. Unlike psx_mem_text_native_ok it ignores text_diverged and
// compares exact bytes, so a range can match on a page blocked for a change elsewhere. Missing
// input or an unarmed guard returns 0, since nothing was shown to match.
int psx_mem_text_ranges_match(const uint32_t* pairs, uint32_t count) {
  if (!pairs || count == 0 || !g_cp.image || force_interp()) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t a = pairs[2 * i] & 0x1FFFFFFFu, len = pairs[2 * i + 1];
    if (len == 0 || a < g_cp.lo || a >= g_cp.hi || g_cp.hi - a < len) {
      ++g_cp.blocked;
      return 0;
    }
    for (uint32_t p = a >> kPageShift; p <= ((a + len - 1) >> kPageShift); ++p) {
      if (!bit(g_cp.text_modified, p) && !psx_mem_code_dirty(p << kPageShift)) continue;
      // One comparison covers the entire range, so success ends the page loop instead of repeating
      // for each marked page.
      if (text_equal(a, len)) break;
      const uint8_t* ram = psx_mem_ram();
      // The search for the first differing byte needs no bound because the comparison has just
      // failed within this range.
      uint32_t x = a;
      while (ram[x] == g_cp.image[x - g_cp.lo]) ++x;
      g_cp.last = PsxTextMismatch{a, len, x, ram[x], g_cp.image[x - g_cp.lo]};
      ++g_cp.exact_mismatches;
      ++g_cp.blocked;
      return 0;
    }
  }
  return 1;
}

int psx_mem_text_ranges_verify(const uint32_t* pairs, uint32_t count) { return psx_mem_text_ranges_match(pairs, count); }

// Updates the reference image, not RAM, clipped to the guarded range.
void psx_mem_text_image_patch(uint32_t address, const uint8_t* bytes, uint32_t length) {
  if (!g_cp.image || !bytes || length == 0) return;
  uint64_t from = address, to = static_cast<uint64_t>(address) + length;
  if (from < g_cp.lo) from = g_cp.lo;
  if (to > g_cp.hi) to = g_cp.hi;
  if (from >= to) return;
  const uint8_t* src = bytes + (from - address);
  uint8_t* dst = g_cp.image + (from - g_cp.lo);
  const size_t n = static_cast<size_t>(to - from);
  if (std::memcmp(dst, src, n) == 0) return;
  std::memcpy(dst, src, n);
  // Clearing only the divergence makes psx_mem_text_native_ok compare with the new bytes;
  // text_modified stays set, so that comparison is not skipped.
  for (uint64_t p = from >> kPageShift; p <= ((to - 1) >> kPageShift); ++p) clear_bit(g_cp.text_diverged, static_cast<uint32_t>(p));
}

uint64_t psx_mem_text_native_blocked(void) { return g_cp.blocked; }
uint32_t psx_mem_text_diverged_pages(void) { return g_cp.diverged_pages; }
uint32_t psx_mem_text_modified_word(uint32_t i) { return i < kWords ? g_cp.text_modified[i] : 0; }
uint32_t psx_mem_text_diverged_word(uint32_t i) { return i < kWords ? g_cp.text_diverged[i] : 0; }

void psx_mem_mark_code_pages(uint32_t address, uint32_t length) {
  const uint32_t ram_size = psx_mem_ram_size();
  if (length == 0 || address >= ram_size) return;
  uint64_t last = static_cast<uint64_t>(address) + length - 1;
  if (last > ram_size - 1) last = ram_size - 1;
  for (uint32_t p = address >> kPageShift; p <= (last >> kPageShift); ++p) {
    set_bit(g_cp.code_pages, p);
    set_bit(page_watch, p);
  }
}

// A store changes this sum only if its page was marked through psx_mem_mark_code_pages beforehand.
// Comparing with a sum taken earlier shows whether the range's pages were written.
uint32_t psx_mem_page_gen_sum(uint32_t address, uint32_t length) {
  const uint32_t ram_size = psx_mem_ram_size();
  if (length == 0 || address >= ram_size) return 0;
  uint64_t last = static_cast<uint64_t>(address) + length - 1;
  if (last > ram_size - 1) last = ram_size - 1;
  uint32_t sum = 0;
  for (uint32_t p = address >> kPageShift; p <= (last >> kPageShift); ++p) sum += g_cp.write_gen[p];
  return sum;
}

void psx_mem_code_note_write(uint32_t address, int width) {
  if (address >= psx_mem_ram_size()) return;
  const uint32_t p = address >> kPageShift;
  // Decoded blocks are dropped only when the store hits a word they hold, so data sharing the page
  // with code does not flush them.
  if (bit(g_cp.block_pages, p) && psx_interp_blocks_words_held(address, static_cast<uint32_t>(width))) {
    clear_bit(g_cp.block_pages, p);
    psx_interp_blocks_page_written(p);
    // The watch bit is shared between the kinds of holder, so it goes only if neither other bitmap
    // needs it.
    if (!bit(g_cp.code_pages, p) && !bit(g_cp.insn_pages, p)) clear_bit(page_watch, p);
  }
  if (bit(g_cp.insn_pages, p)) {
    for (uint8_t* m : g_cp.insn_maps)
      if (m) std::memset(m + p * kInsnBytesPerPage, 0, kInsnBytesPerPage);
    clear_bit(g_cp.insn_pages, p);
    if (!bit(g_cp.code_pages, p)) clear_bit(page_watch, p);
  }
  if (bit(g_cp.code_pages, p)) {
    // The code_pages bit stays set, so later stores to the page keep being counted.
    ++g_cp.write_gen[p];
    const PsxBusLinks& L = psx_bus_links;
    if (L.overlay_bump_write_gen) L.overlay_bump_write_gen();
    if (L.overlay_check_self_modify) L.overlay_check_self_modify(address, static_cast<uint32_t>(width));
  }
}

// Drops results derived from earlier RAM contents. RAM must already hold its final contents,
// because text_rebuild compares it during this call. The dirty bits and instruction maps are not
// touched.
void psx_mem_invalidate_code_tracking(void) {
  psx_interp_blocks_flush();
  for (uint32_t& g : g_cp.write_gen) ++g;
  const PsxBusLinks& L = psx_bus_links;
  if (L.overlay_bump_write_gen) L.overlay_bump_write_gen();
  text_rebuild();
  std::memset(g_cp.verdicts, 0, sizeof g_cp.verdicts);
  g_cp.nonzero_verdicts = 0;
  if (L.overlay_age_candidates) L.overlay_age_candidates();
}

uint8_t* psx_mem_insn_map(int which) {
  if (which < 0 || which >= PSX_MEM_INSN_MAPS) return nullptr;
  // Zeroed on allocation, so a new map starts with nothing noted. If allocation fails the result
  // is null and the next call tries again.
  if (!g_cp.insn_maps[which]) g_cp.insn_maps[which] = static_cast<uint8_t*>(std::calloc(kInsnMapBytes, 1));
  return g_cp.insn_maps[which];
}

void psx_mem_block_page_note(uint32_t page) {
  if (page < kPages) {
    set_bit(g_cp.block_pages, page);
    set_bit(page_watch, page);
  }
}

// Call this for a page whose map bits are set: psx_mem_code_note_write clears only noted pages, so
// bits on others would outlive a store to the code.
void psx_mem_insn_map_note_page(uint32_t page) {
  if (page < kPages) {
    set_bit(g_cp.insn_pages, page);
    set_bit(page_watch, page);
  }
}
}  // extern "C"

bool psx_plain_store_unheld(uint32_t b, uint32_t width) {
  const uint32_t p = b >> kPageShift;
  // Instruction maps and code pages are tested by whole page but decoded blocks by word, so a
  // store next to a block on the same page can still pass.
  return psx_plain_store_unguarded(b, width) && !bit(g_cp.insn_pages, p) && !bit(g_cp.code_pages, p) &&
         !psx_interp_blocks_words_held(b, width);
}
