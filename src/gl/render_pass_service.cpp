// The GL render-pass service (see render_pass_service.h): availability,
// begin and end of ordinary passes and local views, the backup set, the
// generations of in-between images and their presents, and the guard's
// journal as the restore undoes it.
#include "gl/render_pass_service.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/sched.h"
#include "gl/gl_blend.h"
#include "gl/gl_coherence.h"
#include "gl/gl_coherence_internal.h"
#include "gl/gl_diag.h"
#include "gl/gl_internal.h"
#include "gl/gl_passes_internal.h"
#include "gl/gl_present.h"
#include "gl/gl_present_wide.h"
#include "gl/gl_rt.h"
#include "diag/diag.h"
#include <filesystem>
#include "gl/gl_settings.h"
#include "gl/gl_wide.h"
#include "gl/passes/pass_journal.h"
#include "gl/passes/pass_plan.h"
#include "gl/pacing.h"
#include "gpu/gpu.h"
#include "platform/atomic_file.h"
#include "util/png.h"

using glr::g;

namespace {

// All that restore() needs to put the pass rectangle back: scaled colour and stencil, raw words,
// the wide surface, the CPU words and the coherence state. backup_matches compares key to decide
// whether the next pass may use the same copy again.
struct Backup {
  glp::Target hr, raw;
  // The wide side surface of the pass's origin (whole surface width, the
  // pass rows) and the surface it came from (0 none).
  glp::Target wide;
  GLuint wide_from = 0;
  int wide_scale = 0, wide_w = 0;
  std::vector<uint16_t> cpu;
  glr::Coherence coh;
  int native[4] = {1, 1, 0, 0};
  int key[6] = {-1, -1, -1, -1, -1, -1};  // x, y, w, h, scale, wide surface
  // Set only by a full restore, when VRAM and backup are known to agree; take_backup clears it and
  // a kept local view leaves it 0.
  int valid = 0;
};

// The first created entries of tex are live and all share the size w x h. They outlive the
// PassGeneration record, so a new capture of the same size reuses them.
struct GenTextures {
  GLuint tex[kPassGenerationImages] = {};
  uint32_t created = 0;
  int w = 0, h = 0;
};

struct Service {
  RenderPassState rp;
  PassJournal journal;
  // Read from the environment on first use by forced_refusal, unless pass_force_refuse has set it
  // before.
  int forced = -1;  // -1 unread
  int flip_shown = 0;
  int verify = -1;  // the last restore matched: 1, 0; -1 none yet
  RenderPassGlDiag diag{};
  char dump_folder[400] = "";
  int32_t dump_count = 0;
  uint64_t dumps_written = 0;  // since the dump was armed
  PassCostTracker tracker;
  // The capture size the tracker's samples were taken at; samples of another size say nothing
  // about the present cost.
  int32_t tracker_w = 0, tracker_h = 0;
  double pass_ticks = 0;  // since the last plan
  PassAdmission admission{};
  uint64_t cost_rewarms = 0;
  uint64_t journaled = 0, backups_reused = 0, kept_local = 0, tiles_marked = 0;
  uint64_t textures_created = 0, textures_at_begin = 0;
  Backup backup;
  PassGeneration gen[kPassGenerations] = {};
  GenTextures gtex[kPassGenerations];
  // The generation that passes are adding images to. It differs from shown, the promoted one that
  // presents read from; choose_generation keeps a capture off the shown slot.
  int current = 1;
  int shown = -1;
  uint64_t sequence = 0;
  GLuint copy_fbo = 0;
  // Verification of the open pass.
  uint8_t* rb_rgba[2] = {};
  // Slot 0 of each pair holds the read-back at begin and slot 1 the one after the restore;
  // restore() compares the two.
  size_t rb_rgba_cap[2] = {};
  uint16_t* rb_words[2] = {};
  size_t rb_words_cap[2] = {};
  int rb_ok = 0;
  uint64_t cpu_hash = 0;
  PassPresentDiag present{};
  PassPresentSchedule schedule{};
};
Service s;

// Code outside sees only s.rp, through render_pass_state. Each change of the journal must be
// followed by this call, or the guard would judge writes by outdated saved rectangles.
void mirror_journal() {
  s.rp.saved = s.journal.count;
  for (int i = 0; i < kPassJournalEntries; ++i) {
    s.rp.saved_pixels[i] = s.journal.pixels[i];
    s.rp.saved_rect[i][0] = s.journal.x[i];
    s.rp.saved_rect[i][1] = s.journal.y[i];
    s.rp.saved_rect[i][2] = s.journal.w[i];
    s.rp.saved_rect[i][3] = s.journal.h[i];
  }
}

// Reads the environment once. A non-empty value that does not start with '0' refuses, so "1" and
// "yes" do and "0" does not.
int forced_refusal() {
  if (s.forced < 0) {
    const char* text = std::getenv("PSX_RENDER_PASS_REFUSE");
    s.forced = text && text[0] && text[0] != '0' ? 1 : 0;
    if (s.forced)
      std::fprintf(stdout, "tarnwheel: render passes refused by the backend (PSX_RENDER_PASS_REFUSE, debug)\n");
  }
  return s.forced;
}

// PSX_RENDER_PASS_VERIFY as the executor read it.
bool verify_on() { return render_pass_verify_enabled() != 0; }

// The CPU copy rules VRAM (HD textures, the dual raster, 24-bit display).
bool cpu_copy_authoritative() { return g.ready && !gl_vram_authoritative(); }

void capture_size(int* w, int* h) { present_blend_capture_size(w, h); }

// The order of the tests decides the answer: what cannot work at all is reported first, then what
// is refused by mode, and last the wait for a first blend capture, which passes by itself.
// forced_refusal runs first because the second test reads s.forced directly.
int32_t ordinary_status() {
  forced_refusal();
  const GlInterpolation in = gl_get_interpolation();
  if (!g.context || !g.ready || !in.enabled || gl_get_fmv_mode() || !in.flip_aware || !(in.guest_rate > 0))
    return RENDER_PASS_GL_UNABLE;
  if (gl_get_hd_texture_mode() || (cpu_copy_authoritative() && !render_pass_netplay_allowed()) || s.forced ||
      g.windowed)
    return RENDER_PASS_GL_REFUSED;
  if (present_blend_stats().captures == 0) return RENDER_PASS_BUSY;
  return RENDER_PASS_AVAILABLE;
}

int32_t status_of(int type) {
  if (type == 0) return ordinary_status();
  if (type == 2) return local_view_status();
  return stereo_unavailable();
}

// ---- GL helpers --------------------------------------------------------------------

void blit(GLuint from, GLuint to, int sx, int sy, int w, int h, int dx, int dy, GLbitfield what) {
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, from);
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, to);
  // Source and destination have the same size, so nothing is filtered; GL also demands GL_NEAREST
  // when stencil is copied. The scissor test clips blits, which is why callers that write to wide
  // surfaces switch it off first.
  gl.glBlitFramebuffer(sx, sy, sx + w, sy + h, dx, dy, dx + w, dy + h, what, GL_NEAREST);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Queued drawing and uploads are not yet in the framebuffers. Every backup, generation copy and
