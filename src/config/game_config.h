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
#include <string_view>
#include <vector>

#include "util/toml_doc.h"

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

// One [[widescreen.signed_x_bound]] entry: an instruction that loads a
// signed screen-x bound (LUI, or ADDIU/ORI from $zero).
struct WsSignedXBound {
  uint32_t address = 0;  // as written
  uint32_t expected = 0;
};

// [[widescreen.cull.masked_reject]]: a BNE reg,$zero decided on reg AND reject_mask.
struct WsMaskedReject {
  uint32_t address = 0;
  uint32_t expected = 0;
  uint32_t reject_mask = 0;
};

// [[widescreen.cull.keep]]: a set-on-less-than whose result is forced.
struct WsCullKeep {
  uint32_t address = 0;
  uint32_t expected = 0;
  uint32_t result = 0;  // 0 or 1
};

// [[widescreen.cull.scale]]: one SLT/SLTU operand scaled by the widened extent.
struct WsCullScale {
  uint32_t address = 0;
  uint32_t expected = 0;
  uint32_t operand = 0;      // 0 rs, 1 rt
  uint32_t half_extent = 0;  // 1..1024
};

// [[widescreen.cull.angle]]: an ADDI/ADDIU rt,$zero,imm angle bound.
struct WsCullAngle {
  uint32_t address = 0;
  uint32_t expected = 0;
};

// One [[widescreen.cull.aspect_cone.sites]] entry.
struct WsAspectConeSite {
  uint32_t address = 0;
  uint32_t expected = 0;  // SLTI or SLT
  uint32_t cosine_threshold = 0;  // 1..1023
  uint32_t object_reg = 0;
  uint32_t x_reg = 0;
  uint32_t z_reg = 0;
  uint32_t y_reg = 0;
  bool queue_guard = true;
};

// [widescreen.cull.aspect_cone]: view-cone compares re-decided for the wider
// display, with the three guest object queues they must not overfill. All
// zero when the table is absent.
struct WsAspectCone {
  std::vector<WsAspectConeSite> sites;
  uint32_t forward_addr = 0;
  uint32_t object_type_offset = 0;
  uint32_t object_reg = 0;
  uint32_t x_reg = 0;
  uint32_t z_reg = 0;
  uint32_t y_reg = 0;
  uint32_t hysteresis_pixels = 0;
  uint32_t queue_reserve = 0;
  uint32_t queue_count_addrs[3] = {0, 0, 0};
  uint32_t queue_capacities[3] = {0, 0, 0};
  uint32_t queue_type_masks[3] = {0, 0, 0};
};

// One [[draw_distance.clamp]] entry: before the ALU instruction `expected`
// at `address` runs, register `reg` is limited to `max`.
struct DrawDistanceClamp {
  uint32_t address = 0;  // as written
  uint32_t expected = 0;
  uint32_t reg = 0;  // 1..31
  int32_t max = 0;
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

  // [widescreen]: sprite tagging and automatic UI squash.
  std::vector<uint32_t> sprite_tag_funcs;
  uint32_t sprite_anchor_addr = 0;
  bool hud_sprt_squash = false;
  bool auto_ui_squash = false;
  uint8_t auto_ui_anchor = 0;  // 0 "edges", 1 "in_place"
  uint8_t auto_ui_size = 0;    // 0 "original", 1 "proportional"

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

  // [widescreen.cull] instruction site lists (addresses as written, file order).
  std::vector<uint32_t> bias_sites;
  std::vector<uint32_t> bias_lower_sites;
  std::vector<uint32_t> range_sites;
  std::vector<uint32_t> a1_sites;
  std::vector<uint32_t> screen_x_sites;
  std::vector<uint32_t> slti_sites;
  std::vector<uint32_t> slti_lower_sites;
  std::vector<uint32_t> bltz_sites;
  std::vector<uint32_t> negsub_sites;
  std::vector<uint32_t> vxrange_sites;
  std::vector<uint32_t> depth_sites;
  std::vector<uint32_t> plane_nx_sites;
  std::vector<uint32_t> xclip_load_sites;
  std::vector<uint32_t> nclip_keep_sites;
  std::vector<uint32_t> nclip_exact_sites;
  std::vector<uint32_t> branch_keep_sites;
  std::vector<WsCullKeep> cull_keep;
  std::vector<WsCullScale> cull_scale;
  std::vector<WsCullAngle> cull_angle;
  WsAspectCone aspect_cone;
  uint32_t guard_pixels = 0;
  uint32_t activation_guard_pixels = 0;
  std::vector<uint32_t> screen_w_imms{0x140, 0x141};
  std::vector<uint32_t> screen_h_imms{0xE0, 0xF1};
  std::vector<uint32_t> backdrop_x_sites;         // [widescreen.backdrop] x_sites
  std::vector<uint32_t> backdrop_unsquash_funcs;  // [widescreen.backdrop] unsquash_funcs
  std::vector<uint32_t> dome_call_sites;          // [widescreen.dome] call_sites
  bool auto_screen_x = false;
  bool auto_backdrop = false;

