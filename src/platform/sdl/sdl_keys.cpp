/*
 * Translates between SDL's key names, keycodes and scancodes, turning each failed lookup into 0 or
 * an empty string.
 */
#include "platform/sdl/sdl_keys.h"

#include <SDL.h>

int32_t sdl_key_from_name(const char* name, int32_t* scancode) {
  if (scancode) *scancode = sdl_scancode_from_name(name);
  return name ? static_cast<int32_t>(SDL_GetKeyFromName(name)) : 0;
}

const char* sdl_key_name(int32_t keycode) {
  const char* name = SDL_GetKeyName(static_cast<SDL_Keycode>(keycode));
  return name ? name : "";
}

int sdl_scancode_from_name(const char* name) {
  if (!name || !*name) return 0;
  const SDL_Scancode sc = SDL_GetScancodeFromName(name);
  return sc == SDL_SCANCODE_UNKNOWN ? 0 : static_cast<int>(sc);
}

const char* sdl_scancode_name(int scancode) {
  // Scancode 0 is SDL's unknown key, so it and numbers outside the table return early with the
  // empty name.
  if (scancode <= 0 || scancode >= SDL_NUM_SCANCODES) return "";
  const char* n = SDL_GetScancodeName(static_cast<SDL_Scancode>(scancode));
  return n ? n : "";
}
