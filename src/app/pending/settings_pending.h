// Stand-ins for what the disc and BIOS choice need from parts being built
// beside it: the launch flags, the SDL adapter's message boxes, the mod boot
// image and the host frame's per-run state. Each declaration carries its owner's exact name and
// signature; the real definitions replace these when the branches meet.
#pragma once
#include <cstdint>
#include <string>

#include "app/launch/launch.h"

// ---- Message boxes (SDL adapter, src/platform/sdl/sdl_host.h) -------------------
struct SDL_Window;
enum class HostMessageKind : uint8_t { kError, kWarning, kInformation };
struct HostMessageButton {
  int id;
  const char* text;
  bool default_return = false;
  bool default_escape = false;
};
struct HostMessageBox {
  HostMessageKind kind = HostMessageKind::kInformation;
  const char* title = "";
  const char* text = "";
  SDL_Window* parent = nullptr;
  const HostMessageButton* buttons = nullptr;  // null: one "OK" button (id 0)
  int button_count = 0;
};
// Shows the box and returns the id of the button pressed (-1 when closed or
// the box could not be shown).
int sdl_host_message_box(const HostMessageBox& box);
// While a hook is set it receives every box instead of the screen.
using HostMessageBoxHook = int (*)(const HostMessageBox& box, void* userdata);
void sdl_host_set_message_box_hook(HostMessageBoxHook hook, void* userdata);

// ---- Host frame per-run state (src/app/frame/host_frame.h) ----------------------
// Resets every piece of frame state for a new run: the presentation flags,
// the pacer's deadline, the frame-rate title measurement, the 60 FPS
// smoothing hold, the movie-blank tracking, the present-divisor counters, the
// netplay movie-present countdown, the movie-skip audio state and the
// last-present rectangles.
void host_frame_reset(void);
