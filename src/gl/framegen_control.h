// Frame generation (smooth motion) control: the feature and method
// switches, the rates the frame loop hands in, the pauses dynamic
// resolution asks for, the camera-data records the GPU command processor
// captures per triangle, the counters and the status report. The schedule
// and the generated-frame passes belong to the render thread.
#pragma once
#include <cstddef>
#include <cstdint>

// Opcode and payload size of the camera-data ring record.
constexpr int16_t kFramegenCameraOpcode = 38;
constexpr uint32_t kFramegenCameraBytes = 84;

// Everything back to the start-up state (switches, rates, hold, counters and
// timer totals); the installed schedule hooks stay.
void framegen_control_init(void);
// GL entries (render-thread sync "frame_generation" / "frame_generation_method").
int frame_generation(int enable);
int frame_generation_method(int method);
int framegen_enabled(void);
int framegen_forced(void);
int framegen_method_reprojection(void);
// Frees the depth-reprojection resources (GL, render thread or synced).
void framegen_release_reprojection(void);
// A depth-reprojection program failed to build: the replay method alone.
void framegen_reprojection_failed(void);

// The 84-byte record from the captured headers and records (each read for
// the bytes the layout names: headers 12, primitive 36, vertex records 12).
void framegen_pack_camera_data(uint8_t out[kFramegenCameraBytes], const void* header_a, const void* primitive,
                               const void* header_b, const void* vertex_a, const void* vertex_b);
// What one camera-data record carries for a triangle: per vertex its
// projected-vertex key, camera-space position, projection scale (focal
// value) and drawn screen position. Packed with the key words as header A,
// the positions as the primitive record, the screen words (x | y << 16) as
// header B, the scales as vertex record A and the GTE sites as vertex
// record B.
struct FramegenCameraRecord {
  uint32_t key[3];
  int32_t pos[3][3];
  int32_t h[3];
  int32_t sx[3], sy[3];
  uint32_t site[3];
};
void framegen_pack_camera_record(uint8_t out[kFramegenCameraBytes], const FramegenCameraRecord* r);
void framegen_unpack_camera_record(const uint8_t in[kFramegenCameraBytes], FramegenCameraRecord* r);
void framegen_queue_camera_record(const FramegenCameraRecord* r);
// While frame generation is on and GL operations go to the render thread:
// one ring record (nothing when the ring refuses).
void framegen_queue_camera_data(const void* header_a, const void* primitive, const void* header_b,
                                const void* vertex_a, const void* vertex_b);

void framegen_set_rates(double refresh_hz, double guest_hz);
void framegen_rates(double* refresh_hz, double* guest_hz);
// Kind 0 "dynres stepped down", 1 "dynres over budget": generation pauses
// for seconds (ignored while off; kind 1 ignored and at most 50 ms with
// depth reprojection).
void framegen_dynres_notice(int kind, double seconds);
// Hold end (render-thread clock, ns) and its reason.
uint64_t framegen_hold_until_ns(void);
const char* framegen_hold_reason(void);

void framegen_frame_counts(uint64_t* generated, uint64_t* real);
// Render thread: one generated or real frame presented.
void framegen_count_frame(int generated);
uint64_t framegen_gpu_timer_totals(uint64_t* generated, uint64_t* samples, uint64_t* gpu_ns);
// Render thread: adds to the GPU-timer totals under the sequence counter.
void framegen_add_gpu_timer(uint64_t generated, uint64_t samples, uint64_t gpu_ns);
// The six render-thread cost counters (frames, frame, CPU, GPU ns, GPU
// frames, discarded).
void gl_render_thread_costs_snapshot(uint64_t out[6]);
// The render-thread measuring flag; returns the previous value.
int dynres_set_render_thread_mode(int flag);
int dynres_render_thread_mode(void);

// Members of the "frame_gen" debug report; the length as snprintf counts.
int framegen_status_json(char* buffer, size_t size);

// What the render thread's schedule and the camera solver report to the
// status JSON (zeros until they run).
struct FramegenScheduleReport {
  uint64_t flips, dups, flushed, not_planned;
  int32_t last_n, slots, flip_vblanks;
  double real_ms, gen_ms, gen_cpu_ms, gen_swap_ms, match_ms;
  uint64_t prims, views, pairs, inliers, src_triangles;
  double breaker_s;  // seconds until the breaker closes again (0: not tripped)
  uint64_t trips;
  const char* last_trip;
  uint64_t swaps, gen_cold, gen_probes, ignored_late, ignored_bp;
  double real_cpu_ms, real_gpu_ms, ceiling;
  uint64_t trips_late, trips_backed_up, trips_behind;
  uint64_t place_camera, place_object, place_neighbour, place_unchanged;
  double quat_w, shift[3];  // solved rotation's scalar part and translation
  uint64_t clamped, guessed, verdict_ok, rejected;
  const char* reject_why;
  const char* noplan_why;
  double rp_z_ms, rp_warp_ms;
  uint64_t rp_zn, reprojected, reproject_fallback;
  uint64_t np[4];
  uint64_t end_ahead, end_bp;
  double end_phase;
};
// The render thread's frame-generation glue installs its reporter.
void framegen_set_schedule_source(void (*fill)(FramegenScheduleReport* out));
// The schedule's reset on every switch (installed by the same glue).
void framegen_set_schedule_reset(void (*reset)(void));
