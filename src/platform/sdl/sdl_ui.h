// What the host UI (hotkeys, settings screens, the save-state menu's loops)
// asks of SDL: button message boxes with one injectable hook, the event
// queue with the raw event kept for the mouse filter, events pushed by tests
// and tools, the modifier state, window title, size and fullscreen state,
// gamepad button and axis names, and the video subsystem for a hidden test
// window. No SDL header is needed to use this file.
#pragma once
#include <cstdint>
#include <string>

struct SDL_Window;
union SDL_Event;

// ---- Message boxes ---------------------------------------------------------
struct UiMessageBox {
  const char* title = "";
  const char* text = "";
  const char* const* buttons = nullptr;  // button i gets id i
  int button_count = 0;
  SDL_Window* parent = nullptr;
};
// Shows an information box and waits for the answer: the chosen button's
// id, or -1 when the box was closed or could not be shown.
int sdl_ui_message_box(const UiMessageBox& box);
// While a hook is set it receives every box in place of the screen, and
// its answer is returned (tests script the player's choices). Null removes it.
using UiMessageBoxHook = int (*)(const UiMessageBox& box, void* user);
void sdl_ui_set_message_box_hook(UiMessageBoxHook hook, void* user);

// ---- Events ----------------------------------------------------------------
enum class UiEventType : int32_t { kOther, kQuit, kKeyDown, kKeyUp, kPadAdded, kPadRemoved };
struct UiEvent {
  UiEventType type = UiEventType::kOther;
  uint32_t raw_type = 0;  // SDL's event type number
  int32_t keycode = 0;
  int32_t scancode = 0;
  uint16_t modifiers = 0;
  bool repeat = false;
  int32_t which = 0;  // joystick instance id (removed) or device index (added)
  alignas(8) unsigned char raw[64] = {};  // the SDL event as taken
};
// Takes the next event; false when the queue is empty.
bool sdl_ui_poll_event(UiEvent* out);
const SDL_Event* sdl_ui_raw_event(const UiEvent& event);
// Pushes a key event (window 0 stands for the focused window).
bool sdl_ui_push_key(bool down, int32_t keycode, int32_t scancode, uint16_t modifiers, bool repeat);
bool sdl_ui_push_quit();
// Pushes an event back as it was taken.
bool sdl_ui_push_event(const UiEvent& event);
// Drops every pending event.
void sdl_ui_flush_events();
uint16_t sdl_ui_mod_state();
void sdl_ui_delay(uint32_t ms);
// SDL's last error text ("" when none).
const char* sdl_ui_error();

// ---- Windows ---------------------------------------------------------------
bool sdl_ui_window_size(SDL_Window* window, int* width, int* height);
bool sdl_ui_window_fullscreen(SDL_Window* window);
std::string sdl_ui_window_title(SDL_Window* window);
void sdl_ui_set_window_title(SDL_Window* window, const char* title);
// Video and event subsystems plus a hidden window (tests, tools); null on failure.
SDL_Window* sdl_ui_create_hidden_window(const char* title, int width, int height);
void sdl_ui_destroy_window(SDL_Window* window);

// ---- Gamepad names ---------------------------------------------------------
// SDL's text for a gamepad button 0..25 or axis 0..5 ("a", "leftx"); null
// when it has none.
const char* sdl_ui_pad_button_name(int button);
const char* sdl_ui_pad_axis_name(int axis);
// The name of the gamepad at a joystick device index, or null.
const char* sdl_ui_gamepad_name(int device_index);
