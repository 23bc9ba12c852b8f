// Wide side surfaces of the OpenGL renderer (native-wide widescreen): the
// surface pool, the wide operations of the operations table, and the wide
// step that draws each flushed batch into the selected surface (at once or
// through the wide queue).
#pragma once
#include <cstdint>
#include <vector>

#include "gl/gl_internal.h"

namespace glr {

// Wide view of a batch: x offset (native pixels), x scale, x centre.
struct WideView {
  int32_t xoff = 0;
  float xscale = 1.0f, xcenter = 0.0f;
};

// The draw scale S: the scale of the side surfaces and high-resolution
// windows (the display scale in windowed mode, where VRAM stays at 1x).
int gl_draw_scale(void);
// Classification of a primitive against the selected surface from its x
// coordinates (count 2 or 3): 0 ordinary, 1 stretched backdrop, 2 textured
// edge (stretched only outside the centre band by the game's textured-edge
// scale; like a backdrop when it has none).
int gl_wide_classify(const int32_t* xs, int count, int ignore_backdrop_option);
// The view of a classification for the selected surface.
WideView gl_wide_view(int classification);
// A primitive of kind (1 textured, 2 untextured) with this classification is
// about to join its batch: flushes the batch when its classification differs.
void gl_wide_note_primitive(int kind, int classification);
// A flushed batch as the wide step sees it: kind 1 textured, 2 untextured;
// the vertices drawn into the VRAM target (verts, n, rec: the batch's vertex
// layout) and those for the targets at the display scale (hverts, hn, hrec:
// the high-resolution windows); the batch's draw state and, for a textured
// batch, its texture units and program.
struct WideBatch {
  int kind = 0;
  const float* verts = nullptr;
  int n = 0;
  const std::vector<TriRecord>* rec = nullptr;
  const float* hverts = nullptr;
  int hn = 0;
  const std::vector<TriRecord>* hrec = nullptr;
  int blend = -1, set_mask = 0, depth = 0, bloom = -1;
  GLuint units[3] = {0, 0, 0};
  bool filtered = false;
};
// After a batch was drawn into the VRAM target: the wide step. The
// high-resolution windows receive it through the wide queue; the selected
// side surface now or through the queue.
void gl_wide_batch_drawn(const WideBatch& b);
// Draws every queued record into its surface in order and empties the queue.
void gl_flush_wide_queue(void);
// Grows a slot's drawn bounds by columns [x0, x1) and rows [y0, y1).
void gl_wide_mark_drawn_rect(int slot, int x0, int y0, int x1, int y1);
// A slot's drawn bounds: columns [x0, x1), rows [y0, y1); 0 when empty.
int gl_wide_drawn_bounds(int slot, int* x0, int* y0, int* x1, int* y1);
// A slot's rows that may hold content: [y0, y1); 0 when none do.
int gl_wide_valid_rows(int slot, int* y0, int* y1);
// Rows [y0, y1) of a slot hold content (presented, composed).
void gl_wide_mark_valid_rows(int slot, int y0, int y1);
// The slot of a key's surface, -1 when it has none.
int gl_wide_slot_of_key(int32_t key);
// The key of the surface in a slot (0..3), -1 when the slot is empty.
int32_t gl_wide_slot_key(int slot);
// Rebuilds stencil bit 0 from alpha over the slot's drawn bounds.
void gl_wide_stencil_rebuild(int slot, int margins_only);
// Rebuilds the selected surface's stencil before a check-mask draw.
void gl_wide_stencil_prepare(void);
// After a change of scale or of the mask state: every surface's stencil
// over its drawn bounds (the first surface's whole extent when
// PSX_GL_WIDE_STENCIL_FULL is 1), or, at draw scale 1, every surface whole.
void gl_wide_stencil_rebuild_surfaces(void);
// Side-surface stencil rebuilds from alpha so far: rectangles rebuilt, their
// native pixels, and those that covered a whole surface.
struct WideStencilStats {
  uint64_t rebuilds = 0, pixels = 0, whole = 0;
};
WideStencilStats gl_wide_stencil_stats(void);
// Rebuilds stencil bit 0 of a rectangle (target pixels) from its alpha.
void gl_stencil_from_alpha_tiles(GLuint fbo, int target_w, int target_h, int x, int y, int w,
                                 int h);
// The framebuffer of a key's surface, made when missing; 0 when none.
GLuint gl_wide_surface_for(int32_t key);
// Draws src_tex (content at scale o) into the bound framebuffer over the
// target rectangle x, y, w, h at scale s: each pixel takes the nearest
// old-scale pixel of the same position, counted from src_x, src_y.
using WideRescaleFn = void (*)(GLuint src_tex, int o, int s, int x, int y, int w, int h, int src_x,
                               int src_y);
// The internal scale changes from o to s: every surface is re-created at s
// with its content rescaled; when a new surface cannot be had (or its scale
// lies above refuse_above, for tests) one whose storage holds s is rescaled
// in place, any other is deleted. Returns the surfaces re-created.
int gl_wide_follow_scale(int o, int s, int refuse_above, WideRescaleFn rescale);
// Deletes every surface and selects none.
void gl_release_wide_surfaces(void);
// 1 while a side surface is selected.
int gl_wide_selected(void);
// A slot's surface: framebuffer, texture, depth-stencil renderbuffer, the
// scale its content is drawn at and the scale its storage was made for;
// false when the slot is empty.
bool gl_wide_slot_surface(int slot, GLuint* fbo, GLuint* tex, GLuint* rb, int* scale, int* alloc);
// Counts every change to the surfaces' pixels (draws, fills, rescales): a
// margin can change while no VRAM column of the display does.
uint64_t gl_wide_surface_changes(void);
// 1 while batches wholly inside the 4:3 centre skip the surfaces (fast
// native-wide without local views, background tags or the wide display
// window, and margins that leave a centre): the present composes the centre
// from VRAM then.
int gl_wide_centre_from_vram(void);
// Selected surface width W and margin M (0 when none).
int gl_wide_width(void);
int gl_wide_margin(void);
int gl_wide_key(void);
// The wide display values in force (enable, shift, left and right clip).
void gl_wide_display_values(int32_t out[4]);
// The full-width rectangle: set while it is drawn into VRAM alone.
void gl_wide_set_full_rect(int flag);
// Draws a rectangle across the whole selected surface, rows y .. y+h-1.
void gl_wide_full_rect(int32_t y, int32_t h, uint16_t c);
// Wide operations of the operations table.
void op_set_wide_size(int32_t width, int32_t margin);
void op_set_wide_display(int32_t enable, int32_t shift, int32_t lclip, int32_t rclip);
void op_select_wide(int32_t key);
void op_deselect_wide(void);
void op_wide_fill_rows(int32_t key, int32_t row, int32_t count, uint16_t color);
void op_wide_fill_margins(int32_t key, int32_t row, int32_t count, uint16_t color, int32_t sides);
int32_t op_render_wide_display(uint32_t* out, int32_t stride, int32_t key, int32_t row,
                               int32_t count);
int32_t op_wide_dump_full(uint32_t* out, int32_t capacity, uint32_t* width, uint32_t* height,
                          int32_t key);
// Forgets the surfaces without GL calls (the context is going away).
void gl_wide_forget(void);

}  // namespace glr

