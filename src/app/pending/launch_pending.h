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

// Devices (DMA, MDEC, timers, interrupts, SIO, pads, SPU, CD-ROM with the
// boot disc, memory cards). False ends the launch with exit code 1.
bool launch_start_devices(LaunchState& st);
// Window, input, audio and presentation. False ends the launch.
bool launch_open_window(LaunchState& st);
// Registers the frame callback; netplay admission checks. False ends the
// launch.
bool launch_netplay_gate(LaunchState& st);
// The VBlank frame callback: one host frame.
void host_frame_vblank_callback(void);

// Host key map from config.ini (null: built-in defaults).
void host_keymap_load(const char* path);
// Destroys the present texture, the SDL renderer, the game window and the
// hidden validation window, then quits SDL (run end and final teardown).
void launch_close_window(void);
