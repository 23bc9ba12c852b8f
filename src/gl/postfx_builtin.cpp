// The built-in post-processing presets ("bloom", "fxaa", "fxaa_hq") and
// their shader bodies. Each body follows the declarations the pass chain
// generates: `in vec2 v_uv` (0,0 lower left .. 1,1 upper right of the pass
// target), `out vec4 o`, `u_rcp` (1 / target size), `u_size` (target size),
// `u_org` (the target's origin in the window for the last pass) and one
// sampler per input.
#include "gl/postfx_builtin.h"

namespace {

// Edge-directed anti-aliasing on luma. A pixel whose 4-neighbourhood has
// too little contrast is left alone; otherwise the edge through it is
// classified as horizontal or vertical, walked in both directions until its
// ends are found, and the sample point is moved across the edge by the
// larger of the edge-end blend and the sub-pixel blend.
const char* const kFxaa = R"(uniform float u_quality;
const vec3 kLuma = vec3(0.299, 0.587, 0.114);
float fx_luma(vec2 p) { return dot(texture(u_tex, p).rgb, kLuma); }
void main() {
  vec2 uv = v_uv;
  vec4 centre = texture(u_tex, uv);
  float lC = dot(centre.rgb, kLuma);
  float lN = fx_luma(uv + vec2(0.0, u_rcp.y));
  float lS = fx_luma(uv - vec2(0.0, u_rcp.y));
  float lE = fx_luma(uv + vec2(u_rcp.x, 0.0));
  float lW = fx_luma(uv - vec2(u_rcp.x, 0.0));
  float lMax = max(lC, max(max(lN, lS), max(lE, lW)));
  float lMin = min(lC, min(min(lN, lS), min(lE, lW)));
  float range = lMax - lMin;
  bool hq = u_quality > 0.5;
  float floorThr = hq ? 0.0417 : 0.0625;
  if (range < max(floorThr, 0.125 * lMax)) {
    o = centre;
    return;
  }
  float lNE = fx_luma(uv + u_rcp);
  float lSW = fx_luma(uv - u_rcp);
  float lNW = fx_luma(uv + vec2(-u_rcp.x, u_rcp.y));
  float lSE = fx_luma(uv + vec2(u_rcp.x, -u_rcp.y));
  // Variation across rows (a horizontal edge) and across columns.
  float eH = abs(lNW + lSW - 2.0 * lW) + 2.0 * abs(lN + lS - 2.0 * lC) + abs(lNE + lSE - 2.0 * lE);
  float eV = abs(lNW + lNE - 2.0 * lN) + 2.0 * abs(lW + lE - 2.0 * lC) + abs(lSW + lSE - 2.0 * lS);
  bool horizontal = eH >= eV;
  float lNeg = horizontal ? lS : lW;
  float lPos = horizontal ? lN : lE;
  float gNeg = abs(lNeg - lC);
  float gPos = abs(lPos - lC);
  float gradThr = 0.25 * max(gNeg, gPos);
  float stepLen = horizontal ? u_rcp.y : u_rcp.x;
  float localAvg;
  if (gNeg >= gPos) {
    stepLen = -stepLen;
    localAvg = 0.5 * (lNeg + lC);
  } else {
    localAvg = 0.5 * (lPos + lC);
  }
  vec2 onEdge = uv + (horizontal ? vec2(0.0, 0.5 * stepLen) : vec2(0.5 * stepLen, 0.0));
  vec2 along = horizontal ? vec2(u_rcp.x, 0.0) : vec2(0.0, u_rcp.y);
  vec2 p1 = onEdge - along;
  vec2 p2 = onEdge + along;
  float e1 = fx_luma(p1) - localAvg;
  float e2 = fx_luma(p2) - localAvg;
  bool done1 = abs(e1) >= gradThr;
  bool done2 = abs(e2) >= gradThr;
  int steps = hq ? 11 : 7;
  for (int i = 1; i <= 11; ++i) {
    if (i > steps || (done1 && done2)) break;
    float q = i == 1 ? 1.0 : (i <= 4 ? 1.5 : (i <= 7 ? 2.0 : 4.0));
    if (!done1) {
      p1 -= along * q;
      e1 = fx_luma(p1) - localAvg;
      done1 = abs(e1) >= gradThr;
    }
    if (!done2) {
      p2 += along * q;
      e2 = fx_luma(p2) - localAvg;
      done2 = abs(e2) >= gradThr;
    }
  }
  float d1 = horizontal ? uv.x - p1.x : uv.y - p1.y;
  float d2 = horizontal ? p2.x - uv.x : p2.y - uv.y;
  bool nearer1 = d1 < d2;
  float dNear = min(d1, d2);
  float edgeLen = d1 + d2;
  float eNear = nearer1 ? e1 : e2;
  bool centreBelow = lC < localAvg;
  float edgeOff = ((eNear < 0.0) != centreBelow) ? 0.5 - dNear / edgeLen : 0.0;
  float avg = (2.0 * (lN + lS + lE + lW) + (lNE + lNW + lSE + lSW)) / 12.0;
  float s = clamp(abs(avg - lC) / range, 0.0, 1.0);
  s = (3.0 - 2.0 * s) * s * s;
  float subOff = s * s * 0.75;
  float off = max(edgeOff, subOff);
  vec2 at = uv + (horizontal ? vec2(0.0, off * stepLen) : vec2(off * stepLen, 0.0));
  o = vec4(texture(u_tex, at).rgb, 1.0);
}
)";

