// SDL2 behind the adapter's one convention (see sdl_host.h).
#include "platform/sdl/sdl_host.h"
#include "platform/file_chooser.h"

#include <SDL.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/dynlib.h"

namespace {

// Wraps SDL2 in plain functions that take and return this adapter's own flags, events and structs,
// so callers need no SDL headers. Calls translate their arguments, guard null handles, and turn
// SDL's mixed result codes into true, a handle or an id. Events are copied field by field out of
// SDL's union when polled and rebuilt into it when pushed. Message boxes are the one part with
// real state: a fork handler, a shared page holding the box process's pid and a few globals let
// another thread close a box while the showing thread waits in SDL.
Uint32 to_sdl_init(uint32_t s) {
  Uint32 out = 0;
  if (s & kSdlInitVideo) out |= SDL_INIT_VIDEO;
  if (s & kSdlInitAudio) out |= SDL_INIT_AUDIO;
  if (s & kSdlInitGamepad) out |= SDL_INIT_GAMECONTROLLER | SDL_INIT_JOYSTICK | SDL_INIT_EVENTS;
  return out;
}

// kSdlWindowFullscreen has no line here, so passing it when a window is created has no effect;
// fullscreen is entered through sdl_host_set_window_fullscreen.
Uint32 to_sdl_window(uint32_t f) {
  Uint32 out = 0;
  if (f & kSdlWindowOpenGl) out |= SDL_WINDOW_OPENGL;
  if (f & kSdlWindowHidden) out |= SDL_WINDOW_HIDDEN;
  if (f & kSdlWindowResizable) out |= SDL_WINDOW_RESIZABLE;
  if (f & kSdlWindowHighDensity) out |= SDL_WINDOW_ALLOW_HIGHDPI;
  return out;
}

// Null means boxes go to the screen. The data pointer is handed back to the hook as it came and is
// never freed here.
HostMessageBoxHook g_box_hook = nullptr;
void* g_box_hook_data = nullptr;

// Called before the SDL start-up call in both start functions, so the hint already holds when the
// joystick code comes up. Requests without the gamepad bit leave the hint alone.
void background_pads(uint32_t subsystems) {
  if (subsystems & kSdlInitGamepad) SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
}

}  // namespace

bool sdl_host_init(uint32_t subsystems) {
  const Uint32 want = to_sdl_init(subsystems);
  // SDL counts starts per subsystem, so returning early keeps a repeated call from raising the
  // counts. If only part of the request runs, SDL_Init gets the whole mask. A request that maps to
  // 0 also ends here with true, since 0 & 0 == 0.
  if ((SDL_WasInit(want) & want) == want) return true;
  background_pads(subsystems);
  return SDL_Init(want) == 0;
}

namespace {

// ALSA prints its own lines on stderr for every device it cannot find (a
// machine without a sound card gives a dozen); the program says itself
// what the player needs to know (the caller reports a device that does not
// open). SDL loads the same library, so its handler is set here first.
void alsa_quiet(const char*, int, const char*, int, const char*, ...) {}

// The handler is a setting of the ALSA library for the whole process, so one attempt is enough; a
// failed one is not repeated.
void quiet_alsa_errors() {
  static DynamicLibrary alsa;  // kept loaded: the handler lives in it
  static std::once_flag once;
  std::call_once(once, [] {
    if (!alsa.open("libasound.so.2", nullptr)) return;  // no ALSA here: nothing to quieten
    using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
    // The symbol is looked up at run time, so the program needs no link to ALSA. A library without
    // it leaves the messages as they are.
    if (auto set = alsa.function<int (*)(Handler)>("snd_lib_error_set_handler")) set(alsa_quiet);
  });
}

}  // namespace

bool sdl_host_init_subsystem(uint32_t subsystems) {
  background_pads(subsystems);
  // Has to come before SDL_InitSubSystem, because the search for audio devices during start-up is
  // what makes ALSA print.
  if (subsystems & kSdlInitAudio) quiet_alsa_errors();
  return SDL_InitSubSystem(to_sdl_init(subsystems)) == 0;
}

bool sdl_host_was_init(uint32_t subsystems) {
  const Uint32 want = to_sdl_init(subsystems);
  // The test for 0 matters: SDL_WasInit(0) reports all running subsystems, and masking that with 0
  // would otherwise make an empty request look satisfied.
  return want != 0 && (SDL_WasInit(want) & want) == want;
}