// restore of a pass has this call before it; otherwise late draws would land on the wrong side of
// the copy.
void flush_everything() {
  gl_flush_untextured_batch();
  gl_flush_textured_batch();
  gl_flush_pending_uploads();
  glr::gl_flush_wide_queue();
  glr::sync_native();
}

uint64_t cpu_vram_hash() {
  uint64_t h = 0x14650FB0739D0383ull;
  if (!g.cpu_vram) return h;
  // 0x20000 steps of four 16-bit words cover 524288 words, the whole 1024 x 512 VRAM. Hashing all
  // of it lets the verification notice a stray CPU write outside the pass rectangle too.
  for (int i = 0; i < 0x20000; ++i) {
    uint64_t word = 0;
    for (int k = 0; k < 4; ++k) word |= uint64_t(g.cpu_vram[i * 4 + k]) << (16 * k);
    h ^= word;
    h *= 0x100000001B3ull;
  }
  return h;
}

// ---- Wide side surfaces --------------------------------------------------------------

// The present shows the native-wide surface (the blend captured it).
int source_path() { return present_blend_capture_wide() == 1 ? 1 : 0; }

struct WideSurface {
  int slot = -1;
  GLuint fbo = 0;
  int scale = 0;
};
// The wide side surface whose origin is x (slot -1 when none).
WideSurface wide_surface_at(int x) {
  WideSurface ws;
  if (glr::gl_wide_width() <= 0) return ws;
  const int slot = glr::gl_wide_slot_of_key(x);
  GLuint fbo = 0;
  int scale = 0;
  // Each way to fail returns the untouched default, so callers need to test only slot, or compare
  // fbo with 0.
  if (slot < 0 || !glr::gl_wide_slot_surface(slot, &fbo, nullptr, nullptr, &scale, nullptr) || !fbo || scale <= 0)
    return ws;
  ws.slot = slot, ws.fbo = fbo, ws.scale = scale;
  return ws;
}

// ---- Generations -------------------------------------------------------------------

void delete_generation_textures(GenTextures& t) {
  if (gl.glDeleteTextures)
    for (uint32_t i = 0; i < t.created; ++i)
      if (t.tex[i]) gl.glDeleteTextures(1, &t.tex[i]);
  // Resets the count, the size and the names together, so a deleted texture name cannot be handed
  // out again.
  t = GenTextures{};
}

// Makes sure that generation gen has at least n textures of the given size. It only adds: existing
// textures stay, unless the size changed, which deletes them all. On failure it returns 0 with the
// cause in s.diag, and textures made before the failing one remain.
int gl_generation_reserve(int gen, uint32_t n, int width, int height) {
  if (n > uint32_t(kPassGenerationImages) || n > pass_generation_slots(width, height)) {
    s.diag.resource = "generation_slot_cap";
    return 0;
  }
  GenTextures& t = s.gtex[gen];
  if (t.w != width || t.h != height) {
    delete_generation_textures(t);
    t.w = width;
    t.h = height;
  }
  while (t.created < n) {
    s.diag.resource = "generation_texture";
    // Clears older GL errors, so that the glGetError below speaks of this texture alone.
    glr::drain_errors();
    const GLuint tex = glr::gl_create_texture_2d(GL_RGBA8, width, height, GL_RGBA, GL_UNSIGNED_BYTE);
    gl.glBindTexture(GL_TEXTURE_2D, 0);
    ++s.textures_created;
    const GLenum err = gl.glGetError();
    if (!tex || err != GL_NO_ERROR) {
      s.diag.gl_error = err;
      if (tex) gl.glDeleteTextures(1, &tex);
      return 0;
    }
    t.tex[t.created++] = tex;
  }
  return 1;
}

// Copies the scaled area of a record into a texture of the record's size.
void gl_generation_copy(GLuint texture, const PassGeneration& r) {
  if (!texture) return;
  const int sc = g.scale;
  WideSurface ws;
  if (r.wide) {
    ws = wide_surface_at(r.src_x);
    // The wide surface may have gone since the record was made; the texture then keeps what it
    // had.
    if (ws.slot < 0) return;
  }
  if (!s.copy_fbo) gl.glGenFramebuffers(1, &s.copy_fbo);
  // One framebuffer serves all copies; the texture is attached anew each time.
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s.copy_fbo);
  gl.glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  if (!r.wide) {
    blit(g.vram_target_fbo, s.copy_fbo, r.src_x * sc, r.src_y * sc, r.width * sc, r.height * sc, 0, 0,
         GL_COLOR_BUFFER_BIT);
    return;
  }
  const int e = glr::gl_wide_width(), m = glr::gl_wide_margin(), ss = ws.scale;
  // The rows are clamped to the 512 lines of VRAM before they are scaled, so the blit cannot read
  // above or below the surface.
  const int y0 = std::clamp(r.src_y, 0, 512), y1 = std::clamp(r.src_y + r.height, 0, 512);
  if (y1 <= y0) return;
  // Fast native-wide leaves the centre undrawn: it is VRAM's columns.
  if (gl_get_wide_fast() && gl_rt_local_viewport_width() <= 0 && !gl_rt_background_tags_active()) {
    // The margins lie on both sides of the VRAM columns: with e = 428 and m = 54 the centre is 320
    // columns wide and starts at column 54.
    const int centre = e - 2 * m;
    if (centre > 0) {
      gl.glDisable(GL_SCISSOR_TEST);
      blit(g.vram_target_fbo, ws.fbo, r.src_x * sc, y0 * sc, centre * sc, (y1 - y0) * sc, m * ss, y0 * ss,
           GL_COLOR_BUFFER_BIT);
      // Columns just filled from VRAM now hold an image, so they are recorded as drawn like any
      // other part of the surface.
      glr::gl_wide_mark_drawn_rect(ws.slot, m, y0, m + centre, y1);
    }
  }
  blit(ws.fbo, s.copy_fbo, 0, y0 * ss, e * ss, (y1 - y0) * ss, 0, 0, GL_COLOR_BUFFER_BIT);
}

// ---- Backups -----------------------------------------------------------------------

