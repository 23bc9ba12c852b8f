// The SPU's save-state payloads: the SPU state (registers, voices, SPU-wide
// state, host voices while enabled, cycle phase), the raw sound RAM and the
// CD-audio ring. Little-endian, packed. See spu_state.cpp for the layouts.
#pragma once
#include <cstdint>

extern "C" {
// SPU state: 3316 bytes, 6460 while host voices are enabled.
uint32_t psx_spu_state_size(void);
// 1 for the accepted sizes 3312, 3316, 6456 and 6460 (the shorter two carry
// no cycle phase).
int psx_spu_state_check_size(uint32_t size);
// Catches the SPU up and writes psx_spu_state_size() bytes; returns the cycle
// phase (guest cycles since the last produced sample boundary).
uint32_t psx_spu_state_save(uint8_t* dst);
// 1 on success. A payload that is refused leaves the SPU as it was.
int psx_spu_state_load(const uint8_t* payload, uint32_t size);

// Sound RAM: exactly psx_spu_ram_size() bytes.
int psx_spu_ram_state_load(const uint8_t* payload, uint32_t size);

// CD-audio ring: a frame count n (0..352800), then n frames oldest first.
uint32_t psx_spu_cd_ring_state_size(void);
void psx_spu_cd_ring_state_save(uint8_t* dst);
int psx_spu_cd_ring_state_load(const uint8_t* payload, uint32_t size);

// CRC-32 of the state image's register file, guest voices and the rest.
void psx_spu_state_crc(uint32_t* regs_crc, uint32_t* voices_crc, uint32_t* rest_crc);
}
