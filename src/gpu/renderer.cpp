// Renderer front: the active operations table, renderer choice, and the
// thin wrappers that add HD-texture notifications around each slot.
#include "gpu/renderer.h"

#include <cstdio>
#include <cstring>

#include "gpu/gpu_feature_links.h"
#include "gpu/gpu_gl_links.h"
#include "gpu/sw_raster.h"
#include "gpu/uv_bounds.h"

namespace {

// The initialiser is positional, so its entries must stay in the slot order of RendererOps.
// Swapping two entries of the same signature, such as the two display read-outs, would still
// compile and call the wrong function. The null hd_texture_event entry is what makes send_event
// call the HD links itself.
const RendererOps kSoftwareOps = {
    "software",
    sw_raster_init,
    sw_raster_set_scale,
    sw_raster_get_scale,
    sw_raster_set_texture_filter,
    sw_raster_get_texture_filter,
    sw_raster_set_semi_transparency,
    sw_raster_set_mask,
    sw_raster_set_texture_window,
    sw_raster_set_sprite_color,
    sw_raster_set_precise_vertices,
    sw_raster_set_texture_perspective,
    sw_raster_set_dither,
    sw_raster_fill_rect,
    sw_raster_copy_rect,
    sw_raster_draw_triangle_flat,
    sw_raster_draw_triangle_shaded,
    sw_raster_draw_triangle_textured,
    sw_raster_draw_triangle_shaded_textured,
    sw_raster_draw_rect_flat,
    sw_raster_draw_sprite,
    sw_raster_draw_sprite_scaled,
    sw_raster_draw_line,
    sw_raster_draw_line_shaded,
    sw_raster_render_display,
    sw_raster_render_display_hires,
    sw_raster_poke,
    sw_raster_vram_read,
    sw_raster_upload,
    sw_raster_vram_transfer_out,
    sw_raster_set_draw_area,
    sw_raster_get_draw_area,
    sw_raster_set_draw_offset,
    sw_raster_set_wide_size,
    sw_raster_set_wide_display,
    sw_raster_select_wide,
    sw_raster_deselect_wide,
    sw_raster_wide_fill_rows,
    sw_raster_wide_fill_margins,
    sw_raster_render_wide_display,
    sw_raster_wide_dump_full,
    nullptr,  // colour perspective
    nullptr,  // HD texture events go straight to the HD layer
    nullptr,  // HD upload bracket
    sw_raster_set_shade_colors,
    sw_raster_clear_texture_cache,
};


// One instance serves the whole front. The texture window, blend flag and perspective flag are
// copied here because the operations table has no getters for them, and the UV notes need their
// values.
struct FrontState {
  // Not null at any time: it starts on the software table, renderer_use_table swaps a null for
  // that table, and renderer_refresh_gl_ops stores non-null tables only. The wrappers rely on this
  // when they call required slots unchecked.
  const RendererOps* ops = &kSoftwareOps;
  int type = RENDERER_SOFTWARE;
  uint32_t texture_window = 0;
  // Holds the enable flag alone; the blend mode passes through to the renderer and is not kept.
  int32_t semi_enable = 0;
  // Describes the next triangle only: the four triangle wrappers clear it after drawing.
  bool perspective = false;
};
FrontState f;

// Routes one HD notification. A table with its own hd_texture_event slot receives it instead of
// the shared HD links, so an event is not delivered twice.
void send_event(int kind, int a, int b, int c, int d, int e, int g) {
  if (f.ops->hd_texture_event) {
    f.ops->hd_texture_event(kind, a, b, c, d, e, g);
    return;
  }
  // Kind 0 is a region changed by drawing, filling or poking, 1 an upload just stored, 2 an upload
  // about to start, 3 a copy about to run and 4 the end of that copy. Other values are dropped.
  switch (kind) {
    case 0:
      psx_gpu_hd_links.note_vram_write(a, b, c, d);
      break;
    case 1:
      psx_gpu_hd_links.note_upload(a, b, c, d);
      break;
    case 2:
      psx_gpu_hd_links.note_upload_begin(a, b, c, d);
      break;
    case 3:
      // Event values are (dst x, dst y, w, h, src x, src y).
      psx_gpu_hd_links.note_vram_copy(e, g, a, b, c, d);
      break;
    case 4:
      psx_gpu_hd_links.flush_vram_copy();
      break;
  }
}

// Reports a drawn rectangle (inclusive corners) clipped to the draw area.
void renderer_note_drawn_rect(int x0, int y0, int x1, int y1) {
  // Leaves before querying the draw area, so drawing costs little extra while no HD session is
  // active.
  if (!psx_gpu_hd_links.session_active()) return;
  int32_t l = 0, t = 0, r = 0, b = 0;
  f.ops->get_draw_area(&l, &t, &r, &b);
  // Both ranges are inclusive: columns 10..50 against a draw area of 20..40 give 20..40.
  int left = std::max(x0, l), right = std::min(x1, r);
  int top = std::max(y0, t), bottom = std::min(y1, b);
  // The shape lies wholly outside the draw area, so there is no change to report.
  if (right < left || bottom < top) return;
  if (!psx_gpu_hd_links.session_active()) return;
  // Inclusive corners become a size, hence the + 1: columns 20..40 are 21 pixels wide.
  send_event(0, left, top, right - left + 1, bottom - top + 1, 0, 0);
}

// Reports the bounding box, which covers more pixels than the triangle itself; the excess is
// accepted as changed.
void note_triangle_box(int x0, int y0, int x1, int y1, int x2, int y2) {
  renderer_note_drawn_rect(std::min({x0, x1, x2}), std::min({y0, y1, y2}), std::max({x0, x1, x2}),
                  std::max({y0, y1, y2}));
}

// The OpenGL type is left out, so its textured draws produce no dump from here.
bool uv_dump_wanted() { return f.type != RENDERER_OPENGL && psx_gpu_hd_links.dump_enabled(); }

// Adds the front's saved texture window and blend flag to the bounds, so both must match what the
// renderer was last given.
void dump_uv(const UvBounds& b, uint16_t texpage, uint16_t clut_x, uint16_t clut_y) {
  int32_t bounds[4] = {b.u_min, b.v_min, b.u_max, b.v_max};
  psx_gpu_hd_links.dump_textured_draw(texpage, clut_x, clut_y, bounds, f.texture_window, f.semi_enable);
}

// Must run before the wrapper clears f.perspective, since that flag decides how the UV bounds are
// worked out.
void renderer_hd_note_triangle_uv(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1,
                      int32_t u1, int32_t v1, int32_t x2, int32_t y2, int32_t u2, int32_t v2,
                      uint16_t clut_x, uint16_t clut_y, uint16_t texpage) {
  if (!uv_dump_wanted()) return;
  const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
  const int32_t us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
  dump_uv(uvb::triangle(xs, ys, us, vs, f.perspective), texpage, clut_x, clut_y);
}

// Sprites need no vertex positions or perspective flag; the two UV corners are enough for the
// bounds.
void renderer_hd_note_sprite_uv(int32_t a0, int32_t b0, int32_t a1, int32_t b1, uint16_t clut_x,
                    uint16_t clut_y, uint16_t texpage) {
  if (!uv_dump_wanted()) return;
  dump_uv(uvb::sprite(a0, b0, a1, b1), texpage, clut_x, clut_y);
}

}  // namespace

