/*
 * Puts a handle-based interface over DiscImage and lets the hooks in psx_disc_mod_links override
 * what the stock image answers. Data and raw reads ask for an appended sector first, fall back to
 * the image, then let patch_sector edit the buffer; audio reads take another path once a
 * replacement track table exists. The disc_track_ functions consult that table and otherwise defer
 * to their disc_image_ counterparts. Hooks are called without a null check, so every slot must
 * hold a function.
 */
#include "cdrom/disc_access.h"

#include "cdrom/disc_image.h"

#include <string>

namespace {
// disc_last_open_error returns a pointer into this string, so a later disc_open on the same thread
// can change or invalidate the text a caller kept.
thread_local std::string g_open_error;
} // namespace

DiscImage* disc_open(const char* path) {
    if (!path) {
        g_open_error = "no disc image named";
        return nullptr;
    }
    auto* image = new DiscImage();
    if (!image->open(path)) {
        // The message has to be taken before the delete ends the image's life.
        g_open_error = image->last_error();
        delete image;
        return nullptr;
    }
    g_open_error.clear();
    return image;
}

namespace {
uint32_t no_count(void) { return 0; }
// Returns its argument rather than 0, so disc_image_leadout_lba still gives the image's own
// lead-out while no layer is attached.
uint32_t same_size(uint32_t size) { return size; }
int no_sector(uint32_t, int, uint8_t*, uint32_t) { return 0; }
int no_tracks(void) { return 0; }
uint32_t no_start(int) { return 0; }
int no_audio(uint32_t, uint8_t*, uint32_t, uint32_t*) { return 0; }
int no_patch(int, int, uint8_t*, int) { return 0; }
}  // namespace

PsxDiscModLinks psx_disc_mod_links = {no_count, same_size, no_sector, no_tracks, no_start, no_audio, no_patch};

const char* disc_last_open_error() { return g_open_error.c_str(); }

void disc_close(DiscImage* image) { delete image; }

int disc_read_sector(DiscImage* image, uint32_t lba, uint8_t* dest, uint32_t capacity) {
    if (capacity < 2048 || !dest || !image) return 0;
    if (!psx_disc_mod_links.read_appended_sector(lba, 0, dest, capacity) && !image->read_sector(lba, dest)) return 0;
    // Runs last so that patches reach appended and stock sectors alike. Its result is ignored: a
    // sector without a patch still counts as read.
    psx_disc_mod_links.patch_sector(int(lba), 0, dest, 2048);
    return 1;
}

int disc_read_raw_sector(DiscImage* image, uint32_t lba, uint8_t* dest, uint32_t capacity) {
    if (capacity < 2352 || !dest || !image) return 0;
    if (!psx_disc_mod_links.read_appended_sector(lba, 1, dest, capacity) && !image->read_raw_sector(lba, dest))
        return 0;
    psx_disc_mod_links.patch_sector(int(lba), 1, dest, 2352);
    return 1;
}

int disc_read_audio_sector(DiscImage* image, uint32_t lba, uint8_t* dest, uint32_t capacity) {
    if (capacity < 2352 || !dest || !image) return 0;
    if (psx_disc_mod_links.track_count() == 0) return disc_read_raw_sector(image, lba, dest, capacity);
    uint32_t remapped = 0;
    // Result 1 means dest is already filled, 2 means the sound lies in the stock image at
    // remapped, and other values fail the read.
    int r = psx_disc_mod_links.read_audio_sector(lba, dest, capacity, &remapped);
    if (r == 1) return 1;
    if (r == 2) return image->read_raw_sector(remapped, dest) ? 1 : 0;
    return 0;
}

int disc_image_track_count(DiscImage* image) {
    if (!image) return 1;
    return image->track_count() + (psx_disc_mod_links.stock_sector_count() != 0 ? 1 : 0);
}

uint32_t disc_image_track_start(DiscImage* image, int track) {
    if (!image) return 0;
    uint32_t stock = psx_disc_mod_links.stock_sector_count();
    // The appended track is numbered one past the image's last: with 3 image tracks, track 4
    // starts at the stock sector count.
    if (stock != 0 && track == image->track_count() + 1) return stock;
    return image->track_start(track);
}

uint32_t disc_image_track_pregap_start(DiscImage* image, int track) {
    if (!image) return 0;
    uint32_t stock = psx_disc_mod_links.stock_sector_count();
    if (stock != 0 && track == image->track_count() + 1) return stock;
    return image->track_pregap_start(track);
}

int disc_image_track_is_audio(DiscImage* image, int track) {
    if (!image) return 0;
    // The image does not know the appended track's number and answers false, which is right for a
    // data track.
    return image->track_is_audio(track) ? 1 : 0;
}

uint32_t disc_image_leadout_lba(DiscImage* image) {
    if (!image) return 0;
    return psx_disc_mod_links.extend_size(image->leadout_lba());
}

int disc_track_count(DiscImage* image) {
    int r = psx_disc_mod_links.track_count();
    if (r != 0) return r;
    return disc_image_track_count(image);
}

uint32_t disc_track_start(DiscImage* image, int track) {
    if (psx_disc_mod_links.track_count() != 0) return psx_disc_mod_links.track_start(track);
    return disc_image_track_start(image, track);
}

uint32_t disc_track_pregap_start(DiscImage* image, int track) {
    if (psx_disc_mod_links.track_count() != 0) return psx_disc_mod_links.track_start(track);
    return disc_image_track_pregap_start(image, track);
}

int disc_track_is_audio(DiscImage* image, int track) {
    int r = psx_disc_mod_links.track_count();
    // In a replacement table track 1 is the data track; with r = 5, tracks 2 to 5 are audio.
    if (r != 0) return (track > 1 && track <= r) ? 1 : 0;
    return disc_image_track_is_audio(image, track);
}

uint32_t disc_leadout_lba(DiscImage* image) {
    // Track 0 of the replacement table stands for the lead-out.
    if (psx_disc_mod_links.track_count() != 0) return psx_disc_mod_links.track_start(0);
    return disc_image_leadout_lba(image);
}