// Bright pass of bloom over the down-scaled picture: only masked pixels
// glow, with a soft knee around the threshold.
const char* const kBloomBright = R"(uniform float u_thr;
void main() {
  vec2 d = vec2(0.25) / u_size;
  float m = 0.25 * (texture(u_mask, v_uv + vec2(d.x, d.y)).r + texture(u_mask, v_uv + vec2(-d.x, d.y)).r +
                    texture(u_mask, v_uv + vec2(d.x, -d.y)).r + texture(u_mask, v_uv + vec2(-d.x, -d.y)).r);
  vec3 c = texture(u_tex, v_uv).rgb * m;
  float l = max(c.r, max(c.g, c.b));
  const float k = 0.15;
  float s = clamp(l - u_thr + k, 0.0, 2.0 * k);
  s = s * s / (4.0 * k + 0.00001);
  float weight = max(s, l - u_thr) / max(l, 0.0001);
  o = vec4(c * weight, 1.0);
}
)";

// Five-tap Gaussian (nine taps' weights folded onto linear-filtered pairs)
// along u_dir texels.
const char* const kBlur = R"(uniform vec2 u_dir;
void main() {
  vec2 st = u_dir * u_rcp;
  vec3 c = texture(u_tex, v_uv).rgb * 0.2270270;
  c += (texture(u_tex, v_uv + st * 1.3846154).rgb + texture(u_tex, v_uv - st * 1.3846154).rgb) * 0.3162162;
  c += (texture(u_tex, v_uv + st * 3.2307692).rgb + texture(u_tex, v_uv - st * 3.2307692).rgb) * 0.0702703;
  o = vec4(c, 1.0);
}
)";

// The glow over masked window pixels only; the pass blends with screen.
const char* const kBloomComposite = R"(uniform float u_strength;
void main() {
  float m = texelFetch(u_mask, ivec2(gl_FragCoord.xy) - u_org, 0).r;
  if (m < 0.5) discard;
  o = vec4(clamp(texture(u_bloom, v_uv).rgb * u_strength, 0.0, 1.0), 0.0);
}
)";

const char* const kBloomPreset = R"(pfx 1
# Bloom.
# Glow comes only from 3D and additive primitives: the renderer marks them
# in the stencil (the mask), and both the bright pass and the composite
# read the mask, so 2D artwork and text never bleed.
# Generated frames reuse the real frame's bright and blur passes and run
# only the masked composite over their own picture.
# Nothing copies the full-size image: the bright pass reads the image
# already scaled down (source_down) and the composite blends onto the
# window (screen).
pass bright
shader builtin:bloom_bright
input u_tex source_down
input u_mask mask
scale 0.25
format rgba16f
uniform u_thr 0.55
generated reuse
pass h1
shader builtin:blur
input u_tex previous
scale 0.25
format rgba16f
uniform u_dir 1 0
generated reuse
pass v1
shader builtin:blur
input u_tex previous
scale 0.25
format rgba16f
uniform u_dir 0 1
generated reuse
pass h2
shader builtin:blur
input u_tex previous
scale 0.25
format rgba16f
uniform u_dir 2 0
generated reuse
pass v2
shader builtin:blur
input u_tex previous
scale 0.25
format rgba16f
uniform u_dir 0 2
generated reuse
pass h3
shader builtin:blur
input u_tex previous
scale 0.25
format rgba16f
uniform u_dir 3 0
generated reuse
pass v3
shader builtin:blur
input u_tex previous
scale 0.25
format rgba16f
uniform u_dir 0 3
generated reuse
pass composite
shader builtin:bloom_composite
input u_bloom previous
input u_mask mask
format rgba8
uniform u_strength 1.0
blend screen
generated run
)";

const char* const kFxaaPreset = R"(pfx 1
# Edge anti-aliasing over the whole picture.
pass fxaa
shader builtin:fxaa
input u_tex source
uniform u_quality 0
)";

const char* const kFxaaHqPreset = R"(pfx 1
# Edge anti-aliasing with a lower contrast floor and a longer edge search.
pass fxaa
shader builtin:fxaa
input u_tex source
uniform u_quality 1
)";

}  // namespace

const PostfxBuiltinShader kPostfxBuiltinShaders[4] = {
    {"fxaa", kFxaa},
    {"bloom_bright", kBloomBright},
    {"blur", kBlur},
    {"bloom_composite", kBloomComposite},
};

const PostfxBuiltinPreset kPostfxBuiltinPresets[3] = {
    {"bloom", kBloomPreset},
    {"fxaa", kFxaaPreset},
    {"fxaa_hq", kFxaaHqPreset},
};