void sdl_host_quit_subsystem(uint32_t subsystems) { SDL_QuitSubSystem(to_sdl_init(subsystems)); }
void sdl_host_quit(void) { SDL_Quit(); }
// SDL keeps the last message after later calls succeed, so the text says something about a call
// only when that call has just failed.
const char* sdl_host_error(void) { return SDL_GetError(); }

bool sdl_host_set_hint(const char* name, const char* value, bool override_priority) {
  // At normal priority SDL refuses the value when an environment variable of that name is set, and
  // this returns false.
  return SDL_SetHintWithPriority(name, value, override_priority ? SDL_HINT_OVERRIDE : SDL_HINT_NORMAL) == SDL_TRUE;
}

const char* sdl_host_get_hint(const char* name) { return SDL_GetHint(name); }
const char* sdl_host_video_driver(void) { return SDL_GetCurrentVideoDriver(); }
// 64-bit, so it does not wrap as the 32-bit HostEvent::timestamp does after about 49 days. Widen
// and allow for the wrap before comparing the two.
uint64_t sdl_host_ticks_ms(void) { return SDL_GetTicks64(); }
void sdl_host_delay(uint32_t ms) { SDL_Delay(ms); }
// Only differences mean something: divide by sdl_host_perf_frequency for seconds. With a frequency
// of 1000000000, a difference of 500000 is 0.5 ms.
uint64_t sdl_host_perf_counter(void) { return SDL_GetPerformanceCounter(); }
uint64_t sdl_host_perf_frequency(void) { return SDL_GetPerformanceFrequency(); }

const char* sdl_host_base_path(void) {
  // SDL allocates a new string for each SDL_GetBasePath call; the static asks once, on first use.
  // Callers share the pointer and must not free it. A null answer is kept as well and not asked
  // for again.
  static char* path = SDL_GetBasePath();  // kept for the process
  return path;
}

// ---- Windows ----------------------------------------------------------------

SDL_Window* sdl_host_create_window(const char* title, int width, int height, uint32_t flags) {
  return SDL_CreateWindow(title ? title : "", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height,
                          to_sdl_window(flags));
}

void sdl_host_destroy_window(SDL_Window* window) {
  if (window) SDL_DestroyWindow(window);
}

uint32_t sdl_host_window_flags(SDL_Window* window) {
  if (!window) return 0;
  const Uint32 f = SDL_GetWindowFlags(window);
  uint32_t out = 0;
  if (f & SDL_WINDOW_OPENGL) out |= kSdlWindowOpenGl;
  if (f & SDL_WINDOW_HIDDEN) out |= kSdlWindowHidden;
  if (f & SDL_WINDOW_RESIZABLE) out |= kSdlWindowResizable;
  if (f & SDL_WINDOW_ALLOW_HIGHDPI) out |= kSdlWindowHighDensity;
  // SDL's desktop fullscreen value contains the SDL_WINDOW_FULLSCREEN bit, so this one test
  // catches both kinds of fullscreen.
  if (f & SDL_WINDOW_FULLSCREEN) out |= kSdlWindowFullscreen;
  return out;
}

bool sdl_host_window_has_focus(SDL_Window* window) {
  // The null test comes first because SDL_GetKeyboardFocus returns null when no window has the
  // focus, and a null window would then compare equal.
  if (!window || SDL_GetKeyboardFocus() != window) return false;
  return (SDL_GetWindowFlags(window) & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED)) == 0;
}

// Sizes are in SDL's window units, not pixels. On failure the outputs are still written, as 0 x 0,
// and either pointer may be null.
bool sdl_host_window_size(SDL_Window* window, int* width, int* height) {
  int w = 0, h = 0;
  if (window) SDL_GetWindowSize(window, &w, &h);
  if (width) *width = w;
  if (height) *height = h;
  return window != nullptr;
}

// Differs from sdl_host_window_size on high-density displays: a window of 800 x 600 units at scale
// 2 gives 1600 x 1200 here. Use this one for sizes of pixel buffers.
bool sdl_host_window_size_in_pixels(SDL_Window* window, int* width, int* height) {
  int w = 0, h = 0;
  if (window) SDL_GetWindowSizeInPixels(window, &w, &h);
  if (width) *width = w;
  if (height) *height = h;
  return window != nullptr;
}

bool sdl_host_set_window_size(SDL_Window* window, int width, int height) {
  if (!window) return false;
  SDL_SetWindowSize(window, width, height);
  // SDL reports no result for this request, so true means only that there was a window to ask;
  // read the size back to learn what was granted.
  return true;
}

