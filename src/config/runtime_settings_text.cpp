/*
 * Turns a settings record into readable text, one name and value per line. The formatter walks the
 * record by hand: small lambdas append to one growing string, while the helpers above it turn
 * enums into words, resolution codes into annotated numbers and address lists into hex. Nothing
 * ties that walk to the struct, so a new field appears in the text only once a line for it is
 * added here. The quoting and hex list helpers sit in config_detail with external linkage, so the
 * other option sources can call them too.
 */
#include <fmt/format.h>

#include <iterator>

#include "config/config_values.h"
#include "config/runtime_settings.h"
#include "config/runtime_settings_internal.h"

using config_detail::hex_list;
using config_detail::toml_quoted;

namespace {

// The name_of overloads are picked by enum type and return string literals, so the pointers need
// no owner. The default branch stands for off and also catches a number outside the enum, so a
// value cast from an integer still prints as a word.
const char* name_of(AntialiasingMode m) {
  switch (m) {
    case AntialiasingMode::fxaa: return "fxaa";
    case AntialiasingMode::fxaa_hq: return "fxaa_hq";
    default: return "off";
  }
}
// The numbers have a gap: xbr is 3 and no enumerator is 2, so the value cannot serve as a plain
// index into three names. A stray 2 prints as nearest.
const char* name_of(TextureFiltering m) {
  switch (m) {
    case TextureFiltering::bilinear: return "bilinear";
    case TextureFiltering::xbr: return "xbr";
    default: return "nearest";
  }
}
const char* name_of(FmvFilter m) {
  switch (m) {
    case FmvFilter::bilinear: return "bilinear";
    case FmvFilter::sharp: return "sharp";
    case FmvFilter::bicubic: return "bicubic";
    default: return "nearest";
  }
}
// The fallback is opengl, the record's default, and not the enumerator numbered 0; software
// therefore needs its own case.
const char* name_of(RendererKind m) {
  switch (m) {
    case RendererKind::software: return "software";
    case RendererKind::vulkan: return "vulkan";
    default: return "opengl";
  }
}
const char* name_of(TextureLod m) { return m == TextureLod::mipmap ? "mipmap" : "off"; }
// As with the renderer, the fallback is the record's default (on, numbered 1), so off has to be
// listed.
const char* name_of(Dithering m) {
  switch (m) {
    case Dithering::off: return "off";
    case Dithering::fine: return "fine";
    default: return "on";
  }
}
const char* name_of(PgxpSeam m) {
  switch (m) {
    case PgxpSeam::fine: return "fine";
    case PgxpSeam::wide: return "wide";
    default: return "off";
  }
}
const char* name_of(CrtFilter m) {
  switch (m) {
    case CrtFilter::crt: return "crt";
    case CrtFilter::composite: return "composite";
    case CrtFilter::trinitron: return "trinitron";
    default: return "raw";
  }
}
const char* name_of(FrameGenerationMethod m) {
  return m == FrameGenerationMethod::reprojection ? "reprojection" : "redraw";
}
// adaptive is -1, which rules out using the value as an array index. An unlisted number prints as
// on, the record's default.
const char* name_of(VsyncMode m) {
  switch (m) {
    case VsyncMode::off: return "off";
    case VsyncMode::vrr: return "vrr";
    case VsyncMode::adaptive: return "adaptive";
    default: return "on";
  }
}

// The codes 0, 1 and -1 carry a note because, read as line counts, they would mislead. Other codes
// print bare, so 720 gives "720".
std::string resolution(int32_t code) {
  if (code == 0) return "0 (not set)";
  if (code == 1) return "1 (native)";
  if (code == -1) return "-1 (display)";
  return fmt::format("{}", code);
}

}  // namespace

namespace config_detail {

// Texts quoted with the TOML basic-string escapes.
std::string toml_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, the bytes of a UTF-8 sequence are negative and would pass the "< 0x20"
    // test below. Taken as unsigned they are 0x80 or more and are copied unchanged.
    const auto u = static_cast<unsigned char>(c);
    // These two would end the string or start an escape, so a backslash goes in front: C:\x
    // becomes "C:\\x".
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\u{:04X}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Eight digits keep addresses aligned whatever their size. An empty list gives "[]", so its field
// still gets a line in the report.
std::string hex_list(const std::vector<uint32_t>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += fmt::format("{}0x{:08X}", i ? ", " : "", list[i]);
  return out + "]";
}

}  // namespace config_detail

