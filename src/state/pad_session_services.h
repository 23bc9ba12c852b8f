// Rollback self-check, netplay start diagnostics and the rewind toast as the
// pad sampling and mouse capture use them. This build has no self-check
// mash mode or window and no on-screen toast: pads are never recorded and
// toasts go nowhere. The two start diagnostics (PSX_START_CONSUMER and
// PSX_START_BISECT exactly "1") print their lines on the error stream.
#pragma once
#include <cstdint>

#include "state/netplay_interfaces.h"

extern "C" {
// 1 with *buttons filled while the self-check's mash mode injects input.
int rb_selfcheck_mash_input(uint16_t* buttons);
// Records a port's pad sample for the self-check window (none here).
void rb_selfcheck_note_pad(int port, uint16_t buttons, uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3, uint8_t type);

int netplay_start_consumer_enabled(void);
// The next sample number (1, 2, ...) while the start-consumer trace is on, else 0.
uint32_t netplay_start_consumer_next_sim(void);
// Prints a "start-consumer" line when the port's Start bit or the sample
// number changed.
void netplay_start_consumer_note(int port, uint32_t sample, uint16_t buttons);
int netplay_start_bisect_enabled(void);
void netplay_start_bisect_log(const char* mode, uint32_t sample, uint32_t v0, uint32_t v1, uint32_t v2, uint32_t v3,
                              int f0, int f1, int f2);
}
