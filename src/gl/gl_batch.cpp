// Draw batching: consecutive primitives that share their draw state are
// drawn with one upload and as few draws as their state allows.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "gl/gl_internal.h"
#include "gl/gl_precise.h"
#include "gl/gl_rt.h"
#include "gl/gl_settings.h"
#include "gl/gl_tiles.h"
#include "mods/mod_texbank.h"
#include "gl/gl_wide.h"

namespace glr {
namespace {

// A multiple of three, so a full batch ends on a whole triangle: 8190 vertices are 2730 triangles.
constexpr int kMaxVertices = 8190;
constexpr uint32_t kSiteBatchReset = 123;  // a frame-generation restore empties the batches

// The fields after the vectors are the draw state shared by the primitives held, and they count
// only while the batch is not empty. rec holds one record per three vertices of v, and hrec does
// the same for hv, so each pair must grow together.
struct UntexturedBatch {
  std::vector<GeoVertex> v;
  std::vector<TriRecord> rec;
  // The same primitives for the high-resolution windows (display scale).
  std::vector<GeoVertex> hv;
  std::vector<TriRecord> hrec;
  bool empty() const { return v.empty() && hv.empty(); }
  // Keeps the vectors' capacity and leaves the state fields and lines as they were, so code that
  // clears the batch resets lines on its own.
  void clear() {
    v.clear();
    rec.clear();
    hv.clear();
    hrec.clear();
  }
  int blend = -2, set_mask = 0, depth = 0, bloom = 0, wide = 0;
  bool lines = false;  // a line's pixels are among the vertices
};

// Works like the untextured batch, with the texture sources added to the state that must match.
// filtered is not compared; it gathers over the pushes and has to be reset apart from clear().
struct TexturedBatch {
  std::vector<TexVertex> v;
  std::vector<TriRecord> rec;
  std::vector<TexVertex> hv;
  std::vector<TriRecord> hrec;
  bool empty() const { return v.empty() && hv.empty(); }
  void clear() {
    v.clear();
    rec.clear();
    hv.clear();
    hrec.clear();
  }
  int blend = -2, set_mask = 0, filter = 0, depth = 0, bloom = 0, wide = 0;
  uint32_t window = 0;
  unsigned bank = 0;
  int live_clut = 0;
  GLuint hd = 0;
  bool filtered = false;  // a primitive samples with a filter, LOD or a replacement image
};

// An open-addressed hash table from site number to count. Site 0 marks a free slot.
struct SiteTable {
  uint32_t site[128];
  uint64_t count[128];
};

UntexturedBatch ub;
TexturedBatch tb;

// Index 0 counts flushes of the textured batch, index 1 those of the untextured one.
SiteTable sites[2];
BatchDiag diag;
uint64_t untextured_flushes = 0;
int texwin_batching = 0;

// Adds default records when the caller has none. Without them the records of later primitives
// would line up with the wrong triangles.
void append_records(std::vector<TriRecord>& out, int triangles, const TriRecord* rec) {
  if (rec) {
    out.insert(out.end(), rec, rec + triangles);
  } else {
    out.resize(out.size() + static_cast<size_t>(triangles), TriRecord{});
  }
}

}  // namespace

// The records of one flush, and whether the exact path may read them.
void upload_records(const std::vector<TriRecord>& rec, GLint tris_loc, GLint exact_loc) {
  // One record with a nonzero kind is enough to send the whole list; with none, the upload is
  // skipped and the shader flag is 0.
  bool any = false;
  for (const TriRecord& r : rec)
    if (r.kind != 0.0f) {
      any = true;
      break;
    }
  // Uniform calls act on the program in use, so the caller must already have bound the one these
  // locations belong to.
  gl.glUniform1i(exact_loc, any ? 1 : 0);
  if (!any) return;
  gl.glActiveTexture(GL_TEXTURE3);
  gl.glBindTexture(GL_TEXTURE_2D, g.tri_texture);
  // Each record takes six RGBA texels, laid out in rows of 1024. A full batch of 2730 records
  // needs 16380 texels, and (16380 + 1023) / 1024 gives 16 rows.
  const size_t texels = rec.size() * 6;
  const int rows = static_cast<int>((texels + 1023) / 1024);
  static std::vector<float> staging;
  // The upload reads whole rows, so the end of the last row is padded with zeros; reading straight
  // from rec would run past its data. Being static, the buffer keeps its memory between flushes.
  staging.assign(static_cast<size_t>(rows) * 1024 * 4, 0.0f);
  std::memcpy(staging.data(), rec.data(), rec.size() * sizeof(TriRecord));
  if (rows > 0)
    gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1024, rows, GL_RGBA, GL_FLOAT, staging.data());
  // Unit 3 keeps the record texture for the draw, while unit 0 becomes the active unit again for
  // later binds.
  gl.glActiveTexture(GL_TEXTURE0);
  gl.glUniform1i(tris_loc, 3);
}