// Flags and values are printed independently: a field whose has_ flag is false still shows the
// value it holds, which lets a reader tell a default from a configured value. The vectors of
// structs print one line per entry under a repeated name, and so no line when empty.
std::string config_format_runtime_settings(const GameRuntimeSettings& s) {
  std::string o;
  // The generic lambda leaves the formatting to fmt: bool prints as true or false, and
  // floating-point values in the shortest form that reads back the same, so a float 0.1f prints
  // 0.1 and not its widened double digits.
  auto line = [&o](const char* name, const auto& value) { fmt::format_to(std::back_inserter(o), "{} = {}\n", name, value); };
  // Free text goes through here rather than through line, so that an empty string shows as "" and
  // embedded quotes stay unambiguous. Enum words are passed to line directly and stay unquoted.
  auto text = [&](const char* name, std::string_view value) { line(name, toml_quoted(value)); };
  auto path = [&](const char* name, const std::filesystem::path& value) { line(name, toml_quoted(value.string())); };

  line("has_debug_port", s.has_debug_port);
  line("debug_port", s.debug_port);
  text("language", s.language);
  // Code and label are quoted separately and parted by a space, as in languages = "en" "English",
  // so a label containing spaces remains one unit.
  for (const LanguageEntry& e : s.languages) line("languages", toml_quoted(e.code) + " " + toml_quoted(e.label));
  line("has_window_title", s.has_window_title);
  text("window_title", s.window_title);
  line("has_controller", s.has_controller);
  text("controller", s.controller);
  line("has_memcard_dir", s.has_memcard_dir);
  path("memcard_dir", s.memcard_dir);
  line("has_disc_speed", s.has_disc_speed);
  text("disc_speed", s.disc_speed);
  line("has_instant_max_per_frame", s.has_instant_max_per_frame);
  line("instant_max_per_frame", s.instant_max_per_frame);
  // Sectors print in decimal, unlike RAM addresses. A route armed at 100 with sectors 200 and 201
  // and the default limit gives "arm 100 lbas [200, 201] instant_max_per_frame 32".
  for (const WarmCdRoute& r : s.warm_cd_routes) {
    std::string lbas;
    for (size_t i = 0; i < r.lbas.size(); ++i) lbas += fmt::format("{}{}", i ? ", " : "", r.lbas[i]);
    line("warm_cd_routes", fmt::format("arm {} lbas [{}] instant_max_per_frame {}", r.arm_lba, lbas,
                                       r.instant_max_per_frame));
  }
  line("fast_boot", s.fast_boot);
  line("openbios", s.openbios);
  line("bios_hle", s.bios_hle);
  line("bios_hle_keep_intro", s.bios_hle_keep_intro);
  line("hide_hidden_mod_features", s.hide_hidden_mod_features);
  line("hle_scheduler", s.hle_scheduler);
  line("overlay_cache", s.overlay_cache);
  line("overlay_capture_history", s.overlay_capture_history);
  text("overlay_capture_persist_dir", s.overlay_capture_persist_dir);
  line("turbo_loads", s.turbo_loads);
  line("has_turbo_loads", s.has_turbo_loads);
  line("offer_turbo_loads", s.offer_turbo_loads);
  line("has_offer_turbo_loads", s.has_offer_turbo_loads);
  line("turbo_audio_sink", s.turbo_audio_sink);
  line("idle_skip", s.idle_skip);
  line("has_overlay_autocompile_cmd", s.has_overlay_autocompile_cmd);
  text("overlay_autocompile_cmd", s.overlay_autocompile_cmd);
  line("has_overlay_autocompile_cmd_tcc", s.has_overlay_autocompile_cmd_tcc);
  text("overlay_autocompile_cmd_tcc", s.overlay_autocompile_cmd_tcc);
  text("overlay_backend", s.overlay_backend);
  line("has_overlay_region_floor", s.has_overlay_region_floor);
  // Formatted to a string first, because line has no way to ask for hex; the other address fields
  // below do the same.
  line("overlay_region_floor", fmt::format("0x{:08X}", s.overlay_region_floor));
  line("overlay_native_block", hex_list(s.overlay_native_block));
  line("has_title_timing", s.has_title_timing);
  text("title_timing_mode", s.title_timing_mode);
  line("title_extra_early", s.title_extra_early);
  line("title_extra_late", s.title_extra_late);
  line("supersampling", s.supersampling);
  line("depth24_trailing_margin", s.depth24_trailing_margin);
  line("internal_resolution", resolution(s.internal_resolution));
  line("dynamic_resolution", s.dynamic_resolution);
  line("dynamic_resolution_min", resolution(s.dynamic_resolution_min));
  line("resolution_reference_lines", s.resolution_reference_lines);
  line("window_width", s.window_width);
  line("antialiasing", s.antialiasing);
  line("antialiasing_mode", name_of(s.antialiasing_mode));
  line("bloom", s.bloom);
  path("post_shader", s.post_shader);
  line("supersample_milli", s.supersample_milli);
  line("texture_filtering", name_of(s.texture_filtering));
  line("fmv_filter", name_of(s.fmv_filter));
  line("renderer", name_of(s.renderer));
  line("geometry_correction", s.geometry_correction);
  line("perspective_texturing", s.perspective_texturing);
  line("pgxp_cpu_mode", s.pgxp_cpu_mode);
  line("pgxp_tolerance", s.pgxp_tolerance);
  line("has_pgxp_tolerance", s.has_pgxp_tolerance);
  line("pgxp_position_fallback", s.pgxp_position_fallback);
  line("has_pgxp_position_fallback", s.has_pgxp_position_fallback);
  line("pgxp_preserve_projection", s.pgxp_preserve_projection);
  line("pgxp_depth_buffer", s.pgxp_depth_buffer);
  line("fmv_chroma_smoothing", s.fmv_chroma_smoothing);
  line("texture_lod", name_of(s.texture_lod));
  line("anisotropic_filtering", s.anisotropic_filtering);
  line("accurate_blending", s.accurate_blending);
  line("dithering", name_of(s.dithering));
  line("pgxp_color_correction", s.pgxp_color_correction);
  line("pgxp_seam", name_of(s.pgxp_seam));
  line("pgxp_depth_threshold", s.pgxp_depth_threshold);
  line("pgxp_mod_only", s.pgxp_mod_only);
  line("offer_vulkan", s.offer_vulkan);
  line("texture_window_batching", s.texture_window_batching);
  line("render_thread", s.render_thread);
  line("frame_generation", s.frame_generation);
  line("frame_generation_method", name_of(s.frame_generation_method));
  line("guest_cycle_scale", s.guest_cycle_scale);
  line("guest_cycle_scale_gated", s.guest_cycle_scale_gated);
  // The predicates keep their vector order. Size is a byte count and stays decimal, while address,
  // mask and value are padded to eight hex digits even for a 1-byte test.
  for (const CycleScaleGatePredicate& p : s.guest_cycle_scale_gate) {
    line("guest_cycle_scale_gate",
         fmt::format("addr 0x{:08X} size {} mask 0x{:08X} value 0x{:08X}", p.addr, p.size, p.mask, p.value));
  }
  line("present_thread", s.present_thread);
  line("low_latency_input", s.low_latency_input);
  line("vsync", name_of(s.vsync));
  line("frame_interpolation", s.frame_interpolation);
  line("frame_interpolation_fps", s.frame_interpolation_fps);
  line("offer_frame_interpolation", s.offer_frame_interpolation);
  line("crt_filter", name_of(s.crt_filter));
  line("scanlines", s.scanlines);
  line("scanline_strength", s.scanline_strength);
  line("auto_skip_fmv", s.auto_skip_fmv);
  line("offer_skip_fmv", s.offer_skip_fmv);
  line("fmv_skip_total_table", fmt::format("0x{:08X}", s.fmv_skip_total_table));
  line("fmv_skip_movie_id", fmt::format("0x{:08X}", s.fmv_skip_movie_id));
  line("fmv_skip_end_total", s.fmv_skip_end_total);
  line("fmv_skip_no_xa", s.fmv_skip_no_xa);
  line("fmv_skip_no_xa_hold", s.fmv_skip_no_xa_hold);
  // Two fields share this line: aspect_ratio_w 4 and aspect_ratio_h 3 print as 4:3, under a name
  // that is not itself a field.
  line("aspect_ratio", fmt::format("{}:{}", s.aspect_ratio_w, s.aspect_ratio_h));
  line("buffer_ms", s.buffer_ms);
  line("spu_hq", s.spu_hq);
  line("has_pad_modes", s.has_pad_modes);
  // An enum class does not convert to an integer by itself, hence the cast; the shared helper
  // receives 1 for analog and 2 for digital.
  line("p1_mode", config_pad_mode_name(static_cast<uint32_t>(s.p1_mode)));
  line("p2_mode", config_pad_mode_name(static_cast<uint32_t>(s.p2_mode)));
  line("has_p1_device", s.has_p1_device);
  line("has_p2_device", s.has_p2_device);
  text("p1_device", s.p1_device);
  text("p2_device", s.p2_device);
  line("lock_mode", s.lock_mode);
  line("lock_device", s.lock_device);
  line("has_deadzone", s.has_deadzone);
  line("deadzone", s.deadzone);
  line("has_multitap_port", s.has_multitap_port);
  line("multitap_port", s.multitap_port);
  text("direct_shortcut", s.direct_shortcut);
  text("direct_shortcut_button", s.direct_shortcut_button);
  line("has_multitap_analog", s.has_multitap_analog);
  line("multitap_analog", s.multitap_analog);
  line("has_multitap", s.has_multitap);
  line("multitap", s.multitap);
  line("legacy_pad_config", s.legacy_pad_config);
  line("has_anti_deadzone", s.has_anti_deadzone);
  line("anti_deadzone", s.anti_deadzone);
  line("has_analog_override", s.has_analog_override);
  line("analog_override", s.analog_override);
  line("config_answer", s.config_answer);
  line("slow_wide_path", s.slow_wide_path);
  return o;
}
