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

using InputRecord = OpenXrInputRecord;
using HandsRecord = OpenXrHandsRecord;

// The entry points share one record set, xr, and refuse bad arguments or a call at the wrong time
// before they change it or copy part of it out. openxr_begin notes which stereo pair is published
// so that openxr_end mirrors only a different one, while the native surface starts its frames from
// openxr_present_hook. openxr_mirror_blit draws one eye of the published pair into a given texture
// and restores the framebuffer state it changed. The view conversion at the end uses no shared
// state: it turns two poses and a field of view into a fixed-point GteViewOverride.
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

// Zero-fills the field and copies at most one byte less than it holds, so the text always ends in
// a NUL and a longer one is cut.
void set_last_error(const char* text) {
  std::memset(xr.status.last_failure, 0, sizeof xr.status.last_failure);
  std::strncpy(xr.status.last_failure, text, sizeof xr.status.last_failure - 1);
}

// The sequence comes from tracking_counter, which sits outside the record and so survives the
// memset. Each reset gives a number one higher than the last, which lets a reader notice that the
// record was renewed.
void reset_hands() {
  std::memset(&xr.hands, 0, sizeof xr.hands);
  xr.hands.size = sizeof(HandsRecord);
  xr.hands.sequence = ++xr.tracking_counter;
  xr.hands.tracking = -1;
}

// Carries the input sequence across the memset, so that the count kept by openxr_input goes on
// from call to call. The hands record is renewed at the same time and gets a new sequence of its
// own.
void reset_tracking() {
  const uint64_t sequence = xr.input.sequence;
  std::memset(&xr.input, 0, sizeof xr.input);
  xr.input.size = sizeof(InputRecord);
  xr.input.sequence = sequence;
  reset_hands();
}

// The stub backend: no frame is ever begun.
int backend_begin_frame(int, int, double) { return 0; }
// The callback parameter has the signature of openxr_mirror_blit: eye, target texture, width,
// height.
int backend_end_frame(int32_t (*)(int32_t, uint32_t, int32_t, int32_t)) { return 0; }
void backend_mirror(uint64_t, uint64_t) {}

}  // namespace

const char* openxr_last_error(const OpenXrStatus* status) {
  return status ? status->last_failure : "";
}

// Both directions clear the records; only the result differs, 1 for switching off and 0 for
// switching on. While a pass is open or a frame is rendering nothing is touched.
int32_t openxr_enable(int32_t flag) {
  gl_sync_for_read("openxr_enable");
  if (glp::pass_open() || xr.status.rendering != 0) return 0;
  reset_tracking();
  std::memset(&xr.status, 0, sizeof xr.status);
  // Must follow the memset, which wipes the failure text along with the rest of the status.
  set_last_error("not_compiled");
  return flag == 0 ? 1 : 0;
}

// Renews only the hands record and returns its new sequence; the input record keeps its contents.
uint64_t openxr_recenter(void) {
  gl_sync_for_read("openxr_recenter");
  reset_hands();
  return xr.hands.sequence;
}

int32_t openxr_quad(void) {
  gl_sync_for_read("openxr_quad");
  return 0;
}

