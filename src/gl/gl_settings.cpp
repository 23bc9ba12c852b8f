// Settings of the OpenGL renderer. They live for the whole run: a value set
// before the pipeline starts is stored and handed to the programs by
// gl_init; a change while it runs flushes the batches first so that queued
// primitives draw with the old value.
#include "gl/gl_settings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "gl/gl_blend.h"
#include "gl/gl_coherence.h"
#include "gl/gl_internal.h"
#include "gl/gl_present.h"
#include "gl/gl_rt.h"
#include "gl/gl_wide.h"
#include "mods/mod_texbank.h"

namespace glr {
namespace {

// The getters answer from this stored copy. Accurate blending, dithering and the texture filter
// are also mirrored in the shared state g, so a setter must write both. The initial values here
// apply until a setter runs.
struct Settings {
  int texture_lod = 0, aniso = 1;
  int accurate = 1, dither = 1;
  int fmv_chroma = 0, d24 = 0, fmv_filter = 0;
  int scanlines = 0;
  float scanline_strength = 0.5f;
  float post_gamma = 1.0f;
  int cpu_auth_dual = 0;
  int hd_mode = 0, hd_pending = 0, frame_gen_reset = 0;
  int ws_ablate = 0;
  GlInterpolation interp{0, 0, 0, 0, 0, 0.0, 0.0, 0.0};
  int fmv_mode = 0;
  int filter = 0;
  uint64_t chroma_presents = 0;
  int transfer_active = 0;
  int openxr_seen = 0;
  uint64_t blend_resets = 0;
  int fitted_num = 4, fitted_den = 3;
  // Texture banks.
  unsigned bank_texture = 0;
  int live_clut = 0;
};

Settings s;
// One GL texture name per 16-bit bank id, 0 meaning not uploaded yet. A filled slot is reused
// without asking mod_texbank_lookup again, and lasts until settings_release deletes it.
unsigned bank_cache[65536];

// Flush sites of the settings entries.
constexpr uint32_t kSiteTextureLod = 100, kSiteAccurate = 101, kSiteDithering = 102, kSiteHdMode = 103;

// The presenter's captures, schedule and cadence go with every reset.
void reset_temporal_blend() {
  ++s.blend_resets;
  present_blend_reset();
}

// Hands the stored configuration to the presenter: capture rate = guest
// rate, its blend mode from the kind flags.
void configure_presenter() {
  // Hold wins over change-adaptive, although the setters derive both flags from one kind and so
  // set at most one: kind 2 gives mode 2, kind 1 gives mode 1, anything else 0.
  const int mode = s.interp.hold ? 2 : (s.interp.change_adaptive ? 1 : 0);
  present_blend_configure(s.interp.enabled != 0, s.interp.guest_rate, s.interp.present_rate, mode);
}

// Sets an integer uniform of each draw program that has it (and of the copy
// program with copy_loc), then binds the program that was bound before again.
void set_uniform_everywhere(GLint Uniforms::*uniform, bool geo, GLint copy_loc, int value) {
  // The member pointer picks the same uniform out of each program's location table. Passing geo as
  // false or copy_loc as -1 leaves that program out.
  GLint bound = 0;
  gl.glGetIntegerv(GL_CURRENT_PROGRAM, &bound);
  const struct {
    GLuint program;
    GLint loc;
  } targets[] = {{g.tex_program, g.tex.*uniform},
                 {g.tex_filtered_program, g.tex_f.*uniform},
                 {g.geo_program, geo ? g.geo.*uniform : -1},
                 {g.copy_program, copy_loc}};
  // glUniform1i writes to the program in use, so each target has to be bound before its value is
  // set. A missing program or a location of -1 is skipped.
  for (const auto& t : targets) {
    if (!t.program || t.loc < 0) continue;
    gl.glUseProgram(t.program);
    gl.glUniform1i(t.loc, value);
  }
  gl.glUseProgram(static_cast<GLuint>(bound));
}

int (*g_profile_requires_gl)(void) = nullptr;

// The CPU-authoritative dual raster stands aside while a netplay title
// profile is engaged that requires the OpenGL renderer.
bool dual_raster_tolerated() { return g_profile_requires_gl && g_profile_requires_gl(); }

// Banks need a ready pipeline with HD mode off. The dual raster also rules them out, unless the
// installed profile query answers non-zero; with no query installed it does not tolerate them.
bool eligible_for_banks() { return g.ready && !s.hd_mode && (!s.cpu_auth_dual || dual_raster_tolerated()); }

}  // namespace

void settings_apply_at_start(void) {
  g.accurate = s.accurate;
  g.dither_mode = s.dither;
  g.filter = s.filter;
}

// The slots are cleared even when glDeleteTextures was not loaded, so no name from the old context
// is handed out later. The selection is dropped too, as it would name a deleted texture.
void settings_release(void) {
  for (unsigned& t : bank_cache) {
    if (t && gl.glDeleteTextures) gl.glDeleteTextures(1, &t);
    t = 0;
  }
  s.bank_texture = 0;
  s.live_clut = 0;
}

}  // namespace glr