bool sdl_host_set_window_title(SDL_Window* window, const char* title) {
  if (!window) return false;
  SDL_SetWindowTitle(window, title ? title : "");
  return true;
}

const char* sdl_host_window_title(SDL_Window* window) { return window ? SDL_GetWindowTitle(window) : ""; }

bool sdl_host_set_window_fullscreen(SDL_Window* window, int mode) {
  if (!window) {
    SDL_SetError("no window");
    return false;
  }
  // Any mode other than 1 or 2 becomes 0, which returns the window to windowed mode.
  const Uint32 flag = mode == 1 ? SDL_WINDOW_FULLSCREEN_DESKTOP : mode == 2 ? SDL_WINDOW_FULLSCREEN : 0;
  return SDL_SetWindowFullscreen(window, flag) == 0;
}

bool sdl_host_set_window_icon_rgba(SDL_Window* window, const uint8_t* pixels, int width, int height) {
  if (!window || !pixels || width <= 0 || height <= 0) return false;
  // The surface borrows the caller's pixels without copying them, and SDL only reads them, hence
  // the const_cast. Rows are width * 4 bytes apart, so a 32-pixel icon has a pitch of 128.
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint8_t*>(pixels), width, height, 32,
                                                            width * 4, SDL_PIXELFORMAT_RGBA32);
  if (!surface) return false;
  SDL_SetWindowIcon(window, surface);
  // SDL_SetWindowIcon makes its own copy, so the surface can go at once. Freeing it leaves the
  // borrowed pixels with the caller.
  SDL_FreeSurface(surface);
  return true;
}

uint32_t sdl_host_window_id(SDL_Window* window) { return window ? SDL_GetWindowID(window) : 0; }

// ---- Renderer ------------------------------------------------------------------

SDL_Renderer* sdl_host_create_renderer(SDL_Window* window, const char* driver, bool vsync) {
  if (!window) return nullptr;
  // -1 asks SDL to pick the driver itself; a named driver replaces it with its place in SDL's
  // list.
  int index = -1;
  if (driver && driver[0]) {
    const int n = SDL_GetNumRenderDrivers();
    for (int i = 0; i < n; ++i) {
      SDL_RendererInfo info;
      if (SDL_GetRenderDriverInfo(i, &info) == 0 && std::strcmp(info.name, driver) == 0) index = i;
    }
    // A name that matches nothing fails here instead of falling back to another driver, and the
    // error text is set by hand because no SDL call has failed.
    if (index < 0) {
      SDL_SetError("no render driver named %s", driver);
      return nullptr;
    }
  }
  return SDL_CreateRenderer(window, index, vsync ? SDL_RENDERER_PRESENTVSYNC : 0);
}

void sdl_host_destroy_renderer(SDL_Renderer* renderer) {
  if (renderer) SDL_DestroyRenderer(renderer);
}

const char* sdl_host_renderer_name(SDL_Renderer* renderer) {
  // The name points to a string held by SDL, not into this local struct, so it can be returned
  // after info is gone.
  SDL_RendererInfo info;
  if (!renderer || SDL_GetRendererInfo(renderer, &info) != 0) return "";
  return info.name;
}

bool sdl_host_renderer_set_vsync(SDL_Renderer* renderer, bool on) {
  return renderer && SDL_RenderSetVSync(renderer, on ? 1 : 0) == 0;
}

bool sdl_host_set_logical_size(SDL_Renderer* renderer, int width, int height) {
  if (!renderer) return false;
  // SDL takes 0 x 0 as "no logical size", so a single zero or negative side is turned into that
  // pair: 320 x 0 switches it off.
  if (width <= 0 || height <= 0) return SDL_RenderSetLogicalSize(renderer, 0, 0) == 0;
  return SDL_RenderSetLogicalSize(renderer, width, height) == 0;
}

bool sdl_host_logical_size(SDL_Renderer* renderer, int* width, int* height) {
  int w = 0, h = 0;
  if (renderer) SDL_RenderGetLogicalSize(renderer, &w, &h);
  if (width) *width = w;
  if (height) *height = h;
  // False also when the renderer is fine but no logical size is set; the outputs are then 0 x 0.
  return renderer && w > 0 && h > 0;
}

bool sdl_host_output_size(SDL_Renderer* renderer, int* width, int* height) {
  int w = 0, h = 0;
  const bool ok = renderer && SDL_GetRendererOutputSize(renderer, &w, &h) == 0;
  if (width) *width = w;
  if (height) *height = h;
  return ok;
}