// A scale of 0 turns the surface off and skips the range test, so size and factor may then hold
// any number. Nothing is stored unless every test passes.
int32_t openxr_native_surface(double scale, double factor, double size) {
  gl_sync_for_read("openxr_native_surface");
  if (glp::pass_open() || xr.status.rendering != 0 || xr.status.initialized == 0) return 0;
  // NaN is turned away first because comparisons such as size < 1 are false for it and would let
  // it through the range test.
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

// Refused while the native surface is on, since openxr_present_hook starts the frames then. Width
// and height are limited to 1024 x 512.
int32_t openxr_begin(uint32_t width, uint32_t height, double x) {
  gl_sync_for_read("openxr_begin");
  if (xr.native_enabled || glp::pass_open() || stereo_unavailable() != 0 || width == 0 || width > 1024 ||
      height == 0 || height > 512)
    return 0;
  const StereoStage* pair = stereo_published();
  // Remembered for openxr_end: if pair 7 is published now, only a pair with another id is mirrored
  // at the end of the frame. 0 stands for no published pair.
  xr.begin_pair = pair ? pair->pair_id : 0;
  return backend_begin_frame(int(width), int(height), x);
}

int32_t openxr_view(void) {
  gl_sync_for_read("openxr_view");
  return 0;
}

// The caller must put the record's size in its first four bytes; any other size gives 0 and leaves
// the buffer alone. Each successful call raises the input sequence by one and also renews the
// hands record.
int32_t openxr_input(void* record) {
  gl_sync_for_read("openxr_input");
  if (!record || glp::pass_open()) return 0;
  uint32_t size = 0;
  // Read through memcpy because the untyped pointer promises no alignment.
  std::memcpy(&size, record, 4);
  if (size != sizeof(InputRecord)) return 0;
  // Raised before reset_tracking, which saves this value and writes it back into the cleared
  // record.
  ++xr.input.sequence;
  reset_tracking();
  std::memcpy(record, &xr.input, sizeof xr.input);
  return 1;
}

// Takes the same size handshake as openxr_input, but is allowed while a pass is open and does not
// advance the sequence, so repeated reads return the same number until a reset.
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

// Any one of the four status fields being non-zero counts as active.
int32_t openxr_session_active(void) {
  const OpenXrStatus& st = xr.status;
  return st.initialized || st.frame_open || st.running || st.state ? 1 : 0;
}

void openxr_input_snapshot(OpenXrInputRecord* out) {
  if (out) *out = xr.input;
}

// The caller's size field must already be set, as it is compared before the record is overwritten.
// The age is reported as the largest 32-bit value instead of the stored one.
bool openxr_hands_snapshot(OpenXrHandsRecord* out) {
  if (!out || out->size != sizeof(HandsRecord)) return false;
  *out = xr.hands;
  out->size = sizeof(HandsRecord);
  out->age_ms = 0xFFFFFFFFu;
  return true;
}

// A pending native frame gets this one chance: the flag drops even when an open pass or a display
// larger than the drawable kept the frame from starting.
void openxr_present_hook(int drawable_w, int drawable_h, int display_w, int display_h) {
  if (xr.native_enabled && xr.frame_pending && !glp::pass_open() && display_w <= drawable_w &&
      display_h <= drawable_h)
    backend_begin_frame(512, 240, xr.native_size);
  xr.frame_pending = 0;
}

void openxr_on_gl_shutdown(void) {
  reset_tracking();
  xr.status.frame_open = 0;
}

// Returns 1 only when the eye was drawn. The target texture stays the caller's; the framebuffer
// wrapped around it lives just for this call.
int32_t openxr_mirror_blit(int32_t eye, uint32_t target_texture, int32_t width, int32_t height) {
  const StereoStage* pair = stereo_published();
  if (!pair || eye < 0 || eye > 1 || !target_texture || width <= 0 || height <= 0 || !pair->eye_framebuffer[eye])
    return 0;
  // Read and draw bindings are saved separately because the blit needs them to differ and the
  // caller may have had two framebuffers bound.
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
    // The scissor box would clip the copy, and sRGB encoding on write would alter the stored
    // values; both are switched back on below if they were on.
    gl.glDisable(GL_SCISSOR_TEST);
    gl.glDisable(GL_FRAMEBUFFER_SRGB);
    gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, pair->eye_framebuffer[eye]);
    GLint format = 0;
    // When this entry point was not loaded, format stays 0 and the image takes the gamma draw.
    if (gl.glGetTexLevelParameteriv) {
      GLint bound = 0;
      gl.glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
      gl.glBindTexture(GL_TEXTURE_2D, target_texture);
      gl.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
      gl.glBindTexture(GL_TEXTURE_2D, GLuint(bound));
    }
    const float gamma = gl_get_post_gamma();
    // The eye image keeps VRAM orientation (line 0 first): flipped for the
    // swapchain, whose first row is the bottom. An sRGB target at gamma 1
    // takes the image as it is; anything else goes through the gamma draw.
    if (format == GL_SRGB8_ALPHA8 && gamma == 1.0f) {
      gl.glBlitFramebuffer(0, 0, pair->eye_width[eye], pair->eye_height[eye], 0, height, width, 0,
                           GL_COLOR_BUFFER_BIT, GL_LINEAR);
      ok = 1;
    } else {
      ok = present_draw_gamma_pass(pair->eye_texture[eye], width, height, 0, gamma, 1) ? 1 : 0;
    }
    gl.glFlush();
  }
  // The old bindings return before the temporary framebuffer is deleted; deleting it while bound
  // would leave the binding at 0.
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(read_fbo));
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(draw_fbo));
  if (scissor) gl.glEnable(GL_SCISSOR_TEST);
  if (srgb) gl.glEnable(GL_FRAMEBUFFER_SRGB);
  gl.glDeleteFramebuffers(1, &fbo);
  return ok;
}

