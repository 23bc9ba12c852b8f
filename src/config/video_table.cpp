// [video] of game.toml: resolution, filters, PGXP options, FMV handling,
// threads, pacing and the aspect ratio. Text values are compared exactly.
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "config/config_values.h"
#include "config/runtime_settings_internal.h"
#include "config/value_parsers.h"

using namespace config_detail;

namespace {

// Pairs a spelling as it appears in game.toml with the enum value it selects. Using a plain const
// char* for the name lets the tables below be constexpr, and one enum value may appear under
// several spellings.
template <typename E>
using Choice = std::pair<const char*, E>;

// A string key that must be one of choices; message is formatted with the
// text as written (a message without "{}" ignores it).
template <typename E, size_t N>
void read_choice(const TomlValue& t, const char* key, const Choice<E> (&choices)[N], const char* message, E& field) {
  // The field is assigned only on a match, so an absent key keeps whatever default or earlier
  // value the settings already hold.
  std::string text;
  if (!read_string(t, key, text)) return;
  // N is deduced from the table, so a new spelling needs just a new row. The message is a separate
  // string listing the spellings by hand and has to be edited along with the table.
  for (const auto& [name, code] : choices) {
    // The comparison covers the full length of the text and respects case: "FXAA" does not match
    // "fxaa", although config_parse_resolution would take "4K" for "4k".
    if (text == name) {
      field = code;
      return;
    }
  }
  // fmt::runtime is needed because the message arrives as a parameter, not as a compile-time
  // literal. For the same reason a literal brace in a message must be doubled, or fmt would read
  // it as a placeholder.
  fail(fmt::format(fmt::runtime(message), text));
}

// Integer 2..8640 as lines, or a resolution text; anything else is message.
void read_resolution(const TomlValue& t, const char* key, const char* message, int32_t& field) {
  // The pointer is kept because the value's type decides the route: integers are range-checked
  // here, strings go through config_parse_resolution, and other types are refused.
  const TomlValue* v = find_key(t, key);
  if (!v) return;
  // The codes 1 and -1 cannot be written as integers. They are reached only through the texts
  // "native" and "display", so internal_resolution = 1 is refused while 720 is stored as 720
  // lines.
  if (v->is_integer() && in_range(v->as_integer(), 2, 8640)) {
    field = static_cast<int32_t>(v->as_integer());
  } else if (!v->is_string() || !config_parse_resolution(v->as_string().c_str(), &field) ||
             v->as_string().find('\0') != std::string::npos) {
    // The search for a NUL character guards against c_str() ending early: a text of "720p", a NUL
    // and more characters would otherwise parse as plain 720p.
    fail(message);
  }
}

// A number key inside lo..hi (NaN is outside); the message shows the number
// in its shortest round-trip form.
bool read_number_in(const TomlValue& t, const char* key, double lo, double hi, const char* message, double& value) {
  // The result tells the caller whether the key was there. On false, value still holds what an
  // earlier key left in it, so callers look at it only on true.
  if (!find_key(t, key)) return false;
  // Integers are converted as well, so bloom = 1 and bloom = 1.0 give the same result.
  value = config_toml_as_float(t, key);
  if (!(value >= lo && value <= hi)) fail(fmt::format(fmt::runtime(message), value));
  return true;
}

// Stores the number as written, with no range test. The result reports presence, which lets a
// caller record that the key was set or clamp the value itself.
bool read_number(const TomlValue& t, const char* key, double& field) {
  if (!find_key(t, key)) return false;
  field = config_toml_as_float(t, key);
  return true;
}

// Integer keys that keep only their low 32 bits.
bool read_low32(const TomlValue& t, const char* key, uint32_t& field) {
  // The conversion to uint32_t works modulo 2^32: 0x180010000 is stored as 0x80010000 and -1 as
  // 0xFFFFFFFF. A caller that needs a range has to test the result, as fmv_skip_no_xa_hold does.
  const TomlValue* v = find_key(t, key);
  if (v) field = static_cast<uint32_t>(v->as_integer());
  return v != nullptr;
}

constexpr Choice<AntialiasingMode> kAntialiasing[] = {
    {"off", AntialiasingMode::off}, {"fxaa", AntialiasingMode::fxaa}, {"fxaa_hq", AntialiasingMode::fxaa_hq}};
constexpr Choice<TextureFiltering> kTextureFiltering[] = {
    {"nearest", TextureFiltering::nearest}, {"bilinear", TextureFiltering::bilinear}, {"xbr", TextureFiltering::xbr}};
constexpr Choice<FmvFilter> kFmvFilter[] = {{"nearest", FmvFilter::nearest},
                                            {"bilinear", FmvFilter::bilinear},
                                            {"sharp", FmvFilter::sharp},
                                            {"bicubic", FmvFilter::bicubic}};
constexpr Choice<RendererKind> kRenderer[] = {
    {"software", RendererKind::software}, {"opengl", RendererKind::opengl}, {"vulkan", RendererKind::vulkan}};
constexpr Choice<TextureLod> kTextureLod[] = {{"off", TextureLod::off}, {"mipmap", TextureLod::mipmap}};
// "scaled" is a second spelling of "on"; both store Dithering::on, so later code cannot tell which
// one was written.
constexpr Choice<Dithering> kDithering[] = {
    {"on", Dithering::on}, {"scaled", Dithering::on}, {"fine", Dithering::fine}, {"off", Dithering::off}};
constexpr Choice<PgxpSeam> kPgxpSeam[] = {{"off", PgxpSeam::off}, {"fine", PgxpSeam::fine}, {"wide", PgxpSeam::wide}};
constexpr Choice<CrtFilter> kCrtFilter[] = {
    {"raw", CrtFilter::raw}, {"crt", CrtFilter::crt}, {"composite", CrtFilter::composite}, {"trinitron", CrtFilter::trinitron}};
constexpr Choice<FrameGenerationMethod> kFrameGeneration[] = {{"redraw", FrameGenerationMethod::redraw},
                                                              {"reprojection", FrameGenerationMethod::reprojection}};
// Six spellings map to four modes: "vsync" is the same as "on" and "immediate" the same as "off".
constexpr Choice<VsyncMode> kVsync[] = {{"on", VsyncMode::on},     {"vsync", VsyncMode::on},
                                        {"off", VsyncMode::off},   {"immediate", VsyncMode::off},
                                        {"adaptive", VsyncMode::adaptive}, {"vrr", VsyncMode::vrr}};

}  // namespace

