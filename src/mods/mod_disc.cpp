// Mod disc layer without any mod runtime: the layer can be switched on, but
// no appended range, extra track list or active plan exists, so reads are
// never served here and sectors are never patched.
#include "mods/mod_disc.h"

namespace {
struct ModDiscState {
    bool enabled = false;
};
ModDiscState g_mod_disc;
}

uint32_t mod_disc_stock_sector_count(void) { return 0; }
uint32_t mod_disc_extend_size(uint32_t size) { return size; }

int mod_disc_read_appended_sector(uint32_t, int, uint8_t*, uint32_t) { return 0; }

int mod_disc_track_count(void) { return 0; }
uint32_t mod_disc_track_start(int) { return 0; }

int mod_disc_read_audio_sector(uint32_t, uint8_t*, uint32_t, uint32_t*) { return 0; }

int mod_disc_patch_sector(int, int, uint8_t*, int) { return 0; }

void mod_disc_layer_enable(void) { g_mod_disc.enabled = true; }
