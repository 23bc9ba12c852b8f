// The launch settings layers: game.toml, settings.toml, the environment and
// the mod selection, applied once in that order.
#include "app/launch/launch_settings.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "app/frame/render_pass_host.h"
#include "app/frame/runtime_settings.h"
#include "app/input/mouse_policy.h"
#include "app/launch/launch.h"
#include "app/launch/netplay_front.h"
#include "bus/bus.h"
#include "bus/pad.h"
#include "cdrom/disc_choice.h"
#include "config/draw_clamp_apply.h"
#include "config/game_config.h"
#include "config/user_settings.h"
#include "config/ws_apply.h"
#include "core/code_pages.h"
#include "core/cpu_run.h"
#include "core/draw_clamp.h"
#include "core/exc.h"
#include "core/precise.h"
#include "core/sched.h"
#include "core/vsync_accel.h"
#include "gl/gl_wide.h"
#include "gl/passes/frame_interp.h"
#include "gpu/gpu_diag.h"
#include "gpu/renderer.h"
#include "gte/pgxp.h"
#include "gte/widescreen.h"
#include "mods/mod_hooks.h"
#include "mods/mod_input.h"
#include "mods/mod_launch.h"
#include "mods/mod_netplay.h"
#include "mods/mod_texbank.h"
#include "mods/mod_translate.h"
#include "platform/sdl/sdl_host.h"
#include "platform/sdl/sdl_pad.h"
#include "state/netplay_interfaces.h"
#include "state/netplay_options.h"
#include "state/state_services.h"
#include "state/title_profile.h"
#include "util/paths.h"  // multi-disc lists

namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset here, so exporting a name with no value leaves the configured
// setting alone. Callers test the result for null and need no check of their own for an empty
// text.
const char* env_text(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// An environment integer as strtol reads it; false when unset or empty.
bool env_int(const char* name, long* out) {
  // Text that does not start with a decimal number reads as 0 and still returns true, so the
  // caller sees an explicit 0. Digits followed by other text keep their value: "12ms" gives 12.
  // When false is returned, *out is left untouched.
  const char* v = env_text(name);
  if (!v) return false;
  *out = std::strtol(v, nullptr, 10);
  return true;
}

// Remembered presentation values that mods may change, restored on a
// rematch so that one match's mods do not leak into the next.
struct ModPresentationBase {
  // False until the first mod selection of the process records the values; from then on the record
  // is replaced only while app_launch_count is still 0.
  bool saved = false;
  int32_t vsync = 1;
  bool frame_interpolation = false;
  int32_t frame_interpolation_fps = 0;
  bool fmv_auto_skip = false;
};
// Lives as long as the process, because a rematch runs the mod selection again in the same process
// and needs the values from before the first match's mods.
ModPresentationBase g_presentation_base;

// Binds one hotkey to the pad button named in game.toml. It writes the same pad_hotkeys fields
// that settings.toml fills later, so a player's own binding replaces the game's.
void apply_direct_shortcut(LaunchSettings& s, const GameRuntimeSettings& r) {
  // No shortcut named is the normal case and must not reach the message at the end, which is for
  // names that were given but not known.
  if (r.direct_shortcut.empty()) return;
  int32_t* target = nullptr;
  if (r.direct_shortcut == "rewind") target = &s.pad_hotkeys.rewind;
  else if (r.direct_shortcut == "save_state_menu") target = &s.pad_hotkeys.save_state_menu;
  else if (r.direct_shortcut == "fast_forward") target = &s.pad_hotkeys.fast_forward;
  else if (r.direct_shortcut == "fast_forward_toggle") target = &s.pad_hotkeys.fast_forward_toggle;
  const int button = sdl_pad_button_from_name(r.direct_shortcut_button.c_str());
  // Both names must be known: target stays null for an unknown action, and the range check keeps
  // the shift below inside 26 bits. The code is 1000 plus the button's bit, so button 3 gives 1000
  // + 8 = 1008, which launch_pad_hotkey_valid accepts as a code above 1000.
  if (target && button >= 0 && button < 26) {
    *target = 1000 + (1 << button);
    return;
  }
  std::fprintf(stderr, "tarnwheel: [controller] direct_shortcut '%s' / button '%s' not recognised; ignored\n",
               r.direct_shortcut.c_str(), r.direct_shortcut_button.c_str());
}

// [runtime] controller (the pad type the game is shown: "digital" makes both
// ports digital unless [controller] chose their modes), the [controller]
// locks and the anti-dead zone.
void apply_controller_locks(LaunchSettings& s, const GameRuntimeSettings& r) {
  // Mode 2 is digital; any other controller text gives 1. The caller must have filled p1_mode and
  // p2_mode already, since this line overwrites them, and only when the game chose no modes per
  // port.
  if (r.has_controller && !r.has_pad_modes) s.p1_mode = s.p2_mode = r.controller == "digital" ? 2 : 1;
  s.lock_mode = r.lock_mode;
  s.lock_device = r.lock_device;
  s.anti_deadzone = r.has_anti_deadzone ? static_cast<int32_t>(r.anti_deadzone) : 0;
  if (r.has_multitap || r.has_multitap_port || r.has_multitap_analog)
    std::printf("tarnwheel: game.toml [controller] multitap keys ignored: this build has no multitap adapter "
                "(ports 1 and 2 only)\n");
}

// Hands the guest cycle scale and its conditions to the scheduler. The gate list and its RAM
// reader are in place before the scale itself is set, and the log line comes last so that it
// reports the final state.
void apply_cycle_scale(const GameConfig& c) {
  const GameRuntimeSettings& r = c.runtime;
  // This only arms the mod gate. Whether it is open is a separate switch, which
  // launch_apply_mod_selection closes before the mods are activated.
  psx_sched_set_mod_gate_armed(r.guest_cycle_scale_gated ? 1 : 0);
  // The predicates below are added one by one, so the list is emptied first; otherwise a second
  // launch in the same process would add its gates to those of the first.
  psx_sched_clear_ram_gates();
  psx_sched_set_ram_gate_reader(app_ram_gate_read);
  for (const CycleScaleGatePredicate& p : r.guest_cycle_scale_gate)
    psx_sched_add_ram_gate(p.addr, p.size, p.mask, p.value);
  // The game's scale passes through the environment reader first, so the value the scheduler
  // receives is the one that function returns and not necessarily the one in game.toml.
  psx_sched_set_guest_cycle_scale(psx_sched_cycle_scale_from_env(r.guest_cycle_scale));
  psx_sched_log_guest_cycle_scale();
}

// Works out where the game's text ends and overlay code may begin. Each source replaces the one
// before it: the default in s, the end of the text, the game.toml key, then the environment. A
// text at 0x80010000 of size 0x50000 gives text_lo 0x10000 and a floor of 0x60000.
void apply_overlay_region(LaunchSettings& s, const GameConfig& c) {
  uint32_t floor = s.overlay_region_floor;
  // The mask strips the MIPS segment bits, so the cached, uncached and physical forms of an
  // address compare equal: 0x80010000 and 0xA0010000 both become 0x10000.
  const uint32_t text_lo = c.load_address & 0x1FFFFFFFu;
  const uint32_t text_end = (c.load_address + c.text_size) & 0x1FFFFFFFu;
  // A configuration without a load address and size gives a text end of 0, which fails this test
  // and keeps the default floor.
  if (text_end > 0x10000u) floor = text_end;
  // A text loaded at 0x10000 itself (the usual place) is the text image too.
  if (text_lo >= 0x10000u && text_lo < floor) s.text_image_lo = text_lo;
  // A configured floor counts only from 0x10000 up, after masking. A smaller one is ignored
  // without a message and the floor found so far stays.
  if (c.runtime.has_overlay_region_floor && (c.runtime.overlay_region_floor & 0x1FFFFFFFu) > 0xFFFFu)
    floor = c.runtime.overlay_region_floor & 0x1FFFFFFFu;
  // Base 0 lets the variable be written as 0x60000 or 393216; a leading 0 alone means octal. Text
  // that is not a number reads as 0 and fails the range test, so it changes nothing.
  if (const char* v = env_text("PSX_OVERLAY_REGION_FLOOR")) {
    const uint32_t e = static_cast<uint32_t>(std::strtoul(v, nullptr, 0)) & 0x1FFFFFFFu;
    if (e > 0xFFFFu) floor = e;
  }
  s.overlay_region_floor = floor;
  // The core takes the same values: the code pages' text image and floor,
  // and the dispatcher's game text (where clamp sites apply).
  psx_mem_set_text_region(s.text_image_lo, floor);
  // Without a text size there is no range to give, so the dispatcher is not called and keeps what
  // it had.
  if (c.text_size != 0) psx_dispatch_set_game_text(text_lo, text_lo + c.text_size);
  std::printf("tarnwheel: overlay_region_floor = 0x%05X (game text end), text_image_lo = 0x%05X\n",
              psx_mem_region_floor(), s.text_image_lo);
}

// A relative settings path joined onto the executable folder.
fs::path from_exe_dir(const fs::path& exe_dir, const fs::path& p) {
  // An empty path must stay empty, because joining it would turn "not set" into the executable's
  // folder itself.
  if (p.empty() || p.is_absolute()) return p;
  return exe_dir / p;
}

// Moves a broken settings.toml aside and says so.
void report_broken_settings(const fs::path& path, const LaunchUserContext& ctx) {
  // Renaming the file keeps the player's text for repair and frees the name settings.toml for a
  // fresh file. If the rename fails, the broken file stays where it is and the launch goes on.
  fs::path bad = path;
  bad += ".bad";
  std::error_code ec;
  // Only one preserved copy is kept, so an older .bad file is deleted first. Its error does not
  // matter, and ec is cleared so that it speaks only for the rename, which decides the wording of
  // the message below.
  fs::remove(bad, ec);
  ec.clear();
  fs::rename(path, bad, ec);
  std::string body =
      "settings.toml has a TOML syntax error, so ALL settings in it were ignored this run (renderer, BIOS/disc "
      "paths, everything).\n\n";
  body += ec ? "The broken file was left at:\n" + path.string() : "The broken file was preserved as:\n" + bad.string();
  body +=
      "\n\nFix the syntax error and restore the file, or set your options again from the launcher (a fresh "
      "settings.toml will be written).";
  std::fprintf(stderr, "%s: %s\n", "Settings file ignored", body.c_str());
  // The text has already gone to stderr, so a run that may not show dialogs still leaves a trace
  // of why its settings were ignored.
  if (ctx.dialogs_allowed) sdl_host_message_box({HostMessageKind::kWarning, "Settings file ignored", body.c_str()});
}

}  // namespace

