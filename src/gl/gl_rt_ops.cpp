// The thread-aware operations table and the executor that runs its records
// on the render thread. Each entry either writes a ring record (drawing and
// state), takes the context back and runs the direct entry (reads and
// configuration), or answers from the producer-side mirror. Every entry
// also works when the render thread is off or held, by running the direct
// entry at once. The payload of every record is defined here, once: the
// writer and the reader sit side by side.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "gl/frame_cost.h"
#include "gl/gl_renderer.h"
#include "gl/gl_coherence.h"
#include "gl/gl_internal.h"
#include "gl/gl_framegen.h"
#include "gl/gl_rt_internal.h"
#include "gl/gl_settings.h"
#include "gl/gl_scale_switch.h"
#include "gl/gl_wide.h"
#include "gpu/renderer.h"

using glrt::s;

// The switch in gl_run_record matches records by number, so these asserts stop the build when the
// opcode constant of another header and the enum here drift apart. Without them a record written
// under one number would run as another operation or fall into the default case.
static_assert(glrt::kOpDynresStep == kDynresStepOpcode, "one opcode for the queued scale step");
static_assert(glrt::kOpFrameEnd == kFrameCostFrameEndOpcode, "one opcode for the frame end");
static_assert(glrt::kOpProjected == kProjectedPolygonOpcode, "one opcode for the projected polygon");
static_assert(glrt::kOpWideRecovery == kWideRecoveryOpcode, "one opcode for the recovery note");

