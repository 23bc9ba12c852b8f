// Mod texture banks: 16-bit pixel images that mods register under a bank id
// and the OpenGL renderer draws single primitives from. Stand-in until the
// mod runtime hooks are built: banks are stored here directly.
#pragma once
#include <cstdint>

// Populate callback: asked once for an empty bank before the look-up gives up.
using ModTexbankPopulate = void (*)(uint32_t bank_id);
void mod_texbank_set_populate_callback(ModTexbankPopulate callback);
void mod_texbank_set_enabled(bool enabled);
// 1 when substitution is enabled, a bank is selected (flag), check mask is 0
// and the blend mode is 0, 1 or 3.
int mod_texbank_applies(int bank_selected, int check_mask, int blend_mode);
// The pixels of bank id (low 16 bits; 0 is no bank) and its size; null when
// an out pointer is null, the id is 0 or the bank stays empty.
const uint16_t* mod_texbank_lookup(uint32_t bank_id, int* width, int* height);
// Stores (or with null pixels clears) a bank's image.
void mod_texbank_store(uint32_t bank_id, const uint16_t* pixels, int width, int height);
