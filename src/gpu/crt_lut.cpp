// CRT colour table. Each model gives its phosphor chromaticities (white
// D65), gamma, gain and black lift; colours go to linear light, through the
// source-to-output primaries matrix (both built from chromaticities as in
// SMPTE RP 177), then are lifted and sRGB-encoded.
#include "gpu/crt_lut.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

static_assert(sizeof(CrtColorLut) == 98305, "table layout is 32768 RGB entries and a flag");

namespace {

// One row per screen mode: chromaticity pairs for red, green and blue, then the tone parameters.
// The PSX_SCREEN_* value is the index into kModels, so the row order must follow that enum.
struct Model {
  double rx, ry, gx, gy, bx, by;
  double gamma_base;  // gamma = base + 0.4 * strength where strength applies
  bool gamma_fixed;
  double default_strength;
  double gain, lift;
};

// Row 0 stays empty because the raw mode is built without a model and returns before this table is
// read.
const Model kModels[4] = {
    {},
    {0.63, 0.34, 0.31, 0.595, 0.155, 0.07, 2.4, false, 0.0, 0.92, 0.004},
    {0.63, 0.34, 0.31, 0.595, 0.155, 0.07, 2.4, false, 0.25, 0.90, 0.012},
    {0.625, 0.34, 0.28, 0.595, 0.155, 0.07, 2.35, true, 0.0, 0.95, 0.002},
};

using M3 = double[3][3];

// Inverts by cofactors divided by the determinant. The inputs are copied to locals first, so out
// may be the same matrix as m. The determinant must not be zero, which for primaries means that
// the three points may not lie on one line.
void invert(const M3 m, M3 out) {
  double a = m[0][0], b = m[0][1], c = m[0][2], d = m[1][0], e = m[1][1], f = m[1][2];
  double g = m[2][0], h = m[2][1], i = m[2][2];
  double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  out[0][0] = (e * i - f * h) / det;
  out[0][1] = (c * h - b * i) / det;
  out[0][2] = (b * f - c * e) / det;
  out[1][0] = (f * g - d * i) / det;
  out[1][1] = (a * i - c * g) / det;
  out[1][2] = (c * d - a * f) / det;
  out[2][0] = (d * h - e * g) / det;
  out[2][1] = (b * g - a * h) / det;
  out[2][2] = (a * e - b * d) / det;
}

// RGB-to-XYZ from the primaries' chromaticities, scaled so RGB (1, 1, 1)
// gives the D65 white with Y = 1.
void rgb_to_xyz(double rx, double ry, double gx, double gy, double bx, double by, M3 out) {
  const double wx = 0.3127, wy = 0.329;
  // Each column is the XYZ of one primary scaled to Y = 1, hence the middle row of ones and the
  // divisions by y, which must not be zero.
  M3 p = {{rx / ry, gx / gy, bx / by}, {1, 1, 1}, {(1 - rx - ry) / ry, (1 - gx - gy) / gy, (1 - bx - by) / by}};
  const double W[3] = {wx / wy, 1.0, (1 - wx - wy) / wy};
  M3 inv;
  invert(p, inv);
  double s[3];
  // Solves p * s = W: s holds the amount of each primary whose sum is the white point. Scaling the
  // columns by it makes RGB (1, 1, 1) land on W.
  for (int r = 0; r < 3; ++r) s[r] = inv[r][0] * W[0] + inv[r][1] * W[1] + inv[r][2] * W[2];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[r][c] = p[r][c] * s[c];
}

// Clamps first, because the primaries matrix can push a saturated colour below 0 or above 1. The
// lift then squeezes 0..1 into lift..1, so black does not encode to 0: with lift 0.002, 12.92 *
// 0.002 * 255 + 0.5 is about 7.09 and gives byte 7.
uint8_t encode(double v, double lift) {
  v = v < 0 ? 0 : (v > 1 ? 1 : v);
  v = v * (1 - lift) + lift;
  v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
  if (v < 0) return 0;
  return static_cast<uint8_t>(std::trunc(std::min(v, 1.0) * 255 + 0.5));
}

}  // namespace