namespace {

// A payload of 4-byte cells.
struct Cells {
  // Start of the reserved payload. Nothing checks a bound here, so a fill function must write no
  // more cells than the count its entry gave to queue.
  int32_t* p;
  int n = 0;
  void i(int32_t v) { p[n++] = v; }
  // Copies the bit pattern, so a value above 0x7FFFFFFF and a float both survive the trip through
  // a signed cell. A uint16_t argument is widened with zeros first and takes a whole cell as well.
  void u(uint32_t v) { std::memcpy(&p[n++], &v, 4); }
  void f(float v) { std::memcpy(&p[n++], &v, 4); }
};

// Mirror image of Cells: the fields must be taken in the order and with the types they were
// written, since the payload holds no tags. Reading moves n forward, so two reads within one
// argument list would have no fixed order; the executor therefore puts earlier fields into locals
// and leaves at most one read in the final call.
struct Reader {
  const int32_t* p;
  int n = 0;
  int32_t i() { return p[n++]; }
  uint32_t u() {
    uint32_t v;
    std::memcpy(&v, &p[n++], 4);
    return v;
  }
  // Undoes the widening done by Cells::u for colours, CLUT positions and texture pages: the low 16
  // bits are the value, the upper half is zero.
  uint16_t h() { return static_cast<uint16_t>(u() & 0xFFFF); }  // (16-bit) cell
  float f() {
    float v;
    std::memcpy(&v, &p[n++], 4);
    return v;
  }
};

// Queues a record of `cells` 4-byte fields filled by fill; otherwise runs
// direct. A reservation the ring refuses is run directly after an acquire,
// so nothing is ever dropped.
// A draw record (classified) carries the primitive's classification in its
// header flags.
template <typename Fill, typename Direct>
void queue(glrt::Op op, int cells, Fill fill, Direct direct, bool classified = false) {
  // This question can itself take the context back: in 24-bit display mode it acquires and answers
  // 0, and the call then falls through to direct. It also answers 0 on the render thread, so an
  // entry called there runs at once instead of queueing to itself.
  if (gl_should_enqueue()) {
    // The class has to be sampled now, while the GP0 packet that produced the primitive is still
    // the current one. By the time the render thread runs the record, the emulation thread may be
    // several packets further on.
    const uint16_t flags = classified ? glrt::draw_flags() : 0;
    // Each cell is 4 bytes, so a textured triangle with 15 cells reserves 60 bytes. A null result
    // means nothing was reserved, and there is nothing to commit.
    if (void* p = glrt::reserve(op, static_cast<uint32_t>(cells * 4), flags)) {
      Cells c{static_cast<int32_t*>(p)};
      fill(c);
      // Committed after the fill, so the render thread is handed a complete payload.
      render_thread_ring_commit();
      return;
    }
    // The direct entry issues GL calls on this thread, so the context has to be here first. The
    // thread then stays held until the next frame end, and later entries of the frame also run
    // directly, which keeps them in order behind this one.
    glrt::acquire("ring_refused", true);
  }
  direct();
}

// Acquires, then runs the direct entry.
#define TW_ACQUIRE(label) glrt::acquire(label, true)

// Looked up at each call instead of being cached. Needs s.direct to be set, which
// gl_thread_ops_table checks before it hands out the entries that use this.
const RendererOps& D() { return *s.direct; }

// True while queued records may still be ahead of the GL state: the direct getters would then give
// an old answer, and the producer's own copy is the current one. When the thread is off or held,
// or on the render thread itself, the direct state is right. Unlike gl_should_enqueue this has no
// side effect and does not look at the display depth.
bool answer_from_mirror() {
  return s.running && !render_thread_is_current() && !render_thread_sync_held();
}

// ---- Entries ---------------------------------------------------------------

void gl_proxy_init(uint16_t* vram) {
  // The acquire passes false because the array handed in is the new truth: rows the render thread
  // wrote earlier must not be copied over it. The pointer is replaced after the acquire, once the
  // render thread is parked.
  if (s.running) {
    glrt::acquire("init", false);
    s.emu_vram = vram;  // copied into the thread copy when the thread resumes
  }
  D().init(vram);
}

// The acquire leaves the thread held, so a gl_proxy_get_scale right after this skips the mirror
// and reads the new value from the direct table.
void gl_proxy_set_scale(int32_t v) {
  TW_ACQUIRE("set_scale");
  D().set_scale(v);
}

int32_t gl_proxy_get_scale(void) { return answer_from_mirror() ? s.scale : D().get_scale(); }

void gl_proxy_set_texture_filter(int32_t on) {
  TW_ACQUIRE("texture_filter");
  D().set_texture_filter(on);
}

int32_t gl_proxy_get_texture_filter(void) { return D().get_texture_filter(); }

void gl_proxy_set_semi_transparency(int32_t enable, int32_t mode) {
  queue(glrt::kOpSemi, 2, [&](Cells& c) { c.i(enable), c.i(mode); }, [&] { D().set_semi_transparency(enable, mode); });
}

void gl_proxy_set_mask(int32_t set_on_draw, int32_t check) {
  queue(glrt::kOpMask, 2, [&](Cells& c) { c.i(set_on_draw), c.i(check); }, [&] { D().set_mask(set_on_draw, check); });
}

void gl_proxy_set_texture_window(uint32_t word) {
  queue(glrt::kOpTextureWindow, 1, [&](Cells& c) { c.u(word); }, [&] { D().set_texture_window(word); });
}

void gl_proxy_set_sprite_color(uint32_t r, uint32_t g, uint32_t b, int32_t raw) {
  // The components travel as three full unsigned cells, not as one packed colour, and the executor
  // reads them back in the same order before the raw flag.
  queue(glrt::kOpSpriteColor, 4, [&](Cells& c) { c.u(r), c.u(g), c.u(b), c.i(raw); },
        [&] { D().set_sprite_color(r, g, b, raw); });
}

void gl_proxy_set_precise_vertices(int32_t enable, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  // The enable flag comes first, then three x, y pairs: seven cells, which the executor reads as
  // one array.
  queue(glrt::kOpPrecise, 7, [&](Cells& c) { c.i(enable), c.i(x0), c.i(y0), c.i(x1), c.i(y1), c.i(x2), c.i(y2); },
        [&] { D().set_precise_vertices(enable, x0, y0, x1, y1, x2, y2); });
}

void gl_proxy_set_texture_perspective(int32_t enable, float w0, float w1, float w2) {
  queue(glrt::kOpTexturePerspective, 4, [&](Cells& c) { c.i(enable), c.f(w0), c.f(w1), c.f(w2); },
        [&] { D().set_texture_perspective(enable, w0, w1, w2); });
}

void gl_proxy_set_dither(int32_t enable) {
  queue(glrt::kOpDither, 1, [&](Cells& c) { c.i(enable); }, [&] { D().set_dither(enable); });
}

void gl_proxy_set_shade_colors(uint32_t c0, uint32_t c1, uint32_t c2) {
  // The casts keep the bit pattern: 0x80FFFFFF is stored as a negative cell and becomes 0x80FFFFFF
  // again when the executor casts it back.
  queue(glrt::kOpShadeColors, 3,
        [&](Cells& c) { c.i(static_cast<int32_t>(c0)), c.i(static_cast<int32_t>(c1)), c.i(static_cast<int32_t>(c2)); },
        [&] { D().set_shade_colors(c0, c1, c2); });
}

void gl_proxy_clear_texture_cache(void) {
  // The single cell is a placeholder that the executor does not read; the opcode alone says what
  // to do.
  queue(glrt::kOpClearTextureCache, 1, [&](Cells& c) { c.i(0); }, [&] { D().clear_texture_cache(); });
}

void gl_proxy_set_color_perspective(int32_t enable, float w0, float w1, float w2) {
  // Same layout as the texture perspective record, which lets the executor decode both in one case
  // and choose the function by opcode.
  queue(glrt::kOpColorPerspective, 4, [&](Cells& c) { c.i(enable), c.f(w0), c.f(w1), c.f(w2); },
        [&] { D().set_color_perspective(enable, w0, w1, w2); });
}

void gl_proxy_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color) {
  queue(glrt::kOpFill, 5, [&](Cells& c) { c.i(x), c.i(y), c.i(w), c.i(h), c.u(color); },
        [&] { D().fill_rect(x, y, w, h, color); });
}

void gl_proxy_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h) {
  queue(glrt::kOpCopy, 6, [&](Cells& c) { c.i(sx), c.i(sy), c.i(dx), c.i(dy), c.i(w), c.i(h); },
        [&] { D().copy_rect(sx, sy, dx, dy, w, h); });
}

void gl_proxy_draw_triangle_flat(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint16_t color) {
  // The final true marks this as a draw record, so its header carries the primitive's class.
  // Fills, copies and state entries leave it out and get flags of 0.
  queue(glrt::kOpTriFlat, 7, [&](Cells& c) { c.i(x0), c.i(y0), c.i(x1), c.i(y1), c.i(x2), c.i(y2), c.u(color); },
        [&] { D().draw_triangle_flat(x0, y0, x1, y1, x2, y2, color); }, true);
}