SDL_Texture* sdl_host_create_streaming_texture(SDL_Renderer* renderer, int width, int height) {
  if (!renderer) return nullptr;
  // Streaming access is what permits sdl_host_lock_texture; SDL refuses to lock a texture of
  // another kind.
  return SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, width, height);
}

void sdl_host_destroy_texture(SDL_Texture* texture) {
  if (texture) SDL_DestroyTexture(texture);
}

// pitch is the distance in bytes between source rows, not a pixel count: tightly packed 32-bit
// rows of 320 pixels need 1280.
bool sdl_host_update_texture(SDL_Texture* texture, int x, int y, int width, int height, const void* pixels,
                             int pitch) {
  if (!texture) return false;
  const SDL_Rect r{x, y, width, height};
  return SDL_UpdateTexture(texture, &r, pixels, pitch) == 0;
}

// Locks the whole texture. The memory is for writing only and need not hold the old picture, so
// fill every row, stepping by the returned pitch, then call sdl_host_unlock_texture to hand it
// over.
bool sdl_host_lock_texture(SDL_Texture* texture, void** pixels, int* pitch) {
  return texture && SDL_LockTexture(texture, nullptr, pixels, pitch) == 0;
}

void sdl_host_unlock_texture(SDL_Texture* texture) {
  if (texture) SDL_UnlockTexture(texture);
}

bool sdl_host_set_texture_linear(SDL_Texture* texture, bool linear) {
  return texture && SDL_SetTextureScaleMode(texture, linear ? SDL_ScaleModeLinear : SDL_ScaleModeNearest) == 0;
}

bool sdl_host_set_texture_blended(SDL_Texture* texture, bool blended) {
  return texture && SDL_SetTextureBlendMode(texture, blended ? SDL_BLENDMODE_BLEND : SDL_BLENDMODE_NONE) == 0;
}

// Leaves r, g, b, a behind as the renderer's draw colour. SDL clears the whole target, whatever
// the viewport.
bool sdl_host_clear(SDL_Renderer* renderer, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  return renderer && SDL_SetRenderDrawColor(renderer, r, g, b, a) == 0 && SDL_RenderClear(renderer) == 0;
}

bool sdl_host_render_texture(SDL_Renderer* renderer, SDL_Texture* texture, const int* src, const int* dst) {
  if (!renderer || !texture) return false;
  SDL_Rect s, d;
  if (src) s = SDL_Rect{src[0], src[1], src[2], src[3]};
  if (dst) d = SDL_Rect{dst[0], dst[1], dst[2], dst[3]};
  // s and d are filled only when their source pointer is set, and the same test decides here
  // whether SDL sees them, so an unset rectangle is never read.
  return SDL_RenderCopy(renderer, texture, src ? &s : nullptr, dst ? &d : nullptr) == 0;
}

bool sdl_host_fill_rects(SDL_Renderer* renderer, const int* rects, int count, uint8_t r, uint8_t g, uint8_t b,
                         uint8_t a) {
  if (!renderer || !rects || count <= 0) return false;
  std::vector<SDL_Rect> list(static_cast<size_t>(count));
  // Four ints make one rectangle: i = 1 reads rects[4] to rects[7], so the array must hold 4 *
  // count values.
  for (int i = 0; i < count; ++i) list[i] = SDL_Rect{rects[4 * i], rects[4 * i + 1], rects[4 * i + 2], rects[4 * i + 3]};
  // SDL's default draw mode overwrites and would ignore alpha. Blend mode and colour both stay set
  // on the renderer afterwards.
  return SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_BLEND) == 0 &&
         SDL_SetRenderDrawColor(renderer, r, g, b, a) == 0 && SDL_RenderFillRects(renderer, list.data(), count) == 0;
}

void sdl_host_present(SDL_Renderer* renderer) {
  if (renderer) SDL_RenderPresent(renderer);
}

// out must hold width * height * 3 bytes, 921600 for 640 x 480. Call it before sdl_host_present,
// since the back buffer's content is undefined after that.
bool sdl_host_read_pixels_rgb24(SDL_Renderer* renderer, int width, int height, uint8_t* out) {
  if (!renderer || !out || width <= 0 || height <= 0) return false;
  // With a logical size the read rectangle would be in logical units: read
  // the whole output in output pixels instead.
  int lw = 0, lh = 0;
  SDL_RenderGetLogicalSize(renderer, &lw, &lh);
  if (lw > 0 || lh > 0) SDL_RenderSetLogicalSize(renderer, 0, 0);
  const SDL_Rect r{0, 0, width, height};
  const bool ok = SDL_RenderReadPixels(renderer, &r, SDL_PIXELFORMAT_RGB24, out, width * 3) == 0;
  // Puts back the size switched off above, also when the read failed, so that later drawing keeps
  // its scaling.
  if (lw > 0 && lh > 0) SDL_RenderSetLogicalSize(renderer, lw, lh);
  return ok;
}

