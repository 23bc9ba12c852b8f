#include "platform/sdl/sdl_launch.h"

#include <SDL.h>

bool sdl_show_warning_box(const char* title, const char* text) {
  return SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_WARNING, title, text, nullptr) == 0;
}

int sdl_gamepad_button_from_string(const char* name) {
  if (!name || !name[0]) return -1;
  return static_cast<int>(SDL_GameControllerGetButtonFromString(name));
}
