// Guest memory map and the load/store handlers.
//
// Notes:
// - Address folding: KSEG2 (>= 0xC0000000) is handled apart; otherwise
//   phys = address & 0x1FFFFFFF, and below 0x800000 RAM mirrors through
//   psx_ram_mask (2 MiB seen four times in the first 8 MiB, 8 MiB once).
// - Decode order after folding: RAM, 8 MiB mod arena, 1 MiB mod arena, the
//   rest of the expansion region (reads all ones), scratchpad, I/O window,
//   BIOS image, nothing (reads 0). The CPU's loads and stores of what maps
//   nothing (psx_bus_data_unmapped) fault before they get here.
// - The handlers do not align: a misaligned access takes the bytes at the
//   given offset. At the end of a buffer the bytes wrap inside it, as the
//   mirrors do (RAM by the mirror mask, scratchpad by 1 KiB, BIOS by 512 KiB),
//   so no access ever leaves its host buffer.
// - Title-specific rows (the store suppressions) act only while the loaded
//   BIOS image is the one the addresses were taken from (see bios_match).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "core/host_frame.h"
#include "core/core_links.h"
#include "bus/bus.h"
#include "bus/bus_internal.h"
#include "core/bus_links.h"
#include "core/code_pages.h"
#include "bus/dma.h"
#include "bus/sio.h"
#include "core/irq.h"
#include "core/sched.h"
#include "psx_runtime.h"
#include "platform/regular_file.h"
#include "util/crc32.h"
#include "util/static_clear.h"
#include "bus/mod_arena.h"
#include "core/dispatch_miss.h"

using namespace bus_detail;

