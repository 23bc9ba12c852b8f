// Module state shared by the executor, the checkpoint and the guest-access
// rules of the render passes (one instance: passes do not nest).
#pragma once
#include <csetjmp>
#include <cstdint>

#include "core/sched.h"
#include "gl/passes/render_pass.h"

struct RenderPassModule {
  RenderPassStats stats;
  RenderPassAttempt attempt;
  RenderPassGlOps gl;
  int gl_present;
  RenderPassHostLinks host;
  uint64_t plan_counter;
  int plan_pending;
  uint32_t flip_interval;
  int netplay_allowed;
  int busy;            // a pass is open (GL begin .. restore)
  int in_callback;     // the callback's frames are on the stack
  int device_read;     // the running pass read a device it must not
  int watchdog_fired;
  int local_view_active;
  PsxCpuContext* running_ctx;
  // Backup reuse key.
  uint64_t reuse_plan, reuse_cycle, reuse_stores;
  int reuse_valid;
  double ms_per_tick;
  jmp_buf escape;
  PsxSchedSnapshot snapshot;
};

extern RenderPassModule g_render_pass;

// Leaves the callback through the escape point (value 1). Only while the
// callback runs; clears the in-callback flag first.
[[noreturn]] void render_pass_escape(void);
// The last failure record: copies the attempt.
void render_pass_note_failure(void);
// Calls the pending overlay-shard cycle flush hook (when one is installed)
// so that the guest cycle count is final; the hook stays installed.
void render_pass_flush_shard_cycles(void);
// 1 while a stereo pair runs its eyes.
int32_t render_pass_stereo_pair_running(void);
// Start-up of the stereo pairs (statistics, the GL stage).
void render_pass_stereo_reset(void);
