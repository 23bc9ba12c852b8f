// Game controllers, joysticks, keyboard and mouse state through SDL2: the
// input half of the SDL adapter. Callers see plain values and opaque
// handles; no SDL header is needed to use this file.
//
// SDL2 knows 21 game-controller buttons (0..20) and 6 axes (0..5), numbered
// as the input code expects; buttons 21..25 read as released.
// Joysticks are listed by device index (0..count-1, a position in SDL's
// current list that moves when devices come and go); an opened controller
// is identified by its instance id, which stays the same while it is
// plugged in. The two numbers are never mixed up here.
#pragma once
#include <cstdint>

struct SDL_Window;
struct HostEvent;

// An opened game controller.
struct SdlPad;
// A virtual game controller attached for tests and tools.
struct SdlVirtualPad;

constexpr int kSdlPadButtons = 21;
constexpr int kSdlPadAxes = 6;

// The controller subsystems start with sdl_host_init(_subsystem)(kSdlInitGamepad).
// Reads new state from every opened controller (the event pump does this
// too; tests and loops without an event pump call it).
void sdl_pad_update();

// Joystick list.
int sdl_joystick_count();
bool sdl_joystick_is_gamepad(int device_index);
// Instance id of the joystick at device_index, -1 when there is none.
int32_t sdl_joystick_instance(int device_index);
// GUID text (32 lower-case hexadecimal digits) into a 40-byte buffer;
// empty for a bad index.
void sdl_joystick_guid_text(int device_index, char out[40]);
// The gamepad name of the joystick at device_index (before it is opened;
// sdl_pad_name answers for an opened one), or null.
const char* sdl_joystick_name(int device_index);

// Opens the controller at device_index (null on failure).
SdlPad* sdl_pad_open(int device_index);
void sdl_pad_close(SdlPad* pad);
int32_t sdl_pad_instance(SdlPad* pad);  // -1 for null
void sdl_pad_guid_text(SdlPad* pad, char out[40]);
// The controller's name, or null.
const char* sdl_pad_name(SdlPad* pad);
bool sdl_pad_connected(SdlPad* pad);
// 0 when the rumble request was taken, -1 when refused.
int sdl_pad_rumble(SdlPad* pad, uint16_t low, uint16_t high, uint32_t duration_ms);
// Held state of a button 0..25 (always false above 20 and for null).
bool sdl_pad_button(SdlPad* pad, int button);
// Axis value: sticks -32768..32767, triggers 0..32767; 0 for null.
int16_t sdl_pad_axis(SdlPad* pad, int axis);
bool sdl_pad_has_axis(SdlPad* pad, int axis);
// SDL's button and axis names ("a", "leftx", ...): the number, or -1.
int sdl_pad_button_from_name(const char* name);
int sdl_pad_axis_from_name(const char* name);
// And back: the name of a button 0..20 or axis 0..5, null when SDL has none.
const char* sdl_pad_button_name(int button);
const char* sdl_pad_axis_name(int axis);

// Keyboard: SDL's scancode-indexed state array (count entries, at least
// 512), or the stand-in array installed below.
const uint8_t* sdl_keyboard_state(int* count);
// Replaces SDL's keyboard state with a caller's 512-byte array (null puts
// SDL's back). For tests and replays that drive the keyboard directly.
void sdl_keyboard_state_override(const uint8_t* state512);

// Mouse buttons (bit n-1 for button n, 1 left, 2 middle, 3 right) over the
// window with focus, and of the whole desktop. A caller's override (a mask
// below 0 removes it) stands for both.
uint32_t sdl_mouse_buttons();
uint32_t sdl_global_mouse_buttons();
void sdl_mouse_buttons_override(int32_t mask);

// Relative mouse mode on or off for the window; true when SDL took it.
bool sdl_window_relative_mouse(SDL_Window* window, bool on);

// A keyboard, mouse or window event (as sdl_host_poll_event took it)
// reduced to what the mouse policy needs.
struct SdlInputEvent {
  enum Kind : int32_t {
    kOther = 0,
    kKeyDown,
    kKeyUp,
    kButtonDown,
    kButtonUp,
    kMotion,
    kWindowHidden,
    kWindowMinimized,
    kWindowFocusLost
  };
  int32_t kind;
  bool for_window;      // the event names the given window
  bool real_mouse;      // mouse event from a mouse (not touch)
  bool repeat;          // key repeat
  int32_t scancode;     // keys
  int32_t button;       // mouse buttons 1..5
  double dx, dy;        // relative motion
  uint32_t age_ms;      // how long ago SDL stamped the event
};
// Reduces an event against window (may be null: for_window stays false).
void sdl_input_event_decode(const HostEvent& event, SDL_Window* window, SdlInputEvent* out);

// Virtual controllers: a standard game controller (21 buttons, 6 axes)
// with the given name and USB ids. Null on failure.
SdlVirtualPad* sdl_virtual_pad_attach(const char* name, uint16_t vendor, uint16_t product);
// Unplugs and frees it.
void sdl_virtual_pad_detach(SdlVirtualPad* pad);
int32_t sdl_virtual_pad_instance(SdlVirtualPad* pad);
void sdl_virtual_pad_set_button(SdlVirtualPad* pad, int button, bool down);
void sdl_virtual_pad_set_axis(SdlVirtualPad* pad, int axis, int16_t value);
// The last rumble request the device received and how many it received.
void sdl_virtual_pad_rumble(SdlVirtualPad* pad, uint16_t* low, uint16_t* high, uint32_t* count);
