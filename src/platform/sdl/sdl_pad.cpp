/*
 * Puts SDL2's controller, joystick, keyboard and mouse calls behind plain values, checking handles
 * and device indexes before SDL sees them. A device index serves for listing and opening; after
 * that the SdlPad handle, which is the SDL_GameController pointer under another type, carries the
 * calls. Keyboard and mouse reads consult two overrides shared by the file before they turn to
 * SDL. Virtual pads join SDL's own joystick list, so the same functions list and open them like
 * plugged-in ones, and their rumble comes back through a callback.
 */
#include "platform/sdl/sdl_pad.h"

#include "platform/sdl/sdl_host.h"

#include <SDL.h>

#include <cstring>

namespace {

SDL_GameController* gc(SdlPad* pad) { return reinterpret_cast<SDL_GameController*>(pad); }

const uint8_t* g_key_override = nullptr;
// -1 means no override. 0 is a real mask with no button held, so the readers test for >= 0 and not
// for nonzero.
int32_t g_mouse_override = -1;

}  // namespace

// SDL keeps this object's address as the rumble callback's userdata, so it must stay in place
// until the device is detached.
struct SdlVirtualPad {
  SDL_Joystick* joystick = nullptr;
  int32_t instance = -1;
  uint16_t low = 0, high = 0;
  uint32_t rumbles = 0;
};

void sdl_pad_update() {
  if (SDL_WasInit(SDL_INIT_GAMECONTROLLER)) SDL_GameControllerUpdate();
}

// Gives 0 while the joystick subsystem is down, which makes every index fail the range checks
// built on this count.
int sdl_joystick_count() { return SDL_WasInit(SDL_INIT_JOYSTICK) ? SDL_NumJoysticks() : 0; }

bool sdl_joystick_is_gamepad(int device_index) {
  return device_index >= 0 && device_index < sdl_joystick_count() && SDL_IsGameController(device_index);
}

int32_t sdl_joystick_instance(int device_index) {
  if (device_index < 0 || device_index >= sdl_joystick_count()) return -1;
  return SDL_JoystickGetDeviceInstanceID(device_index);
}

void sdl_joystick_guid_text(int device_index, char out[40]) {
  // Ended first, so that a bad index leaves an empty string and not the caller's old bytes.
  out[0] = 0;
  if (device_index < 0 || device_index >= sdl_joystick_count()) return;
  SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(device_index), out, 40);
}

const char* sdl_joystick_name(int device_index) {
  if (!SDL_WasInit(SDL_INIT_GAMECONTROLLER) || device_index < 0 || device_index >= SDL_NumJoysticks()) return nullptr;
  return SDL_GameControllerNameForIndex(device_index);
}

SdlPad* sdl_pad_open(int device_index) {
  if (device_index < 0 || device_index >= sdl_joystick_count()) return nullptr;
  // SDL counts opens: opening the same controller again returns the same pointer, so each
  // successful open needs its own sdl_pad_close.
  return reinterpret_cast<SdlPad*>(SDL_GameControllerOpen(device_index));
}

void sdl_pad_close(SdlPad* pad) {
  if (pad) SDL_GameControllerClose(gc(pad));
}

int32_t sdl_pad_instance(SdlPad* pad) {
  if (!pad) return -1;
  SDL_Joystick* js = SDL_GameControllerGetJoystick(gc(pad));
  return js ? SDL_JoystickInstanceID(js) : -1;
}

void sdl_pad_guid_text(SdlPad* pad, char out[40]) {
  out[0] = 0;
  SDL_Joystick* js = pad ? SDL_GameControllerGetJoystick(gc(pad)) : nullptr;
  if (js) SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(js), out, 40);
}

const char* sdl_pad_name(SdlPad* pad) { return pad ? SDL_GameControllerName(gc(pad)) : nullptr; }

bool sdl_pad_connected(SdlPad* pad) { return pad && SDL_GameControllerGetAttached(gc(pad)); }

int sdl_pad_rumble(SdlPad* pad, uint16_t low, uint16_t high, uint32_t duration_ms) {
  if (!pad) return -1;
  return SDL_GameControllerRumble(gc(pad), low, high, duration_ms) == 0 ? 0 : -1;
}

bool sdl_pad_button(SdlPad* pad, int button) {
  if (!pad || button < 0 || button >= kSdlPadButtons) return false;
  return SDL_GameControllerGetButton(gc(pad), static_cast<SDL_GameControllerButton>(button)) != 0;
}

