// Rollback and netplay session answers that the audio output and the CD-ROM
// controller read. There is no rollback self-check window and no netplay
// transport in this build: every answer is "off" and the tick stays 0.
#pragma once
#include <cstdint>

extern "C" {
// Non-zero while a rollback self-check window records or replays.
int rb_selfcheck_window_active(void);
// Non-zero while netplay rollback re-simulates past frames.
int netplay_resimulating(void);
// The session's simulation tick, for logs and catch-up decisions.
uint32_t netplay_sim_tick(void);
// Non-zero when the rollback CD-command trace line is wanted.
int netplay_rb_trace_enabled(void);
}
