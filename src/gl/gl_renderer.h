// OpenGL renderer: draws the console's VRAM at an internal scale into GL
// surfaces (OpenGL 3.3 core through the SDL adapter) and implements the
// renderer operations table of the GPU command processor.
#pragma once
#include <string>
#include <cstddef>
#include <cstdint>

struct RendererOps;
struct PgxpViewRecord;
struct SDL_Window;

extern "C" {
// The OpenGL operations table to use while the pipeline is ready (this
// build has no render thread, so always the direct table); null otherwise.
const RendererOps* gl_get_ops_table(void);
// 1 when the renderer's VRAM copy is authoritative (the emulation thread's
// copy may be stale): while the GL pipeline is ready and neither HD texture
// mode, the dual raster nor the 24-bit display mode makes the CPU copy rule.
int gl_vram_authoritative(void);

// The next triangle is an over-sized native-wide triangle drawn from its
// precise vertices (1) or not (0).
void gl_set_wide_oversize(int32_t flag);
// Whether the renderer wants perspective-correct colour weights per triangle.
int gl_color_perspective_requested(void);
// 1 when gl_draw_projected_polygon can be taken now.
int gl_projected_draws_available(void);
// A textured triangle from homogeneous vertices: each vertex is eight doubles
// (X + W*offset x, Y + W*offset y, W, u, v, r, g, b with colours in 0..1).
void gl_draw_projected_polygon(const double v0[8], const double v1[8], const double v2[8],
                               uint32_t texpage, uint32_t clut_x, uint32_t clut_y, int32_t raw_texture,
                               int32_t blend_mode, int32_t texture_correction);
// While the render thread runs the polygon is queued as one ring record of
// this opcode and size (the vertices as 192 bytes, then texture page, CLUT
// x, CLUT y, raw flag, blend and perspective flag as 4-byte cells); the
// executor hands the record to gl_execute_projected_record.
constexpr int16_t kProjectedPolygonOpcode = 28;
constexpr uint32_t kProjectedPolygonBytes = 216;
void gl_execute_projected_record(const void* payload);
// Whether the renderer wants the view-space vertex grid to exist.
int gl_view_grid_requested(void);
// The three view-space vertex records of the next triangle and its drawn
// vertex positions: one camera-data record for frame generation.
void gl_submit_view_triangle(const PgxpViewRecord* v0, const PgxpViewRecord* v1, const PgxpViewRecord* v2,
                             const int32_t xs[3], const int32_t ys[3]);
}

// ---- Context set-up and shutdown ------------------------------------------------
// Creates the context on the window, loads the entry points, builds the
// programs and allocates the surfaces at the requested scale (clamped).
// 1 when the pipeline is ready; 0 after the failure message, no GL left.
int gl_init(SDL_Window* window);
// Fills the GPU's links to this renderer (gl_init does, once ready).
void gl_attach_gpu(void);
void gl_shutdown(void);
// The GL_RENDERER text of a short-lived context on the window, made the way
// gl_init makes its own ("" when no context can be made).
std::string gl_probe_renderer_name(SDL_Window* window);
// True when a GL_RENDERER text names a rasteriser that runs on the CPU
// (Mesa's llvmpipe, softpipe and swrast, SwiftShader, Microsoft's GDI one).
bool gl_renderer_is_software(const char* name);
// The internal scale gl_init asks for (the settings' value; 1 = native).
void gl_set_requested_scale(int scale);
// Tests: scaled surface sets above this scale fail to allocate as if the
// driver refused them (0 = no such limit, negative = every scale).
void gl_test_refuse_surfaces_above(int scale);
// Reads the whole GL VRAM (1024 x 512 words) into out; with the CPU copy as
// out, brings the CPU copy up to date (gl_coherence.h).
void gl_read_back_vram(uint16_t* out);
// Swap interval: 0, 1 or negative (adaptive, falls back to 1).
void set_swap_interval(int interval);
// -2 without a context.
int get_swap_interval(void);
// The bezel artwork (RGBA bytes); width 0 clears it. 1 on success.
int set_bezel(const uint8_t* rgba, int width, int height);
// 1 while gl_init succeeded and gl_shutdown has not run.
int gl_ready(void);

