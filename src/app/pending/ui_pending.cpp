/*
 * Answers the host UI's calls from a few file-level variables, fixed values and a small table of
 * default keys. The window, fullscreen mode and scanline setters only store what the matching
 * getters return, and display_set_window_mode checks its arguments without touching the window.
 * Key events are matched against the table by action, modifier group and key.
 */
#include "app/pending/ui_pending.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/host_ui.h"

namespace {
SDL_Window* g_window = nullptr;
int g_fullscreen_mode = 0;
int g_scanlines = 0;
float g_scanline_strength = 0.5f;
}  // namespace

SDL_Window* app_window(void) { return g_window; }
int app_present_scale(void) { return 1; }
uint32_t app_launch_renderer(void) { return 0; }
int app_fullscreen_mode(void) { return g_fullscreen_mode; }
void app_set_fullscreen_mode(int mode) { g_fullscreen_mode = mode; }
void ui_pending_set_app_window(SDL_Window* window) { g_window = window; }

int display_set_window_mode(SDL_Window* window, int mode) { return window && mode >= 0 && mode <= 2 ? 0 : -1; }

void app_shutdown_services(void) {}

void app_set_scanlines(int on, float strength) {
  g_scanlines = on ? 1 : 0;
  g_scanline_strength = strength;
}
int app_scanlines(float* strength) {
  if (strength) *strength = g_scanline_strength;
  return g_scanlines;
}
uint32_t app_pad_hotkey_enables(void) { return 0; }
bool app_rewind_enabled(void) { return false; }
int32_t app_pad_hotkey_code(int index) {
  static const int32_t kCodes[4] = {1272, 2040, 1528, 0};
  return index >= 0 && index < 4 ? kCodes[index] : 0;
}

void host_frame_toggle_fast_forward(void) {}
void host_frame_toggle_fps_telemetry(void) {}
int fast_forward_parse_speed(const char* text) {
  if (!text || !*text) return 4;
  // These words are tested before atoi, which would turn "max" into 0 and so into the default.
  // "16" gives 16, while "1", "17" and "fast" give 4.
  if (!std::strcmp(text, "max") || !std::strcmp(text, "MAX") || !std::strcmp(text, "0")) return -1;
  const int v = std::atoi(text);
  return v >= 2 && v <= 16 ? v : 4;
}

int host_ui_adjust_volume(int delta) {
  host_ui_set_volume(host_ui_volume() + delta);
  // Reads the volume back, so any limit the setter applies shows in the result.
  return host_ui_volume();
}

namespace {
struct DefaultKey {
  int action;
  int32_t keycode, scancode;
  uint16_t mods;
};
constexpr uint16_t kCtrl = 0x00C0, kAlt = 0x0300, kShift = 0x0003;
// Action 0 has two entries and either one triggers it; action 5 has none and never matches.
constexpr DefaultKey kDefaults[] = {
    {0, 0x0D, 40, kAlt},          {0, 0x66, 9, kCtrl},          {1, 9, 43, 0},
    {2, 0x40000057, 87, 0},       {3, 0x40000056, 86, 0},       {4, 0x66, 9, 0},
    {6, 0x40000040, 64, 0},       {7, 0x4000003F, 63, 0},       {8, 0x40000042, 66, 0},
    {9, 0x6D, 16, kCtrl},
};
// Widens a left or right modifier bit to its whole group, so left Ctrl alone (0x0040) becomes
// 0x00C0 and equals a table entry. Bits outside the three groups, such as the lock keys, drop out.
uint16_t groups(uint16_t m) {
  return static_cast<uint16_t>(((m & kCtrl) ? kCtrl : 0) | ((m & kAlt) ? kAlt : 0) | ((m & kShift) ? kShift : 0));
}
}  // namespace

bool host_keymap_event_matches(int action, int32_t keycode, int32_t scancode, uint16_t modifiers) {
  for (const DefaultKey& k : kDefaults) {
    // Modifiers must match exactly: F with Ctrl is action 0, plain F is action 4.
    if (k.action != action || k.mods != groups(modifiers)) continue;
    if (scancode > 0 ? (k.keycode == keycode || k.scancode == scancode) : k.keycode == keycode) return true;
  }
  return false;
}

const char* host_keymap_binding_text(int action, char* buffer, size_t size) {
  if (!buffer || size == 0) return "";
  std::snprintf(buffer, size, "%s", action == kHostKeySaveStateMenu ? "F7" : "");
  return buffer;
}
