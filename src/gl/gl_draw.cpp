// The drawing operations of the OpenGL renderer: triangles, rectangles,
// sprites and lines as batched vertices on the scaled surface.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gl/gl_internal.h"
#include "gl/gl_settings.h"
#include "gl/gl_precise.h"
#include "gl/gl_tiles.h"
#include "gl/gl_wide.h"
#include "gpu/line_walk.h"
#include "gpu/renderer.h"
#include "gpu/uv_bounds.h"

using glr::g;
using glr::gl_pgxp_tri_log;

namespace glr {

// How far a depth-tested triangle's edges move outward (native pixels):
// seam mode 1 uses PSX_PGXP_SEAM_PX (1.0 by default) / scale, mode 2 half a
// pixel; nothing below scale 2, where no hairline can show.
float seam_amount(int depth, int scale) {
  static float width = -1.0f;
  if (width < 0.0f) {
    const char* e = std::getenv("PSX_PGXP_SEAM_PX");
    width = (e && *e) ? static_cast<float>(std::atof(e)) : 1.0f;
    if (!(width > 0.0f)) width = 0.0f;
  }
  const int seam = gl_get_pgxp_seam();
  if (!depth || scale < 2) return 0.0f;
  if (seam == 2) return 0.5f;
  if (seam == 1) return width / static_cast<float>(scale);
  return 0.0f;
}

}  // namespace glr

