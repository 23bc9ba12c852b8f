// The window icon: "tarnwheel.png" shipped in an "assets" folder. Optional;
// every failure is silent and leaves the platform's default icon. Also the
// image reader the bezel artwork shares with it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct SDL_Window;

// The icon file, searched once per process (later calls return the first
// answer whatever argv0 they give); empty when none was found. Candidates
// from the program's folder: assets/tarnwheel.png, tarnwheel.png,
// ../assets/tarnwheel.png; regular files only.
std::string app_icon_path(const char* argv0);
// The first candidate under a base folder that is a regular file, or empty.
std::string app_icon_find(const std::string& base);
// A PNG or JPEG file (at most 64 MiB, 16384 pixels a side) decoded to
// RGBA, 8 bits a channel, rows top-down; false when it cannot be read or
// decoded.
bool app_read_rgba_image(const std::string& path, std::vector<uint8_t>& rgba, int& width, int& height);
// Sets the window's icon from that file (decoded to RGBA).
void app_set_window_icon(SDL_Window* window, const char* argv0);

// Test hook: forgets the cached path so the next call searches again.
void app_icon_path_reset(void);