extern "C" {

const RendererOps* renderer_software_ops(void) { return &kSoftwareOps; }
// A null table is how renderer_select learns that Vulkan cannot be used.
const RendererOps* renderer_vk_ops(void) { return nullptr; }

// Swaps the pointer and type code without calling the table's init; renderer_init does that. A
// null table selects software and ignores the given type, so the type cannot name a renderer that
// is not running.
void renderer_use_table(const RendererOps* ops, int type) {
  f.ops = ops ? ops : &kSoftwareOps;
  f.type = ops ? type : RENDERER_SOFTWARE;
}

// OpenGL returns early on success. The other paths, including an unknown type code, reach the last
// line and end on the software table.
void renderer_select(int type) {
  if (type == RENDERER_OPENGL) {
    // Fetched at selection time, and null when OpenGL cannot be used.
    const RendererOps* gl = psx_gpu_gl_links.get_ops_table();
    if (gl) {
      renderer_use_table(gl, RENDERER_OPENGL);
      std::printf("tarnwheel: renderer = opengl (%s)\n", gl->name ? gl->name : "");
      std::fflush(stdout);
      return;
    }
    // No OpenGL table in this build or on this machine: say so instead of
    // running without any renderer.
    std::printf("tarnwheel: renderer = opengl requested but unavailable — falling back to software\n");
    std::fflush(stdout);
  } else if (type == RENDERER_VULKAN) {
    if (!renderer_vk_ops()) {
      std::fputs("tarnwheel: renderer = vulkan requested but unavailable — falling back to software\n",
                 stdout);
      std::fflush(stdout);
    }
  }
  renderer_use_table(&kSoftwareOps, RENDERER_SOFTWARE);
}

int renderer_active_type(void) { return f.type; }

// Picks up a table that the OpenGL side may have replaced since selection. It does nothing for
// other renderers, and a null result keeps the current table.
void renderer_refresh_gl_ops(void) {
  if (f.type != RENDERER_OPENGL) return;
  const RendererOps* gl = psx_gpu_gl_links.get_ops_table();
  if (gl) f.ops = gl;
}

// Call after a table has been chosen, since init runs on whichever table is active. The HD layer
// is given the same VRAM pointer first.
void renderer_init(uint16_t* vram) {
  psx_gpu_hd_links.attach_vram(vram);
  f.ops->init(vram);
  // These copies must agree with the renderer's state after init; sw_raster_init also resets its
  // window and semi-transparency.
  f.texture_window = 0;
  f.semi_enable = 0;
  f.perspective = false;
}

void renderer_set_scale(int32_t s) { f.ops->set_scale(s); }
int32_t renderer_get_scale(void) { return f.ops->get_scale(); }
void renderer_set_texture_filter(int32_t on) { f.ops->set_texture_filter(on); }
int32_t renderer_get_texture_filter(void) { return f.ops->get_texture_filter(); }

// Keeps the flag for dump_uv as well as passing it on.
void renderer_set_semi_transparency(int32_t enable, int32_t mode) {
  f.ops->set_semi_transparency(enable, mode);
  f.semi_enable = enable;
}

void renderer_set_mask(int32_t set_on_draw, int32_t check) { f.ops->set_mask(set_on_draw, check); }

// The raw word is kept undecoded, because dump_uv hands it on in that form.
void renderer_set_texture_window(uint32_t word) {
  f.ops->set_texture_window(word);
  f.texture_window = word;
}

void renderer_set_sprite_color(uint32_t r, uint32_t g, uint32_t b, int32_t raw) {
  f.ops->set_sprite_color(r, g, b, raw);
}

// Renderers without this slot simply draw from the integer coordinates of the draw call.
void renderer_set_precise_vertices(int32_t enable, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                   int32_t x2, int32_t y2) {
  if (f.ops->set_precise_vertices) f.ops->set_precise_vertices(enable, x0, y0, x1, y1, x2, y2);
}

// Call ahead of the triangle it belongs to, as that draw clears the front's flag.
void renderer_set_texture_perspective(int32_t enable, float w0, float w1, float w2) {
  // One weight of zero or less turns perspective off for the whole triangle, the same test
  // sw_raster_set_texture_perspective makes. The flag is set even when the renderer lacks the
  // slot.
  f.perspective = enable && w0 > 0.0f && w1 > 0.0f && w2 > 0.0f;
  if (f.ops->set_texture_perspective) f.ops->set_texture_perspective(enable, w0, w1, w2);
}

void renderer_set_dither(int32_t enable) {
  if (f.ops->set_dither) f.ops->set_dither(enable);
}

void renderer_set_shade_colors(uint32_t c0, uint32_t c1, uint32_t c2) {
  if (f.ops->set_shade_colors) f.ops->set_shade_colors(c0, c1, c2);
}

void renderer_clear_texture_cache(void) {
  if (f.ops->clear_texture_cache) f.ops->clear_texture_cache();
}

// Reports the rectangle as given, without clipping it to the draw area as the drawing wrappers do.
void renderer_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color) {
  f.ops->fill_rect(x, y, w, h, color);
  if (psx_gpu_hd_links.session_active()) send_event(0, x, y, w, h, 0, 0);
}

