#include "platform/sdl/sdl_keys.h"

#include <SDL.h>

int32_t sdl_key_from_name(const char* name, int32_t* scancode) {
  if (scancode) *scancode = name ? static_cast<int32_t>(SDL_GetScancodeFromName(name)) : 0;
  return name ? static_cast<int32_t>(SDL_GetKeyFromName(name)) : 0;
}

const char* sdl_key_name(int32_t keycode) {
  const char* name = SDL_GetKeyName(static_cast<SDL_Keycode>(keycode));
  return name ? name : "";
}