using glr::g;
using glr::s;

// Only the anisotropy is a uniform here. The LOD flag reaches the vertices through gl_filter_word,
// so primitives built later pick it up from there.
void texture_lod(int flag, int aniso) {
  gl_sync_for_read("texture_lod");
  aniso = aniso < 2 ? 1 : (aniso > 16 ? 16 : aniso);
  if (g.ready) glr::flush_all(glr::kSiteTextureLod);
  s.texture_lod = flag ? 1 : 0;
  s.aniso = aniso;
  if (g.ready) glr::set_uniform_everywhere(&glr::Uniforms::aniso, false, -1, aniso);
}

void accurate_blending(int flag) {
  gl_sync_for_read("accurate_blending");
  if (g.ready) glr::flush_all(glr::kSiteAccurate);
  s.accurate = flag ? 1 : 0;
  g.accurate = s.accurate;
  if (g.ready) glr::set_uniform_everywhere(&glr::Uniforms::accurate, true, g.copy_accurate, s.accurate);
}

void dithering(int mode) {
  gl_sync_for_read("dithering");
  if (mode != 1 && mode != 2) mode = 0;
  // An unchanged mode returns before the flush, so repeating a setting does not break up the
  // current batch.
  if (mode == s.dither) return;
  if (g.ready) glr::flush_all(glr::kSiteDithering);
  s.dither = mode;
  g.dither_mode = mode;
  if (g.ready) glr::set_uniform_everywhere(&glr::Uniforms::dither, true, -1, mode);
}

int fmv_chroma(int flag) {
  gl_sync_for_read("fmv_chroma");
  s.fmv_chroma = flag ? 1 : 0;
  return s.fmv_chroma;
}

// The host frame sets these two every frame: only a change takes the
// render thread's context.
int present_d24(int flag) {
  const int v = flag ? 1 : 0;
  if (v == s.d24) return v;
  gl_sync_for_read("present_d24");
  s.d24 = v;
  return s.d24;
}

void set_fmv_filter(int filter) {
  // A value out of range keeps the previous filter instead of being clamped, and neither it nor a
  // repeat of the current filter costs a sync.
  if (filter < 0 || filter > 3 || filter == s.fmv_filter) return;
  gl_sync_for_read("set_fmv_filter");
  s.fmv_filter = filter;
}

int set_scanlines(int flag, float strength) {
  gl_sync_for_read("set_scanlines");
  s.scanlines = flag ? 1 : 0;
  s.scanline_strength = strength < 0.0f ? 0.0f : (strength > 1.0f ? 1.0f : strength);
  // Both clamp comparisons are false for NaN, which would therefore pass through the line above
  // unchanged; it is stored as 0 instead.
  if (std::isnan(strength)) s.scanline_strength = 0.0f;
  return s.scanlines;
}

void set_post_gamma(float gamma) {
  gl_sync_for_read("set_post_gamma");
  // This has to come before the clamp: an infinity becomes 1.0 rather than 0.5 or 3.0, and NaN
  // would slip through the comparisons.
  if (!std::isfinite(gamma)) gamma = 1.0f;
  gamma = gamma < 0.5f ? 0.5f : (gamma > 3.0f ? 3.0f : gamma);
  // Snaps near-neutral values to exactly 1.0, so 1.004 becomes 1.0 while 1.01 stays. Done before
  // the equality test, it keeps tiny changes around neutral from invalidating the present.
  if (std::fabs(gamma - 1.0f) <= 0.005f) gamma = 1.0f;
  if (gamma == s.post_gamma) return;
  s.post_gamma = gamma;
  // Every present from here on shows the new gamma: the whole of VRAM is
  // dirty and the presenter forgets what it showed last.
  glr::present_mark_dirty(0, 0, 1023, 511);
  invalidate_present();
}

int set_cpu_auth_dual(int flag) {
  gl_sync_for_read("set_cpu_auth_dual");
  s.cpu_auth_dual = flag ? 1 : 0;
  // The CPU copy is authoritative now: coherence stops reading GL back.
  // Stored before the renderer starts too, so that its first draws know.
  gl_coherence_set_dual_raster(s.cpu_auth_dual);
  return s.cpu_auth_dual;
}

