// Presentation and display pacing services that the application's start-up
// and host frame use: window size defaults, window modes, host refresh
// pacing, the SDL renderer, the streaming present texture, the present pixel
// buffer and the frame pacer, and the OpenGL presenter's entry points.
#pragma once
#include <cstddef>
#include <cstdint>

#include "gl/gl_renderer.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

// The pacer's next deadline, in nanoseconds of the monotonic clock; 0 makes
// the next wait resynchronise without sleeping.
struct FramePacer {
  uint64_t next_deadline = 0;
};

// Sleeps, then spins, to the pacer's next deadline; the deadline advances by
// the period and resynchronises to now when 12 periods late.
void present_pacer_wait(FramePacer* pacer, double period_ms);

// Window size for a window-width setting (0 or less: 960) and an aspect a:b;
// the height follows the aspect.
void display_default_window_size(int* width, int* height, uint32_t a, uint32_t b);
// OpenGL 3.3 core, double buffer, 8-bit stencil.
void display_set_gl_attributes(void);
// 0 windowed, 1 desktop fullscreen, 2 exclusive; 0 on success or when
// already in that mode, -1 on failure (mode above 2, no window, SDL refusal).
int display_set_window_mode(SDL_Window* window, int mode);
// Display height in pixels (the primary display without a window), 0 unknown.
int display_native_height(SDL_Window* window);
// Measures the panel refresh and picks vsync-matched or wall-clock pacing.
void display_sync_host_refresh(int log, int apply);
// The swap interval that matches vsync (0: wall-clock pacing).
int display_vsync_matched_interval(void);
// Adopts an NTSC/PAL change of the guest into the guest pacing period.
void display_update_video_standard(void);
// The guest pacing period in ms (16.683 NTSC, 20.0 PAL) after the last
// video-standard update.
double display_guest_period_ms(void);
void display_report_present_cadence(void);

// The SDL renderer of the window (software presentation).
SDL_Renderer* display_create_sdl_renderer(SDL_Window* window, int vsync);
SDL_Renderer* display_sdl_renderer(void);
// Adopts a renderer created elsewhere (the fallback without a driver name).
void display_set_sdl_renderer(SDL_Renderer* renderer);
// 0 when the ARGB8888 streaming present texture holds at least width x
// height (re-created when smaller), non-zero on failure.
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
// present_wide_display_frame: 0, the host composes native-wide frames.
// present: a CPU-composed ARGB frame (box43: fixed aspect; flag: crop width,
// 0 for none). present_blank: an opaque black drawable.
void present_display_frame(int32_t x, int32_t y, int32_t width, int32_t height, int32_t linear, int32_t flag);
int present_wide_display_frame(int32_t x, int32_t y, int32_t rows, int32_t linear);  // 0: refused
void present_blank(void);
void present(const uint32_t* pixels, int32_t width, int32_t height, int32_t linear, int32_t box43, int32_t flag);
void present_thread_configure(int requested, int slots);
