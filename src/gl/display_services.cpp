/*
 * Keeps the state of software presentation in one static g_display: the SDL renderer, a streaming
 * texture created on it and a CPU pixel buffer. display_ensure_present_texture fails until a
 * renderer has been set. Texture and buffer grow on demand and are reused, and display_release
 * gives up all three. The two present_thread functions touch none of this state and pass their
 * request on to the GL presenter.
 */
#include "gl/display_services.h"
#include "gl/gl_rt_present.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/sdl/sdl_display.h"
#include "platform/sdl/sdl_host.h"

namespace {

struct DisplayState {
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;
  int texture_w = 0, texture_h = 0;
  uint32_t* pixels = nullptr;
  size_t pixel_capacity = 0;
  bool linear = false;
};
DisplayState g_display;

}  // namespace

SDL_Renderer* display_create_sdl_renderer(SDL_Window* window, int vsync_request) {
  SDL_Renderer* r = sdl_host_create_renderer(window, nullptr, false);
  if (!r) return nullptr;
  if (vsync_request > 1) sdl_renderer_set_vsync(r, true);
  display_set_sdl_renderer(r);
  return r;
}

void display_apply_renderer_vsync(int interval) {
  if (g_display.renderer) sdl_renderer_set_vsync(g_display.renderer, interval != 0);
}

void display_set_present_smoothing(bool linear) { g_display.linear = linear; }

SDL_Renderer* display_sdl_renderer(void) { return g_display.renderer; }

void display_set_sdl_renderer(SDL_Renderer* renderer) {
  if (g_display.renderer == renderer) return;
  // An SDL texture belongs to the renderer that created it, so it has to go before the pointer
  // changes. The zeroed size makes the next ensure call create a new one. The previous renderer
  // itself is not destroyed here.
  sdl_host_destroy_texture(g_display.texture);
  g_display.texture = nullptr;
  g_display.texture_w = g_display.texture_h = 0;
  g_display.renderer = renderer;
}

int display_ensure_present_texture(int width, int height) {
  if (!g_display.renderer || width <= 0 || height <= 0) return -1;
  if (g_display.texture && g_display.texture_w >= width && g_display.texture_h >= height) return 0;
  // Each side grows on its own: holding 640x480 and asked for 320x512, this creates 640x512, so
  // alternating frame sizes settle on one texture.
  const int w = width > g_display.texture_w ? width : g_display.texture_w;
  const int h = height > g_display.texture_h ? height : g_display.texture_h;
  SDL_Texture* t = sdl_host_create_streaming_texture(g_display.renderer, w, h);
  if (!t) {
    std::fprintf(stderr, "tarnwheel: SDL_CreateTexture %dx%d failed: %s\n", w, h, sdl_host_error());
    return -1;
  }
  sdl_host_set_texture_linear(t, g_display.linear);
  sdl_host_destroy_texture(g_display.texture);
  g_display.texture = t;
  g_display.texture_w = w;
  g_display.texture_h = h;
  return 0;
}

SDL_Texture* display_present_texture(void) { return g_display.texture; }

void display_present_texture_size(int* width, int* height) {
  if (width) *width = g_display.texture_w;
  if (height) *height = g_display.texture_h;
}

bool display_reserve_present_pixels(size_t count) {
  if (count <= g_display.pixel_capacity) return true;
  // realloc may move the block, so a pointer taken from display_present_pixels before a growth
  // must be fetched again. On failure the old block and its capacity stay valid.
  auto* p = static_cast<uint32_t*>(std::realloc(g_display.pixels, count * sizeof(uint32_t)));
  if (!p) {
    std::fprintf(stderr, "tarnwheel: failed to allocate %zu present pixels\n", count);
    return false;
  }
  g_display.pixels = p;
  g_display.pixel_capacity = count;
  return true;
}

uint32_t* display_present_pixels(void) { return g_display.pixels; }
size_t display_present_pixel_capacity(void) { return g_display.pixel_capacity; }

void display_release(void) {
  sdl_host_destroy_texture(g_display.texture);
  sdl_host_destroy_renderer(g_display.renderer);
  std::free(g_display.pixels);
  // The smoothing choice is a setting, not a resource, so it survives the reset and applies to the
  // next texture. Clearing the rest keeps later calls off the freed pointers.
  const DisplayState keep = g_display;
  g_display = DisplayState{};
  g_display.linear = keep.linear;
}

void present_thread_configure(int enabled, int slots) { gl_present_thread_request(enabled, slots); }

void present_thread_request(int* enabled, int* slots) { gl_present_thread_requested(enabled, slots); }