void gl_proxy_draw_triangle_shaded(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1, int32_t x2, int32_t y2,
                  uint16_t c2) {
  // Each colour follows its own vertex, so the cells run x, y, colour three times. The reader has
  // to interleave its signed and 16-bit reads in the same way.
  queue(glrt::kOpTriShaded, 9,
        [&](Cells& c) { c.i(x0), c.i(y0), c.u(c0), c.i(x1), c.i(y1), c.u(c1), c.i(x2), c.i(y2), c.u(c2); },
        [&] { D().draw_triangle_shaded(x0, y0, c0, x1, y1, c1, x2, y2, c2); }, true);
}

void gl_proxy_draw_triangle_textured(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1, int32_t u1, int32_t v1,
                    int32_t x2, int32_t y2, int32_t u2, int32_t v2, uint16_t clut_x, uint16_t clut_y,
                    uint16_t texpage) {
  queue(glrt::kOpTriTextured, 15,
        [&](Cells& c) {
          // Four cells per vertex make twelve, and the CLUT position and texture page bring the
          // count to the 15 reserved above.
          c.i(x0), c.i(y0), c.i(u0), c.i(v0), c.i(x1), c.i(y1), c.i(u1), c.i(v1), c.i(x2), c.i(y2), c.i(u2), c.i(v2);
          c.u(clut_x), c.u(clut_y), c.u(texpage);
        },
        [&] { D().draw_triangle_textured(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, texpage); }, true);
}

void gl_proxy_draw_triangle_shaded_textured(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1, int32_t y1,
                           int32_t u1, int32_t v1, uint32_t c1, int32_t x2, int32_t y2, int32_t u2, int32_t v2,
                           uint32_t c2, uint16_t clut_x, uint16_t clut_y, uint16_t texpage, int32_t raw) {
  queue(glrt::kOpTriShadedTextured, 19,
        [&](Cells& c) {
          // Five cells per vertex (position, texture coordinate, colour) make 15; CLUT x, CLUT y,
          // texture page and the raw flag make 19. A field added here needs the count above and
          // the executor's case changed with it.
          c.i(x0), c.i(y0), c.i(u0), c.i(v0), c.u(c0), c.i(x1), c.i(y1), c.i(u1), c.i(v1), c.u(c1);
          c.i(x2), c.i(y2), c.i(u2), c.i(v2), c.u(c2), c.u(clut_x), c.u(clut_y), c.u(texpage), c.i(raw);
        },
        [&] {
          D().draw_triangle_shaded_textured(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x, clut_y,
                                            texpage, raw);
        }, true);
}

void gl_proxy_draw_rect_flat(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color) {
  queue(glrt::kOpRectFlat, 5, [&](Cells& c) { c.i(x), c.i(y), c.i(w), c.i(h), c.u(color); },
        [&] { D().draw_rect_flat(x, y, w, h, color); }, true);
}

void gl_proxy_draw_sprite(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, uint16_t clut_x, uint16_t clut_y,
              uint16_t texpage) {
  queue(glrt::kOpSprite, 9,
        [&](Cells& c) { c.i(x), c.i(y), c.i(w), c.i(h), c.i(u), c.i(v), c.u(clut_x), c.u(clut_y), c.u(texpage); },
        [&] { D().draw_sprite(x, y, w, h, u, v, clut_x, clut_y, texpage); }, true);
}

void gl_proxy_draw_sprite_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1, int32_t v1,
                     uint16_t clut_x, uint16_t clut_y, uint16_t texpage) {
  queue(glrt::kOpSpriteScaled, 11,
        [&](Cells& c) {
          c.i(x), c.i(y), c.i(w), c.i(h), c.i(u0), c.i(v0), c.i(u1), c.i(v1), c.u(clut_x), c.u(clut_y), c.u(texpage);
        },
        [&] { D().draw_sprite_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage); }, true);
}

void gl_proxy_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t color) {
  queue(glrt::kOpLine, 5, [&](Cells& c) { c.i(x0), c.i(y0), c.i(x1), c.i(y1), c.u(color); },
        [&] { D().draw_line(x0, y0, x1, y1, color); }, true);
}

void gl_proxy_draw_line_shaded(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1) {
  queue(glrt::kOpLineShaded, 6, [&](Cells& c) { c.i(x0), c.i(y0), c.u(c0), c.i(x1), c.i(y1), c.u(c1); },
        [&] { D().draw_line_shaded(x0, y0, c0, x1, y1, c1); }, true);
}

int32_t gl_proxy_render_display(uint32_t* out, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h) {
  // The pixels and the return value are wanted at once, so this cannot be deferred into the ring.
  // The cost goes beyond the call: the thread stays held until the next frame end, and drawing
  // after it runs on the emulation thread.
  TW_ACQUIRE("render_display");
  return D().render_display(out, stride, x, y, w, h);
}

int32_t gl_proxy_render_display_hires(uint32_t* out, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h) {
  TW_ACQUIRE("render_display_hires");
  return D().render_display_hires(out, stride, x, y, w, h);
}

void gl_proxy_poke(int32_t x, int32_t y, uint16_t value) {
  queue(glrt::kOpPoke, 3, [&](Cells& c) { c.i(x), c.i(y), c.u(value); }, [&] { D().poke(x, y, value); });
}