int16_t sdl_pad_axis(SdlPad* pad, int axis) {
  if (!pad || axis < 0 || axis >= kSdlPadAxes) return 0;
  return SDL_GameControllerGetAxis(gc(pad), static_cast<SDL_GameControllerAxis>(axis));
}

bool sdl_pad_has_axis(SdlPad* pad, int axis) {
  if (!pad || axis < 0 || axis >= kSdlPadAxes) return false;
  return SDL_GameControllerHasAxis(gc(pad), static_cast<SDL_GameControllerAxis>(axis));
}

int sdl_pad_button_from_name(const char* name) {
  if (!name) return -1;
  const int b = SDL_GameControllerGetButtonFromString(name);
  // SDL answers an unknown name with a negative number. The upper bound also refuses a button that
  // sdl_pad_button would not read.
  return b >= 0 && b < kSdlPadButtons ? b : -1;
}

int sdl_pad_axis_from_name(const char* name) {
  if (!name) return -1;
  const int a = SDL_GameControllerGetAxisFromString(name);
  return a >= 0 && a < kSdlPadAxes ? a : -1;
}

const char* sdl_pad_button_name(int button) {
  if (button < 0 || button >= SDL_CONTROLLER_BUTTON_MAX) return nullptr;
  return SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(button));
}

const char* sdl_pad_axis_name(int axis) {
  if (axis < 0 || axis >= SDL_CONTROLLER_AXIS_MAX) return nullptr;
  return SDL_GameControllerGetStringForAxis(static_cast<SDL_GameControllerAxis>(axis));
}

const uint8_t* sdl_keyboard_state(int* count) {
  if (g_key_override) {
    // No length comes with the override pointer, so the caller's array must hold at least 512
    // bytes.
    if (count) *count = 512;
    return g_key_override;
  }
  int n = 0;
  const uint8_t* s = SDL_GetKeyboardState(&n);
  if (count) *count = n;
  return s;
}

// Keeps the pointer and copies nothing: later writes to the array show in the next read, and it
// must outlive the override.
void sdl_keyboard_state_override(const uint8_t* state512) { g_key_override = state512; }

uint32_t sdl_mouse_buttons() {
  if (g_mouse_override >= 0) return static_cast<uint32_t>(g_mouse_override);
  return SDL_WasInit(SDL_INIT_VIDEO) ? SDL_GetMouseState(nullptr, nullptr) : 0;
}

uint32_t sdl_global_mouse_buttons() {
  if (g_mouse_override >= 0) return static_cast<uint32_t>(g_mouse_override);
  return SDL_WasInit(SDL_INIT_VIDEO) ? SDL_GetGlobalMouseState(nullptr, nullptr) : 0;
}

void sdl_mouse_buttons_override(int32_t mask) { g_mouse_override = mask < 0 ? -1 : mask; }

// Without a window SDL is not called: a request for off reports success, a request for on reports
// failure.
bool sdl_window_relative_mouse(SDL_Window* window, bool on) {
  // SDL2's relative mode belongs to the mouse, not to one window: it acts
  // on the window with the mouse focus.
  if (!window) return !on;
  return SDL_SetRelativeMouseMode(on ? SDL_TRUE : SDL_FALSE) == 0;
}

