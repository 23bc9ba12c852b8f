// The game.toml record and its reader. game.toml ships with the game: its
// identity and executable layout, the disc images and their identity, the
// netplay disc rules and split-screen viewport, the inputs of the
// ahead-of-time translation with its instruction patches, the guest
// functions that the runtime treats specially, the accelerated VSync query
// and the run-time option tables.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <toml.hpp>

#include "config/runtime_settings.h"

// One [[recompiler.patch]] entry: the instruction word `expected` at
// `address` is replaced by `replacement` before translation.
struct RecompilerPatch {
  std::string id;
  uint32_t address = 0;
  uint32_t expected = 0;
  uint32_t replacement = 0;
  std::string note;
};

struct GameConfig {
  // Identity and program ([game], or [program] when there is no [game]).
  std::filesystem::path config_path;   // the configuration file, absolute
  std::filesystem::path project_root;  // base of every relative path in the file
  std::string name;
  std::string id;
  std::string region;
  uint32_t players = 1;
  std::filesystem::path exe_path;  // key exe, else rom; absolute
  uint32_t load_address = 0;       // these four default to the PS-X EXE header
  uint32_t entry_pc = 0;
  uint32_t text_size = 0;
  uint32_t stack_base = 0x801FFFF0u;

  // Disc identity.
  std::vector<std::filesystem::path> disc_paths;
  std::vector<std::string> disc_serials;
  bool has_disc_crc = false;
  uint32_t disc_crc = 0;
  std::string disc_sha1;  // lower-case

  // Netplay: disc rules and the split-screen local viewport.
  bool require_cue = false;
  uint32_t required_tracks = 0;
  bool has_required_leadout_lba = false;
  uint32_t required_leadout_lba = 0;
  std::string required_disc_fp;                // lower-case
  std::vector<std::string> required_disc_fps;  // lower-case
  std::string local_viewport;                  // "" or "vertical_split"
  std::string local_viewport_aspect;           // "", "16:9", "21:9", "fixed", "adaptive"
  std::string local_viewport_renderer;         // "", "native_wide", "projection"
  std::vector<uint32_t> local_viewport_width_sites;  // at most 16, as written
  uint32_t local_viewport_state_addr = 0;
  std::vector<uint32_t> local_viewport_state_values;
  bool content_negotiation = false;

  // Inputs of the ahead-of-time translation.
  std::filesystem::path seeds_path;
  std::filesystem::path bios_thunks_path;
  std::filesystem::path bios_config_path;
  std::filesystem::path out_dir;  // default <project_root>/generated
  bool strict = true;
  std::string discovery = "whole-image";  // or "reachable"
  std::string out_stem;                   // default: the executable's name without .exe/.bin
  std::vector<RecompilerPatch> patches;   // file order

  GameRuntimeSettings runtime;  // [localization] [runtime] [duzezez_timing] [timing] [video] [audio] [controller]

  // Guest function lists.
  std::vector<uint32_t> data_shard_funcs;
  std::vector<uint32_t> mod_function_entry_funcs;
  std::vector<uint32_t> mod_instruction_sites;  // aligned main RAM, as written
  std::vector<uint32_t> hot_funcs;
  bool load_charge_batch = false;
  std::vector<uint32_t> load_charge_batch_funcs;  // hot_funcs when batching is on and none are listed

  // Accelerated VSync query: all five addresses or none (func 0 = off).
  uint32_t vsync_query_func = 0;
  uint32_t vsync_query_counter_addr = 0;
  uint32_t vsync_query_gpustat_ptr_addr = 0;
  uint32_t vsync_query_timer1_ptr_addr = 0;
  uint32_t vsync_query_timer1_cache_addr = 0;
  std::vector<uint32_t> event_horizon_sites;
  std::vector<uint32_t> event_horizon_extra_sites;
  bool event_horizon_any = false;

  bool offer_vulkan = false;  // [video] offer_vulkan
};

// Reads the game.toml at path (made absolute against the current folder)
// into a complete record, validating as it reads. Throws std::runtime_error
// with the message of the first fault: "game config not found: <path>",
// "cannot read game config <path>: <why>" (a folder or an unreadable file),
// "TOML syntax error in <path>: <toml11's description>", or the message of
// the first bad value. toml11's own type and key errors (toml::exception,
// std::out_of_range) pass through unchanged. Keeps no state.
GameConfig config_load_game_toml(const std::filesystem::path& path);

// Parses the file at config_path (made absolute against the current folder)
// read through a stream. Throws std::runtime_error "game config not found:
// <path>" when nothing is there, "cannot read game config <path>: <why>" for
// a folder or an unreadable file, and "TOML syntax error in <path>: <toml11's
// description>" for a malformed file.
toml::value config_read_toml_document(const std::filesystem::path& config_path);

// Reads config_path, its project root and its run-time option tables into
// out. On any failure returns false with the message in error (out is then
// unspecified); nothing throws out of it.
bool config_load_runtime_settings(const std::filesystem::path& config_path, GameConfig& out, std::string& error);

// The record as "field = value" lines in declaration order (texts and paths
// quoted, addresses in hex, lists one line per element), for tools.
std::string config_format_game_config(const GameConfig& c);
