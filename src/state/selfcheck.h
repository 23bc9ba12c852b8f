// Rollback self-check (PSX_RB_SELFCHECK): now and then it takes an
// in-memory snapshot at a safe point, records the pad inputs and per-frame
// state digests for a span of frames, restores the snapshot and replays the
// inputs several times, and reports every frame whose digests differ, by
// part. Off unless the variable is set; a netplay session turns it off.
#pragma once
#include <cstdint>

#include "psx_runtime.h"

struct RbSelfcheckSettings {
  bool on;
  uint32_t interval, span, prime, mash_rate, mash_seed;
  bool fault, mash;
};

extern "C" {
// Reads the settings and arms the check (start-up, after the context exists).
void rb_selfcheck_init(PsxCpuContext* ctx, uint32_t bios_word_sum, uint32_t entry);
// The check is on (any state but off).
int32_t rb_selfcheck_enabled(void);
// A window records or replays (the host frame, audio and render passes hold back).
int rb_selfcheck_window_active(void);
int rb_selfcheck_window_open(void);
// A window waits for its restore or replays (recorded pads are applied).
int rb_selfcheck_replaying(void);
// A port's pad sample of this host frame (recorded while a window opens or records).
void rb_selfcheck_note_pad(int port, uint16_t buttons, uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3, uint8_t type);
// 1 with *buttons filled while mash input drives a headless run.
int rb_selfcheck_mash_input(uint16_t* buttons);
// Once per host frame, after pad sampling.
void rb_selfcheck_frame(int hold);
// At the interrupt service's safe points: snapshot, or restore (does not
// return then).
void rb_selfcheck_safe_point(PsxCpuContext* ctx, uint32_t resume_pc);
// At present time: a pending restore.
void rb_selfcheck_on_present(void);
// The settings as rb_selfcheck_init reads them from the environment.
RbSelfcheckSettings rb_selfcheck_read_settings(void);
// Windows passed and failed so far.
uint32_t rb_selfcheck_passes(void);
uint32_t rb_selfcheck_fails(void);
}
