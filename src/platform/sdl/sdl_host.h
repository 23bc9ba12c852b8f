// The one adapter over SDL2, split by topic: start-up, windows, the 2D
// renderer, audio, events and message boxes here; game controllers, held
// keys and mouse buttons in sdl_pad.h; OpenGL contexts in sdl_gl.h; key
// names in sdl_keys.h. Every call answers in one convention: true (or a non-null
// handle, or a device id above 0) on success, false / null / 0 on failure,
// with SDL's text in sdl_host_error(). Window flags carry the same bit values
// as SDL's own (fullscreen 0x1, resizable 0x20, OpenGL 0x2, hidden 0x8, high
// density 0x2000).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

// ---- Start-up, hints, errors, time -------------------------------------------
enum : uint32_t {
  kSdlInitVideo = 0x20u,
  kSdlInitAudio = 0x10u,
  kSdlInitGamepad = 0x2000u,  // game controllers (with joysticks and events)
};

// Controller events started here are delivered while the window is in the
// background.
bool sdl_host_init(uint32_t subsystems);  // initialises what is not yet running
// Counted: each successful call needs one sdl_host_quit_subsystem.
bool sdl_host_init_subsystem(uint32_t subsystems);
bool sdl_host_was_init(uint32_t subsystems);  // every named subsystem is running
void sdl_host_quit_subsystem(uint32_t subsystems);
void sdl_host_quit(void);
const char* sdl_host_error(void);
// Sets a hint; with override_priority the hint wins over the environment.
bool sdl_host_set_hint(const char* name, const char* value, bool override_priority = false);
const char* sdl_host_get_hint(const char* name);
const char* sdl_host_video_driver(void);  // null before video start-up
uint64_t sdl_host_ticks_ms(void);
void sdl_host_delay(uint32_t ms);
uint64_t sdl_host_perf_counter(void);
uint64_t sdl_host_perf_frequency(void);
// The folder of the running program (SDL's answer, cached), or null.
const char* sdl_host_base_path(void);

// ---- Windows ------------------------------------------------------------------
enum : uint32_t {
  kSdlWindowOpenGl = 0x2u,
  kSdlWindowHidden = 0x8u,
  kSdlWindowResizable = 0x20u,
  kSdlWindowHighDensity = 0x2000u,
  kSdlWindowFullscreen = 0x1u,  // read back only: exclusive or desktop fullscreen
};

SDL_Window* sdl_host_create_window(const char* title, int width, int height, uint32_t flags);
void sdl_host_destroy_window(SDL_Window* window);
uint32_t sdl_host_window_flags(SDL_Window* window);  // in the values above (others dropped)
// The window has the keyboard focus and is neither hidden nor minimised.
bool sdl_host_window_has_focus(SDL_Window* window);
bool sdl_host_window_size(SDL_Window* window, int* width, int* height);
bool sdl_host_window_size_in_pixels(SDL_Window* window, int* width, int* height);
bool sdl_host_set_window_size(SDL_Window* window, int width, int height);
bool sdl_host_set_window_title(SDL_Window* window, const char* title);
const char* sdl_host_window_title(SDL_Window* window);
// 0 windowed, 1 desktop fullscreen, 2 exclusive fullscreen.
bool sdl_host_set_window_fullscreen(SDL_Window* window, int mode);
// The icon from tightly packed RGBA bytes (R first in memory).
bool sdl_host_set_window_icon_rgba(SDL_Window* window, const uint8_t* pixels, int width, int height);
uint32_t sdl_host_window_id(SDL_Window* window);

// ---- The 2D renderer and streaming textures ----------------------------------------
// driver: "opengl", "software", ... or null for SDL's choice.
SDL_Renderer* sdl_host_create_renderer(SDL_Window* window, const char* driver, bool vsync);
void sdl_host_destroy_renderer(SDL_Renderer* renderer);
const char* sdl_host_renderer_name(SDL_Renderer* renderer);
bool sdl_host_renderer_set_vsync(SDL_Renderer* renderer, bool on);
// Logical presentation, letterboxed; width or height 0 switches it off.
bool sdl_host_set_logical_size(SDL_Renderer* renderer, int width, int height);
bool sdl_host_logical_size(SDL_Renderer* renderer, int* width, int* height);
bool sdl_host_output_size(SDL_Renderer* renderer, int* width, int* height);
// A streaming texture of 32-bit 0xAARRGGBB pixels.
SDL_Texture* sdl_host_create_streaming_texture(SDL_Renderer* renderer, int width, int height);
void sdl_host_destroy_texture(SDL_Texture* texture);
bool sdl_host_update_texture(SDL_Texture* texture, int x, int y, int width, int height,
                             const void* pixels, int pitch);
bool sdl_host_lock_texture(SDL_Texture* texture, void** pixels, int* pitch);
void sdl_host_unlock_texture(SDL_Texture* texture);
bool sdl_host_set_texture_linear(SDL_Texture* texture, bool linear);
bool sdl_host_set_texture_blended(SDL_Texture* texture, bool blended);
bool sdl_host_clear(SDL_Renderer* renderer, uint8_t r, uint8_t g, uint8_t b, uint8_t a);
// Rectangles are {x, y, w, h}; null means the whole texture / target.
bool sdl_host_render_texture(SDL_Renderer* renderer, SDL_Texture* texture, const int* src,
                             const int* dst);
