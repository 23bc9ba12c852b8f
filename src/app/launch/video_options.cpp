/*
 * Turns the launch settings and the PSX_ variables into renderer state in two passes.
 * launch_select_renderer settles the operations table and the netplay flags in g_video;
 * launch_apply_video_options reads those flags and must therefore run second. Many overrides are
 * written back into the settings record before they reach a setter, so later readers of the record
 * see the effective value. The OpenGL pipeline may not have started yet, so some choices are also
 * stored for the window start-up to pick up.
 */
#include "app/launch/video_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/frame/runtime_settings.h"
#include "app/launch/launch.h"
#include "gl/display_modes.h"
#include "gl/display_services.h"
#include "gl/gl_present.h"
#include "gl/gl_renderer.h"
#include "gl/gl_settings.h"
#include "gl/postfx.h"
#include "gpu/display.h"
#include "gpu/gpu_diag.h"
#include "gpu/renderer.h"
#include "gte/pgxp.h"
#include "mods/mod_launch.h"
#include "state/netplay_options.h"
#include "state/title_profile.h"

namespace {

// One record for the whole process: a second launch finds the values of the first, which is why
// both passes reset fields before they decide anything.
LaunchVideoState g_video;

const char* env(const char* name) { return std::getenv(name); }

// A flag variable: on when set, non-empty and not beginning with "0", off
// when set otherwise; unchanged when unset.
void env_flag(const char* name, bool& value) {
  // Only the first character counts: "00" is off, "1" and "yes" are on, and an empty value is off.
  if (const char* v = env(name)) value = v[0] != '\0' && v[0] != '0';
}

void env_int(const char* name, int32_t& value) {
  // atoi gives 0 for text that is not a number, so an empty or misspelt variable sets 0 instead of
  // keeping the configured value.
  if (const char* v = env(name)) value = std::atoi(v);
}

// An integer count: a value below 1 gives the fallback; unchanged when unset.
void env_count(const char* name, int fallback, int& value) {
  if (const char* v = env(name)) {
    const int n = std::atoi(v);
    value = n < 1 ? fallback : n;
  }
}

const char* type_name(int type) { return type == 0 ? "software" : (type == 2 ? "vulkan" : "opengl"); }

// Text that does not parse is reported and leaves `out` as it was, so the caller's reset value of
// 0 goes on meaning that no preset was given.
void preset_from_env(const char* name, int& out) {
  const char* v = env(name);
  if (!v) return;
  int lines = 0;
  if (display_parse_resolution_preset(v, &lines))
    out = lines;
  else
    std::printf("tarnwheel: %s=%s not understood (native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or lines)\n",
                name, v);
}

}  // namespace

LaunchVideoState& launch_video_state() { return g_video; }