uint16_t gl_proxy_vram_read(int32_t x, int32_t y) {
  // The first read in a frame pays for the wait. Further reads find the context already held,
  // where the acquire has no effect, and go straight to the direct entry.
  TW_ACQUIRE("vram_read");
  return D().vram_read(x, y);
}

// The pixels travel inside the record: the caller's buffer is free again
// when this returns.
void gl_proxy_upload(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* pixels) {
  if (gl_should_enqueue()) {
    // Multiplied in 64 bits, so large sizes cannot wrap. An empty or negative rectangle gives n =
    // 0 and a record with just the 16-byte head, which still reaches the direct upload with its
    // original sizes.
    const uint64_t n = w > 0 && h > 0 ? static_cast<uint64_t>(w) * static_cast<uint64_t>(h) : 0;
    // Keeps the byte count within the 32 bits the ring takes, so the cast below cannot cut it
    // short. A whole 1024 x 512 VRAM is 524288 pixels, or 1048592 bytes with the head, far below
    // this limit; whether the ring has room is decided by the reservation.
    if (16 + 2 * n <= 0xFFFFFFF0u) {
      if (void* p = glrt::reserve(glrt::kOpUpload, static_cast<uint32_t>(16 + 2 * n))) {
        Cells c{static_cast<int32_t*>(p)};
        c.i(x), c.i(y), c.i(w), c.i(h);
        // With a null pixel pointer the record is filled with zeros, because reserved ring memory
        // would otherwise hold whatever was there before. The executor cannot tell this from a
        // real upload of zeros.
        if (n && pixels) std::memcpy(static_cast<uint8_t*>(p) + 16, pixels, 2 * n);
        else if (n) std::memset(static_cast<uint8_t*>(p) + 16, 0, 2 * n);
        render_thread_ring_commit();
        return;
      }
    }
    // Reached both when the size check fails and when the ring refuses the reservation, so the
    // label in the statistics covers either cause.
    glrt::acquire("oversize_upload", true);
  }
  D().upload(x, y, w, h, pixels);
}

void gl_proxy_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* out) {
  TW_ACQUIRE("vram_transfer_out");
  D().vram_transfer_out(x, y, w, h, out);
}

void gl_proxy_set_draw_area(int32_t l, int32_t t, int32_t r, int32_t b) {
  // The mirror is set before the record is queued, so a gl_proxy_get_draw_area straight after this
  // sees the new area though the render thread has not run it yet. If the record is refused, the
  // acquire leaves the thread held and the getter reads the direct state instead.
  if (answer_from_mirror()) {
    s.area[0] = l, s.area[1] = t, s.area[2] = r, s.area[3] = b;
  }
  queue(glrt::kOpDrawArea, 4, [&](Cells& c) { c.i(l), c.i(t), c.i(r), c.i(b); },
        [&] { D().set_draw_area(l, t, r, b); });
}

void gl_proxy_get_draw_area(int32_t* l, int32_t* t, int32_t* r, int32_t* b) {
  if (answer_from_mirror()) {
    *l = s.area[0], *t = s.area[1], *r = s.area[2], *b = s.area[3];
    return;
  }
  D().get_draw_area(l, t, r, b);
}

void gl_proxy_set_draw_offset(int32_t x, int32_t y) {
  queue(glrt::kOpDrawOffset, 2, [&](Cells& c) { c.i(x), c.i(y); }, [&] { D().set_draw_offset(x, y); });
}

// The wide-surface and HD-event slots: queued like the others when the
// direct table has them; the wide entries first update the mirror's
// prediction of the surfaces (gl_rt_wide.cpp).
void gl_proxy_set_wide_size(int32_t width, int32_t margin) {
  // The second value is what the mirror keeps as the inner width, and it goes into the record
  // unchanged.
  glrt::mirror_set_wide_size(width, margin);
  queue(glrt::kOpWideSize, 2, [&](Cells& c) { c.i(width), c.i(margin); }, [&] { D().set_wide_size(width, margin); });
}
void gl_proxy_set_wide_display(int32_t enable, int32_t shift, int32_t lclip, int32_t rclip) {
  queue(glrt::kOpWideDisplay, 4, [&](Cells& c) { c.i(enable), c.i(shift), c.i(lclip), c.i(rclip); },
        [&] { D().set_wide_display(enable, shift, lclip, rclip); });
}
void gl_proxy_select_wide(int32_t key) {
  glrt::mirror_select_wide(key);
  queue(glrt::kOpSelectWide, 1, [&](Cells& c) { c.i(key); }, [&] { D().select_wide(key); });
}
void gl_proxy_deselect_wide(void) {
  glrt::mirror_deselect_wide();
  queue(glrt::kOpDeselectWide, 1, [&](Cells& c) { c.i(0); }, [&] { D().deselect_wide(); });
}
void gl_proxy_wide_fill_rows(int32_t key, int32_t row, int32_t count, uint16_t color) {
  // The flag tells the mirror which fill this is: false for whole rows, true for the margins
  // variant below.
  glrt::mirror_wide_fill(key, false);
  queue(glrt::kOpWideFillRows, 4, [&](Cells& c) { c.i(key), c.i(row), c.i(count), c.u(color); },
        [&] { D().wide_fill_rows(key, row, count, color); });
}
void gl_proxy_wide_fill_margins(int32_t key, int32_t row, int32_t count, uint16_t color, int32_t sides) {
  glrt::mirror_wide_fill(key, true);
  queue(glrt::kOpWideFillMargins, 5, [&](Cells& c) { c.i(key), c.i(row), c.i(count), c.u(color), c.i(sides); },
        [&] { D().wide_fill_margins(key, row, count, color, sides); });
}
int32_t gl_proxy_render_wide_display(uint32_t* out, int32_t stride, int32_t key, int32_t row, int32_t count) {
  // Like the other display reads, this fills the caller's buffer and returns a result, so it needs
  // the context on this thread.
  TW_ACQUIRE("render_wide_display");
  return D().render_wide_display(out, stride, key, row, count);
}
int32_t gl_proxy_wide_dump_full(uint32_t* out, int32_t capacity, uint32_t* width, uint32_t* height, int32_t key) {
  TW_ACQUIRE("wide_dump_full");
  return D().wide_dump_full(out, capacity, width, height, key);
}
void gl_proxy_hd_texture_event(int32_t kind, int32_t a, int32_t b, int32_t c2, int32_t d, int32_t e, int32_t f) {
  queue(glrt::kOpHdEvent, 7, [&](Cells& c) { c.i(kind), c.i(a), c.i(b), c.i(c2), c.i(d), c.i(e), c.i(f); },
        [&] { D().hd_texture_event(kind, a, b, c2, d, e, f); });
}
void gl_proxy_hd_upload(int32_t flag) {
  if (flag == 1) TW_ACQUIRE("hd_upload");
  D().hd_upload(flag);
}

