// Render-pass service as the GL renderer offers it: the open pass and its
// rectangle, the VRAM write journal the direct operations keep while a pass
// is open, the GL side of the render-pass executor (gl/passes), and the
// guest display-buffer flip records of the flip-aware blend source.
//
// Before a pass the service backs up the pass rectangle (scaled colour and
// stencil, native words, the CPU copy and the VRAM bookkeeping) and, for
// frame generation, opens a generation: up to 17 images of the rectangle at
// the internal scale sorted by phase, image 0 being the real frame. After
// the pass it copies the drawn rectangle into the generation (or a stereo
// eye) and puts the rectangle and every journaled write back, so VRAM is as
// it was. Every GL entry first takes the context from the render thread.
#pragma once
#include <cstdint>

#include "gl/passes/pass_plan.h"
#include "gl/passes/render_pass.h"
#include "gte/gte.h"

struct RenderPassState {
  int active = 0;
  int local = 0;
  int x = 0, y = 0, w = 0, h = 0;
  int saved = 0;
  int saved_rect[64][4] = {};
  uint16_t* saved_pixels[64] = {};
};
const RenderPassState& render_pass_state(void);
void render_pass_begin(int x, int y, int w, int h);
// Ends the pass and forgets the saved rectangles (their buffers are kept).
void render_pass_end(void);

// 0 allowed, 1 save first, 2 refuse; the rectangle (in/out) is clipped to
// VRAM and, with 63 saved, widened to the whole VRAM.
int render_pass_check_write(int px, int py, int pw, int ph, int vram_w, int vram_h, int allow_save,
                            int* x, int* y, int* w, int* h);
// Saves the CPU copy's rectangle into the next slot; the slot or -1.
int render_pass_save_local_rect(const uint16_t* vram, int stride, int x, int y, int w, int h);

// ---- The GL side of the executor -------------------------------------------------

// Registers these entries with the executor (the renderer calls it when it
// attaches to the GPU).
void render_pass_service_attach(void);
int32_t pass_unavailable(void);
int32_t pass_ready(void);
int32_t pass_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t capture, uint32_t flip_interval,
                   int32_t reuse);
int32_t local_view_begin(int32_t x, int32_t y, int32_t w, int32_t h);
int32_t pass_end(uint32_t phase, int32_t keep);
int32_t local_view_end(int32_t keep);
uint32_t pass_leaks(void);
int32_t pass_verify_vram(void);
void pass_begin_diag(RenderPassGlDiag* out);
int32_t pass_force_refuse(int32_t flag);
int32_t pass_set_flip_shown(int32_t flag);
// Arms the dumping of the next n promoted generations into folder, a
// relative path inside the diagnostics folder (no absolute path, no ".."
// component, at most 399 characters once joined); n, or 0 when refused.
int32_t pass_dump_arm(const char* folder, int32_t n);
// The armed dump folder (empty when none) and the dumps left.
const char* pass_dump_folder(void);
int32_t pass_dump_count(void);
void pass_note_cost(double ticks);
uint32_t pass_plan(uint32_t span_frames, uint32_t offset_frames, uint32_t* phases_out, uint32_t capacity,
                   uint32_t* wanted_out);
void pass_plan_admission_get(PassAdmission* out);
// Local views and stereo eyes: 0, 1 or 2 (no render-thread sync).
int32_t local_view_status(void);
int32_t stereo_unavailable(void);
int32_t stereo_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t reuse);
uint64_t pass_journaled(void);
uint64_t pass_backups_reused(void);
// Generation textures alive; *bytes (may be null) their RGBA8 size.
uint32_t pass_image_textures(uint64_t* bytes);
// Presents the generated images whose slots have come (after a pass).
void pass_service_presents(void);