bool launch_select_renderer(LaunchSettings& s, const NetplayOptions& netplay) {
  LaunchVideoState& v = g_video;
  // A hidden OpenGL context exists to run the OpenGL renderer, so it overrides the configured type
  // before any check looks at it.
  if (app_hidden_gl) s.renderer = RENDERER_OPENGL;
  if (netplay.enabled && !netplay_title_profile_renderer_allowed(s.renderer)) {
    std::fprintf(stderr,
                 "tarnwheel: this title's netplay profile requires OpenGL retained textures; select the OpenGL "
                 "renderer\n");
    return false;
  }
  if (s.renderer == RENDERER_VULKAN) {
    std::printf("tarnwheel: Vulkan renderer is not available in this build (PSX_ENABLE_VULKAN=OFF); using OpenGL "
                "instead.\n");
    s.renderer = RENDERER_OPENGL;
  }
  v.netplay = netplay.enabled != 0;
  // Cleared on every launch, because an earlier netplay launch in this process may have left them
  // set; the netplay branch below raises them again.
  v.dual_raster = v.netplay_sim = false;
  set_cpu_auth_dual(0);
  if (netplay.enabled) {
    v.netplay_sim = true;
    if (s.renderer == RENDERER_OPENGL) {
      v.dual_raster = true;
      // OpenGL does the presenting in dual-raster mode, so the CPU-side present path must not be
      // forced.
      s.force_cpu_present = false;
      set_cpu_auth_dual(1);
      v.table = RENDERER_OPENGL;
      std::printf("tarnwheel: netplay \xE2\x80\x94 dual-raster (SW@1x CPU-auth + OpenGL present quality; no FBO "
                  "readback)\n");
      std::printf("tarnwheel: renderer backend requested: opengl (netplay dual-raster)\n");
    } else {
      v.table = RENDERER_SOFTWARE;
      std::printf("tarnwheel: renderer backend requested: software (netplay sim)\n");
    }
  } else {
    // A headless launch without a hidden context has no OpenGL to draw with and takes the software
    // table. Only v.table changes: s.renderer keeps the configured type, and the limits in
    // launch_apply_video_options go by that type.
    v.table = (app_hidden_gl || !app_headless) ? s.renderer : RENDERER_SOFTWARE;
    const char* suffix = app_hidden_gl ? " (hidden context)"
                         : (app_headless && s.renderer != RENDERER_SOFTWARE ? " (headless)" : "");
    std::printf("tarnwheel: renderer backend requested: %s%s\n", v.table == RENDERER_OPENGL ? "opengl" : "software",
                suffix);
  }
  std::fflush(stdout);
  // The OpenGL table exists once gl_init has started the pipeline on the
  // window: until then the software table draws, and the window start-up
  // switches to OpenGL when its context is ready.
  renderer_select(v.table == RENDERER_OPENGL && !gl_ready() ? RENDERER_SOFTWARE : v.table);
  return true;
}

