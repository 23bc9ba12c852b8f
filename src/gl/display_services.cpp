#include "gl/display_services.h"
#include "gl/gl_rt_present.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/irq.h"
#include "platform/clock.h"
#include "platform/sdl/sdl_gl.h"
#include "platform/sdl/sdl_host.h"

namespace {

struct DisplayState {
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;
  int texture_w = 0, texture_h = 0;
  uint32_t* pixels = nullptr;
  size_t pixel_capacity = 0;
  int pal = -1;
  double guest_period_ms = 1000.0 / 59.94;
};
DisplayState g_display;

}  // namespace

void present_pacer_wait(FramePacer* pacer, double period_ms) {
  if (!pacer || !(period_ms > 0)) return;
  const uint64_t period_ns = static_cast<uint64_t>(period_ms * 1e6);
  uint64_t now = platform_clock_ns();
  if (pacer->next_deadline == 0 || now > pacer->next_deadline + 12 * period_ns) {
    pacer->next_deadline = now + period_ns;  // resynchronise: no catching up after a stall
    return;
  }
  // Sleep to about 1 ms short of the deadline, then spin the rest.
  if (pacer->next_deadline > now + 1000000) platform_sleep_ns(pacer->next_deadline - now - 1000000);
  while ((now = platform_clock_ns()) < pacer->next_deadline) {
  }
  pacer->next_deadline += period_ns;
}

void display_default_window_size(int* width, int* height, uint32_t a, uint32_t b) {
  int w = width && *width > 0 ? *width : 960;
  if (a == 0 || b == 0) {
    a = 4;
    b = 3;
  }
  if (width) *width = w;
  if (height) *height = static_cast<int>(static_cast<int64_t>(w) * b / a);
}

void display_set_gl_attributes(void) { sdl_gl_set_context_attributes(true); }

int display_set_window_mode(SDL_Window* window, int mode) {
  if (!window || mode < 0 || mode > 2) return -1;
  return sdl_host_set_window_fullscreen(window, mode) ? 0 : -1;
}

int display_native_height(SDL_Window* window) { return sdl_host_display_height(window); }

void display_sync_host_refresh(int, int) {}

int display_vsync_matched_interval(void) { return 0; }

void display_update_video_standard(void) {
  const int pal = psx_irq_vblank_is_pal() ? 1 : 0;
  if (pal == g_display.pal) return;
  g_display.pal = pal;
  g_display.guest_period_ms = pal ? 20.0 : 1000.0 / 59.94;
}

double display_guest_period_ms(void) { return g_display.guest_period_ms; }

void display_report_present_cadence(void) {
  std::printf("tarnwheel: present cadence: wall-clock pacing at %.3f ms (vsync %s)\n", g_display.guest_period_ms,
              display_vsync_matched_interval() ? "matched" : "off");
  std::fflush(stdout);
}

SDL_Renderer* display_create_sdl_renderer(SDL_Window* window, int vsync) {
  SDL_Renderer* r = sdl_host_create_renderer(window, sdl_host_get_hint("SDL_RENDER_DRIVER"), vsync != 0);
  if (r) display_set_sdl_renderer(r);
  return r;
}

SDL_Renderer* display_sdl_renderer(void) { return g_display.renderer; }

void display_set_sdl_renderer(SDL_Renderer* renderer) {
  if (g_display.renderer == renderer) return;
  sdl_host_destroy_texture(g_display.texture);
  g_display.texture = nullptr;
  g_display.texture_w = g_display.texture_h = 0;
  g_display.renderer = renderer;
}

int display_ensure_present_texture(int width, int height) {
  if (!g_display.renderer || width <= 0 || height <= 0) return -1;
  if (g_display.texture && g_display.texture_w >= width && g_display.texture_h >= height) return 0;
  const int w = width > g_display.texture_w ? width : g_display.texture_w;
  const int h = height > g_display.texture_h ? height : g_display.texture_h;
  SDL_Texture* t = sdl_host_create_streaming_texture(g_display.renderer, w, h);
  if (!t) return -1;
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
  g_display = DisplayState{};
}

void present_thread_configure(int requested, int slots) { gl_present_thread_request(requested, slots); }
