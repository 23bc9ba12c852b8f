/*
 * Wraps SDL2's display, window, cursor and vsync calls behind plain structs and bools, keeping no
 * state of its own. Queries with an out pointer return false and leave the target untouched when
 * SDL fails or the pointer is null, and window calls given a null window do nothing or report
 * failure. A mode set with sdl_window_set_fullscreen_mode is the one
 * sdl_window_set_exclusive_fullscreen switches to.
 */
#include "platform/sdl/sdl_display.h"

#include <SDL.h>

namespace {

// SDL2 reports an unspecified refresh rate as 0, which carries over unchanged as this struct's
// "unknown".
SdlDisplayMode from_sdl(const SDL_DisplayMode& m) {
  return SdlDisplayMode{m.w, m.h, static_cast<double>(m.refresh_rate)};
}

}  // namespace

int sdl_display_for_window(SDL_Window* window) {
  // SDL returns a negative index on error, which the next line turns into display 0.
  const int index = window ? SDL_GetWindowDisplayIndex(window) : 0;
  return index < 0 ? 0 : index;
}

bool sdl_display_current_mode(int display, SdlDisplayMode* out) {
  SDL_DisplayMode m;
  if (!out || SDL_GetCurrentDisplayMode(display, &m) != 0) return false;
  *out = from_sdl(m);
  return true;
}

bool sdl_display_desktop_mode(int display, SdlDisplayMode* out) {
  SDL_DisplayMode m;
  if (!out || SDL_GetDesktopDisplayMode(display, &m) != 0) return false;
  *out = from_sdl(m);
  return true;
}

double sdl_display_density(int) { return 1.0; }

double sdl_display_max_refresh(int display, int width, int height) {
  double best = 0;
  // A failed count is negative, so the loop is skipped and the result stays 0. Modes with an
  // unspecified rate of 0 never beat that either.
  const int n = SDL_GetNumDisplayModes(display);
  for (int i = 0; i < n; ++i) {
    SDL_DisplayMode m;
    if (SDL_GetDisplayMode(display, i, &m) == 0 && m.w == width && m.h == height && m.refresh_rate > best)
      best = m.refresh_rate;
  }
  return best;
}

bool sdl_display_closest_mode(int display, int width, int height, double refresh_hz, SdlDisplayMode* out) {
  SDL_DisplayMode want{};
  want.w = width;
  want.h = height;
  // SDL2 holds whole hertz, so the rate is rounded to the nearest: 59.94 becomes 60, where a bare
  // cast would give 59.
  want.refresh_rate = static_cast<int>(refresh_hz + 0.5);
  SDL_DisplayMode got;
  // SDL returns null when no mode is large enough for the request.
  if (!out || !SDL_GetClosestDisplayMode(display, &want, &got)) return false;
  *out = from_sdl(got);
  return true;
}

bool sdl_display_bounds(int display, SdlRect* out) {
  SDL_Rect r;
  if (!out || SDL_GetDisplayBounds(display, &r) != 0) return false;
  *out = SdlRect{r.x, r.y, r.w, r.h};
  return true;
}

bool sdl_display_usable_bounds(int display, SdlRect* out) {
  SDL_Rect r;
  if (!out || SDL_GetDisplayUsableBounds(display, &r) != 0) return false;
  *out = SdlRect{r.x, r.y, r.w, r.h};
  return true;
}

bool sdl_window_geometry(SDL_Window* window, SdlWindowGeometry* out) {
  if (!window || !out) return false;
  const Uint32 f = SDL_GetWindowFlags(window);
  out->bordered = (f & SDL_WINDOW_BORDERLESS) == 0;
  out->resizable = (f & SDL_WINDOW_RESIZABLE) != 0;
  out->maximized = (f & SDL_WINDOW_MAXIMIZED) != 0;
  SDL_GetWindowPosition(window, &out->x, &out->y);
  SDL_GetWindowSize(window, &out->w, &out->h);
  return true;
}

void sdl_window_restore(SDL_Window* window) {
  if (window) SDL_RestoreWindow(window);
}

void sdl_window_maximize(SDL_Window* window) {
  if (window) SDL_MaximizeWindow(window);
}

void sdl_window_place_client(SDL_Window* window, int x, int y) {
  if (!window) return;
  int top = 0, left = 0, bottom = 0, right = 0;
  // When the frame sizes can't be read the offsets are zeroed, so the window goes to plain x, y.
  // With a left border of 4 and a top of 30, a request for 100, 100 is passed on as 104, 130.
  if (SDL_GetWindowBordersSize(window, &top, &left, &bottom, &right) != 0) top = left = 0;
  SDL_SetWindowPosition(window, x + left, y + top);
}

void sdl_window_sync(SDL_Window* window) {
  if (!window) return;
  // SDL2 has no window sync: let the window manager's answers arrive.
  SDL_PumpEvents();
}

void sdl_window_set_bordered(SDL_Window* window, bool bordered) {
  if (window) SDL_SetWindowBordered(window, bordered ? SDL_TRUE : SDL_FALSE);
}

void sdl_window_set_resizable(SDL_Window* window, bool resizable) {
  if (window) SDL_SetWindowResizable(window, resizable ? SDL_TRUE : SDL_FALSE);
}

void sdl_window_set_position(SDL_Window* window, int x, int y) {
  if (window) SDL_SetWindowPosition(window, x, y);
}

bool sdl_window_set_exclusive_fullscreen(SDL_Window* window, bool on) {
  // SDL_WINDOW_FULLSCREEN is the real mode switch, not the borderless desktop kind; 0 returns to a
  // window.
  return window && SDL_SetWindowFullscreen(window, on ? SDL_WINDOW_FULLSCREEN : 0) == 0;
}

bool sdl_window_set_fullscreen_mode(SDL_Window* window, const SdlDisplayMode* mode) {
  if (!window) return false;
  if (!mode) return SDL_SetWindowDisplayMode(window, nullptr) == 0;
  SDL_DisplayMode m{};
  m.w = mode->width;
  m.h = mode->height;
  m.refresh_rate = static_cast<int>(mode->refresh_hz + 0.5);
  return SDL_SetWindowDisplayMode(window, &m) == 0;
}

// SDL_QUERY reads the state without changing it.
bool sdl_cursor_visible(void) { return SDL_ShowCursor(SDL_QUERY) == SDL_ENABLE; }

void sdl_cursor_show(bool show) { SDL_ShowCursor(show ? SDL_ENABLE : SDL_DISABLE); }

bool sdl_renderer_set_vsync(SDL_Renderer* renderer, bool on) {
  return renderer && SDL_RenderSetVSync(renderer, on ? 1 : 0) == 0;
}
