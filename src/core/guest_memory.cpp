/*
 * Holds the guest's memory buffers and resolves guest addresses to them for host reads, with one
 * mask setting both RAM size and mirroring.
 */
#include "core/guest_memory.h"

#include <cstring>

#include "core/bus_links.h"

PsxBusLinks psx_bus_links = {};

alignas(64) uint8_t psx_guest_ram[kPsxRamBufferBytes];
alignas(64) uint8_t psx_guest_scratchpad[kPsxScratchpadBytes];
alignas(64) uint8_t psx_guest_bios[kPsxBiosImageBytes];

extern "C" {
uint8_t* psx_ram_base = psx_guest_ram;
uint32_t psx_ram_mask = 0x1FFFFFu;

uint8_t* psx_mem_ram(void) { return psx_guest_ram; }
uint8_t* psx_mem_scratchpad(void) { return psx_guest_scratchpad; }
const uint8_t* psx_mem_bios(void) { return psx_guest_bios; }
void psx_mem_clear_null_words(void) { std::memset(psx_guest_ram, 0, 16); }
uint32_t psx_mem_ram_size(void) { return psx_ram_mask + 1; }

int psx_mem_peek32(uint32_t address, uint32_t* out) {
  if (address >= 0xC0000000u || (address & 3)) return 0;
  // Dropping the top three bits merges the segments: 0x80001000 and 0xA0001000 both become 0x1000.
  const uint32_t phys = address & 0x1FFFFFFFu;
  const uint8_t* p = nullptr;
  // Under the 2 MiB mask, physical 0x200010 wraps to offset 0x10.
  if (phys < kPsxRamBufferBytes)
    p = psx_guest_ram + (phys & psx_ram_mask & ~3u);
  else if (phys >= 0x1F800000u && phys <= 0x1F8003FCu)
    p = psx_guest_scratchpad + (phys - 0x1F800000u);
  else if (phys >= 0x1FC00000u && phys <= 0x1FC7FFFCu)
    p = psx_guest_bios + (phys - 0x1FC00000u);
  if (!p) return 0;
  // A null out just tests whether the address is readable.
  if (out) std::memcpy(out, p, 4);
  return 1;
}
}