// One generation of in-between images (three exist).
constexpr int kPassGenerations = 3;
constexpr int kPassGenerationImages = 17;
struct PassGeneration {
  int32_t valid;
  int32_t promoted;
  uint64_t sequence;
  uint64_t guest_cycle;
  int32_t src_x, src_y;
  int32_t width, height;
  int32_t rect_x, rect_y, rect_w, rect_h;
  int32_t requested_w, requested_h;
  int32_t wide;
  uint32_t count;
  uint32_t phases[kPassGenerationImages];
  uint32_t flip_interval;
  int32_t flip_shown;
  double start;
  double duration;
};
// The records the presentation path promotes, shows and expires.
PassGeneration* pass_generations(void);
// The texture of image i of generation gen (0 none).
uint32_t pass_generation_texture(int gen, uint32_t image);
// The generation being shown (-1 none) and the current generation index.
int pass_generation_shown(void);
void pass_set_generation_shown(int gen);
int pass_generation_current(void);

// Presentation counters of the generated images (pass_diag).
struct PassPresentDiag {
  uint64_t promotions, presents, blended, expired, flips_unmatched;
  uint64_t service_presents;
  double cost_us;
  uint32_t shown_images;
  uint64_t late, rewarms;
};
void pass_diag(PassPresentDiag* out);
// Presents the shown generation's images for time t (performance-counter
// ticks): 1 when a picture was presented.
int pass_present_generated(double t);
// The present path's schedule, asked by pass_service_presents: whether a
// slot is due before `horizon` (its time in *slot), and the step to the
// next slot; none installed: nothing is ever due and plans see no present
// schedule.
struct PassPresentSchedule {
  int (*due)(double now, double horizon, double* slot);
  void (*advance)(void);
  double (*frame_end)(void);
  // Start of the current real frame's interval (a promoted generation's
  // images are spread over flip_interval such intervals from here).
  double (*frame_base)(void);
  // The present side of a plan: blended presents since the last plan, the
  // frame counter, next slot and period, frame end, and the idle, present
  // and reserve accumulators (read and emptied).
  void (*plan_sources)(PassPlanSources* out);
};
void pass_set_present_schedule(const PassPresentSchedule* schedule);

// ---- Stereo pairs ------------------------------------------------------------------

struct StereoStage {
  uint32_t eye_texture[2];
  uint32_t eye_framebuffer[2];
  int32_t eye_width[2];
  int32_t eye_height[2];
  int32_t rect_x, rect_y, rect_w, rect_h;
  uint32_t staged_mask;
  uint64_t pair_id;
  uint64_t guest_cycle;
  int32_t eye_view[2][3];
};
struct StereoCaptureRecord {
  uint64_t pair_id;
  uint64_t guest_cycle;
  uint32_t width, height;
  int32_t eye_view[2][3];
};
static_assert(sizeof(StereoCaptureRecord) == 48, "capture records are 48 bytes");
// "published":{"valid","pair_id","guest_cycle","width","height","staged_mask","mode","presents"}
struct StereoDiag {
  uint64_t pair_id;
  uint64_t guest_cycle;
  uint64_t presents;
  int32_t published;
  uint32_t staged_mask;
  uint32_t mode;
  int32_t width, height;
};
int32_t stereo_end(int32_t eye, int32_t keep);
int32_t stereo_publish(uint64_t pair_id, uint64_t guest_cycle, const int32_t eye_view[2][3]);
void stereo_stage_reset(void);
void stereo_reset(void);
int32_t stereo_set_presentation(uint32_t mode);
void stereo_diag(StereoDiag* out);
// Arms the dumping of the next n published pairs (at most 100) as PNGs into
// folder, a relative path inside the diagnostics folder (as pass_dump_arm).
// n armed, 0 when refused or disarmed.
int32_t stereo_dump_arm(const char* folder, int32_t n);
int32_t stereo_capture_records(StereoCaptureRecord* out, int32_t max);
// The published pair (null before the first publish) and whether it is
// fresh: captured at most 24 VBlank periods before the guest cycle now.
const StereoStage* stereo_published(void);
int32_t stereo_pair_fresh(void);
uint32_t stereo_presentation_mode(void);
// The present path counts each present of the published pair.
void stereo_count_present(void);
// The staged mask of the stage being filled.
uint32_t stereo_staged_mask(void);
// Tests: the pair becomes the published front stage as if its eyes had been
// drawn and published.
void stereo_publish_for_test(const StereoStage& pair);

