// OpenGL presenter: puts the display area of the scaled VRAM (or a frame the
// CPU composed) into the window with the output aspect and fill-screen
// rules, then finishes the present (shot hook, swap).
#pragma once
#include <string>
#include <cstddef>
#include <cstdint>

struct PresentRect {
  int x = 0, y = 0, w = 0, h = 0;
};

// Display aspect of the widescreen setting; a non-positive term means 4:3.
void set_display_aspect(int num, int den);
// PS1_VORLUNE_OUTPUT_ASPECT as an aspect: "16:9" or "21:9" exactly set a:b
// and return true; anything else leaves them.
bool present_output_aspect_override(int* a, int* b);
// The image rectangle inside a W x H drawable. fixed_aspect: 4:3 unless
// PS1_VORLUNE_OUTPUT_ASPECT names "16:9" or "21:9"; else the display
// aspect with the same override. PS1_VORLUNE_FILL_SCREEN=1... fills it all.
PresentRect present_image_rect(int W, int H, int fixed_aspect);
// The fit of an aw:ah picture (after the output-aspect override and fill
// screen) into W x H; returns the height.
int present_fit_output_aspect(int W, int H, int aw, int ah, int* x, int* y, int* w, int* h);
// Builds the present blit program and its vertex array on the new context
// (the pipeline start); false when it does not build.
bool present_build_blit_program(void);
// Draws the source rectangle (native units of a texture of tex_w x tex_h
// native pixels at `scale`) into the image rectangle of framebuffer 0.
// vram_orientation: source line y at the top of the image.
void present_blit_texture(unsigned texture, float tex_w, float tex_h, int sx, int sy, int sw, int sh,
                          int linear, int ix, int iy, int iw, int ih, int vram_orientation, int apply_gamma,
                          int scale);
// Notes a present (path 0 display frame, 1 native wide, 2 CPU frame, 3
// blank, 4 temporal blend, 5 stereo pair; source and image rectangles): the report line when the path or
// the image rectangle changed, and the post-processing chain of paths 0, 1
// and 4 (not while a generated frame is presented: its caller runs the
// chain for generated frames). Called once per present before the finish.
void present_record(int path, int source_x, int source_y, int source_w, int source_h, int image_x, int image_y,
                    int image_w, int image_h);
// gl_present_finish, then counts the present and the forced countdown.
void present_finish_counted(void);
// Binds the window framebuffer with the whole drawable as viewport and no
// scissor, stencil, depth or blending; clear: to opaque black first.
void present_begin_window(int drawable_w, int drawable_h, bool clear);
// Forces the next eight presents and forgets the last path.
void invalidate_present(void);
// Set by the host before each present: 1 while anything of its own shows or
// waits over the picture (overlays, a staged shot): no present is skipped.
void present_set_host_busy(int busy);
// The common end of every present: the shot hook, then the swap.
void gl_present_finish(void);
void gl_swap_buffers(void);
// Set by the render thread while it re-runs a present to capture it for
// frame generation: the finish copies the drawable (overlays included) into
// a capture texture of the drawable's size instead of swapping. An
// incomplete capture framebuffer is reported and the frame swapped.
void present_set_capture_instead_of_swap(bool on);
// The capture of the last such present (its texture and size), once: false
// when no present was captured since the last take.
bool present_capture_take(unsigned* texture, int* w, int* h);
// Whether the present being finished shows a generated frame (set by the
// render thread around a generated frame's present; for the shot rule).
void present_set_generated_frame(bool generated);
bool present_frame_is_generated(void);

// Called by gl_present_finish with the drawable size while a context is
// current and the picture is in the drawable, before the swap: the host draws
// its overlays (present_draw_overlay_image) and takes its staged shot there;
// null: none.
using PresentShotHook = void (*)(int drawable_w, int drawable_h);
void present_set_shot_hook(PresentShotHook hook);
// Draws an ARGB image (rows top-down) scaled to draw_w x draw_h at (x, y)
// from the drawable's top-left corner, limited to the drawable (a part past
// the edge squeezes the image rather than cropping it); the image replaces
// the pixels under it. Nothing for empty sizes or pixels.
void present_draw_overlay_image(const uint32_t* argb, int width, int height, int draw_w, int draw_h, int x, int y,
                                int drawable_w, int drawable_h);
// Host overlay places in a drawable of W x H: the scale k = clamp(H / 480,
// 1, 8) and margin 8k; the OSD image at (m, m); the notification on the
// right edge, centred vertically; each k times its size.
struct OverlayPlace {
  int x, y, w, h;
};
OverlayPlace present_osd_place(int W, int H, int w, int h);
OverlayPlace present_toast_place(int W, int H, int w, int h);
// Reads the drawable (w x h) as tight RGB24 rows, top-down. False without a
// ready pipeline or for an empty size.
bool gl_read_drawable_rgb(uint8_t* out, int w, int h);

