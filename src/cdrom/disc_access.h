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

// The mod disc layer over the stock image: appended sectors, sector patches
// of the active plan and the replacement track table. The mod runtime fills
// the table when it attaches (mod_attach_console); until then every slot
// answers as a layer with nothing enabled would (nothing appended, patched
// or replaced).
struct PsxDiscModLinks {
  uint32_t (*stock_sector_count)(void);
  uint32_t (*extend_size)(uint32_t size);
  int (*read_appended_sector)(uint32_t lba, int raw, uint8_t* dest, uint32_t capacity);
  int (*track_count)(void);
  uint32_t (*track_start)(int n);
  int (*read_audio_sector)(uint32_t lba, uint8_t* dest, uint32_t capacity, uint32_t* remapped_lba);
  int (*patch_sector)(int lba, int raw, uint8_t* buffer, int length);
};
extern PsxDiscModLinks psx_disc_mod_links;