extern "C" {

// Returns 1 on an exact, case-sensitive match; otherwise returns 0 and leaves *mode as it was.
int psx_gpu_crt_mode_parse(const char* text, int32_t* mode) {
  if (!text || !mode) return 0;
  static const char* const names[4] = {"raw", "crt", "composite", "trinitron"};
  for (int i = 0; i < 4; ++i)
    if (std::strcmp(text, names[i]) == 0) {
      *mode = i;
      return 1;
    }
  return 0;
}

// Returns a heap table that the caller releases with psx_gpu_crt_lut_free, or null when the
// allocation fails. Null params and modes outside 1..3 give the raw table.
CrtColorLut* psx_gpu_crt_lut_build(const CrtLutParams* params) {
  auto* t = static_cast<CrtColorLut*>(std::malloc(sizeof(CrtColorLut)));
  if (!t) return nullptr;
  const int mode = params ? params->mode : 0;
  if (mode < 1 || mode > 3) {
    for (int i = 0; i < 32768; ++i) {
      int ch[3] = {i & 31, (i >> 5) & 31, (i >> 10) & 31};
      // Repeats the top three bits of the 5-bit channel below it, so the full byte range is
      // reached: 31 gives 248 | 7 = 255 and 16 gives 128 | 4 = 132.
      for (int k = 0; k < 3; ++k) t->rgb[i * 3 + k] = static_cast<uint8_t>((ch[k] << 3) | (ch[k] >> 2));
    }
    t->identity = 1;
    return t;
  }
  const Model& m = kModels[mode];
  double strength = params->strength < 0 ? m.default_strength : params->strength;
  if (strength > 1) strength = 1;
  // The composite model at its default strength 0.25 gets 2.4 + 0.4 * 0.25 = 2.5; a fixed-gamma
  // model ignores strength.
  const double gamma = m.gamma_fixed ? m.gamma_base : m.gamma_base + 0.4 * strength;
  M3 src, dst, dst_inv, conv;
  rgb_to_xyz(m.rx, m.ry, m.gx, m.gy, m.bx, m.by, src);
  if (params->primaries == 1)
    rgb_to_xyz(0.68, 0.32, 0.265, 0.69, 0.15, 0.06, dst);
  else
    rgb_to_xyz(0.64, 0.33, 0.30, 0.60, 0.15, 0.06, dst);
  invert(dst, dst_inv);
  // Source RGB goes to XYZ and from there to output RGB, so the inverse of the output matrix
  // stands on the left.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      conv[r][c] = dst_inv[r][0] * src[0][c] + dst_inv[r][1] * src[1][c] + dst_inv[r][2] * src[2][c];
  double lin[32];
  // A channel has only 32 levels, so the power function runs 32 times here instead of for each
  // table entry.
  for (int c = 0; c < 32; ++c) lin[c] = std::min(1.0, std::pow(c / 31.0, gamma) * m.gain);
  for (int i = 0; i < 32768; ++i) {
    const double l[3] = {lin[i & 31], lin[(i >> 5) & 31], lin[(i >> 10) & 31]};
    for (int k = 0; k < 3; ++k)
      t->rgb[i * 3 + k] = encode(conv[k][0] * l[0] + conv[k][1] * l[1] + conv[k][2] * l[2], m.lift);
  }
  t->identity = 0;
  return t;
}

void psx_gpu_crt_lut_free(CrtColorLut* table) { std::free(table); }

int psx_gpu_crt_lut_is_identity(const CrtColorLut* table) { return table ? table->identity : 0; }

void psx_gpu_crt_lut_lookup(const CrtColorLut* table, uint16_t color, uint8_t* r, uint8_t* g,
                            uint8_t* b) {
  if (!table) return;
  // The mask drops bit 15 of the pixel, which is not part of the colour; with it the index would
  // run past the 32768 entries.
  const uint8_t* e = table->rgb + (color & 0x7FFF) * 3;
  if (r) *r = e[0];
  if (g) *g = e[1];
  if (b) *b = e[2];
}
}