// Draws the bezel artwork stretched over the whole W x H drawable when one
// is loaded and the image rectangle leaves borders (before the picture).
void present_draw_bezel(int W, int H, int image_x, int image_y, int image_w, int image_h);
// Shows the held picture again (the guest stalls): false before any present,
// without a pipeline or after invalidate_present.
bool present_hold_last(void);
// The display area of the last present_display_frame relative to the
// display origin (valid 0 before the first one).
struct PresentDisplayOrigin {
  int x = 0, y = 0, width = 0, height = 0, valid = 0;
};
PresentDisplayOrigin present_display_origin(void);
// HUD-tagged primitives counted in the last frame the presenter closed on
// the emulation thread.
uint64_t present_hud_tagged_last_frame(void);
// Closes the frame's HUD class counts (emulation thread only; else nothing).
void present_take_hud_class_counts(void);
// Copies the displayed area (x, y, w, h of a framebuffer at source_scale;
// 0: the display scale) as the held frame (kind 2), for temporal-blend
// presents.
void present_capture_held_frame(unsigned fbo, int x, int y, int w, int h, int fixed_aspect, int smoothing,
                                int source_scale = 0);
// 0 none, 1 a copy of the drawable, 2 a copy of the displayed area.
int present_held_kind(void);

// Present costs kept for dynamic resolution, in pacing-clock ticks, added
// to only while enabled.
struct PresentCostStats {
  uint64_t blend_sleep_ticks = 0;    // slept in the temporal-blend waits
  uint64_t render_pass_ticks = 0;    // render passes (added by their service)
  uint64_t blend_present_ticks = 0;  // temporal-blend presents without their swaps
  uint64_t swap_ticks = 0;           // spent in gl_swap_buffers
  uint64_t blend_presents = 0;
  uint64_t swaps = 0;
};
void present_cost_enable(bool on);
bool present_cost_enabled(void);
void present_cost_add(const PresentCostStats& add);
void present_cost_snapshot(PresentCostStats* out);

// PSX_VR_DESKTOP_MIRROR, read once: 0 off, 1 left eye, 2 both, 3 right eye.
int present_desktop_mirror_mode(void);
// The mirror is on and the XR layer reports a running session.
bool present_vr_mirror_active(void);
// The XR layer's copy callback: the last image rectangle of the drawable
// onto the whole target texture (width x height), upright: blitted into an
// sRGB8-alpha8 target, else drawn through the gamma pass at gamma 1. Saves
// and restores the scissor and sRGB states and the framebuffer bindings;
// true when no GL error is left.
bool present_vr_mirror_copy(int ignored, unsigned target_texture, int width, int height);
// Draws a texture over (0, 0, width, height) of the bound draw framebuffer
// with a gamma, first row at the top unless flip_off; every state it
// touches is restored. False when its program does not build.
bool present_draw_gamma_pass(unsigned texture, int width, int height, int flip_off, float gamma, int linear);
// Presents of published stereo pairs (path 5).
uint64_t present_stereo_presents(void);
bool present_has_bezel(void);
// A CPU upload: x taken modulo 1024 and y modulo 512, the size limited to
// 1024 x 512, marked as CPU-written in up to four pieces where it wraps past
// the right or bottom edge. Non-positive sizes do nothing.
void present_mark_upload_wrapped(int x, int y, int width, int height);
bool present_thread_is_active(void);
// The present thread's statistics as the JSON member "present_thread":{...};
// returns what snprintf returns (the length wanted, however much fit).
int present_thread_stats_json(char* buffer, size_t capacity);
// The pacing clock in nanoseconds.
uint64_t present_time_ns(void);

// The present log: one record per present in a ring of 4096, for probe
// diagnostics. With PSX_GL_PRESENT_PROBE=1 (read once per pipeline) each record also
// carries the GL error and the centre pixels of the image and of the VRAM
// area; otherwise only the geometry.
struct PresentLogRecord {
  uint32_t frame = 0;
  uint32_t ticks_ms = 0;
  uint8_t path = 0;
  uint8_t r = 0, g = 0, b = 0;  // drawable pixel at the image centre
  uint16_t gl_error = 0;
  int16_t src_x = 0, src_y = 0, src_w = 0, src_h = 0;
  int16_t img_x = 0, img_y = 0, img_w = 0, img_h = 0;
  uint8_t vram_r = 0, vram_g = 0, vram_b = 0, vram_valid = 0;
};
uint64_t present_log_total(void);
// Record n (0-based in presentation order): true while it is still held.
bool present_log_get(uint64_t n, PresentLogRecord* out);

// Present counters and the last present: path (0 display frame, 1 native
// wide, 2 CPU frame, 3 blank, 4 temporal blend, -1 none) and image rectangle.
struct PresentStats {
  uint64_t presents = 0, swaps = 0, skipped = 0;
  int last_path = -1;
  PresentRect image;
  int forced = 0;
  int last_x = 0, last_w = 0;  // columns of the last presented display area
};
PresentStats present_stats(void);

// The finish shared by the programs that show a picture (the blit and the
// temporal blend): scanlines over native lines, then the post gamma. A
// fragment body calls vec3 present_finish(vec3 colour, float v) with its
// vertical texture coordinate.
std::string present_finish_program_source(const char* body);
struct PresentFinishUniforms {
  int gamma = -1, strength = -1, lines = -1, scale = -1, v0 = -1;
};
PresentFinishUniforms present_finish_locate(unsigned program);
// gamma 1 and strength 0 leave the colour as it is; lines: native lines per
// unit of the texture coordinate, counted from v0 (the top of the first
// line); scale: output pixels per native line.
void present_finish_set(const PresentFinishUniforms& u, float gamma, float strength, float lines, float scale,
                        float v0 = 0.f);
