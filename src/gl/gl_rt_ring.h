// Render-thread command ring: one producer (the emulation thread), one
// consumer (the render thread that owns the GL context). Records are
// reserved, filled and committed by the producer and executed in place by
// the consumer through a callback; frame fences bound how far the producer
// runs ahead; an acquire (`render_thread_sync`) drains the ring, parks the
// consumer and hands the context to the producer until the release.
// Nothing here knows OpenGL: the owner supplies the callbacks.
#pragma once
#include <cstdint>

extern "C" {

// 16 bytes at the start of every record, native little-endian.
struct RingRecordHeader {
  uint32_t size;           // whole record, header included; a multiple of 16
  int16_t opcode;          // 0: padding or frame fence; else a command
  uint16_t flags;          // opcode 0: bit 15 marks a fence; else the producer's value
  uint32_t payload_bytes;  // as requested
  uint32_t sequence;       // per start from 0 for commands and fences; padding 0
};
static_assert(sizeof(RingRecordHeader) == 16, "ring record header is 16 bytes");

enum : uint16_t { kRingFenceFlag = 0x8000 };

struct RenderThreadConfig {
  uint64_t ring_size;  // power of two, >= 1 MiB
  int32_t max_frames;  // below 2 -> 1
  void (*execute)(void* user, const RingRecordHeader* header, void* payload);  // required
  void (*context)(void* user, int on);                                        // required
  void* user;
  uint64_t (*timer)(void* user, uint64_t now_ns);  // optional; next deadline or 0
};

struct RenderThreadStats {
  uint64_t records, bytes, frames_produced, frames_consumed, acquires, releases, oversize,
      backpressure_waits, ring_full_waits, backpressure_ns, ring_full_ns, acquire_ns,
      render_busy_ns, render_idle_ns, ring_high_water;
  int32_t max_frames, active, held;
};

struct RenderThreadSyncEntry {
  uint64_t frame;    // frames produced at the acquire
  uint64_t wait_ns;  // how long the acquire took
  const char* reason;
};

// Emulation thread unless noted.
int render_thread_start(const RenderThreadConfig* config);
void render_thread_stop(void);
void* render_thread_ring_alloc(int16_t opcode, uint16_t flags, uint32_t payload_bytes);
void render_thread_ring_commit(void);
void render_thread_frame_fence(void);
int64_t render_thread_frames_behind(void);
void render_thread_drain(void);
void render_thread_sync(const char* reason);
void render_thread_release(void);
int render_thread_active(void);
int render_thread_sync_held(void);
int render_thread_is_current(void);                    // any thread
void render_thread_schedule_timer(uint64_t deadline_ns);  // render thread only
uint64_t render_thread_clock_ns(void);                 // any thread
// A clock that stands still (on) or the real clock again (0): tests that
// must see the same timer decisions however busy the machine is move it
// with render_thread_step_clock, which returns once the render thread has
// run everything queued and its timer at the new time.
void render_thread_set_stepped_clock(int on);
void render_thread_step_clock(uint64_t ns);
void render_thread_get_stats(RenderThreadStats* out);
int render_thread_sync_log(RenderThreadSyncEntry* out, int max);  // newest first
uint64_t render_thread_idle_ns(void);
uint64_t render_thread_wait_count(void);
}