void sdl_input_event_decode(const HostEvent& e, SDL_Window* window, SdlInputEvent* out) {
  std::memset(out, 0, sizeof *out);
  const uint32_t wid = window ? SDL_GetWindowID(window) : 0;
  // The null test matters because wid is 0 without a window and would match an event whose
  // window_id is 0.
  out->for_window = window && e.window_id == wid;
  const uint32_t now = SDL_GetTicks();
  // With 32-bit stamps the unsigned difference survives the wrap of the tick counter: stamp
  // 0xFFFFFFF0 and now 0x10 give 32 ms. A difference in the upper half means the stamp lies ahead
  // of now (stamp 105, now 100 gives 0xFFFFFFFB) and counts as age 0.
  out->age_ms = now - e.timestamp < 0x80000000u ? now - e.timestamp : 0;
  switch (e.type) {
    case HostEventType::kKeyDown:
    case HostEventType::kKeyUp:
      out->kind = e.type == HostEventType::kKeyDown ? SdlInputEvent::kKeyDown : SdlInputEvent::kKeyUp;
      out->repeat = e.repeat;
      out->scancode = e.scancode;
      break;
    case HostEventType::kMouseButtonDown:
    case HostEventType::kMouseButtonUp:
      out->kind = e.type == HostEventType::kMouseButtonDown ? SdlInputEvent::kButtonDown : SdlInputEvent::kButtonUp;
      out->real_mouse = !e.touch;
      out->button = e.button;
      break;
    case HostEventType::kMouseMotion:
      out->kind = SdlInputEvent::kMotion;
      out->real_mouse = !e.touch;
      out->dx = e.xrel;
      out->dy = e.yrel;
      break;
    case HostEventType::kWindowHidden: out->kind = SdlInputEvent::kWindowHidden; break;
    case HostEventType::kWindowMinimized: out->kind = SdlInputEvent::kWindowMinimized; break;
    case HostEventType::kWindowFocusLost: out->kind = SdlInputEvent::kWindowFocusLost; break;
    // Undoes the window match made above, so an event of another type is not taken as the
    // window's; kind stays kOther from the memset.
    default: out->for_window = false; break;
  }
}

namespace {
// SDL calls this with the device's userdata. Returning 0 marks the request as taken, which
// sdl_pad_rumble then reports as 0.
int SDLCALL virtual_rumble(void* user, Uint16 low, Uint16 high) {
  auto* v = static_cast<SdlVirtualPad*>(user);
  v->low = low;
  v->high = high;
  ++v->rumbles;
  return 0;
}
}  // namespace

SdlVirtualPad* sdl_virtual_pad_attach(const char* name, uint16_t vendor, uint16_t product) {
  auto* v = new SdlVirtualPad;
  SDL_VirtualJoystickDesc desc;
  SDL_zero(desc);
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = SDL_CONTROLLER_AXIS_MAX;
  desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  desc.vendor_id = vendor;
  desc.product_id = product;
  // One bit for each button or axis present: 21 buttons give 0x1FFFFF and, below, 6 axes give
  // 0x3F.
  desc.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
  desc.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
  desc.name = name;
  desc.userdata = v;
  desc.Rumble = virtual_rumble;
  const int index = SDL_JoystickAttachVirtualEx(&desc);
  if (index < 0) {
    delete v;
    return nullptr;
  }
  v->joystick = SDL_JoystickOpen(index);
  if (!v->joystick) {
    // The device is already in SDL's list and refers to v, so it has to be detached before v is
    // deleted.
    SDL_JoystickDetachVirtual(index);
    delete v;
    return nullptr;
  }
  // The index from the attach can shift when devices come and go, so the instance id is kept to
  // find this device again.
  v->instance = SDL_JoystickInstanceID(v->joystick);
  return v;
}

// SDL detaches by device index, so the saved instance id is first looked up in the current list. v
// is deleted last, because the device holds it as rumble userdata until it is gone.
void sdl_virtual_pad_detach(SdlVirtualPad* v) {
  if (!v) return;
  SDL_JoystickClose(v->joystick);
  for (int i = 0; i < SDL_NumJoysticks(); ++i)
    if (SDL_JoystickGetDeviceInstanceID(i) == v->instance) {
      SDL_JoystickDetachVirtual(i);
      break;
    }
  // Opened controllers notice the removal at the next update.
  sdl_pad_update();
  delete v;
}

int32_t sdl_virtual_pad_instance(SdlVirtualPad* v) { return v ? v->instance : -1; }

// Sets the state on the virtual device; an opened controller shows it after the next
// sdl_pad_update or event pump. The same holds for axes.
void sdl_virtual_pad_set_button(SdlVirtualPad* v, int button, bool down) {
  if (v) SDL_JoystickSetVirtualButton(v->joystick, button, down ? SDL_PRESSED : SDL_RELEASED);
}

void sdl_virtual_pad_set_axis(SdlVirtualPad* v, int axis, int16_t value) {
  if (v) SDL_JoystickSetVirtualAxis(v->joystick, axis, value);
}

void sdl_virtual_pad_rumble(SdlVirtualPad* v, uint16_t* low, uint16_t* high, uint32_t* count) {
  // Each output pointer may be null, and a null pad reads as no rumble and a count of 0.
  if (low) *low = v ? v->low : 0;
  if (high) *high = v ? v->high : 0;
  if (count) *count = v ? v->rumbles : 0;
}
