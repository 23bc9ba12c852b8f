// OpenXR hook points. This build carries no OpenXR runtime: the backend
// below never starts a session, answers 0 to every frame operation and
// reports "not_compiled", while the entries validate their arguments as a
// real backend would need them and keep the status, input and hands records
// well-formed.
#include <cmath>
#include <cstring>

#include "gl/gl_internal.h"
#include "gl/gl_passes_internal.h"
#include "gl/gl_present.h"
#include "gl/gl_rt.h"
#include "gl/gl_settings.h"
#include "gl/render_pass_service.h"

namespace {

// Where the last error text lives inside the status block.
constexpr int kLastErrorOffset = 480;
constexpr int kLastErrorBytes = 128;
static_assert(kLastErrorOffset + kLastErrorBytes <= kOpenXrStatusBytes, "the error text fits the block");

struct InputRecord {
  uint32_t size;
  uint32_t pad;
  uint64_t sequence;
  uint8_t rest[80];
};
static_assert(sizeof(InputRecord) == 96, "input record is 96 bytes");
struct HandsRecord {
  uint32_t size;
  uint32_t pad;
  uint64_t tracking_sequence;
  int32_t tracking;
  uint8_t rest[220];
};
static_assert(sizeof(HandsRecord) == 240, "hands record is 240 bytes");

struct Xr {
  OpenXrStatus status = {};
  InputRecord input = {};
  HandsRecord hands = {};
  uint64_t tracking_counter = 0;
  int native_enabled = 0, frame_pending = 0;
  double native_scale = 0, native_factor = 0, native_size = 0;
  uint64_t begin_pair = 0;
};
Xr xr;

uint32_t status_word(int i) {
  uint32_t v = 0;
  std::memcpy(&v, xr.status.bytes + i * 4, 4);
  return v;
}

void set_last_error(const char* text) {
  char* at = reinterpret_cast<char*>(xr.status.bytes + kLastErrorOffset);
  std::memset(at, 0, kLastErrorBytes);
  std::strncpy(at, text, kLastErrorBytes - 1);
}

void reset_hands() {
  std::memset(&xr.hands, 0, sizeof xr.hands);
  xr.hands.size = sizeof(HandsRecord);
  xr.hands.tracking_sequence = ++xr.tracking_counter;
  xr.hands.tracking = -1;
}

void reset_tracking() {
  const uint64_t sequence = xr.input.sequence;
  std::memset(&xr.input, 0, sizeof xr.input);
  xr.input.size = sizeof(InputRecord);
  xr.input.sequence = sequence;
  reset_hands();
}

// The stub backend: no frame is ever begun.
int backend_begin_frame(int, int, double) { return 0; }
int backend_end_frame(int32_t (*)(int32_t, uint32_t, int32_t, int32_t)) { return 0; }
void backend_mirror(uint64_t, uint64_t) {}

}  // namespace

const char* openxr_last_error(const OpenXrStatus* status) {
  return status ? reinterpret_cast<const char*>(status->bytes + kLastErrorOffset) : "";
}

int32_t openxr_enable(int32_t flag) {
  gl_sync_for_read("openxr_enable");
  if (glp::pass_open() || status_word(6) != 0) return 0;
  reset_tracking();
  std::memset(&xr.status, 0, sizeof xr.status);
  set_last_error("not_compiled");
  return flag == 0 ? 1 : 0;
}

uint64_t openxr_recenter(void) {
  gl_sync_for_read("openxr_recenter");
  reset_hands();
  return xr.hands.tracking_sequence;
}

int32_t openxr_quad(void) {
  gl_sync_for_read("openxr_quad");
  return 0;
}

int32_t openxr_native_surface(double scale, double factor, double size) {
  gl_sync_for_read("openxr_native_surface");
  if (glp::pass_open() || status_word(6) != 0 || status_word(0) == 0) return 0;
  if (std::isnan(scale) || std::isnan(factor) || std::isnan(size)) return 0;
  if (scale != 0 && (size < 1 || size > 65536 || !(factor > 0 && factor <= 10) || scale < 0.25 || scale > 20))
    return 0;
  xr.native_enabled = scale != 0;
  xr.frame_pending = 0;
  xr.native_scale = scale;
  xr.native_factor = factor;
  xr.native_size = size;
  return 1;
}

