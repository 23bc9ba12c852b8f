// Native-wide margin coverage grid: the frame's textured rectangles are
// rasterised coarsely (8-pixel columns, 32 bands) to detect a full-screen 2D
// image drawn only inside the 4:3 area, whose margins would stay empty.
// Geometry helpers of the command processor live here too.
#pragma once
#include <cstdint>

extern "C" {
typedef struct {
  uint32_t frame, boxes;
  int32_t min_left, max_right, extra;
  int32_t covered, margin, coverage_pct, left_pct, right_pct;
  int32_t detected, repeat;
  uint32_t last_detection_frame, repeat_frame;
  uint64_t evaluations, detections;
} PsxNwGridSummary;

// Starts the grid of a frame: width (0 means 320), height (0 means 240) and
// the extra per side.
void psx_gpu_nw_grid_start(uint32_t frame, int32_t width, int32_t height, int32_t extra);
void psx_gpu_nw_grid_add_box(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
void psx_gpu_nw_grid_evaluate(void);
int psx_gpu_nw_grid_pending(void);
void psx_gpu_nw_grid_summary(PsxNwGridSummary* out);
// The host frame number went backwards (a rewind or a loaded state): the
// pending grid and the summary (detections and repeat included) are cleared;
// the evaluation and detection counters stay.
void psx_gpu_nw_grid_clear_summary(void);
// GPU reset: grid and summary cleared.
void psx_gpu_nw_grid_reset(void);

// 1 when the four points are the four distinct corners of their bounding box.
int psx_gpu_quad_is_axis_rect(const int32_t* xs, const int32_t* ys);
// Smallest and largest raw vertex x of the command in the command buffer.
void psx_gpu_prim_x_bounds(uint32_t opcode, int32_t* min_x, int32_t* max_x);
int psx_gpu_u32_compare(const void* a, const void* b);
}