  // [widescreen]: mode switches, the gameplay-state word and native-wide options.
  bool full_2d = false;
  bool gte_game_mode = false;
  bool precise_nclip = false;
  uint32_t gameplay_state_addr = 0;
  std::vector<uint32_t> gameplay_state_values;
  bool native_wide = true;
  bool nw_hud_corners = false;
  uint32_t nw_left_hud_packet_lo = 0;  // [lo, hi) of left-side HUD packets
  uint32_t nw_left_hud_packet_hi = 0;
  bool nw_backdrop = false;
  bool clear_reveal = false;
  bool nw_flat_backdrop = false;
  bool nw_phase_backdrop = false;
  bool nw_textured_edges = false;
  int32_t nw_textured_edge_scale = 0;  // 0 or 100..400
  bool nw_full_mirror = false;
  // The display-list pre-walk that finds the UI groups of the projection
  // squash; false keeps a game's lists from being walked ahead.
  bool ws_list = true;
  std::vector<WsSignedXBound> signed_x_bounds;
  bool offer = true;
  bool offer_vulkan = false;  // [video] offer_vulkan
  bool adaptive_view = false;
  bool offer_ultrawide = false;

  // [widescreen.bg2d]: the scrolling 2D background layers in guest memory.
  uint32_t bg2d_count_site = 0;
  uint32_t bg2d_startcol_site = 0;
  uint32_t bg2d_startx_site = 0;
  uint32_t bg2d_stream_left_site = 0;
  uint32_t bg2d_stream_right_site = 0;
  uint32_t bg2d_bufbase_site = 0;
  uint32_t bg2d_cap_site = 0;
  uint32_t bg2d_layer_base = 0x800971F8u;
  uint32_t bg2d_ring_base = 0x800A21B8u;
  uint32_t bg2d_map_size_addr = 0x800CD338u;
  uint32_t bg2d_layer_stride_addr = 0x8008EC10u;
  uint32_t bg2d_ring_cols = 64;  // a power of two
  uint32_t bg2d_layer_count = 3;
  uint32_t bg2d_layer_struct_stride = 84;
  uint32_t bg2d_init_func = 0;
  uint32_t bg2d_packet_cap = 1000;

  // [widescreen.cull], continued.
  std::vector<uint32_t> bgez_sites;
  std::vector<uint32_t> clip_edge_x_load_sites;
  uint32_t clip_edge_width = 0;  // 0: not given (320)
  std::vector<WsMaskedReject> masked_reject;

  std::vector<DrawDistanceClamp> draw_distance_clamps;  // [[draw_distance.clamp]], file order

  // One 32-bit FNV-1a digest of every field that names guest code to hook or
  // rewrite (site lists sorted and freed of repeats first, so the order in
  // which the file lists them does not matter). Names the overlay tier's
  // cache of compiled code.
  uint32_t code_site_fingerprint() const;
};

// Absorbs label (its bytes and a zero byte) into the FNV-1a state, then the
// list sorted ascending with repeated values removed: its count and its
// entries, each as four little-endian bytes.
void config_hash_site_list(uint32_t& state, std::string_view label, std::vector<uint32_t> list);

// Reads the game.toml at path (made absolute against the current folder)
// into a complete record, validating as it reads. Throws std::runtime_error
// with the message of the first fault: "game config not found: <path>",
// "cannot read game config <path>: <why>" (a folder, a named pipe, a file above
// 16 MiB or an unreadable file),
// "TOML syntax error in <path>: <the parser's description>", or the message of
// the first bad value. The TOML library's own type and key errors (TomlError,
// std::out_of_range) pass through unchanged. Keeps no state.
GameConfig config_load_game_toml(const std::filesystem::path& path);

// Parses the file at config_path (made absolute against the current folder).
// Throws std::runtime_error "game config not found: <path>" when nothing is
// there, "cannot read game config <path>: <why>" for anything but a regular
// file of at most 16 MiB ("is a folder", "is a named pipe", "is larger than
// 16 MiB", the system's text), and "TOML syntax error in <path>: <the
// parser's description>" for a malformed file (deep nesting included).
TomlValue config_read_toml_document(const std::filesystem::path& config_path);

// Reads config_path, its project root and its run-time option tables into
// out. On any failure returns false with the message in error (out is then
// unspecified); nothing throws out of it.
bool config_load_runtime_settings(const std::filesystem::path& config_path, GameConfig& out, std::string& error);

// The record as "field = value" lines in declaration order (texts and paths
// quoted, addresses in hex, lists one line per element), for tools.
std::string config_format_game_config(const GameConfig& c);
