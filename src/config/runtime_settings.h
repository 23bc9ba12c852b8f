// The run-time options of game.toml ([localization], [runtime] with its warm
// CD routes, [duzezez_timing], [timing], [video], [audio], [controller]) as
// one record. The reader validates as it reads and throws std::runtime_error
// with the message of the first bad value; a value of the wrong TOML type
// raises the TOML library's own error. Nothing is applied here: start-up copies the
// values into the modules that use them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/toml_doc.h"

enum class AntialiasingMode : uint32_t { off = 0, fxaa = 1, fxaa_hq = 2 };
enum class TextureFiltering : uint32_t { nearest = 0, bilinear = 1, xbr = 3 };
enum class FmvFilter : uint32_t { nearest = 0, bilinear = 1, sharp = 2, bicubic = 3 };
enum class RendererKind : uint32_t { software = 0, opengl = 1, vulkan = 2 };
enum class TextureLod : uint32_t { off = 0, mipmap = 1 };
enum class Dithering : uint32_t { off = 0, on = 1, fine = 2 };
enum class PgxpSeam : uint32_t { off = 0, fine = 1, wide = 2 };
enum class CrtFilter : uint32_t { raw = 0, crt = 1, composite = 2, trinitron = 3 };
enum class FrameGenerationMethod : uint32_t { redraw = 0, reprojection = 1 };
enum class VsyncMode : int32_t { adaptive = -1, off = 0, on = 1, vrr = 2 };
enum class PadMode : uint32_t { analog = 1, digital = 2 };

struct LanguageEntry {
  std::string code;
  std::string label;
};

// Reads at a sector are followed by reads of `lbas`; while the guest follows
// the route the drive may deliver instant_max_per_frame sectors per frame.
struct WarmCdRoute {
  uint32_t arm_lba = 0;                // 0..0x7FFFFFFF
  std::vector<uint32_t> lbas;          // 1..64 entries, each 0..0x7FFFFFFF
  uint32_t instant_max_per_frame = 32; // 1..4096
};

// One guest RAM test of the cycle-scale gate: (read(addr, size) & mask) == value.
struct CycleScaleGatePredicate {
  uint32_t addr = 0;  // main RAM, any segment prefix, aligned to size
  uint32_t size = 4;  // 1, 2 or 4 bytes
  uint32_t mask = 0xFFFFFFFFu;
  uint32_t value = 0;
};