bool take_backup(int x, int y, int w, int h) {
  Backup& b = s.backup;
  const int sc = g.scale;
  // Cleared before anything is overwritten: if a later step fails, the half-filled backup cannot
  // be taken for a reusable one.
  b.valid = 0;
  s.diag.resource = "backup_hr";
  if (!glp::target_ensure(b.hr, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, w * sc, h * sc, true, &s.diag,
                          &s.textures_created))
    return false;
  s.diag.resource = "backup_raw";
  if (!glp::target_ensure(b.raw, GL_R16UI, GL_RED_INTEGER, GL_UNSIGNED_SHORT, w, h, false, &s.diag,
                          &s.textures_created))
    return false;
  // Stencil is copied along with colour, because a pass changes both and a restore of colour alone
  // would leave the pass's stencil behind.
  blit(g.vram_target_fbo, b.hr.fbo, x * sc, y * sc, w * sc, h * sc, 0, 0,
       GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  blit(g.vram_raw_fbo, b.raw.fbo, x, y, w, h, 0, 0, GL_COLOR_BUFFER_BIT);
  // The wide surface of the pass's origin: what the pass draws there too.
  const WideSurface ws = wide_surface_at(x);
  // 0 tells restore() to leave the wide surfaces alone; it is replaced only after the wide copy
  // has been made.
  b.wide_from = 0;
  if (ws.slot >= 0) {
    const int e = glr::gl_wide_width(), ss = ws.scale;
    s.diag.resource = "backup_wide";
    s.diag.wide = 1;
    if (!glp::target_ensure(b.wide, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, e * ss, h * ss, true, &s.diag,
                            &s.textures_created))
      return false;
    gl.glDisable(GL_SCISSOR_TEST);
    blit(ws.fbo, b.wide.fbo, 0, y * ss, e * ss, h * ss, 0, 0, GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    b.wide_from = ws.fbo;
    b.wide_scale = ss;
    b.wide_w = e;
  }
  s.diag.resource = "backup_cpu";
  // The CPU rows are packed without gaps, while VRAM has a stride of 1024 words: row 2 of a 320
  // wide pass starts at word 640 here.
  b.cpu.resize(size_t(w) * h);
  if (g.cpu_vram)
    for (int row = 0; row < h; ++row)
      std::memcpy(&b.cpu[size_t(row) * w], &g.cpu_vram[(y + row) * 1024 + x], size_t(w) * 2);
  b.coh = glr::coh;
  b.native[0] = g.native_x0, b.native[1] = g.native_y0, b.native[2] = g.native_x1, b.native[3] = g.native_y1;
  // The scale and the wide framebuffer are part of the key, since a change of either makes the
  // stored images useless even for the same rectangle.
  b.key[0] = x, b.key[1] = y, b.key[2] = w, b.key[3] = h, b.key[4] = sc, b.key[5] = int(b.wide_from);
  // While the steps run, resource names the one in progress, which begin_common uses as the
  // refusal reason. Success clears it.
  s.diag.resource = nullptr;
  return true;
}

// Says only that the backup was made for the same rectangle, scale and wide surface. It cannot
// tell whether VRAM changed since the last pass; the caller vouches for that with its reuse flag.
bool backup_matches(int x, int y, int w, int h) {
  const Backup& b = s.backup;
  return b.valid && b.key[0] == x && b.key[1] == y && b.key[2] == w && b.key[3] == h && b.key[4] == g.scale &&
         b.key[5] == int(wide_surface_at(x).fbo);
}

bool read_back(int slot) {
  return gl_read_back_pass_rect(&s.rb_rgba[slot], &s.rb_rgba_cap[slot], &s.rb_words[slot], &s.rb_words_cap[slot]);
}

// Undoes the open pass and closes it. With keep_display, used for local views, the drawn colour
// stays on the scaled and wide surfaces, while stencil, raw words, CPU words and coherence state
// go back to what they were before the pass.
void restore(bool keep_display) {
  const int x = s.rp.x, y = s.rp.y, w = s.rp.w, h = s.rp.h, sc = g.scale;
  // 1. The journal, newest first.
  for (int i = s.journal.count - 1; i >= 0; --i)
    gl_render_pass_restore_saved(i, s.journal.x[i], s.journal.y[i], s.journal.w[i], s.journal.h[i]);
  // The CPU side of the journal is undone before the count is cleared, as both loops over the
  // saved rectangles depend on it.
  if (g.cpu_vram) pass_journal_restore(&s.journal, g.cpu_vram, 1024);
  s.journal.count = 0;
  // 2. The rectangle.
  Backup& b = s.backup;
  blit(b.hr.fbo, g.vram_target_fbo, 0, 0, w * sc, h * sc, x * sc, y * sc,
       keep_display ? GLbitfield(GL_STENCIL_BUFFER_BIT) : GLbitfield(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT));
  blit(b.raw.fbo, g.vram_raw_fbo, 0, 0, w, h, x, y, GL_COLOR_BUFFER_BIT);
  // 3. The wide surface, when it is still the one backed up.
  if (b.wide_from) {
    const WideSurface ws = wide_surface_at(x);
    const int e = glr::gl_wide_width(), ss = ws.scale;
    // Surface, scale and width must all be as they were at begin. If the wide setup changed during
    // the pass, the copy no longer fits and this step is skipped.
    if (ws.fbo == b.wide_from && ss == b.wide_scale && e == b.wide_w) {
      gl.glDisable(GL_SCISSOR_TEST);
      blit(b.wide.fbo, ws.fbo, 0, 0, e * ss, h * ss, 0, y * ss,
           keep_display ? GLbitfield(GL_STENCIL_BUFFER_BIT)
                        : GLbitfield(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT));
      glr::gl_wide_mark_drawn_rect(ws.slot, 0, y, e, y + h);
    }
  }
  // 4. The CPU copy and the bookkeeping.
  if (g.cpu_vram && b.cpu.size() >= size_t(w) * h)
    for (int row = 0; row < h; ++row)
      std::memcpy(&g.cpu_vram[(y + row) * 1024 + x], &b.cpu[size_t(row) * w], size_t(w) * 2);
  // Goes back together with the pixels: the coherence state describes which copy of VRAM is
  // current, and the state left by the pass would no longer be true.
  glr::coh = b.coh;
  g.native_x0 = b.native[0], g.native_y0 = b.native[1], g.native_x1 = b.native[2], g.native_y1 = b.native[3];
  // 5.
  s.rp.active = 0;
  s.rp.local = 0;
  mirror_journal();
  // After a full restore VRAM equals the backup, so the next pass on the same rectangle can skip
  // the copy. After a kept view the colour on screen differs from it.
  b.valid = keep_display ? 0 : 1;
  // 6.
  if (keep_display) {
    // The arguments are the first and last pixel, both inclusive: x = 0 and w = 320 mark columns 0
    // to 319. The display must be told, because the colour changed without an ordinary draw.
    glr::present_mark_dirty(std::min(x, 1023), std::min(y, 511), std::min(x + w, 1024) - 1,
                            std::min(y + h, 512) - 1);
    ++s.tiles_marked;
    // A kept view differs from its backup on purpose, so it counts as matched without a
    // comparison.
    s.verify = 1;
  } else if (verify_on()) {
    // Without a good read-back from begin there is nothing to compare with, which is reported as a
    // mismatch and not as unknown.
    if (!s.rb_ok || !read_back(1)) {
      s.verify = 0;
    } else {
      // Four bytes per scaled pixel: 320 x 240 at scale 2 gives 1228800 bytes of colour, against
      // 76800 words of raw VRAM.
      const size_t colour = size_t(w) * h * 4 * sc * sc, words = size_t(w) * h;
      s.verify = std::memcmp(s.rb_rgba[0], s.rb_rgba[1], colour) == 0 &&
                         std::memcmp(s.rb_words[0], s.rb_words[1], words * 2) == 0 && cpu_vram_hash() == s.cpu_hash
                     ? 1
                     : 0;
    }
  }
}

// The current generation, chosen for a capture.
int choose_generation() {
  // Takes an empty slot when there is one. Otherwise the loop below gives up the oldest generation
  // by sequence, whose images are the least likely to be needed. The shown one is skipped in both
  // loops, since presents still read its textures.
  for (int i = 0; i < kPassGenerations; ++i)
    if (i != s.shown && !s.gen[i].valid) return i;
  int best = -1;
  for (int i = 0; i < kPassGenerations; ++i)
    if (i != s.shown && s.gen[i].valid && (best < 0 || s.gen[i].sequence < s.gen[best].sequence)) best = i;
  return best < 0 ? s.current : best;
}

// Notes the reason and gives the 0 that begin_common returns, so each refusal is a single
// statement.
int32_t refuse(const char* reason) {
  s.diag.reason = reason;
  return 0;
}

// Opens a pass of type 0 (ordinary), 1 (stereo) or 2 (local view). s.rp is written only after
// every check and the backup have succeeded, so a refusal leaves no pass open and returns 0 with
// the reason in s.diag.
int32_t begin_common(int32_t x, int32_t y, int32_t w, int32_t h, int32_t capture, uint32_t flip_interval,
                     int32_t reuse, int type) {
  // 1.
  s.diag = RenderPassGlDiag{};
  s.diag.status = status_of(type);
  s.diag.active = s.rp.active;
  s.diag.open_gen = capture;
  s.diag.hr_scale = g.scale;
  s.diag.out_scale = g.display_scale;
  s.diag.source_path = source_path();
  int cap_w = 0, cap_h = 0;
  capture_size(&cap_w, &cap_h);
  s.diag.capture_w = cap_w;
  s.diag.capture_h = cap_h;
  // 2.
  if (capture && type == 0) s.current = choose_generation();
  {
    // Records the generation as it is before a capture overwrites it, so a refusal can be
    // explained from the diagnostics.
    const PassGeneration& r = s.gen[s.current];
    s.diag.generation = s.current;
    s.diag.valid = r.valid;
    s.diag.promoted = r.promoted;
    s.diag.generation_rect[0] = r.src_x;
    s.diag.generation_rect[1] = r.src_y;
    s.diag.generation_rect[2] = r.width;
    s.diag.generation_rect[3] = r.height;
  }
  // 3.
  if (s.diag.status) return refuse("gl_status");
  // Passes do not nest: there is one backup and one journal, and a second begin would lose the
  // state of the first.
  if (s.rp.active) return refuse("gl_active");
  // The rectangle must lie inside VRAM without wrapping: x = 704 with w = 320 ends at 1024 and is
  // allowed, x = 705 is not. The copies that follow rely on it.
  if (w < 1 || h < 1 || x < 0 || y < 0 || x + w > 1024 || y + h > 512) return refuse("rect_range");
  // 4.
  s.textures_at_begin = s.textures_created;
  flush_everything();
  // 5. The captured area: the part of the pass rectangle the last display
  // present showed (the present path's display origin record), else the
  // whole rectangle. On the wide path the images are the whole width of
  // the surface of origin x.
  const int wide_source = s.diag.source_path == 1 && wide_surface_at(x).slot >= 0 ? 1 : 0;
  s.diag.wide = wide_source;
  int src_x = x, src_y = y, src_w = w, src_h = h;
  if (type == 0 && !wide_source) {
    const PresentDisplayOrigin crop = present_display_origin();
    if (crop.valid) {
      // The crop is relative to the pass rectangle. For a pass at 0,0 of 320 x 240, a crop of 0,8
      // with 320 x 224 gives src_y = 8 and src_h = 224.
      if (crop.x < 0 || crop.y < 0 || crop.width < 1 || crop.height < 1 || crop.x + crop.width > w ||
          crop.y + crop.height > h)
        return refuse("present_crop");
      src_x = x + crop.x, src_y = y + crop.y, src_w = crop.width, src_h = crop.height;
    }
  }
  // The size of the images in pixels: 320 x 224 at scale 4 gives 1280 x 896. It must equal the
  // blend's own capture, as both are shown through the same path.
  const int requested_w = g.scale * (wide_source ? glr::gl_wide_width() : src_w), requested_h = g.scale * src_h;
  s.diag.requested_w = requested_w;
  s.diag.requested_h = requested_h;
  // 6.
  if (type == 1) {
    glp::stereo_stage_rect(x, y, w, h);
  } else if (type == 0 && capture) {
    if (requested_w != cap_w || requested_h != cap_h) return refuse("capture_size");
    if (!gl_generation_reserve(s.current, 1, requested_w, requested_h)) return refuse("generation_reserve");
    PassGeneration& r = s.gen[s.current];
    // Starts the record afresh, which also drops the promoted mark and the phases of the
    // generation that used this slot before. valid is set last, after the copy.
    r = PassGeneration{};
    r.sequence = ++s.sequence;
    r.guest_cycle = psx_sched_now();
    r.src_x = src_x, r.src_y = src_y, r.width = src_w, r.height = src_h;
    r.rect_x = x, r.rect_y = y, r.rect_w = w, r.rect_h = h;
    r.requested_w = requested_w, r.requested_h = requested_h;
    r.wide = wide_source;
    // At least 1, because the interval is later multiplied into the duration, and a duration of 0
    // is never presented.
    r.flip_interval = std::max<uint32_t>(flip_interval, 1);
    r.flip_shown = s.flip_shown;
    gl_generation_copy(s.gtex[s.current].tex[0], r);
    r.count = 1;
    // Phase 0 is the real image the generation starts from; pass_end adds the in-between images
    // after it.
    r.phases[0] = 0;
    r.valid = 1;
  } else if (type == 0) {
    // A pass without capture adds to the current generation, so that one must still be open and
    // cover the same rectangle. Once promoted it is on display and takes no more images.
    const PassGeneration& r = s.gen[s.current];
    if (!r.valid || r.promoted || r.rect_x != x || r.rect_y != y || r.rect_w != w || r.rect_h != h)
      return refuse("generation_state");
  }
  // 7. The pass's draws reach the selected wide surface too; only the
  // surface of origin x is backed up, so a pass while another one is
  // selected would leave its draws there: refused.
  if (glr::gl_wide_selected() && (glr::gl_wide_key() != x || wide_surface_at(x).slot < 0)) {
    s.diag.resource = "backup_wide";
    return refuse("backup_wide");
  }
  if (reuse && backup_matches(x, y, w, h)) {
    ++s.backups_reused;
  } else if (!take_backup(x, y, w, h)) {
    return refuse(s.diag.resource ? s.diag.resource : "backup");
  }
  // 8.
  s.rp = RenderPassState{};
  // The rectangle and the active flag are set before the read-back below, which depends on them.
  s.rp.x = x, s.rp.y = y, s.rp.w = w, s.rp.h = h;
  s.rp.active = 1;  // the read-back reads the open pass's rectangle
  s.rb_ok = 0;
  if (verify_on()) {
    s.rb_ok = read_back(0) ? 1 : 0;
    s.cpu_hash = cpu_vram_hash();
  }
  // 9.
  s.journal.count = 0;
  mirror_journal();
  s.rp.local = type == 2;
  return 1;
}

void note_cost_thunk(double ticks) { pass_note_cost(ticks); }
void flip_shown_thunk(int32_t flag) { pass_set_flip_shown(flag); }
int32_t stereo_begin_thunk(int32_t x, int32_t y, int32_t w, int32_t h, int32_t reuse) {
  return stereo_begin(x, y, w, h, reuse);
}
}  // namespace

// ---- Shared with the stereo and OpenXR files ------------------------------------------

namespace glp {

// Makes t a complete framebuffer of the given size, or leaves it released and returns false. A
// target of the right size is kept without looking at its format, so a given Target must always be
// asked for with the same format.
bool target_ensure(Target& t, GLint internal, GLenum format, GLenum type, int w, int h, bool depth,
                   RenderPassGlDiag* diag, uint64_t* created) {
  if (t.fbo && t.w == w && t.h == h) return true;
  // The error found here is older than this call and is reported apart; draining the rest makes
  // the later glGetError belong to the new objects.
  const GLenum before = gl.glGetError();
  if (diag) diag->gl_error_before = before;
  glr::drain_errors();
  target_release(t);
  t.tex = glr::gl_create_texture_2d(internal, w, h, format, type);
  gl.glBindTexture(GL_TEXTURE_2D, 0);
  if (depth) {
    gl.glGenRenderbuffers(1, &t.rb);
    gl.glBindRenderbuffer(GL_RENDERBUFFER, t.rb);
    gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
    gl.glBindRenderbuffer(GL_RENDERBUFFER, 0);
  }
  if (created) ++*created;
  gl.glGenFramebuffers(1, &t.fbo);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
  gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t.tex, 0);
  if (t.rb) gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, t.rb);
  const GLenum status = gl.glCheckFramebufferStatus(GL_FRAMEBUFFER);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (diag) diag->fbo_status = status;
  const GLenum err = gl.glGetError();
  if (diag) diag->gl_error = err;
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    std::fprintf(stdout, "tarnwheel: GL FBO incomplete (0x%X)\n", status);
    target_release(t);
    return false;
  }
  // The size is stored only once the framebuffer is complete, so the early return above cannot
  // accept a half-built target.
  t.w = w;
  t.h = h;
  return true;
}