// Blends count rectangles ({x, y, w, h} each) of one colour over the target.
bool sdl_host_fill_rects(SDL_Renderer* renderer, const int* rects, int count, uint8_t r, uint8_t g, uint8_t b,
                         uint8_t a);
void sdl_host_present(SDL_Renderer* renderer);
// Reads the current render target (the whole output) as tight RGB24 rows.
bool sdl_host_read_pixels_rgb24(SDL_Renderer* renderer, int width, int height, uint8_t* out);

// ---- Audio --------------------------------------------------------------------
// SDL's audio thread calls this to fill exactly `bytes` bytes.
using SdlAudioCallback = void (*)(void* userdata, uint8_t* stream, int bytes);
struct SdlAudioSpec {
  int rate;          // frames per second
  int channels;      // 2
  int frames;        // buffer hint
  SdlAudioCallback callback;  // null: queued (push) device
  void* userdata;
};
// Opens the default playback device for signed 16-bit little-endian samples;
// `obtained` receives what the device runs at. 0 on failure.
uint32_t sdl_host_audio_open(const SdlAudioSpec& want, SdlAudioSpec* obtained);
void sdl_host_audio_close(uint32_t device);
void sdl_host_audio_pause(uint32_t device, bool paused);
bool sdl_host_audio_queue(uint32_t device, const void* data, uint32_t bytes);
uint32_t sdl_host_audio_queued_bytes(uint32_t device);
void sdl_host_audio_clear(uint32_t device);
void sdl_host_audio_lock(uint32_t device);
void sdl_host_audio_unlock(uint32_t device);
const char* sdl_host_audio_driver(void);

// ---- Events ---------------------------------------------------------------------
enum class HostEventType : uint8_t {
  kOther,
  kQuit,
  kWindowClose,
  kWindowResized,
  kWindowFocusGained,
  kWindowFocusLost,
  kWindowHidden,
  kWindowMinimized,
  kKeyDown,
  kKeyUp,
  kMouseMotion,
  kMouseButtonDown,
  kMouseButtonUp,
  kMouseWheel,
  kControllerAdded,
  kControllerRemoved,
  kControllerButton,
  kControllerAxis,
};
struct HostEvent {
  HostEventType type = HostEventType::kOther;
  uint32_t raw_type = 0;    // SDL's event type number
  uint32_t window_id = 0;
  uint32_t timestamp = 0;   // SDL's millisecond stamp (32-bit, wraps)
  int32_t scancode = 0;     // keys
  int32_t keycode = 0;
  uint16_t modifiers = 0;
  bool repeat = false;
  int32_t x = 0, y = 0;     // mouse position, motion or wheel; window size when resized
  int32_t xrel = 0, yrel = 0;
  uint8_t button = 0;       // mouse or controller button; controller axis number
  bool touch = false;       // mouse event made from a touch (not a mouse)
  int32_t which = 0;        // device index (added) or instance id
  int32_t value = 0;        // controller axis value, button pressed 0/1
};
void sdl_host_pump_events(void);
// Takes the next event; false when the queue is empty.
bool sdl_host_poll_event(HostEvent* out);
// Drops pending events of the type (kOther: every pending event).
void sdl_host_flush_events(HostEventType type);
// Pushes a key, quit or window event (tests and synthetic input; a taken
// quit pushed back still ends the event loop). A key with keycode 0 takes
// the scancode's key.
bool sdl_host_push_event(const HostEvent& event);

// ---- Keyboard and mouse ---------------------------------------------------------------
// Held keys and mouse buttons, relative mouse mode: sdl_pad.h.
uint16_t sdl_host_mod_state(void);
bool sdl_host_relative_mouse(void);
void sdl_host_show_cursor(bool show);

// ---- Message boxes ----------------------------------------------------------------------
enum class HostMessageKind : uint8_t { kError, kWarning, kInformation };
struct HostMessageButton {
  int id;
  const char* text;
  bool default_return = false;
  bool default_escape = false;
};
struct HostMessageBox {
  HostMessageKind kind = HostMessageKind::kInformation;
  const char* title = "";
  const char* text = "";
  SDL_Window* parent = nullptr;
  const HostMessageButton* buttons = nullptr;  // null: one "OK" button (id 0)
  int button_count = 0;
};
// Shows the box and returns the id of the button pressed (-1 when closed or
// the box could not be shown, as while dialogs are off: platform_dialogs_off,
// platform/file_chooser.h). Every dialog, warning and settings screen goes
// through here.
int sdl_host_message_box(const HostMessageBox& box);
// Tests script the answers: while a hook is set it receives every box
// instead of the screen and its answer is returned. Null removes it.
using HostMessageBoxHook = int (*)(const HostMessageBox& box, void* userdata);
void sdl_host_set_message_box_hook(HostMessageBoxHook hook, void* userdata);
// "2.26.5, video x11, audio pulseaudio" (the parts SDL knows now), then
// "; last error: ..." when SDL holds one.
std::string sdl_host_version_text(void);
// Closes the message box on screen, if any (from any thread; the call that
// showed it returns -1). SDL shows a box from a process of its own, which
// also ends when this program does; after the call no box is shown.
void sdl_host_close_message_boxes(void);