struct GameRuntimeSettings {
  bool has_debug_port = false;
  uint16_t debug_port = 0;
  std::string language = "en";
  std::vector<LanguageEntry> languages;
  bool has_window_title = false;
  std::string window_title;
  bool has_controller = false;
  std::string controller;
  bool has_memcard_dir = false;
  std::filesystem::path memcard_dir;
  bool has_disc_speed = false;
  std::string disc_speed;
  bool has_instant_max_per_frame = false;
  uint32_t instant_max_per_frame = 0;
  std::vector<WarmCdRoute> warm_cd_routes;
  bool fast_boot = false;
  bool openbios = true;
  bool bios_hle = true;
  bool bios_hle_keep_intro = false;
  bool hide_hidden_mod_features = false;
  bool hle_scheduler = true;
  bool overlay_cache = false;
  bool overlay_capture_history = false;
  std::string overlay_capture_persist_dir;
  bool turbo_loads = false;
  bool has_turbo_loads = false;
  bool offer_turbo_loads = false;
  bool has_offer_turbo_loads = false;
  bool turbo_audio_sink = false;
  bool idle_skip = false;
  bool has_overlay_autocompile_cmd = false;
  std::string overlay_autocompile_cmd;
  bool has_overlay_autocompile_cmd_tcc = false;
  std::string overlay_autocompile_cmd_tcc;
  std::string overlay_backend;
  bool has_overlay_region_floor = false;
  uint32_t overlay_region_floor = 0;
  std::vector<uint32_t> overlay_native_block;
  bool has_title_timing = false;
  std::string title_timing_mode = "stock";
  uint32_t title_extra_early = 0;
  uint32_t title_extra_late = 0;
  uint32_t supersampling = 1;
  uint32_t depth24_trailing_margin = 8;
  int32_t internal_resolution = 0;  // resolution code, 0 = not set
  bool dynamic_resolution = false;
  int32_t dynamic_resolution_min = 720;
  uint32_t resolution_reference_lines = 240;
  uint32_t window_width = 0;  // 0 = not set
  bool antialiasing = true;
  AntialiasingMode antialiasing_mode = AntialiasingMode::off;
  float bloom = 0.0f;
  std::filesystem::path post_shader;
  uint32_t supersample_milli = 1000;  // supersampling factor in thousandths
  TextureFiltering texture_filtering = TextureFiltering::nearest;
  FmvFilter fmv_filter = FmvFilter::nearest;
  RendererKind renderer = RendererKind::opengl;
  bool geometry_correction = false;
  bool perspective_texturing = false;
  bool pgxp_cpu_mode = false;
  double pgxp_tolerance = 0.5;
  bool has_pgxp_tolerance = false;
  bool pgxp_position_fallback = true;
  bool has_pgxp_position_fallback = false;
  bool pgxp_preserve_projection = false;
  bool pgxp_depth_buffer = false;
  bool fmv_chroma_smoothing = false;
  TextureLod texture_lod = TextureLod::off;
  int32_t anisotropic_filtering = 1;
  bool accurate_blending = true;
  Dithering dithering = Dithering::on;
  bool pgxp_color_correction = false;
  PgxpSeam pgxp_seam = PgxpSeam::off;
  double pgxp_depth_threshold = 4096.0;
  bool pgxp_mod_only = false;
  bool offer_vulkan = false;
  bool texture_window_batching = false;
  bool render_thread = false;
  bool frame_generation = false;
  FrameGenerationMethod frame_generation_method = FrameGenerationMethod::redraw;
  uint32_t guest_cycle_scale = 1;
  bool guest_cycle_scale_gated = false;
  std::vector<CycleScaleGatePredicate> guest_cycle_scale_gate;  // at most 8
  bool present_thread = false;
  bool low_latency_input = true;
  VsyncMode vsync = VsyncMode::on;
  bool frame_interpolation = false;
  int32_t frame_interpolation_fps = 0;  // 0 follows the display
  bool offer_frame_interpolation = true;
  CrtFilter crt_filter = CrtFilter::raw;
  bool scanlines = false;
  double scanline_strength = 0.5;
  bool auto_skip_fmv = false;
  bool offer_skip_fmv = true;
  uint32_t fmv_skip_total_table = 0;
  uint32_t fmv_skip_movie_id = 0;
  uint32_t fmv_skip_end_total = 0;
  bool fmv_skip_no_xa = false;
  uint32_t fmv_skip_no_xa_hold = 4;  // vertical blanks
  uint32_t aspect_ratio_w = 4;
  uint32_t aspect_ratio_h = 3;
  uint32_t buffer_ms = 180;
  bool spu_hq = false;
  bool has_pad_modes = false;
  PadMode p1_mode = PadMode::analog;
  PadMode p2_mode = PadMode::analog;
  bool has_p1_device = false;
  bool has_p2_device = false;
  std::string p1_device;
  std::string p2_device;
  bool lock_mode = false;
  bool lock_device = false;
  bool has_deadzone = false;
  uint32_t deadzone = 0;  // 0..32767 on the stick axis scale
  bool has_multitap_port = false;
  uint32_t multitap_port = 1;
  std::string direct_shortcut;
  std::string direct_shortcut_button;
  bool has_multitap_analog = false;
  bool multitap_analog = true;
  bool has_multitap = false;
  bool multitap = true;
  bool legacy_pad_config = false;
  bool has_anti_deadzone = false;
  uint32_t anti_deadzone = 0;
  // [controller] analog_override: the configured pad mode is kept even where
  // a pad mode would be forced (applied only when the key is given).
  bool has_analog_override = false;
  bool analog_override = false;
  // [controller] config_answer: the pads answer the configuration command
  // with a fixed digital ID and ignore mode changes.
  bool config_answer = false;
  // [video] slow_wide_path: native-wide batches inside the 4:3 part are
  // drawn into the wide surface too (the fast path skips them).
  bool slow_wide_path = false;

  // Checks one route table and appends it; context heads every message.
  void config_read_warm_cd_route(const TomlValue& route, const std::string& context);
};

// Fills out (every field overwritten) from the root table of a parsed
// game.toml; relative paths resolve against project_root.
void config_read_runtime_settings(GameRuntimeSettings& out, const TomlValue& root,
                                  const std::filesystem::path& project_root);

// [duzezez_timing] key as 0..60.
uint32_t config_read_title_timing_field(const TomlValue& table, const std::string& key);
// Cycle-scale gate predicate key as 0..0xFFFFFFFF.
uint32_t config_read_gate_field(const TomlValue& table, const std::string& key);
// "digital"/"analog" in any ASCII case; "hybrid" throws; anything else is fallback.
PadMode config_parse_pad_mode(const std::string& text, PadMode fallback);

// The record as "field = value" lines in declaration order (texts and paths
// quoted, codes by name, addresses in hex), for tools and reports.
std::string config_format_runtime_settings(const GameRuntimeSettings& s);