// Accepts 0, 1 to 26, 100 to 111 and anything above 1000. The last range holds button masks added
// to 1000, as apply_direct_shortcut builds them; 1000 itself would be an empty mask and is
// refused. Negative codes and those between the ranges, such as 50, are refused too.
bool launch_pad_hotkey_valid(int32_t code) {
  if (code == 0) return true;
  if (code >= 1 && code <= 26) return true;
  if (code >= 100 && code <= 111) return true;
  return code > 1000;
}

// One object for the whole process, created on the first call. It keeps its values from one launch
// to the next, so a caller that wants a fresh start has to run launch_settings_defaults on it.
LaunchSettings& launch_settings() {
  static LaunchSettings settings;
  return settings;
}

// Assigning a whole new object resets every field to its initialiser, so a field added to
// LaunchSettings later needs no line here.
void launch_settings_defaults(LaunchSettings& s) { s = LaunchSettings{}; }

// The first layer over the defaults. Many values are only stored in s for later steps, but others
// go straight into the scheduler, the pads, the widescreen code and the BIOS HLE. It has to run
// before launch_apply_user_settings, which relies on offer_vulkan, the disc list, the controller
// locks and the dead zones set here.
void launch_apply_game_config(LaunchSettings& s, const GameConfig& c) {
  const GameRuntimeSettings& r = c.runtime;
  s.game_config_path = c.config_path;

  // 1-2. Netplay local viewport and the gameplay-state word.
  const bool split = c.local_viewport == "vertical_split";
  s.vertical_split = split;
  s.split_projection = split && c.local_viewport_renderer == "projection";
  const std::string& a = c.local_viewport_aspect;
  // Codes are 1 for 16:9, 2 for 21:9, 3 for adaptive and 4 for fixed; any other text, or none,
  // gives 0. In a netplay split, a value other than 0 makes the mod selection take the window's
  // aspect from the front-end settings.
  s.split_aspect = a == "16:9" ? 1 : a == "21:9" ? 2 : a == "adaptive" ? 3 : a == "fixed" ? 4 : 0;
  ws_set_local_viewport_width_sites(c.local_viewport_width_sites.data(),
                                    static_cast<int32_t>(c.local_viewport_width_sites.size()));
  // Native applies to a vertical split whose renderer is anything but "projection", so it and
  // split_projection are never both on.
  ws_set_local_viewport_native(split && c.local_viewport_renderer != "projection" ? 1 : 0);
  psx_gpu_set_gameplay_state(c.local_viewport_state_addr, c.local_viewport_state_values.data(),
                             static_cast<int32_t>(c.local_viewport_state_values.size()));
  // 3. Netplay mods offered: the game's own, or a title profile's settings.
  const NetplayTitleProfile* profile = netplay_title_profile();
  // The flag tells the mod selection of a netplay session whether mods are on offer. Without it,
  // and without a title profile, that step sets up the player's own view instead of applying a
  // shared plan.
  mod_set_launch_flag(c.content_negotiation || (profile && profile->settings_package));
  // 4. Multi-disc list, the drive's speed and warm routes.
  s.disc_list = c.disc_paths;
  s.disc_speed = r.has_disc_speed ? r.disc_speed : std::string();
  s.instant_budget = r.has_instant_max_per_frame ? static_cast<int32_t>(r.instant_max_per_frame) : 0;
  s.warm_cd_routes = r.warm_cd_routes;
  if (r.has_debug_port) s.debug_port = r.debug_port;
  // 5. Translations.
  s.language = r.language.empty() ? "en" : r.language;
  TarnwheelV4::xlate_init(c.project_root.string().c_str(), s.language.c_str());
  // 6. Deprecated load-acceleration keys.
  if (r.has_turbo_loads || r.has_offer_turbo_loads) {
    std::string keys;
    if (r.has_turbo_loads) keys = "turbo_loads";
    // The separator is added only when the first key is present, so both together read
    // "turbo_loads / offer_turbo_loads" and the second alone stands without a slash.
    if (r.has_offer_turbo_loads) keys += keys.empty() ? "offer_turbo_loads" : " / offer_turbo_loads";
    std::printf("tarnwheel: game.toml [runtime] %s is DEPRECATED and ignored; load acceleration is off unless the "
                "player enables the \"Fast Loading (host pacing)\" mod. Remove the key from game.toml.\n",
                keys.c_str());
  }
  // 7. Turbo audio sink.
  s.turbo_audio_sink = r.turbo_audio_sink;
  // Both fields are set because they live differently: turbo_audio_sink keeps the game's choice,
  // while audio_sink is reset to it at each mod selection and may then be raised by a mod.
  if (r.turbo_audio_sink) {
    s.audio_sink = true;
    std::printf("tarnwheel: turbo_audio_sink enabled (opt-in)\n");
  }
  // 8. Idle skip.
  const char* idle_env = std::getenv("PSX_IDLE_SKIP");
  // A variable that is set wins whatever it holds, and only a text starting with "1" enables the
  // skip. An empty value therefore disables it, unlike the variables read through env_text, where
  // empty means unset.
  s.idle_skip = idle_env ? idle_env[0] == '1' : r.idle_skip;
  psx_sched_set_idle_skip(s.idle_skip ? 1 : 0);
  std::printf("tarnwheel: idle_skip %s%s\n", s.idle_skip ? "enabled" : "disabled",
              idle_env ? " (environment override)" : "");
  // 9. Precise slices and the VBlank event-horizon sites.
  psx_interp_precise_slice_init();
  // The accelerated VSync query of [load_accel.vsync_query]: its routine,
  // the horizon sites and the any-site switch (nothing of an earlier launch).
  psx_hle_vsync_reset();
  // The initialisers are positional, so their order must follow the members of
  // PsxVsyncQueryConfig. The vectors are passed as pointer and count pairs that refer to storage
  // owned by c.
  const PsxVsyncQueryConfig vq{c.vsync_query_func,
                               c.vsync_query_counter_addr,
                               c.vsync_query_gpustat_ptr_addr,
                               c.vsync_query_timer1_ptr_addr,
                               c.vsync_query_timer1_cache_addr,
                               c.event_horizon_sites.data(),
                               static_cast<uint32_t>(c.event_horizon_sites.size()),
                               c.event_horizon_extra_sites.data(),
                               static_cast<uint32_t>(c.event_horizon_extra_sites.size()),
                               c.event_horizon_any ? 1 : 0};
  psx_hle_vsync_apply_config(&vq);
  // 10. Video.
  s.internal_scale = static_cast<int32_t>(r.supersampling);
  s.internal_resolution = r.internal_resolution;
  s.supersample_milli = static_cast<int32_t>(r.supersample_milli);
  s.reference_lines = static_cast<int32_t>(r.resolution_reference_lines);
  s.dynamic_resolution = r.dynamic_resolution;
  s.dynamic_resolution_min = r.dynamic_resolution_min;
  // A width of 0 means the key was not given, and the default width in s stays.
  if (r.window_width > 0) s.window_width = static_cast<int32_t>(r.window_width);
  s.output_smoothing = r.antialiasing;
  s.aa_mode = static_cast<int32_t>(r.antialiasing_mode);
  s.bloom = r.bloom;
  s.post_preset = r.post_shader.string();
  s.texture_filter = static_cast<int32_t>(r.texture_filtering);
  s.fmv_filter = static_cast<int32_t>(r.fmv_filter);
  s.fmv_chroma = r.fmv_chroma_smoothing;
  s.geometry_correction = r.geometry_correction;
  s.perspective_texturing = r.perspective_texturing;
  s.pgxp_cpu_mode = r.pgxp_cpu_mode;
  s.pgxp_tolerance = r.pgxp_tolerance;
  s.pgxp_fallback = r.pgxp_position_fallback;
  s.pgxp_preserve_projection = r.pgxp_preserve_projection;
  s.pgxp_depth = r.pgxp_depth_buffer;
  s.pgxp_color = r.pgxp_color_correction;
  s.texture_lod = static_cast<int32_t>(r.texture_lod);
  s.anisotropy = r.anisotropic_filtering;
  s.accurate_blending = r.accurate_blending;
  s.dithering = static_cast<int32_t>(r.dithering);
  s.pgxp_depth_threshold = r.pgxp_depth_threshold;
  s.pgxp_seam = static_cast<int32_t>(r.pgxp_seam);
  s.pgxp_mod_only = r.pgxp_mod_only;
  s.renderer = static_cast<int32_t>(r.renderer);
  // Either source can offer Vulkan. The result must be known before settings.toml is applied,
  // since a player's request for renderer 2 falls back to OpenGL without it.
  s.offer_vulkan = r.offer_vulkan || c.offer_vulkan;
  s.screen_model = static_cast<int32_t>(r.crt_filter);
  s.scanlines = r.scanlines;
  s.scanline_strength = r.scanline_strength;
  s.aspect_w = static_cast<int32_t>(r.aspect_ratio_w);
  s.aspect_h = static_cast<int32_t>(r.aspect_ratio_h);
  s.auto_ui_size = c.auto_ui_size;
  // 11. Field of view.
  s.fov_scale = psx_gte_read_fov_scale(c.config_path.string().c_str());
  // 12. Latency, threads, frame generation.
  s.low_latency_input = r.low_latency_input;
  s.render_thread = r.render_thread;
  s.present_thread = r.present_thread;
  s.frame_generation = r.frame_generation;
  s.frame_generation_method = static_cast<int32_t>(r.frame_generation_method);
  s.texture_window_batching = r.texture_window_batching;
  // 13. Guest cycle scale.
  apply_cycle_scale(c);
  // 14. Presentation.
  s.vsync = static_cast<int32_t>(r.vsync);
  s.frame_interpolation = r.frame_interpolation;
  s.frame_interpolation_fps = r.frame_interpolation_fps;
  // 15-17. Widescreen tables, draw distance, aspect cone and screen detection.
  config_apply_widescreen(c);
  s.native_wide = c.native_wide;
  s.sprite_tags = !c.sprite_tag_funcs.empty();
  s.sprite_anchor = c.sprite_anchor_addr;
  s.hud_sprt_squash = c.hud_sprt_squash;
  s.slow_wide_path = r.slow_wide_path;
  // The two switches are opposites: slow_wide_path on means the fast path is off.
  set_wide_fast(r.slow_wide_path ? 0 : 1);
  config_apply_draw_distance_clamps(c);
  // 18. SPU shadow, FMV auto-skip.
  s.spu_shadow = r.spu_hq;
  s.audio_buffer_ms = r.buffer_ms;
  s.fmv_auto_skip = r.auto_skip_fmv;
  s.fmv_skip_table = r.fmv_skip_total_table;
  s.fmv_skip_movie_id = r.fmv_skip_movie_id;
  s.fmv_skip_end_total = r.fmv_skip_end_total;
  s.fmv_skip_no_xa = r.fmv_skip_no_xa;
  s.fmv_skip_no_xa_hold = r.fmv_skip_no_xa_hold;
  s.depth24_trailing_margin = r.depth24_trailing_margin;
  // 19. Controller direct shortcut.
  apply_direct_shortcut(s, r);
  // 20. Controllers.
  s.players = c.players >= 2 ? 2 : 1;
  // Mode 1 is the default for both ports. This has to come before apply_controller_locks, which
  // may turn both into digital when the game names a controller but no modes.
  s.p1_mode = r.has_pad_modes ? static_cast<int32_t>(r.p1_mode) : 1;
  s.p2_mode = r.has_pad_modes ? static_cast<int32_t>(r.p2_mode) : 1;
  apply_controller_locks(s, r);
  if (r.has_p1_device) s.p1_source = r.p1_device;
  if (r.has_p2_device) s.p2_source = r.p2_device;
  // A dead zone in game.toml serves both players and the global value. Without one the players get
  // the default below, and the global value stays at -1 unless settings.toml supplies it.
  if (r.has_deadzone) {
    s.player_deadzone = s.p1_deadzone = s.global_deadzone = static_cast<int32_t>(r.deadzone);
  } else {
    s.player_deadzone = s.p1_deadzone = 3277;
    s.global_deadzone = -1;
  }
  psx_pad_set_option_stub(r.legacy_pad_config ? 1 : 0);
  // The pads are told only when the key exists, so an absent key leaves their own choice in force.
  // A settings.toml value is pushed the same way later and replaces this one.
  if (r.has_analog_override) {
    s.pad_analog_override = r.analog_override ? 1 : 0;
    psx_pad_set_analog_override(s.pad_analog_override);
  }
  s.pad_config_answer = r.config_answer;
  psx_pad_set_config_answer(r.config_answer ? 1 : 0);
  // 21. CPU present.
  if (app_env_switch("PSX_GL_FORCE_CPU_PRESENT")) s.force_cpu_present = true;
  // 22. Game entry and BIOS flags.
  s.game_entry = c.entry_pc;
  s.builtin_bios_shortcut = r.openbios;
  s.boot_skip = r.fast_boot;
  s.bios_hle = r.bios_hle;
  s.bios_hle_keep_intro = r.bios_hle_keep_intro;
  s.hle_scheduler_default = r.hle_scheduler;
  psx_hle_set_scheduler_default(r.hle_scheduler ? 1 : 0);
  // 23. Overlay region.
  apply_overlay_region(s, c);
  // 24. Overlay tier.
  s.overlay_tier = r.overlay_cache;
  // The fingerprint and the setup arguments are filled only with the tier on, so code that reads
  // overlay_setup must check overlay_tier first.
  if (s.overlay_tier) {
    s.code_site_fingerprint = c.code_site_fingerprint();
    OverlayTierSetupArgs& o = s.overlay_setup;
    o.project_root = c.project_root;
    o.game_id = c.id;
    o.capture_history = r.overlay_capture_history;
    o.capture_persist_dir = r.overlay_capture_persist_dir;
    o.config_fingerprint = s.code_site_fingerprint;
    o.native_blocklist = r.overlay_native_block;
    o.backend = r.overlay_backend;
    s.overlay_game_toml = c.config_path.string();
    o.has_gcc_command = r.has_overlay_autocompile_cmd;
    o.has_tcc_command = r.has_overlay_autocompile_cmd_tcc;
    o.gcc_command = r.overlay_autocompile_cmd;
    o.tcc_command = r.overlay_autocompile_cmd_tcc;
  }
  // 25. Titles and id.
  s.game_title = c.name;
  s.game_id = c.id;
  // An unnamed game keeps the default dialog title rather than getting an empty one.
  if (!c.name.empty()) s.dialog_title = c.name;
  if (r.has_window_title) s.window_title = r.window_title;
  if (r.has_memcard_dir) s.memcard_dir = r.memcard_dir;
  // 26. Report.
  std::printf("tarnwheel: loaded game config %s (%s, %s)\n", c.config_path.string().c_str(), c.name.c_str(),
              c.id.c_str());
}