void target_release(Target& t) {
  // The entry points are tested because this may run when GL was never loaded or is being torn
  // down. Clearing t afterwards makes a second release harmless.
  if (gl.glDeleteFramebuffers && t.fbo) gl.glDeleteFramebuffers(1, &t.fbo);
  if (gl.glDeleteRenderbuffers && t.rb) gl.glDeleteRenderbuffers(1, &t.rb);
  if (gl.glDeleteTextures && t.tex) gl.glDeleteTextures(1, &t.tex);
  t = Target{};
}

int pass_open(void) { return s.rp.active; }
void pass_rect(int* x, int* y, int* w, int* h) {
  *x = s.rp.x, *y = s.rp.y, *w = s.rp.w, *h = s.rp.h;
}
int forced(void) { return forced_refusal(); }
void flush(void) { flush_everything(); }
void restore_pass(bool keep_display) { restore(keep_display); }
RenderPassGlDiag* diag(void) { return &s.diag; }
uint64_t* textures_created(void) { return &s.textures_created; }

void copy_scaled(GLuint texture, int x, int y, int w, int h) {
  // The temporary record has wide = 0, so the copy comes from VRAM even while the display shows a
  // wide surface.
  PassGeneration r{};
  r.src_x = x, r.src_y = y, r.width = w, r.height = h;
  gl_generation_copy(texture, r);
}