// The copy is bracketed by two events: kind 3 while the source and destination still hold their
// old pixels, then kind 4 once the pixels have moved.
void renderer_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h) {
  // The destination comes first here; send_event puts the source back in front for note_vram_copy.
  if (psx_gpu_hd_links.session_active()) send_event(3, dx, dy, w, h, sx, sy);
  f.ops->copy_rect(sx, sy, dx, dy, w, h);
  if (psx_gpu_hd_links.session_active()) send_event(4, 0, 0, 0, 0, 0, 0);
}

// Draws first and reports the changed box afterwards, like the other primitive wrappers.
void renderer_draw_triangle_flat(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2,
                                 int32_t y2, uint16_t color) {
  f.ops->draw_triangle_flat(x0, y0, x1, y1, x2, y2, color);
  note_triangle_box(x0, y0, x1, y1, x2, y2);
  // Cleared for untextured triangles too, so a stale setting cannot reach a later textured one.
  f.perspective = false;
}

void renderer_draw_triangle_shaded(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1,
                                   uint16_t c1, int32_t x2, int32_t y2, uint16_t c2) {
  f.ops->draw_triangle_shaded(x0, y0, c0, x1, y1, c1, x2, y2, c2);
  note_triangle_box(x0, y0, x1, y1, x2, y2);
  f.perspective = false;
}

