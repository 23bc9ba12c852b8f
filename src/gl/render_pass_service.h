// Render-pass service as the GL renderer offers it: the open pass and its
// rectangle, the VRAM write journal the direct operations keep while a pass
// is open, the GL side of the render-pass executor (gl/passes), and the
// guest display-buffer flip records of the flip-aware blend source.
//
// Stand-in until the GL render-pass service exists: it keeps the pass state,
// the journal's CPU side, the forced refusal, the flip-shown flag, the dump
// folder and the admission step of planning, but builds no generation
// images yet, so it reports every kind of pass as one it cannot run now
// (availability 1; 2 with the refusal forced).
#pragma once
#include <cstdint>

#include "gl/passes/pass_plan.h"
#include "gl/passes/render_pass.h"

struct RenderPassState {
  int active = 0;
  int local = 0;
  int x = 0, y = 0, w = 0, h = 0;
  int saved = 0;
  int saved_rect[64][4] = {};
  uint16_t* saved_pixels[64] = {};
};
const RenderPassState& render_pass_state(void);
void render_pass_begin(int x, int y, int w, int h);
// Ends the pass and forgets the saved rectangles (their buffers are kept).
void render_pass_end(void);

// 0 allowed, 1 save first, 2 refuse; the rectangle (in/out) is clipped to
// VRAM and, with 63 saved, widened to the whole VRAM.
int render_pass_check_write(int px, int py, int pw, int ph, int vram_w, int vram_h, int allow_save,
                            int* x, int* y, int* w, int* h);
// Saves the CPU copy's rectangle into the next slot; the slot or -1.
int render_pass_save_local_rect(const uint16_t* vram, int stride, int x, int y, int w, int h);

// ---- The GL side of the executor -------------------------------------------------

// Registers these entries with the executor (the renderer calls it when it
// attaches to the GPU).
void render_pass_service_attach(void);
int32_t pass_unavailable(void);
int32_t pass_ready(void);
int32_t pass_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t capture, uint32_t flip_interval,
                   int32_t reuse);
int32_t local_view_begin(int32_t x, int32_t y, int32_t w, int32_t h);
int32_t pass_end(uint32_t phase, int32_t keep);
int32_t local_view_end(int32_t keep);
uint32_t pass_leaks(void);
int32_t pass_verify_vram(void);
void pass_begin_diag(RenderPassGlDiag* out);
int32_t pass_force_refuse(int32_t flag);
int32_t pass_set_flip_shown(int32_t flag);
// Arms the dumping of the next n promoted generations into folder, a
// relative path inside the diagnostics folder (no absolute path, no ".."
// component, at most 399 characters once joined); n, or 0 when refused.
int32_t pass_dump_arm(const char* folder, int32_t n);
// The armed dump folder (empty when none) and the dumps left.
const char* pass_dump_folder(void);
int32_t pass_dump_count(void);
void pass_note_cost(double ticks);
uint32_t pass_plan(uint32_t span_frames, uint32_t offset_frames, uint32_t* phases_out, uint32_t capacity,
                   uint32_t* wanted_out);
void pass_plan_admission_get(PassAdmission* out);

// Guest display-buffer flips recorded by the render passes, for the
// flip-aware temporal-blend source. No record is ever in use yet, so the
// source counts every capture as a miss.
struct FrameInterpFlipRecord {
  int in_use = 0;
  uint64_t cycle = 0;
  uint32_t frames = 0;
  int moved = 0;
  int x = 0, y = 0, wide = 0, capture_w = 0, capture_h = 0;
  uint64_t key = 0;
};
// The three most recent records.
FrameInterpFlipRecord* frame_interp_flip_records(void);
bool frame_interp_flip_record_matches(bool moved, int rx, int ry, int rwide, int rw, int rh, int x, int y, int wide,
                                      int w, int h);
int frame_interp_pick_flip_record(uint32_t mask, const uint64_t* keys, int count);
// Makes the record's images the blend sources (nothing to activate yet).
void frame_interp_activate_flip_record(int index);

// ---- Stereo pairs and the XR layer (stand-ins) --------------------------------
// What the present path reads of the stereo capture and the XR hooks. No
// render pass draws eyes yet and no XR runtime exists: nothing is published
// unless a test publishes a pair, and no XR session ever runs.

// Within 24 frame periods: now >= stamp and now - stamp <= 24 x frame cycles.
bool render_pass_stamp_recent(uint64_t stamp, uint64_t now, uint32_t frame_cycles);

// One stereo stage: the eye textures (scaled pixels) of a pass rectangle.
struct StereoStage {
  uint32_t eye_texture[2] = {0, 0};
  uint32_t eye_fbo[2] = {0, 0};
  int32_t eye_width[2] = {0, 0}, eye_height[2] = {0, 0};
  int32_t x = 0, y = 0, w = 0, h = 0;  // the pass rectangle in VRAM pixels
  uint32_t staged_mask = 0;
  uint64_t pair_id = 0;
  uint64_t guest_cycle = 0;
  int32_t eye_view[2][3] = {{0, 0, 0}, {0, 0, 0}};
};
// The published pair (the front stage) while one is published and its
// presentation mode is on; null otherwise.
const StereoStage* stereo_front_stage(void);
// 0 when stereo output can run (1 or 2: why not).
int stereo_unavailable(void);
// Presentation mode 0 or 1: 1, or 0 for a mode above 1.
int stereo_set_presentation(uint32_t mode);
// Forgets the published pair, the mode and the counters.
void stereo_reset(void);
// Counts a present of the published pair.
void stereo_note_presented(void);
uint64_t stereo_presents(void);
// Stand-in publication (tests): the pair becomes the front stage.
void stereo_publish_for_test(const StereoStage& pair);

// XR hooks: no session runs in this program.
bool openxr_session_active(void);
// The XR mirror entry: the image rectangle of the drawable and the copy
// callback (eye index, target texture, width, height) it may call; the stub
// accepts nothing (0).
using OpenXrMirrorCopy = bool (*)(int eye, unsigned target_texture, int width, int height);
int openxr_mirror_submit(int x, int y, int w, int h, OpenXrMirrorCopy copy);
