// Presentation services that the application's start-up and host frame use:
// the SDL renderer, the streaming present texture and the present pixel
// buffer of software presentation, and the OpenGL presenter's entry points.
// Display and window modes, host refresh and the pacer come with it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "gl/gl_renderer.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

#include "gl/display_modes.h"
#include "gl/pacing.h"

// The SDL renderer of the window (software presentation): a request above 1
// also turns the renderer's vsync on.
SDL_Renderer* display_create_sdl_renderer(SDL_Window* window, int vsync_request);
// Vsync of the SDL renderer follows the swap interval (no renderer: nothing).
void display_apply_renderer_vsync(int interval);
SDL_Renderer* display_sdl_renderer(void);
// Adopts a renderer created elsewhere (the fallback without a driver name).
void display_set_sdl_renderer(SDL_Renderer* renderer);
// The scale mode a re-created present texture takes (linear or nearest).
void display_set_present_smoothing(bool linear);
// 0 when the ARGB8888 streaming present texture holds at least width x
// height (re-created larger), -1 on failure (the old texture stays).
int display_ensure_present_texture(int width, int height);
SDL_Texture* display_present_texture(void);
void display_present_texture_size(int* width, int* height);
// Grows the present pixel buffer (never shrinks it).
bool display_reserve_present_pixels(size_t count);
uint32_t* display_present_pixels(void);
size_t display_present_pixel_capacity(void);
// Releases the renderer, the texture and the pixel buffer.
void display_release(void);

// OpenGL presenter entry points (gl_present.cpp); each draws nothing unless
// the pipeline is ready. present_display_frame: the display area of the
// scaled VRAM (flag: fixed 4:3 aspect instead of the display aspect).
// present_wide_display_frame: the native-wide surface owned by x (its
// centre composed from VRAM in the fast mode) with the display aspect; 0
// (refused) without such a surface or pipeline, and the host composes the
// frame instead.
// present: a CPU-composed ARGB frame (box43: fixed aspect; flag: crop width,
// 0 for none). present_blank: an opaque black drawable.
void present_display_frame(int32_t x, int32_t y, int32_t width, int32_t height, int32_t linear, int32_t flag);
int present_wide_display_frame(int32_t x, int32_t y, int32_t rows, int32_t linear);  // 0: refused
void present_blank(void);
void present(const uint32_t* pixels, int32_t width, int32_t height, int32_t linear, int32_t box43, int32_t flag);
// The present-thread request (slots 2..4), stored for the render thread.
void present_thread_configure(int requested, int slots);
void present_thread_request(int* enabled, int* slots);