// Both flush functions end here after drawing, so the next GL user starts with no program, buffer
// or framebuffer bound and with blending, stencil and scissor tests off.
void leave_clean() {
  gl.glDisable(GL_BLEND);
  gl.glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
  gl.glDisable(GL_STENCIL_TEST);
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glBindVertexArray(0);
  gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
  gl.glUseProgram(0);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void gl_draw_colour_passes(int n, int code, int set_mask, int check_mask, int may_desync);

// While a batch samples with filters, LOD or replacement images, the
// filtered program stands in for the textured one (with its uniforms).
bool filtered_in_place = false;
// The handles and their uniform locations move together, because a location belongs to one
// program. A second call undoes the first, which the scope's destructor relies on.
void swap_textured_programs() {
  std::swap(g.tex_program, g.tex_filtered_program);
  std::swap(g.tex, g.tex_f);
  std::swap(g.tex_tris, g.tex_f_tris);
  std::swap(g.tex_exact, g.tex_f_exact);
  filtered_in_place = !filtered_in_place;
}

// Swaps only if the wanted program is not already in place and remembers having done so, so the
// destructor undoes just its own swap and scopes can nest.
TexturedProgramScope::TexturedProgramScope(bool filtered) : swapped(filtered != filtered_in_place) {
  if (swapped) swap_textured_programs();
}
TexturedProgramScope::~TexturedProgramScope() {
  if (swapped) swap_textured_programs();
}

// Whether a batch of this depth mode runs the bloom mask passes.
bool bloom_runs(int depth_mode) { return g.bloom_strength != 0.0f && depth_mode != 2 && !g.generated_frame; }

// The bloom mask passes into stencil bit 1 (value 2): the clear pass for
// opaque batches that are not all 3D, the mark pass unless the batch is
// opaque with no 3D primitive. Colour writes stay off. True when a pass ran.
bool bloom_mask_passes(GLint bcls, int code, int bloom_mode, int n) {
  // For an opaque batch, mode -1 runs both passes, mode 0 only the clear and mode 1 only the mark.
  // A blended batch (code 0 and up) runs only the mark, whatever the mode.
  const bool clear = code < 0 && bloom_mode != 1;
  const bool mark = !(code < 0 && bloom_mode == 0);
  if (!clear && !mark) return false;
  gl.glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  gl.glDisable(GL_BLEND);
  gl.glEnable(GL_STENCIL_TEST);
  // Restricts stencil writes to value 2, so bit 0, which the mask handling uses, survives these
  // passes. The restriction is still in force on return, and the caller has to put its own state
  // back.
  gl.glStencilMask(2);
  gl.glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  if (clear) {
    gl.glStencilFunc(GL_ALWAYS, 0, 2);
    gl.glUniform1i(bcls, 2);
    gl.glDrawArrays(GL_TRIANGLES, 0, n);
  }
  // Marking comes after clearing, so where both passes touch a pixel the mark stays.
  if (mark) {
    gl.glStencilFunc(GL_ALWAYS, 2, 2);
    gl.glUniform1i(bcls, 1);
    gl.glDrawArrays(GL_TRIANGLES, 0, n);
  }
  gl.glUniform1i(bcls, 0);
  gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  return true;
}

// The passes a textured batch needs for its blend code and mask flags, then
// the bloom mask passes when they run (bloom_mode: -1 both as applicable,
// 0 no 3D primitive, 1 all 3D) with the last colour pass's state put back.
void gl_draw_textured_passes(int n, int code, int set_mask, int check_mask, int may_desync,
                             int bloom_mode, bool bloom) {
  // The bloom passes change the blend, the stencil function and operation, and the stencil write
  // mask. Each branch below therefore repeats the state that the matching branch of
  // gl_draw_colour_passes ended with, and a change to one must be made in the other.
  gl_draw_colour_passes(n, code, set_mask, check_mask, may_desync);
  if (!bloom || !bloom_mask_passes(g.tex.bcls, code, bloom_mode, n)) return;
  if (code < 0) {
    apply_blend(-1, true);
    apply_mask_stencil(set_mask, check_mask);
    if (check_mask) {
      gl.glStencilFunc(GL_EQUAL, 0, 1);
      gl.glStencilOp(GL_KEEP, GL_KEEP, GL_INVERT);
    }
  } else if (code == 4 && !check_mask) {
    apply_blend(4, true);
    gl.glStencilMask(1);
    if (set_mask) {
      gl.glStencilFunc(GL_ALWAYS, 1, 1);
      gl.glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    } else {
      gl.glDisable(GL_STENCIL_TEST);
    }
  } else {
    // Matches the second of the two passes, the blended one. Modes 0 to 3 go through the & 3
    // unchanged.
    apply_blend(code & 3, true);
    gl.glStencilMask(1);
    gl.glStencilFunc(check_mask ? GL_EQUAL : GL_ALWAYS, check_mask ? 0 : 1, 1);
    gl.glStencilOp(GL_KEEP, GL_KEEP, check_mask ? GL_INVERT : GL_REPLACE);
  }
}

void gl_draw_colour_passes(int n, int code, int set_mask, int check_mask, int may_desync) {
  // Codes below 0 are opaque, and the shader gets 0 for them. Depending on code and mask check,
  // the batch is then drawn once, or twice with the texels split by their STP bit.
  gl.glUniform1i(g.tex.semimode, code < 0 ? 0 : code);
  if (code < 0) {
    apply_blend(-1, true);
    apply_mask_stencil(set_mask, check_mask);
    gl.glUniform1i(g.tex.semipass, 0);
    gl.glDrawArrays(GL_TRIANGLES, 0, n);
    if (check_mask) {
      // Pixels written from texels with the STP bit get stencil bit 0.
      gl.glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
      gl.glStencilFunc(GL_EQUAL, 0, 1);
      // The test accepts only pixels whose bit 0 is clear, and inverting sets it, so a later
      // fragment on the same pixel fails the test.
      gl.glStencilOp(GL_KEEP, GL_KEEP, GL_INVERT);
      gl.glUniform1i(g.tex.semipass, 2);
      gl.glDrawArrays(GL_TRIANGLES, 0, n);
      gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    } else if (!set_mask && may_desync) {
      // The draw may have changed mask bits in VRAM without touching the stencil, so the two can
      // no longer be assumed to agree.
      g.stencil_in_sync = 0;
    }
    return;
  }
  if (code == 4 && !check_mask) {
    // Code 4 handles opaque and blended texels in one draw. With set_mask each drawn pixel also
    // gets stencil bit 0; without it the stencil is left alone and marked as out of step.
    apply_blend(4, true);
    if (set_mask) {
      gl.glEnable(GL_STENCIL_TEST);
      gl.glStencilMask(1);
      gl.glStencilFunc(GL_ALWAYS, 1, 1);
      gl.glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    } else {
      gl.glDisable(GL_STENCIL_TEST);
      if (may_desync) g.stencil_in_sync = 0;
    }
    gl.glUniform1i(g.tex.semipass, 0);
    gl.glDrawArrays(GL_TRIANGLES, 0, n);
    return;
  }
  // Texels without the STP bit are opaque, those with it blend.
  apply_blend(-1, true);
  // Two draws are needed here, as the blend state differs between the texel kinds. All opaque
  // texels of the batch land before any blended one, which could reorder overlapping primitives;
  // the batching policy therefore has these codes flushed right after their own push.
  apply_mask_stencil(set_mask, check_mask);
  gl.glUniform1i(g.tex.semipass, 1);
  gl.glDrawArrays(GL_TRIANGLES, 0, n);
  apply_blend(code & 3, true);
  gl.glEnable(GL_STENCIL_TEST);
  gl.glStencilMask(1);
  if (check_mask) {
    gl.glStencilFunc(GL_EQUAL, 0, 1);
    gl.glStencilOp(GL_KEEP, GL_KEEP, GL_INVERT);
  } else {
    // A blended texel carries the STP bit, which is also the mask bit it leaves in VRAM, so bit 0
    // is set for each pixel drawn.
    gl.glStencilFunc(GL_ALWAYS, 1, 1);
    gl.glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  }
  gl.glUniform1i(g.tex.semipass, 2);
  gl.glDrawArrays(GL_TRIANGLES, 0, n);
}

void gl_textured_batch_units(GLuint units[3], bool* filtered) {
  // A mod's texture bank stands in for VRAM (and for the CLUTs unless they
  // come from live VRAM).
  const unsigned bank = glr::tb.bank;
  // Unit 0 supplies the texels, unit 1 the CLUTs and unit 2 the replacement image. With a bank and
  // live_clut set, unit 0 takes the bank while unit 1 stays on VRAM.
  units[0] = bank ? bank : g.vram_raw_texture;
  units[1] = bank && !glr::tb.live_clut ? bank : g.vram_raw_texture;
  units[2] = glr::tb.hd ? glr::tb.hd : g.vram_rgba_texture;
  if (filtered) *filtered = glr::tb.filtered;
}

void gl_bind_units(const GLuint units[3]) {
  // Unit 4: the CLUT rows the primitives loaded.
  gl.glActiveTexture(GL_TEXTURE4);
  gl.glBindTexture(GL_TEXTURE_2D, g.clut_texture);
  // Counts down so that unit 0 is the active one when the loop ends.
  for (int i = 2; i >= 0; --i) {
    gl.glActiveTexture(GL_TEXTURE0 + i);
    gl.glBindTexture(GL_TEXTURE_2D, units[i]);
  }
}

void gl_bind_textured_units(void) {
  GLuint units[3];
  gl_textured_batch_units(units, nullptr);
  gl_bind_units(units);
}

void gl_restore_after_bloom(int blend_code, int set_mask, int check_mask) {
  // Uniforms go to the program in use, so the untextured program must still be bound here.
  gl.glUniform1i(g.geo.bcls, 0);
  gl.glUniform1i(g.geo.badd, 0);
  gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  apply_blend(blend_code, false);
  apply_mask_stencil(set_mask, check_mask);
}

void batches_reset(void) {
  // Pending primitives are dropped without being drawn, and the state fields go back to their
  // defaults. The space is reserved afterwards, since the assignment replaces the vectors.
  ub = UntexturedBatch{};
  tb = TexturedBatch{};
  ub.rec.reserve(kMaxVertices / 3);
  tb.rec.reserve(kMaxVertices / 3);
  ub.v.reserve(kMaxVertices);
  tb.v.reserve(kMaxVertices);
}

void flush_all(uint32_t site) {
  // Each count comes before its flush because an empty batch is not counted. The push functions
  // flush the other batch first, so at most one of the two holds primitives.
  gl_count_flush_site(1, site);
  gl_flush_untextured_batch();
  gl_count_flush_site(0, site);
  gl_flush_textured_batch();
}

// A batch as the wide step takes it (the texture units are the caller's).
template <typename B>
void describe_batch(const B& b, int kind, int bloom, WideBatch* out) {
  out->kind = kind;
  out->n = static_cast<int>(b.v.size());
  // Points into the batch's own vector, so the description is good only until the batch is cleared
  // or grows. An empty stream gives null.
  out->verts = out->n > 0 ? &b.v[0].x : nullptr;
  out->rec = &b.rec;
  out->hn = static_cast<int>(b.hv.size());
  out->hverts = out->hn > 0 ? &b.hv[0].x : nullptr;
  out->hrec = &b.hrec;
  out->blend = b.blend;
  out->set_mask = b.set_mask;
  out->depth = b.depth;
  out->bloom = bloom;
}

void untextured_batch_holds_lines(void) {
  // Meant to follow the push of a line. If that primitive was not kept, the batch is empty and
  // there is nothing to flag.
  if (!ub.empty()) ub.lines = true;
}

namespace {

// The windows' share of a primitive: none outside windowed mode or before
// the first window; hn -1 takes the VRAM target's vertices.
template <typename V>
void windows_share(const V* v, int n, const TriRecord* rec, const V*& hv, int& hn, const TriRecord*& hrec) {
  // A share the caller supplied itself (hn 0 or more) passes through untouched while the windows
  // want the stream. On return hn is not negative, which the size checks in the push functions
  // build on.
  if (!gl_hr_stream_wanted()) {
    hn = 0;
  } else if (hn < 0) {
    hv = v;
    hn = n;
    hrec = rec;
  }
}

}  // namespace

void push_untextured(const GeoVertex* v, int n, int depth_mode, int bloom_mode,
                     const TriRecord* rec, const GeoVertex* hv, int hn, const TriRecord* hrec) {
  windows_share(v, n, rec, hv, hn, hrec);
  if (n <= 0 && hn <= 0) return;
  // Textured primitives already waiting were issued earlier, so they must reach the target before
  // this one.
  if (!tb.empty()) {
    gl_count_flush_site(0, 20);
    gl_flush_textured_batch();
  }
  const int blend = g.semi_enable ? g.semi_mode : -1;
  // The state fields are compared only while the batch holds something, as they are stale
  // otherwise. The limit applies to each stream by itself: 8187 vertices plus 6 makes 8193, so the
  // batch is flushed first.
  if (!ub.empty() &&
      (blend != ub.blend || g.mask_set != ub.set_mask || depth_mode != ub.depth ||
       bloom_mode != ub.bloom || g.wide_class != ub.wide ||
       static_cast<int>(ub.v.size()) + n > kMaxVertices ||
       static_cast<int>(ub.hv.size()) + hn > kMaxVertices)) {
    gl_count_flush_site(1, 21);
    gl_flush_untextured_batch();
  }
  ub.blend = blend;
  ub.set_mask = g.mask_set;
  ub.depth = depth_mode;
  ub.bloom = bloom_mode;
  ub.wide = g.wide_class;
  if (n > 0) {
    ub.v.insert(ub.v.end(), v, v + n);
    append_records(ub.rec, n / 3, rec);
  }
  if (hn > 0) {
    ub.hv.insert(ub.hv.end(), hv, hv + hn);
    append_records(ub.hrec, hn / 3, hrec);
  }
}

void push_textured(const TexVertex* v, int n, int blend_mode, int depth_mode,
                   const TriRecord* rec, const TexVertex* hv, int hn, const TriRecord* hrec) {
  windows_share(v, n, rec, hv, hn, hrec);
  if (n <= 0 && hn <= 0) return;
  if (!ub.empty()) {
    gl_count_flush_site(1, 30);
    gl_flush_untextured_batch();
  }
  const unsigned bank = gl_selected_bank_texture();
  // Without a bank the flag is forced to 0, so it cannot split batches that read VRAM anyway.
  const int live_clut = bank ? gl_selected_bank_live_clut() : 0;
  const uint64_t policy =
      gl_textured_batch_policy(blend_mode, g.mask_check, mod_texbank_applies(bank != 0, g.mask_check, blend_mode));
  // The low 32 bits are the code, reread as signed: 0xFFFFFFFF becomes -1, opaque. Bit 32 says the
  // primitive must be drawn by itself.
  const int code = static_cast<int>(static_cast<uint32_t>(policy));
  const bool alone = (policy >> 32) & 1;
  const int filter = static_cast<int>(n > 0 ? v[0].filter : hv[0].filter);
  if (!tb.empty()) {
    // The first mismatch found gives the reason, which picks both the diagnostic counter and the
    // site: reason 4, a change of wide class, counts as site 35. Filter differences split a batch
    // only under the mask check; window differences also do so while window batching is off.
    int reason = -1;
    if (alone || bank != tb.bank || live_clut != tb.live_clut || g.hd_texture != tb.hd) reason = 0;
    else if (code != tb.blend) reason = 1;
    else if (g.mask_set != tb.set_mask) reason = 2;
    else if (g.mask_check && filter != tb.filter) reason = 3;
    else if (g.wide_class != tb.wide) reason = 4;
    else if (g.texture_window != tb.window && (g.mask_check || !texwin_batching)) reason = 5;
    else if (static_cast<int>(tb.v.size()) + n > kMaxVertices ||
             static_cast<int>(tb.hv.size()) + hn > kMaxVertices)
      reason = 6;
    else if (depth_mode != tb.depth) reason = 7;
    if (reason >= 0) {
      ++diag.reasons[reason];
      gl_count_flush_site(0, 31 + static_cast<uint32_t>(reason));
      gl_flush_textured_batch();
    }
  }
  tb.blend = code;
  tb.set_mask = g.mask_set;
  // When mixed filters or windows are allowed in one batch, these two fields describe the latest
  // primitive pushed.
  tb.filter = filter;
  tb.window = g.texture_window;
  tb.depth = depth_mode;
  tb.wide = g.wide_class;
  tb.bank = bank;
  tb.live_clut = live_clut;
  tb.hd = g.hd_texture;
  // One vertex with a filter or replacement mode in either stream moves the whole batch to the
  // filtered program, until the flush resets the flag.
  for (int i = 0; i < n; ++i)
    if (v[i].filter != 0.0f || v[i].hd_mode != 0.0f) tb.filtered = true;
  for (int i = 0; i < hn; ++i)
    if (hv[i].filter != 0.0f || hv[i].hd_mode != 0.0f) tb.filtered = true;
  if (n > 0) {
    tb.v.insert(tb.v.end(), v, v + n);
    append_records(tb.rec, n / 3, rec);
  }
  if (hn > 0) {
    tb.hv.insert(tb.hv.end(), hv, hv + hn);
    append_records(tb.hrec, hn / 3, hrec);
  }
  // An earlier batch was already flushed as reason 0, so this draws exactly the one primitive and
  // nothing can join it.
  if (alone) {
    gl_count_flush_site(0, 40);
    gl_flush_textured_batch();
  }
}

}  // namespace glr