namespace {

constexpr float k31 = 1.0f / 31.0f;
constexpr float k255 = 1.0f / 255.0f;  // textured vertex colours: 8-bit channels

// Fourth component of an untextured vertex: mask + 2 * code.
float geo_code(int dither, float sz, int cp) {
  const int code = static_cast<int>(sz) + 65536 * cp + 131072 * dither;
  return static_cast<float>((g.mask_set ? 1 : 0) + 2 * code);
}

glr::GeoVertex geo(float x, float y, int r5, int g5, int b5, float a) {
  return glr::GeoVertex{x, y, r5 * k31, g5 * k31, b5 * k31, a};
}

// Classification of a primitive for the selected wide surface (0 without
// one); the batch of that kind is flushed when it changes.
void wide_note(int kind, const int32_t* xs, int n) {
  // Sub-pixel positions are never stretched.
  const int cls =
      glr::gl_wide_selected() && !glr::precise.pos ? glr::gl_wide_classify(xs, n, 0) : 0;
  glr::gl_wide_note_primitive(kind, cls);
}

// The software-exact span path draws a triangle as its bounding box and
// lets the fragment program decide coverage and attributes on the target's
// own pixel grid (the console's walk over vertices times the scale, or over
// the sub-pixel positions on that grid); every sample takes the console's
// colour, texel and dither of its native position. It serves triangles
// without precise depth or perspective colour (which need the interpolated
// path); above scale 1 sub-pixel positions must come as the GPU's 16.16
// values.
bool exact_path(int depth, int scale) {
  if (depth != 0 || (gl_get_pgxp_color_perspective() && g.w_present)) return false;
  return scale == 1 || !glr::precise.pos || glr::precise.fixed;
}

// The scale of the display-scale copy of each primitive (for the
// high-resolution windows and, in windowed mode, the side surfaces), 0 when
// none is wanted.
int window_scale() { return gl_hr_stream_wanted() ? g.display_scale : 0; }

// Scale-grid position of a 16.16 coordinate, rounded half away from zero.
int32_t round_fixed(int32_t scale, int32_t value) {
  const int64_t p = static_cast<int64_t>(scale) * value;
  return p >= 0 ? static_cast<int32_t>((p + 0x8000) >> 16)
                : -static_cast<int32_t>((0x8000 - p) >> 16);
}

glr::TriRecord tri_record(const int32_t* xs, const int32_t* ys, const int32_t* us,
                          const int32_t* vs, const float (*col)[3], int kind, int scale) {
  glr::TriRecord r{};
  r.x0 = float(xs[0]);
  r.y0 = float(ys[0]);
  r.x1 = float(xs[1]);
  r.y1 = float(ys[1]);
  r.x2 = float(xs[2]);
  r.y2 = float(ys[2]);
  r.kind = float(kind);
  r.pad0 = float(scale);  // the grid the walk runs on
  if (scale > 1 && glr::precise.pos && glr::precise.fixed) {
    // Sub-pixel positions land on the target's grid directly (negative
    // scale: the positions are already scaled).
    r.x0 = float(round_fixed(scale, glr::precise.fx[0]));
    r.y0 = float(round_fixed(scale, glr::precise.fy[0]));
    r.x1 = float(round_fixed(scale, glr::precise.fx[1]));
    r.y1 = float(round_fixed(scale, glr::precise.fy[1]));
    r.x2 = float(round_fixed(scale, glr::precise.fx[2]));
    r.y2 = float(round_fixed(scale, glr::precise.fy[2]));
    r.pad0 = -float(scale);
  }
  if (us) {
    r.u0 = float(us[0]);
    r.v0 = float(vs[0]);
    r.u1 = float(us[1]);
    r.v1 = float(vs[1]);
    r.u2 = float(us[2]);
    r.v2 = float(vs[2]);
  }
  r.c0r = col[0][0];
  r.c0g = col[0][1];
  r.c0b = col[0][2];
  r.c1r = col[1][0];
  r.c1g = col[1][1];
  r.c1b = col[1][2];
  r.c2r = col[2][0];
  r.c2g = col[2][1];
  r.c2b = col[2][2];
  return r;
}

// The box quad that holds every pixel the row walk can cover (columns
// min x .. max x - 1, rows min y .. max y - 1), its vertices copies of proto.
template <typename V>
void box_quad(const V& proto, const int32_t* in_xs, const int32_t* in_ys, V* out) {
  // Sub-pixel positions may lie a pixel beyond the integer ones.
  int32_t bx[3] = {in_xs[0], in_xs[1], in_xs[2]}, by[3] = {in_ys[0], in_ys[1], in_ys[2]};
  if (glr::precise.pos) {
    const glr::PreciseOverrides& pr = glr::precise;
    bx[0] = static_cast<int32_t>(std::floor(std::min({pr.x[0], pr.x[1], pr.x[2]}))) - 1;
    bx[1] = static_cast<int32_t>(std::ceil(std::max({pr.x[0], pr.x[1], pr.x[2]}))) + 1;
    by[0] = static_cast<int32_t>(std::floor(std::min({pr.y[0], pr.y[1], pr.y[2]}))) - 1;
    by[1] = static_cast<int32_t>(std::ceil(std::max({pr.y[0], pr.y[1], pr.y[2]}))) + 1;
    bx[0] = std::min({bx[0], in_xs[0], in_xs[1], in_xs[2]});
    bx[1] = std::max({bx[1], in_xs[0], in_xs[1], in_xs[2]});
    by[0] = std::min({by[0], in_ys[0], in_ys[1], in_ys[2]});
    by[1] = std::max({by[1], in_ys[0], in_ys[1], in_ys[2]});
    bx[2] = bx[0];
    by[2] = by[0];
  }
  const int32_t* xs = bx;
  const int32_t* ys = by;
  const float x0 = float(std::min({xs[0], xs[1], xs[2]})), x1 = float(std::max({xs[0], xs[1], xs[2]}));
  const float y0 = float(std::min({ys[0], ys[1], ys[2]})), y1 = float(std::max({ys[0], ys[1], ys[2]}));
  const float px[6] = {x0, x1, x0, x1, x1, x0}, py[6] = {y0, y0, y1, y0, y1, y1};
  for (int i = 0; i < 6; ++i) {
    out[i] = proto;
    out[i].x = px[i];
    out[i].y = py[i];
  }
}

using glr::seam_amount;

// Widens a triangle by `amount` pixels so that neighbouring triangles leave
// no hairline between them; colours (and texture coordinates) follow the
// moved corners.
template <class Vertex>
void close_seams(Vertex* v, float amount) {
  if (amount <= 0.0f) return;
  constexpr bool textured = requires(Vertex t) { t.u; };
  float x[3], y[3], uv[6], col[9];
  for (int i = 0; i < 3; ++i) {
    x[i] = v[i].x;
    y[i] = v[i].y;
    if constexpr (textured) {
      uv[i * 2] = v[i].u;
      uv[i * 2 + 1] = v[i].v;
    }
    col[i * 3] = v[i].r;
    col[i * 3 + 1] = v[i].g;
    col[i * 3 + 2] = v[i].b;
  }
  SeamWeights sw;
  if (!gl_pgxp_expand_triangle(x, y, amount, &sw)) return;
  if constexpr (textured) gl_pgxp_reinterpolate(sw, uv, 2, 2, nullptr);
  gl_pgxp_reinterpolate(sw, col, 3, 3, nullptr);
  for (int i = 0; i < 3; ++i) {
    v[i].x = x[i];
    v[i].y = y[i];
    if constexpr (textured) {
      v[i].u = uv[i * 2];
      v[i].v = uv[i * 2 + 1];
    }
    v[i].r = col[i * 3];
    v[i].g = col[i * 3 + 1];
    v[i].b = col[i * 3 + 2];
  }
}

// Depth of the triangle being drawn: 1 when it is depth-tested (opaque, with
// precise depths none of which is nearer than the near threshold).
int triangle_depth_mode(bool textured) {
  if (!gl_get_pgxp_depth() || !g.w_present || g.semi_enable) return 0;
  if (!glr::pgxp_near_enough(textured)) return 0;
  glr::gl_pgxp_prepare_depth();
  return 1;
}

void untextured_triangle(const int32_t* xs, const int32_t* ys, const uint16_t* c, bool shaded) {
  const int depth = triangle_depth_mode(false);
  const int dither = shaded && g.dither ? 1 : 0;
  // The vertices for a target drawn at `scale`: the span-exact box with its
  // records (6 vertices) or the interpolated triangle (3).
  auto build = [&](int scale, glr::GeoVertex* out, glr::TriRecord* recs, glr::GeoVertex* plain) {
    const bool exact = exact_path(depth, scale);
    // 8-bit channels: the GP0 colour words noted for the triangle, else
    // the 15-bit colours moved up.
    float col[3][3];
    for (int i = 0; i < 3; ++i)
      for (int ch = 0; ch < 3; ++ch)
        col[i][ch] = g.shade_valid ? float((g.shade[i] >> (8 * ch)) & 255)
                                   : float(((c[i] >> (5 * ch)) & 31) << 3);
    glr::GeoVertex v[3];
    for (int i = 0; i < 3; ++i) {
      const float sz = depth ? g.w[i] : 0.0f;
      const int cp = (gl_get_pgxp_color_perspective() && g.w_present && g.w[i] > 0.5f) ? 1 : 0;
      const bool fine = glr::precise.pos && !exact;
      v[i] = glr::GeoVertex{fine ? glr::precise.x[i] : static_cast<float>(xs[i]),
                            fine ? glr::precise.y[i] : static_cast<float>(ys[i]), col[i][0] * k255,
                            col[i][1] * k255, col[i][2] * k255, geo_code(dither, sz, cp)};
    }
    // Seams close only at higher scales, where a hairline between two
    // triangles would show.
    close_seams(v, seam_amount(depth, scale));
    if (plain) std::copy(v, v + 3, plain);
    if (!exact) {
      std::copy(v, v + 3, out);
      return 3;
    }
    recs[0] = recs[1] = tri_record(xs, ys, nullptr, nullptr, col, shaded ? 2 : 1, scale);
    box_quad(v[0], xs, ys, out);
    return 6;
  };
  glr::GeoVertex q[6], hq[6], logged[3];
  glr::TriRecord recs[2], hrecs[2];
  const int n = build(g.scale, q, recs, logged);
  const int ws = window_scale();
  const int hn = ws ? build(ws, hq, hrecs, nullptr) : 0;
  glr::note_gl_drawn(std::min({xs[0], xs[1], xs[2]}), std::min({ys[0], ys[1], ys[2]}),
                     std::max({xs[0], xs[1], xs[2]}), std::max({ys[0], ys[1], ys[2]}));
  gl_pgxp_tri_log('G', depth, g.semi_enable ? g.semi_mode : -1, &logged[0].x,
                  static_cast<int>(sizeof(glr::GeoVertex) / sizeof(float)));
  wide_note(2, xs, 3);
  glr::push_untextured(q, n, depth, 0, n == 6 ? recs : nullptr, hq, hn, hn == 6 ? hrecs : nullptr);
  g.w_present = 0;
}

int texpage_depth(uint16_t texpage) {
  const int depth = (texpage & 0x100) ? 2 : ((texpage >> 7) & 3);
  return depth > 2 ? 2 : depth;
}

// Brings the texels and the CLUT of a textured primitive up to date and
// returns its vertices' CLUT row (through the CLUT cache).
int flush_for_texture(uint16_t texpage, uint16_t clut_x, uint16_t clut_y) {
  gl_flush_if_texture_overlap((texpage & 15) * 64, ((texpage >> 4) & 1) * 256,
                              texpage_depth(texpage), clut_x, clut_y);
  return glr::clut_cache_row(texpage_depth(texpage), clut_x, clut_y);
}

glr::TexVertex tex_vertex(float x, float y, float u, float v, float r, float gg, float b,
                          uint16_t texpage, uint16_t clut_x, int clut_row, int raw) {
  glr::TexVertex t{};
  t.x = x;
  t.y = y;
  t.u = u;
  t.v = v;
  t.r = r;
  t.g = gg;
  t.b = b;
  t.a = 1.0f;
  t.tpx = static_cast<float>((texpage & 15) * 64);
  t.tpy = static_cast<float>(((texpage >> 4) & 1) * 256);
  t.clx = static_cast<float>(clut_x & 1023);
  t.cly = static_cast<float>(clut_row);
  t.depth = static_cast<float>(texpage_depth(texpage));
  t.raw = raw ? 1.0f : 0.0f;
  t.lim[0] = 0;
  t.lim[1] = 0;
  t.lim[2] = 255;
  t.lim[3] = 255;
  t.semi = static_cast<float>(g.semi_enable ? g.semi_mode + 1 : 0);
  t.q = 0;
  t.twin = static_cast<float>(g.texture_window & 0xFFFFF);
  t.filter = static_cast<float>(gl_filter_word());
  return t;
}

void textured_triangle(const int32_t* xs, const int32_t* ys, const int32_t* us, const int32_t* vs,
                       const float (*col)[3], uint16_t clut_x, uint16_t clut_y, uint16_t texpage,
                       int raw, bool shaded, const glr::UvClamp* clamp = nullptr) {
  // Collinear vertices draw nothing.
  const int64_t a = static_cast<int64_t>(xs[1] - xs[0]) * (ys[2] - ys[0]);
  const int64_t b = static_cast<int64_t>(xs[2] - xs[0]) * (ys[1] - ys[0]);
  if (a == b) {
    g.w_present = 0;
    return;
  }
  const int clut_row = flush_for_texture(texpage, clut_x, clut_y);
  const int depth = triangle_depth_mode(true);
  const int dither = (!raw && g.dither) ? 8 : 0;
  const glr::PreciseOverrides& pr = glr::precise;
  const int mode = g.semi_enable ? g.semi_mode : -1;
  // The vertices for a target drawn at `scale`: the span-exact path draws
  // the console's integer triangle; elsewhere the precise positions,
  // weights and sampling bounds apply. Perspective weights need the
  // interpolated path, which divides by them.
  // The HD replacement is looked up once, for the first target; the tile
  // copy takes its fields from that one.
  auto build = [&](int scale, glr::TexVertex* out, glr::TriRecord* recs, glr::TexVertex* plain,
                   const glr::TexVertex* hd_from) {
    const bool exact = exact_path(depth, scale) && !pr.uv && !pr.persp;
    int32_t cu[3] = {us[0], us[1], us[2]}, cv[3] = {vs[0], vs[1], vs[2]};
    glr::UvClamp lim;
    if (clamp) lim = *clamp;
    else if (!exact) lim = glr::gl_triangle_uv_clamp(xs, ys, cu, cv, pr.persp != 0);
    glr::TexVertex v[3];
    for (int i = 0; i < 3; ++i) {
      // At scale 1 the console's own positions stand (projected polygons
      // have none).
      const bool fine = !exact && pr.pos && (scale > 1 || pr.uv);
      v[i] = tex_vertex(fine ? pr.x[i] : static_cast<float>(xs[i]),
                        fine ? pr.y[i] : static_cast<float>(ys[i]),
                        pr.uv ? pr.u[i] : static_cast<float>(cu[i]),
                        pr.uv ? pr.v[i] : static_cast<float>(cv[i]), col[i][0] * k255,
                        col[i][1] * k255, col[i][2] * k255, texpage, clut_x, clut_row, raw);
      v[i].lim[0] = static_cast<float>(lim.umin);
      v[i].lim[1] = static_cast<float>(lim.vmin);
      v[i].lim[2] = static_cast<float>(lim.umax);
      v[i].lim[3] = static_cast<float>(lim.vmax);
      if (pr.persp) v[i].q = pr.q[i];
      v[i].semi += static_cast<float>(dither);
      if (depth) {
        const int cp = gl_get_pgxp_color_perspective() ? 1 : 0;
        v[i].a = -(g.w[i] + 65536.0f * cp);
      }
    }
    if (!hd_from) {
      glr::hd_prepare_draw(v, 3, texpage, clut_x, clut_y, uvb::triangle(xs, ys, us, vs, pr.persp != 0));
    } else {
      for (glr::TexVertex& t : v) {
        std::copy(std::begin(hd_from->hd), std::end(hd_from->hd), std::begin(t.hd));
        t.hd_mode = hd_from->hd_mode;
      }
    }
    close_seams(v, seam_amount(depth, scale));
    if (plain) std::copy(v, v + 3, plain);
    if (!exact) {
      std::copy(v, v + 3, out);
      return 3;
    }
    recs[0] = recs[1] = tri_record(xs, ys, us, vs, col, shaded ? 4 : 3, scale);
    box_quad(v[0], xs, ys, out);
    return 6;
  };
  glr::TexVertex q[6], hq[6], logged[3];
  glr::TriRecord recs[2], hrecs[2];
  const int n = build(g.scale, q, recs, logged, nullptr);
  const int ws = window_scale();
  const int hn = ws ? build(ws, hq, hrecs, nullptr, logged) : 0;
  glr::note_gl_drawn(std::min({xs[0], xs[1], xs[2]}), std::min({ys[0], ys[1], ys[2]}),
                     std::max({xs[0], xs[1], xs[2]}), std::max({ys[0], ys[1], ys[2]}));
  gl_pgxp_tri_log('T', depth, mode, &logged[0].x, static_cast<int>(sizeof(glr::TexVertex) / sizeof(float)));
  wide_note(1, xs, 3);
  glr::push_textured(q, n, mode, depth, n == 6 ? recs : nullptr, hq, hn, hn == 6 ? hrecs : nullptr);
  g.w_present = 0;
}

// A textured rectangle: texel (u0, v0) at the top-left pixel, stepping by
// (u1 - u0) / w per pixel. A decreasing axis is lifted by about one texel
// so that pixel j samples u0 - j, as the console counts a flipped rectangle.
void textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1,
                   int32_t v1, uint16_t clut_x, uint16_t clut_y, uint16_t texpage) {
  if (w <= 0 || h <= 0) return;
  const int clut_row = flush_for_texture(texpage, clut_x, clut_y);
  // The texels the sprite covers (the whole page when it crosses a
  // 256-texel boundary).
  const UvBounds ub = uvb::sprite(u0, v0, u1, v1);
  const float lim[4] = {float(ub.u_min), float(ub.v_min), float(ub.u_max), float(ub.v_max)};
  const float fu0 = static_cast<float>(u0) + (u1 < u0 ? 1.0f : 0.0f);
  const float fu1 = static_cast<float>(u1) + (u1 < u0 ? 1.0f : 0.0f);
  // Rows are sampled on their exact top line: an increasing v gets a bias
  // below one texel step (steps are at least 1/512), a decreasing v is
  // lifted by just under one texel, so that row i samples v0 -+ i.
  const float fv0 = static_cast<float>(v0) + (v1 < v0 ? 1023.0f / 1024.0f : 1.0f / 1024.0f);
  const float fv1 = static_cast<float>(v1) + (v1 < v0 ? 1023.0f / 1024.0f : 1.0f / 1024.0f);
  const float r = g.tint_r * k255, gg = g.tint_g * k255, b = g.tint_b * k255;
  const float x0 = static_cast<float>(x), y0 = static_cast<float>(y);
  const float x1 = static_cast<float>(x + w), y1 = static_cast<float>(y + h);
  auto tv = [&](float px, float py, float pu, float pv) {
    glr::TexVertex t = tex_vertex(px, py, pu, pv, r, gg, b, texpage, clut_x, clut_row, g.raw);
    std::memcpy(t.lim, lim, sizeof lim);
    return t;
  };
  glr::TexVertex t[6] = {tv(x0, y0, fu0, fv0), tv(x1, y0, fu1, fv0), tv(x0, y1, fu0, fv1),
                         tv(x1, y0, fu1, fv0), tv(x1, y1, fu1, fv1), tv(x0, y1, fu0, fv1)};
  glr::hd_prepare_draw(t, 6, texpage, clut_x, clut_y, ub);
  glr::note_gl_drawn(x, y, x + w - 1, y + h - 1);
  const int32_t xs[2] = {x, x + w};
  wide_note(1, xs, 2);
  glr::push_textured(t, 6, g.semi_enable ? g.semi_mode : -1, 0);
}

