// Precise-geometry depth: settings, the rule that clears the depth buffer,
// the depth passes of a batch, and seam closing by triangle expansion.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gl/gl_internal.h"

namespace glr {
namespace {

// Decides when the depth buffer must be cleared for precise geometry and wraps batch drawing in
// the matching depth state. gl_pgxp_prepare_depth looks at the three depths in g.w and draws a
// far-depth quad when the buffer is not ready or the depth jumps; pgxp_invalidate requests such a
// clear for a reason that is counted later. gl_depth_pass_begin and gl_depth_pass_end must bracket
// a draw with the same mode. Seam closing works in two steps: gl_pgxp_expand_triangle moves the
// corners outward and yields weights, from which gl_pgxp_reinterpolate recomputes the vertex
// attributes.
struct Pgxp {
  int depth = 0, color_perspective = 0, seam = 0;
  float threshold = 4096.0f;
  int needed = 0;
  int depth_ready = 0, depth_used = 0, clear_reason = 0;
  float last_depth = 0.0f;
  uint64_t prepared = 0, clears = 0, expansions = 0;
  uint64_t reasons[5] = {0, 0, 0, 0, 0};
};
Pgxp p;
float tolerance_cache = -1.0f;
float near_cache = -1.0f;

int recompute_needed() {
  p.needed = (p.depth || p.color_perspective || p.seam) ? 1 : 0;
  return p.needed;
}

// Triangle log: PSX_PGXP_TRI_LOG names the file (read once); lines are
// written while a file of that name with ".on" appended exists.
struct TriLog {
  bool read = false;
  std::string path;
  FILE* file = nullptr;
};
TriLog tri_log;

// The marker file is tested on every call, so logging can be switched while the program runs:
// removing it closes the log, and creating it again reopens the log for appending. A path longer
// than 399 characters is ignored.
FILE* tri_log_file() {
  if (!tri_log.read) {
    tri_log.read = true;
    const char* e = std::getenv("PSX_PGXP_TRI_LOG");
    if (e && *e && std::strlen(e) <= 399) tri_log.path = e;
  }
  if (tri_log.path.empty()) return nullptr;
  FILE* on = std::fopen((tri_log.path + ".on").c_str(), "rb");
  if (!on) {
    if (tri_log.file) std::fclose(tri_log.file);
    tri_log.file = nullptr;
    return nullptr;
  }
  std::fclose(on);
  if (!tri_log.file) tri_log.file = std::fopen(tri_log.path.c_str(), "ab");
  return tri_log.file;
}

}  // namespace

void gl_pgxp_tri_log(char letter, int depth, int blend, const float* verts, int stride) {
  FILE* f = tri_log_file();
  if (!f) return;
  std::fprintf(f, "%c %d %d %d", letter, depth, blend, g.w_present);
  for (int i = 0; i < 3; ++i)
    std::fprintf(f, " %.3f %.3f %.1f", verts[i * stride], verts[i * stride + 1],
                 g.w_present ? g.w[i] : 0.0f);
  std::fprintf(f, " area %d %d %d %d\n", g.area_l, g.area_t, g.area_r, g.area_b);
  // Flushed line by line so that the log is complete up to the last triangle even if the program
  // stops abruptly.
  std::fflush(f);
}

void pgxp_reset_clear_state(void) {
  p.depth_ready = 0;
  p.depth_used = 0;
  p.clear_reason = 0;
}

// Does nothing until the depth buffer has been used since the last reset. The reason indexes the
// five counters at the next clear, so it must lie between 0 and 4.
void pgxp_invalidate(int reason) {
  if (!p.depth_used) return;
  p.depth_ready = 0;
  p.clear_reason = reason;
}

float depth_tolerance(void) {
  // The negative start value means not read yet; the parser never returns a value below 0, so the
  // environment is consulted once.
  if (tolerance_cache < 0.0f) tolerance_cache = gl_parse_depth_tolerance(std::getenv("PSX_PGXP_DEPTH_TOL"));
  return tolerance_cache;
}

// True when the nearest corner is at or beyond the configured distance. NaN corners are skipped,
// except that one in the last corner fails the test if nan_last_fails is set; with all corners
// skipped zmin stays infinite and the test passes.
bool pgxp_near_enough(bool nan_last_fails) {
  if (near_cache < 0.0f) near_cache = gl_parse_depth_near(std::getenv("PSX_PGXP_DEPTH_NEAR"));
  float zmin = INFINITY;
  for (int i = 0; i < 3; ++i) {
    if (std::isnan(g.w[i])) {
      if (i == 2 && nan_last_fails) return false;
      continue;
    }
    zmin = std::min(zmin, g.w[i]);
  }
  return near_cache <= zmin;
}

// Only a jump away from the viewer forces a clear: with threshold 4096 and a last average of 1000,
// an average of 5200 clears, while 200 does not. A threshold of 0 or less switches this rule off.
void gl_pgxp_prepare_depth(void) {
  const float a = (g.w[0] + g.w[1] + g.w[2]) / 3.0f;
  if (p.depth_used && p.threshold > 0.0f && a - p.last_depth >= p.threshold) {
    p.clear_reason = 3;
    p.depth_ready = 0;
  } else if (p.depth_ready) {
    p.last_depth = a;
    p.depth_used = 1;
    ++p.prepared;
    return;
  }
  p.last_depth = a;
  p.depth_ready = 1;
  // Batches queued earlier must be drawn against the old depth before the quad overwrites it.
  flush_all(50);
  // Far depth over the drawing area (widened for wide surfaces), no colour.
  const float l = static_cast<float>(g.area_l - 1024), r = static_cast<float>(g.area_r + 1 + 1024);
  const float t = static_cast<float>(g.area_t), b = static_cast<float>(g.area_b + 1);
  const GeoVertex quad[6] = {{l, t, 0, 0, 0, -1}, {r, t, 0, 0, 0, -1}, {l, b, 0, 0, 0, -1},
                             {r, t, 0, 0, 0, -1}, {r, b, 0, 0, 0, -1}, {l, b, 0, 0, 0, -1}};
  const int semi = g.semi_enable;
  // The quad is queued with semi-transparency off, and the current setting is put back right
  // after.
  g.semi_enable = 0;
  push_untextured(quad, 6, 2, 0);
  g.semi_enable = semi;
  gl_count_flush_site(1, 51);
  gl_flush_untextured_batch();
  ++p.clears;
  ++p.reasons[p.clear_reason];
  if (FILE* f = tri_log_file()) {
    std::fputs("C\n", f);
    std::fflush(f);
  }
  p.depth_used = 1;
  ++p.prepared;
}

// Mode 2 writes depth whatever is there and no colour. Any other non-zero mode tests against the
// stored depth with the tolerance as bias but does not write, leaving that to gl_depth_pass_end.
void gl_depth_pass_begin(int mode, bool textured) {
  if (mode == 0) return;
  gl.glEnable(GL_DEPTH_TEST);
  if (mode == 2) {
    gl.glDepthMask(GL_TRUE);
    gl.glDepthFunc(GL_ALWAYS);
    gl.glDisable(GL_STENCIL_TEST);
    gl.glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    return;
  }
  gl.glDepthMask(GL_FALSE);
  gl.glDepthFunc(GL_LEQUAL);
  gl.glUniform1f(textured ? g.tex.zbias : g.geo.zbias, depth_tolerance());
}

void gl_depth_pass_end(int mode, bool textured, int count) {
  if (mode == 0) return;
  // Draws the same vertices a second time for depth alone, now with zero bias, so the tolerance
  // helps the colour test but never enters the stored depth. Stencil and blend are switched off
  // for it and restored as found.
  if (mode == 1) {
    gl.glUniform1f(textured ? g.tex.zbias : g.geo.zbias, 0.0f);
    GLint stencil_on = 0, blend_on = 0;
    gl.glGetIntegerv(GL_STENCIL_TEST, &stencil_on);
    gl.glGetIntegerv(GL_BLEND, &blend_on);
    gl.glDisable(GL_STENCIL_TEST);
    gl.glDisable(GL_BLEND);
    gl.glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    gl.glDepthMask(GL_TRUE);
    if (textured) gl.glUniform1i(g.tex.semipass, 0);
    gl.glDrawArrays(GL_TRIANGLES, 0, count);
    gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    if (stencil_on) gl.glEnable(GL_STENCIL_TEST);
    if (blend_on) gl.glEnable(GL_BLEND);
  }
  gl.glDepthMask(GL_TRUE);
  gl.glDisable(GL_DEPTH_TEST);
  if (mode == 2) gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

}  // namespace glr

using glr::p;

// Missing or empty text gives 0.02, and other values are held between 0 and 0.5: "0.9" becomes
// 0.5, while text without a number reads as 0.
float gl_parse_depth_tolerance(const char* text) {
  const float v = (text && *text) ? static_cast<float>(std::atof(text)) : 0.02f;
  return v < 0.0f ? 0.0f : (v > 0.5f ? 0.5f : v);
}

float gl_parse_depth_near(const char* text) {
  if (!text || !*text) return 1024.0f;
  const float v = static_cast<float>(std::atof(text));
  return v < 0.0f ? 0.0f : v;
}

// Drops the ready flag and g.w_present, so old depths are not used under the new setting. The
// result is the plain OR of the three settings, 3 for depth 1 with seam 2, whereas the other two
// setters return 0 or 1.
int set_pgxp_depth(int flag) {
  p.depth = flag ? 1 : 0;
  p.depth_ready = 0;
  p.clear_reason = 0;
  glr::g.w_present = 0;
  glr::recompute_needed();
  return p.depth | p.color_perspective | p.seam;
}

int set_pgxp_color_perspective(int flag) {
  p.color_perspective = flag ? 1 : 0;
  return glr::recompute_needed();
}

int set_pgxp_seam(int mode) {
  p.seam = mode < 0 ? 0 : (mode > 2 ? 2 : mode);
  return glr::recompute_needed();
}

void set_pgxp_depth_threshold(float threshold) { p.threshold = threshold; }
float gl_pgxp_depth_threshold(void) { return p.threshold; }

void pgxp_depth_clear_reasons(uint64_t out[5]) {
  for (int i = 0; i < 5; ++i) out[i] = p.reasons[i];
}

void pgxp_render_stats(uint64_t* prepared, uint64_t* clears, uint64_t* expansions) {
  if (prepared) *prepared = p.prepared;
  if (clears) *clears = p.clears;
  if (expansions) *expansions = p.expansions;
}

int gl_pgxp_vertex_data_needed(void) { return p.needed; }
int gl_get_pgxp_depth(void) { return p.depth; }
int gl_get_pgxp_color_perspective(void) { return p.color_perspective; }
int gl_get_pgxp_seam(void) { return p.seam; }

// Changes x and y only on success; each return of 0 comes before the first write to them or to
// out. The arithmetic is done in double to limit rounding on small triangles.
int gl_pgxp_expand_triangle(float x[3], float y[3], float amount, SeamWeights* out) {
  if (!(amount > 0.0f)) return 0;
  const double area2 = (static_cast<double>(x[1]) - x[0]) * (static_cast<double>(y[2]) - y[0]) -
                       (static_cast<double>(x[2]) - x[0]) * (static_cast<double>(y[1]) - y[0]);
  // A triangle with almost no area has no clear outside, and the area is a divisor for the weights
  // further down.
  if (std::fabs(area2) < 0.0001) return 0;
  // Outward unit normal of edge i (from corner i to corner i + 1).
  double nx[3], ny[3];
  for (int i = 0; i < 3; ++i) {
    const int j = (i + 1) % 3;
    const double ex = static_cast<double>(x[j]) - x[i], ey = static_cast<double>(y[j]) - y[i];
    const double len = std::sqrt(ex * ex + ey * ey);
    if (len < 0.00001) return 0;
    // Counter-clockwise (positive area) triangles have the outside on the
    // right of each edge.
    const double s = area2 > 0 ? 1.0 : -1.0;
    nx[i] = s * ey / len;
    ny[i] = -s * ex / len;
  }
  double px[3], py[3];
  for (int i = 0; i < 3; ++i) {
    const int a = (i + 2) % 3, b = i;  // the two edges that meet at corner i
    const double sx = nx[a] + nx[b], sy = ny[a] + ny[b];
    const double d = 1.0 + nx[a] * nx[b] + ny[a] * ny[b];
    double mx = 0, my = 0;
    // The sum of two unit normals divided by 1 + their dot product moves both edges out by exactly
    // amount. For corners (0, 0), (10, 0), (0, 10) and amount 1, corner 0 has normals (-1, 0) and
    // (0, -1), d = 1, and moves to (-1, -1).
    if (d >= 0.25) {
      mx = sx / d;
      my = sy / d;
    } else {
      // Below 0.25, at corners sharper than about 41 degrees, that point would run far out, so the
      // shift is held at twice amount. If the normals cancel the corner stays where it is.
      const double len = std::sqrt(sx * sx + sy * sy);
      if (len >= 0.000001) {
        mx = 2.0 * sx / len;
        my = 2.0 * sy / len;
      }
    }
    px[i] = x[i] + amount * mx;
    py[i] = y[i] + amount * my;
  }
  for (int i = 0; i < 3; ++i) {
    // Barycentric weights of the new corner in the old triangle.
    const double w1 = ((px[i] - x[0]) * (static_cast<double>(y[2]) - y[0]) -
                       (static_cast<double>(x[2]) - x[0]) * (py[i] - y[0])) / area2;
    const double w2 = ((static_cast<double>(x[1]) - x[0]) * (py[i] - y[0]) -
                       (px[i] - x[0]) * (static_cast<double>(y[1]) - y[0])) / area2;
    if (out) {
      // Weights leave the range 0 to 1 because the new corner lies outside the old triangle: in
      // the example above corner 0 gets 1.2, -0.1 and -0.1.
      out->w[i][0] = static_cast<float>(1.0 - w1 - w2);
      out->w[i][1] = static_cast<float>(w1);
      out->w[i][2] = static_cast<float>(w2);
    }
  }
  for (int i = 0; i < 3; ++i) {
    x[i] = static_cast<float>(px[i]);
    y[i] = static_cast<float>(py[i]);
  }
  ++p.expansions;
  return 1;
}

// Handles at most three components per vertex, even if count is larger. With inv_w the weights are
// applied in perspective, otherwise affinely.
void gl_pgxp_reinterpolate(const SeamWeights& sw, float* attrs, int stride, int count,
                           const float* inv_w) {
  // All three corners are copied first, because attrs is overwritten in place and each new corner
  // needs every old one.
  float old[3][3];
  for (int v = 0; v < 3; ++v)
    for (int c = 0; c < count && c < 3; ++c) old[v][c] = attrs[v * stride + c];
  for (int v = 0; v < 3; ++v) {
    const float* b = sw.w[v];
    for (int c = 0; c < count && c < 3; ++c) {
      const double affine = b[0] * old[0][c] + b[1] * old[1][c] + b[2] * old[2][c];
      double value = affine;
      if (inv_w) {
        const double den = b[0] * inv_w[0] + b[1] * inv_w[1] + b[2] * inv_w[2];
        // Negative weights can bring the divisor to zero or below, and the affine value stands
        // then. With weights 1.2, -0.1, -0.1, values 0, 10, 10 and inv_w 1, 0.5, 0.5, the affine
        // result is -2 and the perspective one -1 / 1.1, about -0.91.
        if (den > 1e-12)
          value = (b[0] * old[0][c] * inv_w[0] + b[1] * old[1][c] * inv_w[1] +
                   b[2] * old[2][c] * inv_w[2]) / den;
      }
      attrs[v * stride + c] = static_cast<float>(value);
    }
  }
}