// Internal-scale clamp and the high-resolution window decision of start-up.
enum : uint32_t { kGlClampTexture = 1, kGlClampBudget = 2, kGlClampCeiling = 4 };
struct GlScaleDecision {
  int vram_scale = 1;     // s: scale of the VRAM surface
  int display_scale = 1;  // d: scale of the displayed area
  int windowed = 0;       // the high-resolution window is used
  int full_scale = 1;     // n: the largest full-VRAM scale that fits
  int window_scale = 0;   // W: 0 when no window scale fits
  uint32_t reasons = 0;   // kGlClamp* bits
  char message[320] = {}; // the line start-up prints ("" when none)
};
// requested scale R, GPU dimension limit L (0 unknown), budget B in bytes
// (0 none), the value of PSX_GL_HIRES_WINDOW (null when unset).
GlScaleDecision gl_decide_internal_scale(int requested, int gpu_limit, uint64_t budget,
                                         const char* hires_window);
// PSX_GL_VRAM_BUDGET_MB read as the start-up does: null or "" -> 2 GiB,
// all digits -> MiB (0 = no budget), anything else -> 2 GiB.
uint64_t gl_parse_vram_budget(const char* text);
// Scales of the running pipeline.
struct GlScaleState {
  int requested, vram_scale, display_scale, windowed, gpu_limit, retries;
};
GlScaleState gl_scale_info(void);
// Size of the high-resolution window's copy scratch (0 x 0 outside windowed mode).
void gl_window_scratch_size(int* w, int* h);

// Reads the GL-drawn VRAM back into the CPU copy handed to the renderer.
void sync_cpu(void);
// Re-uploads the whole CPU copy of VRAM into the GL surfaces (after a
// save-state load); returns 1 when the CPU copy stays authoritative (HD
// texture mode or the dual raster).
int restage_vram_after_savestate(void);

// ---- GL resources and settings ---------------------------------------------------
// Grows a GL_RGBA8 texture to at least need_w x need_h within the GPU limit
// (contents are not kept). 1 when large enough afterwards; a refusal prints
// one line per label (refused_once) and returns 0.
int gl_grow_texture(unsigned texture, int* width, int* height, int need_w, int need_h,
                    const char* label, int* refused_once);
// Post anti-aliasing mode read by the present path: 0..2, anything else 0.
int gl_set_post_aa(int mode);
int gl_get_post_aa(void);
uint64_t post_aa_stats(void);
double gl_post_aa_gpu_us(void);
// PSX_PGXP_DEPTH_TOL as read: unset or empty 0.02, clamped to 0..0.5.
float gl_parse_depth_tolerance(const char* text);
// PSX_PGXP_DEPTH_NEAR as read: unset or empty 1024, else its value.
float gl_parse_depth_near(const char* text);

