// Device start-up of the launch: resets the console devices, connects the
// pads, starts the SPU and the CD-ROM drive with the chosen disc, decides the
// region, video standard and disc speed, and opens the memory cards.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A configured controller source: kind 0 none, 1 keyboard, 2 any gamepad
// (or the gamepad named by `wanted`, at most 39 characters).
struct LaunchControllerSource {
  int kind = 0;
  std::string wanted;
};
// "none"/"" -> 0, "keyboard" -> 1, "auto"/"gamepad"/"controller" -> 2, any
// other text -> 2 with the trimmed text (case kept) as the wanted device.
LaunchControllerSource launch_parse_controller_source(const std::string& text);

struct LaunchPlayerConfig {
  std::string source;     // as configured
  int mode = 1;           // 1 analog, 2 digital
  int deadzone = 3277;    // negative: the global deadzone
};

struct LaunchWarmRoute {
  int32_t arm_lba = 0;
  std::vector<int32_t> lbas;
  int32_t sectors_per_frame = 0;
};

// What the launch settings hand to the device and window start-up.
struct LaunchDeviceConfig {
  // Host folders and flags.
  std::string exe_dir;            // the executable folder
  std::string argv0;
  std::string state_dir;          // writable-state folder (memory cards)
  bool headless = false;
  bool hidden_gl = false;
  bool hidden_window = false;
  bool first_launch = true;       // launch count 0: at-exit handlers
  bool netplay = false;

  // Game and disc.
  bool has_game_config = false;
  std::string game_id;
  std::string boot_disc;          // empty: no disc chosen
  std::vector<std::string> disc_files;  // multi-disc roster (file names)
  int disc_index = 0;
  std::vector<LaunchWarmRoute> warm_routes;
  uint32_t text_image_low = 0;
  uint32_t game_entry_pc = 0;
  std::string disc_speed;         // "instant", "4x", "2x", else normal
  int32_t mod_disc_divisor = -1;  // a mod's divisor (0 or more wins)
  int32_t mod_instant_budget = -1;
  int32_t instant_budget = 0;
  bool card_enabled[2] = {true, true};
  std::string card_path[2];

  // Devices.
  int spu_shadow = 0;
  LaunchPlayerConfig players[2] = {{"keyboard", 1, -1}, {"none", 1, 3277}};
  int global_deadzone = -1;
  int anti_deadzone = 0;          // 0..32767
  bool lock_mode = false, lock_device = false;
  int player_count = 1;           // 2 samples port 2 as well

  // Audio.
  int audio_rate = 44100;
  double audio_buffer_ms = 180.0;  // the game's [audio] buffer_ms
  int audio_feed_mode = 0;         // 1: no pump at start-up, 2: pump discarding

  // Window and presentation.
  std::string title = "tarnwheel";
  int renderer = 0;               // 0 software, 1 OpenGL, 2 Vulkan
  // The renderer is the launch's default, not the player's choice: OpenGL
  // on a rasteriser that runs on the CPU gives way to the software renderer.
  bool renderer_defaulted = false;
  int scale = 1;                  // requested internal scale
  bool scale_pinned = false;      // a netplay mode pins the scale at 1
  int window_width = 0;           // 0: presenter default
  uint32_t aspect_a = 4, aspect_b = 3;
  int fullscreen = 0;             // 0 windowed, 1 desktop, 2 exclusive
  bool output_smoothing = true;   // linear filtering of the presented image
  // Renderer report.
  bool cpu_tracking = false;
  bool pgxp_color = false;
  int texture_lod = 0;
  int anisotropy = 1;
  // Temporal frame blending: on, the configured present rate (0 follows the
  // panel), blend kind (0 linear, 1 change-adaptive, 2 hold), source (1
  // guest frame flips) and the guest frame period (ms, 0 unknown).
  bool frame_interpolation = false;
  int frame_interpolation_fps = 0;
  int interp_blend = 0;
  int interp_source = 0;
  double guest_period_ms = 0.0;
};

struct LaunchSettings;
struct LaunchState;

// The device and window configuration of a launch: its settings record and
// its state (paths, launch flags, netplay).
LaunchDeviceConfig launch_device_config(const LaunchSettings& settings, const LaunchState& state);

// The launch step: false (after the "Disc Could Not Be Mounted" dialog) ends
// the launch with exit code 1. The at-exit handlers, the watchdog and the
// game-entry watch are the launch flow's own.
bool launch_start_devices(LaunchState& state);

// Connects the pads of an offline launch: port 0 when player 1 has a source
// (or developer input is on), port 1 when player 2 has one; analog or
// digital mode and DualShock commands from the players' modes.
void launch_connect_pads(const LaunchDeviceConfig& config);

// Writes the players' sources, modes and deadzones into the input player
// slots (a slot's opened gamepad is closed when its source changes), with
// the players count. Deadzones: the global one is 3277 when negative, a
// player's is the global one when negative; all at most 32767; player 1's
// also becomes the input layer's default deadzone.
void launch_configure_player_slots(const LaunchDeviceConfig& config);

// The resolved controller sources of the two players (after start-up).
const LaunchControllerSource& launch_player_source(int player);

// 0 on success; 1 (after the "Disc Could Not Be Mounted" dialog) when a
// chosen disc did not mount: the launch ends with that exit code.
int launch_start_devices(const LaunchDeviceConfig& config);