int openxr_mirror_submit(int, int, int, int, OpenXrMirrorCopy) { return 0; }

// ---- View conversion ----------------------------------------------------------------

static_assert(sizeof(GteViewOverride) == 76, "a view override is 76 bytes");

namespace {

// Tests the squared length, not the length: (0, 0, 0, 1.2) gives 1.44 and passes, (0, 0, 0, 0.7)
// gives 0.49 and fails. The slack is taken out when relative_view normalises.
bool quaternion_ok(const double* q) {
  const double n = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
  return n >= 0.5 && n <= 1.5;  // false for NaN too
}

bool finite3(const double* v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// a * b (x, y, z, w).
void quat_mul(const double* a, const double* b, double* out) {
  out[0] = a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1];
  out[1] = a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0];
  out[2] = a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3];
  out[3] = a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2];
}

// Rotation matrix (row by row) of a unit quaternion.
void quat_matrix(const double* q, double* m) {
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  m[0] = 1 - 2 * (y * y + z * z), m[1] = 2 * (x * y - z * w), m[2] = 2 * (x * z + y * w);
  m[3] = 2 * (x * y + z * w), m[4] = 1 - 2 * (x * x + z * z), m[5] = 2 * (y * z - x * w);
  m[6] = 2 * (x * z - y * w), m[7] = 2 * (y * z + x * w), m[8] = 1 - 2 * (x * x + y * y);
}

// fmax returns its other argument when one is NaN, so a NaN comes out as -bound.
double limit(double v, double bound) { return std::fmin(std::fmax(v, -bound), bound); }

// The eye relative to the reference, mirrored into the console's axes.
bool relative_view(const OpenXrPose* reference, const OpenXrPose* eye, double unit_scale, double* rot,
                   double* trans) {
  // The unit_scale range is written as a negated test so that NaN fails it too.
  if (!reference || !eye || !quaternion_ok(reference->orientation) || !quaternion_ok(eye->orientation) ||
      !finite3(reference->position) || !finite3(eye->position) || !(unit_scale >= 1.0 && unit_scale <= 65536.0))
    return false;
  double r[4], e[4];
  const double rn = std::sqrt(reference->orientation[0] * reference->orientation[0] +
                              reference->orientation[1] * reference->orientation[1] +
                              reference->orientation[2] * reference->orientation[2] +
                              reference->orientation[3] * reference->orientation[3]);
  const double en = std::sqrt(eye->orientation[0] * eye->orientation[0] + eye->orientation[1] * eye->orientation[1] +
                              eye->orientation[2] * eye->orientation[2] + eye->orientation[3] * eye->orientation[3]);
  for (int i = 0; i < 4; ++i) r[i] = reference->orientation[i] / rn, e[i] = eye->orientation[i] / en;
  // Negating x, y and z inverts a quaternion only at unit length, hence the normalising above.
  const double r_inv[4] = {-r[0], -r[1], -r[2], r[3]};
  double rel[4];
  quat_mul(r_inv, e, rel);
  double m[9];
  quat_matrix(rel, m);
  // Mirror Y and Z: S m S with S = diag(1, -1, -1).
  static constexpr double kSign[3] = {1, -1, -1};
  // An element changes sign when exactly one of its row and column is Y or Z: element (0, 1)
  // flips, element (1, 2) keeps its sign.
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col) rot[row * 3 + col] = m[row * 3 + col] * kSign[row] * kSign[col];
  // The eye's position in the reference's frame.
  const double d[3] = {eye->position[0] - reference->position[0], eye->position[1] - reference->position[1],
                       eye->position[2] - reference->position[2]};
  double ri[9];
  quat_matrix(r_inv, ri);
  for (int row = 0; row < 3; ++row) {
    // With an identity reference, a unit scale of 1000 and an eye offset of (0.032, 0.1, 0), the
    // result is (32, -100, 0), Y being mirrored.
    const double v = ri[row * 3] * d[0] + ri[row * 3 + 1] * d[1] + ri[row * 3 + 2] * d[2];
    trans[row] = limit(v * kSign[row] * unit_scale, 65536.0);
  }
  return true;
}

