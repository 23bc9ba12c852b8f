/*
 * Serves message boxes, the event queue, and window and gamepad-name queries through thin wrappers
 * over SDL. A polled event travels twice in a UiEvent: decoded into fields, and as SDL's bytes in
 * raw. sdl_ui_push_event queues the raw bytes again, so changing a decoded field does not change
 * what is pushed. The hook and its user pointer are shared by the file and replace the screen for
 * message boxes while set.
 */
#include "platform/sdl/sdl_ui.h"

#include <SDL.h>

#include <cstring>
#include <vector>

// Events are copied whole into and out of raw, so an SDL_Event larger than that array would
// overrun it.
static_assert(sizeof(SDL_Event) <= sizeof(UiEvent::raw));

namespace {

UiMessageBoxHook g_box_hook = nullptr;
void* g_box_user = nullptr;

}  // namespace

int sdl_ui_message_box(const UiMessageBox& box) {
  if (g_box_hook) return g_box_hook(box, g_box_user);
  // A negative count would convert to a huge vector size, so it is taken as no buttons.
  std::vector<SDL_MessageBoxButtonData> buttons(box.button_count > 0 ? box.button_count : 0);
  // The flags of 0 bind no button to Return or Escape; the id is the button's index.
  for (int i = 0; i < box.button_count; ++i) buttons[i] = SDL_MessageBoxButtonData{0, i, box.buttons[i]};
  SDL_MessageBoxData data{};
  data.flags = SDL_MESSAGEBOX_INFORMATION;
  data.window = box.parent;
  data.title = box.title ? box.title : "";
  data.message = box.text ? box.text : "";
  data.numbuttons = box.button_count;
  data.buttons = buttons.data();
  data.colorScheme = nullptr;
  // Starts as no choice, so an id that was not filled in cannot pass for button 0.
  int id = -1;
  if (SDL_ShowMessageBox(&data, &id) != 0) return -1;
  return id;
}

void sdl_ui_set_message_box_hook(UiMessageBoxHook hook, void* user) {
  g_box_hook = hook;
  g_box_user = user;
}

bool sdl_ui_poll_event(UiEvent* out) {
  SDL_Event e;
  if (!SDL_PollEvent(&e)) return false;
  *out = UiEvent{};
  std::memcpy(out->raw, &e, sizeof e);
  out->raw_type = e.type;
  switch (e.type) {
    case SDL_QUIT: out->type = UiEventType::kQuit; break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      out->type = e.type == SDL_KEYDOWN ? UiEventType::kKeyDown : UiEventType::kKeyUp;
      out->keycode = e.key.keysym.sym;
      out->scancode = e.key.keysym.scancode;
      out->modifiers = e.key.keysym.mod;
      out->repeat = e.key.repeat != 0;
      break;
    case SDL_CONTROLLERDEVICEADDED:
      out->type = UiEventType::kPadAdded;
      out->which = e.cdevice.which;
      break;
    case SDL_CONTROLLERDEVICEREMOVED:
      out->type = UiEventType::kPadRemoved;
      out->which = e.cdevice.which;
      break;
    // Other events still return true, as kOther with raw filled, so a loop on the result does not
    // stop before the queue is empty.
    default: break;
  }
  return true;
}

// A view into the event's own bytes, valid only as long as the UiEvent lives; the alignment of raw
// makes the cast usable.
const SDL_Event* sdl_ui_raw_event(const UiEvent& event) { return reinterpret_cast<const SDL_Event*>(event.raw); }

bool sdl_ui_push_key(bool down, int32_t keycode, int32_t scancode, uint16_t modifiers, bool repeat) {
  SDL_Event e{};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.key.repeat = repeat ? 1 : 0;
  e.key.keysym.sym = keycode;
  e.key.keysym.scancode = static_cast<SDL_Scancode>(scancode);
  e.key.keysym.mod = modifiers;
  e.key.timestamp = SDL_GetTicks();
  // SDL returns 1 when the event was queued, 0 when a filter dropped it and a negative number on
  // error; the last two both give false.
  return SDL_PushEvent(&e) == 1;
}

bool sdl_ui_push_quit() {
  SDL_Event e{};
  e.type = SDL_QUIT;
  e.quit.timestamp = SDL_GetTicks();
  return SDL_PushEvent(&e) == 1;
}

bool sdl_ui_push_event(const UiEvent& event) {
  SDL_Event e;
  std::memcpy(&e, event.raw, sizeof e);
  return SDL_PushEvent(&e) == 1;
}

void sdl_ui_flush_events() {
  if (SDL_WasInit(SDL_INIT_EVENTS)) SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
}

uint16_t sdl_ui_mod_state() { return static_cast<uint16_t>(SDL_GetModState()); }
void sdl_ui_delay(uint32_t ms) { SDL_Delay(ms); }
const char* sdl_ui_error() { return SDL_GetError(); }

bool sdl_ui_window_size(SDL_Window* window, int* width, int* height) {
  int w = 0, h = 0;
  if (window) SDL_GetWindowSize(window, &w, &h);
  if (width) *width = w;
  if (height) *height = h;
  return window != nullptr;
}

bool sdl_ui_window_fullscreen(SDL_Window* window) {
  // SDL's desktop fullscreen flag contains this bit too, so both kinds of fullscreen count.
  return window && (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) != 0;
}

std::string sdl_ui_window_title(SDL_Window* window) {
  const char* t = window ? SDL_GetWindowTitle(window) : nullptr;
  return t ? t : "";
}

void sdl_ui_set_window_title(SDL_Window* window, const char* title) {
  if (window) SDL_SetWindowTitle(window, title ? title : "");
}

SDL_Window* sdl_ui_create_hidden_window(const char* title, int width, int height) {
  // SDL counts subsystem starts, so this also works when video is already running.
  if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return nullptr;
  return SDL_CreateWindow(title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width, height, SDL_WINDOW_HIDDEN);
}

void sdl_ui_destroy_window(SDL_Window* window) {
  if (window) SDL_DestroyWindow(window);
}

const char* sdl_ui_pad_button_name(int button) {
  if (button < 0 || button >= SDL_CONTROLLER_BUTTON_MAX) return nullptr;
  return SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(button));
}

const char* sdl_ui_pad_axis_name(int axis) {
  if (axis < 0 || axis >= SDL_CONTROLLER_AXIS_MAX) return nullptr;
  return SDL_GameControllerGetStringForAxis(static_cast<SDL_GameControllerAxis>(axis));
}

// Reads the name from the device list without opening the controller; a joystick without a
// controller mapping gives null.
const char* sdl_ui_gamepad_name(int device_index) {
  if (!SDL_WasInit(SDL_INIT_GAMECONTROLLER) || device_index < 0 || device_index >= SDL_NumJoysticks()) return nullptr;
  return SDL_GameControllerNameForIndex(device_index);
}
