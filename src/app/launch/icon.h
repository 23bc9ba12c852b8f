// The window icon: "tarnwheel.png" shipped in an "assets" folder. Optional;
// every failure is silent and leaves the platform's default icon.
#pragma once
#include <string>

struct SDL_Window;

// The icon file, searched once per process (later calls return the first
// answer whatever argv0 they give); empty when none was found. Candidates
// from the program's folder: assets/tarnwheel.png, tarnwheel.png,
// ../assets/tarnwheel.png; regular files only.
std::string app_icon_path(const char* argv0);
// The first candidate under a base folder that is a regular file, or empty.
std::string app_icon_find(const std::string& base);
// Sets the window's icon from that file (decoded to RGBA).
void app_set_window_icon(SDL_Window* window, const char* argv0);

// Test hook: forgets the cached path so the next call searches again.
void app_icon_path_reset(void);
