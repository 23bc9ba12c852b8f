// Save-state, rollback and netplay services the console core calls at its
// safe points. This build has no save-state queue, rollback self-check or
// netplay transport yet: requests are never pending and the session answers
// are "off".
#pragma once
#include <cstdint>

struct PsxCpuContext;

extern "C" {
// Writes a boot state when a boot-state path is armed; none is armed here.
void savestate_write_boot_state(PsxCpuContext* ctx);
// Whether the guest run should restart at a pc once it returns: 1 and *out_pc
// when a restart is queued. Nothing queues restarts in this build.
int32_t rb_run_restart_pc(PsxCpuContext* ctx, uint32_t* out_pc);
// 1 while a netplay session runs (never: the transport is absent).
int32_t netplay_active(void);
// 1 when the rollback self-check is configured.
int32_t rb_selfcheck_enabled(void);
// Performs a queued save or load request at a safe point (none queued).
void savestate_execute_pending(PsxCpuContext* ctx, uint32_t resume_pc);
// Rollback self-check work at a safe point (off).
void rb_selfcheck_safe_point(PsxCpuContext* ctx, uint32_t resume_pc);
// 1 when pc can be resumed at: neither 0 nor the exception sentinel 0x80000048.
int32_t savestate_resume_pc_ok(uint32_t pc);
// A pc the rollback layer offers as a safe point; 0 = none.
uint32_t rb_safe_point_pc(void);
// Keeps the save-state slots of a multi-disc game apart: index > 0 sets the
// slot-name token to "_disc<index>", 0 or less clears it.
void savestate_set_disc_index(int index);
// Stages a load of slot 0..11 for the first safe point: false here (no
// save-state queue in this build).
bool savestate_request_load(int32_t slot);
// Keeps save states of one BIOS and game apart: the writable-state folder,
// the BIOS word sum, the game entry, "openbios" or "scph1001" and the
// built-in backend's version word. Nothing to keep apart in this build.
void savestate_bios_isolate(const char* folder, uint32_t bios_word_sum, uint32_t entry, const char* bios_kind,
                            uint32_t version);
// Blocks save states for the current game mode.
void savestate_set_mode_blocked(int32_t flag);
// The rewind interface's title-blocked flag (no rewind here).
void rewind_set_title_blocked(int32_t flag);
// Reads the rollback self-check settings (none are honoured in this build).
void rb_selfcheck_init(PsxCpuContext* ctx, uint32_t bios_word_sum, uint32_t entry);
}