namespace config_detail {

// Each key is optional, and a missing one leaves its field in out alone, so defaults must be in
// place before the call. Fields are written as the keys are read, not at the end, so when a value
// is refused the keys before it have already been stored.
void read_video_table(GameRuntimeSettings& out, const TomlValue& v, const std::filesystem::path& project_root) {
  // Resolution and image.
  read_ranged(v, "supersampling", 1, 32, "[video] supersampling out of range (1..32): {}", out.supersampling);
  // display24_right_mask is the margin's earlier name, still read from
  // files written for it; the margin's own key wins when both are there.
  read_ranged(v, "display24_right_mask", 0, 64, "[video] display24_right_mask out of range (0..64): {}",
              out.depth24_trailing_margin);
  read_ranged(v, "depth24_trailing_margin", 0, 64, "[video] depth24_trailing_margin out of range (0..64): {}",
              out.depth24_trailing_margin);
  read_resolution(v, "internal_resolution",
                  "[video] internal_resolution must be native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or a number of "
                  "lines",
                  out.internal_resolution);
  read_bool(v, "dynamic_resolution", out.dynamic_resolution);
  read_resolution(v, "dynamic_resolution_min",
                  "[video] dynamic_resolution_min must be native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or a number "
                  "of lines",
                  out.dynamic_resolution_min);
  read_ranged(v, "resolution_reference_lines", 120, 1024,
              "[video] resolution_reference_lines out of range (120..1024): {}", out.resolution_reference_lines);
  read_ranged(v, "window_width", 640, 7680, "[video] window_width out of range (640..7680): {}", out.window_width);
  read_bool(v, "antialiasing", out.antialiasing);
  read_choice(v, "antialiasing_mode", kAntialiasing,
              "[video] antialiasing_mode must be \"off\", \"fxaa\" or \"fxaa_hq\": {}", out.antialiasing_mode);
  // Scratch variable shared by the keys whose stored form differs from the written number. It is
  // reused further down, so each use depends on the read function having returned true.
  double number = 0.0;
  if (read_number_in(v, "bloom", 0.0, 2.0, "[video] bloom out of range (0.0..2.0): {}", number)) {
    out.bloom = static_cast<float>(number);
  }
  std::string text;
  // An empty text counts as not set and leaves post_shader as it was, instead of resolving an
  // empty path against the project root.
  if (read_string(v, "post_shader", text) && !text.empty()) {
    out.post_shader = config_resolve_path(project_root, std::filesystem::path(text));
  }
  if (read_number_in(v, "supersample", 1.0, 4.0, "[video] supersample out of range (1.0..4.0): {}", number)) {
    // Stored in thousandths; adding 0.5 before the truncating cast rounds to nearest. For example
    // 1.3336 becomes 1334.1 and is stored as 1334. The range test above keeps the result within
    // 1000..4000.
    out.supersample_milli = static_cast<uint32_t>(number * 1000.0 + 0.5);
  }
  read_choice(v, "texture_filtering", kTextureFiltering,
              "[video] texture_filtering must be \"nearest\", \"bilinear\" or \"xbr\": {}", out.texture_filtering);
  read_choice(v, "fmv_filter", kFmvFilter,
              "[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": {}", out.fmv_filter);
  read_choice(v, "renderer", kRenderer, "[video] renderer must be \"software\", \"opengl\" or \"vulkan\": {}",
              out.renderer);
  read_bool(v, "offer_vulkan", out.offer_vulkan);

  // Geometry and textures.
  read_bool(v, "geometry_correction", out.geometry_correction);
  read_bool(v, "perspective_texturing", out.perspective_texturing);
  read_bool(v, "pgxp_cpu_mode", out.pgxp_cpu_mode);
  // The flag records that the key was written, which the value alone cannot show when it equals
  // the default. With |= an absent key never clears a flag that was already set.
  out.has_pgxp_tolerance |= read_number(v, "pgxp_tolerance", out.pgxp_tolerance);
  out.has_pgxp_position_fallback |= read_bool(v, "pgxp_position_fallback", out.pgxp_position_fallback);
  read_bool(v, "pgxp_preserve_projection", out.pgxp_preserve_projection);
  read_bool(v, "fmv_chroma_smoothing", out.fmv_chroma_smoothing);
  read_choice(v, "texture_lod", kTextureLod, "[video] texture_lod must be \"off\" or \"mipmap\": {}", out.texture_lod);
  if (const TomlValue* aniso = find_key(v, "anisotropic_filtering")) {
    const int32_t level = static_cast<int32_t>(aniso->as_integer());  // low 32 bits count
    // The test sees the narrowed value, so 4294967304 (2^32 + 8) counts as 8, while 0 and negative
    // levels are refused.
    if (level < 1 || level > 16) fail(fmt::format("[video] anisotropic_filtering must be 1..16: {}", level));
    out.anisotropic_filtering = level;
  }
  read_bool(v, "accurate_blending", out.accurate_blending);
  read_choice(v, "dithering", kDithering, "[video] dithering must be \"on\", \"fine\" or \"off\": {}", out.dithering);
  read_bool(v, "pgxp_depth_buffer", out.pgxp_depth_buffer);
  read_bool(v, "pgxp_color_correction", out.pgxp_color_correction);
  read_number(v, "pgxp_depth_threshold", out.pgxp_depth_threshold);
  read_choice(v, "pgxp_seam", kPgxpSeam, "[video] pgxp_seam must be \"off\", \"fine\" or \"wide\"", out.pgxp_seam);
  read_bool(v, "pgxp_mod_only", out.pgxp_mod_only);

  // Display, FMV and pacing.
  read_choice(v, "crt_filter", kCrtFilter, "[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": {}",
              out.crt_filter);
  read_bool(v, "scanlines", out.scanlines);
  // Read into the scratch variable so that the field only ever receives a clamped value: 1.7 is
  // stored as 1.0 and -0.5 as 0.0.
  if (read_number(v, "scanline_strength", number)) {
    // Clamped, never refused; NaN keeps the previous strength.
    if (!std::isnan(number)) out.scanline_strength = number < 0.0 ? 0.0 : number > 1.0 ? 1.0 : number;
  }
  read_bool(v, "auto_skip_fmv", out.auto_skip_fmv);
  read_bool(v, "offer_skip_fmv", out.offer_skip_fmv);
  read_low32(v, "fmv_skip_total_table", out.fmv_skip_total_table);
  read_low32(v, "fmv_skip_movie_id", out.fmv_skip_movie_id);
  read_low32(v, "fmv_skip_end_total", out.fmv_skip_end_total);
  read_bool(v, "fmv_skip_no_xa", out.fmv_skip_no_xa);
  uint32_t hold = 0;
  // Read into a local first so that the range test comes before the store. A negative number wraps
  // to a large unsigned one, -1 to 4294967295 for instance, and is refused by the upper limit.
  if (read_low32(v, "fmv_skip_no_xa_hold", hold)) {
    if (hold < 4 || hold > 3600) fail("[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks");
    out.fmv_skip_no_xa_hold = hold;
  }
  read_bool(v, "low_latency_input", out.low_latency_input);
  read_bool(v, "texture_window_batching", out.texture_window_batching);
  read_bool(v, "slow_wide_path", out.slow_wide_path);
  read_bool(v, "render_thread", out.render_thread);
  read_bool(v, "present_thread", out.present_thread);
  read_bool(v, "frame_generation", out.frame_generation);
  read_choice(v, "frame_generation_method", kFrameGeneration,
              "[video] frame_generation_method must be \"redraw\"|\"reprojection\": {}", out.frame_generation_method);
  read_choice(v, "vsync", kVsync, "[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\"|\"vrr\": {}", out.vsync);
  read_bool(v, "frame_interpolation", out.frame_interpolation);
  if (const TomlValue* fps = find_key(v, "frame_interpolation_fps")) {
    const int32_t rate = static_cast<int32_t>(fps->as_integer());
    // Zero is let through as the code for following the display; 1..89 and negative rates are
    // refused.
    if (rate != 0 && rate < 90) fail("[video] frame_interpolation_fps must be 0 (display) or >= 90");
    out.frame_interpolation_fps = rate;
  }
  read_bool(v, "offer_frame_interpolation", out.offer_frame_interpolation);
  if (read_string(v, "aspect_ratio", text)) {
    // The parser writes width and height only on success, so a refused text leaves the earlier
    // pair whole. "16:9" passes because 16*3 = 48 is not below 9*4 = 36 and 16*9 = 144 is not
    // above 9*32 = 288; "5:4" fails because 15 is below 16.
    if (text.find('\0') != std::string::npos || !config_parse_aspect_ratio(text, &out.aspect_ratio_w, &out.aspect_ratio_h)) {
      fail(fmt::format("[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. "
                       "\"4:3\", \"16:9\"): {}",
                       text));
    }
  }
}

}  // namespace config_detail
