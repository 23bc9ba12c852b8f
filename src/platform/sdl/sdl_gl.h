// OpenGL half of the SDL adapter: context attributes, context creation and
// binding, swap interval, buffer swap and entry-point lookup.
#pragma once
#include <cstdint>

struct SDL_Window;

// Double buffer and an 8-bit stencil on top of whatever else is set; with
// core33 also OpenGL 3.3 core and 24-bit depth.
bool sdl_gl_set_context_attributes(bool core33);
// A new context for the window (null on failure, sdl_host_error says why).
void* sdl_gl_create_context(SDL_Window* window);
// A context for the window that shares objects with the current one (the
// present thread's); null on failure.
void* sdl_gl_create_shared_context(SDL_Window* window);
// Makes context current on the calling thread (null releases the thread's).
bool sdl_gl_make_current(SDL_Window* window, void* context);
void sdl_gl_delete_context(void* context);
// 0 immediate, 1 vsync, negative adaptive; false when the driver refuses.
bool sdl_gl_set_swap_interval(int interval);
// The current interval in *out; false when it cannot be read.
bool sdl_gl_get_swap_interval(int* out);
void sdl_gl_swap_window(SDL_Window* window);
// Address of a GL entry point of the current driver, null when missing.
void* sdl_gl_get_proc_address(const char* name);

// Tools and tests: starts SDL video when needed and opens a hidden window
// that can carry an OpenGL 3.3 core context (null on failure, the reason in
// sdl_host_error). sdl_host_destroy_window closes it.
SDL_Window* sdl_gl_open_hidden_window(int width, int height);