// ---- OpenXR hook points ----------------------------------------------------------
// No OpenXR runtime is built in: the backend answers 0 to every frame
// operation, never starts a session and reports "not_compiled".

constexpr int kOpenXrStatusBytes = 616;
// One eye of the views the backend submitted.
struct OpenXrEyeView {
  float position_m[3];
  float orientation_xyzw[4];
  float fov_lrud[4];
  int32_t rotation_q12[9];
  int32_t translation[3];
  int32_t projection_q16[4];
};
// The status block (all zero while no session runs; a session runs while
// any of its first sixteen bytes is nonzero).
struct OpenXrStatus {
  uint32_t initialized;  // the native surface is refused while 0
  uint32_t frame_open;   // cleared at GL shutdown
  uint32_t running;
  uint32_t state;
  uint32_t compiled;
  uint32_t enabled;
  uint32_t rendering;    // enabling and the native surface are refused while set
  uint32_t tracking;
  int32_t result;
  int32_t last_failure_result;
  uint32_t submitted_layer;
  uint32_t submitted_source;
  uint64_t view_flags, waits, submitted, empty, failures, predicted_time;
  double ipd_m, units_per_meter;
  uint64_t gl_version, min_gl_version, max_gl_version;
  int64_t swapchain_format;
  uint64_t quad_submitted, native_submitted, submitted_native_frame;
  double quad_distance_m, quad_width_m, quad_height_m;
  uint64_t losses;
  uint64_t submitted_pair_id, submitted_guest_cycle, submitted_predicted_time;
  OpenXrEyeView eyes[2];
  char stage[16];    // empty: "off"
  char runtime[24];
  char last_failure[128];
  uint8_t reserved[8];
};
static_assert(sizeof(OpenXrStatus) == kOpenXrStatusBytes, "the status block is 616 bytes");
// The tracking records the backend fills (zero here apart from the sizes,
// sequences and the tracking state).
struct OpenXrInputRecord {
  uint32_t size;  // 96
  uint32_t pad;
  uint64_t sequence;
  uint32_t synthetic, focused, active[2];
  float stick[2][2], trigger[2], squeeze[2];
  uint32_t trigger_active[2], squeeze_active[2], buttons[2], buttons_active[2];
};
static_assert(sizeof(OpenXrInputRecord) == 96, "the input record is 96 bytes");
struct OpenXrHandPose {
  uint32_t active, flags;
  float position_m[3];
  float orientation_xyzw[4];
};
struct OpenXrHandsRecord {
  uint32_t size;  // 240
  uint32_t pad;
  uint64_t sequence;
  int32_t tracking;  // -1: not tracking
  uint32_t synthetic, focused, origin_valid;
  uint64_t predicted_time;
  uint32_t age_ms, pad2;
  float origin_position_m[3];
  float origin_orientation_xyzw[4];
  OpenXrHandPose pose[2][2];
  uint8_t reserved[20];
};
static_assert(sizeof(OpenXrHandsRecord) == 240, "the hands record is 240 bytes");
// The last error text of the status block (inside its bytes).
const char* openxr_last_error(const OpenXrStatus* status);
int32_t openxr_enable(int32_t flag);
uint64_t openxr_recenter(void);
int32_t openxr_quad(void);
int32_t openxr_native_surface(double scale, double factor, double size);
int32_t openxr_begin(uint32_t width, uint32_t height, double x);
int32_t openxr_view(void);
// record: 96 bytes beginning with its u32 size.
int32_t openxr_input(void* record);
// record: 240 bytes beginning with its u32 size.
int32_t openxr_hands(void* record);
int32_t openxr_end(int32_t flag);
void openxr_get_status(OpenXrStatus* out);
int32_t openxr_session_active(void);
// The input record as it stands (the "openxr_input" command).
void openxr_input_snapshot(OpenXrInputRecord* out);
// The hands record (the "openxr_hands" command): false unless out's size
// field is 240; the copy's age reads all bits one.
bool openxr_hands_snapshot(OpenXrHandsRecord* out);
// The present hook of the present finish: the native surface's frame.
void openxr_present_hook(int drawable_w, int drawable_h, int display_w, int display_h);
// GL shutdown: resets input and hands records and clears status word 1.
void openxr_on_gl_shutdown(void);
// The present path's XR desktop-mirror entry: the image rectangle of the
// drawable and the copy callback (eye index, target texture, width, height)
// the XR layer may call to fill its mirror; without an XR runtime nothing is
// accepted (0).
using OpenXrMirrorCopy = bool (*)(int eye, unsigned target_texture, int width, int height);
int openxr_mirror_submit(int x, int y, int w, int h, OpenXrMirrorCopy copy);
// The mirror blit of the published pair into a swapchain image: 1 when it
// drew.
int32_t openxr_mirror_blit(int32_t eye, uint32_t target_texture, int32_t width, int32_t height);

