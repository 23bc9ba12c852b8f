// Host overlays over the presented picture on the SDL road (the save-state
// menu and the rewind overlay), the on-screen text image slots, and the
// master volume steps.
#pragma once
#include <cstdint>

struct SDL_Renderer;
struct SDL_Texture;

struct HostOverlayTexture {
  SDL_Texture* texture = nullptr;
  int width = 0, height = 0;
};

int host_ui_adjust_volume(int delta);  // clamp(volume + delta, 0, 100); the new volume
int host_ui_overlay_active(void);
int host_ui_osd_image(const uint32_t** pixels, int* width, int* height);
int host_ui_osd_toast_image(const uint32_t** pixels, int* width, int* height);
void host_ui_osd_tick(void);
void host_ui_present_overlays(SDL_Renderer* renderer);
void host_ui_blit_overlay(SDL_Renderer* renderer, HostOverlayTexture* set, const uint32_t* argb, int width,
                          int height, int dst_y, int dst_w, int dst_h);

// The overlay target size: the logical presentation, else the output, else
// 640 x 480.
void host_ui_overlay_target(SDL_Renderer* renderer, int* width, int* height);
// Height of the rewind strip of image height h on an output H high.
int host_ui_rewind_strip_height(int output_h, int image_h);
