// Render-thread frame cost: what each emulated frame costs on the render
// thread, its CPU time (sleeps and swaps excluded) and its GPU time through
// timer queries that are never waited for. The executor calls
// gl_frame_cost_record for every record it runs; a frame spans from the
// first record after a frame-end record to the next frame end. The counters
// feed dynamic resolution and the frame-generation schedule.
#pragma once
#include <cstdint>

// Opcode of the frame-end record.
constexpr uint8_t kFrameCostFrameEndOpcode = 37;

struct RenderThreadFrameCost {
  uint64_t frames;      // frames measured
  uint64_t frame_ns;    // sum of max(CPU, GPU) per frame (CPU alone without GPU time)
  uint64_t cpu_ns;
  uint64_t gpu_ns;
  uint64_t gpu_frames;  // frames that have a GPU time
  uint64_t discarded;   // frames dropped because the GL context left the thread
};

// Render thread: before running a record with this opcode.
void gl_frame_cost_record(uint8_t opcode);
// Around generated frames rendered inside an emulated frame (not charged).
void gl_frame_cost_pause(void);
void gl_frame_cost_resume(void);
// The GL context left the render thread (an acquire) while a frame may be open.
void gl_frame_cost_interrupt(void);
// Forgets the query objects and every measurement (context gone or new).
void gl_frame_cost_reset(void);

// Emulation thread: the six counters (each read atomically).
void gl_render_cost_snapshot(RenderThreadFrameCost* out);
// Moving averages in seconds (0.1 new + 0.9 old).
void gl_frame_cost_averages(double* cpu_s, double* gpu_s);
// Query availability: -1 undecided, 0 off, 1 on.
int gl_frame_cost_queries(void);