// Lines at scale 1 are plotted as the console walks them. Consecutive
// pixels of one colour in a row (or a column) join one run, drawn as one
// rectangle of two triangles: the same pixels as one quad each, with far
// fewer vertices. Pixels left or right of VRAM still reach the margins of a
// selected wide surface.
struct LineRuns {
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // inclusive corners of the open run
  uint16_t c = 0;
  bool open = false;

  void flush() {
    if (!open) return;
    open = false;
    const float fx0 = static_cast<float>(x0), fy0 = static_cast<float>(y0);
    const float fx1 = static_cast<float>(x1 + 1), fy1 = static_cast<float>(y1 + 1);
    const float a = geo_code(0, 0, 0);
    const int r = c & 31, gg = (c >> 5) & 31, b = (c >> 10) & 31;
    const glr::GeoVertex v[6] = {geo(fx0, fy0, r, gg, b, a), geo(fx1, fy0, r, gg, b, a),
                                 geo(fx0, fy1, r, gg, b, a), geo(fx1, fy0, r, gg, b, a),
                                 geo(fx1, fy1, r, gg, b, a), geo(fx0, fy1, r, gg, b, a)};
    glr::note_gl_drawn(x0, y0, x1, y1);
    glr::gl_wide_note_primitive(2, 0);
    glr::push_untextured(v, 6, 0, 0, nullptr, nullptr, 0);
  }

