// Save-state, rollback and netplay services the console core calls at its
// safe points and the launch calls at start-up: the save-state engine and
// slots, the null netplay / rollback / rewind interfaces, and the rollback
// self-check (off in this build: it never opens a window).
#pragma once
#include <cstdint>

#include "state/netplay_interfaces.h"
#include "state/savestate.h"
#include "state/savestate_slots.h"

extern "C" {
// 1 when the rollback self-check is configured.
int32_t rb_selfcheck_enabled(void);
// Rollback self-check work at a safe point.
void rb_selfcheck_safe_point(PsxCpuContext* ctx, uint32_t resume_pc);
// Reads the rollback self-check settings.
void rb_selfcheck_init(PsxCpuContext* ctx, uint32_t bios_word_sum, uint32_t entry);
}
