// Save-state payload of the CD-ROM controller: a fixed 4935-byte
// little-endian record; cycle deadlines are stored relative to the current
// cycle so a state loads at any cycle count.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {
uint32_t psx_cdrom_state_size(void);
// buffer holds at least psx_cdrom_state_size() bytes.
void psx_cdrom_state_save(uint8_t* buffer);
// 1 when applied; 0 for null data, a wrong size or inconsistent counts (the
// controller is left untouched then).
int psx_cdrom_state_load(const uint8_t* data, size_t size);
}