void set_hd_texture_mode(int flag) {
  gl_sync_for_read("set_hd_texture_mode");
  // Each new request replaces a deferred one, so turning the mode off during a transfer also
  // cancels a pending turn-on.
  s.hd_pending = 0;
  const int want = flag ? 1 : 0;
  // Only turning on is deferred while a transfer runs; gl_op_hd_upload calls back here at its end.
  // Turning off takes effect at once.
  if (!s.hd_mode && g.ready && s.transfer_active && want) {
    s.hd_pending = 1;
    return;
  }
  if (want == s.hd_mode) return;
  // Queued draws, uploads and wide work are finished under the old mode before VRAM contents move.
  // Leaving HD mode restages VRAM; entering it reads GL VRAM back into the CPU copy, if there is
  // one.
  if (g.ready) {
    glr::flush_all(glr::kSiteHdMode);
    gl_flush_pending_uploads();
    glr::gl_flush_wide_queue();
    if (!want) {
      restage_vram_after_savestate();
    } else if (g.cpu_vram) {
      gl_read_back_vram(g.cpu_vram);
    }
  }
  s.hd_mode = want;
  gl_coherence_set_hd_mode(want);
  s.frame_gen_reset = 1;
  // select_texture_bank refuses banks in HD mode, so a selection made earlier must not survive the
  // change.
  if (want) {
    s.bank_texture = 0;
    s.live_clut = 0;
  }
}

int set_ws_ablate(int mode) {
  gl_sync_for_read("set_ws_ablate");
  s.ws_ablate = (mode >= 0 && mode <= 3) ? mode : 0;
  return s.ws_ablate;
}

void set_interpolation(int enable, double host_rate, double present_rate, double guest_rate, int kind) {
  gl_sync_for_read("set_interpolation");
  const char* diag = std::getenv("PSX_GL_INTERP_DIAG");
  s.interp.diagnostics = (diag && diag[0] != '0') ? 1 : 0;
  // The host rate stands in when no present rate is given, and the result is never below the guest
  // rate: present 0, host 50 and guest 59.94 give 59.94.
  double rate = present_rate > 0.0 ? present_rate : host_rate;
  if (guest_rate > rate) rate = guest_rate;
  // The comparisons are written so that a NaN rate fails them and disables blending.
  const int enabled = (enable != 0 && rate <= 1000.0 && guest_rate >= 1.0 && guest_rate <= 1000.0) ? 1 : 0;
  // A rate that is not a number never equals the stored one.
  if (enabled != s.interp.enabled || !(guest_rate == s.interp.guest_rate) || !(rate == s.interp.present_rate))
    glr::reset_temporal_blend();
  s.interp.enabled = enabled;
  s.interp.host_rate = host_rate;
  s.interp.present_rate = enabled ? rate : 0.0;
  s.interp.guest_rate = enabled ? guest_rate : 0.0;
  s.interp.change_adaptive = kind == 1 ? 1 : 0;
  s.interp.hold = kind == 2 ? 1 : 0;
  // The presenter reads the stored fields, so it is configured only after all of them are updated.
  glr::configure_presenter();
  if (!enabled) {
    std::printf("tarnwheel: GL temporal frame blending disabled (host %.1f Hz)\n", host_rate);
  } else {
    const char* what = kind == 2   ? "hold, in-between frames from render passes"
                       : kind == 1 ? "change-adaptive blend"
                                   : "linear blend";
    std::printf("tarnwheel: GL temporal frame blending enabled: %.1f presents/s from %.3f guest frames/s on the "
                "render thread (%s; no motion vectors)\n",
                rate, guest_rate, what);
  }
  std::fflush(stdout);
}

int set_interpolation_blend(int kind) {
  // A change of kind reconfigures the presenter but does not count as a temporal reset, unlike a
  // change of rate or source.
  gl_sync_for_read("set_interpolation_blend");
  s.interp.change_adaptive = kind == 1 ? 1 : 0;
  s.interp.hold = kind == 2 ? 1 : 0;
  glr::configure_presenter();
  return s.interp.hold;
}

void set_interpolation_source(int source) {
  gl_sync_for_read("set_interpolation_source");
  const int flip = source == 1 ? 1 : 0;
  if (flip != s.interp.flip_aware) glr::reset_temporal_blend();
  s.interp.flip_aware = flip;
  present_blend_set_flip_source(flip != 0);
  if (flip && s.interp.enabled) {
    std::printf("tarnwheel: GL temporal blending follows guest frame flips (flip-aware source)\n");
    std::fflush(stdout);
  }
}