  void plot(int32_t px, int32_t py, uint16_t colour) {
    if (py < 0 || py > 511) return;
    if ((px < 0 || px > 1023) && !glr::gl_wide_selected()) return;
    if (open && colour == c) {
      const bool row = y0 == y1 && py == y0 && (px == x1 + 1 || px == x0 - 1);
      const bool column = x0 == x1 && px == x0 && (py == y1 + 1 || py == y0 - 1);
      if (row) {
        x0 = std::min(x0, px), x1 = std::max(x1, px);
        return;
      }
      if (column) {
        y0 = std::min(y0, py), y1 = std::max(y1, py);
        return;
      }
    }
    flush();
    x0 = x1 = px;
    y0 = y1 = py;
    c = colour;
    open = true;
  }
};

}  // namespace

namespace glr {

void thick_line_quad(int32_t x0, int32_t y0, int32_t x1, int32_t y1, float out_x[6],
                     float out_y[6], int corner_of[6]) {
  float p0x = x0 + 0.5f, p0y = y0 + 0.5f, p1x = x1 + 0.5f, p1y = y1 + 0.5f;
  const float dx = static_cast<float>(x1 - x0), dy = static_cast<float>(y1 - y0);
  float sx, sy, hx, hy;
  if (std::fabs(dy) <= std::fabs(dx)) {
    const float half = dx < 0 ? -0.5f : 0.5f;
    sx = half;
    sy = dx != 0.0f ? dy * half / dx : 0.0f;
    hx = 0.0f;
    hy = 0.5f;
  } else {
    const float half = dy < 0 ? -0.5f : 0.5f;
    sx = dx * half / dy;
    sy = half;
    hx = 0.5f;
    hy = 0.0f;
  }
  p0x -= sx;
  p0y -= sy;
  p1x += sx;
  p1y += sy;
  // (p0 - h, p1 - h, p0 + h) and (p1 - h, p0 + h, p1 + h).
  const float px[6] = {p0x - hx, p1x - hx, p0x + hx, p1x - hx, p0x + hx, p1x + hx};
  const float py[6] = {p0y - hy, p1y - hy, p0y + hy, p1y - hy, p0y + hy, p1y + hy};
  const int which[6] = {0, 1, 0, 1, 0, 1};
  for (int i = 0; i < 6; ++i) {
    out_x[i] = px[i];
    out_y[i] = py[i];
    corner_of[i] = which[i];
  }
}

}  // namespace glr