int dump_folder_join(const char* folder, char* out, size_t capacity) {
  if (!folder || !*folder) return 0;
  // Debug clients name a folder inside the diagnostics folder, never a
  // place of their choosing elsewhere on the disk.
  const std::filesystem::path rel(folder);
  // Together with the loop below this accepts "run1/a" and refuses "/tmp/a", "../a" and
  // "run1/../a".
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return 0;
  for (const auto& part : rel)
    if (part == "..") return 0;
  const std::string joined = (crash_report_dir() / rel).string();
  if (joined.size() > capacity - 1) return 0;
  std::memcpy(out, joined.c_str(), joined.size() + 1);
  return 1;
}

bool read_rgb(GLuint fbo, int w, int h, std::vector<uint8_t>& out) {
  if (!fbo || w <= 0 || h <= 0) return false;
  try {
    out.resize(size_t(w) * h * 3);
  } catch (const std::bad_alloc&) {
    return false;
  }
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  // Rows are packed without padding. A width of 321 gives 963 bytes per row, which the default
  // alignment of 4 would stretch to 964 and write past the buffer. The default is put back
  // afterwards.
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
  gl.glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, out.data());
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  return true;
}

void write_png(const std::string& path, const uint8_t* rgb, int w, int h) {
  AtomicFileWriter out;
  std::string error;
  if (!out.open(path, &error, AtomicLinks::replace)) return;  // a file that cannot be opened is skipped
  // Committed only when the whole image was encoded, so a failed write does not replace an earlier
  // file.
  if (png_write_rgb24(out.file(), rgb, uint32_t(w), uint32_t(h))) out.commit(&error);
}

}  // namespace glp

// ---- The pass state the guard reads ---------------------------------------------------

const RenderPassState& render_pass_state(void) { return s.rp; }

// Opens only the state the guard reads: no availability check, no backup and no generation, unlike
// pass_begin. An already open pass is dropped first.
void render_pass_begin(int x, int y, int w, int h) {
  render_pass_end();
  s.rp.active = 1;
  s.rp.x = x;
  s.rp.y = y;
  s.rp.w = w;
  s.rp.h = h;
}

// Forgets the pass and its journal without writing anything back; pass_end and local_view_end are
// the calls that restore.
void render_pass_end(void) {
  s.journal.count = 0;
  s.rp = RenderPassState{};
  mirror_journal();
}

int render_pass_check_write(int px, int py, int pw, int ph, int vram_w, int vram_h, int allow_save, int* x, int* y,
                            int* w, int* h) {
  const int32_t pass[4] = {px, py, pw, ph};
  return pass_journal_check(&s.journal, pass, vram_w, vram_h, allow_save, x, y, w, h);
}

