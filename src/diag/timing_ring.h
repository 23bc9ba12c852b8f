// Timing histories fed by the scheduler, the frame loop, the presenters and
// the GPU: the guest-cycle profile (gcp) sampler, the present latency ring,
// the present image ring (small RGB565 thumbnails) and the GPU timeline.
// The recorders the core and the presenters call (trace_latency_*,
// trace_gpu_timeline, trace_gcp_init) are declared in diag/diag.h.
#pragma once
#include <cstdint>

inline constexpr uint32_t kGcpCapacity = 524288;
inline constexpr uint32_t kLatencyCapacity = 4096;
inline constexpr uint32_t kPresentImageSlots = 600;
inline constexpr uint32_t kPresentImageRows = 120;
inline constexpr uint32_t kPresentImageMaxWidth = 720;
inline constexpr uint32_t kGpuTimelineCapacity = 32768;

struct TraceGcpRecord {
  uint64_t cycle;
  uint32_t frame;
  uint32_t block;   // traced block address (not set here: 0)
  uint32_t fn;      // static pc
  uint32_t ra;
  uint32_t native;  // native overlay call under way
  uint32_t disp;    // current guest function
  uint32_t weight;  // sample periods this record stands for
  uint8_t phase;
  uint8_t flags;    // 1 while the guest exception handler runs
};

struct TraceLatencyRecord {
  uint64_t input, paced, swap_begin, swap_end;  // counter stamps, 0 = none
  uint64_t seq;
};

struct TraceGpuTimelineRecord {
  uint64_t cycle;
  uint32_t frame;
  uint32_t a, b;
  uint8_t kind;  // 1 vblank .. 9 fill
};

extern "C" {
// ---- gcp sampler -------------------------------------------------------
// The scheduler's sampler callback: appends one record of that weight.
void trace_gcp_sample(uint64_t cycle, uint32_t weight);
uint64_t trace_gcp_total(void);
uint32_t trace_gcp_capacity(void);
uint64_t trace_gcp_oldest(void);
int trace_gcp_get(uint64_t seq, TraceGcpRecord* out);
// Held records whose frame lies in [frame_lo, frame_hi] as CSV; 1, or 0
// when the file cannot be opened. rows and weight_sum may be null.
int trace_gcp_write_csv(const char* path, uint64_t frame_lo, uint64_t frame_hi, uint64_t* rows, uint64_t* weight_sum);
// Empties the sampler ring (tests and a fresh capture).
void trace_gcp_reset(void);

// ---- present latency ---------------------------------------------------
// Summary of the newest n records (240 when n <= 0) and the per-frame list
// of the newest n (120 when n <= 0) as JSON; the length written.
int trace_latency_summary_json(char* buf, int len, int n);
int trace_latency_frames_json(char* buf, int len, int n);
uint64_t trace_latency_count(void);
// Test hook: the stamp clock and its ticks per second (null: the monotonic
// clock in nanoseconds); also empties the ring.
void trace_latency_set_clock(uint64_t (*now)(void), uint64_t frequency);

// ---- present image ring ------------------------------------------------
int present_image_ring_ensure(void);
int present_image_scaled_width(int width, int height);
void present_image_ring_push_rgba(int frame, const uint8_t* rgba, uint32_t width, int stride_bytes, int flip);
void present_image_ring_push_scaled(int frame, const uint32_t* bgrx, int width, int height, int stride_pixels);
void present_image_ring_freeze(int flag);
int present_image_ring_frozen(void);
int present_image_ring_frame_range(int* oldest, int* newest, int* count);
int present_image_ring_sequence_range(int* oldest, int* newest);
// RGB24 copies (120 rows) the caller frees with free(); 0 when not held.
int present_image_ring_get_by_frame(int frame, uint8_t** rgb, uint32_t* width, uint32_t* height);
int present_image_ring_get_by_sequence(int seq, uint8_t** rgb, uint32_t* width, uint32_t* height, int* frame);
// Writes the thumbnail of frame as a PNG file; 1 on success.
int present_image_ring_write_png(int frame, const char* path);

// ---- GPU timeline ------------------------------------------------------
void trace_gpu_timeline_freeze(int flag);
int trace_gpu_timeline_frozen(void);
uint64_t trace_gpu_timeline_count(void);
int trace_gpu_timeline_get(uint64_t seq, TraceGpuTimelineRecord* out);
const char* trace_gpu_timeline_kind_name(uint32_t kind);
// The newest n (<= 0: 256) records as a JSON array; the length written.
int trace_gpu_timeline_json(char* buf, int len, int n);

}
