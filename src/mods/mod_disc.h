// The mod disc layer as the disc access functions see it: sectors appended
// after the stock disc, a replacement audio track table, and byte patches of
// the active mod plan. With no mod loaded every answer is "nothing here".
#pragma once
#include <cstdint>

uint32_t mod_disc_stock_sector_count(void);
uint32_t mod_disc_extend_size(uint32_t size);
// raw: 0 = the 2048 user bytes, non-zero = the 2352 raw bytes. 1 when served.
int mod_disc_read_appended_sector(uint32_t lba, int raw, uint8_t* dest, uint32_t capacity);
int mod_disc_track_count(void);
uint32_t mod_disc_track_start(int n);
// 1: copied from the mod; 2: lives on the stock disc at *remapped_lba; 0: not served.
int mod_disc_read_audio_sector(uint32_t lba, uint8_t* dest, uint32_t capacity, uint32_t* remapped_lba);
int mod_disc_patch_sector(int lba, int raw, uint8_t* buffer, int length);
void mod_disc_layer_enable(void);
