/*
 * Holds one process-wide volume, clamped to 0..100 when set.
 */
#include "spu/master_volume.h"

namespace {
int g_volume = 100;
}

extern "C" {
int host_ui_volume(void) { return g_volume; }
void host_ui_set_volume(int volume) { g_volume = volume < 0 ? 0 : (volume > 100 ? 100 : volume); }
}