using glr::g;

void gl_count_flush_site(int table, uint32_t site) {
  if (table < 0 || table > 1 || site == 0) return;
  // Call sites count just before they flush, so a flush with nothing to draw leaves no trace.
  if (table == 0 ? glr::tb.empty() : glr::ub.empty()) return;
  glr::SiteTable& t = glr::sites[table];
  for (uint32_t i = 0; i < 128; ++i) {
    // Probes onward from the low seven bits of the site. Sites 123 and 251 both start at slot 123,
    // so the second to arrive tries 124 next. Once other sites fill all 128 slots, a new site goes
    // uncounted.
    const uint32_t slot = (site + i) & 127;
    if (t.site[slot] == site) {
      ++t.count[slot];
      return;
    }
    if (t.site[slot] == 0) {
      t.site[slot] = site;
      t.count[slot] = 1;
      return;
    }
  }
}

// Entries come out in slot order, not sorted by site or count. Either output array may be null,
// and the return value is the number of entries, at most capacity.
int batch_sites(int table, uint32_t* out_sites, uint64_t* counts, int capacity) {
  if (table < 0 || table > 1) return 0;
  int n = 0;
  const glr::SiteTable& t = glr::sites[table == 1 ? 1 : 0];
  for (int i = 0; i < 128 && n < capacity; ++i) {
    if (t.site[i] == 0) continue;
    if (out_sites) out_sites[n] = t.site[i];
    if (counts) counts[n] = t.count[i];
    ++n;
  }
  return n;
}

