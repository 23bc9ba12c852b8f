// Disc access for the CD-ROM controller: a DiscImage behind an opaque
// handle, with the mod disc layer (appended sectors, replacement audio
// tracks, sector patches) on top. Every function accepts a null image.
#pragma once
#include <cstdint>

class DiscImage;

DiscImage* disc_open(const char* path); // null when the open fails
// Why the calling thread's last failed disc_open failed ("" after a success).
const char* disc_last_open_error();
void disc_close(DiscImage* image);

int disc_read_sector(DiscImage* image, uint32_t lba, uint8_t* dest, uint32_t capacity);       // 2048 bytes
int disc_read_raw_sector(DiscImage* image, uint32_t lba, uint8_t* dest, uint32_t capacity);   // 2352 bytes
int disc_read_audio_sector(DiscImage* image, uint32_t lba, uint8_t* dest, uint32_t capacity); // 2352 bytes

// Image view: the image plus the appended data track.
int disc_image_track_count(DiscImage* image);
uint32_t disc_image_track_start(DiscImage* image, int track);
uint32_t disc_image_track_pregap_start(DiscImage* image, int track);
int disc_image_track_is_audio(DiscImage* image, int track);
uint32_t disc_image_leadout_lba(DiscImage* image);

// Drive view: the replacement track table when one is active, else the image view.
int disc_track_count(DiscImage* image);
uint32_t disc_track_start(DiscImage* image, int track);
uint32_t disc_track_pregap_start(DiscImage* image, int track);
int disc_track_is_audio(DiscImage* image, int track);
uint32_t disc_leadout_lba(DiscImage* image);

// Hands the mod system (which lies below this library) its way into disc
// images: ModDiscReaderHooks over DiscImage, the stock image without the mod
// disc layer on top (disc_mod_link.cpp).
void disc_link_mod_reader(void);