void launch_apply_video_options(LaunchSettings& s) {
  LaunchVideoState& v = g_video;
  const bool gl_type = s.renderer == RENDERER_OPENGL;
  // What the environment decided at an earlier launch of this process is
  // read again: a variable gone since leaves the configured value.
  v.preset_env = 0;
  // Thousandths: 1500 is 1.5x, and a missing or negative setting becomes 1000, which is 1x.
  v.supersample = s.supersample_milli > 0 ? s.supersample_milli : 1000;
  v.dynres_env = -1;
  v.dynres_min = 0;

  // 1-4. Internal-resolution preset, supersample, post anti-aliasing.
  preset_from_env("PSX_INTERNAL_RESOLUTION", v.preset_env);
  if (const char* t = env("PSX_SUPERSAMPLE")) {
    const int ss = display_parse_supersample(t);
    // A result of 0 means the text was not understood, and the configured factor stays.
    if (ss)
      v.supersample = ss;
    else
      std::printf("tarnwheel: PSX_SUPERSAMPLE=%s not understood (1.0..4.0)\n", t);
  }
  // An unknown word is reported and the configured mode is kept, so a typing error does not switch
  // anti-aliasing off.
  if (const char* t = env("PSX_AA_MODE")) {
    if (std::strcmp(t, "off") == 0)
      s.aa_mode = 0;
    else if (std::strcmp(t, "fxaa") == 0)
      s.aa_mode = 1;
    else if (std::strcmp(t, "fxaa_hq") == 0)
      s.aa_mode = 2;
    else
      std::printf("tarnwheel: PSX_AA_MODE=%s not understood (off, fxaa, fxaa_hq)\n", t);
  }
  gl_set_post_aa(s.aa_mode);
  // Bloom and the player's post-processing preset, before the OpenGL
  // pipeline starts (PSX_BLOOM and PSX_POST_SHADER win inside the setters).
  set_bloom(static_cast<float>(s.bloom));
  post_shader(s.post_preset.c_str());
  if (v.supersample != 1000)
    std::printf("tarnwheel: supersample %.3gx on the internal-resolution target\n", v.supersample / 1000.0);

  // 5. The scale from the winning preset and the primary display.
  DisplayScaleInputs& in_scale = display_scale_inputs();
  // The three preset sources are handed over side by side; display_preset_lines then names the
  // winner, with 0 for no preset and -1 for matching the display.
  in_scale.preset_env = v.preset_env;
  in_scale.preset_mod = mod_builtin_render_lines();
  in_scale.preset_settings = s.internal_resolution;
  in_scale.supersample = v.supersample;
  in_scale.base_lines = s.reference_lines;
  in_scale.max_scale = gl_type ? 32 : 4;
  const int preset = display_preset_lines();
  int scale = s.internal_scale;
  // Without a preset the configured integer scale is used as it is. With one, the scale is
  // computed from the display height; there is no window yet, hence the null argument. For the
  // match-display preset launch_open_window measures again once the window is on its display.
  if (preset != 0) {
    display_update_internal_scale(display_native_height(nullptr));
    scale = display_requested_internal_scale();
  }
  // Zero or negative scales from the settings become 1, so the clamp and the reports below work
  // with at least 1.
  if (scale < 1) scale = 1;

  // 6. Dynamic resolution.
  if (const char* t = env("PSX_DYNRES")) {
    // dynres_env records that the variable was given at all, apart from the setting it overrides:
    // -1 stays when it is unset, while "0" gives 0 and switches the setting off.
    v.dynres_env = (t[0] != '\0' && t[0] != '0') ? 1 : 0;
    s.dynamic_resolution = v.dynres_env == 1;
  }
  preset_from_env("PSX_DYNRES_MIN", v.dynres_min);

  // 7. The renderer type's maximum.
  const int maximum = gl_type ? 32 : 4;
  // A scale of 40 becomes 32 with OpenGL, and 6 becomes 4 with the software renderer. The clamp is
  // needed here as well as in max_scale, because a configured scale without a preset never passes
  // through the display computation.
  if (scale > maximum) {
    std::printf("tarnwheel: supersampling %dx clamped to %dx (%s maximum)\n", scale, maximum, type_name(s.renderer));
    scale = maximum;
  }

  // 8. Hand-over to the renderer.
  int handed = scale;
  // Upscaling during netplay needs all three: a netplay launch, the dual-raster choice made in
  // launch_select_renderer, and the OpenGL side confirming the mode. Then the software GPU stays
  // at 1x and only the picture is enlarged.
  const bool dual_ok = v.netplay && v.dual_raster && gl_get_cpu_auth_dual();
  if (dual_ok) {
    if (scale >= 2) std::printf("tarnwheel: netplay GL present supersampling %dx (SW authority stays 1x)\n", scale);
  } else if (v.netplay || v.netplay_sim) {
    // The simulation itself draws in this case, so it runs at 1x. With a scale of 4 the renderer
    // is handed 1, requested_scale still records 4, and scale_allowed becomes false, which keeps
    // launch_open_window from raising the scale for a matched display.
    handed = 1;
    if (scale >= 2)
      std::printf("tarnwheel: netplay sim supersampling clamped to 1x (settings %dx kept for offline)\n", scale);
  }
  renderer_set_scale(handed);
  v.requested_scale = scale;
  v.scale_allowed = !(v.netplay || v.netplay_sim) || dual_ok;
  // Until the window starts the OpenGL pipeline the software table answers:
  // an OpenGL launch keeps the scale it hands over for that start.
  const bool gl_pending = v.table == RENDERER_OPENGL && renderer_active_type() != RENDERER_OPENGL;
  if (gl_pending) gl_set_requested_scale(handed);
  // While OpenGL is pending, renderer_get_scale would answer for the software table, so the handed
  // scale is recorded instead; otherwise the renderer's own answer counts.
  s.internal_scale = gl_pending ? handed : renderer_get_scale();

  // 9. Texture filter: a mod's choice wins; a value outside what the
  // renderer takes is clamped to it with one line.
  env_int("PSX_TEXTURE_FILTER", s.texture_filter);
  // A negative mod value means that no mod chose a filter. A mod's choice of 0 or more also beats
  // PSX_TEXTURE_FILTER, which only replaces the configured value.
  const int wanted_filter = s.mod_texture_filter >= 0 ? s.mod_texture_filter : s.texture_filter;
  v.texture_filter = renderer_clamp_texture_filter(v.table, wanted_filter);
  // The active table can still be the software one here, so the OpenGL side is given the filter
  // directly; the call after it reaches only the table that is active now.
  if (v.table == RENDERER_OPENGL) gl_op_set_texture_filter(v.texture_filter);
  renderer_set_texture_filter(v.texture_filter);

  // 10. Precision geometry.
  PgxpSettings in{};
  in.geometry_correction = s.geometry_correction ? 1 : 0;
  in.perspective_texturing = s.perspective_texturing ? 1 : 0;
  in.cpu_tracking = s.pgxp_cpu_mode ? 1 : 0;
  in.tolerance = static_cast<float>(s.pgxp_tolerance);
  // The tolerance and the position fallback carry a companion flag that marks them as supplied, so
  // a value of 0 is told apart from one that was not given.
  in.tolerance_given = 1;
  in.position_fallback = s.pgxp_fallback ? 1 : 0;
  in.position_fallback_given = 1;
  in.preserve_projection = s.pgxp_preserve_projection ? 1 : 0;
  // The game leaves precision geometry to its mods: the configured words do not count.
  in.config_lock = s.pgxp_mod_only ? 1 : 0;
  in.netplay = v.netplay ? 1 : 0;
  PgxpEffective eff{};
  int32_t report[12] = {};
  // The configured words are only a request. Everything below uses the effective decision in eff,
  // which may differ because of the mod-only lock or netplay.
  pgxp_apply_settings(&eff, &in, report);
  // The GPU corrects textures for perspective when the effective decision says so.
  psx_gpu_set_texture_correction(eff.perspective != 0 ? 1 : 0);
  v.pgxp_geometry = static_cast<int>(eff.geometry);
  v.pgxp_perspective = static_cast<int>(eff.perspective);
  v.pgxp_cpu_tracking = static_cast<int>(eff.cpu_tracking);
  v.pgxp_culling = static_cast<int>(eff.culling);
  v.pgxp_mod = report[7] != 0;
  std::printf("VORLUNE_PRECISION geometry=%d perspective=%d cpu_tracking=%d culling=%d\n", v.pgxp_geometry,
              v.pgxp_perspective, v.pgxp_cpu_tracking, v.pgxp_culling);
  std::fflush(stdout);

  // 11-16. Precise depth, FMV chroma, LOD, blending, dithering, batching.
  env_flag("PSX_PGXP_DEPTH", s.pgxp_depth);
  env_flag("PSX_PGXP_COLOR", s.pgxp_color);
  env_int("PSX_PGXP_SEAM", s.pgxp_seam);
  set_pgxp_depth(s.pgxp_depth ? 1 : 0);
  set_fmv_filter(s.fmv_filter);
  env_flag("PSX_FMV_CHROMA", s.fmv_chroma);
  fmv_chroma(s.fmv_chroma ? 1 : 0);
  env_int("PSX_TEXTURE_LOD", s.texture_lod);
  env_int("PSX_ANISO", s.anisotropy);
  // Both values go over in one call, so it has to wait until PSX_TEXTURE_LOD and PSX_ANISO have
  // both been read.
  texture_lod(s.texture_lod, s.anisotropy);
  env_flag("PSX_ACCURATE_BLENDING", s.accurate_blending);
  accurate_blending(s.accurate_blending ? 1 : 0);
  env_int("PSX_DITHERING", s.dithering);
  dithering(s.dithering);
  set_pgxp_color_perspective(s.pgxp_color ? 1 : 0);
  set_pgxp_seam(s.pgxp_seam);
  // Text that is not a number reads as 0 and is used as the threshold.
  if (const char* t = env("PSX_PGXP_DEPTH_THRESHOLD")) s.pgxp_depth_threshold = std::atof(t);
  set_pgxp_depth_threshold(static_cast<float>(s.pgxp_depth_threshold));
  // game.toml's texture-window batching, unless PSX_GL_TEXWIN_BATCH says otherwise.
  env_flag("PSX_GL_TEXWIN_BATCH", s.texture_window_batching);
  set_texture_window_batching(s.texture_window_batching ? 1 : 0);

  // 17. Threads, frame generation, scanlines (the threads start with the
  // first frame).
  env_flag("PSX_RENDER_THREAD", s.render_thread);
  env_flag("PSX_PRESENT_THREAD", s.present_thread);
  env_count("PSX_PRESENT_THREAD_SLOTS", 3, v.present_slots);
  env_flag("PSX_FRAME_GEN", s.frame_generation);
  // An unknown word is reported and the configured method stays; an empty variable is passed over
  // without a line.
  if (const char* t = env("PSX_FRAME_GEN_METHOD")) {
    if (std::strcmp(t, "reprojection") == 0)
      s.frame_generation_method = 1;
    else if (std::strcmp(t, "redraw") == 0)
      s.frame_generation_method = 0;
    else if (t[0] != '\0')
      std::fprintf(stderr, "tarnwheel: PSX_FRAME_GEN_METHOD=%s ignored (redraw|reprojection)\n", t);
  }
  env_count("PSX_RENDER_THREAD_FRAMES", 2, v.frames_in_flight);
  env_flag("PSX_SCANLINES", s.scanlines);
  if (const char* t = env("PSX_SCANLINE_STRENGTH")) {
    const float f = static_cast<float>(std::atof(t));
    // An out-of-range strength is dropped, not clamped: 1.5 keeps the configured value, while 0
    // and 1 themselves are accepted.
    if (f >= 0.0f && f <= 1.0f) s.scanline_strength = f;
  }
  app_set_scanlines(s.scanlines ? 1 : 0, static_cast<float>(s.scanline_strength));

  // 18. Geometry correction report.
  if (v.pgxp_geometry || v.pgxp_perspective)
    std::printf("tarnwheel: geometry correction %s, perspective texturing %s%s%s%s\n", v.pgxp_geometry ? "on" : "off",
                v.pgxp_perspective ? "on" : "off", v.pgxp_culling ? ", precise culling" : "",
                v.pgxp_mod ? " (PGXP mod)" : "",
                v.pgxp_geometry && v.requested_scale < 2 ? " (needs [video] supersampling >= 2 to be visible)" : "");

  // 19. Display aspect and widescreen.
  const int a = s.aspect_w, b = s.aspect_h;
  set_display_aspect(a, b);
  renderer_vk_set_display_aspect(a, b);
  v.native_wide = s.native_wide;
  v.sprite_tags = s.sprite_tags;
  v.hud_squash = s.hud_sprt_squash;
  // Compares the ratio with 4:3 by cross-multiplying, which avoids a division: 16:9 gives 48
  // against 36 and counts as widescreen, while 8:6 gives 24 against 24 and does not.
  v.widescreen = 3 * a != 4 * b;
  if (v.widescreen)
    std::printf("tarnwheel: widescreen %d:%d (%s%s%s; engages at game entry)\n", a, b,
                v.native_wide ? "native-wide, present 1:1" : "GTE X-squash + stretched present",
                v.sprite_tags ? " + sprite tags" : "", v.hud_squash ? " + HUD squash" : "");

  // 20. Screen-colour model.
  psx_gpu_set_screen_model(s.screen_model);

  // 21. Internal-resolution report.
  if (preset != 0) {
    char label[32];
    // Presets without a name of their own are shown as a line count, for example "900 lines" when
    // 900 has no label.
    if (const char* l = display_resolution_preset_label(preset))
      std::snprintf(label, sizeof label, "%s", l);
    else
      std::snprintf(label, sizeof label, "%d lines", preset);
    // A match-display preset may not have a usable height before the window exists, so no scale is
    // promised here; launch_open_window prints its own line after measuring.
    if (preset == -1 && v.requested_scale < 2)
      std::printf("tarnwheel: internal resolution %s (reference %d lines): measured when the game window opens\n",
                  label, s.reference_lines);
    else
      std::printf("tarnwheel: internal resolution %s (reference %d lines): %dx requested\n", label, s.reference_lines,
                  v.requested_scale);
  }
  // 22-23.
  if (v.requested_scale > 1 || v.texture_filter != 0)
    std::printf("tarnwheel: supersampling %dx (antialiasing %s, texture filter %s)\n", v.requested_scale,
                s.output_smoothing ? "on" : "off", v.texture_filter != 0 ? "bilinear" : "nearest");
  if (s.screen_model != 0)
    std::printf("tarnwheel: screen-colour model %s\n",
                s.screen_model == 1 ? "crt" : (s.screen_model == 2 ? "composite" : "trinitron"));
  std::fflush(stdout);
}
