// Mouse policy: a mod may turn the mouse into pad 1's right stick. While
// the player holds the left button over the game window the host captures
// the mouse (relative mode), forwards the motion to the policy and lets it
// write port 0's right-stick bytes each frame; an optional hold control
// (right button or left Alt) runs a second mode while held. Capture ends as
// soon as any condition for it fails. Nothing registers a policy yet, so
// the host-facing entries only keep the click latches of the keyboard binds.
#pragma once
#include <cstdint>

struct SDL_Window;
struct HostEvent;
struct SdlInputEvent;

struct MousePolicyEvent {
  uint32_t struct_size;  // 32
  uint32_t type;         // 0 dropped, 1 capture started, 2 motion, 3 hold started, 4 hold ended
  uint64_t timestamp;    // nanoseconds, 0 when not given
  double dx, dy;
};
static_assert(sizeof(MousePolicyEvent) == 32);

struct MousePolicyAnalog {
  uint32_t struct_size;  // 16
  uint32_t active;       // 0 or 1
  uint32_t x, y;
};
static_assert(sizeof(MousePolicyAnalog) == 16);

struct LocalMousePolicy {
  uint32_t struct_size;  // 32
  uint32_t hold_mode;    // 0 none, 1 right mouse button, 2 left Alt
  int (*allow)(uint32_t buttons);
  void (*event)(const MousePolicyEvent* event);
  int (*analog)(uint64_t now_ns, MousePolicyAnalog* analog);
};
static_assert(sizeof(LocalMousePolicy) == 32);

// What the policy code asks of the host. The defaults use SDL (relative
// mouse mode, keyboard focus), the keyboard-bind latches, the on-screen
// toast and the monotonic clock; tests put their own in place.
struct MouseHostHooks {
  void* user;
  bool (*set_capture)(void* user, SDL_Window* window, bool on);
  void (*latch)(void* user, int control);  // 1..5 mouse buttons, 6 Escape, 7 left Alt
  void (*notify)(void* user, const char* text);
  bool (*window_focused)(void* user, SDL_Window* window);
  uint64_t (*now_ns)(void* user);
};
// Null restores the defaults.
void input_mouse_set_host_hooks(const MouseHostHooks* hooks);

bool input_mouse_register_policy(const LocalMousePolicy* policy);
void input_mouse_reset();
bool input_mouse_policy_active();
void input_mouse_release();
void input_mouse_update(SDL_Window* window, bool host_idle);
// True when the event is consumed (kept from the game and the hotkeys).
bool input_mouse_filter_event(const HostEvent& event);
// The same for an event already decoded, stamped t_ns on the clock of the
// host hooks.
bool input_mouse_handle_event(const SdlInputEvent& event, uint64_t t_ns);
// Provider slot 7 of the pad read: may rewrite the right-stick bytes.
void input_mouse_provider_event(int valid, int type, uint16_t buttons, uint8_t* right_x, uint8_t* right_y);