// ---- Audio ----------------------------------------------------------------------

uint32_t sdl_host_audio_open(const SdlAudioSpec& want, SdlAudioSpec* obtained) {
  SDL_AudioSpec w{}, have{};
  w.freq = want.rate;
  w.format = AUDIO_S16LSB;
  // SDL's fields are narrow: channels must fit 8 bits and frames 16 bits, or the casts drop the
  // high part.
  w.channels = static_cast<Uint8>(want.channels);
  w.samples = static_cast<Uint16>(want.frames);
  w.callback = want.callback;
  w.userdata = want.userdata;
  // Only the rate may differ from the request; for format and channel count SDL converts behind
  // the scenes. Asked for 44100, a device may report 48000, so callers must produce sound at
  // obtained->rate. The device starts paused and stays silent until sdl_host_audio_pause(device,
  // false).
  const SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 0, &w, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
  if (dev == 0) return 0;
  if (obtained) {
    *obtained = want;
    obtained->rate = have.freq;
    obtained->channels = have.channels;
    obtained->frames = have.samples;
  }
  return dev;
}

void sdl_host_audio_close(uint32_t device) {
  if (device) SDL_CloseAudioDevice(device);  // waits for a running callback
}

void sdl_host_audio_pause(uint32_t device, bool paused) {
  if (device) SDL_PauseAudioDevice(device, paused ? 1 : 0);
}

// Works only on a device opened with a null callback; SDL rejects queued data for one that pulls
// its sound through a callback.
bool sdl_host_audio_queue(uint32_t device, const void* data, uint32_t bytes) {
  return device && SDL_QueueAudio(device, data, bytes) == 0;
}

// Bytes, not frames: with 16-bit stereo a frame takes 4 bytes, so 4096 queued bytes are 1024
// frames. A device id of 0 gives 0, the same as an empty queue.
uint32_t sdl_host_audio_queued_bytes(uint32_t device) { return device ? SDL_GetQueuedAudioSize(device) : 0; }

void sdl_host_audio_clear(uint32_t device) {
  if (device) SDL_ClearQueuedAudio(device);
}

// Keeps the device's callback from running until sdl_host_audio_unlock, so data shared with it can
// be changed. Hold it briefly, as the sound waits meanwhile.
void sdl_host_audio_lock(uint32_t device) {
  if (device) SDL_LockAudioDevice(device);
}

void sdl_host_audio_unlock(uint32_t device) {
  if (device) SDL_UnlockAudioDevice(device);
}

const char* sdl_host_audio_driver(void) { return SDL_GetCurrentAudioDriver(); }

// ---- Events ----------------------------------------------------------------------

void sdl_host_pump_events(void) { SDL_PumpEvents(); }

