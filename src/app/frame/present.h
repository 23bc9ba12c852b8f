// Frame presentation on the CPU and SDL roads: the display area read out of
// VRAM (15-bit pixels, 24-bit movie frames, the software renderer's scaled
// output), 60 FPS smoothing and frame blending, placement in the window,
// present shots, and the present ring.
#pragma once
#include <cstdint>
#include <vector>

#include "gpu/display_info.h"

// One present of the current display area; true when a frame (or a blank)
// was shown.
bool host_frame_present(void);
// A save-state load asks for one more present of an unchanged blank.
void host_frame_request_represent(void);
// The frame loop's part of a self-check restore: the next present shows the
// restored picture in full, the movie blank countdown is dropped.
void host_frame_after_selfcheck_restore(void);

void host_frame_fmv_blank_track(int depth24);

// Netplay layout of the local seat. The split-screen rectangle inside the
// display (false for a 24-bit, disabled or empty display, or no split).
bool host_frame_netplay_split_rect(const PsxDisplayInfo& info, int* x, int* y, int* w, int* h);
// The local half of a vertical-split session during gameplay (0 left, 1
// right), else -1.
int host_frame_netplay_half(void);
// Keeps the local half of every row of rows x *width pixels, packed to the
// new width; false (nothing changed) without a half or below 2 columns.
bool host_frame_crop_netplay_half(uint32_t* pixels, int* width, int rows);
// In netplay with PSX_NETPLAY_TIMING: the ms since the previous present
// (at most 128 held).
void host_frame_note_present_gap(void);
// The gaps held so far; the list is emptied.
std::vector<uint32_t> host_frame_take_present_gaps(void);
// 60 FPS smoothing in place (PSX_SMOOTH_60FPS, read once).
void host_frame_smooth_60fps(uint32_t* pixels, int width, int height, bool eligible);
int host_frame_convert_display24(const PsxDisplayInfo& info, uint32_t* pixels, int row_width);

// Destination of the image on the SDL road, in output pixels when the output
// size is known (out_w, out_h above 0), else in logical units.
struct PresentPlacement {
  int x, y, w, h;
};
// box43: the image sits in the 4:3 box; lines: display lines; s: the scale;
// logical_w: the logical width kept by the adaptive aspect; a:b the display
// aspect; fill: PS1_VORLUNE_FILL_SCREEN.
PresentPlacement host_frame_place(bool box43, int lines, int s, int logical_w, int out_w, int out_h, uint32_t a,
                                  uint32_t b, bool fill);

// The last SDL present's rectangles ({x, y, w, h}); false before the first.
bool host_frame_last_rects(int src[4], int dst[4]);

// Test hooks: switch smoothing and frame blending as if read from the
// environment, and forget every history (the shot-burst switches are read
// again).
void host_frame_present_reset(int smooth_60fps, int frame_blend);