int render_pass_save_local_rect(const uint16_t* vram, int stride, int x, int y, int w, int h) {
  const int n = pass_journal_append(&s.journal, vram, stride, x, y, w, h);
  // A negative index means the rectangle could not be saved and is not counted. The mirror is
  // refreshed in both cases.
  if (n >= 0) ++s.journaled;
  mirror_journal();
  return n;
}

// Hands the service's functions to the executor as one table and takes the present schedule from
// the blend code, without which pass_service_presents does nothing.
void render_pass_service_attach(void) {
  RenderPassGlOps ops{};
  ops.pass_unavailable = pass_unavailable;
  ops.local_view_status = local_view_status;
  ops.stereo_unavailable = stereo_unavailable;
  ops.pass_begin = pass_begin;
  ops.local_view_begin = local_view_begin;
  ops.stereo_begin = stereo_begin_thunk;
  ops.pass_end = pass_end;
  ops.local_view_end = local_view_end;
  ops.stereo_end = stereo_end;
  ops.pass_leaks = pass_leaks;
  ops.pass_verify_vram = pass_verify_vram;
  ops.pass_begin_diag = pass_begin_diag;
  ops.pass_service_presents = pass_service_presents;
  ops.pass_note_cost = note_cost_thunk;
  ops.pass_set_flip_shown = flip_shown_thunk;
  ops.pass_plan = pass_plan;
  ops.stereo_publish = stereo_publish;
  ops.stereo_stage_reset = stereo_stage_reset;
  ops.stereo_staged_mask = stereo_staged_mask;
  ops.stereo_set_presentation = stereo_set_presentation;
  ops.stereo_reset = stereo_reset;
  render_pass_set_gl_ops(&ops);
  pass_set_present_schedule(present_blend_pass_schedule());
}

void render_pass_service_release(void) {
  // Pass-time objects of a context that is going away.
  glp::target_release(s.backup.hr);
  glp::target_release(s.backup.raw);
  glp::target_release(s.backup.wide);
  // The backup textures are gone, so both marks are cleared; a later pass with reuse set must take
  // a new copy.
  s.backup.wide_from = 0;
  s.backup.valid = 0;
  for (GenTextures& t : s.gtex) delete_generation_textures(t);
  // A record without its textures could still be matched to a flip, so the records go along with
  // them.
  for (PassGeneration& r : s.gen) r = PassGeneration{};
  s.shown = -1;
  if (s.copy_fbo && gl.glDeleteFramebuffers) gl.glDeleteFramebuffers(1, &s.copy_fbo);
  s.copy_fbo = 0;
  pass_journal_free(&s.journal);
  s.rp = RenderPassState{};
  mirror_journal();
  glp::stereo_release();
}

// ---- Availability --------------------------------------------------------------------

int32_t pass_unavailable(void) {
  gl_sync_for_read("pass_unavailable");
  return ordinary_status();
}
int32_t pass_ready(void) {
  gl_sync_for_read("pass_ready");
  return ordinary_status() == 0;
}

// Local views are for the modes where the CPU copy rules VRAM, the reverse of stereo, which is
// refused there. That is what makes it possible to keep the drawn colour: the restored CPU words
// stay the truth for the game.
int32_t local_view_status(void) {
  forced_refusal();
  if (!g.context || !g.ready || !g.vram_target_fbo || psx_gpu_display_is_24bit()) return RENDER_PASS_GL_UNABLE;
  if (s.forced || !cpu_copy_authoritative() || g.windowed) return RENDER_PASS_GL_REFUSED;
  return RENDER_PASS_AVAILABLE;
}

int32_t stereo_unavailable(void) {
  forced_refusal();
  // The 24-bit display test is left out on the render thread itself and made only for callers
  // elsewhere.
  const bool on_render_thread = gl_render_thread_state() != 0 && !gl_should_enqueue();
  if (!g.context || !g.ready || !g.vram_target_fbo || (!on_render_thread && psx_gpu_display_is_24bit()))
    return RENDER_PASS_GL_UNABLE;
  if (glr::gl_wide_selected() || s.forced || gl_get_hd_texture_mode() || cpu_copy_authoritative() || g.windowed)
    return RENDER_PASS_GL_REFUSED;
  return RENDER_PASS_AVAILABLE;
}

// ---- Begin and end ---------------------------------------------------------------------

int32_t pass_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t capture, uint32_t flip_interval,
                   int32_t reuse) {
  gl_sync_for_read("pass_begin");
  return begin_common(x, y, w, h, capture, flip_interval, reuse, 0);
}
int32_t local_view_begin(int32_t x, int32_t y, int32_t w, int32_t h) {
  gl_sync_for_read("local_view_begin");
  // No capture and no reuse: a kept view changes the displayed colour, so each local view takes
  // its own backup.
  return begin_common(x, y, w, h, 0, 1, 0, 2);
}
int32_t stereo_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t reuse) {
  gl_sync_for_read("stereo_begin");
  return begin_common(x, y, w, h, 0, 1, reuse, 1);
}

// Ends an ordinary pass and, if asked, keeps its image at the given phase. The restore runs
// whether or not the image could be kept, and the result is 1 either way; 0 means that no pass was
// open.
int32_t pass_end(uint32_t phase, int32_t keep) {
  gl_sync_for_read("pass_end");
  if (!s.rp.active) return 0;
  flush_everything();
  PassGeneration& r = s.gen[s.current];
  const uint32_t n = r.count;
  // Phase 0 belongs to the captured image and is not accepted for a kept one. The slot limit is
  // tested before a texture is reserved, so a full generation just stays as it is.
  if (keep && phase && r.valid && !r.promoted && n <= 16 && n < pass_generation_slots(r.requested_w, r.requested_h) &&
      gl_generation_reserve(s.current, n + 1, r.requested_w, r.requested_h)) {
    // The newest texture holds the image; the image list keeps phase order.
    GenTextures& t = s.gtex[s.current];
    const GLuint tex = t.tex[n];
    // Must come before restore(), which overwrites the drawn image.
    gl_generation_copy(tex, r);
    uint32_t at = 1;
    // Finds the place after the last phase that is not larger. With phases 0, 20, 60 and a new 40,
    // the search stops at 20 and at becomes 2; 60 moves to index 3 and the list reads 0, 20, 40,
    // 60. Index 0 is never displaced.
    for (uint32_t i = n - 1; i >= 1; --i)
      if (r.phases[i] <= phase) {
        at = i + 1;
        break;
      }
    for (uint32_t i = n; i > at; --i) {
      r.phases[i] = r.phases[i - 1];
      // Textures move with their phases, so that index i names the same image in both arrays.
      t.tex[i] = t.tex[i - 1];
    }
    r.phases[at] = phase;
    t.tex[at] = tex;
    r.count = n + 1;
  }
  restore(false);
  return 1;
}

int32_t local_view_end(int32_t keep) {
  gl_sync_for_read("local_view_end");
  if (!s.rp.active || !s.rp.local) return 0;
  flush_everything();
  // The colour stays on display whatever keep says; keep only decides whether the view is counted.
  restore(true);
  if (keep) ++s.kept_local;
  return 1;
}

