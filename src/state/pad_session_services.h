// What the pad sampling and the mouse capture use of the rollback
// self-check (pad recording, mash input), the rewind toast and the netplay
// start diagnostics (PSX_START_CONSUMER and PSX_START_BISECT exactly "1"
// print their lines on the error stream, with the session's mode).
#pragma once
#include <cstdint>

#include "state/netplay_interfaces.h"
#include "state/selfcheck.h"

extern "C" {

// Forgets the switches read and the lines counted: the next query reads the
// variables again.
void netplay_start_traces_init(void);
int netplay_start_consumer_enabled(void);
// The next sample number (1, 2, ...) while the start-consumer trace is on, else 0.
uint32_t netplay_start_consumer_next_sim(void);
// Prints a "start-consumer" line when the port's Start bit or the sample
// number changed.
void netplay_start_consumer_note(int port, uint32_t sample, uint16_t buttons);
int netplay_start_bisect_enabled(void);
// PSX_START_BISECT_SPIN exactly "1" with the bisect on: the admission spin
// samples too.
int netplay_start_bisect_spin_enabled(void);
// One "start-bisect" line with the sampling path ("cap", "spin", ...).
void netplay_start_bisect_log_path(const char* mode, const char* path, uint32_t sample, uint32_t sdl, uint32_t cap,
                                   uint32_t deb, uint32_t sio, int latch, int tip_hold, int resim);
void netplay_start_bisect_log(const char* mode, uint32_t sample, uint32_t v0, uint32_t v1, uint32_t v2, uint32_t v3,
                              int f0, int f1, int f2);
}