// Reads a number above 0 and up to 8 that fills the whole text, blanks at the end allowed. "1.25 "
// is accepted, while "1.25x", "0" and "9" are refused. On refusal *out is not written, so the
// caller's value survives.
bool launch_parse_fov_scale(const char* text, double* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so a value left by an earlier call
  // would make a good number look bad.
  errno = 0;
  const double v = std::strtod(text, &end);
  if (end == text || errno != 0) return false;
  while (*end == ' ' || *end == '\t') ++end;
  // The range test is written as a negated "inside", so that NaN, for which every comparison is
  // false, is refused as well.
  if (*end != '\0' || !(v > 0.0 && v <= 8.0)) return false;
  *out = v;
  return true;
}

// Lays the player's values over the game's, field by field, guided by the has_ flags. It must also
// run with an empty UserSettings, because it reads PSX_GTE_FOV_SCALE and settles player 1's dead
// zone and the disc index even when the file gave nothing.
void launch_apply_settings_values(LaunchSettings& s, const UserSettings& u, const LaunchUserContext& ctx) {
  if (u.has_renderer) {
    // Marks that the player named a renderer, even if the one requested is then replaced by
    // OpenGL.
    s.renderer_chosen = true;
    if (u.renderer == 2 && !s.offer_vulkan) {
      std::printf("tarnwheel: settings requested Vulkan, but this game does not offer Vulkan in the launcher; using "
                  "OpenGL.\n");
      s.renderer = 1;
    } else {
      s.renderer = u.renderer;
    }
  }
  if (u.has_supersampling) {
    // A player's scale clears the game's internal resolution, so the two do not compete. The next
    // test comes after it on purpose: a resolution the player gave as well is put back.
    s.internal_scale = u.supersampling;
    s.internal_resolution = 0;
  }
  if (u.has_internal_resolution) s.internal_resolution = u.internal_resolution;
  if (u.has_dynamic_resolution) s.dynamic_resolution = u.dynamic_resolution;
  if (u.has_dynamic_resolution_min) s.dynamic_resolution_min = u.dynamic_resolution_min;
  if (u.has_window_width) s.window_width = u.window_width;
  if (u.has_antialiasing) s.output_smoothing = u.antialiasing;
  if (u.has_texture_filtering) s.texture_filter = u.texture_filtering;
  if (u.has_fmv_filter) s.fmv_filter = u.fmv_filter;
  if (u.has_geometry_correction) s.geometry_correction = u.geometry_correction;
  if (u.has_perspective_texturing) s.perspective_texturing = u.perspective_texturing;
  if (u.has_crt_filter) s.screen_model = u.crt_filter;
  if (u.has_scanlines) s.scanlines = u.scanlines;
  if (u.has_scanline_strength) s.scanline_strength = u.scanline_strength;
  if (u.has_fov_scale) {
    if (u.fov_scale > 0.0 && u.fov_scale <= 8.0)
      s.fov_scale = u.fov_scale;
    else
      std::fprintf(stderr, "tarnwheel: settings.toml [video] fov_scale %g ignored (must be > 0 and <= 8)\n",
                   u.fov_scale);
  }
  // Read after both files, so it wins over them. A bad value, including an empty one, is reported
  // and leaves the earlier scale in place.
  if (const char* fov = std::getenv("PSX_GTE_FOV_SCALE")) {
    double v = 0.0;
    if (launch_parse_fov_scale(fov, &v))
      s.fov_scale = v;
    else
      std::fprintf(stderr, "tarnwheel: PSX_GTE_FOV_SCALE=\"%s\" ignored (must be a number > 0 and <= 8)\n", fov);
  }
  if (u.has_auto_skip_fmv) s.fmv_auto_skip = u.auto_skip_fmv;
  if (u.has_turbo_loads && u.turbo_loads)
    std::printf("tarnwheel: settings.toml [video] turbo_loads = true is DEPRECATED and ignored; enable the \"Fast "
                "Loading (host pacing)\" mod instead. The stale key is dropped on the next settings save.\n");
  if (u.has_fast_boot) s.boot_skip = u.fast_boot;
  if (u.has_bios_hle) s.bios_hle = u.bios_hle;
  if (u.has_fullscreen) s.fullscreen = u.fullscreen;
  if (u.has_aspect_ratio) {
    s.aspect_w = u.aspect_ratio_w;
    s.aspect_h = u.aspect_ratio_h;
  }
  if (u.has_adaptive_view) s.adaptive_aspect = u.adaptive_view;
  if (u.has_frequency) s.audio_frequency = u.frequency;
  if (u.has_spu_hq) s.spu_shadow = u.spu_hq;
  if (u.has_rewind) s.rewind = u.rewind;
  if (u.has_rewind_depth) s.rewind_depth = u.rewind_depth;
  if (u.has_rewind_interval) s.rewind_interval = u.rewind_interval;
  if (s.rewind) std::printf("tarnwheel: settings.toml [video] rewind has no effect: this build has no rewind\n");
  bool extra_players = u.has_multitap || u.has_multitap_analog;
  // Index 2 is player 3; the first two entries belong to the ports this build has and are applied
  // further down.
  for (int p = 2; p < kSettingsPlayers; ++p)
    extra_players = extra_players || u.has_pad_device[p] || u.has_pad_mode[p];
  if (extra_players)
    std::printf("tarnwheel: settings.toml [controller] players 3-5 and multitap ignored: this build has no "
                "multitap adapter (ports 1 and 2 only)\n");
  // Pad hotkeys: an invalid code falls back to the hotkey's default.
  auto hotkey = [](bool has, int32_t value, int32_t def, int32_t& field) {
    // An invalid code such as 50 gives the built-in default, not the binding that game.toml's
    // direct_shortcut may have set. A missing key leaves the field alone, so that shortcut
    // survives.
    if (has) field = launch_pad_hotkey_valid(value) ? value : def;
  };
  hotkey(u.has_rewind_pad, u.rewind_pad, kPadHotkeyRewindDefault, s.pad_hotkeys.rewind);
  hotkey(u.has_save_state_menu_pad, u.save_state_menu_pad, kPadHotkeySaveStateMenuDefault,
         s.pad_hotkeys.save_state_menu);
  hotkey(u.has_fast_forward_pad, u.fast_forward_pad, kPadHotkeyFastForwardDefault, s.pad_hotkeys.fast_forward);
  hotkey(u.has_fast_forward_toggle_pad, u.fast_forward_toggle_pad, kPadHotkeyFastForwardToggleDefault,
         s.pad_hotkeys.fast_forward_toggle);
  // BIOS and disc: the command line wins.
  if (u.has_bios_path && !s.bios_arg_given && !u.bios_path.empty()) {
    s.bios_arg = from_exe_dir(ctx.exe_dir, u.bios_path).string();
    // From here on the player's BIOS counts as given, just like one from the command line.
    s.bios_arg_given = true;
  }
  // A disc from the command line skips the whole block, so neither the stored path nor the stored
  // disc number can move the launch to another image.
  if (!s.disc_arg_given) {
    if (u.has_disc_path && !u.disc_path.empty())
      s.disc_path = path_disc_mount_path(from_exe_dir(ctx.exe_dir, u.disc_path)).string();
    const int32_t discs = static_cast<int32_t>(s.disc_list.size());
    if (discs > 1) {
      if (u.has_disc_selected) {
        // Disc numbers start at 1 and are held to the list: with three discs, 0 becomes 1 and 7
        // becomes 3. If no path is found for the number, the disc path chosen so far stays.
        s.disc_index = u.disc_selected < 1 ? 1 : (u.disc_selected > discs ? discs : u.disc_selected);
        const fs::path picked = path_pick_disc_for_index(s.disc_list, s.disc_index, s.disc_path);
        if (!picked.empty()) s.disc_path = picked.string();
      } else {
        // With no stored number, the index follows from the path. The list position starts at 0,
        // hence the + 1; a path that is not in the list leaves disc_index as it was.
        const int index = path_list_index_of(s.disc_list, s.disc_path);
        if (index >= 0) s.disc_index = index + 1;
      }
    }
  }
  if (u.has_memcard_dir) s.memcard_dir = from_exe_dir(ctx.exe_dir, u.memcard_dir);
  if (u.has_card1) s.card1 = from_exe_dir(ctx.exe_dir, u.card1);
  if (u.has_card2) s.card2 = from_exe_dir(ctx.exe_dir, u.card2);
  if (u.has_enable1) s.card1_enabled = u.enable1;
  if (u.has_enable2) s.card2_enabled = u.enable2;
  if (u.has_pad_analog_override) {
    s.pad_analog_override = u.pad_analog_override ? 1 : 0;
    psx_pad_set_analog_override(s.pad_analog_override);
  }
  if (u.has_language) s.language = u.language;
  // A game that fixes the devices or modes keeps its own.
  if (u.has_pad_device[0] && !s.lock_device) s.p1_source = u.pad_device[0];
  if (u.has_pad_device[1] && !s.lock_device) s.p2_source = u.pad_device[1];
  if (u.has_pad_mode[0] && !s.lock_mode) s.p1_mode = u.pad_mode[0];
  if (u.has_pad_mode[1] && !s.lock_mode) s.p2_mode = u.pad_mode[1];
  // This must come before the next line, which puts player 2's value into player_deadzone. With
  // 3277 from the game and 8000 for player 2 only, player 1 keeps 3277; in the other order it
  // would get 8000.
  s.p1_deadzone = u.has_pad_deadzone[0] ? u.pad_deadzone[0] : s.player_deadzone;
  if (u.has_pad_deadzone[1]) s.player_deadzone = u.pad_deadzone[1];
  if (u.has_deadzone) s.global_deadzone = u.deadzone;
  if (u.has_low_latency_input) s.low_latency_input = u.low_latency_input;
  if (u.has_render_thread) s.render_thread = u.render_thread;
  if (u.has_present_thread) s.present_thread = u.present_thread;
  if (u.has_frame_generation) s.frame_generation = u.frame_generation;
  if (u.has_vsync) s.vsync = u.vsync;
  if (u.has_frame_interpolation) s.frame_interpolation = u.frame_interpolation;
  if (u.has_frame_interpolation_fps) s.frame_interpolation_fps = u.frame_interpolation_fps;
}

