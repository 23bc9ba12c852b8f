// Temporal blending of guest frames: each new guest frame is captured into a
// small ring of textures and, during the following guest frame interval, the
// presenter shows timed mixes of the previous and the newest capture (a
// 30 frames/s guest on a 60 Hz panel shows the half-way mix, then the new
// frame).
#pragma once
#include <cstdint>

// The blending configuration (the GL renderer's interpolation settings hand
// it over): capture rate = guest frames per second (1..1000), present rate
// (up to 1000, at least the capture rate), mode 0 plain mix, 1 motion-safe,
// 2 hold (always the newest capture). Any change forgets the captures.
void present_blend_configure(bool enabled, double capture_rate, double present_rate, int mode);
// FMV mode suppresses blending; a change forgets the captures.
void present_blend_set_suppressed(bool suppressed);
// Blending may run: enabled, configured with valid rates, not suppressed.
bool present_blend_allowed(void);
// Forgets the captures, the schedule and the cadence.
void present_blend_reset(void);
// Builds the blend program, its vertex array and framebuffer on the new
// context (the pipeline start); false when it does not build.
bool present_blend_build_program(void);

// The capture of a new guest frame: the area (x, y, w, h) of the source
// (framebuffer fbo, texture `texture` of surface_width VRAM columns at
// source_scale) in VRAM orientation. True when blending owns the frame.
bool present_blend_capture(unsigned fbo, int x, int y, int w, int h, int smoothing, int fixed_aspect, int wide,
                           int display_x, int display_y, int area_dirty, int source_scale, unsigned texture,
                           int surface_width);
// This capture interval's presents, timed on the pacing clock.
void present_blend_run(void);
// Presents mix(previous, current, alpha) into the window (path 4).
bool present_blend_frame(unsigned previous, unsigned current, float alpha, int mode);
// The size of the capture textures (0 x 0 before any capture).
void present_blend_capture_size(int* w, int* h);
// 1 when the last capture came from a wide side surface (the native-wide
// present), 0 from VRAM, -1 before any capture.
int present_blend_capture_wide(void);
// The capture textures of the newest and previous frames (0 before any).
void present_blend_captures(unsigned* previous, unsigned* newest);
// A capture is never larger than its picture on screen in
// high-resolution-window mode: (w', h') from (w, h).
void present_capture_size(int w, int h, int fixed_aspect, int* out_w, int* out_h);

struct BlendStats {
  uint64_t captures = 0, reused = 0, runs = 0, presents = 0;
  uint64_t flip_misses = 0;  // flip-aware captures no flip record matched
};
// The flip-aware source: captures follow the guest's display flips and
// their cadence instead of one whole interval per guest frame.
void present_blend_set_flip_source(bool flip);
BlendStats present_blend_stats(void);
// The present schedule of the blend runs as the render-pass service asks it
// (due slots, the step to the next, the frame interval, the planner's
// present-side figures).
struct PassPresentSchedule;
const PassPresentSchedule* present_blend_pass_schedule(void);
// Deletes the GL objects (the pipeline is going away).
void present_blend_release(void);
