// Launch steps whose real bodies come from other parts of the application
// (disc and BIOS choice, devices and window, netplay gate, host frame, host
// key map, mouse and controllers). The bodies in launch_pending.cpp are
// minimal stand-ins that carry a headless run: the disc from --disc, the BIOS
// from the BIOS argument or the built-in boot ROM image, devices powered on,
// the frame callback registered, no window.
#pragma once
#include <filesystem>
#include <string>

struct LaunchState;

// Disc image choice: the --disc argument (or null), whether a game
// configuration exists, the configured disc path, the game id and title,
// argv[0]. Empty: no disc.
std::filesystem::path launch_choose_disc(const char* disc_arg, bool have_game_config,
                                         const std::filesystem::path& configured, const std::string& game_id,
                                         const std::string& game_title, const char* argv0);
// The image to mount at boot (a mod's private disc may replace the stock one).
std::filesystem::path launch_boot_disc_path(const std::filesystem::path& stock);

// BIOS choice: argv[0], the game's openbios flag, the BIOS argument (or
// null), the game title. Empty when none was chosen.
std::filesystem::path launch_choose_bios(const char* argv0, bool openbios, const char* bios_arg,
                                         const std::string& game_title);
// True when a backend for the file exists and was activated.
bool launch_verify_bios(const std::filesystem::path& path);
// Clears the front end's per-run state before every BIOS load.
void app_reset_frontend_state(void);

// Devices, window, netplay gate and the host frame are built: their
// declarations live with them.
#include "app/frame/host_frame.h"
#include "app/launch/devices.h"
#include "app/launch/netplay_gate.h"
#include "app/launch/window.h"

// Host key map from config.ini (null: built-in defaults).
void host_keymap_load(const char* path);
// Mouse policy reset and controller close (shutdown steps).
void input_mouse_reset(void);
void input_close_controllers(void);