// ---- Counters and settings -------------------------------------------------------------

uint32_t pass_leaks(void) {
  gl_sync_for_read("pass_leaks");
  return static_cast<uint32_t>(gl_render_pass_refusals());
}
int32_t pass_verify_vram(void) {
  gl_sync_for_read("pass_verify_vram");
  return s.verify;
}
uint64_t pass_journaled(void) {
  gl_sync_for_read("pass_journaled");
  return s.journaled;
}
uint64_t pass_backups_reused(void) {
  gl_sync_for_read("pass_backups_reused");
  return s.backups_reused;
}
uint32_t pass_image_textures(uint64_t* bytes) {
  gl_sync_for_read("pass_image_textures");
  uint32_t n = 0;
  uint64_t total = 0;
  for (int i = 0; i < kPassGenerations; ++i) {
    n += s.gtex[i].created;
    // Counts the images in use, four bytes per pixel, while n counts the textures that exist.
    // After a smaller generation reuses a slot, n can be larger than the bytes suggest.
    total += uint64_t(s.gen[i].count) * uint64_t(s.gtex[i].w) * uint64_t(s.gtex[i].h) * 4;
  }
  if (bytes) *bytes = total;
  return n;
}
void pass_begin_diag(RenderPassGlDiag* out) {
  gl_sync_for_read("pass_begin_diag");
  if (out) *out = s.diag;
}

int32_t pass_force_refuse(int32_t flag) {
  gl_sync_for_read("pass_force_refuse");
  // Overrides the environment variable: the value is no longer negative, so forced_refusal will
  // not read it any more.
  s.forced = flag != 0;
  return s.forced;
}
int32_t pass_set_flip_shown(int32_t flag) {
  gl_sync_for_read("pass_set_flip_shown");
  // Copied into each generation at capture. With 0 the image was taken before the flip was shown,
  // and frame_interp_activate_flip_record copies it again.
  s.flip_shown = flag != 0;
  return s.flip_shown;
}

int32_t pass_dump_arm(const char* folder, int32_t n) {
  gl_sync_for_read("pass_dump_arm");
  // The folder is written only when it is acceptable, so a refused request leaves an earlier
  // arming as it was.
  if (n <= 0 || !glp::dump_folder_join(folder, s.dump_folder, sizeof s.dump_folder)) return 0;
  s.dump_count = n;
  s.dumps_written = 0;
  return n;
}
const char* pass_dump_folder(void) { return s.dump_folder; }
int32_t pass_dump_count(void) { return s.dump_count; }

void pass_note_cost(double ticks) {
  gl_sync_for_read("pass_note_cost");
  int w = 0, h = 0;
  capture_size(&w, &h);
  // A new capture size makes the old samples meaningless, so the estimate starts over.
  if (w != s.tracker_w || h != s.tracker_h) {
    s.tracker = PassCostTracker{};
    s.tracker_w = w;
    s.tracker_h = h;
  }
  // A pass that had to create textures is not a fair sample of the cost.
  pass_cost_push(&s.tracker, ticks, s.textures_created != s.textures_at_begin ? 1 : 0);
  // Summed even for passes the tracker treats as unfair samples, because the next plan needs the
  // time that was really spent.
  s.pass_ticks += ticks;
}

// Gathers the inputs for pass_plan_admit: readiness, cost so far, budget and rates. Each call uses
// up the time summed by pass_note_cost, so calling it twice for one frame would show the second
// call no prior cost.
uint32_t pass_plan(uint32_t span_frames, uint32_t offset_frames, uint32_t* phases_out, uint32_t capacity,
                   uint32_t* wanted_out) {
  gl_sync_for_read("pass_plan");
  PassPlanSources src{};
  src.ready = ordinary_status() == 0;
  src.prior_pass = s.pass_ticks;
  s.pass_ticks = 0;
  static int percent = -1;
  if (percent < 0) percent = pass_budget_percent_from(std::getenv("PSX_RENDER_PASS_BUDGET"));
  src.budget_percent = percent;
  capture_size(&src.capture_w, &src.capture_h);
  src.frequency = double(gl_perf_frequency());
  src.guest_rate = gl_get_interpolation().guest_rate;
  // Runs last, so the present schedule can replace or complete the values set above.
  if (s.schedule.plan_sources) s.schedule.plan_sources(&src);
  const int fits = src.capture_w == s.tracker_w && src.capture_h == s.tracker_h;
  return pass_plan_admit(&src, &s.tracker, fits, span_frames, offset_frames, phases_out, capacity, wanted_out,
                         &s.admission, &s.cost_rewarms);
}

void pass_plan_admission_get(PassAdmission* out) {
  if (out) *out = s.admission;
}

// ---- Generations and their presents ----------------------------------------------------

PassGeneration* pass_generations(void) { return s.gen; }
// Returns 0, which is no texture in GL, for an index outside the generation. Both counts are
// tested, because textures may exist beyond the images in use.
uint32_t pass_generation_texture(int gen, uint32_t image) {
  if (gen < 0 || gen >= kPassGenerations || image >= s.gen[gen].count || image >= s.gtex[gen].created) return 0;
  return s.gtex[gen].tex[image];
}
int pass_generation_shown(void) { return s.shown; }
void pass_set_generation_shown(int gen) { s.shown = gen >= 0 && gen < kPassGenerations ? gen : -1; }
int pass_generation_current(void) { return s.current; }

void pass_diag(PassPresentDiag* out) {
  gl_sync_for_read("pass_diag");
  if (!out) return;
  *out = s.present;
  // Ticks to microseconds: 2000000 ticks on a clock of 1000000000 per second give 2000. An unknown
  // frequency gives 0 and avoids the division by zero.
  out->cost_us = gl_perf_frequency() ? pass_cost_estimate(&s.tracker) * 1e6 / double(gl_perf_frequency()) : 0;
  out->shown_images = s.shown >= 0 ? s.gen[s.shown].count : 0;
  out->rewarms = s.cost_rewarms;
  out->flips_unmatched = present_blend_stats().flip_misses;
}

// Draws the shown generation as it should look at time t, on the clock of the present schedule.
// Returns 0 when nothing was presented. A capture of another size or path is refused without
// ending the generation.
int pass_present_generated(double t) {
  if (s.shown < 0) return 0;
  PassGeneration& r = s.gen[s.shown];
  int cap_w = 0, cap_h = 0;
  capture_size(&cap_w, &cap_h);
  if (!r.valid || !r.promoted || !(r.duration > 0) || r.wide != source_path() || r.requested_w != cap_w ||
      r.requested_h != cap_h)
    return 0;
  // 0 is the start and 1 the end of the flip: with start 100 and duration 40, t = 110 gives 0.25.
  const double position = (t - r.start) / r.duration;
  uint32_t lo = 0, hi = 0;
  double f = 0;
  // No image fits this position any more, so the generation ends here and later calls return at
  // the valid test.
  if (!pass_phase_lookup(r.phases, r.count, position, gl_get_interpolation().hold, &lo, &hi, &f)) {
    r.valid = 0;
    ++s.present.expired;
    return 0;
  }
  const GLuint a = pass_generation_texture(s.shown, lo), b = pass_generation_texture(s.shown, hi);
  if (!a || !b || !present_blend_frame(a, b, float(f), 0)) return 0;
  ++s.present.presents;
  if (lo != hi) ++s.present.blended;
  // The limit is 1.015625, so presents up to 1/64 of the duration past the end are not counted as
  // late.
  if (position > 65.0 / 64.0) ++s.present.late;
  return 1;
}

