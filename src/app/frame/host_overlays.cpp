#include "app/frame/host_overlays.h"

#include <cmath>
#include <cstring>

#include "app/ui/savestate_menu.h"
#include "platform/sdl/sdl_host.h"
#include "spu/master_volume.h"

namespace {

struct OverlayState {
  SDL_Renderer* renderer = nullptr;
  HostOverlayTexture rewind, menu;
};
OverlayState g_overlays;

// The rewind overlay delivers no image in this build (there is no rewind
// buffer); its source answers "nothing to draw".
int rewind_overlay_image(const uint32_t** pixels, int* w, int* h) {
  if (pixels) *pixels = nullptr;
  if (w) *w = 0;
  if (h) *h = 0;
  return 0;
}
float rewind_overlay_slide(void) { return 0.0f; }

}  // namespace

int host_ui_adjust_volume(int delta) {
  int v = host_ui_volume() + delta;
  v = v < 0 ? 0 : v > 100 ? 100 : v;
  host_ui_set_volume(v);
  return v;
}

int host_ui_overlay_active(void) { return 0; }  // no rewind overlay or save-state menu is ever open here

int host_ui_osd_image(const uint32_t** pixels, int* width, int* height) {
  return rewind_overlay_image(pixels, width, height);
}
int host_ui_osd_toast_image(const uint32_t** pixels, int* width, int* height) {
  return rewind_overlay_image(pixels, width, height);
}
void host_ui_osd_tick(void) {}

void host_ui_overlay_target(SDL_Renderer* renderer, int* width, int* height) {
  int w = 0, h = 0;
  if (!sdl_host_logical_size(renderer, &w, &h)) sdl_host_output_size(renderer, &w, &h);
  *width = w > 0 ? w : 640;
  *height = h > 0 ? h : 480;
}

int host_ui_rewind_strip_height(int output_h, int image_h) {
  return static_cast<int64_t>(output_h) * image_h < 3840 ? image_h : output_h * image_h / 480;
}

void host_ui_blit_overlay(SDL_Renderer* renderer, HostOverlayTexture* set, const uint32_t* argb, int width,
                          int height, int dst_y, int dst_w, int dst_h) {
  if (!renderer || !set || !argb || width <= 0 || height <= 0) return;
  if (!set->texture || set->width != width || set->height != height || g_overlays.renderer != renderer) {
    sdl_host_destroy_texture(set->texture);
    set->texture = sdl_host_create_streaming_texture(renderer, width, height);
    set->width = width;
    set->height = height;
    g_overlays.renderer = renderer;
    if (!set->texture) return;
    sdl_host_set_texture_blended(set->texture, true);
  }
  void* dst = nullptr;
  int pitch = 0;
  if (!sdl_host_lock_texture(set->texture, &dst, &pitch)) return;
  for (int y = 0; y < height; ++y) {
    std::memcpy(static_cast<uint8_t*>(dst) + static_cast<size_t>(y) * pitch, argb + static_cast<size_t>(y) * width,
                static_cast<size_t>(width) * 4);
  }
  sdl_host_unlock_texture(set->texture);
  const int rect[4] = {0, dst_y, dst_w > 0 ? dst_w : width, dst_h > 0 ? dst_h : height};
  sdl_host_render_texture(renderer, set->texture, nullptr, rect);
}

void host_ui_present_overlays(SDL_Renderer* renderer) {
  if (!renderer) return;
  g_overlays.renderer = renderer;
  int W = 640, H = 480;
  host_ui_overlay_target(renderer, &W, &H);
  const uint32_t* px = nullptr;
  int w = 0, h = 0;
  if (rewind_overlay_image(&px, &w, &h) && px) {
    const int drawn = host_ui_rewind_strip_height(H, h);
    const int y = H - static_cast<int>(std::floor(rewind_overlay_slide() * drawn + 0.5));
    host_ui_blit_overlay(renderer, &g_overlays.rewind, px, w, h, y, W, drawn);
  }
  if (savestate_menu_render(&px, &w, &h) && px) host_ui_blit_overlay(renderer, &g_overlays.menu, px, w, h, 0, W, H);
}