// Drops the values that only mods may set. It cannot tell which layer they came from, so
// game.toml's go as well. It has to run before the environment overrides, which may set some of
// them again, and before the mod selection, which turns them on for a mod.
void launch_refuse_mod_owned(LaunchSettings& s) {
  if (s.fmv_auto_skip) {
    std::printf("tarnwheel: Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value\n");
    s.fmv_auto_skip = false;
  }
  if (s.load_acceleration) {
    std::printf("tarnwheel: Turbo loads is mod-owned on PSX; ignoring the legacy value\n");
    s.load_acceleration = false;
  }
  if (s.frame_interpolation || s.frame_interpolation_fps != 0) {
    std::printf("tarnwheel: Frame interpolation is mod-owned for this title; ignoring the legacy Settings value\n");
    s.frame_interpolation = false;
    s.frame_interpolation_fps = 0;
  }
  // Cross-multiplying compares the ratios without division: 16:9 gives 48 against 36 and is
  // clamped, while 8:6 gives 24 against 24 and passes as 4:3.
  if (s.aspect_w * 3 != s.aspect_h * 4) {
    std::printf("tarnwheel: widescreen is mod-owned on PSX; clamping display aspect %d:%d -> 4:3\n", s.aspect_w,
                s.aspect_h);
    s.aspect_w = 4;
    s.aspect_h = 3;
  }
}

