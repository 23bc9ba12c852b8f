/*
 * Do-nothing functions fill the device table at start-up, so calls through these pointers work
 * before a device installs its own group.
 */
#include "bus/bus_devices.h"

namespace {
void no_word(uint32_t) {}
uint32_t no_read(void) { return 0; }
uint32_t no_reg(uint32_t) { return 0; }
void no_reg_write(uint32_t, uint32_t) {}
void no_pair(uint32_t, uint32_t) {}
int32_t no_prescan(uint32_t) { return 0; }
int32_t no_status_pass(uint32_t, uint64_t*) { return 0; }
void no_call(void) {}
void no_index(int16_t) {}
int no_flag(void) { return 0; }
// -1 because 0 is itself a valid sector number.
int32_t no_lba(void) { return -1; }
uint32_t no_dma_write(uint32_t) { return 0; }
void no_event(int, uint32_t, uint32_t) {}
}  // namespace

// Entries are positional and must follow the member order of the structs; neighbours often share a
// signature, so a swap still compiles.
PsxBusDeviceLinks psx_bus_devices = {
    {no_word, no_word, no_read, no_read, no_word, no_pair, no_pair, no_prescan, no_call, no_call, no_index, no_pair,
     no_status_pass},
    {no_reg, no_reg_write, {no_flag, no_read, no_read, no_lba, no_read, no_flag}},
    {no_reg, no_reg_write, no_read, no_dma_write, no_event},
};
