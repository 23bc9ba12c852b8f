// Storage of the guest's physical memory: main RAM (an 8 MiB buffer, 2 or
// 8 MiB of it mapped), the 1 KiB scratchpad and the 512 KiB BIOS image. The
// memory bus gives them their meaning (map, mirrors, loading the image); the
// buffers live here, below the bus, so the execution core fetches and loads
// from them without calling up into the bus.
#pragma once
#include <cstdint>

constexpr uint32_t kPsxRamBufferBytes = 0x800000;
constexpr uint32_t kPsxScratchpadBytes = 0x400;
constexpr uint32_t kPsxBiosImageBytes = 0x80000;

extern "C" {
// Host pointer to the 8 MiB RAM buffer and the RAM mirror mask (0x1FFFFF for
// 2 MiB, 0x7FFFFF for 8 MiB); the load fast paths of generated code read them.
extern uint8_t* psx_ram_base;
extern uint32_t psx_ram_mask;

uint8_t* psx_mem_ram(void);
uint8_t* psx_mem_scratchpad(void);
// Read-only view of the BIOS image (512 KiB).
const uint8_t* psx_mem_bios(void);
// Side-effect-free aligned word read for host code; 1 and *out when readable.
int psx_mem_peek32(uint32_t address, uint32_t* out);
// Zeroes the first four words of RAM.
void psx_mem_clear_null_words(void);
// Bytes of RAM mapped (2 or 8 MiB).
uint32_t psx_mem_ram_size(void);
}

// The buffers themselves, for the bus.
extern uint8_t psx_guest_ram[kPsxRamBufferBytes];
extern uint8_t psx_guest_scratchpad[kPsxScratchpadBytes];
extern uint8_t psx_guest_bios[kPsxBiosImageBytes];
