// Diagnostic queries of the OpenGL renderer: the internal-scale report, the
// coherence state, a full comparison of the GL and CPU VRAM copies,
// primitive counts, the temporal-blending state and the performance clock.
// Each fills caller-owned records; formatting is the caller's.
#pragma once
#include <cstdint>

struct GlScaleInfo {
  int32_t requested_scale;
  int32_t effective_scale;  // 0 when the pipeline is not running
  int32_t max_scale;
  int32_t texture_limit;
  int32_t clamp_reason;  // kGlClamp* bits
  int32_t allocation_retries;
  int32_t budget_mib;
  int32_t framebuffer_width, framebuffer_height;
  int32_t window_width, window_height;  // the GL window in pixels
  int32_t scaled_target_scale;
  int32_t windowed;
  int32_t hires_window_x, hires_window_width;
  int32_t hires_window_fb_width, hires_window_fb_height;
  int32_t window_grows;
  int32_t window_count;
  int32_t window_mib;
  int32_t allocation_scale;
};

// The largest internal scale a texture limit (0 unknown) and a budget in
// bytes (0 none) allow.
int gl_diag_max_scale(int texture_limit, uint64_t budget);
// Fills info (may be null); 1 while the pipeline runs, else 0.
int scale_info(GlScaleInfo* info);

struct GlPendingUploads {
  int32_t count, x0, y0, x1, y1;
};
struct GlNativeSyncBox {
  int32_t valid, x0, y0, x1, y1;
};
// The GL-drawn flag, the pending-upload summary and the pending native-sync
// box; each out-parameter may be null.
void diag(int* gl_drawn, GlPendingUploads* uploads, GlNativeSyncBox* native_box);

struct GlVramBox {
  int32_t x0, y0, x1, y1;
};
struct GlVramPoint {
  int32_t x, y;
};
struct GlVramPair {
  uint16_t gl, cpu;
};
// Compares the GL copy of VRAM with the CPU copy: the differing pixel count,
// their bounding box (1024, 512, -1, -1 when none) and up to 8 samples.
// 0 when the pipeline does not run; else the number of samples plus 1.
int vram_diff(uint64_t* count, GlVramBox* box, GlVramPoint positions[8], GlVramPair values[8]);

// Primitives whose bounds the GL draws recorded; fraction (may be null): the
// share drawn through the textured polygon path, 0 when none.
uint64_t perf_prim_split(double* fraction);
struct GlPerfAggregate {
  uint64_t frames, primitives, flushes;
  double gpu_ms;
};
// The aggregate is not kept in this program: zeroes the record, returns 0.
int perf_aggregate(int ignored, GlPerfAggregate* record);

void interpolation_diag(int* enabled, int* suspended, int* history, double* host_rate, double* present_rate,
                        uint64_t* swaps);
void interpolation_source_diag(int* flip_aware, int* flip_period, uint64_t* captures, uint64_t* duplicates);

uint64_t gl_perf_counter(void);
uint64_t gl_perf_frequency(void);