uint64_t batch_diag(BatchDiag* out) {
  gl_sync_for_read("batch_diag");
  if (out) *out = glr::diag;
  return glr::diag.flushes;
}

uint64_t gl_untextured_flushes(void) { return glr::untextured_flushes; }

// Keeps the low 16 bits of each value for gl_texture_state to hand back.
void gl_note_texture_state(uint32_t texpage, uint32_t clut_x, uint32_t clut_y) {
  glr::g.texpage = texpage & 0xFFFF;
  glr::g.clut_x = clut_x & 0xFFFF;
  glr::g.clut_y = clut_y & 0xFFFF;
}

void gl_texture_state(uint32_t out[3]) {
  out[0] = glr::g.texpage;
  out[1] = glr::g.clut_x;
  out[2] = glr::g.clut_y;
}

void gl_reset_batches(void) {
  // Primitives still waiting are drawn if GL is ready and dropped otherwise. clear() does not
  // touch lines, hence the separate reset.
  if (glr::g.ready) glr::flush_all(glr::kSiteBatchReset);
  glr::ub.clear();
  glr::tb.clear();
  glr::ub.lines = false;
}

void gl_batch_counts(int* untextured, int* textured) {
  // Adds both streams, so a triangle held for VRAM and for the windows counts as 6.
  if (untextured) *untextured = static_cast<int>(glr::ub.v.size() + glr::ub.hv.size());
  if (textured) *textured = static_cast<int>(glr::tb.v.size() + glr::tb.hv.size());
}