void pass_set_present_schedule(const PassPresentSchedule* schedule) {
  s.schedule = schedule ? *schedule : PassPresentSchedule{};
}

void pass_service_presents(void) {
  gl_sync_for_read("pass_service_presents");
  // While a pass is open, VRAM holds its unfinished drawing and GL state is in use, so presents
  // wait until it has ended.
  if (ordinary_status() != 0 || s.rp.active || !s.schedule.due || !s.schedule.advance) return;
  // The present schedule counts on the pacing clock.
  const double frequency = double(pacing_frequency());
  const double rate = gl_get_interpolation().guest_rate;
  if (!(rate > 0) || !(frequency > 0)) return;
  // Bounds the number of presents in one call, should the schedule keep reporting slots as due.
  for (int guard = 0; guard < 64; ++guard) {
    const double now = double(pacing_counter());
    // Slots are asked for up to one guest frame beyond the end of the current one.
    const double horizon = (s.schedule.frame_end ? s.schedule.frame_end() : now) + frequency / rate;
    double slot = 0;
    if (!s.schedule.due(now, horizon, &slot)) return;
    trace_latency_stamp(2);
    const int shown = pass_present_generated(slot);
    trace_latency_stamp(3);
    // The schedule moves on only after a successful present; a slot that could not be shown is
    // left to it.
    if (!shown) return;
    s.schedule.advance();
    ++s.present.service_presents;
  }
}

// ---- Flip records of the flip-aware blend source ---------------------------------------

namespace {

// Writes the images of a promoted generation, each as
// "<folder>/g<dump>_<image>_a<phase>.png" in VRAM orientation.
void dump_generation(int index) {
  if (s.dump_count <= 0 || !s.dump_folder[0]) return;
  const PassGeneration& r = s.gen[index];
  const GenTextures& t = s.gtex[index];
  // The error code form does not throw; if the folder cannot be made, write_png finds that it
  // cannot open the file and skips it.
  std::error_code ec;
  std::filesystem::create_directories(s.dump_folder, ec);
  if (!s.copy_fbo) gl.glGenFramebuffers(1, &s.copy_fbo);
  std::vector<uint8_t> rgb;
  for (uint32_t i = 0; i < r.count && i < t.created; ++i) {
    gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, s.copy_fbo);
    gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t.tex[i], 0);
    if (!glp::read_rgb(s.copy_fbo, t.w, t.h, rgb)) break;
    char name[512];
    // The third dump, image 1 at phase 512, is named "g002_01_a00512.png". The index in the name
    // follows phase order, as pass_end sorts the list.
    std::snprintf(name, sizeof name, "%s/g%03llu_%02u_a%05u.png", s.dump_folder,
                  static_cast<unsigned long long>(s.dumps_written), i, r.phases[i]);
    glp::write_png(name, rgb.data(), t.w, t.h);
  }
  // One armed dump stands for one generation with all its images, not for one file.
  ++s.dumps_written;
  --s.dump_count;
}

}  // namespace

FrameInterpFlipRecord* frame_interp_flip_records(void) {
  // The array is static and rebuilt on each call, so the pointer stays good but the contents
  // change with the next call. Record i describes generation i, which lets the drop and activate
  // functions take the same index.
  static FrameInterpFlipRecord records[kPassGenerations];
  for (int i = 0; i < kPassGenerations; ++i) {
    const PassGeneration& r = s.gen[i];
    FrameInterpFlipRecord& f = records[i];
    f = FrameInterpFlipRecord{};
    // Only generations still waiting for their flip are offered; a promoted or shown one has
    // already been matched.
    f.in_use = r.valid && !r.promoted && i != s.shown ? 1 : 0;
    f.cycle = r.guest_cycle;
    f.frames = r.flip_interval;
    // The passes drew the rectangle the display shows after the flip.
    f.moved = 0;
    f.x = r.rect_x, f.y = r.rect_y, f.wide = r.wide;
    f.capture_w = r.requested_w, f.capture_h = r.requested_h;
    // The sequence number grows with each capture, so it orders the records by age.
    f.key = r.sequence;
  }
  return records;
}

void frame_interp_drop_flip_record(int index) {
  // The shown generation is left alone: its images are on display, and only a following activation
  // or its own expiry ends it.
  if (index >= 0 && index < kPassGenerations && index != s.shown) s.gen[index].valid = 0;
}

bool frame_interp_flip_record_matches(bool moved, int rx, int ry, int rwide, int rw, int rh, int x, int y, int wide,
                                      int w, int h) {
  return pass_generation_matches(moved, rx, ry, rwide, rw, rh, x, y, wide, w, h) != 0;
}

int frame_interp_pick_flip_record(uint32_t mask, const uint64_t* keys, int count) {
  return pass_pick_oldest(mask, keys, count);
}

void frame_interp_activate_flip_record(int index) {
  if (s.rp.active) return;
  // An index such as -1 is a valid request here, not an error.
  if (index < 0 || index >= kPassGenerations) {
    // A real frame without a generation: the one shown is over.
    if (s.shown >= 0) s.gen[s.shown].valid = 0;
    s.shown = -1;
    return;
  }
  PassGeneration& r = s.gen[index];
  if (!r.valid || r.promoted || !s.gtex[index].created) return;
  // Gives the slot of the previous generation back to choose_generation, which prefers invalid
  // ones.
  if (s.shown >= 0 && s.shown != index) s.gen[s.shown].valid = 0;
  s.shown = index;
  r.promoted = 1;
  const double base = s.schedule.frame_base ? s.schedule.frame_base() : 0;
  const double end = s.schedule.frame_end ? s.schedule.frame_end() : base;
  r.start = base;
  // The images are spread over the whole flip: an interval of 2 with frames of 16 ticks gives 32.
  // Without a schedule base and end are equal, the duration is 0, and pass_present_generated shows
  // nothing.
  r.duration = double(r.flip_interval) * (end - base);
  // Captured before the guest showed its flip: the real frame is what the
  // display holds now.
  if (!r.flip_shown) gl_generation_copy(s.gtex[index].tex[0], r);
  ++s.present.promotions;
  // Comes after the renewed copy of image 0, so the files show what the presents will use.
  dump_generation(index);
}