namespace {

// A line one native pixel wide at scales of 2 and more; windows_only: the
// VRAM target (at 1x) plotted the line itself, the windows take the
// rectangle.
void thick_line(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1,
                bool shaded, bool windows_only = false) {
  float x[6], y[6];
  int which[6];
  glr::thick_line_quad(x0, y0, x1, y1, x, y, which);
  const float a = geo_code(shaded && g.dither ? 1 : 0, 0, 0);
  glr::GeoVertex v[6];
  for (int i = 0; i < 6; ++i) {
    const uint16_t c = which[i] ? c1 : c0;
    v[i] = geo(x[i], y[i], c & 31, (c >> 5) & 31, (c >> 10) & 31, a);
  }
  glr::note_gl_drawn(std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1));
  glr::gl_wide_note_primitive(2, 0);
  if (windows_only)
    glr::push_untextured(nullptr, 0, 0, 0, nullptr, v, 6);
  else
    glr::push_untextured(v, 6, 0, 0);
}

}  // namespace

namespace glr {

void gl_draw_textured_polygon(const int32_t xs[3], const int32_t ys[3], const int32_t us[3],
                              const int32_t vs[3], const float (*col)[3], uint16_t texpage,
                              uint16_t clut_x, uint16_t clut_y, int raw, int blend,
                              const UvClamp* clamp) {
  const int enable = g.semi_enable, mode = g.semi_mode;
  g.semi_enable = blend >= 0 ? 1 : 0;
  g.semi_mode = blend >= 0 ? (blend & 3) : mode;
  textured_triangle(xs, ys, us, vs, col, clut_x, clut_y, texpage, raw, true, clamp);
  g.semi_enable = enable;
  g.semi_mode = mode;
}

void op_set_precise(int32_t enable, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2,
                    int32_t y2) {
  precise.pos = enable ? 1 : 0;
  precise.fixed = precise.pos;
  const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
  for (int i = 0; i < 3; ++i) {
    precise.fx[i] = xs[i];
    precise.fy[i] = ys[i];
    precise.x[i] = static_cast<float>(xs[i]) / 65536.0f;
    precise.y[i] = static_cast<float>(ys[i]) / 65536.0f;
  }
}

void op_set_texture_perspective(int32_t enable, float w0, float w1, float w2) {
  precise.persp = enable && w0 > 0.0f && w1 > 0.0f && w2 > 0.0f ? 1 : 0;
  precise.q[0] = w0;
  precise.q[1] = w1;
  precise.q[2] = w2;
}

void op_draw_triangle_flat(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                           uint16_t c) {
  const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
  const uint16_t cs[3] = {c, c, c};
  untextured_triangle(xs, ys, cs, false);
  precise_clear();
}

void op_draw_triangle_shaded(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1,
                             uint16_t c1, int32_t x2, int32_t y2, uint16_t c2) {
  const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
  const uint16_t cs[3] = {c0, c1, c2};
  untextured_triangle(xs, ys, cs, true);
  g.shade_valid = 0;
  precise_clear();
}

void op_draw_triangle_textured(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1,
                               int32_t y1, int32_t u1, int32_t v1, int32_t x2, int32_t y2,
                               int32_t u2, int32_t v2, uint16_t clut_x, uint16_t clut_y,
                               uint16_t texpage) {
  const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2}, us[3] = {u0, u1, u2},
                vs[3] = {v0, v1, v2};
  const float t[3] = {float(g.tint_r), float(g.tint_g), float(g.tint_b)};
  const float col[3][3] = {{t[0], t[1], t[2]}, {t[0], t[1], t[2]}, {t[0], t[1], t[2]}};
  textured_triangle(xs, ys, us, vs, col, clut_x, clut_y, texpage, g.raw, false);
  precise_clear();
}

