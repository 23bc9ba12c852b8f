// Render passes: guest code run once more from the current machine state to
// draw an extra image (an in-between frame, a local view, one stereo eye),
// after which the whole machine is put back exactly as it was.
//
// The executor checks availability, opens the GL side of the pass, captures
// the checkpoint, arms the scheduler's speculation with a guest-cycle
// watchdog, runs the caller's callback under an escape point, closes the GL
// side and restores the machine. While a pass runs, guest stores go through
// render_pass_filter_store and device reads through render_pass_device_read
// (the bus calls both through its link table).
//
// The GL side lives above this library: the renderer fills RenderPassGlOps
// when it starts (render_pass_set_gl_ops); with none registered, ordinary
// passes answer 1 (the GL side cannot run passes). What the application and
// the session layer answer (turbo, rewind overlay, netplay local views, the
// mod settings) comes through RenderPassHostLinks, filled by the application.
//
// Emulation thread only. The escape point long-jumps over the callback's
// frames: nothing on that path may hold an object with a destructor.
#pragma once
#include <cstdint>

#include "core/bus_links.h"
#include "psx_runtime.h"

extern "C" {

// ---- Requests and results ----------------------------------------------------

struct RenderPassRequest {
  uint32_t struct_size;  // at least 16
  uint32_t argument;     // in-between: the phase, unsigned 16.16 in 1..65535; else 0
  uint16_t x, y, w, h;   // pass rectangle in VRAM pixels (1024 x 512)
};

// Pass kinds.
enum : int32_t {
  RENDER_PASS_KIND_INBETWEEN = -1,
  RENDER_PASS_KIND_LOCAL_VIEW = -2,
  RENDER_PASS_KIND_LEFT_EYE = 0,
  RENDER_PASS_KIND_RIGHT_EYE = 1,
};

// Availability codes (shared with the GL side and the stats).
enum : int32_t {
  RENDER_PASS_AVAILABLE = 0,
  RENDER_PASS_GL_UNABLE = 1,     // no renderer, blending off, FMV mode, ...
  RENDER_PASS_GL_REFUSED = 2,    // HD textures, high-resolution window, forced refusal, ...
  RENDER_PASS_DISABLED = 3,      // disabled for the rest of the run after faults
  RENDER_PASS_NOT_ALLOWED = 4,   // netplay rules, rollback, rewind overlay, memory trace
  RENDER_PASS_FAST_FORWARD = 5,  // turbo frame, or netplay blocks a local view
  RENDER_PASS_BUSY = 6,          // a pass runs, speculation, nested handler, GPU list walk
};

// Guest callback: nonzero keeps the image. value is the request's argument
// (eye passes: the eye index).
typedef int (*RenderPassCallback)(PsxCpuContext* ctx, void* user, uint32_t value);

// The GL side's begin diagnostic (names as in the "render_pass_stats" report).
struct RenderPassGlDiag {
  const char* reason;
  const char* resource;
  int32_t status, active, open_gen, generation, valid, promoted;
  int32_t hr_scale, out_scale, source_path, wide;
  int32_t requested_w, requested_h, capture_w, capture_h;
  int32_t generation_rect[4];
  uint32_t fbo_status, gl_error_before, gl_error;
};

struct RenderPassAttempt {
  const char* reason;  // null while the attempt has not failed
  uint64_t attempt;
  uint64_t plan;
  uint64_t guest_cycle;
  int32_t status;
  uint32_t alpha_q16;
  uint32_t struct_size;
  uint16_t rect[4];
  RenderPassGlDiag gl;
};

// Classes of stores refused during a pass (index of RenderPassStats::dropped).
enum : int32_t {
  RENDER_PASS_DROP_SPU = 0,
  RENDER_PASS_DROP_CD,
  RENDER_PASS_DROP_TIMER,
  RENDER_PASS_DROP_DMA,
  RENDER_PASS_DROP_GPU,
  RENDER_PASS_DROP_OTHER,
  RENDER_PASS_DROP_CLASSES
};

struct RenderPassStats {
  uint64_t plans, planned, wanted, refused;
  uint64_t pass_attempts, argument_refused, status_refused, begin_refused, checkpoint_refused;
  uint64_t passes, local_attempts, local_views, discarded, aborted, watchdog, vram_leaks;
  uint64_t device_reads;
  uint32_t last_device_read, last_device_read_width;
  uint64_t nesting_repairs, verify_checks, verify_mismatch, spans, span_failures;
  uint64_t dropped[RENDER_PASS_DROP_CLASSES];
  double last_pass_ms, avg_pass_ms, avg_begin_ms, avg_guest_ms, avg_end_ms, avg_restore_ms;
  uint64_t guest_cycles_last;
  int32_t disabled;
  RenderPassAttempt last_failure;
  char last_abort_detail[192];
};

// ---- The GL side and the host ---------------------------------------------------

struct RenderPassGlOps {
  int32_t (*pass_unavailable)(void);        // 0, 1, 2 or 6
  int32_t (*local_view_status)(void);       // 0, 1 or 2
  int32_t (*stereo_unavailable)(void);      // 0, 1 or 2
  int32_t (*pass_begin)(int32_t x, int32_t y, int32_t w, int32_t h, int32_t capture, uint32_t flip_interval,
                        int32_t reuse);
  int32_t (*local_view_begin)(int32_t x, int32_t y, int32_t w, int32_t h);
  int32_t (*stereo_begin)(int32_t x, int32_t y, int32_t w, int32_t h, int32_t reuse);
  int32_t (*pass_end)(uint32_t phase, int32_t keep);
  int32_t (*local_view_end)(int32_t keep);
  int32_t (*stereo_end)(int32_t eye, int32_t keep);
  uint32_t (*pass_leaks)(void);
  int32_t (*pass_verify_vram)(void);  // nonzero when the last restore matched
  void (*pass_begin_diag)(RenderPassGlDiag* out);
  void (*pass_service_presents)(void);
  void (*pass_note_cost)(double ticks);
  void (*pass_set_flip_shown)(int32_t flag);
  uint32_t (*pass_plan)(uint32_t span, uint32_t offset, uint32_t* phases, uint32_t capacity, uint32_t* wanted);
  // Stereo pairs: publishing the staged eyes, the stage, the presentation.
  int32_t (*stereo_publish)(uint64_t pair_id, uint64_t guest_cycle, const int32_t eye_view[2][3]);
  void (*stereo_stage_reset)(void);
  uint32_t (*stereo_staged_mask)(void);
  int32_t (*stereo_set_presentation)(uint32_t mode);
  void (*stereo_reset)(void);
};
// Registers the GL side (null: none). The table is copied.
void render_pass_set_gl_ops(const RenderPassGlOps* ops);

struct RenderPassHostLinks {
  int32_t (*turbo_active)(void);
  int32_t (*rewind_overlay_open)(void);
  int32_t (*local_view_blocked)(void);
  void (*local_view_done)(void);
  int32_t (*set_interp_source)(uint32_t source);
  int32_t (*set_interp_blend)(uint32_t blend);
  int32_t (*set_present_blend_rate)(uint32_t rate);
  int32_t (*active_option_value)(const char* package, const char* feature, const char* option, char* buffer,
                                 uint32_t size);
};
// Registers the application's answers (null: none; every query answers 0).
void render_pass_set_host_links(const RenderPassHostLinks* links);

// ---- Executor -----------------------------------------------------------------------

int32_t render_pass_availability(int32_t type);  // type 0 in-between, 1 eyes, 2 local views
int32_t render_pass_unavailable_reason(void);
int32_t render_pass_local_view_status(void);
int32_t render_pass_stereo_status(void);
int32_t render_pass_run(PsxCpuContext* ctx, const RenderPassRequest* req, RenderPassCallback cb, void* user,
                        int32_t kind);
int32_t render_pass_run_inbetween(PsxCpuContext* ctx, const RenderPassRequest* req, RenderPassCallback cb,
                                  void* user);
int32_t render_pass_run_local_view(PsxCpuContext* ctx, const RenderPassRequest* req, RenderPassCallback cb,
                                   void* user);
uint32_t render_pass_plan(uint32_t span, uint32_t offset, uint32_t* phases_out, uint32_t capacity);
// Start-up: zeroes statistics, records and flags and attaches the bus hooks.
void render_pass_reset(void);
int32_t render_pass_set_netplay_allowed(int32_t flag);
int32_t render_pass_netplay_allowed(void);
int32_t render_pass_set_flip_shown(uint32_t v);
void render_pass_stats_get(RenderPassStats* out);
int32_t render_pass_local_view_active(void);
// 1 while a pass is open (between the GL begin and the restore).
int32_t render_pass_active(void);
// The guest-cycle watchdog's limit (PSX_RENDER_PASS_WATCHDOG can lower it).
uint64_t render_pass_watchdog_limit(void);
int32_t render_pass_verify_enabled(void);
// Forgets the values read once from the environment (tests).
void render_pass_forget_env(void);

// ---- Checkpoint ----------------------------------------------------------------------

int32_t render_pass_checkpoint_capture(PsxCpuContext* ctx);
void render_pass_checkpoint_restore(PsxCpuContext* ctx);
// The failure text of the last capture (null when it succeeded).
const char* render_pass_checkpoint_failure(void);
uint64_t render_pass_state_hash(const PsxCpuContext* ctx);
int32_t render_pass_nesting_balanced(void);
int32_t render_pass_nesting_report(int32_t saved_deferral);

// ---- Guest access during a pass --------------------------------------------------------

int32_t render_pass_filter_store(const PsxBusView* view, uint32_t address, uint32_t value, int width);
int32_t render_pass_device_read(uint32_t address, int width);
int32_t render_pass_mmio_class(uint32_t address, uint32_t value, int width);
int32_t render_pass_set_eye_offset(int32_t x, int32_t y, int32_t z);

// The view record a callback may install (76 bytes).
struct RenderPassViewOverride {
  uint32_t size;  // at least 76
  int32_t rotation[9];     // 4.12, row by row, each in -4096..4096
  int32_t translation[3];  // each in -65536..65536
  uint32_t projection_mode;  // 0 or 1
  uint32_t projection_word;  // at most 0xFFFF
  int32_t focal_x, focal_y, centre_x, centre_y;  // mode 1: 16.16, focal values positive
};
int32_t render_pass_set_view_override(const RenderPassViewOverride* record);
int32_t render_pass_run_span(PsxCpuContext* ctx, uint32_t start_pc, uint32_t end_pc);

// ---- Stereo pairs ----------------------------------------------------------------------

// Names as in the "stereo_stats" report.
struct StereoPairStats {
  uint64_t attempts, pairs, refused, failed, shed;
  uint64_t last_pair_id, last_guest_cycle;
  uint64_t eye_cycles[2];
  uint64_t eye_hashes[2];
  int32_t eye_view[2][3];
  double last_pair_ms, avg_pair_ms;
  int32_t last_eye;
  const char* last_failure;
  uint64_t last_failed_attempt;
  uint64_t retained_pair_id;
  int32_t last_failed_eye;
  const char* last_failed_reason;
};
// Runs the left and then the right eye from one machine state and publishes
// the pair: 1 when published. The request's argument is the pair's budget
// in guest frames (1..8); cb(ctx, user, eye) returns nonzero to keep an eye.
int32_t render_pass_run_stereo_pair(PsxCpuContext* ctx, const RenderPassRequest* req, RenderPassCallback cb,
                                    void* user);
struct RenderPassEyeBundle {
  RenderPassCallback callback;
  void* user;
  uint32_t eye;
};
// The guest callback of each eye pass: calls the bundle's callback.
int render_pass_eye_trampoline(PsxCpuContext* ctx, void* bundle, uint32_t eye);
void render_pass_stereo_stats_get(StereoPairStats* out);
// 0 for p >= 2; else the GL side's stereo_set_presentation (p).
int32_t render_pass_set_stereo_presentation(uint32_t p);
}
