// Render-pass service stand-in (see render_pass_service.h).
#include "gl/render_pass_service.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {
RenderPassState rp;

bool inside(int x, int y, int w, int h, int rx, int ry, int rw, int rh) {
  return x >= rx && y >= ry && x + w <= rx + rw && y + h <= ry + rh;
}
}  // namespace

const RenderPassState& render_pass_state(void) { return rp; }

void render_pass_begin(int x, int y, int w, int h) {
  render_pass_end();
  rp.active = 1;
  rp.x = x;
  rp.y = y;
  rp.w = w;
  rp.h = h;
}

void render_pass_end(void) {
  for (int i = 0; i < rp.saved; ++i) std::free(rp.saved_pixels[i]);
  rp = RenderPassState{};
}

int render_pass_check_write(int px, int py, int pw, int ph, int vram_w, int vram_h, int allow_save,
                            int* x, int* y, int* w, int* h) {
  const int x0 = std::max(*x, 0), y0 = std::max(*y, 0);
  const int x1 = std::min(*x + *w, vram_w), y1 = std::min(*y + *h, vram_h);
  if (x1 <= x0 || y1 <= y0) return 0;
  *x = x0;
  *y = y0;
  *w = x1 - x0;
  *h = y1 - y0;
  if (inside(*x, *y, *w, *h, px, py, pw, ph)) return 0;
  for (int i = 0; i < rp.saved; ++i)
    if (inside(*x, *y, *w, *h, rp.saved_rect[i][0], rp.saved_rect[i][1], rp.saved_rect[i][2],
               rp.saved_rect[i][3]))
      return 0;
  if (!allow_save || rp.saved >= 64) return 2;
  if (rp.saved == 63) {
    *x = 0;
    *y = 0;
    *w = vram_w;
    *h = vram_h;
  }
  return 1;
}

int render_pass_save_local_rect(const uint16_t* vram, int stride, int x, int y, int w, int h) {
  if (w <= 0 || h <= 0 || rp.saved >= 64 || !vram) return -1;
  auto* px = static_cast<uint16_t*>(std::malloc(static_cast<size_t>(w) * h * 2));
  if (!px) return -1;
  for (int i = 0; i < h; ++i)
    std::memcpy(px + static_cast<size_t>(i) * w, vram + static_cast<size_t>(y + i) * stride + x,
                static_cast<size_t>(w) * 2);
  const int n = rp.saved++;
  rp.saved_pixels[n] = px;
  rp.saved_rect[n][0] = x;
  rp.saved_rect[n][1] = y;
  rp.saved_rect[n][2] = w;
  rp.saved_rect[n][3] = h;
  return n;
}

namespace {
FrameInterpFlipRecord g_flip_records[3];
}  // namespace

FrameInterpFlipRecord* frame_interp_flip_records(void) { return g_flip_records; }

bool frame_interp_flip_record_matches(bool moved, int rx, int ry, int rwide, int rw, int rh, int x, int y, int wide,
                                      int w, int h) {
  return rwide == wide && rw == w && rh == h && moved != (rx == x && ry == y);
}

int frame_interp_pick_flip_record(uint32_t mask, const uint64_t* keys, int count) {
  int best = -1;
  for (int i = 0; i < count; ++i)
    if ((mask >> i & 1) && (best < 0 || keys[i] < keys[best])) best = i;
  return best;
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