void op_draw_triangle_shaded_textured(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0,
                                      int32_t x1, int32_t y1, int32_t u1, int32_t v1, uint32_t c1,
                                      int32_t x2, int32_t y2, int32_t u2, int32_t v2, uint32_t c2,
                                      uint16_t clut_x, uint16_t clut_y, uint16_t texpage,
                                      int32_t raw) {
  const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2}, us[3] = {u0, u1, u2},
                vs[3] = {v0, v1, v2};
  const uint32_t cs[3] = {c0, c1, c2};
  float col[3][3];
  for (int i = 0; i < 3; ++i)
    for (int ch = 0; ch < 3; ++ch) col[i][ch] = static_cast<float>((cs[i] >> (8 * ch)) & 255);
  textured_triangle(xs, ys, us, vs, col, clut_x, clut_y, texpage, raw, true);
  precise_clear();
}

void op_draw_rect_flat(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c) {
  if (w <= 0 || h <= 0) return;
  const int ww = gl_wide_width(), wm = gl_wide_margin(), key = gl_wide_key();
  // A rectangle over the whole 4:3 picture of the selected surface covers
  // the widened picture, margins included.
  const bool full = gl_wide_selected() && ww > 2 * wm && x <= key && x + w - key >= ww - 2 * wm;
  if (full) {
    flush_all(84);
    gl_wide_set_full_rect(1);
  }
  const float x0 = static_cast<float>(x), y0 = static_cast<float>(y);
  const float x1 = static_cast<float>(x + w), y1 = static_cast<float>(y + h);
  const float a = geo_code(0, 0, 0);
  const int r = c & 31, gg = (c >> 5) & 31, b = (c >> 10) & 31;
  const glr::GeoVertex v[6] = {geo(x0, y0, r, gg, b, a), geo(x1, y0, r, gg, b, a),
                               geo(x0, y1, r, gg, b, a), geo(x1, y0, r, gg, b, a),
                               geo(x1, y1, r, gg, b, a), geo(x0, y1, r, gg, b, a)};
  glr::note_gl_drawn(x, y, x + w - 1, y + h - 1);
  const int32_t xs[2] = {x, x + w};
  if (!full) wide_note(2, xs, 2);
  glr::push_untextured(v, 6, 0, 0);
  if (full) {
    gl_count_flush_site(1, 85);
    gl_flush_untextured_batch();
    gl_wide_set_full_rect(0);
    gl_wide_full_rect(y, h, c);
  }
}