bool sdl_host_poll_event(HostEvent* out) {
  SDL_Event e;
  if (SDL_PollEvent(&e) != 1) return false;
  // With a null out the event is still taken off the queue and lost.
  if (!out) return true;
  // Event types without a case below still return true, as kOther with raw_type and timestamp set,
  // so a loop that polls until false drains the whole queue.
  HostEvent h;
  h.raw_type = e.type;
  h.timestamp = e.common.timestamp;
  switch (e.type) {
    case SDL_QUIT:
      h.type = HostEventType::kQuit;
      break;
    case SDL_WINDOWEVENT:
      h.window_id = e.window.windowID;
      // What data1 and data2 mean depends on the window event: for the two size events they are
      // the new width and height.
      h.x = e.window.data1;
      h.y = e.window.data2;
      switch (e.window.event) {
        case SDL_WINDOWEVENT_CLOSE: h.type = HostEventType::kWindowClose; break;
        // SDL sends SIZE_CHANGED for any change of size and adds RESIZED when the change came from
        // outside the program, so one drag step can arrive as two kWindowResized events.
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_RESIZED: h.type = HostEventType::kWindowResized; break;
        case SDL_WINDOWEVENT_FOCUS_GAINED: h.type = HostEventType::kWindowFocusGained; break;
        case SDL_WINDOWEVENT_FOCUS_LOST: h.type = HostEventType::kWindowFocusLost; break;
        case SDL_WINDOWEVENT_HIDDEN: h.type = HostEventType::kWindowHidden; break;
        case SDL_WINDOWEVENT_MINIMIZED: h.type = HostEventType::kWindowMinimized; break;
        default: break;
      }
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      h.type = e.type == SDL_KEYDOWN ? HostEventType::kKeyDown : HostEventType::kKeyUp;
      h.window_id = e.key.windowID;
      h.scancode = e.key.keysym.scancode;
      h.keycode = e.key.keysym.sym;
      h.modifiers = e.key.keysym.mod;
      h.repeat = e.key.repeat != 0;
      break;
    case SDL_MOUSEMOTION:
      h.type = HostEventType::kMouseMotion;
      h.window_id = e.motion.windowID;
      h.x = e.motion.x;
      h.y = e.motion.y;
      h.xrel = e.motion.xrel;
      h.yrel = e.motion.yrel;
      // SDL makes mouse events out of touches and marks them with this special mouse id; callers
      // that handle touch apart can skip them.
      h.touch = e.motion.which == SDL_TOUCH_MOUSEID;
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      h.type = e.type == SDL_MOUSEBUTTONDOWN ? HostEventType::kMouseButtonDown : HostEventType::kMouseButtonUp;
      h.window_id = e.button.windowID;
      h.button = e.button.button;
      h.touch = e.button.which == SDL_TOUCH_MOUSEID;
      h.x = e.button.x;
      h.y = e.button.y;
      break;
    case SDL_MOUSEWHEEL:
      h.type = HostEventType::kMouseWheel;
      h.window_id = e.wheel.windowID;
      h.x = e.wheel.x;
      h.y = e.wheel.y;
      break;
    case SDL_CONTROLLERDEVICEADDED:
      h.type = HostEventType::kControllerAdded;
      // A device index here, for opening the controller, but an instance id in the removed, button
      // and axis events below. The two numbers are not interchangeable.
      h.which = e.cdevice.which;
      break;
    case SDL_CONTROLLERDEVICEREMOVED:
      h.type = HostEventType::kControllerRemoved;
      h.which = e.cdevice.which;
      break;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
      // Press and release share one type, unlike keys and mouse buttons; value tells them apart.
      h.type = HostEventType::kControllerButton;
      h.which = e.cbutton.which;
      h.button = e.cbutton.button;
      h.value = e.type == SDL_CONTROLLERBUTTONDOWN ? 1 : 0;
      break;
    case SDL_CONTROLLERAXISMOTION:
      h.type = HostEventType::kControllerAxis;
      h.which = e.caxis.which;
      h.button = e.caxis.axis;
      h.value = e.caxis.value;
      break;
    default:
      break;
  }
  *out = h;
  return true;
}

void sdl_host_flush_events(HostEventType type) {
  // Without the event subsystem there is no queue to flush.
  if (!SDL_WasInit(SDL_INIT_EVENTS)) return;
  switch (type) {
    case HostEventType::kQuit: SDL_FlushEvent(SDL_QUIT); break;
    case HostEventType::kKeyDown: SDL_FlushEvent(SDL_KEYDOWN); break;
    case HostEventType::kKeyUp: SDL_FlushEvent(SDL_KEYUP); break;
    case HostEventType::kWindowClose:
    case HostEventType::kWindowResized:
    case HostEventType::kWindowFocusGained:
    // SDL has a single event type for all window changes, so flushing one of these four kinds
    // drops the other pending window events too.
    case HostEventType::kWindowFocusLost: SDL_FlushEvent(SDL_WINDOWEVENT); break;
    default: SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT); break;
  }
}

