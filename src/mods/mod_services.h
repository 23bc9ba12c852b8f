// Host services for feature code: calling a guest function (optionally
// under a cycle budget that gives the time back), writing guest RAM, SPU RAM
// and VRAM the way the hardware would be fed, host sample voices, and GPU
// hint regions that give single textured triangles a texture bank and
// precise geometry (texture banks: mods/mod_texbank.h).
//
// Every service that changes guest or device state refuses (result 0) inside
// an own-view observer hook. Failures are reported by the result only.
#pragma once
#include <cstdint>

struct PsxCpuContext;

extern "C" {

// Calls the guest function at pc with a0..a3 and r31 = return_address, runs
// it to its return and gives back v0; every general register, the pc, HI
// and LO are put back afterwards. 0 when refused.
uint32_t mod_call_guest(PsxCpuContext* ctx, uint32_t pc, uint32_t return_address, uint32_t a0, uint32_t a1,
                        uint32_t a2, uint32_t a3);
// The same under a budget of guest cycles: while the budget holds, the call
// costs no guest time (exhausted 0); once it runs out the time stays spent
// (exhausted 1). Both outputs are 0 when no budget could be armed.
uint32_t mod_call_guest_budgeted(PsxCpuContext* ctx, uint32_t pc, uint32_t return_address, uint32_t a0, uint32_t a1,
                                 uint32_t a2, uint32_t a3, uint32_t budget, int* exhausted, uint64_t* cycles);
uint32_t mod_api_call_guest_budgeted(PsxCpuContext* ctx, uint32_t pc, uint32_t return_address, uint32_t a0,
                                     uint32_t a1, uint32_t a2, uint32_t a3, uint32_t budget, int* exhausted);

// 1 on success, 0 when refused or invalid.
int mod_api_dma_write(uint32_t address, const void* data, uint32_t length, int32_t source);
int mod_api_write_guest_ram(uint32_t address, const void* data, uint32_t length);
int mod_api_spu_upload(uint32_t spu_address, uint32_t guest_address, uint32_t byte_count, int stop_transfer);
int mod_api_vram_upload(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t guest_address);

// Host sample voices (refused: 0, key-off 1; the activity is never refused).
int mod_api_spu_bank_register(uint32_t bank, const void* data, uint32_t length);
int mod_api_spu_voice_bind_bank(uint32_t voice, uint32_t bank);
int mod_api_spu_voice_start(uint32_t voice, uint32_t bank, const uint16_t* parameters, uint32_t mode);
uint32_t mod_api_spu_voice_key_off(uint32_t voice_mask);
int mod_api_spu_voice_set_volume(uint32_t voice, uint16_t left, uint16_t right);
uint32_t mod_api_spu_voice_activity(void);

// GPU hints: at most 16 regions in the 8 MB mod arena (length 40 or more);
// the guest address, or 0.
uint32_t mod_api_add_gpu_hint_region(uint32_t length, uint32_t alignment);
// The texture bank of a textured shaded triangle packet (9 words, opcode
// 0x34..0x37) that lies in a hint region: word 6's top byte << 8 OR word
// 3's top byte; 0 for none.
int mod_gpu_hint_texbank(uint32_t packet_address, const uint32_t* words, int32_t word_count);
// 1 when a valid hint record (tag 0x48545031, three factors in (0, 1], six
// finite values within +-2048) follows the packet; the factors and the
// values' bit patterns are stored as they pass.
int mod_gpu_hint_read(uint32_t packet_address, float factors[3], uint32_t values[6]);
}

// Test isolation: forgets the hint regions.
void mod_gpu_hint_regions_reset(void);