int set_texture_window_batching(int flag) {
  gl_sync_for_read("set_texture_window_batching");
  glr::texwin_batching = flag ? 1 : 0;
  return glr::texwin_batching;
}
int gl_get_texture_window_batching(void) { return glr::texwin_batching; }

// Mode 1 without mask check gives code 4, and bit 32 is set unless a bank stands in. Mode 2 keeps
// code 2 and is drawn alone in either case, and so is any blended mode under the mask check.
uint64_t gl_textured_batch_policy(int blend_mode, int check_mask, int bank_substitution) {
  if (blend_mode < 0) return 0xFFFFFFFFull;
  const int code = (!check_mask && blend_mode != 2) ? 4 : blend_mode;
  const bool substituted =
      bank_substitution && !check_mask && (blend_mode == 0 || blend_mode == 1 || blend_mode == 3);
  return static_cast<uint32_t>(code) | (substituted ? 0ull : (1ull << 32));
}

const char* gl_textured_batching_label(void) { return "LLE"; }

void gl_flush_line_batch(void) {
  // Leaves a batch without lines pending, so callers can ask at any time without breaking up
  // triangle batches.
  if (!glr::ub.lines) return;
  gl_count_flush_site(1, 60);
  gl_flush_untextured_batch();
}

void gl_flush_untextured_batch(void) {
  // Reset before the early return too, as clear() would leave the flag set on an emptied batch.
  glr::ub.lines = false;
  if (glr::ub.empty() || !g.ready) {
    glr::ub.clear();
    return;
  }
  // Must come before the draws, whose stencil test stands for the mask check.
  if (g.mask_check) glr::gl_rebuild_mask_stencil();
  const int n = static_cast<int>(glr::ub.v.size());
  ++glr::untextured_flushes;
  // n is 0 when the batch holds primitives for the windows alone; the VRAM draw is then skipped,
  // but the wide step below still gets the batch.
  if (n > 0) {
    glr::gl_bind_vram_target(true);
    glr::apply_blend(glr::ub.blend, false);
    glr::apply_mask_stencil(glr::ub.set_mask, g.mask_check);
    // Bound ahead of the uniforms and of upload_records, which both write to the program in use.
    gl.glUseProgram(g.geo_program);
    gl.glUniform1i(g.geo.dither, g.dither_mode);
    gl.glBindVertexArray(g.geo_vao);
    gl.glBindBuffer(GL_ARRAY_BUFFER, g.geo_vbo);
    gl.glBufferData(GL_ARRAY_BUFFER, n * sizeof(glr::GeoVertex), glr::ub.v.data(), GL_STREAM_DRAW);
    glr::upload_records(glr::ub.rec, g.geo_tris, g.geo_exact);
    glr::gl_depth_pass_begin(glr::ub.depth, false);
    gl.glDrawArrays(GL_TRIANGLES, 0, n);
    if (glr::bloom_runs(glr::ub.depth)) {
      const int code = glr::ub.blend;
      // Modes 1 and 3 are the two additive ones. The flag goes back to 0 below, whether or not a
      // bloom pass ran.
      gl.glUniform1i(g.geo.badd, code == 1 || code == 3 ? 1 : 0);
      if (glr::bloom_mask_passes(g.geo.bcls, code, glr::ub.bloom, n))
        glr::gl_restore_after_bloom(code, glr::ub.set_mask, g.mask_check);
      gl.glUniform1i(g.geo.badd, 0);
    }
    glr::gl_depth_pass_end(glr::ub.depth, false, n);
  }
  glr::WideBatch wb;
  glr::describe_batch(glr::ub, 2, glr::ub.bloom, &wb);
  // The description points into the batch, so clearing has to wait until this returns.
  glr::gl_wide_batch_drawn(wb);
  glr::ub.clear();
  glr::leave_clean();
}

