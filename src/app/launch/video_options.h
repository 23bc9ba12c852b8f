// Renderer choice and video options at launch: the renderer table, the
// internal scale and every video setting the configuration layers produced,
// each of which a PSX_ variable may override, handed to the renderer, the
// OpenGL settings, precision geometry and presentation.
#pragma once
#include "app/launch/launch_settings.h"

struct NetplayOptions;

// What the video options decided beyond the settings record.
struct LaunchVideoState {
  int table = 0;               // the operations table chosen: 0 software, 1 OpenGL
  bool netplay = false;        // netplay was on when the renderer was chosen
  bool dual_raster = false;    // software GPU authoritative at 1x, OpenGL presents
  bool netplay_sim = false;    // netplay runs the CPU-authoritative software GPU
  int preset_env = 0;          // PSX_INTERNAL_RESOLUTION (lines, -1 display), 0 none
  int supersample = 1000;      // thousandths (game.toml [video] supersample, PSX_SUPERSAMPLE)
  int requested_scale = 1;     // before the renderer's own answer
  bool scale_allowed = true;
  int dynres_env = -1;         // -1 unset, 0 off, 1 on
  int dynres_min = 0;          // floor preset from PSX_DYNRES_MIN, 0 none
  int texture_filter = 0;      // as handed to the renderer
  int pgxp_geometry = 0, pgxp_perspective = 0, pgxp_cpu_tracking = 0, pgxp_culling = 0;
  bool pgxp_mod = false;
  int present_slots = 3;
  int frames_in_flight = 2;
  bool native_wide = true, sprite_tags = false, hud_squash = false;
  bool widescreen = false;
};
LaunchVideoState& launch_video_state();

// Chooses the renderer table for the launch and says which. False (message
// on stderr) when the launch must end: a netplay title profile that needs
// OpenGL with another renderer.
bool launch_select_renderer(LaunchSettings& s, const NetplayOptions& netplay);
// Applies the video options: the environment over the configured values,
// then the renderer, the OpenGL settings, precision geometry and the
// display aspect; report lines on stdout.
void launch_apply_video_options(LaunchSettings& s);
