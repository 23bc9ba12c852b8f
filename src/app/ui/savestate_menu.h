// The save-state menu: its open flag and selected slot, and the whole menu
// (three slot cards with thumbnails and save times, the page, key hints and
// footer) drawn on demand into one 640 x 480 ARGB image that the presenters
// scale over the game picture. The menu's keys and pad steps live in the
// hotkeys; loading and saving belong to the save states.
#pragma once
#include <cstdint>

constexpr int kSaveMenuWidth = 640;
constexpr int kSaveMenuHeight = 480;

// Stores the open flag and the slot clamped to 0..11; returns that slot.
// A change of either forces a redraw.
int savestate_menu_set_open(int open, int slot);
// Forces a redraw (a slot was saved or loaded).
void savestate_menu_invalidate(void);
int savestate_menu_is_open(void);
// The selected slot 0..11.
int savestate_menu_selected(void);
// While open: true with the image (640 x 480, owned here, valid until the
// next redraw), drawn first when something changed. Closed: false, null,
// 0 x 0. Each out pointer may be null.
bool savestate_menu_render(const uint32_t** pixels, int* width, int* height);
// Closed, slot 0, nothing drawn (start-up state; tests).
void savestate_menu_reset(void);