int32_t openxr_begin(uint32_t width, uint32_t height, double x) {
  gl_sync_for_read("openxr_begin");
  if (xr.native_enabled || glp::pass_open() || stereo_unavailable() != 0 || width == 0 || width > 1024 ||
      height == 0 || height > 512)
    return 0;
  const StereoStage* pair = stereo_published();
  xr.begin_pair = pair ? pair->pair_id : 0;
  return backend_begin_frame(int(width), int(height), x);
}

int32_t openxr_view(void) {
  gl_sync_for_read("openxr_view");
  return 0;
}

int32_t openxr_input(void* record) {
  gl_sync_for_read("openxr_input");
  if (!record || glp::pass_open()) return 0;
  uint32_t size = 0;
  std::memcpy(&size, record, 4);
  if (size != sizeof(InputRecord)) return 0;
  ++xr.input.sequence;
  reset_tracking();
  std::memcpy(record, &xr.input, sizeof xr.input);
  return 1;
}

int32_t openxr_hands(void* record) {
  gl_sync_for_read("openxr_hands");
  if (!record) return 0;
  uint32_t size = 0;
  std::memcpy(&size, record, 4);
  if (size != sizeof(HandsRecord)) return 0;
  xr.hands.size = sizeof(HandsRecord);
  xr.hands.tracking = -1;
  std::memcpy(record, &xr.hands, sizeof xr.hands);
  return 1;
}

int32_t openxr_end(int32_t flag) {
  gl_sync_for_read("openxr_end");
  const StereoStage* pair = stereo_published();
  if (flag && pair && !glp::pass_open() && pair->pair_id != xr.begin_pair)
    backend_mirror(pair->pair_id, pair->guest_cycle);
  return backend_end_frame(openxr_mirror_blit);
}

void openxr_get_status(OpenXrStatus* out) {
  if (out) *out = xr.status;
}

int32_t openxr_session_active(void) {
  for (int i = 0; i < 16; ++i)
    if (xr.status.bytes[i]) return 1;
  return 0;
}

void openxr_input_record(uint8_t out[96]) {
  if (out) std::memcpy(out, &xr.input, sizeof xr.input);
}

void openxr_present_hook(int drawable_w, int drawable_h, int display_w, int display_h) {
  if (xr.native_enabled && xr.frame_pending && !glp::pass_open() && display_w <= drawable_w &&
      display_h <= drawable_h)
    backend_begin_frame(512, 240, xr.native_size);
  xr.frame_pending = 0;
}

void openxr_on_gl_shutdown(void) {
  reset_tracking();
  std::memset(xr.status.bytes + 4, 0, 4);
}

int32_t openxr_mirror_blit(int32_t eye, uint32_t target_texture, int32_t width, int32_t height) {
  const StereoStage* pair = stereo_published();
  if (!pair || eye < 0 || eye > 1 || !target_texture || width <= 0 || height <= 0 || !pair->eye_framebuffer[eye])
    return 0;
  GLint read_fbo = 0, draw_fbo = 0;
  gl.glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fbo);
  gl.glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_fbo);
  GLint scissor = 0, srgb = 0;
  gl.glGetIntegerv(GL_SCISSOR_TEST, &scissor);
  gl.glGetIntegerv(GL_FRAMEBUFFER_SRGB, &srgb);
  GLuint fbo = 0;
  gl.glGenFramebuffers(1, &fbo);
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
  gl.glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target_texture, 0);
  int ok = 0;
  if (gl.glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
    gl.glDisable(GL_SCISSOR_TEST);
    gl.glDisable(GL_FRAMEBUFFER_SRGB);
    gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, pair->eye_framebuffer[eye]);
    // The eye image keeps VRAM orientation (line 0 first): flipped for the
    // swapchain, whose first row is the bottom.
    gl.glBlitFramebuffer(0, 0, pair->eye_width[eye], pair->eye_height[eye], 0, height, width, 0,
                         GL_COLOR_BUFFER_BIT, GL_LINEAR);
    gl.glFlush();
    ok = 1;
  }
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(read_fbo));
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(draw_fbo));
  if (scissor) gl.glEnable(GL_SCISSOR_TEST);
  if (srgb) gl.glEnable(GL_FRAMEBUFFER_SRGB);
  gl.glDeleteFramebuffers(1, &fbo);
  return ok;
}

int openxr_mirror_submit(int, int, int, int, OpenXrMirrorCopy) { return 0; }
