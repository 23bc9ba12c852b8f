/*
 * Fills a host warning box and looks up gamepad button names; a null or empty name gives -1
 * without asking SDL.
 */
#include "platform/sdl/sdl_launch.h"

#include <SDL.h>

#include "platform/sdl/sdl_host.h"

bool sdl_show_warning_box(const char* title, const char* text) {
  HostMessageBox box;
  box.kind = HostMessageKind::kWarning;
  box.title = title;
  box.text = text;
  return sdl_host_message_box(box) == 0;
}

int sdl_gamepad_button_from_string(const char* name) {
  if (!name || !name[0]) return -1;
  return static_cast<int>(SDL_GameControllerGetButtonFromString(name));
}
