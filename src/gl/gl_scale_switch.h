// Internal scale switch of dynamic resolution: the GL side. Changes the
// scaled VRAM target's scale while a game runs: drain, copy the target down
// to 1x, keep the displayed and the drawing rectangles at full detail,
// reallocate, re-seed from the 1x copy, put the rectangles back. While the
// render thread runs the switch is queued to it as one ring record.
#pragma once
#include <cstdint>

struct PsxDisplayInfo;

// Internal-scale state and switch statistics (a 112-byte copy).
struct GlRenderStats {
  int32_t scale;    // current internal scale (the last queued one off the render thread)
  int32_t ceiling;  // 0 unless dynamic resolution is requested and GL renders
  int32_t pending;  // a switch for the next present (0 while the render thread runs)
  int32_t unused;
  uint64_t steps, deferred, refused;
  uint32_t last_from;
  int32_t last_to;
  double last_ms, drain_ms, prep_ms, rects_ms, wide_ms;
  int32_t rects_preserved;
  int32_t pad;
  uint64_t hr_reallocs, wide_reallocs;
};
static_assert(sizeof(GlRenderStats) == 112, "the statistics copy is 112 bytes");

// Opcode and payload of a queued step: scale, display disabled (0/1),
// display x, y, width, height.
constexpr int16_t kDynresStepOpcode = 36;
constexpr uint32_t kDynresStepBytes = 24;

int set_dynamic_resolution(int enable);
int dynres_build_step_resources(void);
// 1 once dynamic resolution was asked for (stored before gl_init too).
int dynres_requested(void);
int dynres_ceiling(void);
// The scale the scaled VRAM target is allocated at while dynamic resolution
// is on (above the drawing scale when a smaller surface could not be made
// and the larger one was kept); 0 while it is off.
int dynres_allocated_scale(void);
int dynres_request_step(int scale);
int dynres_switch_scale(int scale);
int gl_switch_internal_scale(int scale);
void gl_render_stats_snapshot(GlRenderStats* out);

// The display geometry the switch keeps (the host installs the widescreen
// engine's reader; null: no display area).
void dynres_set_display_source(void (*read)(PsxDisplayInfo* out));
// Render thread, opcode 36: stores the record's display geometry and runs
// the switch.
void dynres_execute_step_record(const void* payload);
// The present path runs a pending switch (the scale, 0 none).
int dynres_pending_scale(void);
void dynres_run_pending(void);
// Forgets the step resources and the state (the context is going away).
void dynres_scale_switch_release(void);
// Tests: new surface sets above this scale fail to allocate (0: no limit).
void dynres_test_refuse_above(int scale);
// Tests: the step resources fail to build (as a driver that refuses one of
// their programs would) while flag is non-zero.
void dynres_test_fail_step_resources(int flag);
