// Stereo capture and publishing on the GL side: each eye pass copies its
// image into an eye texture of the back stage; when both eyes are staged the
// pair is published by swapping the stages. The present path shows the
// published pair while it is fresh, the OpenXR hooks mirror it, and a debug
// dump writes it as left, right and side-by-side PNGs.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "core/irq.h"
#include "core/sched.h"
#include "gl/gl_internal.h"
#include "gl/gl_passes_internal.h"
#include "gl/gl_rt.h"
#include "gl/render_pass_service.h"

using glr::g;

namespace {

// Holds two stages of two eye textures each: stage[front] is the one readers see, the other is
// being filled. For a pair, stereo_stage_reset clears the back stage's mask, each stereo_end
// copies the open pass into one eye and sets its bit, and stereo_publish accepts the stage once
// both bits are set and the sizes agree. The freshness test compares the pair's guest cycle with
// the scheduler clock. An armed dump is served from within stereo_publish, which also fills the
// capture records.
constexpr int kMaxCaptureRecords = 100;

struct Stereo {
  StereoStage stage[2] = {};
  glp::Target eye[2][2];  // [stage][eye]
  int front = 0;
  uint8_t published = 0;
  uint32_t mode = 0;
  uint64_t presents = 0;
  uint32_t dump_count = 0;
  char dump_folder[400] = "";
  StereoCaptureRecord records[kMaxCaptureRecords] = {};
  int record_count = 0;
};
Stereo st;

StereoStage& back() { return st.stage[st.front ^ 1]; }

bool read_eye(const glp::Target& t, std::vector<uint8_t>& out) { return t.fbo && glp::read_rgb(t.fbo, t.w, t.h, out); }

// Relies on both eyes having the same size, which stereo_publish has checked, and so uses eye 0's
// for both. An eye that cannot be read ends the dump without using up an armed count.
void dump_pair(const StereoStage& f, int front) {
  std::vector<uint8_t> left, right;
  if (!read_eye(st.eye[front][0], left) || !read_eye(st.eye[front][1], right)) return;
  const int w = f.eye_width[0], h = f.eye_height[0];
  std::error_code ec;
  std::filesystem::create_directories(st.dump_folder, ec);
  char name[512];
  const unsigned long long id = f.pair_id;
  std::snprintf(name, sizeof name, "%s/p%06llu_left.png", st.dump_folder, id);
  glp::write_png(name, left.data(), w, h);
  std::snprintf(name, sizeof name, "%s/p%06llu_right.png", st.dump_folder, id);
  glp::write_png(name, right.data(), w, h);
  std::vector<uint8_t> sbs;
  try {
    sbs.resize(size_t(w) * 2 * h * 3);
  } catch (const std::bad_alloc&) {
    return;
  }
  const size_t row = size_t(w) * 3;
  for (int y = 0; y < h; ++y) {
    std::memcpy(&sbs[y * row * 2], &left[y * row], row);
    std::memcpy(&sbs[y * row * 2 + row], &right[y * row], row);
  }
  std::snprintf(name, sizeof name, "%s/p%06llu_sbs.png", st.dump_folder, id);
  glp::write_png(name, sbs.data(), w * 2, h);
  if (st.record_count < kMaxCaptureRecords) {
    StereoCaptureRecord& r = st.records[st.record_count++];
    r.pair_id = f.pair_id;
    r.guest_cycle = f.guest_cycle;
    r.width = uint32_t(w);
    r.height = uint32_t(h);
    std::memcpy(r.eye_view, f.eye_view, sizeof r.eye_view);
  }
  --st.dump_count;
}

}  // namespace

namespace glp {
void stereo_stage_rect(int x, int y, int w, int h) {
  StereoStage& b = back();
  b.rect_x = x, b.rect_y = y, b.rect_w = w, b.rect_h = h;
}

// The stages hold copies of the GL names owned by the targets, so they are zeroed too, and
// published drops so that stereo_published hands out no deleted texture.
void stereo_release(void) {
  for (auto& stage : st.eye)
    for (Target& t : stage) target_release(t);
  for (StereoStage& s : st.stage) {
    s.staged_mask = 0;
    for (int e = 0; e < 2; ++e) s.eye_texture[e] = s.eye_framebuffer[e] = 0;
  }
  st.published = 0;
}
}  // namespace glp

