// What dynamic resolution, frame generation and the frame-cost timing need
// of the render thread and the present path, installed by them at start-up
// (every entry may stay null: no render thread, direct GL on the caller).
#pragma once
#include <cstddef>
#include <cstdint>

struct RenderThreadStats;
struct RenderThreadSyncEntry;
struct PresentThreadStats;

struct DynresThreadHooks {
  int (*running)(void);            // GL render-thread state (0 off, 1 running)
  int (*on_render_thread)(void);   // the caller is the render thread
  int (*sync_held)(void);          // the caller holds the context after an acquire
  void* (*ring_alloc)(int16_t opcode, uint16_t flags, uint32_t payload_bytes);
  void (*ring_commit)(void);
  void (*sync)(const char* label); // the labelled acquire
  uint64_t (*clock_ns)(void);      // render-thread clock
  uint64_t (*idle_ns)(void);       // render-thread idle total
  uint64_t (*swap_ns)(void);       // swap-time total of the present path
  uint64_t (*producer_wait_ns)(void);  // back-pressure plus ring-full time
  int (*render_pass_active)(void); // a render pass is drawing (scale switches wait)
};

// Copies the hooks (null clears them all).
void dynres_set_thread_hooks(const DynresThreadHooks* hooks);
const DynresThreadHooks& dynres_thread_hooks(void);
// Render thread running, the caller not on it and not holding the context.
bool dynres_threaded_caller(void);
// The sync-when-threaded step of the GL entries.
void dynres_sync_if_threaded(const char* label);
uint64_t dynres_clock_ns(void);

// Appends printf pieces to a buffer; len counts as snprintf does (the text
// is cut at size - 1), negative after a failed piece.
struct DynresText {
  char* buf;
  size_t size;
  int len = 0;
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};