// ---- Draw state and batching ------------------------------------------------------
// Draws and empties the batches (nothing when empty).
void gl_flush_untextured_batch(void);
// Draws the untextured batch when it holds lines (before a generated frame
// is rendered, so that the lines of the real frame are in the target).
void gl_flush_line_batch(void);
void gl_flush_textured_batch(void);
// Adds one to the counter of a flush site (0 textured, 1 untextured table)
// when that batch is not empty.
void gl_count_flush_site(int table, uint32_t site);
// Before a textured primitive: when its page (page_x < 0: no page) or CLUT
// may hold texels drawn by GL since the native words were refreshed, flush
// both batches and refresh them.
void gl_flush_if_texture_overlap(int page_x, int page_y, int depth, int clut_x, int clut_y);
// Copies the used slots of a flush-site table; returns how many.
int batch_sites(int table, uint32_t* sites, uint64_t* counts, int capacity);
// Textured flushes and the eight reasons a textured batch broke.
struct BatchDiag {
  uint64_t flushes;
  uint64_t reasons[8];
};
uint64_t batch_diag(BatchDiag* out);
int set_texture_window_batching(int flag);
int gl_get_texture_window_batching(void);
// Low 32 bits: the batch blend code; bit 32: draw the primitive alone.
uint64_t gl_textured_batch_policy(int blend_mode, int check_mask, int bank_substitution);
const char* gl_textured_batching_label(void);
// Untextured flushes drawn so far (for batch counts per frame).
uint64_t gl_untextured_flushes(void);
// The renderer's current texture state: the texture page word, CLUT x and
// CLUT y (a textured draw sets them to its own).
void gl_note_texture_state(uint32_t texpage, uint32_t clut_x, uint32_t clut_y);
void gl_texture_state(uint32_t out[3]);
// Draws both batches, then empties them with their counters at 0.
void gl_reset_batches(void);
// The vertices queued in the untextured and the textured batch.
void gl_batch_counts(int* untextured, int* textured);

// GL textures made for HD replacement images: 256 entries keyed by the
// replacement's key and the HD cache instance that made them, at most
// 128 MiB of images (least recently used entries go first).
// Flushes the batches and deletes every cached texture.
void clear_hd_texture_cache(void);
// 1 and the cached image size when a texture for key and owner is cached.
int gl_hd_texture_cache_find(uint64_t key, const void* owner, int* width, int* height);
// The cached texture of key and owner (0 none); marks it used.
unsigned gl_hd_texture_cache_use(uint64_t key, const void* owner);
// Makes a texture of an RGBA image for key and owner, evicting the least
// recently used entries until it fits; its GL name, 0 when it cannot be made.
unsigned gl_hd_texture_cache_put(uint64_t key, const void* owner, const uint8_t* rgba, int width, int height);
// Bytes of the cached images.
uint64_t gl_hd_texture_cache_bytes(void);
// 1 and the texture's size when the bank holds a replacement texture made for
// (key, generation) of the HD session.
int gl_hd_texture_bank_find(uint64_t key, uint64_t generation, int* width, int* height);
// Registers this renderer's entries with the HD texture session.
void gl_hd_install_links(void);
// The direct table's HD texture event: 1 upload done, 2 upload begins, 3 copy
// (the source position in the last two), 4 copy done, else a VRAM write.
void gl_op_hd_texture_event(int32_t type, int32_t x, int32_t y, int32_t w, int32_t h, int32_t src_x,
                            int32_t src_y);

// ---- PGXP depth and seams ----------------------------------------------------------
int set_pgxp_depth(int flag);
int set_pgxp_color_perspective(int flag);
int set_pgxp_seam(int mode);
void set_pgxp_depth_threshold(float threshold);
float gl_pgxp_depth_threshold(void);
void pgxp_depth_clear_reasons(uint64_t out[5]);
void pgxp_render_stats(uint64_t* prepared, uint64_t* clears, uint64_t* expansions);
int gl_pgxp_vertex_data_needed(void);
int gl_get_pgxp_depth(void);
int gl_get_pgxp_color_perspective(void);
int gl_get_pgxp_seam(void);
// Barycentric weights of the three expanded corners in the old triangle.
struct SeamWeights {
  float w[3][3];
};
// Moves the corners outward by amount; 0 (nothing moved) for a degenerate
// triangle or a non-positive amount.
int gl_pgxp_expand_triangle(float x[3], float y[3], float amount, SeamWeights* out);
// Rewrites count (2 or 3) attributes of three vertices, stride floats apart,
// at the expanded corners; inv_w (may be null) gives perspective weights.
void gl_pgxp_reinterpolate(const SeamWeights& weights, float* attrs, int stride, int count,
                           const float* inv_w);