bool sdl_host_push_event(const HostEvent& event) {
  SDL_Event e;
  // SDL_Event is a union, and only some fields of the chosen member are set below; zeroing keeps
  // stack leftovers out of the rest.
  std::memset(&e, 0, sizeof e);
  switch (event.type) {
    case HostEventType::kQuit:
      e.type = SDL_QUIT;
      break;
    case HostEventType::kKeyDown:
    case HostEventType::kKeyUp:
      e.type = event.type == HostEventType::kKeyDown ? SDL_KEYDOWN : SDL_KEYUP;
      // The state field has to agree with the type, as readers of raw SDL events may look at
      // either. Pushing a key does not change SDL's table of held keys.
      e.key.state = event.type == HostEventType::kKeyDown ? SDL_PRESSED : SDL_RELEASED;
      e.key.windowID = event.window_id;
      e.key.repeat = event.repeat ? 1 : 0;
      e.key.keysym.scancode = static_cast<SDL_Scancode>(event.scancode);
      // The lookup follows the current keyboard layout, so the same scancode can give different
      // keys on different machines.
      e.key.keysym.sym = event.keycode ? event.keycode : SDL_GetKeyFromScancode(e.key.keysym.scancode);
      e.key.keysym.mod = event.modifiers;
      break;
    case HostEventType::kWindowClose:
    case HostEventType::kWindowResized:
    case HostEventType::kWindowFocusGained:
    case HostEventType::kWindowFocusLost:
      e.type = SDL_WINDOWEVENT;
      e.window.windowID = event.window_id;
      e.window.data1 = event.x;
      e.window.data2 = event.y;
      e.window.event = event.type == HostEventType::kWindowClose       ? SDL_WINDOWEVENT_CLOSE
                       : event.type == HostEventType::kWindowResized   ? SDL_WINDOWEVENT_RESIZED
                       : event.type == HostEventType::kWindowFocusGained ? SDL_WINDOWEVENT_FOCUS_GAINED
                                                                       : SDL_WINDOWEVENT_FOCUS_LOST;
      break;
    default:
      SDL_SetError("event type not pushable");
      return false;
  }
  // SDL returns 1 when the event was queued, 0 when an event filter dropped it and a negative
  // number on error; only the first counts as success.
  return SDL_PushEvent(&e) == 1;
}

// ---- Keyboard and mouse -----------------------------------------------------------

uint16_t sdl_host_mod_state(void) { return static_cast<uint16_t>(SDL_GetModState()); }
bool sdl_host_relative_mouse(void) { return SDL_GetRelativeMouseMode() == SDL_TRUE; }
void sdl_host_show_cursor(bool show) { SDL_ShowCursor(show ? SDL_ENABLE : SDL_DISABLE); }

// ---- Message boxes --------------------------------------------------------------------

namespace {

// SDL shows a box from a child process (X11 forks one, Wayland runs zenity).
// The child inherits this program's blocked terminate signals (and SDL's
// handlers of them), so a SIGTERM would not end it and it would outlive the
// program, keeping the game window on screen through its copy of the display
// connection. A fork handler, active
// only in the thread showing a box, unblocks them in the child, ties the
// child's life to this program's and publishes its pid on a shared page.
std::atomic<bool> g_box_showing{false};
// The thread and owner pid are plain variables: BoxShowing writes them before it raises
// g_box_showing, and the fork handler reads them in the child's copy of memory.
pthread_t g_box_thread{};
pid_t g_box_owner = 0;
volatile pid_t* g_box_child = nullptr;  // shared with the children
// Set once the boxes were closed for the program's end: SDL answers a box
// process killed under it by trying its next way of showing one (X11's box,
// then zenity), so any box child started after that ends at once, and no
// later box is shown.
std::atomic<bool> g_boxes_closed{false};

// Runs in the child after every fork of the program, so the first test must let forks that have
// nothing to do with a box pass untouched. The forking thread keeps its pthread_self value in the
// child, which makes the comparison work.
void box_child_after_fork() {
  if (!g_box_showing.load(std::memory_order_relaxed) || !pthread_equal(pthread_self(), g_box_thread)) return;
  if (g_boxes_closed.load()) _exit(1);
  // The order matters: asking for the death signal first and checking the parent second leaves no
  // gap. A parent that died before prctl shows as a changed getppid, and one that dies later
  // triggers SIGTERM.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != g_box_owner) _exit(0);  // the program already ended
  // Once SDL's video runs, its own handlers catch SIGINT and SIGTERM (they
  // queue a quit event, which nobody reads in the box's process): the box
  // ends by the signal's default action instead.
  for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
  // Unblocked only after the default actions are back, so a signal arriving in between cannot
  // reach SDL's inherited handlers. The mask would also survive an exec, so zenity needs this as
  // well.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Published last: once the pid can be seen, a SIGTERM sent to it ends the process.
  if (g_box_child) *g_box_child = getpid();
}

void box_children_setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    // An ordinary global would be copied by the fork, and the parent would never see the child's
    // write; a shared anonymous mapping stays common to both. If it fails, boxes still show, but
    // g_box_child stays null and they cannot be closed by pid.
    void* page = mmap(nullptr, sizeof(pid_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED) g_box_child = static_cast<volatile pid_t*>(page);
    // Handlers given to pthread_atfork cannot be removed and would pile up, hence the call_once.
    pthread_atfork(nullptr, nullptr, box_child_after_fork);
  });
}