// Closes the open pass on every path once one is found open. Returns 1 for a stored eye, and also
// when keep is 0, since dropping the image was then what the caller asked for.
int32_t stereo_end(int32_t eye, int32_t keep) {
  gl_sync_for_read("stereo_end");
  if (!glp::pass_open()) return 0;
  glp::flush();
  int x = 0, y = 0, w = 0, h = 0;
  glp::pass_rect(&x, &y, &w, &h);
  // The eye texture has the scaled size, while copy_scaled takes VRAM pixels: at scale 4 a 320 x
  // 240 pass fills 1280 x 960.
  const int sw = w * g.scale, sh = h * g.scale;
  // At 16 bytes a pixel the limit comes to 16777216 pixels, exactly 4096 x 4096.
  if (eye >= 0 && eye < 2 && keep && uint64_t(sw) * uint64_t(sh) * 16 <= (uint64_t(1) << 28)) {
    const int bi = st.front ^ 1;
    StereoStage& b = st.stage[bi];
    glp::Target& t = st.eye[bi][eye];
    if (glp::target_ensure(t, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, sw, sh, false, glp::diag(),
                           glp::textures_created())) {
      b.eye_texture[eye] = t.tex;
      b.eye_framebuffer[eye] = t.fbo;
      b.eye_width[eye] = sw;
      b.eye_height[eye] = sh;
      // Old errors are cleared so that the glGetError below tells only about the copy.
      glr::drain_errors();
      glp::copy_scaled(t.tex, x, y, w, h);
      if (gl.glGetError() == GL_NO_ERROR) {
        b.staged_mask |= 1u << eye;
        glp::restore_pass(false);
        return 1;
      }
    }
  }
  glp::restore_pass(false);
  return keep ? 0 : 1;
}

// The swap leaves the staged masks alone; the stage that now becomes the back keeps its old bits
// until stereo_stage_reset clears them. A null eye_view keeps the values already in the stage.
int32_t stereo_publish(uint64_t pair_id, uint64_t guest_cycle, const int32_t eye_view[2][3]) {
  gl_sync_for_read("stereo_publish");
  StereoStage& b = back();
  if (b.staged_mask != 3 || b.eye_width[0] != b.eye_width[1] || b.eye_height[0] != b.eye_height[1]) return 0;
  b.pair_id = pair_id;
  b.guest_cycle = guest_cycle;
  if (eye_view) std::memcpy(b.eye_view, eye_view, sizeof b.eye_view);
  st.front ^= 1;
  st.published = 1;
  if (st.dump_count > 0) dump_pair(st.stage[st.front], st.front);
  return 1;
}

void stereo_stage_reset(void) {
  gl_sync_for_read("stereo_stage_reset");
  back().staged_mask = 0;
}

// Keeps the eye textures and the front index, so later captures of the same size need no new GL
// objects.
void stereo_reset(void) {
  gl_sync_for_read("stereo_reset");
  st.published = 0;
  st.stage[0].staged_mask = st.stage[1].staged_mask = 0;
  st.mode = 0;
  st.dump_count = 0;
  st.record_count = 0;
  st.presents = 0;
}

int32_t stereo_set_presentation(uint32_t mode) {
  gl_sync_for_read("stereo_set_presentation");
  if (mode > 1) return 0;
  st.mode = mode;
  return 1;
}

void stereo_diag(StereoDiag* out) {
  gl_sync_for_read("stereo_diag");
  if (!out) return;
  const StereoStage& f = st.stage[st.front];
  out->pair_id = f.pair_id;
  out->guest_cycle = f.guest_cycle;
  out->presents = st.presents;
  out->published = st.published;
  out->staged_mask = back().staged_mask;
  out->mode = st.mode;
  out->width = f.eye_width[0];
  out->height = f.eye_height[0];
}

// The count is capped at the size of the record array, so every armed pair has a slot. Arming
// discards earlier records; a refused call disarms but keeps them.
int32_t stereo_dump_arm(const char* folder, int32_t n) {
  gl_sync_for_read("stereo_dump_arm");
  if (n <= 0 || !glp::dump_folder_join(folder, st.dump_folder, sizeof st.dump_folder)) {
    st.dump_count = 0;
    return 0;
  }
  st.dump_count = uint32_t(std::min(n, kMaxCaptureRecords));
  st.record_count = 0;
  return int32_t(st.dump_count);
}

int32_t stereo_capture_records(StereoCaptureRecord* out, int32_t max) {
  gl_sync_for_read("stereo_capture_records");
  if (!out || max <= 0) return 0;
  const int n = std::min(max, st.record_count);
  std::memcpy(out, st.records, sizeof(StereoCaptureRecord) * size_t(n));
  return n;
}

const StereoStage* stereo_published(void) { return st.published ? &st.stage[st.front] : nullptr; }

int32_t stereo_pair_fresh(void) {
  if (!st.published) return 0;
  const uint64_t now = psx_sched_now(), cycle = st.stage[st.front].guest_cycle;
  // The first test guards the unsigned subtraction: a pair stamped later than the current clock
  // would otherwise wrap to a huge age. It counts as stale instead.
  return cycle <= now && now - cycle <= 24ull * psx_irq_vblank_frame_period() ? 1 : 0;
}

uint32_t stereo_presentation_mode(void) { return st.mode; }
void stereo_count_present(void) { ++st.presents; }
uint32_t stereo_staged_mask(void) { return back().staged_mask; }

// Replaces the front stage's description only; the eye targets behind it are not touched.
void stereo_publish_for_test(const StereoStage& pair) {
  st.stage[st.front] = pair;
  st.published = 1;
}
