// Rollback and netplay session answers that the audio output reads. There is
// no rollback self-check window and no netplay transport in this build: both
// answer "off".
#pragma once
#include <cstdint>

extern "C" {
// Non-zero while a rollback self-check window records or replays.
int rb_selfcheck_window_active(void);
// Non-zero while netplay rollback re-simulates past frames.
int netplay_resimulating(void);
}
