// Player and diagnostic settings of the OpenGL renderer: texture LOD and
// anisotropy, accurate blending, dithering, the FMV colour and filter
// choices, scanlines, post gamma, the CPU-authoritative dual raster, HD
// texture mode, wide-screen ablation, temporal blending, the FMV mode flag
// and the texture banks mods draw from. Values set before the pipeline
// starts are kept and applied by gl_init.
#pragma once

// The netplay title profile's question "engaged and requires the OpenGL
// renderer", installed by the application (the renderer cannot ask the
// save-state layer itself); null: never.
void gl_set_netplay_profile_query(int (*requires_gl)(void));
// 1 while that profile lets GL VRAM stay authoritative under the dual raster.
int gl_dual_raster_tolerated(void);
#include <cstdint>

// ---- Setters (values outside the accepted range are normalised) ----------------
// Anisotropy below 2 becomes 1, above 16 becomes 16.
void texture_lod(int flag, int aniso);
void accurate_blending(int flag);
// 1 and 2 are kept, anything else becomes 0 (off).
void dithering(int mode);
int fmv_chroma(int flag);
int present_d24(int flag);
// 0..3; a larger value is ignored.
void set_fmv_filter(int filter);
// Strength clamped to 0..1; returns the flag.
int set_scanlines(int flag, float strength);
// Not finite -> 1.0; clamped to 0.5..3.0; within 0.005 of 1.0 -> 1.0.
void set_post_gamma(float gamma);
int set_cpu_auth_dual(int flag);
// Deferred to the end of a running CPU-to-VRAM transfer when it turns on.
void set_hd_texture_mode(int flag);
// 0..3, anything else 0.
int set_ws_ablate(int mode);
void set_interpolation(int enable, double host_rate, double present_rate, double guest_rate, int kind);
// 1 change-adaptive, 2 hold, anything else linear; 1 when hold.
int set_interpolation_blend(int kind);
void set_interpolation_source(int source);
void gl_set_fmv_mode(int flag);
// Bank id (low 16 bits; 0 deselects); 1 when selected.
int select_texture_bank(uint32_t id);
int select_texture_bank_live_clut(uint32_t id);

// ---- Getters (no sync) ------------------------------------------------------------
int gl_get_texture_lod(void);
int gl_get_aniso(void);
int gl_get_accurate_blending(void);
int gl_get_dithering(void);
int gl_get_fmv_chroma(void);
int gl_get_present_d24(void);
int gl_get_fmv_filter(void);
int gl_get_cpu_auth_dual(void);
int gl_get_ws_ablate(void);
int gl_get_scanlines(float* strength);
float gl_get_post_gamma(void);
int gl_get_hd_texture_mode(void);
// 1 while an HD texture upload runs (between its begin and end events).
int gl_get_hd_upload_active(void);
int gl_get_hd_mode_pending(void);
// The frame-generation reset marker: read and cleared by its consumer.
int gl_take_frame_gen_reset(void);
int gl_get_fmv_mode(void);
// Presents that ran the FMV chroma filter (counted by the present path
// through gl_count_fmv_chroma_present).
uint64_t fmv_chroma_stats(void);
void gl_count_fmv_chroma_present(void);

// Temporal blending as stored by set_interpolation.
struct GlInterpolation {
  int enabled, change_adaptive, hold, flip_aware, diagnostics;
  double host_rate, present_rate, guest_rate;
};
GlInterpolation gl_get_interpolation(void);
// How many times the temporal blend state was reset (schedule, cadence and
// bookkeeping); the presenter's own state follows these resets.
uint64_t gl_temporal_blend_resets(void);

// ---- Queries ----------------------------------------------------------------------
// 1 with a context, blending on, no OpenXR session and FMV mode off.
int gl_temporal_blend_allowed(void);
// For a native-wide display width in VRAM pixels and an aspect num:den:
// 1 when the wide surface would not fit under the GPU limit, with the
// aspect that fits stored (gl_fitted_wide_aspect); else 0.
int gl_fit_wide_aspect(int width, int num, int den);
void gl_fitted_wide_aspect(int* num, int* den);

// ---- Texture filter and banks for the drawing code --------------------------------
// The texture filter of the OpenGL operations table: 0 nearest, 1 bilinear,
// 2 stable bilinear, 3 edge-directed. A value outside 0..3 is clamped to it
// with one line on stderr.
void gl_op_set_texture_filter(int32_t mode);
int32_t gl_op_get_texture_filter(void);
// The highest texture filter a renderer type takes (0 software: on/off,
// 1 OpenGL: 0..3, 2 Vulkan: as OpenGL).
int renderer_texture_filter_max(int renderer_type);
// Clamps a texture-filter value to what a renderer type takes; a value
// outside prints one line on stderr naming it, the range and the value used.
int renderer_clamp_texture_filter(int renderer_type, int mode);
// The sampling word of textured vertices: the filter, plus 16 with texture LOD.
int gl_filter_word(void);
// The selected bank texture (GL name, 0 none) and whether its CLUTs come
// from live VRAM.
unsigned gl_selected_bank_texture(void);
int gl_selected_bank_live_clut(void);
// The CPU-to-VRAM transfer notifications of the GPU front (1 begin, 0 end);
// an HD-mode request deferred during the transfer is applied at its end.
void gl_op_hd_upload(int32_t flag);