void op_draw_sprite(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v,
                    uint16_t clut_x, uint16_t clut_y, uint16_t texpage) {
  textured_rect(x, y, w, h, u, v, u + w, v + h, clut_x, clut_y, texpage);
}

void op_draw_sprite_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0,
                           int32_t u1, int32_t v1, uint16_t clut_x, uint16_t clut_y,
                           uint16_t texpage) {
  textured_rect(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
}

// At scale 1 the console's points and colours: 8-bit channels from the
// ends' GP0 colour words when they were noted, dithered with dithering on.
void draw_line(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1,
               bool shaded) {
  const uint32_t w0 = g.shade_valid ? g.shade[0] : gpu_line_color24(c0);
  const uint32_t w1 = g.shade_valid ? g.shade[1] : gpu_line_color24(c1);
  g.shade_valid = 0;
  if (g.scale >= 2) {
    thick_line(x0, y0, c0, x1, y1, c1, shaded);
  } else {
    const int32_t n = gpu_line_steps(x0, y0, x1, y1);
    const bool dither = g.dither != 0;
    LineRuns runs;
    gpu_line_walk(x0, y0, x1, y1, [&runs, w0, w1, n, dither](int32_t x, int32_t y, int32_t step) {
      runs.plot(x, y, gpu_line_color(w0, w1, step, n, x, y, dither));
    });
    runs.flush();
    if (window_scale() >= 2) thick_line(x0, y0, c0, x1, y1, c1, shaded, true);
  }
  untextured_batch_holds_lines();
}

void op_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t c) {
  draw_line(x0, y0, c, x1, y1, c, false);
}

void op_draw_line_shaded(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1) {
  draw_line(x0, y0, c0, x1, y1, c1, true);
}

}  // namespace glr