void renderer_draw_triangle_textured(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1,
                                     int32_t y1, int32_t u1, int32_t v1, int32_t x2, int32_t y2,
                                     int32_t u2, int32_t v2, uint16_t clut_x, uint16_t clut_y,
                                     uint16_t texpage) {
  // Comes before the draw call and before the perspective flag is cleared at the end.
  renderer_hd_note_triangle_uv(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, texpage);
  f.ops->draw_triangle_textured(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y,
                                texpage);
  note_triangle_box(x0, y0, x1, y1, x2, y2);
  f.perspective = false;
}

void renderer_draw_triangle_shaded_textured(int32_t x0, int32_t y0, int32_t u0, int32_t v0,
                                            uint32_t c0, int32_t x1, int32_t y1, int32_t u1,
                                            int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                            int32_t u2, int32_t v2, uint32_t c2, uint16_t clut_x,
                                            uint16_t clut_y, uint16_t texpage, int32_t raw) {
  // Vertex colours and the raw flag play no part in the UV bounds, so they are not passed.
  renderer_hd_note_triangle_uv(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, texpage);
  f.ops->draw_triangle_shaded_textured(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2,
                                       clut_x, clut_y, texpage, raw);
  note_triangle_box(x0, y0, x1, y1, x2, y2);
  f.perspective = false;
}

void renderer_draw_rect_flat(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color) {
  f.ops->draw_rect_flat(x, y, w, h, color);
  // An empty rectangle is skipped. Otherwise the last column is x + w - 1: x = 10 and w = 5 cover
  // 10..14.
  if (w > 0 && h > 0) renderer_note_drawn_rect(x, y, x + w - 1, y + h - 1);
}

void renderer_draw_sprite(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v,
                          uint16_t clut_x, uint16_t clut_y, uint16_t texpage) {
  // An unscaled sprite steps one texel per pixel, so the far corner is the start plus the size: u
  // = 16 and w = 8 give 16 and 24.
  renderer_hd_note_sprite_uv(u, v, u + w, v + h, clut_x, clut_y, texpage);
  f.ops->draw_sprite(x, y, w, h, u, v, clut_x, clut_y, texpage);
  if (w > 0 && h > 0) renderer_note_drawn_rect(x, y, x + w - 1, y + h - 1);
}

// The texture corners come from the caller, so the UV range can differ in size from the drawn
// rectangle.
void renderer_draw_sprite_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0,
                                 int32_t v0, int32_t u1, int32_t v1, uint16_t clut_x,
                                 uint16_t clut_y, uint16_t texpage) {
  renderer_hd_note_sprite_uv(u0, v0, u1, v1, clut_x, clut_y, texpage);
  f.ops->draw_sprite_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
  if (w > 0 && h > 0) renderer_note_drawn_rect(x, y, x + w - 1, y + h - 1);
}

void renderer_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t color) {
  f.ops->draw_line(x0, y0, x1, y1, color);
  // The ends may come in either order, so they are sorted first. A line of one point reports a 1
  // by 1 area.
  renderer_note_drawn_rect(std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1));
}

void renderer_draw_line_shaded(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1,
                               uint16_t c1) {
  f.ops->draw_line_shaded(x0, y0, c0, x1, y1, c1);
  renderer_note_drawn_rect(std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1));
}

int32_t renderer_render_display(uint32_t* out, int32_t stride, int32_t x, int32_t y, int32_t w,
                                int32_t h) {
  return f.ops->render_display(out, stride, x, y, w, h);
}

int32_t renderer_render_display_hires(uint32_t* out, int32_t stride, int32_t x, int32_t y,
                                      int32_t w, int32_t h) {
  return f.ops->render_display_hires(out, stride, x, y, w, h);
}

// Reported as a 1 by 1 change at the coordinates as given.
void renderer_poke(int32_t x, int32_t y, uint16_t value) {
  f.ops->poke(x, y, value);
  if (psx_gpu_hd_links.session_active()) send_event(0, x, y, 1, 1, 0, 0);
}

uint16_t renderer_vram_read(int32_t x, int32_t y) { return f.ops->vram_read(x, y); }

// Opens the upload bracket before any pixel is stored; renderer_upload closes it.
void renderer_upload_begin(int32_t x, int32_t y, int32_t w, int32_t h) {
  if (f.ops->hd_upload) f.ops->hd_upload(1);
  if (psx_gpu_hd_links.session_active()) send_event(2, x, y, w, h, 0, 0);
}