void gl_flush_textured_batch(void) {
  if (glr::tb.empty() || !g.ready) {
    glr::tb.clear();
    glr::tb.filtered = false;
    return;
  }
  if (g.mask_check) glr::gl_rebuild_mask_stencil();
  const int n = static_cast<int>(glr::tb.v.size());
  ++glr::diag.flushes;
  glr::WideBatch wb;
  // Copies the units and the filtered flag out of the batch, which is why the flag can be reset
  // before anything is drawn.
  glr::gl_textured_batch_units(wb.units, &wb.filtered);
  // Has to exist before g.tex_program or any g.tex location is read. It lasts to the end of the
  // function, so the wide step sees the same program.
  const glr::TexturedProgramScope program(wb.filtered);
  glr::tb.filtered = false;
  if (n > 0) {
    glr::gl_bind_vram_target(true);
    gl.glUseProgram(g.tex_program);
    glr::gl_bind_units(wb.units);
    gl.glUniform1i(g.tex.maskset, glr::tb.set_mask);
    gl.glUniform1i(g.tex.dither, g.dither_mode);
    gl.glBindVertexArray(g.tex_vao);
    gl.glBindBuffer(GL_ARRAY_BUFFER, g.tex_vbo);
    gl.glBufferData(GL_ARRAY_BUFFER, n * sizeof(glr::TexVertex), glr::tb.v.data(), GL_STREAM_DRAW);
    glr::upload_records(glr::tb.rec, g.tex_tris, g.tex_exact);
    glr::gl_depth_pass_begin(glr::tb.depth, true);
    // Bloom mode -1 leaves the choice of passes to the blend code: clear and mark for opaque, mark
    // for blended.
    glr::gl_draw_textured_passes(n, glr::tb.blend, glr::tb.set_mask, g.mask_check, 1, -1,
                                 glr::bloom_runs(glr::tb.depth));
    glr::gl_depth_pass_end(glr::tb.depth, true, n);
  }
  glr::describe_batch(glr::tb, 1, -1, &wb);
  glr::gl_wide_batch_drawn(wb);
  glr::tb.clear();
  glr::leave_clean();
}