// One static table, refilled by each gl_thread_ops_table call. The address handed out stays the
// same, so a holder of the pointer sees the refilled entries.
RendererOps g_table{};

// Writes the thread copy's rectangle (wrapping at the VRAM edges).
void write_thread_copy(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* px) {
  // Keeps the render thread's VRAM array in step with uploads and pokes, so that an acquire can
  // copy the written rows back to the emulation side. Without a thread copy, or with an empty
  // rectangle, no row is marked either.
  if (!s.thread_vram || w <= 0 || h <= 0) return;
  // Clamped to one lap of the VRAM: a wider rectangle contributes its first 1024 columns, while
  // the source below still advances by the full w for each row.
  const int32_t cw = std::min(w, 1024), ch = std::min(h, 512);
  for (int32_t i = 0; i < ch; ++i) {
    uint16_t* row = s.thread_vram + ((y + i) & 511) * 1024;
    const uint16_t* src = px + static_cast<size_t>(i) * w;
    // Columns wrap by masking: x = 1020 with w = 8 writes columns 1020 to 1023 and then 0 to 3 of
    // the same row.
    for (int32_t j = 0; j < cw; ++j) row[(x + j) & 1023] = src[j];
  }
  // Marking is by whole row, even when a single pixel changed, and uses the clamped height.
  glrt::note_rows(y, ch);
}

}  // namespace

namespace glrt {

namespace {
// Reservations still to be refused. At 0 the ring alone decides.
std::atomic<int> refuse_records{0};
}  // namespace

// Each call takes one refusal from the count until none is left: after a request for 2, two calls
// return null and the third reaches the ring. A failed exchange reloads n, so the loop retries
// with the current count and stops when another caller has used up the last one.
void* reserve(Op op, uint32_t payload_bytes, uint16_t flags) {
  for (int n = refuse_records.load(); n > 0;)
    if (refuse_records.compare_exchange_weak(n, n - 1)) return nullptr;
  return render_thread_ring_alloc(op, flags, payload_bytes);
}

void note_rows(int32_t y, int32_t h) {
  // Stops after 512 rows, as more would mark the same ones again.
  for (int32_t i = 0; i < h && i < 512; ++i) {
    const int row = (y + i) & 511;
    // One bit per row, 64 rows per word: row 200 is bit 8 of word 3. A call with y = 510 and h = 4
    // marks rows 510, 511, 0 and 1.
    s.rows_written[row >> 6] |= 1ull << (row & 63);
  }
}

}  // namespace glrt

// Replaces the remaining count instead of adding to it; a negative number clears it.
void gl_render_thread_test_refuse_records(int n) { glrt::refuse_records.store(n > 0 ? n : 0); }

bool gl_enqueue_fmv_mode(int flag) {
  if (!gl_should_enqueue()) return false;
  if (void* p = glrt::reserve(glrt::kOpFmvMode, 4)) {
    Cells c{static_cast<int32_t*>(p)};
    // Any non-zero flag is stored as 1, so the render thread receives 0 or 1.
    c.i(flag ? 1 : 0);
    render_thread_ring_commit();
    return true;
  }
  glrt::acquire("ring_refused", true);
  return false;
}