// The last layer before the mods. Since it follows launch_refuse_mod_owned, frame interpolation
// asked for in the environment is kept where the same value from a file would be dropped.
void launch_apply_env_overrides(LaunchSettings& s) {
  long v = 0;
  if (env_int("PSX_LOW_LATENCY_INPUT", &v)) s.low_latency_input = v != 0;
  if (env_int("PSX_VSYNC", &v)) s.vsync = static_cast<int32_t>(v);
  if (env_int("PSX_SMOOTH_60FPS", &v)) s.smooth_60fps = v != 0;
  if (env_int("PSX_FRAME_INTERPOLATION", &v)) s.frame_interpolation = v != 0;
  // Accepts 0 or 90 to 100000. A value such as 60 is ignored without a message and the earlier
  // rate stays.
  if (env_int("PSX_FRAME_INTERPOLATION_FPS", &v) && (v == 0 || (v >= 90 && v <= 100000)))
    s.frame_interpolation_fps = static_cast<int32_t>(v);
}

void launch_apply_user_settings(LaunchSettings& s, const fs::path& exe_dir, const LaunchUserContext& ctx) {
  const fs::path path = exe_dir / "settings.toml";
  UserSettings u = config_load_settings_toml(path);
  if (u.syntax_error) {
    report_broken_settings(path, ctx);
    // Whatever was parsed before the error is thrown away too, so the run matches the message that
    // all settings were ignored. The steps below still run, so the environment keeps its effect.
    u = UserSettings{};
  }
  launch_apply_settings_values(s, u, ctx);
  launch_refuse_mod_owned(s);
  launch_apply_env_overrides(s);
}

