// The OpenGL render thread: the GL side of the command ring. While it runs,
// the GPU core's front uses a thread-aware operations table whose drawing
// and state entries become ring records that the render thread executes
// through the direct GL operations; entries that read GL state or change a
// setting that cannot travel through the ring take the context back for the
// emulation thread (a labelled acquire) until the next frame end.
#pragma once
#include <cstdint>

#include "gl/gl_rt_ring.h"

struct RendererOps;

// What the render thread asks of the layers above the renderer (the GPU
// core, the session): each may be null (then: not 24-bit, OpenGL active, no
// netplay, no table refresh). Set before the start.
struct GlRenderThreadHost {
  int (*display_is_24bit)(void);
  int (*renderer_is_gl)(void);
  int (*netplay_active)(void);
  void (*refresh_ops)(void);  // hands the front the table gl_get_ops_table now returns
};
void gl_render_thread_set_host(const GlRenderThreadHost* host);

// Per-frame points of the executor for frame cost timing, called on the
// render thread: frame_begin before the first record of a frame, frame_end
// at the frame-end record, interrupted when the render thread gives the
// context up mid-frame (an acquire). While a frame_end hook is set, every
// threaded frame end writes a frame-end record. Null fields are skipped.
struct GlRenderThreadFrameHooks {
  void (*frame_begin)(void);
  void (*frame_end)(void);
  void (*interrupted)(void);
};
void gl_render_thread_set_frame_hooks(const GlRenderThreadFrameHooks* hooks);

// Emulation thread. 1 when running afterwards; frames_in_flight is clamped
// to 1..8.
int gl_render_thread_start(int frames_in_flight);
void gl_render_thread_frame_end(void);
// Stops the render and present threads (nothing when off); the emulation
// thread holds the context afterwards and the front gets the direct table.
void gl_stop_render_thread(void);
// The labelled acquire: parks the render thread until the next frame end
// and points the renderer at the emulation-side VRAM. No effect when off,
// on the render thread or already held.
void gl_sync_for_read(const char* label);
// The acquire of an entry whose caller has just replaced the emulation-side
// VRAM (a save-state restage): the render thread's uploads are not copied
// back over it.
void gl_sync_for_replaced_vram(const char* label);
// 0 off, 1 running (threaded or held).
int gl_render_thread_state(void);
// 1 when the caller should queue GL work: running, not on the render
// thread, not held and the display not in 24-bit colour (which acquires
// "depth24" and answers 0).
int gl_should_enqueue(void);
// What the direct operations read of the widescreen subsystem. On the
// render thread: the copies the last widescreen-state record carried and
// the classification the record being run carries (taken on the emulation
// thread when it was written, as the GP0 packet then being executed gave
// it); anywhere else the widescreen subsystem's own answers.
int gl_rt_flat_backdrop(void);
int32_t gl_rt_local_viewport_width(void);
int gl_rt_background_tags_active(void);
int gl_rt_classify_primitive(void);
int gl_rt_packet_hud_tagged(void);

// The wide-surface bookkeeping the emulation thread decides with: while the
// render thread runs (not held), the producer-side prediction of what the
// render thread will have after the queued records; otherwise the GL state.
// keys: the key of each existing surface, -1 where none.
struct GlWideMirror {
  int32_t width, inner, selected, keys[4];
};
GlWideMirror gl_rt_wide_state(void);
// 1 while a wide surface is (predicted to be) selected, as above.
int gl_rt_wide_selected(void);

// The FMV-mode flag's road: true when it went into the ring (opcode 30);
// false when the caller stores it directly (not threaded, or the record was
// refused, after an acquire).
bool gl_enqueue_fmv_mode(int flag);
// Tests: the next n ring reservations of the thread-aware entries are
// refused as a full ring would refuse them.
void gl_render_thread_test_refuse_records(int n);
// The thread-aware table (valid while running).
const RendererOps* gl_thread_ops_table(void);

// Ring callbacks.
void gl_execute_queued(void* user, const RingRecordHeader* header, void* payload);
// Runs one record's operation alone: without the frame's cost timing, the
// frame hooks or the frame-generation recorder (a generated frame replays
// recorded records through it, inside a frame that is already measured).
void gl_run_record(const RingRecordHeader* header, void* payload);
void gl_render_thread_context(void* user, int on);
uint64_t gl_render_thread_timer(void* user, uint64_t now_ns);

// Presents while the render thread runs. present_enqueue_frame writes the
// present record of opcode 31 (six arguments of present_display_frame) or
// 32 (four of present_wide_display_frame); false when the ring refused it.
bool present_enqueue_frame(int opcode, int count, const int32_t* arguments);
// Runs a queued present record on the render thread; the present's result.
int present_execute_queued_frame(int opcode, const void* record);
// The present entries' road: true when the present was queued (the caller
// returns); false when the caller presents directly, after an acquire where
// one is needed (host overlays or a shot over the picture, a refused record).
bool gl_present_route(int opcode, int count, const int32_t* arguments, int host_busy);

// Render-thread counters: presents queued, presents skipped by the executor
// because the render thread was behind.
struct GlRenderThreadCounters {
  uint64_t presents, presents_stale;
};
GlRenderThreadCounters gl_render_thread_counters(void);

// Connects the render thread to its neighbours: dynamic resolution's thread
// hooks (state, ring, labelled acquire, clock, idle, swap and producer-wait
// totals), the statistics report's source and the frame-generation schedule
// glue. gl_render_thread_start calls it; calling it again changes nothing.
void gl_render_thread_install_links(void);
// 1 while the executor times frames (dynamic resolution measures the render
// thread, or frame generation is on): every threaded frame end then writes
// a frame-end record.
int gl_render_thread_measuring(void);
