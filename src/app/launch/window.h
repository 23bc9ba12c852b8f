// Window, input, audio and presentation start-up of the launch, and the host
// objects it leaves for the rest of the run (released at shutdown).
#pragma once
#include <cstdint>

#include "app/launch/devices.h"

struct SDL_Window;

// 0 on success; 1 when SDL, the window, the renderer, the staging buffer or
// the present texture failed (the launch ends with that exit code).
int launch_open_window(const LaunchDeviceConfig& config);

struct LaunchState;
// The launch step over the launch's settings record and state; false ends
// the launch with exit code 1. Also hands the presentation, pacing, load
// acceleration and movie-skip settings to the host frame.
bool launch_open_window(LaunchState& state);

// Temporal frame blending from the launch's settings once the OpenGL
// renderer started (the host refresh, the configured rate, the guest rate,
// blend kind and source); off without OpenGL.
void launch_apply_interpolation(const LaunchDeviceConfig& config, bool gl_started);
// What the start-up made (null / 0 before it or in headless mode).
SDL_Window* app_window(void);
bool app_window_high_density(void);  // high pixel density was asked for
int app_present_scale(void);         // the internal scale in force (1 when pinned)
int app_scale_pinned(void);
bool app_headless_mode(void);
bool app_linear_filtering(void);     // output smoothing
uint32_t app_launch_renderer(void);  // 0 software, 1 OpenGL
// The fullscreen mode the window returns to (0 windowed, 1 desktop, 2
// exclusive), set at start-up and by the display settings screen.
int app_fullscreen_mode(void);
void app_set_fullscreen_mode(int mode);
// The game window's input state: focus and visibility, both on when the
// window is created.
struct WindowInputState {
  bool focused = true;
  bool visible = true;
};
WindowInputState& app_window_input_state(void);
// The aspect the window shows: the display aspect a:b, or the output aspect
// (PS1_VORLUNE_OUTPUT_ASPECT) that replaces it when set.
void app_presented_aspect(uint32_t a, uint32_t b, uint32_t* out_a, uint32_t* out_b);
// A window (not fullscreen) takes the presented aspect of display aspect
// a:b: its height stays and its width follows, within the display's usable
// width (where the height gives way instead). Nothing when the window has it.
void app_window_follow_aspect(uint32_t a, uint32_t b);
// Tests: the window app_window answers (a hidden window of their own).
void app_set_window_for_tests(SDL_Window* window);
// Releases the window, the presentation objects and SDL (shutdown).
void launch_close_window(void);

// The window size for a window-width setting and an aspect, replaced by
// PS1_VORLUNE_WINDOW_WIDTH/_HEIGHT when both are set and within
// 640..7680 x 480..4320.
void launch_window_size(int window_width, uint32_t a, uint32_t b, int* width, int* height);
