// Render-pass service as the GL direct operations use it: the pass-active
// flag, the pass rectangle and the local rectangles saved during a pass.
// Stand-in until the render-pass subsystem exists: a pass is begun and ended
// by hand (tests); nothing restores the saved rectangles yet.
#pragma once
#include <cstdint>

struct RenderPassState {
  int active = 0;
  int x = 0, y = 0, w = 0, h = 0;
  int saved = 0;
  int saved_rect[64][4] = {};
  uint16_t* saved_pixels[64] = {};
};
const RenderPassState& render_pass_state(void);
void render_pass_begin(int x, int y, int w, int h);
// Ends the pass and forgets the saved rectangles.
void render_pass_end(void);

// 0 allowed, 1 save first, 2 refuse; the rectangle (in/out) is clipped to
// VRAM and, with 63 saved, widened to the whole VRAM.
int render_pass_check_write(int px, int py, int pw, int ph, int vram_w, int vram_h, int allow_save,
                            int* x, int* y, int* w, int* h);
// Saves the CPU copy's rectangle into the next slot; the slot or -1.
int render_pass_save_local_rect(const uint16_t* vram, int stride, int x, int y, int w, int h);

// Guest display-buffer flips recorded by the render passes, for the
// flip-aware temporal-blend source. The render passes do not exist yet: no
// record is ever in use, so the source counts every capture as a miss.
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
