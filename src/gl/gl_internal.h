// Private state of the OpenGL renderer shared by its files.
#pragma once
#include <cstdint>
#include <vector>

#include "gl/gl_api.h"
#include "gl/gl_renderer.h"

namespace glr {

extern const char* const kGeoVertex;
extern const char* const kGeoFragment;
extern const char* const kTexVertex;
extern const char* const kTexFragment;
extern const char* const kTexFragmentFiltered;
extern const char* const kCopyVertex;
extern const char* const kCopyFragment;
extern const char* const kFullVertex;
extern const char* const kDownsampleFragment;
extern const char* const kTileCopyFragment;

struct Uniforms {
  GLint shift = -1, xoff = -1, xhalf = -1, xscale = -1, xcenter = -1, zbias = -1;
  GLint dither = -1, accurate = -1, bcls = -1, badd = -1;
  GLint vram = -1, palette = -1, clut_cache = -1, hd = -1, semipass = -1, semimode = -1, maskset = -1, aniso = -1;
};

struct State {
  SDL_Window* window = nullptr;
  void* context = nullptr;
  int ready = 0;
  int requested = 1;
  int scale = 1;          // S_v: the VRAM surface scale
  int display_scale = 1;  // d
  int windowed = 0;
  int gpu_limit = 0;
  int retries = 0;
  uint32_t clamp_reasons = 0;  // kGlClamp* bits of the start-up decision
  int swap_interval = 0;
  int swap_generation = 0;
  int post_aa = 0;
  uint64_t post_aa_passes = 0;
  uint16_t* cpu_vram = nullptr;

  GLuint geo_program = 0, tex_program = 0, copy_program = 0, downsample_program = 0,
         tile_copy_program = 0;
  Uniforms geo, tex;
  GLint copy_shift = -1, copy_src = -1, copy_stp = -1, copy_maskset = -1, copy_div = -1,
        copy_off = -1, copy_accurate = -1;
  GLint geo_tris = -1, geo_exact = -1, tex_tris = -1, tex_exact = -1;
  // The textured program with filters, level of detail and replacement
  // images; a batch that needs it draws with it in place of tex_program.
  GLuint tex_filtered_program = 0;
  Uniforms tex_f;
  GLint tex_f_tris = -1, tex_f_exact = -1;
  GLint down_hr = -1, down_scale = -1, tile_src = -1, tile_off = -1;
  // Scaled VRAM-to-VRAM copy (gl_fill_copy.cpp), built on first use.
  GLuint scaled_copy_program = 0;
  GLint scaled_copy_src = -1, scaled_copy_off = -1, scaled_copy_stp = -1, scaled_copy_maskset = -1;

  GLuint vram_target_texture = 0, vram_target_rb = 0, vram_target_fbo = 0;
  GLuint vram_raw_texture = 0, vram_raw_fbo = 0;
  GLuint vram_rgba_texture = 0;
  GLuint scratch_texture = 0, scratch_fbo = 0;
  int scratch_w = 0, scratch_h = 0, scratch_refused = 0;
  // The high-resolution window's copy scratch (windowed mode only; 64 x 64
  // at the start, grown on demand).
  GLuint window_scratch_texture = 0, window_scratch_fbo = 0;
  int window_scratch_w = 0, window_scratch_h = 0;
  GLuint bezel_texture = 0;
  GLuint tri_texture = 0;  // RGBA32F 1024 x 16: triangle records of one flush
  // R16UI 1024 x kClutSlots: CLUT rows as textured primitives loaded them
  // (the CLUT cache), one row per load, each entry at its own column.
  GLuint clut_texture = 0, clut_fbo = 0;
  GLuint geo_vao = 0, geo_vbo = 0, tex_vao = 0, tex_vbo = 0, copy_vao = 0, copy_vbo = 0,
         empty_vao = 0;
  uint16_t* staging = nullptr;

