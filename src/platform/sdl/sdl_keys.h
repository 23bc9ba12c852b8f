// SDL's key names through the adapter. They use SDL's built-in US layout
// tables, so they answer before (and without) SDL's start-up.
#pragma once
#include <cstdint>

// The keycode SDL gives a key name (0 when it knows no such key); scancode,
// when not null, receives the scancode SDL gives the same name (0 when none).
int32_t sdl_key_from_name(const char* name, int32_t* scancode);
// SDL's name of a keycode; "" when it has none.
const char* sdl_key_name(int32_t keycode);
// The scancode of a key name, 0 when unknown; and the name of a scancode,
// "" when it has none.
int sdl_scancode_from_name(const char* name);
const char* sdl_scancode_name(int scancode);
