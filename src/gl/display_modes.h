// Display modes, window modes and host refresh: the internal scale from the
// resolution preset and supersample factor, the default window size, the
// window-mode switch, the panel refresh measurement and the 2% match that
// lets the driver's vsync pace the game, and the guest's NTSC/PAL cadence.
#pragma once
#include <cstdint>

struct SDL_Window;

// "native" 1, "display" -1, "720"/"720p" ... "8k", or 2..8640 lines.
bool display_parse_resolution_preset(const char* text, int* lines);
// Thousandths in 1000..4000 ("1.5", "2x"); 0 when refused.
int display_parse_supersample(const char* text);
// The label of a preset's lines, null for other line counts.
const char* display_resolution_preset_label(int lines);
int display_compute_internal_scale(int preset_lines, int base_lines, int display_lines, int max_scale,
                                   int supersample);

// Scale inputs. Presets: the first non-zero of environment, mod and settings
// wins. The maximum scale is 32 for OpenGL and 4 for the others.
struct DisplayScaleInputs {
  int preset_env = 0, preset_mod = 0, preset_settings = 0;
  int supersample = 1000;
  int base_lines = 0;  // 0: 240
  int max_scale = 32;
};
DisplayScaleInputs& display_scale_inputs(void);
int display_preset_lines(void);  // the winning preset, 0 for none
// Applies the scale rule to a display height; nothing without a preset.
void display_update_internal_scale(int display_height);
int display_requested_internal_scale(void);
// Reads PSX_INTERNAL_RESOLUTION and PSX_SUPERSAMPLE into the inputs and
// prints the refusals and the supersample line.
void display_read_scale_environment(void);

int display_native_height(SDL_Window* window);
void display_set_gl_attributes(void);
void display_default_window_size(int* width, int* height, uint32_t aspect_w, uint32_t aspect_h);
// 0 windowed, 1 desktop fullscreen, 2 exclusive; 0 done (or already in that
// mode), -1 failure (the stored mode is unchanged).
int display_set_window_mode(SDL_Window* window, int mode);
int display_window_mode(void);

// Pacing inputs the host keeps current.
struct DisplayPacingFlags {
  int vsync_mode = 1;  // 1 on, 0 off, -1 adaptive, 2 variable refresh
  bool vsync_given_up = false;
  bool frame_interpolation = false;
  bool lockstep_armed = false;
  bool netplay_active = false;
};
DisplayPacingFlags& display_pacing_flags(void);
// A mod's fixed cadence (ms; 0 returns to the video standard).
void display_set_fixed_cadence(double period_ms);

// The window the refresh measurement follows; null (the window closed) also
// returns the window-mode state to windowed.
void display_set_window(SDL_Window* window);
void display_sync_host_refresh(bool force_report, bool force_measure);
bool display_host_refresh_matches(void);
int display_vsync_matched_interval(void);
void display_apply_swap_interval(void);
void display_update_video_standard(void);
void display_report_present_cadence(void);

// Guest cadence and pacing periods (ms), panel refresh (Hz, 0 unknown).
double display_guest_period_ms(void);
double display_pacing_period_ms(void);
double display_panel_hz(void);
double display_panel_max_hz(void);
// Forgets measurements, window mode and periods (tests, shutdown).
void display_modes_reset(void);