// The pixels are stored before the event goes out, so a listener that reads VRAM finds the new
// contents.
void renderer_upload(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* pixels) {
  f.ops->upload(x, y, w, h, pixels);
  if (psx_gpu_hd_links.session_active()) send_event(1, x, y, w, h, 0, 0);
  // Closes the bracket last, so the event above still falls inside it.
  if (f.ops->hd_upload) f.ops->hd_upload(0);
}

// Stores and reports like renderer_upload but leaves the hd_upload bracket alone, so it needs no
// renderer_upload_begin.
void renderer_upload_restore(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* pixels) {
  f.ops->upload(x, y, w, h, pixels);
  if (psx_gpu_hd_links.session_active()) send_event(1, x, y, w, h, 0, 0);
}

// Lets a caller open or close the bracket by itself; any non-zero flag reaches the slot as 1.
void renderer_hd_upload(int32_t flag) {
  if (f.ops->hd_upload) f.ops->hd_upload(flag != 0);
}

void renderer_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* out) {
  f.ops->vram_transfer_out(x, y, w, h, out);
}

void renderer_set_draw_area(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  f.ops->set_draw_area(left, top, right, bottom);
}

void renderer_get_draw_area(int32_t* left, int32_t* top, int32_t* right, int32_t* bottom) {
  f.ops->get_draw_area(left, top, right, bottom);
}

void renderer_set_draw_offset(int32_t x, int32_t y) { f.ops->set_draw_offset(x, y); }

// The wide-screen slots are optional, so this and the wrappers below do nothing when the active
// table lacks them.
void renderer_set_wide_size(int32_t width, int32_t margin) {
  if (f.ops->set_wide_size) f.ops->set_wide_size(width, margin);
}
void renderer_set_wide_display(int32_t enable, int32_t shift, int32_t lclip, int32_t rclip) {
  if (f.ops->set_wide_display) f.ops->set_wide_display(enable, shift, lclip, rclip);
}
void renderer_select_wide(int32_t key) {
  if (f.ops->select_wide) f.ops->select_wide(key);
}
void renderer_deselect_wide(void) {
  if (f.ops->deselect_wide) f.ops->deselect_wide();
}
void renderer_wide_fill_rows(int32_t key, int32_t row, int32_t count, uint16_t color) {
  if (f.ops->wide_fill_rows) f.ops->wide_fill_rows(key, row, count, color);
}
void renderer_wide_fill_margins(int32_t key, int32_t row, int32_t count, uint16_t color,
                                int32_t sides) {
  if (f.ops->wide_fill_margins) f.ops->wide_fill_margins(key, row, count, color, sides);
}
// Returns 0 when the table has no wide display, so callers can treat that as nothing rendered.
int32_t renderer_render_wide_display(uint32_t* out, int32_t stride, int32_t key, int32_t row,
                                     int32_t count) {
  return f.ops->render_wide_display ? f.ops->render_wide_display(out, stride, key, row, count) : 0;
}
int32_t renderer_wide_dump_full(uint32_t* out, int32_t capacity, uint32_t* width,
                                uint32_t* height, int32_t key) {
  return f.ops->wide_dump_full ? f.ops->wide_dump_full(out, capacity, width, height, key) : 0;
}
void renderer_set_color_perspective(int32_t enable, float w0, float w1, float w2) {
  if (f.ops->set_color_perspective) f.ops->set_color_perspective(enable, w0, w1, w2);
}
// Tests the one slot that produces wide output; the other wide slots are not looked at.
int renderer_has_wide_display(void) { return f.ops->render_wide_display != nullptr; }

// Returns 0, and the rest of the group does nothing or returns 0, so callers can link against
// these names without a Vulkan renderer.
int renderer_vk_init(void*) { return 0; }
void renderer_vk_shutdown(void) {}
void renderer_vk_frame_end(void) {}
void renderer_vk_present_d24(void) {}
void renderer_vk_sync_cpu(void) {}
void renderer_vk_restage_vram_after_savestate(void) {}
void renderer_vk_set_swap_interval(int) {}
void renderer_vk_set_display_aspect(int, int) {}
int renderer_vk_present_display(void) { return 0; }
int renderer_vk_present_wide_display(void) { return 0; }
// Writes an empty JSON array and returns its length without the terminator.
int renderer_vk_perf_json(char* buffer, int capacity) {
  // Three bytes are needed: two brackets and the terminating null.
  if (!buffer || capacity < 3) return 0;
  std::memcpy(buffer, "[]", 3);
  return 2;
}
}
