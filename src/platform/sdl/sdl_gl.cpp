/*
 * Sets up OpenGL through SDL: attributes first, then a window, then its contexts. The attributes
 * are global to SDL and read when a window or context is created, so later changes don't reach
 * existing ones.
 */
#include "platform/sdl/sdl_gl.h"

#include <SDL2/SDL.h>

#include "platform/sdl/sdl_host.h"

bool sdl_gl_set_context_attributes(bool core33) {
  bool ok = SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1) == 0;
  // The call stands before "&& ok" so that each attribute is still requested after an earlier one
  // failed.
  ok = SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8) == 0 && ok;
  if (core33) {
    ok = SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3) == 0 && ok;
    ok = SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3) == 0 && ok;
    ok = SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE) == 0 && ok;
    ok = SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24) == 0 && ok;
  }
  return ok;
}

void* sdl_gl_create_context(SDL_Window* window) {
  return window ? SDL_GL_CreateContext(window) : nullptr;
}

void* sdl_gl_create_shared_context(SDL_Window* window) {
  if (!window) return nullptr;
  // Sharing needs the other context current on this thread. The flag is cleared afterwards so
  // later contexts stay separate; SDL leaves the new context current here.
  SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 1);
  SDL_GLContext c = SDL_GL_CreateContext(window);
  SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 0);
  return c;
}

bool sdl_gl_make_current(SDL_Window* window, void* context) {
  return SDL_GL_MakeCurrent(window, static_cast<SDL_GLContext>(context)) == 0;
}

void sdl_gl_delete_context(void* context) {
  if (context) SDL_GL_DeleteContext(static_cast<SDL_GLContext>(context));
}

bool sdl_gl_set_swap_interval(int interval) { return SDL_GL_SetSwapInterval(interval) == 0; }

bool sdl_gl_get_swap_interval(int* out) {
  // Without a current context SDL would report 0, which reads as immediate swapping.
  if (!SDL_GL_GetCurrentContext()) return false;
  *out = SDL_GL_GetSwapInterval();
  return true;
}

void sdl_gl_swap_window(SDL_Window* window) { SDL_GL_SwapWindow(window); }

void* sdl_gl_get_proc_address(const char* name) { return SDL_GL_GetProcAddress(name); }

SDL_Window* sdl_gl_open_hidden_window(int width, int height) {
  if (!sdl_host_init(kSdlInitVideo)) return nullptr;
  sdl_gl_set_context_attributes(true);
  return sdl_host_create_window("tarnwheel", width, height, kSdlWindowOpenGl | kSdlWindowHidden);
}