// The limit of 0x7FFF keeps the product at 2147418112 or less, which still fits a signed 32-bit
// value; 1.5 becomes 98304.
int32_t fixed_16_16(double v) { return static_cast<int32_t>(std::lround(limit(v, 0x7FFF) * 65536.0)); }

}  // namespace

int32_t openxr_view_relative(const OpenXrPose* reference, const OpenXrPose* eye, double unit_scale,
                             double rotation[9], double translation[3]) {
  // Results are built in locals, so a refused call leaves the caller's arrays as they were.
  double rot[9], trans[3];
  if (!rotation || !translation || !relative_view(reference, eye, unit_scale, rot, trans)) return 0;
  std::memcpy(rotation, rot, sizeof rot);
  std::memcpy(translation, trans, sizeof trans);
  return 1;
}

int32_t openxr_view_override_from_poses(const OpenXrPose* reference, const OpenXrPose* eye, const OpenXrFov* fov,
                                        double unit_scale, int32_t width, int32_t height, GteViewOverride* out) {
  if (!out || !fov || width < 1 || width > 1024 || height < 1 || height > 512) return 0;
  const double angles[4] = {fov->left, fov->right, fov->up, fov->down};
  // Keeps each angle short of a right angle (about 1.571), where the tangent runs off to infinity.
  // The negated form rejects NaN as well.
  for (double a : angles)
    if (!(std::fabs(a) < 1.56)) return 0;
  const double tl = std::tan(fov->left), tr = std::tan(fov->right), tu = std::tan(fov->up), td = std::tan(fov->down);
  // Demands right beyond left and up beyond down, and bounds the divisors below: at width 1024 the
  // scale stays under 20480, inside the 16.16 range.
  if (!(tr - tl > 0.05) || !(tu - td > 0.05)) return 0;
  double rot[9], trans[3];
  if (!relative_view(reference, eye, unit_scale, rot, trans)) return 0;
  GteViewOverride o;
  std::memset(&o, 0, sizeof o);
  o.enable = 1;
  // Rounding can leave an element slightly above 1, so it is limited before scaling.
  for (int i = 0; i < 9; ++i) o.rotation[i] = static_cast<int32_t>(std::lround(limit(rot[i], 1.0) * 4096.0));
  for (int i = 0; i < 3; ++i) o.translation[i] = static_cast<int32_t>(std::lround(trans[i]));
  o.projection_enable = 1;
  // Pixels per unit of tangent. With tangents -1.2 and 0.8 and a width of 320, fx is 320 / 2 = 160
  // and the X offset is 0.4 * 0.5 * 160 = 32 pixels; a symmetric view has offset 0.
  const double fx = width / (tr - tl), fy = height / (tu - td);
  o.projection_scale_x = fixed_16_16(fx);
  o.projection_scale_y = fixed_16_16(fy);
  // Where the optical axis lands, from the target's centre; screen Y grows
  // downward.
  o.projection_offset_x = fixed_16_16(-(tl + tr) * 0.5 * fx);
  o.projection_offset_y = fixed_16_16((tu + td) * 0.5 * fy);
  *out = o;
  return 1;
}
