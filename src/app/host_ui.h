// Host UI values that devices read. The settings screens are not built yet:
// this holds the master volume they will choose.
#pragma once

extern "C" {
// Master volume 0..100 (100 = untouched).
int host_ui_volume(void);
// Sets the master volume, clamped to 0..100.
void host_ui_set_volume(int volume);
}
