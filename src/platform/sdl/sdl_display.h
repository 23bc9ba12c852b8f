// Display and window-geometry calls of the SDL adapter: displays, their
// modes and bounds, and the window state the window-mode switch saves and
// restores. Displays are SDL2 display indices (the primary display is 0).
#pragma once
#include <cstdint>

struct SDL_Window;
struct SDL_Renderer;

struct SdlDisplayMode {
  int width = 0, height = 0;
  double refresh_hz = 0;  // 0 when unknown
};
struct SdlRect {
  int x = 0, y = 0, w = 0, h = 0;
};
// Window state saved when leaving windowed mode.
struct SdlWindowGeometry {
  int x = 0, y = 0, w = 0, h = 0;
  bool bordered = true, resizable = true, maximized = false;
};

// The window's display, or the primary display (0) for no window or when
// SDL cannot tell.
int sdl_display_for_window(SDL_Window* window);
bool sdl_display_current_mode(int display, SdlDisplayMode* out);
bool sdl_display_desktop_mode(int display, SdlDisplayMode* out);
// Pixel density of the display (1 when SDL2 cannot tell).
double sdl_display_density(int display);
// Highest refresh among the display's modes of width x height (0 if none).
double sdl_display_max_refresh(int display, int width, int height);
// The display mode closest to width x height at refresh_hz.
bool sdl_display_closest_mode(int display, int width, int height, double refresh_hz, SdlDisplayMode* out);
bool sdl_display_bounds(int display, SdlRect* out);
bool sdl_display_usable_bounds(int display, SdlRect* out);

bool sdl_window_geometry(SDL_Window* window, SdlWindowGeometry* out);
void sdl_window_restore(SDL_Window* window);
void sdl_window_maximize(SDL_Window* window);
// Waits briefly for the window manager to apply pending geometry (SDL3's
// window sync; a pump of events in this SDL2 build).
void sdl_window_sync(SDL_Window* window);
void sdl_window_set_bordered(SDL_Window* window, bool bordered);
void sdl_window_set_resizable(SDL_Window* window, bool resizable);
void sdl_window_set_position(SDL_Window* window, int x, int y);
// Places the window's client area at x, y. SDL moves a window by the frame
// sizes it last heard from the window manager; right after the frame went
// away (a borderless window) those are stale, and the window would land
// shifted by the old frame: the move makes up for them.
void sdl_window_place_client(SDL_Window* window, int x, int y);
// Leaves or enters exclusive fullscreen (false on failure).
bool sdl_window_set_exclusive_fullscreen(SDL_Window* window, bool on);
// The mode exclusive fullscreen uses (null mode: the desktop's).
bool sdl_window_set_fullscreen_mode(SDL_Window* window, const SdlDisplayMode* mode);
bool sdl_cursor_visible(void);
void sdl_cursor_show(bool show);
// Vsync of the 2D renderer (false when SDL refuses).
bool sdl_renderer_set_vsync(SDL_Renderer* renderer, bool on);