// The peek's record carries the caller's buffer: the call waits until the
// render thread has run it, so the pointer never outlives the caller.
int gl_fbo_peek_queued(int x, int y, int w, int h, uint16_t* dest) {
  if (gl_should_enqueue()) {
    // The queued path answers 1 without seeing what fbo_peek returned, so bad rectangles and a
    // null buffer have to be turned down here. The rectangle must lie inside the 1024 x 512 VRAM:
    // x = 1000 with w = 24 passes, w = 25 does not.
    if (!glr::g.ready || !glr::g.context || w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > 1024 || y + h > 512 ||
        !dest)
      return 0;
    // Four cells for the rectangle take 16 bytes, which leaves 8 for the pointer.
    if (void* p = glrt::reserve(glrt::kOpFboPeek, 24)) {
      Cells c{static_cast<int32_t*>(p)};
      c.i(x), c.i(y), c.i(w), c.i(h);
      // The pointer spans cells 4 and 5 and is copied as bytes, since it is not a 4-byte field.
      // The executor reads it from the same index.
      std::memcpy(&c.p[4], &dest, sizeof dest);
      render_thread_ring_commit();
      // Must follow the commit, since the wait has to cover this very record. On return dest has
      // been dealt with and the caller may use or free it.
      render_thread_drain();
      return 1;
    }
    glrt::acquire("ring_refused", true);
  }
  return fbo_peek(x, y, w, h, dest);
}

const RendererOps* gl_thread_ops_table(void) {
  // Without a direct table the entries would have nothing to forward to, so no table is given out.
  if (!s.direct) return nullptr;
  const RendererOps& d = *s.direct;
  // A slot the direct table leaves empty stays empty (the front skips it).
  auto pick = [](auto direct, auto proxy) { return direct ? proxy : nullptr; };
  // The initialiser is positional: the order has to match the members of RendererOps exactly. Two
  // neighbours with the same signature could be swapped without a compile error.
  g_table = RendererOps{
      "opengl",
      gl_proxy_init,
      gl_proxy_set_scale,
      gl_proxy_get_scale,
      gl_proxy_set_texture_filter,
      gl_proxy_get_texture_filter,
      gl_proxy_set_semi_transparency,
      gl_proxy_set_mask,
      gl_proxy_set_texture_window,
      gl_proxy_set_sprite_color,
      pick(d.set_precise_vertices, gl_proxy_set_precise_vertices),
      pick(d.set_texture_perspective, gl_proxy_set_texture_perspective),
      pick(d.set_dither, gl_proxy_set_dither),
      gl_proxy_fill_rect,
      gl_proxy_copy_rect,
      gl_proxy_draw_triangle_flat,
      gl_proxy_draw_triangle_shaded,
      gl_proxy_draw_triangle_textured,
      gl_proxy_draw_triangle_shaded_textured,
      gl_proxy_draw_rect_flat,
      gl_proxy_draw_sprite,
      gl_proxy_draw_sprite_scaled,
      gl_proxy_draw_line,
      gl_proxy_draw_line_shaded,
      gl_proxy_render_display,
      gl_proxy_render_display_hires,
      gl_proxy_poke,
      gl_proxy_vram_read,
      gl_proxy_upload,
      gl_proxy_vram_transfer_out,
      gl_proxy_set_draw_area,
      gl_proxy_get_draw_area,
      gl_proxy_set_draw_offset,
      pick(d.set_wide_size, gl_proxy_set_wide_size),
      pick(d.set_wide_display, gl_proxy_set_wide_display),
      pick(d.select_wide, gl_proxy_select_wide),
      pick(d.deselect_wide, gl_proxy_deselect_wide),
      pick(d.wide_fill_rows, gl_proxy_wide_fill_rows),
      pick(d.wide_fill_margins, gl_proxy_wide_fill_margins),
      pick(d.render_wide_display, gl_proxy_render_wide_display),
      pick(d.wide_dump_full, gl_proxy_wide_dump_full),
      pick(d.set_color_perspective, gl_proxy_set_color_perspective),
      pick(d.hd_texture_event, gl_proxy_hd_texture_event),
      pick(d.hd_upload, gl_proxy_hd_upload),
      pick(d.set_shade_colors, gl_proxy_set_shade_colors),
      pick(d.clear_texture_cache, gl_proxy_clear_texture_cache),
  };
  return &g_table;
}

void gl_execute_queued(void*, const RingRecordHeader* h, void* payload) {
  const GlRenderThreadFrameHooks& hooks = s.hooks;
  // Frame cost timing sees every record first: the frame-end record closes
  // the frame, any other opens one while timing is on. Opcodes beyond a
  // byte run nothing; they count as ordinary records.
  gl_frame_cost_record(h->opcode >= 0 && h->opcode <= 0xFF ? static_cast<uint8_t>(h->opcode) : 0xFF);
  // The frame end is handled here completely and reaches neither frame generation nor
  // gl_run_record. A frame without other records was not opened, so its frame_end hook is not
  // called.
  if (h->opcode == glrt::kOpFrameEnd) {
    if (s.frame_open && hooks.frame_end) hooks.frame_end();
    s.frame_open = false;
    return;
  }
  // A frame also opens when frame_end is the one hook set, because the frame-end record above
  // fires that hook only for an open frame. With neither hook set, no frame is tracked.
  if (!s.frame_open && (hooks.frame_begin || hooks.frame_end)) {
    s.frame_open = true;
    if (hooks.frame_begin) hooks.frame_begin();
  }
  // Frame generation records the record, and may hold a present back.
  if (gl_framegen_before_record(h->opcode, h->flags, payload, h->payload_bytes)) return;
  // Kept apart from the bookkeeping above, so a generated frame can replay records without being
  // timed or recorded a second time.
  gl_run_record(h, payload);
}

