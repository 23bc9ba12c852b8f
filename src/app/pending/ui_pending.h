// Stand-ins for functions of parts other helpers build that the host UI
// calls: the game window and renderer of the launch, window modes, the
// shutdown services, the runtime settings (scanlines, pad hotkey enables),
// the host frame's fast forward and FPS readout, the master volume step and
// the host key map. The real functions replace these at merge time; the
// declarations keep their final names and signatures.
#pragma once
#include <cstddef>
#include <cstdint>

struct SDL_Window;

// Launch: the game window (null headless), the internal scale, the renderer
// (0 software, 1 OpenGL), the fullscreen mode read from "fullscreen".
SDL_Window* app_window(void);
int app_present_scale(void);
uint32_t app_launch_renderer(void);
int app_fullscreen_mode(void);
void app_set_fullscreen_mode(int mode);
// Test hook of the stand-in: the window app_window answers.
void ui_pending_set_app_window(SDL_Window* window);

// 0 windowed, 1 desktop fullscreen, 2 exclusive; 0 on success, -1 on failure.
int display_set_window_mode(SDL_Window* window, int mode);

// Stops the services before the process exits.
void app_shutdown_services(void);

// Runtime settings.
void app_set_scanlines(int on, float strength);
int app_scanlines(float* strength);
// Bit n set: pad shortcut n acts without Back.
uint32_t app_pad_hotkey_enables(void);
bool app_rewind_enabled(void);
// The [hotkeys] code of pad shortcut 0..3 (rewind, save-state menu, fast
// forward, fast-forward toggle).
int32_t app_pad_hotkey_code(int index);

// Host frame.
void host_frame_toggle_fast_forward(void);
void host_frame_toggle_fps_telemetry(void);
// PSX_FAST_FORWARD_SPEED: "max", "MAX", "0" -> -1 (unlimited); 2..16; else 4.
int fast_forward_parse_speed(const char* text);

// Master volume: clamp(volume + delta, 0, 100); the new volume.
int host_ui_adjust_volume(int delta);

// Host key map (defaults only in the stand-in).
enum HostKeyAction : int {
  kHostKeyFullscreen = 0,
  kHostKeyTurbo = 1,
  kHostKeyVolumeUp = 2,
  kHostKeyVolumeDown = 3,
  kHostKeyDisplayPerf = 4,
  kHostKeyRewind = 5,
  kHostKeySaveStateMenu = 6,
  kHostKeyScanlines = 7,
  kHostKeyTurboToggle = 8,
  kHostKeyCaptureMark = 9,
  kHostKeyActionCount = 10,
};
bool host_keymap_event_matches(int action, int32_t keycode, int32_t scancode, uint16_t modifiers);
const char* host_keymap_binding_text(int action, char* buffer, size_t size);
