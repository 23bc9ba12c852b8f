// Render-pass service stand-in (see render_pass_service.h).
#include "gl/render_pass_service.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "diag/diag.h"
#include "gl/gl_coherence.h"
#include "gl/gl_internal.h"
#include "gl/passes/pass_journal.h"
#include "gl/passes/pass_plan.h"

namespace {

struct Service {
  RenderPassState rp;
  PassJournal journal;
  int forced = -1;  // -1 unread
  int flip_shown = 0;
  int verify = -1;  // the last restore matched: 1, 0; -1 none yet
  RenderPassGlDiag diag{};
  char dump_folder[400] = "";
  int32_t dump_count = 0;
  PassCostTracker tracker;
  int32_t tracker_w = 0, tracker_h = 0;
  double pass_ticks = 0;  // since the last plan
  PassAdmission admission{};
  uint64_t cost_rewarms = 0;
};
Service s;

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

int forced_refusal() {
  if (s.forced < 0) {
    const char* text = std::getenv("PSX_RENDER_PASS_REFUSE");
    s.forced = text && text[0] && text[0] != '0' ? 1 : 0;
    if (s.forced)
      std::fprintf(stdout, "tarnwheel: render passes refused by the backend (PSX_RENDER_PASS_REFUSE, debug)\n");
  }
  return s.forced;
}

// Every kind of pass: no renderer gives 1, the forced refusal 2; the
// generation images are not built yet, so a ready renderer answers 1 too.
int32_t gl_status() {
  if (!glr::g.ready) return RENDER_PASS_GL_UNABLE;
  if (forced_refusal()) return RENDER_PASS_GL_REFUSED;
  return RENDER_PASS_GL_UNABLE;
}

int32_t begin_common(int32_t x, int32_t y, int32_t w, int32_t h, int32_t capture, int type) {
  s.diag = RenderPassGlDiag{};
  s.diag.status = gl_status();
  s.diag.active = s.rp.active;
  s.diag.open_gen = capture;
  s.diag.hr_scale = glr::g.scale;
  s.diag.out_scale = glr::g.display_scale;
  if (s.diag.status) {
    s.diag.reason = "gl_status";
    return 0;
  }
  if (s.rp.active) {
    s.diag.reason = "gl_active";
    return 0;
  }
  if (w < 1 || h < 1 || x < 0 || y < 0 || x + w > 1024 || y + h > 512) {
    s.diag.reason = "rect_range";
    return 0;
  }
  render_pass_begin(x, y, w, h);
  s.rp.local = type == 2;
  return 1;
}

// Puts the CPU copy of VRAM back where the pass journaled it.
void restore_and_close() {
  pass_journal_restore(&s.journal, glr::g.cpu_vram, 1024);
  render_pass_end();
}

void note_cost_thunk(double ticks) { pass_note_cost(ticks); }
void flip_shown_thunk(int32_t flag) { pass_set_flip_shown(flag); }
}  // namespace

const RenderPassState& render_pass_state(void) { return s.rp; }

void render_pass_begin(int x, int y, int w, int h) {
  render_pass_end();
  s.rp.active = 1;
  s.rp.x = x;
  s.rp.y = y;
  s.rp.w = w;
  s.rp.h = h;
}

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
  mirror_journal();
  return n;
}

void render_pass_service_attach(void) {
  RenderPassGlOps ops{};
  ops.pass_unavailable = pass_unavailable;
  ops.local_view_status = gl_status;
  ops.stereo_unavailable = gl_status;
  ops.pass_begin = pass_begin;
  ops.local_view_begin = local_view_begin;
  ops.pass_end = pass_end;
  ops.local_view_end = local_view_end;
  ops.pass_leaks = pass_leaks;
  ops.pass_verify_vram = pass_verify_vram;
  ops.pass_begin_diag = pass_begin_diag;
  ops.pass_note_cost = note_cost_thunk;
  ops.pass_set_flip_shown = flip_shown_thunk;
  ops.pass_plan = pass_plan;
  render_pass_set_gl_ops(&ops);
}

int32_t pass_unavailable(void) { return gl_status(); }
int32_t pass_ready(void) { return pass_unavailable() == 0; }

int32_t pass_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t capture, uint32_t, int32_t) {
  return begin_common(x, y, w, h, capture, 0);
}
int32_t local_view_begin(int32_t x, int32_t y, int32_t w, int32_t h) { return begin_common(x, y, w, h, 0, 2); }