void gl_set_fmv_mode(int flag) {
  // While the render thread takes the GL work the presenter's state is its
  // own: the flag travels through the ring (opcode 30).
  if (gl_enqueue_fmv_mode(flag)) return;
  // Reached only when the flag was not queued. The temporal state is reset on a real change, while
  // the presenter is told the value on each call.
  const int v = flag ? 1 : 0;
  if (v != s.fmv_mode) glr::reset_temporal_blend();
  s.fmv_mode = v;
  present_blend_set_suppressed(v != 0);
}

int select_texture_bank(uint32_t id) {
  gl_sync_for_read("select_texture_bank");
  // Cleared before any early return, so a plain selection always ends with live CLUTs off. A
  // return of 0 leaves bank_texture as it was.
  s.live_clut = 0;
  // Only the low 16 bits count: 0x10005 selects bank 5, and 0x10000 deselects like 0.
  id &= 0xFFFF;
  if (id == 0) {
    s.bank_texture = 0;
    return 1;
  }
  if (!glr::eligible_for_banks()) return 0;
  if (!glr::bank_cache[id]) {
    uint32_t bw = 0, bh = 0;
    const uint16_t* px = mod_texbank_lookup(id, &bw, &bh);
    if (!px || bw == 0 || bh == 0) return 0;
    const int w = static_cast<int>(bw), h = static_cast<int>(bh);
    // Empties the GL error queue so that the glGetError check below reports only this upload.
    glr::drain_errors();
    gl.glActiveTexture(GL_TEXTURE0);
    GLuint t = glr::gl_create_texture_2d(GL_R16UI, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT);
    GLint alignment = 4, row_length = 0;
    gl.glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    gl.glGetIntegerv(GL_UNPACK_ROW_LENGTH, &row_length);
    // Rows are tightly packed 16-bit texels. A row of 3 texels takes 6 bytes, but an alignment of
    // 4 would make GL step 8 and skew the image. The caller's unpack state is put back after the
    // upload.
    gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, px);
    gl.glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, row_length);
    gl.glBindTexture(GL_TEXTURE_2D, 0);
    // On failure the slot stays 0, so the next selection of this id tries the upload again.
    if (gl.glGetError() != GL_NO_ERROR) {
      gl.glDeleteTextures(1, &t);
      glr::bank_cache[id] = 0;
      glr::drain_errors();
      return 0;
    }
    glr::bank_cache[id] = t;
  }
  s.bank_texture = glr::bank_cache[id];
  return 1;
}

int select_texture_bank_live_clut(uint32_t id) {
  gl_sync_for_read("select_texture_bank_live_clut");
  if (!select_texture_bank(id)) return 0;
  // Set after the selection because select_texture_bank clears the flag. Id 0 succeeds as a
  // deselect and leaves it off.
  if ((id & 0xFFFF) != 0) s.live_clut = 1;
  return 1;
}

int gl_get_texture_lod(void) { return s.texture_lod; }
int gl_get_aniso(void) { return s.aniso; }
int gl_get_accurate_blending(void) { return s.accurate; }
int gl_get_dithering(void) { return s.dither; }
int gl_get_fmv_chroma(void) { return s.fmv_chroma; }
int gl_get_present_d24(void) { return s.d24; }
int gl_get_fmv_filter(void) { return s.fmv_filter; }
int gl_get_cpu_auth_dual(void) { return s.cpu_auth_dual; }
int gl_get_ws_ablate(void) { return s.ws_ablate; }
int gl_get_scanlines(float* strength) {
  if (strength) *strength = s.scanline_strength;
  return s.scanlines;
}
float gl_get_post_gamma(void) { return s.post_gamma; }
int gl_get_hd_texture_mode(void) { return s.hd_mode; }
int gl_get_hd_upload_active(void) { return s.transfer_active; }
int gl_get_hd_mode_pending(void) { return s.hd_pending; }
int gl_take_frame_gen_reset(void) {
  const int v = s.frame_gen_reset;
  s.frame_gen_reset = 0;
  return v;
}
int gl_get_fmv_mode(void) { return s.fmv_mode; }
uint64_t fmv_chroma_stats(void) {
  // Unlike the plain getters above, this one syncs before reading its counter.
  gl_sync_for_read("fmv_chroma_stats");
  return s.chroma_presents;
}
void gl_count_fmv_chroma_present(void) { ++s.chroma_presents; }
GlInterpolation gl_get_interpolation(void) { return s.interp; }
uint64_t gl_temporal_blend_resets(void) { return s.blend_resets; }

