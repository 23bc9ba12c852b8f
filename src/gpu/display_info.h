// Display geometry record shared by the GPU read-out, the renderers and the
// presenter; the widescreen engine fills it from the GPU display registers.
//
// The read-out is the picture as the console's video output shows it: a
// frame of width x height pixels (the mode's nominal width, or the
// horizontal range's when that is wider; the vertical range's lines,
// doubled when interlaced) in which the display area sits where the
// display ranges GP1(06h)/GP1(07h) put it. Area column c of the frame shows
// VRAM column x + x_crop + (c - x_offset) for x_offset <= c < x_offset +
// area_width, and likewise for lines; the rest of the frame is black.
// A record whose frame_lines is 0 (made by hand, not by the engine) reads
// its width x height pixels straight from (x, y).
#pragma once
#include <cstdint>

// The largest frame: VRAM's width and height.
constexpr int32_t kPsxDisplayMaxWidth = 1024, kPsxDisplayMaxLines = 512;

extern "C" {
struct PsxDisplayInfo {
  int32_t x, y;           // display area start in VRAM (GP1(05h))
  int32_t width, height;  // the frame read out; the mode's width or the range's when wider
  int32_t frame_lines;    // = height
  int32_t y_offset, y_crop;  // first frame line of the area; area lines above the frame
  int32_t centre_offset;
  int32_t depth24;  // GP1(08h) bit 4
  int32_t disabled;  // GP1(03h)
  int32_t x_offset, x_crop;  // first frame column of the area; area columns left of the frame
  int32_t area_width, area_height;  // the part of the display area inside the frame
};
}
