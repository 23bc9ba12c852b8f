// Host sample banks and host voices: mods register ADPCM data outside sound
// RAM (banks 1..31) and play it either through a guest voice's next key on
// or on one of 24 host voices that the mixer runs after the guest voices.
#pragma once
#include <cstdint>

extern "C" {
// 1 when registered (or the identical data is already there), 0 refused.
// Length: a non-zero multiple of 16, at most 512 KiB. A slot is never replaced.
int psx_spu_sample_bank_register(uint32_t bank, const void* data, uint32_t length);
// Guest voice 0..23 plays the bank (0: sound RAM again) at its next key on.
int psx_spu_host_voice_bind_bank(uint32_t voice, uint32_t bank);
// Starts host voice 0..23 from a bank with a guest-style register block
// (vol_l, vol_r, pitch, start, adsr_lo, adsr_hi, envelope, loop) and a mode
// (bit 0 noise, bit 1 reverb send).
int psx_spu_host_voice_start(uint32_t voice, uint32_t bank, const uint16_t* regs, uint32_t mode);
// Releases the host voices in the 24-bit mask; returns the SPU event count.
uint32_t psx_spu_host_voice_key_off(uint32_t mask);
int psx_spu_host_voice_set_volume(uint32_t voice, uint16_t left, uint16_t right);
// Bit v: host voice v is active.
uint32_t psx_spu_host_voice_activity(void);
}

namespace spu_detail {
// The 16-byte block at byte offset addr of a bank, or null when the bank
// holds no data there.
const uint8_t* host_bank_block(uint32_t bank, uint32_t addr);
// Frees every bank (SPU reset).
void host_banks_reset();
}  // namespace spu_detail
