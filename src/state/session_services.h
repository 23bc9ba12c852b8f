// Rollback and netplay session answers that the audio output and the CD-ROM
// controller read (the netplay ones live with the null interfaces).
#pragma once
#include <cstdint>

#include "state/netplay_interfaces.h"

extern "C" {
// Non-zero while a rollback self-check window records or replays.
int rb_selfcheck_window_active(void);
}
