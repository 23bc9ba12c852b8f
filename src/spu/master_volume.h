// The player's master volume. The host UI chooses it (settings screens,
// hotkeys); the audio output applies it to every sample it feeds.
#pragma once

extern "C" {
// Master volume 0..100 (100 = untouched).
int host_ui_volume(void);
// Sets the master volume, clamped to 0..100.
void host_ui_set_volume(int volume);
}