int gl_temporal_blend_allowed(void) {
  if (!g.context || !s.interp.enabled) return 0;
  // No OpenXR runtime is part of this program: a session never runs.
  const int openxr = 0;
  if (openxr != s.openxr_seen) {
    s.openxr_seen = openxr;
    glr::reset_temporal_blend();
  }
  return !openxr && !s.fmv_mode ? 1 : 0;
}

int gl_fit_wide_aspect(int width, int num, int den) {
  if (g.gpu_limit <= 0 || !g.ready) return 0;
  // The allocated surface can be larger than the drawing scale needs, so the larger scale decides
  // what fits.
  int scale = std::max(g.display_scale, g.allocation_scale);
  if (scale < 1) scale = 1;
  // The limit in unscaled VRAM pixels: 4096 at scale 8 gives 512. Less than 512 pixels of room
  // collapses to 1, which makes practically any width fail and fall back to 4:3.
  const int limit = g.gpu_limit < scale * 512 ? 1 : g.gpu_limit / scale;
  if (num <= 0 || den <= 0 || width <= 0) return 0;
  // Aspects up to 4:3 need no extra width. Wider ones add a margin on both sides, rounded to the
  // nearest pixel: 320 at 16:9 gives 53 per side, so 426.
  int64_t needed = width;
  if (4LL * den < 3LL * num)
    needed = width + 2 * ((4LL * den + static_cast<int64_t>(width) * (3LL * num - 4LL * den)) / (8LL * den));
  if (needed <= limit) return 0;
  if (width < limit - 1) {
    // Solves the width formula for the aspect that fills limit - 1. Width 384 with limit 512 gives
    // 2044:1152, reduced to 511:288. Its margin of 63.5 rounds up to 64, giving exactly 512; the
    // spare pixel absorbs that rounding.
    const int64_t a = static_cast<int64_t>(limit - 1) * 4, b = static_cast<int64_t>(width) * 3;
    const int64_t d = std::gcd(a, b);
    s.fitted_num = static_cast<int>(a / d);
    s.fitted_den = static_cast<int>(b / d);
  } else {
    s.fitted_num = 4;
    s.fitted_den = 3;
  }
  return 1;
}

// Gives the aspect from the last gl_fit_wide_aspect call that returned 1, or 4:3 before that.
// Either pointer may be null.
void gl_fitted_wide_aspect(int* num, int* den) {
  if (num) *num = s.fitted_num;
  if (den) *den = s.fitted_den;
}

int renderer_texture_filter_max(int renderer_type) { return renderer_type == 0 ? 1 : 3; }

int renderer_clamp_texture_filter(int renderer_type, int mode) {
  const int max = renderer_texture_filter_max(renderer_type);
  if (mode >= 0 && mode <= max) return mode;
  // A negative mode becomes 0 and one above the range becomes the maximum: mode 3 on the software
  // renderer gives 1.
  const int used = mode < 0 ? 0 : max;
  const char* name = renderer_type == 0 ? "software" : (renderer_type == 2 ? "vulkan" : "opengl");
  std::fprintf(stderr, "tarnwheel: texture filter %d is outside what the %s renderer takes (0..%d); using %d\n", mode,
               name, max, used);
  return used;
}

void gl_op_set_texture_filter(int32_t mode) {
  // Queued primitives carry their own sampling word: nothing to flush.
  const int m = renderer_clamp_texture_filter(1, mode);
  s.filter = m;
  g.filter = m;
}

int32_t gl_op_get_texture_filter(void) { return s.filter; }

// The filter is at most 3, so it never overlaps the LOD bit: edge-directed with LOD is 19.
int gl_filter_word(void) { return s.filter | (s.texture_lod ? 16 : 0); }

unsigned gl_selected_bank_texture(void) { return s.bank_texture; }
int gl_selected_bank_live_clut(void) { return s.live_clut; }

void gl_op_hd_upload(int32_t flag) {
  // Must be stored before the deferred request is applied; with the transfer still marked active,
  // set_hd_texture_mode would only defer it again.
  s.transfer_active = flag ? 1 : 0;
  if (!flag && s.hd_pending) set_hd_texture_mode(1);
}

void gl_set_netplay_profile_query(int (*requires_gl)(void)) { glr::g_profile_requires_gl = requires_gl; }

int gl_dual_raster_tolerated(void) { return glr::dual_raster_tolerated() ? 1 : 0; }
