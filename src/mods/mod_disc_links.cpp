// The mod system's reader hooks over DiscImage (the stock image itself,
// without the mod disc layer on top), and the drive's table of the mod disc
// layer.
#include "cdrom/disc_access.h"
#include "cdrom/disc_image.h"
#include "mods/mod_console_links.h"
#include "mods/mod_disc.h"
#include "mods/mod_launch.h"

namespace {
DiscImage* as_image(void* image) { return static_cast<DiscImage*>(image); }
} // namespace

void disc_link_mod_reader(void) {
    ModDiscReaderHooks hooks;
    // Ownership passes to the caller as a void*: an image that opened lives until the close hook
    // deletes it, and one that failed is deleted here because null leaves nothing to close.
    hooks.open = [](const char* path) -> void* {
        auto* image = new DiscImage();
        if (image->open(path)) return image;
        delete image;
        return nullptr;
    };
    hooks.close = [](void* image) { delete as_image(image); };
    hooks.sector_count = [](void* image) { return as_image(image)->leadout_lba(); };
    // The raw flag sets how much out must hold: 2352 bytes for a raw sector, 2048 for user data.
    hooks.read = [](void* image, uint32_t lba, bool raw, uint8_t* out) {
        return raw ? as_image(image)->read_raw_sector(lba, out) : as_image(image)->read_sector(lba, out);
    };
    hooks.track_count = [](void* image) { return as_image(image)->track_count(); };
    hooks.track_start = [](void* image, int track) { return as_image(image)->track_start(track); };
    hooks.track_pregap_start = [](void* image, int track) { return as_image(image)->track_pregap_start(track); };
    hooks.track_is_audio = [](void* image, int track) { return as_image(image)->track_is_audio(track); };
    mod_disc_reader_set_hooks(hooks);
}

void mod_attach_disc(void) {
    // Filled by position, so the functions must stand in the order of the PsxDiscModLinks members;
    // a change to that order has to be mirrored here.
    psx_disc_mod_links = PsxDiscModLinks{mod_disc_stock_sector_count, mod_disc_extend_size,
                                         mod_disc_read_appended_sector, mod_disc_track_count,
                                         mod_disc_track_start,         mod_disc_read_audio_sector,
                                         mod_disc_patch_sector};
}