  // Draw state set by the operations.
  int semi_enable = 0, semi_mode = 0;
  int mask_set = 0, mask_check = 0;
  uint32_t texture_window = 0;
  int tint_r = 128, tint_g = 128, tint_b = 128, raw = 0;  // 8-bit tint, 128 neutral
  int dither = 0;       // GP0(E1h) bit 9
  // The texture page (draw-mode) word and CLUT x/y of the last textured
  // draw: the renderer's current texture state (each draw carries its own;
  // a frame-generation restore puts a list's back).
  uint32_t texpage = 0, clut_x = 0, clut_y = 0;
  // GP0 colour words of the next shaded triangle's vertices.
  int shade_valid = 0;
  uint32_t shade[3] = {0, 0, 0};
  int dither_mode = 1;  // u_dither while dithering is on: 1 native, 2 output pixel
  int accurate = 1;
  int filter = 0;
  int area_l = 0, area_t = 0, area_r = 1023, area_b = 511;
  int offset_x = 0, offset_y = 0;
  int stencil_in_sync = 1;
  // Native rectangle drawn by GL since the native words were last refreshed
  // (inclusive; empty when x0 > x1).
  int native_x0 = 1, native_y0 = 1, native_x1 = 0, native_y1 = 0;
  // Colour perspective of the next triangle.
  int w_present = 0;
  float w[3] = {0, 0, 0};
  // Scale the targets were allocated at when dynamic resolution came on
  // (0 while it is off).
  int allocation_scale = 0;
  // Classification of the next primitives against the selected wide surface
  // (0 ordinary); batches break when it changes.
  int wide_class = 0;
  // Bloom strength of the presenter (0 off): while it is on the batches mark
  // the glow sources in stencil bit 1; not while a generated frame draws.
  float bloom_strength = 0.0f;
  // The replacement texture of the next textured primitives (0 none).
  GLuint hd_texture = 0;
  int generated_frame = 0;
};

extern State g;

GLuint gl_build_program(const char* vs, const char* fs, bool dual_source);
// A nearest-sampled, edge-clamped 2D texture of w x h (contents undefined).
GLuint gl_create_texture_2d(GLint internal, int w, int h, GLenum format, GLenum type);
GLuint make_fbo(GLuint colour, GLuint depth_stencil);
// Binds the scaled VRAM target with the drawing-area scissor (or none).
void gl_bind_vram_target(bool scissor);
void apply_blend(int code, bool textured);
void apply_mask_stencil(int set_mask, int check_mask);
void note_gl_drawn(int x0, int y0, int x1, int y1);
// Empties the GL error queue.
void drain_errors(void);
// Makes the native words current over the GL-drawn rectangle.
void sync_native(void);
// Waits until GL has run every command issued so far, before the CPU reads
// the native words (the reason is at its definition in gl_init.cpp).
void wait_before_native_read(void);
// Rebuilds stencil bit 0 from alpha over the whole VRAM target.
void gl_rebuild_mask_stencil(void);
// Writes native words (w x h, row-major) into both surfaces at (x, y);
// the rectangle must lie inside VRAM.
void write_words(int x, int y, int w, int h, const uint16_t* words);
// Reads native words of a rectangle inside VRAM.
void read_words(int x, int y, int w, int h, uint16_t* out);
void batches_reset(void);
// Settings kept across renderer starts, applied to a starting pipeline
// (accurate blending, dithering, anisotropy) before its uniforms are set.
void settings_apply_at_start(void);
// The settings' GL objects (bank textures, uniform locations) are gone.
void settings_release(void);
// Primitives recorded by the GL draws, and those drawn by the textured
// polygon path.
void diag_note_primitive(bool textured_polygon);
void pgxp_reset_clear_state(void);
// Depth preparation before a depth-tested triangle.
void gl_pgxp_prepare_depth(void);
// One line of the triangle log ("G" untextured, "T" textured) while it is on.
void gl_pgxp_tri_log(char letter, int depth, int blend, const float* verts, int stride);
// The depth buffer must be cleared before the next depth-tested triangle.
void pgxp_invalidate(int reason);
float depth_tolerance(void);
// Whether the triangle's depths (g.w) all lie at least PSX_PGXP_DEPTH_NEAR
// away: NaN depths are passed over, except in the last vertex when
// nan_last_fails (the textured path's rule). Nearer polygons keep the
// console's drawing order.
bool pgxp_near_enough(bool nan_last_fails);
// How far the edges of a triangle drawn at `scale` move outward to close
// seams (native pixels; depth: the triangle is depth-tested).
float seam_amount(int depth, int scale);
void gl_depth_pass_begin(int mode, bool textured);
void gl_depth_pass_end(int mode, bool textured, int count);
// Puts back the blend and mask stencil of an untextured batch after its
// bloom mask passes.
void gl_restore_after_bloom(int blend_code, int set_mask, int check_mask);
// Whether a batch of this depth mode runs the bloom mask passes.
bool bloom_runs(int depth_mode);
// The bloom mask passes of n vertices into stencil bit 1 (bloom_mode -1 as
// applicable, 0 no 3D primitive, 1 all 3D); true when a pass ran.
bool bloom_mask_passes(GLint bcls, int code, int bloom_mode, int n);

// Batches (defined in gl_batch.cpp).
struct GeoVertex {
  float x, y, r, g, b, a;
};
struct TexVertex {
  float x, y, u, v, r, g, b, a, tpx, tpy, clx, cly, depth, raw, lim[4], semi, q, twin, hd[4],
      hd_mode, filter;
};
static_assert(sizeof(GeoVertex) == 24, "untextured vertex is 24 bytes");
static_assert(sizeof(TexVertex) == 108, "textured vertex is 108 bytes");
// Adds n untextured vertices (a multiple of 3) with the current draw state.
// rec (may be null: plane interpolation) holds one record per triangle.
// hv, hn, hrec: the same primitive for the high-resolution windows (drawn at
// the display scale while they are in use); hn -1 = the same vertices
// (only for primitives that do not depend on the scale), 0 = none.
void push_untextured(const GeoVertex* v, int n, int depth_mode, int bloom_mode,
                     const struct TriRecord* rec = nullptr, const GeoVertex* hv = nullptr,
                     int hn = -1, const struct TriRecord* hrec = nullptr);
// Adds n textured vertices (a multiple of 3) sharing one state; blend_mode
// -1 opaque else 0..3; hv, hn, hrec as above.
void push_textured(const TexVertex* v, int n, int blend_mode, int depth_mode,
                   const struct TriRecord* rec = nullptr, const TexVertex* hv = nullptr,
                   int hn = -1, const struct TriRecord* hrec = nullptr);
// Makes tex_program (and its uniforms) the filtered program while
// `filtered`, the plain one otherwise, for the scope's life.
struct TexturedProgramScope {
  explicit TexturedProgramScope(bool filtered);
  ~TexturedProgramScope();
  bool swapped;
};
// The texture units of the textured batch being flushed: unit 0 (VRAM
// words or a bank), unit 1 (CLUT source), unit 2 (replacement image or the
// RGBA copy), and whether it draws with the filtered program.
void gl_textured_batch_units(GLuint units[3], bool* filtered);
// Binds three texture units; unit 0 stays active.
void gl_bind_units(const GLuint units[3]);

// Per-triangle record of the software-exact span path (scale 1): the three
// vertices with texture coordinates and 5-bit colours, and the kind
// (0 plane interpolation, 1 flat, 2 Gouraud, 3 textured, 4 shaded textured).
struct TriRecord {
  float x0, y0, x1, y1, x2, y2, kind, pad0, u0, v0, u1, v1, u2, v2, c2b, pad1, c0r, c0g, c0b, c1r,
      c1g, c1b, c2r, c2g;
};
static_assert(sizeof(TriRecord) == 96, "six texels per record");
void flush_all(uint32_t site);

// The CLUT cache. A textured primitive of 4-bit or 8-bit texels loads its
// CLUT into the next row of clut_texture when the cache holds another CLUT
// or fewer entries than its depth (0 4-bit, 1 8-bit) needs; the VRAM words
// of the CLUT must be current there. Returns the vertices' CLUT row: 512 +
// the cache row (the shader reads the cache there), or clut_y for 15-bit
// texels and a mod's bank that brings its own CLUTs. Drawing over the CLUT
// or filling it does not reach the cache; GP0(01h) (clut_cache_clear) and
// uploads or copies over the cached entries (clut_cache_drop) empty it.
constexpr int kClutSlots = 64;
int clut_cache_row(int depth, uint16_t clut_x, uint16_t clut_y);
void clut_cache_clear(void);
void clut_cache_drop(int32_t x, int32_t y, int32_t w, int32_t h);
// The cache's state, kept across a generated frame's replay (which loads
// CLUTs of its own).
struct ClutCacheState {
  uint32_t x = 0, y = 0, n = 0;
  int row = 0;            // the row of clut_texture holding the entries
  uint64_t row_load = 0;  // the load that wrote that row
};
ClutCacheState clut_cache_state(void);
void clut_cache_restore(const ClutCacheState& s);
// Empty, with the ring started again (a new pipeline or VRAM).
void clut_cache_reset(void);
// A line's pixels joined the untextured batch (gl_flush_line_batch flushes
// such a batch).
void untextured_batch_holds_lines(void);
// Uploads a flush's triangle records for the exact span path (u_exact 0
// when none carries a kind); the draw program must be current.
void upload_records(const std::vector<TriRecord>& rec, GLint tris_loc, GLint exact_loc);
// The draws of a textured batch of n vertices for its blend code and mask
// flags (tex_program current, vertices bound), then the bloom mask passes
// when bloom is set.
void gl_draw_textured_passes(int n, int code, int set_mask, int check_mask, int may_desync,
                             int bloom_mode, bool bloom = false);
// Binds the textured draw's units: native VRAM words on 0 and 1, the RGBA
// copy on 2; unit 0 stays active.
void gl_bind_textured_units(void);
// Forgets the presenter's GL objects (the context is going away).
void present_release(void);
// Marks VRAM (inclusive rectangle, inside VRAM) as changed since the last
// present of it: 16 x 16 groups in bands of 16 lines.
void present_mark_dirty(int x0, int y0, int x1, int y1);
// Clears the same groups (the blocks the rectangle touches).
void present_clear_dirty(int x0, int y0, int x1, int y1);

// The drawing operations of the operations table (gl_draw.cpp).
void op_draw_triangle_flat(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                           uint16_t c);
void op_draw_triangle_shaded(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1,
                             uint16_t c1, int32_t x2, int32_t y2, uint16_t c2);
void op_draw_triangle_textured(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1,
                               int32_t y1, int32_t u1, int32_t v1, int32_t x2, int32_t y2,
                               int32_t u2, int32_t v2, uint16_t clut_x, uint16_t clut_y,
                               uint16_t texpage);
void op_draw_triangle_shaded_textured(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0,
                                      int32_t x1, int32_t y1, int32_t u1, int32_t v1, uint32_t c1,
                                      int32_t x2, int32_t y2, int32_t u2, int32_t v2, uint32_t c2,
                                      uint16_t clut_x, uint16_t clut_y, uint16_t texpage,
                                      int32_t raw);
void op_set_precise(int32_t enable, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2,
                    int32_t y2);
void op_set_texture_perspective(int32_t enable, float w0, float w1, float w2);
void op_draw_rect_flat(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c);
void op_draw_sprite(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v,
                    uint16_t clut_x, uint16_t clut_y, uint16_t texpage);
void op_draw_sprite_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0,
                           int32_t u1, int32_t v1, uint16_t clut_x, uint16_t clut_y,
                           uint16_t texpage);
void op_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t c);
void op_draw_line_shaded(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1);

}  // namespace glr
