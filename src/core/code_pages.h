// Code-page tracking of guest RAM: dirty 4 KiB pages, the kernel bless
// (native kernel functions run only while their RAM copy equals the BIOS
// image), the text image guard (native game code runs only where RAM equals
// the executable's text) and the write generations of native overlay code.
#pragma once
#include <cstddef>
#include <cstdint>

// One kernel function of the active BIOS backend: its entry pc and the RAM
// range [range_start, range_end) its code occupies.
struct PsxKernelFunction {
  uint32_t entry_pc, range_start, range_end;
};
// A part of the kernel that the runtime itself patches: [start, end).
struct PsxKernelPatchRange {
  uint32_t start, end;
};
// What the kernel bless needs of the active BIOS backend. The window maps
// RAM [ram_lo, ram_lo + length) to BIOS image offset rom_off.
struct PsxKernelBlessSource {
  uint32_t ram_lo, length, rom_off;
  const PsxKernelFunction* functions;  // sorted by entry_pc
  uint32_t function_count;
  const PsxKernelPatchRange* patches;  // ascending
  uint32_t patch_count;
};
// The backend registry installs the provider; it is asked on the first
// kernel bless check after each psx_mem_init. Returns 0 when there is none.
using PsxKernelBlessProvider = int (*)(PsxKernelBlessSource* out);
void psx_mem_kbless_set_provider(PsxKernelBlessProvider provider);

struct PsxKblessStats {
  uint32_t entries, clean, mismatch;
  uint64_t native_hits, verifies, invalidations;
  uint32_t patch_ranges;
  uint64_t patch_skips;
};

struct PsxTextMismatch {
  uint32_t range_start, range_len, address;
  uint8_t live, ref;
};

extern "C" {
// Dirty pages.
void psx_mem_mark_dirty(uint32_t address, uint32_t length);
void psx_mem_note_cpu_write(uint32_t address);
void psx_mem_clear_text_dirty(void);
int psx_mem_code_dirty(uint32_t address);
uint32_t psx_mem_dirty_word0(void);
uint32_t psx_mem_dirty_word(uint32_t i);
uint32_t psx_mem_dirty_word_count(void);
void psx_mem_dirty_restore(const uint32_t* words, uint32_t n);
int psx_mem_tracking_generation(void);
// Bounds of the game text set by start-up from the game configuration.
void psx_mem_set_text_region(uint32_t text_image_lo, uint32_t overlay_region_floor);
// The physical overlay region floor (code at or above it is run-time loaded).
uint32_t psx_mem_region_floor(void);
// 1 when RAM address lies between the kernel's 64 KiB and the overlay region
// floor but outside the text image (the text guard's range when it is armed,
// else from the text image's start to the floor): neither kernel, game text
// nor overlay code is loaded there.
int psx_mem_in_code_gap(uint32_t address);

// Kernel bless.
int psx_mem_kbless_check(uint32_t pc);
int psx_mem_kbless_is_patch_end(uint32_t address);
void psx_mem_kbless_invalidate(uint32_t address, uint32_t length);

// Text image guard.
// The guard keeps the caller's buffer for the run (the runtime patches it
// when it rewrites game text itself).
void psx_mem_text_guard_arm(uint32_t address, uint8_t* image, uint32_t size);
int psx_mem_text_guard_armed(void);
void psx_mem_text_note_write(uint32_t address, uint32_t value, int width);
int psx_mem_text_native_ok(uint32_t pc);
int psx_mem_text_ranges_match(const uint32_t* pairs, uint32_t count);
int psx_mem_text_ranges_verify(const uint32_t* pairs, uint32_t count);
void psx_mem_text_image_patch(uint32_t address, const uint8_t* bytes, uint32_t length);
uint64_t psx_mem_text_native_blocked(void);
uint32_t psx_mem_text_diverged_pages(void);
uint32_t psx_mem_text_modified_word(uint32_t i);
uint32_t psx_mem_text_diverged_word(uint32_t i);

// Native overlay code pages.
void psx_mem_mark_code_pages(uint32_t address, uint32_t length);
uint32_t psx_mem_page_gen_sum(uint32_t address, uint32_t length);
void psx_mem_code_note_write(uint32_t address, int width);
void psx_mem_invalidate_code_tracking(void);
// Per-instruction maps of the dispatcher and interpreter (one bit per RAM
// instruction word); a store into a page clears that page's part of each.
enum { PSX_MEM_INSN_MAPS = 5 };
uint8_t* psx_mem_insn_map(int which);  // 1 MiB / 4 / 8 bytes each
void psx_mem_insn_map_note_page(uint32_t page);
// The interpreter decoded a block from RAM page `page`: a store into it
// drops the page's blocks (psx_interp_blocks_page_written).
void psx_mem_block_page_note(uint32_t page);
}

void psx_mem_kbless_stats(PsxKblessStats* out);
uint64_t psx_mem_text_mismatch_info(PsxTextMismatch* out_last);

// For the bus's store path: pages whose stores need psx_mem_code_note_write
// (per-instruction data or native overlay code), and the text guard's range
// [lo, hi) (empty when not armed), tested before calling out; reset with the
// memory map.
namespace psx_code_pages {
extern uint32_t page_watch[64];
extern uint32_t text_guard_lo, text_guard_hi;
void reset();
}  // namespace psx_code_pages

// A RAM word whose stores the bus always watches.
constexpr uint32_t kPsxBusWatchedWord = 0x79D44u;

// A plain RAM store at offset b (within the RAM mask) of `width` bytes
// outside low RAM, the text guard's range and the watched word.
inline bool psx_plain_store_unguarded(uint32_t b, uint32_t width) {
  using namespace psx_code_pages;
  return b >= 0x10000u && b - text_guard_lo >= text_guard_hi - text_guard_lo && (width != 4 || b != kPsxBusWatchedWord);
}
// Such a store needs none of the bus's notes: outside watched code pages too.
inline bool psx_plain_store_direct(uint32_t b, uint32_t width) {
  using namespace psx_code_pages;
  return psx_plain_store_unguarded(b, width) && !((page_watch[b >> 17] >> ((b >> 12) & 31)) & 1u);
}
// A plain RAM store at offset b (within the RAM mask, aligned) of `width`
// bytes into a watched page whose notes find nothing to do: the page is
// watched only for the interpreter's decoded blocks and none of them holds
// the word (and psx_plain_store_unguarded holds).
bool psx_plain_store_unheld(uint32_t b, uint32_t width);
// Every plain store into RAM page `page` (4 KiB, within the RAM mask) of any
// width is one psx_plain_store_direct lets through, while the watched pages
// and the text guard stay as they are.
inline bool psx_plain_store_page_direct(uint32_t page) {
  using namespace psx_code_pages;
  const uint32_t lo = page << 12, hi = lo + 4096;
  return lo >= 0x10000u && (text_guard_hi <= text_guard_lo || text_guard_hi <= lo || text_guard_lo >= hi) &&
         !((page_watch[page >> 5] >> (page & 31)) & 1u) && page != (kPsxBusWatchedWord >> 12);
}