// Ring opcode of the queued recovery note.
constexpr int16_t kWideRecoveryOpcode = 29;

extern "C" {
// Stores the wide-fast flag (0/1) and returns it.
int set_wide_fast(int flag);
int gl_get_wide_fast(void);
// Triangles recovered by the precise geometry for the wide view (kept on
// the render thread while it runs: the note is queued as one 4-byte record).
void gl_note_wide_triangle_recovery(int recovered);
uint64_t wide_triangle_recovery_count(void);
// Test hook: the wide queue on (1) or off (0) regardless of PSX_GL_WIDE_QUEUE;
// -1 returns to the environment's choice. Returns the setting in effect.
int gl_wide_queue_override(int flag);
// Records waiting in the wide queue and floats in its pool.
int gl_wide_queue_length(void);
size_t gl_wide_queue_pool_floats(void);
}

// A native-wide side surface of (scale x wide width) x (512 x scale):
// colour, depth-stencil and framebuffer, cleared to transparent black with
// depth 1 and stencil 0. 0 (handles zeroed) when it cannot be made; an
// incomplete framebuffer is reported.
int gl_create_scaled_wide_target(int scale, unsigned* texture, unsigned* rb, unsigned* fbo);
// Wide targets made so far in this process.
uint64_t gl_scaled_wide_target_allocations(void);