int32_t pass_end(uint32_t, int32_t) {
  if (!s.rp.active) return 0;
  restore_and_close();
  return 1;
}

int32_t local_view_end(int32_t) {
  if (!s.rp.active || !s.rp.local) return 0;
  restore_and_close();
  return 1;
}

uint32_t pass_leaks(void) { return static_cast<uint32_t>(gl_render_pass_refusals()); }
int32_t pass_verify_vram(void) { return s.verify; }
void pass_begin_diag(RenderPassGlDiag* out) {
  if (out) *out = s.diag;
}

int32_t pass_force_refuse(int32_t flag) {
  s.forced = flag != 0;
  return s.forced;
}
int32_t pass_set_flip_shown(int32_t flag) {
  s.flip_shown = flag != 0;
  return s.flip_shown;
}

int32_t pass_dump_arm(const char* folder, int32_t n) {
  if (!folder || !*folder || n <= 0) return 0;
  // Debug clients name a folder inside the diagnostics folder, never a
  // place of their choosing elsewhere on the disk.
  const std::filesystem::path rel(folder);
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return 0;
  for (const auto& part : rel)
    if (part == "..") return 0;
  const std::string joined = (crash_report_dir() / rel).string();
  if (joined.size() > sizeof s.dump_folder - 1) return 0;
  std::memcpy(s.dump_folder, joined.c_str(), joined.size() + 1);
  s.dump_count = n;
  return n;
}
const char* pass_dump_folder(void) { return s.dump_folder; }
int32_t pass_dump_count(void) { return s.dump_count; }

void pass_note_cost(double ticks) {
  // The blend capture's size is not known to this stand-in: one tracker.
  pass_cost_push(&s.tracker, ticks, 0);
  s.pass_ticks += ticks;
}

uint32_t pass_plan(uint32_t span_frames, uint32_t offset_frames, uint32_t* phases_out, uint32_t capacity,
                   uint32_t* wanted_out) {
  PassPlanSources src{};
  src.ready = pass_ready();
  src.prior_pass = s.pass_ticks;
  s.pass_ticks = 0;
  static int percent = -1;
  if (percent < 0) percent = pass_budget_percent_from(std::getenv("PSX_RENDER_PASS_BUDGET"));
  src.budget_percent = percent;
  src.capture_w = s.tracker_w;
  src.capture_h = s.tracker_h;
  return pass_plan_admit(&src, &s.tracker, 1, span_frames, offset_frames, phases_out, capacity, wanted_out,
                         &s.admission, &s.cost_rewarms);
}

void pass_plan_admission_get(PassAdmission* out) {
  if (out) *out = s.admission;
}

FrameInterpFlipRecord* frame_interp_flip_records(void) {
  static FrameInterpFlipRecord records[3];
  return records;
}

bool frame_interp_flip_record_matches(bool moved, int rx, int ry, int rwide, int rw, int rh, int x, int y, int wide,
                                      int w, int h) {
  return pass_generation_matches(moved, rx, ry, rwide, rw, rh, x, y, wide, w, h) != 0;
}

int frame_interp_pick_flip_record(uint32_t mask, const uint64_t* keys, int count) {
  return pass_pick_oldest(mask, keys, count);
}

void frame_interp_activate_flip_record(int) {}

bool render_pass_stamp_recent(uint64_t stamp, uint64_t now, uint32_t frame_cycles) {
  return now >= stamp && now - stamp <= 24ull * frame_cycles;
}

namespace {
struct StereoState {
  StereoStage front;
  bool published = false;
  uint32_t mode = 0;
  uint64_t presents = 0;
};
StereoState g_stereo;
}  // namespace

const StereoStage* stereo_front_stage(void) {
  return g_stereo.published && g_stereo.mode ? &g_stereo.front : nullptr;
}

int stereo_unavailable(void) { return 0; }

int stereo_set_presentation(uint32_t mode) {
  if (mode > 1) return 0;
  g_stereo.mode = mode;
  return 1;
}

void stereo_reset(void) { g_stereo = StereoState{}; }

void stereo_note_presented(void) { ++g_stereo.presents; }

uint64_t stereo_presents(void) { return g_stereo.presents; }

void stereo_publish_for_test(const StereoStage& pair) {
  g_stereo.front = pair;
  g_stereo.published = true;
}

bool openxr_session_active(void) { return false; }

int openxr_mirror_submit(int, int, int, int, OpenXrMirrorCopy) { return 0; }