// The HD GL texture cache itself is the precise path's (gl_precise_hd.cpp);
// these entries name a replacement by its key and the cache instance that
// owns it.
void clear_hd_texture_cache(void) {
  gl_sync_for_read("clear_hd_texture_cache");
  // A waiting batch may name a cached texture as its replacement image, so it is drawn before the
  // cache is emptied.
  glr::flush_all(120);
  glr::hd_gl_cache_clear(g.ready != 0);
  g.hd_texture = 0;
}

// The owner pointer serves purely as a number that keeps equal keys of different cache instances
// apart; it is not followed here.
int gl_hd_texture_cache_find(uint64_t key, const void* owner, int* width, int* height) {
  return glr::hd_gl_cache_find(key, reinterpret_cast<uintptr_t>(owner), width, height);
}

unsigned gl_hd_texture_cache_use(uint64_t key, const void* owner) {
  return glr::hd_gl_cache_touch(key, reinterpret_cast<uintptr_t>(owner));
}

unsigned gl_hd_texture_cache_put(uint64_t key, const void* owner, const uint8_t* rgba, int width, int height) {
  // Returns 0 for a missing image or an empty size, before any entry stored under the key is
  // dropped.
  if (!g.ready || !rgba || width <= 0 || height <= 0) return 0;
  const uint64_t gen = reinterpret_cast<uintptr_t>(owner);
  glr::hd_gl_cache_drop(key, gen);  // a new image for the key replaces the old one
  return glr::hd_gl_texture_for(key, gen, rgba, width, height, static_cast<size_t>(width) * 4, width, height);
}

uint64_t gl_hd_texture_cache_bytes(void) { return glr::hd_gl_cache_stats().bytes; }