// Marks the calling thread as showing a box while it lives.
struct BoxShowing {
  BoxShowing() {
    box_children_setup();
    g_box_owner = getpid();
    g_box_thread = pthread_self();
    // Clears the pid before the flag goes up, so that sdl_host_close_message_boxes does not signal
    // a process left from an earlier box.
    if (g_box_child) *g_box_child = 0;
    g_box_showing.store(true);
  }
  ~BoxShowing() {
    g_box_showing.store(false);
    if (g_box_child) *g_box_child = 0;
  }
};

}  // namespace

std::string sdl_host_version_text(void) {
  SDL_version v;
  SDL_GetVersion(&v);
  std::string text = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  // SDL gives null for a driver that is not running, and that part is then left out of the text.
  if (const char* video = SDL_GetCurrentVideoDriver()) text += std::string(", video ") + video;
  if (const char* audio = SDL_GetCurrentAudioDriver()) text += std::string(", audio ") + audio;
  const char* error = SDL_GetError();
  if (error && *error) text += std::string("; last error: ") + error;
  return text;
}

void sdl_host_close_message_boxes(void) {
  // Set before the kill, so that the replacement box SDL tries after losing its child already
  // finds the flag and exits in the fork handler. The flag is never cleared.
  g_boxes_closed.store(true);
  if (!g_box_showing.load() || !g_box_child) return;
  const pid_t child = *g_box_child;
  // The test matters because kill with pid 0 signals the program's whole process group; 0 here
  // means no child has reported yet.
  if (child > 0) kill(child, SIGTERM);
}

void sdl_host_set_message_box_hook(HostMessageBoxHook hook, void* userdata) {
  g_box_hook = hook;
  g_box_hook_data = userdata;
}

int sdl_host_message_box(const HostMessageBox& box) {
  // The hook comes before the two checks below, so scripted answers work while dialogs are off and
  // after the boxes were closed.
  if (g_box_hook) return g_box_hook(box, g_box_hook_data);
  if (g_boxes_closed.load()) return -1;  // the program is ending
  if (platform_dialogs_off()) return -1;
  const Uint32 kind = box.kind == HostMessageKind::kError     ? SDL_MESSAGEBOX_ERROR
                      : box.kind == HostMessageKind::kWarning ? SDL_MESSAGEBOX_WARNING
                                                              : SDL_MESSAGEBOX_INFORMATION;
  const HostMessageButton ok = {0, "OK"};
  const HostMessageButton* given = box.buttons && box.button_count > 0 ? box.buttons : &ok;
  constexpr int kMaxButtons = 16;
  SDL_MessageBoxButtonData buttons[kMaxButtons];
  // Buttons beyond the sixteenth are dropped: a count of 20 shows the first 16, and "last" below
  // then means the sixteenth.
  const int n = given == &ok ? 1 : (box.button_count < kMaxButtons ? box.button_count : kMaxButtons);
  bool any_return = false, any_escape = false;
  // A pass of its own, because the fallback for button 0 depends on whether any later button names
  // itself the default.
  for (int i = 0; i < n; ++i) {
    any_return = any_return || given[i].default_return;
    any_escape = any_escape || given[i].default_escape;
  }
  for (int i = 0; i < n; ++i) {
    // Without a default named, Enter takes the first button and Esc the
    // last (the "Back" or "Cancel" of a menu; the one "OK" of a notice).
    const bool on_return = any_return ? given[i].default_return : i == 0;
    // With three buttons and no defaults, Enter takes index 0 and Esc index 2; with a single
    // button both tests hold for index 0. The keys fall back separately, so naming only a return
    // default leaves Esc on the last button.
    const bool on_escape = any_escape ? given[i].default_escape : i == n - 1;
    buttons[i].flags = (on_return ? SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT : 0) |
                       (on_escape ? SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT : 0);
    buttons[i].buttonid = given[i].id;
    buttons[i].text = given[i].text;
  }
  SDL_MessageBoxData data{};
  data.flags = kind;
  data.window = box.parent;
  data.title = box.title;
  data.message = box.text;
  data.numbuttons = n;
  data.buttons = buttons;
  int pressed = -1;
  // Must live across SDL_ShowMessageBox, which forks on this thread and waits; the destructor
  // clears the marks on both return paths.
  BoxShowing showing;
  if (SDL_ShowMessageBox(&data, &pressed) != 0) return -1;
  return pressed;
}