// Runs once per launch or rematch: prepare the mods, reset what mods may change, activate, then
// read back what they asked for. A failed preparation returns false before the reset, so the
// caller must give up the launch.
bool launch_apply_mod_selection(LaunchSettings& s, const std::string& disc_path, const NetplayOptions& netplay) {
  // 1. Preparation.
  std::string error;
  // Null outside netplay, so the profile's display modes further down can only apply in a session.
  const NetplayTitleProfile* profile = netplay.enabled ? netplay_title_profile() : nullptr;
  if (netplay.enabled) {
    const bool offered = mod_launch_flag();
    bool ok;
    if (profile) {
      // The lobby's plan carries no aspect here: the configured one decides.
      const int64_t a = s.aspect_w, b = s.aspect_h;
      // Mode 2 is 21:9, mode 1 is 16:9 and 0 is everything else. For 16:9 the first test compares
      // 144 with 189 and fails, the second 144 with 144 and holds. If the profile refuses the
      // mode, mode 0 is selected instead.
      const uint32_t mode = 9 * a == 21 * b ? 2 : 9 * a == 16 * b ? 1 : 0;
      if (!netplay_title_profile_select_display_mode(mode)) netplay_title_profile_select_display_mode(0);
      ok = mod_title_netplay_profile_apply(disc_path, &error);
    } else if (offered) {
      // A plan counts only if it is present and has entries; an empty or missing one goes the
      // mod_lan_commit way.
      const NetplayModPlan* plan = netplay_lobby_mod_plan();
      ok = plan && plan->plan_present && plan->entry_count > 0 ? mod_netplay_apply_host_plan(disc_path, &error)
                                                                : mod_lan_commit(disc_path, &error);
    } else {
      ok = mod_netplay_own_view_setup(disc_path, &error);
    }
    if (!ok) {
      std::fprintf(stderr, offered ? "tarnwheel: cannot apply netplay mods: %s\n"
                                   : "tarnwheel: cannot clear mods for netplay: %s\n",
                   error.c_str());
      return false;
    }
  } else if (!mod_launch_prepare(disc_path, &error, true)) {
    std::fprintf(stderr, "tarnwheel: cannot launch with selected mods: %s\n", error.c_str());
    return false;
  }
  // 2. Reset of the mod-owned settings to their base values.
  FrontendSettings& fs = app_frontend_settings();
  // In these fields -1 means that no mod asked, and the read-back tests for 0 or more because 0 is
  // a real request. From here to the end of the function, fs is the front-end settings and hides
  // the filesystem alias.
  s.mod_p1_mode = s.mod_p2_mode = -1;
  fs.controller_mode_override[0] = fs.controller_mode_override[1] = -1;
  fs.controller_policy[0] = fs.controller_policy[1] = AppControllerPolicy{};
  mod_input_reset_controller_sources();
  mod_input_reset_pad_transforms();
  app_render_pass_start();
  rewind_set_title_blocked(0);
  savestate_set_mode_blocked(0);
  s.mod_load_multiplier = s.mod_release_frames = s.mod_disc_speed_divisor = s.mod_instant_budget = -1;
  // What an earlier activation asked of the loading and disc-speed setters.
  FrontendSettings& requests = app_frontend_settings();
  // The requests outlive a match, and the read-back copies whatever they hold, so an old request
  // left here would look like one from the mods now being activated.
  requests.load_accel_multiplier_req = requests.load_accel_release_req = -1;
  requests.disc_speed_divisor_req = requests.disc_instant_budget_req = -1;
  s.audio_sink = s.turbo_audio_sink;
  s.load_acceleration = false;
  // The release count used when a mod asks for acceleration but names no count of its own.
  s.load_release_frames = 6;
  mod_builtin_clear_render_lines();
  input_mouse_reset();
  // While app_launch_count is 0 the values are recorded, and on a rematch they are put back. If
  // the first match's mods turned vsync off, the second match starts again from the configured
  // vsync, and only its own mods can change it.
  if (!g_presentation_base.saved || app_launch_count == 0) {
    g_presentation_base = {true, s.vsync, s.frame_interpolation, s.frame_interpolation_fps, s.fmv_auto_skip};
  } else {
    s.vsync = g_presentation_base.vsync;
    s.frame_interpolation = g_presentation_base.frame_interpolation;
    s.frame_interpolation_fps = g_presentation_base.frame_interpolation_fps;
    s.fmv_auto_skip = g_presentation_base.fmv_auto_skip;
    psx_mem_ram_8mb_reset();
  }
  // The presenter's vsync mode starts from the configured one; a mod's
  // VBlank rate or presentation blending may turn it off below.
  app_frontend_settings().vsync_mode = s.vsync;
  s.mod_texture_filter = -1;
  renderer_set_texture_filter(s.texture_filter != 0 ? 1 : 0);
  // Texture-bank substitution and the backdrop unsquash are off until an
  // activated mod asks for them.
  mod_texbank_set_populate_callback(nullptr);
  mod_texbank_set_enabled(0);
  // The adaptive view is dropped here even when settings.toml asked for it; below, only a netplay
  // split with an aspect of its own sets it in s again.
  s.adaptive_aspect = false;
  fs.adaptive_aspect = false;
  fs.adaptive_cap_a = 16;
  fs.adaptive_cap_b = 9;
  ws_set_auto_ui_size(s.auto_ui_size);
  // The hooks are cleared before activation so that no callback from a mod of an earlier match is
  // still called once that mod is no longer selected.
  ws_set_force_wide_hook(nullptr);
  ws_set_vanilla_hook(nullptr);
  psx_gpu_set_projection_correction(0);
  ws_set_frame_latch_hook(nullptr);
  mod_api_ws_backdrop_unsquash(0);
  // No mod of this build turns the draw-distance clamps on: the switch goes
  // back to what game.toml gave (on when it lists clamps), not off.
  psx_interp_drawdist_enable(psx_interp_drawdist_count() > 0 ? 1 : 0);
  // Starts closed, so a cycle scale armed behind the mod gate waits until an activated mod opens
  // it.
  psx_sched_set_mod_gate_open(0);
  fs.bezel_path.clear();
  fs.interp_blend = 0;
  fs.interp_source = 0;
  pgxp_clear_mod_request();
  // Mods kept for this player's own view in a netplay session only observe:
  // the widening hooks stay at 4:3, as for every other peer.
  ws_set_wide_suppressed(netplay.enabled && mod_own_view_active() ? 1 : 0);
  // 3. Activation (it first clears what an earlier activation set: GTE
  // transforms captured before it, the widescreen hook, the 8 MB request).
  mod_runtime_activate();
  // 4. Read-back.
  s.mod_load_multiplier = requests.load_accel_multiplier_req;
  // The requests are copied into s after activation, since the mods write them while being
  // activated; read any earlier, they would all still be -1.
  s.mod_release_frames = requests.load_accel_release_req;
  s.mod_disc_speed_divisor = requests.disc_speed_divisor_req;
  s.mod_instant_budget = requests.disc_instant_budget_req;
  if (profile && profile->display_modes != 0) {
    static const uint32_t kAspect[3][2] = {{4, 3}, {16, 9}, {21, 9}};
    const int mode = netplay_title_profile_display_mode();
    // A mode outside 0 to 2 falls back to the first row, 4:3, instead of reading past the table.
    const uint32_t* a = kAspect[mode >= 0 && mode <= 2 ? mode : 0];
    s.aspect_w = static_cast<int32_t>(a[0]);
    s.aspect_h = static_cast<int32_t>(a[1]);
    s.adaptive_aspect = false;
    std::printf("tarnwheel: mod selected fixed display aspect %u:%u\n", a[0], a[1]);
  }
  netplay_front_set_split(s);
  netplay_apply_local_viewport(netplay.enabled ? 1 : 0);
  if (netplay.enabled && s.vertical_split && s.split_aspect != 0) {
    // The split's aspect, kept for the window.
    s.aspect_w = static_cast<int32_t>(fs.aspect_a);
    s.aspect_h = static_cast<int32_t>(fs.aspect_b);
    s.adaptive_aspect = fs.adaptive_aspect;
  }
  // A mod's pad mode is applied last and does not look at lock_mode, so it wins over both
  // game.toml and settings.toml. Each port is handled alone: a mod may override one and leave the
  // other.
  if (fs.controller_mode_override[0] >= 0) s.mod_p1_mode = fs.controller_mode_override[0];
  if (fs.controller_mode_override[1] >= 0) s.mod_p2_mode = fs.controller_mode_override[1];
  if (s.mod_p1_mode >= 0) s.p1_mode = s.mod_p1_mode;
  if (s.mod_p2_mode >= 0) s.p2_mode = s.mod_p2_mode;
  // A multiplier of 0 is a real request and means uncapped, so only a negative value leaves
  // acceleration off. A mod asking for 4 with no release count gets 4x, 6 release frames and the
  // audio sink; 0 and 1 do not turn the sink on by themselves.
  if (s.mod_load_multiplier >= 0) {
    s.load_acceleration = true;
    s.load_multiplier = s.mod_load_multiplier;
    if (s.mod_release_frames >= 0) s.load_release_frames = s.mod_release_frames;
    if (s.mod_load_multiplier >= 2) s.audio_sink = true;
    if (s.mod_load_multiplier > 0)
      std::printf("tarnwheel: mod selected %dx load acceleration (%d release frames)\n", s.mod_load_multiplier,
                  s.load_release_frames);
    else
      std::printf("tarnwheel: mod selected uncapped load acceleration (%d release frames)\n", s.load_release_frames);
  }
  return true;
}

// The RAM reader that apply_cycle_scale gives the scheduler for its gate predicates. It returns up
// to four bytes as a little-endian number, and 0 when there is no RAM or nothing to read.
uint32_t app_ram_gate_read(uint32_t start, uint32_t length) {
  uint8_t* ram = psx_mem_ram();
  const uint32_t size = psx_mem_ram_size();
  if (!ram || size == 0 || length == 0) return 0;
  // Masking with size - 1 drops the segment bits and folds mirrors, and needs a size that is a
  // power of two. With 2 MiB of RAM, 0x80010004 becomes 0x10004.
  const uint32_t base = start & (size - 1);
  uint32_t value = 0;
  // Bytes 0x34 and 0x12 give 0x1234. The index is masked again for each byte, so a read that
  // starts at the last byte of RAM wraps to its beginning instead of running past the end. A
  // length above 4 is cut to 4.
  for (uint32_t i = 0; i < length && i < 4; ++i) value |= uint32_t(ram[(base + i) & (size - 1)]) << (8 * i);
  return value;
}