// View conversion for a backend's eye views (nothing calls them yet). A pose
// is an orientation quaternion (x, y, z, w; squared length 0.5..1.5) and a
// position in metres, in the runtime's Y-up, -Z-forward space; the field of
// view is four angles in radians (each of magnitude below 1.56, right minus
// left and up minus down tangents above 0.05).
struct OpenXrPose {
  double orientation[4];
  double position[3];
};
struct OpenXrFov {
  double left, right, up, down;
};
// The eye's view relative to the reference pose as a GTE view override in
// projection mode 1: rotation in 4.12 and translation times unit_scale
// (1..65536, limited to magnitude 65536) with the Y and Z axes mirrored into
// the console's Y-down, Z-forward space; focal lengths width / (tan right -
// tan left) and height / (tan up - tan down) and the offset of the frustum's
// centre from the target's centre (width 1..1024, height 1..512), each
// limited to magnitude 0x7FFF, in 16.16. 1 when built, 0 (out untouched)
// when a check fails.
int32_t openxr_view_override_from_poses(const OpenXrPose* reference, const OpenXrPose* eye, const OpenXrFov* fov,
                                        double unit_scale, int32_t width, int32_t height, GteViewOverride* out);
// The same relative rotation (row by row) and scaled translation as
// doubles; 1 when built, 0 when a check fails.
int32_t openxr_view_relative(const OpenXrPose* reference, const OpenXrPose* eye, double unit_scale,
                             double rotation[9], double translation[3]);

// Guest display-buffer flips recorded by the render passes, for the
// flip-aware temporal-blend source: one record per generation, in use while
// the generation is filled and waits for its real frame (valid, not
// promoted, not shown). The record's images are the generation's.
struct FrameInterpFlipRecord {
  int in_use = 0;
  uint64_t cycle = 0;
  uint32_t frames = 0;
  int moved = 0;
  int x = 0, y = 0, wide = 0, capture_w = 0, capture_h = 0;
  uint64_t key = 0;
};
// The three most recent records, read from the generations at each call.
FrameInterpFlipRecord* frame_interp_flip_records(void);
// Drops a record the blend found stale: its generation is no longer valid.
void frame_interp_drop_flip_record(int index);
bool frame_interp_flip_record_matches(bool moved, int rx, int ry, int rwide, int rw, int rh, int x, int y, int wide,
                                      int w, int h);
int frame_interp_pick_flip_record(uint32_t mask, const uint64_t* keys, int count);
// Makes the record's images the blend sources of the present run that
// follows (the present schedule must hold the new interval): promotes the
// generation and shows it (the one shown before is no longer valid), spreads
// it over flip_interval intervals from the schedule's frame base, refreshes
// image 0 from the scaled VRAM when the flip was not shown at capture, and
// writes its images while generation dumps are armed. -1 (a real frame no
// record matched) ends the generation shown.
void frame_interp_activate_flip_record(int index);