void gl_run_record(const RingRecordHeader* h, void* payload) {
  const RendererOps& d = *s.direct;
  // A fresh reader per record: a case that skips its cells because the direct entry is missing
  // cannot disturb the next record.
  Reader r{static_cast<const int32_t*>(payload)};
  s.record_flags = h->flags;  // the draw classification, read by the wide drawing
  switch (h->opcode) {
    case glrt::kOpSemi: {
      // Read into a local first, because C++ does not fix the order in which the arguments of a
      // call are evaluated. The cases below follow the same pattern.
      const int32_t e = r.i();
      d.set_semi_transparency(e, r.i());
      break;
    }
    case glrt::kOpMask: {
      const int32_t m = r.i();
      d.set_mask(m, r.i());
      break;
    }
    case glrt::kOpTextureWindow: d.set_texture_window(r.u()); break;
    case glrt::kOpSpriteColor: {
      const uint32_t cr = r.u(), cg = r.u(), cb = r.u();
      d.set_sprite_color(cr, cg, cb, r.i());
      break;
    }
    case glrt::kOpPrecise: {
      int32_t v[7];
      for (int32_t& x : v) x = r.i();
      // The table leaves this slot empty when the direct one does, but the pointer is tested again
      // here because the executor calls the direct table itself.
      if (d.set_precise_vertices) d.set_precise_vertices(v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
      break;
    }
    case glrt::kOpTexturePerspective:
    case glrt::kOpColorPerspective: {
      const int32_t e = r.i();
      const float w0 = r.f(), w1 = r.f(), w2 = r.f();
      // Both records have the same cells, so just the target differs. The chosen pointer may be
      // null and is tested before the call.
      auto fn = h->opcode == glrt::kOpTexturePerspective ? d.set_texture_perspective : d.set_color_perspective;
      if (fn) fn(e, w0, w1, w2);
      break;
    }
    case glrt::kOpDither:
      if (d.set_dither) d.set_dither(r.i());
      break;
    case glrt::kOpShadeColors: {
      const uint32_t c0 = static_cast<uint32_t>(r.i()), c1 = static_cast<uint32_t>(r.i()),
                     c2 = static_cast<uint32_t>(r.i());
      if (d.set_shade_colors) d.set_shade_colors(c0, c1, c2);
      break;
    }
    case glrt::kOpClearTextureCache:
      if (d.clear_texture_cache) d.clear_texture_cache();
      break;
    case glrt::kOpFill: {
      const int32_t x = r.i(), y = r.i(), w = r.i(), hh = r.i();
      d.fill_rect(x, y, w, hh, r.h());
      break;
    }
    case glrt::kOpCopy: {
      const int32_t sx = r.i(), sy = r.i(), dx = r.i(), dy = r.i(), w = r.i();
      d.copy_rect(sx, sy, dx, dy, w, r.i());
      break;
    }
    case glrt::kOpTriFlat: {
      const int32_t x0 = r.i(), y0 = r.i(), x1 = r.i(), y1 = r.i(), x2 = r.i(), y2 = r.i();
      d.draw_triangle_flat(x0, y0, x1, y1, x2, y2, r.h());
      break;
    }
    case glrt::kOpTriShaded: {
      const int32_t x0 = r.i(), y0 = r.i();
      // The 16-bit colour sits between two vertices, so it has to be read here to keep the reader
      // in step with the writer.
      const uint16_t c0 = r.h();
      const int32_t x1 = r.i(), y1 = r.i();
      const uint16_t c1 = r.h();
      const int32_t x2 = r.i(), y2 = r.i();
      d.draw_triangle_shaded(x0, y0, c0, x1, y1, c1, x2, y2, r.h());
      break;
    }
    case glrt::kOpTriTextured: {
      int32_t v[12];
      for (int32_t& x : v) x = r.i();
      const uint16_t cx = r.h(), cy = r.h();
      d.draw_triangle_textured(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], cx, cy, r.h());
      break;
    }
    case glrt::kOpTriShadedTextured: {
      int32_t v[3][4];
      uint32_t c[3];
      // One round per vertex takes its four coordinates and then its colour, five cells, matching
      // the writer's order.
      for (int k = 0; k < 3; ++k) {
        for (int32_t& x : v[k]) x = r.i();
        c[k] = r.u();
      }
      const uint16_t cx = r.h(), cy = r.h(), tp = r.h();
      d.draw_triangle_shaded_textured(v[0][0], v[0][1], v[0][2], v[0][3], c[0], v[1][0], v[1][1], v[1][2], v[1][3], c[1],
                                      v[2][0], v[2][1], v[2][2], v[2][3], c[2], cx, cy, tp, r.i());
      break;
    }
    case glrt::kOpRectFlat: {
      const int32_t x = r.i(), y = r.i(), w = r.i(), hh = r.i();
      d.draw_rect_flat(x, y, w, hh, r.h());
      break;
    }
    case glrt::kOpSprite: {
      int32_t v[6];
      for (int32_t& x : v) x = r.i();
      const uint16_t cx = r.h(), cy = r.h();
      d.draw_sprite(v[0], v[1], v[2], v[3], v[4], v[5], cx, cy, r.h());
      break;
    }
    case glrt::kOpSpriteScaled: {
      int32_t v[8];
      for (int32_t& x : v) x = r.i();
      const uint16_t cx = r.h(), cy = r.h();
      d.draw_sprite_scaled(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], cx, cy, r.h());
      break;
    }
    case glrt::kOpLine: {
      const int32_t x0 = r.i(), y0 = r.i(), x1 = r.i(), y1 = r.i();
      d.draw_line(x0, y0, x1, y1, r.h());
      break;
    }
    case glrt::kOpLineShaded: {
      const int32_t x0 = r.i(), y0 = r.i();
      const uint16_t c0 = r.h();
      const int32_t x1 = r.i(), y1 = r.i();
      d.draw_line_shaded(x0, y0, c0, x1, y1, r.h());
      break;
    }
    case glrt::kOpPoke: {
      const int32_t x = r.i(), y = r.i();
      const uint16_t v = r.h();
      d.poke(x, y, v);
      // The direct entry gets the coordinates as the caller gave them, while the copy gets them
      // wrapped into the VRAM. The copy is written as a 1 x 1 rectangle, which also marks its row
      // for the next acquire.
      write_thread_copy(x & 1023, y & 511, 1, 1, &v);
      break;
    }
    case glrt::kOpUpload: {
      const int32_t x = r.i(), y = r.i(), w = r.i(), hh = r.i();
      // Pixels start right behind the four head cells, at byte 16, and are packed two bytes each,
      // so the cell reader is not used for them.
      const auto* px = reinterpret_cast<const uint16_t*>(static_cast<const uint8_t*>(payload) + 16);
      const bool has_pixels = w > 0 && hh > 0;
      // For an empty rectangle the record has no pixels, so a null pointer is passed instead of
      // one past the payload.
      d.upload(x, y, w, hh, has_pixels ? px : nullptr);
      if (has_pixels) write_thread_copy(x, y, w, hh, px);
      break;
    }
    case glrt::kOpDrawArea: {
      const int32_t l = r.i(), t = r.i(), rr = r.i();
      d.set_draw_area(l, t, rr, r.i());
      break;
    }
    case glrt::kOpDrawOffset: {
      const int32_t x = r.i();
      d.set_draw_offset(x, r.i());
      break;
    }
    case glrt::kOpWideSize:
      if (d.set_wide_size) {
        const int32_t w = r.i();
        d.set_wide_size(w, r.i());
      }
      break;
    case glrt::kOpWideDisplay:
      if (d.set_wide_display) {
        int32_t v[4];
        for (int32_t& x : v) x = r.i();
        d.set_wide_display(v[0], v[1], v[2], v[3]);
      }
      break;
    case glrt::kOpSelectWide:
      // The mirror already counts this surface as selected; here the GL side catches up.
      if (d.select_wide) d.select_wide(r.i());
      break;
    case glrt::kOpDeselectWide:
      if (d.deselect_wide) d.deselect_wide();
      break;
    case glrt::kOpWideFillRows:
      if (d.wide_fill_rows) {
        const int32_t k = r.i(), row = r.i(), n = r.i();
        d.wide_fill_rows(k, row, n, r.h());
      }
      break;
    case glrt::kOpWideFillMargins:
      if (d.wide_fill_margins) {
        const int32_t k = r.i(), row = r.i(), n = r.i();
        const uint16_t c = r.h();
        d.wide_fill_margins(k, row, n, c, r.i());
      }
      break;
    case glrt::kOpHdEvent:
      if (d.hd_texture_event) {
        int32_t v[7];
        for (int32_t& x : v) x = r.i();
        d.hd_texture_event(v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
      }
      break;
    case glrt::kOpFmvMode: gl_set_fmv_mode(r.i()); break;
    case glrt::kOpFboPeek: {
      const int32_t x = r.i(), y = r.i(), w = r.i(), hh = r.i();
      uint16_t* dest = nullptr;
      // Taken from cell 4 directly, without the reader, as the pointer is wider than one cell. It
      // is still valid because the caller waits in gl_fbo_peek_queued until this record has run.
      std::memcpy(&dest, r.p + 4, sizeof dest);
      fbo_peek(x, y, w, hh, dest);
      break;
    }
    // Both presents share one handler, which needs the opcode to tell the ordinary display from
    // the wide one.
    case glrt::kOpPresent:
    case glrt::kOpPresentWide: glrt::execute_present(h->opcode, payload); break;
    // This record and several of the following ones have their payload decoded by the function
    // called here, so the raw pointer is passed on and the reader stays unused.
    case glrt::kOpDynresStep: dynres_execute_step_record(payload); break;
    case glrt::kOpWideState: glrt::execute_widescreen_state(payload); break;
    case glrt::kOpProjected: gl_execute_projected_record(payload); break;
    case glrt::kOpTextureState: {
      // Two locals and one read in the call again keep the three cells in order.
      const uint32_t page = r.u(), cx = r.u();
      gl_note_texture_state(page, cx, r.u());
      break;
    }
    case glrt::kOpBatchReset: gl_reset_batches(); break;
    case glrt::kOpWideRecovery: gl_note_wide_triangle_recovery(r.i()); break;
    // Numbers without a case are skipped without touching GL. A frame-end record passed straight
    // to this function ends up here too, as gl_execute_queued is where it has its effect.
    default: break;  // no action
  }
  // Clears the classification so that GL work done between records is not taken for part of the
  // last primitive; bit 0 unset means that no class is present.
  s.record_flags = 0;
}
