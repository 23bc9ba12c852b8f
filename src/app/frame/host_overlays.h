// Host overlays over the presented picture on the SDL road (the save-state
// menu, the rewind overlay and the on-screen text), the on-screen text
// itself (notices and the status line, drawn with the UI's 8 x 8 font), and
// the master volume steps.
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
// The status line (the frame-rate readout) and the current notice as ARGB
// images; 0 when there is nothing to show.
int host_ui_osd_image(const uint32_t** pixels, int* width, int* height);
int host_ui_osd_toast_image(const uint32_t** pixels, int* width, int* height);
// One presented frame: a notice stays up for its milliseconds and for at
// least as many presented frames as those milliseconds hold at 60 Hz.
void host_ui_osd_tick(void);
// The notices' destination (installed as the OSD display of the state
// layer): a new notice replaces the shown one; null or empty status text
// clears the status line.
void host_ui_osd_toast(const char* text, uint32_t ms);
void host_ui_osd_status(const char* text);
void host_ui_osd_install(void);
void host_ui_osd_reset(void);
void host_ui_present_overlays(SDL_Renderer* renderer);
void host_ui_blit_overlay(SDL_Renderer* renderer, HostOverlayTexture* set, const uint32_t* argb, int width,
                          int height, int dst_y, int dst_w, int dst_h);

// The overlay target size: the logical presentation, else the output, else
// 640 x 480.
void host_ui_overlay_target(SDL_Renderer* renderer, int* width, int* height);
// Height of the rewind strip of image height h on an output H high.
int host_ui_rewind_strip_height(int output_h, int image_h);
