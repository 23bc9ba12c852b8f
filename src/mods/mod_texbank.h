// Mod texture banks: 16-bit texel images (as VRAM holds them, row after
// row) that feature code stores under a bank number and the OpenGL renderer
// draws single primitives from. Numbers are taken modulo 65536; bank 0 is
// never used. Banks, once filled, are neither replaced nor freed during the
// run; their total is held within 256 MiB.
//
// Stores happen on the emulation thread (and in the populate callback);
// look-ups on whichever thread runs the renderer's bank selection. A bank
// is published whole: its image is complete before its table slot is set
// (release), and a look-up reads the slot with acquire.
#pragma once
#include <cstdint>

// Asked once for an empty bank before a look-up gives up; may store it.
using ModTexbankPopulate = void (*)(uint32_t bank, uint32_t* width, uint32_t* height);

extern "C" {
// Substitution switch (off at start).
void mod_texbank_set_enabled(int on);
// None clears it.
void mod_texbank_set_populate_callback(ModTexbankPopulate callback);
// 1 when the bank was filled now, or already holds these exact pixels;
// 0 for bank 0, a size outside 1..1024 x 1..512, missing pixels, a filled
// bank with other pixels or size, or a store past the budget.
int mod_texbank_store(uint32_t bank, uint32_t width, uint32_t height, const uint16_t* pixels);
// The bank's pixels with its size (0 x 0 and null while empty); null when
// an out pointer is missing or the bank number is 0.
const uint16_t* mod_texbank_lookup(uint32_t bank, uint32_t* width, uint32_t* height);
// 1 exactly when a bank is selected, state is 0, the switch is on and the
// blend mode is 0, 1 or 3.
int mod_texbank_applies(int bank_selected, int state, uint32_t mode);
}

// Bytes stored so far.
uint32_t mod_texbank_total_bytes(void);
// Test isolation only (no renderer may hold a bank's pixels): frees every
// bank, zeroes the total, turns the switch off, drops the callback and sets
// the budget (a smaller one lets a test reach its edge cheaply).
void mod_texbank_reset(uint32_t budget = 0x10000000u);
