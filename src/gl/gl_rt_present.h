// Present thread: takes the blit to the window and the buffer swap away
// from the thread that renders. The renderer draws each frame into one of 2
// to 4 swap slots; a submit queues the slot for the present thread and
// hands back the next free one. The generic part below knows no OpenGL; the
// GL part (slot framebuffers, the shared context, the redirect of
// framebuffer 0) is declared after it.
#pragma once
#include <cstdint>

extern "C" {

struct PresentThreadConfig {
  int32_t slots;                                             // 2..4
  int (*init)(void* user, int on);                           // required; on = 1 at start, 0 at exit
  uint64_t (*present)(void* user, int slot, uint64_t value);  // required; the slot keeps the result
  void (*release)(void* user, uint64_t result);              // optional
  void* user;
};

struct PresentThreadStats {
  uint64_t submits, presents, waits, wait_ns, swap_ns_total, swap_ns_max;
  int32_t slots, queued_high;
};

int present_thread_start(const PresentThreadConfig* config);
void present_thread_stop(void);
int present_thread_active(void);
int present_thread_current_slot(void);
// Queues the rendering slot with value and returns the next slot to render
// into (-1 when not active); old_result receives the new slot's kept result.
int present_thread_submit(uint64_t value, uint64_t* old_result, uint64_t* wait_ns);
void present_thread_wait_idle(void);
void present_thread_get_stats(PresentThreadStats* out);
}

// ---- OpenGL part ----------------------------------------------------------------
// Starts the present thread for the renderer's window when it was requested
// (present_thread_configure) and sync objects exist; prints why not
// otherwise. 1 when it runs afterwards.
int gl_present_thread_start(void);
// Stops the present thread and deletes the slot objects and the shared
// context; the main context is current on the calling thread afterwards.
void gl_present_thread_stop(void);
struct SDL_Window;
// The window the rendering context is made current on: a hidden anchor
// while the present thread owns the real window, else the real window.
SDL_Window* gl_present_render_window(void);
// 1 while the GL present thread is on.
int gl_present_thread_on(void);
// The current slot's framebuffer (created or resized to the window); 0 when
// the present thread is off.
unsigned gl_present_slot_fbo(void);
// The producer's swap while the present thread is on: fence, submit, wait on
// the slot's previous present. False when the present thread is off (the
// caller swaps the window itself).
bool gl_present_thread_swap(void);
// The swap interval of the window: applied by the present thread before its
// next swap (set_swap_interval forwards every change here).
void gl_present_thread_set_swap_interval(int interval);
// Times one swap of the present path (whichever thread swaps or submits):
// the time joins the swap-time total that frame cost timing leaves out of a
// frame's CPU time; when the swap is done a scale switch that waited for the
// present runs (dynamic resolution).
struct GlSwapTimer {
  GlSwapTimer();
  ~GlSwapTimer();
  GlSwapTimer(const GlSwapTimer&) = delete;
  GlSwapTimer& operator=(const GlSwapTimer&) = delete;
  uint64_t start;
};
// Swap-time total (ns) and swaps timed since the program started.
uint64_t gl_swap_ns_total(void);
uint64_t gl_swap_count(void);
// The request of present_thread_configure: on/off and the slot count.
void gl_present_thread_request(int requested, int slots);
// The stored request (enabled 0/1, slots 2..4).
void gl_present_thread_requested(int* requested, int* slots);
// Tests: slot framebuffers report incomplete (1) or as the driver says (0).
void gl_present_thread_test_refuse_slots(int refuse);