namespace {
constexpr uint32_t kCacheControlAddr = 0xFFFE0130u;
constexpr uint32_t kKseg2 = 0xC0000000u;
constexpr uint32_t kSrIsolateCache = 1u << 16;
constexpr uint32_t kWatchedWord = kPsxBusWatchedWord;
constexpr size_t kTtyRing = 65536;
constexpr size_t kTtyLine = 256;

// CRC-32 of the BIOS image the store-suppression addresses were taken from:
// SCPH-1001 (v2.2, 1995-12-04, North America). For any other image the rows
// stay inert.
constexpr uint32_t kSuppressionBiosCrc = 0x37157331u;

struct MemState {
  uint32_t ram_size;
  bool request_8mb;
  uint32_t cache_control;
  const uint32_t* sr;
  const uint32_t* sr_word;  // sr, or a zero word while no CPU is attached
  uint64_t stores, kseg2_reads, kseg2_writes;
  int host_depth;
  bool trace_reentry;
  uint32_t bios_wordsum, bios_crc;
  bool bios_loaded;
  bool table_bios;  // the loaded image is the suppression table's BIOS
  PsxWatchedWrite watched[32];
  uint64_t watched_seq;
  char* tty_ring;  // allocated on first use
  uint64_t tty_count;
  char tty_line[kTtyLine + 1];
  size_t tty_len;
  int evcb_protect;  // -1 = environment not read yet
};

// The buffers live below the bus (core/guest_memory.h).
auto& g_ram = psx_guest_ram;
auto& g_scratch = psx_guest_scratchpad;
auto& g_bios = psx_guest_bios;
static_assert(sizeof g_ram == kRamBuffer && sizeof g_scratch == kScratchSize && sizeof g_bios == kBiosSize);
const uint32_t kNoSr = 0;
MemState g_mem = {0x200000, false, 0, nullptr, &kNoSr, 0, 0, 0, 0, false, 0, 0, false, false, {}, 0, nullptr, 0, {}, 0, -1};

inline uint32_t ld32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint16_t ld16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Little-endian read of w bytes at offset off of a buffer whose size is
// mask + 1 (a power of two); bytes past the end wrap to its start.
template <int w>
inline uint32_t buf_read(const uint8_t* buf, uint32_t mask, uint32_t off) {
  if (__builtin_expect(off + static_cast<uint32_t>(w) - 1 <= mask, 1)) {
    if (w == 4) return ld32(buf + off);
    if (w == 2) return ld16(buf + off);
    return buf[off];
  }
  uint32_t v = 0;
  for (int i = 0; i < w; ++i) v |= static_cast<uint32_t>(buf[(off + i) & mask]) << (8 * i);
  return v;
}
template <int w>
inline void buf_write(uint8_t* buf, uint32_t mask, uint32_t off, uint32_t value) {
  if (__builtin_expect(off + static_cast<uint32_t>(w) - 1 <= mask, 1)) {
    if (w == 4) {
      std::memcpy(buf + off, &value, 4);
    } else if (w == 2) {
      const uint16_t h = static_cast<uint16_t>(value);
      std::memcpy(buf + off, &h, 2);
    } else {
      buf[off] = static_cast<uint8_t>(value);
    }
    return;
  }
  for (int i = 0; i < w; ++i) buf[(off + i) & mask] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint32_t fold(uint32_t address) {
  uint32_t phys = address & 0x1FFFFFFFu;
  return phys < kRamBuffer ? (phys & psx_ram_mask) : phys;
}

inline bool dma_active() { return psx_dma_source.depth > 0; }
inline bool in_handler() { return psx_exc_in_handler() != 0; }
inline bool game_entered() { return psx_bus_links.game_entered && psx_bus_links.game_entered(); }

// Everything past RAM and the scratchpad, by folded address b >= 0x800000.
template <int w>
uint32_t read_outside_ram(uint32_t b) {
  uint32_t v;
  if (arena_read(b, w, &v)) return v;
  if ((b & 0x1F800000u) == 0x1F000000u) return w == 4 ? 0xFFFFFFFFu : (w == 2 ? 0xFFFFu : 0xFFu);
  if (b >= 0x1F801000u && b <= 0x1F803FFFu) {
    if (w == 4) v = psx_mmio_read32(b);
    else if (w == 2) v = psx_mmio_read16(b);
    else v = psx_mmio_read8(b);
    if (psx_bus_links.debug_io_access) psx_bus_links.debug_io_access(b, v, w, 0);
    return v;
  }
  if ((b & 0x1FF80000u) == 0x1FC00000u) return buf_read<w>(g_bios, kBiosSize - 1, b & (kBiosSize - 1));
  return 0;
}

void write_outside_ram(uint32_t b, int w, uint32_t value) {
  if (arena_write(b, w, value)) return;
  if ((b & 0x1F800000u) == 0x1F000000u) return;  // expansion region: dropped
  if (b >= 0x1F801000u && b <= 0x1F803FFFu) {
    if (psx_bus_links.debug_io_access) psx_bus_links.debug_io_access(b, value, w, 1);
    if (w == 4)
      psx_mmio_write32(b, value);
    else if (w == 2)
      psx_mmio_write16(b, value);
    else
      psx_mmio_write8(b, value);
  }
  // BIOS image and unmapped addresses: dropped.
}

// Store made while SR bit 16 isolates the cache (raw store step 2). With
// cache control bit 7 set and bit 0 clear the bytes also land in the
// scratchpad.
void isolated_store(uint32_t address, uint32_t value, int w) {
  if (psx_dispatch_trace_state == 1 && psx_bus_links.trace_mark_io) psx_bus_links.trace_mark_io();
  if (psx_bus_links.icache_isolated_store) psx_bus_links.icache_isolated_store(g_mem.cache_control, address, value);
  if ((g_mem.cache_control & 0x81u) == 0x80u)
    for (int i = 0; i < w; ++i) g_scratch[(address + i) & 0x3FFu] = static_cast<uint8_t>(value >> (8 * i));
}

inline bool cache_isolated() {
  return g_mem.sr && (*g_mem.sr & kSrIsolateCache) && !dma_active() && g_mem.host_depth == 0;
}

bool evcb_protect_enabled() {
  if (g_mem.evcb_protect < 0) {
    const char* e = std::getenv("PSX_TOMB_CARD_EVCB_PROTECT");
    g_mem.evcb_protect = (e && e[0] == '1') ? 1 : 0;
  }
  return g_mem.evcb_protect == 1;
}

// Stores the game or the BIOS makes that would corrupt the kernel's null
// words or a memory-card event block. Only for the BIOS image the addresses
// were taken from; true when the store is to be dropped.
bool store_suppressed(uint32_t b, uint32_t value) {
  if (!bios_match() || !game_entered()) return false;
  const uint32_t pc = psx_last_store_pc;
  // The kernel's exception-return stub at 0xF00 clears the null words.
  if (b <= 15 && pc == 0x00000F00u && ram_pristine(0xF00)) return true;
  if (b == 0) {
    switch (pc) {
      case 0x80012434u:
      case 0x800125ACu:
      case 0xBFC04E90u:
      case 0xBFC04EF0u:
      case 0xBFC05164u:
      case 0xBFC0D634u:
        return true;
      case 0x80056EB4u:
      case 0x800585E4u:
      case 0x80058788u:
      case 0x80059C50u:
        return ram_pristine(pc & 0x7FFFFFu);
      default:
        break;
    }
  }
  // Memory-card event block (class 0xF0000011 at b - 4, status at b, spec at
  // b + 4, mode at b + 8): keep status 0x4000 instead of letting the kernel
  // routine at 0x1CE4 set it back to 0x2000.
  if (pc == 0x00001CE4u && value == 0x2000u && b >= 4 && b <= 0x7FFFF7u && evcb_protect_enabled() &&
      ram_pristine(0x1CE4) && b + 8 <= psx_ram_mask - 3) {
    uint32_t spec = ld32(g_ram + b + 4);
    if (ld32(g_ram + b) == 0x4000u && ld32(g_ram + b - 4) == 0xF0000011u && ld32(g_ram + b + 8) == 0x2000u &&
        (spec == 4 || spec == 0x100 || spec == 0x200 || spec == 0x2000 || spec == 0x8000))
      return true;
  }
  return false;
}

void watch_store(uint32_t b, uint32_t value) {
  PsxWatchedWrite& r = g_mem.watched[g_mem.watched_seq & 31];
  r.seq = g_mem.watched_seq++;
  r.new_value = value;
  r.old_value = ld32(g_ram + b);
  r.store_pc = psx_last_store_pc;
  r.dma_depth = psx_dma_source.depth;
  r.dma_ch = psx_dma_source.source;
  r.dma_madr = psx_dma_source.address;
  r.dma_bcr = psx_dma_source.length;
  r.frame = static_cast<uint32_t>(host_frame_number);
}

// RAM store with its bookkeeping (raw store step 7).
template <int w>
inline void ram_store(uint32_t b, uint32_t value) {
  const PsxBusLinks& L = psx_bus_links;
  if (L.parity_watch_write) {
    uint32_t pc = (dma_active() && psx_dma_source.initiator_pc) ? psx_dma_source.initiator_pc : psx_last_store_pc;
    L.parity_watch_write(b, w, pc);
  }
  if (L.debug_ram_write) {
    uint32_t pc = (dma_active() && psx_dma_source.initiator_pc) ? psx_dma_source.initiator_pc : psx_last_store_pc;
    L.debug_ram_write(b, value, w, pc);
  }
  if (L.card_data_write) L.card_data_write(b, value, w);
  if (b < 0x10000u) psx_mem_note_cpu_write(b);
  if (b >= text_guard_lo && b < text_guard_hi) psx_mem_text_note_write(b, value, w);
  if ((page_watch[b >> 17] >> ((b >> 12) & 31)) & 1u) psx_mem_code_note_write(b, w);
  if ((dma_active() || g_mem.host_depth) && L.pgxp_invalidate_word) L.pgxp_invalidate_word(b);
  buf_write<w>(g_ram, psx_ram_mask, b, value);
}

template <int w>
__attribute__((always_inline)) inline uint32_t raw_read(uint32_t address) {
  if (address >= kKseg2) {
    if (w == 4 && address == kCacheControlAddr) return g_mem.cache_control;
    ++g_mem.kseg2_reads;
    return 0;
  }
  uint32_t phys = address & 0x1FFFFFFFu;
  if (phys < kRamBuffer) {
    uint32_t b = phys & psx_ram_mask;
    uint32_t v = buf_read<w>(g_ram, psx_ram_mask, b);
    if (w == 4 && psx_bus_links.record_frame_read) psx_bus_links.record_frame_read(b, v);
    return v;
  }
  if ((phys & 0x1FFFFC00u) == 0x1F800000u) return buf_read<w>(g_scratch, kScratchSize - 1, phys & 0x3FFu);
  return read_outside_ram<w>(phys);
}

template <int w>
__attribute__((always_inline)) inline void raw_write(uint32_t address, uint32_t value) {
  ++g_mem.stores;
  if (cache_isolated()) {
    isolated_store(address, value, w);
    return;
  }
  if (address >= kKseg2) {
    if (w == 4 && address == kCacheControlAddr) {
      g_mem.cache_control = value;
      return;
    }
    ++g_mem.kseg2_writes;
    return;
  }
  uint32_t b = fold(address);
  if (b >= kRamBuffer) {
    if ((b & 0x1FFFFC00u) == 0x1F800000u) {
      if ((dma_active() || g_mem.host_depth) && psx_bus_links.pgxp_invalidate_word) psx_bus_links.pgxp_invalidate_word(b);
      buf_write<w>(g_scratch, kScratchSize - 1, b & 0x3FFu, value);
      return;
    }
    write_outside_ram(b, w, value);
    return;
  }
  if (__builtin_expect(psx_bus_links.store_value_filter != nullptr, 0) && !dma_active() && g_mem.host_depth == 0)
    value = psx_bus_links.store_value_filter(b, value, w, psx_last_store_pc);
  if (w == 4) {
    if (g_mem.table_bios && store_suppressed(b, value)) return;
    if (b == kWatchedWord) watch_store(b, value);
  }
  ram_store<w>(b, value);
}

// Read wrapper: memory-trace replay and recording, data-shard capture.
template <int w>
__attribute__((always_inline)) inline uint32_t observed_read(uint32_t address) {
  const int32_t trace = psx_dispatch_trace_state;
  if (trace == 2 && psx_bus_links.trace_read) return psx_bus_links.trace_read(address, w, 0);
  if (datashard_recording && w != 1 && !dma_active() && !in_handler() && psx_bus_links.datashard_note_read)
    psx_bus_links.datashard_note_read(address, static_cast<uint32_t>(w));
  if (trace == 1 && !g_mem.trace_reentry && g_mem.host_depth == 0 && !dma_active()) {
    g_mem.trace_reentry = true;
    uint32_t v = raw_read<w>(address);
    g_mem.trace_reentry = false;
    if (!in_handler() && psx_bus_links.trace_read) psx_bus_links.trace_read(address, w, v);
    return v;
  }
  return raw_read<w>(address);
}

// The same, out of line, behind the RAM fast path of the public reads.
template <int w>
__attribute__((noinline)) uint32_t observed_read_out(uint32_t address) {
  return observed_read<w>(address);
}

template <int w>
__attribute__((always_inline)) inline void observed_write(uint32_t address, uint32_t value) {
  const PsxBusLinks& L = psx_bus_links;
  if (L.overlay_store_hook) L.overlay_store_hook(address, value);
  if (psx_sched_speculating()) {
    psx_bus_write_sandboxed(address, value, w);
    return;
  }
  const int32_t trace = psx_dispatch_trace_state;
  if (trace == 2) {
    if (L.trace_write) L.trace_write(address, w, value);
    return;
  }
  if (datashard_recording && w != 1) {
    if (dma_active()) {
      if (L.datashard_poison_dma) L.datashard_poison_dma();
    } else if (!in_handler() && L.datashard_note_write) {
      L.datashard_note_write(address, static_cast<uint32_t>(w));
    }
  }
  if (trace == 1 && !g_mem.trace_reentry && g_mem.host_depth == 0 && !dma_active()) {
    if (!in_handler() && L.trace_write) L.trace_write(address, w, value);
    g_mem.trace_reentry = true;
    raw_write<w>(address, value);
    g_mem.trace_reentry = false;
    return;
  }
  raw_write<w>(address, value);
}

// The bookkeeping of a plain RAM store into low RAM, the text guard's range
// or a watched code page, in ram_store's order (no DMA or host store is in
// flight, no parity or card watch is armed).
template <int w>
__attribute__((noinline)) void plain_ram_notes(uint32_t b, uint32_t value, uint32_t watched) {
  if (b < 0x10000u) psx_mem_note_cpu_write(b);
  if (b >= text_guard_lo && b < text_guard_hi) psx_mem_text_note_write(b, value, w);
  if (watched) psx_mem_code_note_write(b, w);
}

// The store observed_write would make when none of its observers acts; see
// psx_bus_store_plain. Every observer, mode and watch that asks for the full
// path is folded into one test of the common case; anything rare returns 0
// and the caller takes the full path.
// Nonzero when an observer, mode or watch asks every store for the full path.
__attribute__((always_inline)) inline uintptr_t plain_store_observers() {
  const PsxBusLinks& L = psx_bus_links;
  return reinterpret_cast<uintptr_t>(L.overlay_store_hook) | reinterpret_cast<uintptr_t>(L.parity_watch_write) |
         reinterpret_cast<uintptr_t>(L.card_data_write) | reinterpret_cast<uintptr_t>(L.store_value_filter) |
         reinterpret_cast<uintptr_t>(L.debug_ram_write) |
         static_cast<uint32_t>(psx_dispatch_trace_state | datashard_recording | psx_dma_source.depth |
                               g_mem.host_depth) |
         (*g_mem.sr_word & kSrIsolateCache);
}

template <int w>
__attribute__((always_inline)) inline int plain_store(uint32_t address, uint32_t value) {
  const uintptr_t observers = plain_store_observers();
  if (__builtin_expect(observers != 0 || address >= kKseg2, 0) || psx_sched_speculating()) return 0;
  const uint32_t phys = address & 0x1FFFFFFFu;
  if (__builtin_expect(phys < kRamBuffer, 1)) {
    const uint32_t b = phys & psx_ram_mask;
    if (w == 4 && (g_mem.table_bios || b == kWatchedWord)) return 0;
    if (__builtin_expect(!psx_plain_store_direct(b, w), 0)) {
      // A watched code page's notes (psx_mem_code_note_write, with the
      // overlay tier's write generation and self-modification check) read
      // no CPU state: they run here as the full path runs them.
      const uint32_t watched = (page_watch[b >> 17] >> ((b >> 12) & 31)) & 1u;
      plain_ram_notes<w>(b, value, watched);
    }
    ++g_mem.stores;
    buf_write<w>(g_ram, psx_ram_mask, b, value);
    return 1;
  }
  if ((phys & 0x1FFFFC00u) != 0x1F800000u || address >= 0xA0000000u) return 0;  // no scratchpad in KSEG1
  ++g_mem.stores;
  buf_write<w>(g_scratch, kScratchSize - 1, phys & 0x3FFu, value);
  return 1;
}

void print_fatal_and_exit() {
  std::fflush(stderr);
  std::exit(1);
}
}  // namespace

namespace bus_detail {
bool bios_match() { return g_mem.table_bios; }

bool ram_pristine(uint32_t off) {
  // Kernel code in low RAM is copied from image offset x + 0xFB00, the shell
  // (RAM 0x30000 up) from image offset x - 0x18000.
  uint32_t img = off < 0x30000u ? off + 0xFB00u : off - 0x18000u;
  if (img > kBiosSize - 4 || off > kRamBuffer - 4) return false;
  return ld32(g_ram + off) == ld32(g_bios + img);
}

int host_store_depth() { return g_mem.host_depth; }
}  // namespace bus_detail

extern "C" {

uint32_t psx_bus_read32_raw(uint32_t address) { return raw_read<4>(address); }
uint32_t psx_bus_read16_raw(uint32_t address) { return raw_read<2>(address); }
void psx_bus_write32_raw(uint32_t address, uint32_t value) { raw_write<4>(address, value); }
void psx_bus_write16_raw(uint32_t address, uint32_t value) { raw_write<2>(address, value & 0xFFFFu); }
void psx_bus_write8_raw(uint32_t address, uint32_t value) { raw_write<1>(address, value & 0xFFu); }

uint32_t psx_bus_read32(uint32_t address) {
  const uint32_t phys = address & 0x1FFFFFFFu;
  if ((psx_dispatch_trace_state | datashard_recording) == 0 && !psx_bus_links.record_frame_read && address < kKseg2 &&
      phys < kRamBuffer)
    return buf_read<4>(g_ram, psx_ram_mask, phys & psx_ram_mask);
  return observed_read_out<4>(address);
}
uint32_t psx_bus_read16(uint32_t address) {
  const uint32_t phys = address & 0x1FFFFFFFu;
  if ((psx_dispatch_trace_state | datashard_recording) == 0 && address < kKseg2 && phys < kRamBuffer)
    return buf_read<2>(g_ram, psx_ram_mask, phys & psx_ram_mask);
  return observed_read_out<2>(address);
}
uint32_t psx_bus_read8(uint32_t address) {
  if (psx_dispatch_trace_state == 0) {
    uint32_t phys = address & 0x1FFFFFFFu;
    if (address < kKseg2 && phys < kRamBuffer) return g_ram[phys & psx_ram_mask];
  }
  return observed_read<1>(address);
}
int psx_bus_data_unmapped(uint32_t address) {
  if (address >= kKseg2) return (address & ~0x1FFu) != 0xFFFE0000u;
  const uint32_t phys = address & 0x1FFFFFFFu;
  if (phys < kRamBuffer) return 0;
  uint32_t word;
  if (arena_read(phys & ~3u, 4, &word)) return 0;
  // An offset past the window of 1 << N bytes that bits 16-20 of a region's
  // Delay/Size word select.
  auto past = [](uint32_t off, uint32_t memctrl) { return off >= (uint64_t{1} << ((mmio_memctrl(memctrl) >> 16) & 31)); };
  if (phys < 0x1F000000u) return 1;
  if (phys < 0x1F800000u) return past(phys - 0x1F000000u, 2) ? 1 : 0;
  if (phys < 0x1F800400u) return address >= 0xA0000000u ? 1 : 0;  // the scratchpad is not in KSEG1
  if (phys < 0x1F801000u) return 1;
  if (phys < 0x1F802000u) return 0;
  if (phys < 0x1F804000u) return past(phys - 0x1F802000u, 7) ? 1 : 0;
  if (phys < 0x1FA00000u) return 1;
  if (phys < 0x1FC00000u) return past(phys - 0x1FA00000u, 3) ? 1 : 0;
  return past(phys - 0x1FC00000u, 4) ? 1 : 0;
}
int psx_bus_store_plain(uint32_t address, uint32_t value, int width) {
  if (width == 4) return plain_store<4>(address, value);
  psx_last_store_addr = address;
  psx_last_store_word = value;
  if (width == 2) return plain_store<2>(address, value & 0xFFFFu);
  return plain_store<1>(address, value & 0xFFu);
}
// A RAM store plain_store carries out with no notes (an offset
// psx_plain_store_direct allows) is the buffer write and the count alone.
int psx_bus_plain_stores_open(void) {
  return plain_store_observers() == 0 && !psx_sched_speculating() && !g_mem.table_bios && g_ram == psx_ram_base;
}
void psx_bus_plain_stores_made(uint32_t n) { g_mem.stores += n; }
void psx_bus_write32(uint32_t address, uint32_t value) { observed_write<4>(address, value); }
void psx_bus_write16(uint32_t address, uint32_t value) { observed_write<2>(address, value & 0xFFFFu); }
void psx_bus_write8(uint32_t address, uint32_t value) { observed_write<1>(address, value & 0xFFu); }

void psx_bus_host_write32(uint32_t address, uint32_t value) {
  ++g_mem.host_depth;
  psx_bus_write32(address, value);
  --g_mem.host_depth;
}
void psx_bus_host_write16(uint32_t address, uint32_t value) {
  ++g_mem.host_depth;
  psx_bus_write16(address, value);
  --g_mem.host_depth;
}
void psx_bus_host_write8(uint32_t address, uint32_t value) {
  ++g_mem.host_depth;
  psx_bus_write8(address, value);
  --g_mem.host_depth;
}

void psx_bus_host_write_bytes(uint32_t address, const uint8_t* data, uint32_t n) {
  ++g_mem.host_depth;
  const PsxBusLinks& L = psx_bus_links;
  for (uint32_t i = 0; i < n;) {
    const uint32_t a = address + i;
    const uint32_t len = std::min(n - i, 0x1000u - (a & 0xFFFu));
    // A byte store of this page would reach ram_store with nothing to note:
    // no store hook, trace replay or sandbox, no parity, card or PGXP
    // watcher, outside low RAM, the text guard and the watched code pages.
    const uint32_t phys = a & 0x1FFFFFFFu, b = phys & psx_ram_mask;
    const bool plain = !L.overlay_store_hook && !L.parity_watch_write && !L.card_data_write && !L.debug_ram_write &&
                       !L.pgxp_invalidate_word && psx_dispatch_trace_state != 2 && !psx_sched_speculating() &&
                       a < kKseg2 && phys < kRamBuffer && psx_plain_store_direct(b, 1) &&
                       (b + len <= text_guard_lo || b >= text_guard_hi);
    if (plain) {
      std::memcpy(g_ram + b, data + i, len);
      g_mem.stores += len;
    } else {
      for (uint32_t k = 0; k < len; ++k) observed_write<1>(a + k, data[i + k]);
    }
    i += len;
  }
  --g_mem.host_depth;
}

void psx_bus_write_sandboxed(uint32_t address, uint32_t value, int w) {
  if (w != 1 && w != 2) w = 4;
  if (arena_sandboxed_store(address, value, w)) return;
  PsxBusView view = {g_ram, g_mem.ram_size, g_scratch, kScratchSize, 0, psx_mmio_write};
  if (g_mem.sr && (*g_mem.sr & kSrIsolateCache) && !dma_active()) {
    if (g_mem.host_depth == 0) {
      view.cache_isolated = 1;
      isolated_store(address, value, w);
    }
  }
  if (psx_bus_links.render_pass_filter_store) psx_bus_links.render_pass_filter_store(&view, address, value, w);
}


int psx_mem_ram_is_8mb(void) { return g_mem.ram_size > 0x200000u; }
int psx_mem_set_ram_8mb(int flag) {
  g_mem.request_8mb = flag != 0;
  return 1;
}
void psx_mem_ram_8mb_reset(void) { g_mem.request_8mb = false; }
void psx_mem_apply_ram_size(void) {
  g_mem.ram_size = g_mem.request_8mb ? 0x800000u : 0x200000u;
  psx_ram_mask = g_mem.ram_size - 1;
}
uint32_t psx_mem_bios_wordsum(void) { return g_mem.bios_wordsum; }
uint32_t psx_mem_bios_crc32(void) { return g_mem.bios_crc; }

namespace {
void bus_counts(uint64_t* stores, uint64_t* mmio) {
  const PsxBusCounters c = psx_bus_counters();
  *stores = c.stores;
  *mmio = c.mmio_accesses;
}
int32_t bus_dma_depth(void) { return psx_dma_source.depth; }
int bus_arena_word(uint32_t address, uint32_t* word) {
  return address < 0xC0000000u && arena_read(address & 0x1FFFFFFFu, 4, word) ? 1 : 0;
}
}  // namespace

void psx_bus_attach_core(void) {
  psx_core_links.bus = PsxCoreBusLinks{
      psx_bus_load8_timed,  psx_bus_load16_timed, psx_bus_load32_timed,  psx_bus_load32_waited,
      psx_bus_load_timing_only, psx_bus_load_delay_enabled, psx_bus_store_plain, psx_bus_read8,
      psx_bus_read16,       psx_bus_read32,       psx_bus_write8,        psx_bus_write16,
      psx_bus_write32,      psx_bus_host_write8,  psx_bus_host_write16,  psx_bus_host_write32,
      psx_bus_tty_putc,     bus_counts,           psx_sio_card_active,   psx_sio_trace_total,
      bus_dma_depth,        psx_mmio_reads_passed, psx_bus_plain_stores_open, psx_bus_plain_stores_made, psx_bus_load32_partial_timed,
      bus_arena_word,       psx_bus_data_unmapped, psx_bus_store_cycles};
}

void psx_bus_attach_context(PsxCpuContext* ctx) {
  psx_bus_attach_core();
  if (!ctx) return;
  ctx->read32 = psx_bus_read32;
  ctx->write32 = psx_bus_write32;
  ctx->read16 = psx_bus_read16;
  ctx->write16 = psx_bus_write16;
  ctx->read8 = psx_bus_read8;
  ctx->write8 = psx_bus_write8;
  g_mem.sr = &ctx->cop0[PSX_COP0_SR];
  g_mem.sr_word = g_mem.sr;
}

void psx_bus_set_sr_ptr(const uint32_t* sr) {
  g_mem.sr = sr;
  g_mem.sr_word = sr ? sr : &kNoSr;
}
uint32_t psx_bus_sr(void) { return g_mem.sr ? *g_mem.sr : 0; }

void psx_mem_init(const char* bios_path) {
  psx_bus_attach_core();
  psx_mem_apply_ram_size();
  static bool ram_used = false;
  clear_static_buffer(g_ram, sizeof g_ram, &ram_used);
  std::memset(g_scratch, 0, sizeof g_scratch);
  mmio_reset_registers();
  psx_code_pages::reset();
  g_mem.cache_control = 0;
  g_mem.bios_loaded = false;
  g_mem.table_bios = false;

  std::string why;
  FILE* f = bios_path ? platform_fopen_regular(bios_path, &why) : nullptr;
  if (!f) {
    if (bios_path && errno == 0 && !why.empty())
      std::fprintf(stderr, "FATAL: cannot open BIOS file: %s %s, not a BIOS image\n", bios_path, why.c_str());
    else
      std::fprintf(stderr, "FATAL: cannot open BIOS file: %s\n", bios_path ? bios_path : "(null)");
    print_fatal_and_exit();
  }
  size_t got = std::fread(g_bios, 1, kBiosSize, f);
  std::fclose(f);
  if (got < kBiosSize) {
    std::fprintf(stderr, "FATAL: BIOS file %s is %zu bytes (expected %d)\n", bios_path, got, static_cast<int>(kBiosSize));
    print_fatal_and_exit();
  }
  uint32_t sum = 0;
  for (uint32_t i = 0; i < kBiosSize; i += 4) sum += ld32(g_bios + i);
  g_mem.bios_wordsum = sum;
  g_mem.bios_crc = crc32_compute(g_bios, kBiosSize);
  g_mem.bios_loaded = true;
  g_mem.table_bios = g_mem.bios_crc == kSuppressionBiosCrc;
}

void psx_bus_tty_putc(int c) {
  if (!g_mem.tty_ring) g_mem.tty_ring = static_cast<char*>(std::malloc(kTtyRing));
  if (g_mem.tty_ring) g_mem.tty_ring[g_mem.tty_count % kTtyRing] = static_cast<char>(c);
  ++g_mem.tty_count;
  if (c == '\n' || g_mem.tty_len >= kTtyLine) {
    g_mem.tty_line[g_mem.tty_len] = '\0';
    std::fprintf(stderr, "tty: %s\n", g_mem.tty_line);
    g_mem.tty_len = 0;
    if (c != '\n' && c != '\r') g_mem.tty_line[g_mem.tty_len++] = static_cast<char>(c);
    return;
  }
  if (c == '\r') return;
  g_mem.tty_line[g_mem.tty_len++] = static_cast<char>(c);
}

size_t psx_bus_tty_dump(char* buffer, size_t capacity, uint64_t* out_count) {
  if (out_count) *out_count = g_mem.tty_count;
  if (!buffer || capacity == 0 || !g_mem.tty_ring) return 0;
  uint64_t n = g_mem.tty_count;
  if (n > capacity) n = capacity;
  if (n > kTtyRing) n = kTtyRing;
  uint64_t start = g_mem.tty_count - n;
  for (uint64_t i = 0; i < n; ++i) buffer[i] = g_mem.tty_ring[(start + i) % kTtyRing];
  return static_cast<size_t>(n);
}
}  // extern "C"

uint64_t psx_bus_watched_ring(const PsxWatchedWrite** out_ring) {
  if (out_ring) *out_ring = g_mem.watched;
  return g_mem.watched_seq;
}

// Render passes put these back with the rest of the machine.
void psx_bus_set_store_count(uint64_t n) { g_mem.stores = n; }
int32_t psx_bus_host_store_depth(void) { return static_cast<int32_t>(g_mem.host_depth); }
void psx_bus_set_host_store_depth(int32_t depth) { g_mem.host_depth = depth; }

PsxBusCounters bus_detail::memory_counters() {
  PsxBusCounters c = {};
  c.stores = g_mem.stores;
  c.kseg2_reads = g_mem.kseg2_reads;
  c.kseg2_writes = g_mem.kseg2_writes;
  return c;
}

// Linked in, the bus is reachable from the start (psx_mem_init and
// psx_bus_attach_context fill the links again).
[[maybe_unused]] static const bool g_bus_attached = (psx_bus_attach_core(), true);
