// Shared between the files of the bus module only.
#pragma once
#include <cstdint>

#include "bus/bus.h"
#include "core/code_pages.h"

namespace bus_detail {
constexpr uint32_t kRamBuffer = 0x800000;
constexpr uint32_t kBiosSize = 0x80000;
constexpr uint32_t kScratchSize = 0x400;

// Mod arenas: the access [b, b + w) of a folded address inside the used part.
bool arena_read(uint32_t b, int w, uint32_t* value);
bool arena_write(uint32_t b, int w, uint32_t value);
// Sandboxed store into an arena (journaled); false when not an arena access.
bool arena_sandboxed_store(uint32_t address, uint32_t value, int w);

using psx_code_pages::page_watch;
using psx_code_pages::text_guard_hi;
using psx_code_pages::text_guard_lo;
void mmio_reset_registers();
// Memory-control word i (0x1F801000 + 4 * i, i < 16) as last written.
uint32_t mmio_memctrl(uint32_t i);

// The BIOS image is the one the guest-specific address tables were taken
// from, and RAM at the given offset still holds the image's word there.
bool bios_match();
bool ram_pristine(uint32_t ram_offset);
int host_store_depth();
// Store and KSEG2 counters of the memory map (the rest are the MMIO's).
PsxBusCounters memory_counters();
}  // namespace bus_detail
