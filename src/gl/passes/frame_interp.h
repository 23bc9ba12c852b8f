// Guest-state frame interpolation: values a game keeps in guest memory
// (rotation matrices with translations, vectors, 12-bit angle triples,
// single words) captured during each real frame, matched by address with
// the previous frame's captures, and written back interpolated inside an
// in-between render pass (whose restore undoes the writes). Also the GTE
// vertex capture, which replays perspective transforms with interpolated
// rotation and translation, and the entry points a mod feature uses to
// drive both. Emulation thread only.
#pragma once
#include <cstdint>

#include "gl/passes/render_pass.h"

// Capture types.
enum : uint8_t {
  FRAME_INTERP_MATRIX_TRANSLATION = 1,  // nine halfwords (4.12), words at +20, +24, +28
  FRAME_INTERP_TRANSLATION_ONLY = 2,    // as 1, matched and interpolated by the translation
  FRAME_INTERP_VECTOR32 = 3,            // words at +0, +4, +8
  FRAME_INTERP_VECTOR16 = 4,            // signed halfwords at +0, +2, +4
  FRAME_INTERP_ANGLES12 = 5,            // three 12-bit angles in halfwords
  FRAME_INTERP_WORD = 6,                // one word
  FRAME_INTERP_MATRIX = 7,              // nine halfwords
};

struct FrameInterpValue {
  int16_t m[9];  // 4.12 matrix, row by row
  int32_t v[3];  // translation or vector (type 6: v[0])
};

struct FrameInterpEntry {
  uint32_t address;
  uint32_t tag;
  uint32_t seq;
  uint8_t type;
  FrameInterpValue value;
};

struct FrameInterpSet;

struct FrameInterpLimits {
  double max_move;   // per frame; no limit when not positive
  double max_angle;  // radians; pi when not positive
};

struct FrameInterpMatchStats {
  uint32_t entries, matched, rejected, unpaired, dt;
};

// Whole-run counters of a set.
struct FrameInterpCounters {
  uint64_t captures, overflows, matched, rejected;
};

FrameInterpSet* frame_interp_set_create(uint32_t capacity);
void frame_interp_set_free(FrameInterpSet* set);
void frame_interp_stats_clear(FrameInterpSet* set);
FrameInterpCounters frame_interp_counters(const FrameInterpSet* set);
void frame_interp_begin_frame(FrameInterpSet* set, uint32_t frame);
int32_t frame_interp_capture(FrameInterpSet* set, uint8_t type, uint32_t address, uint32_t tag);
uint32_t frame_interp_match(FrameInterpSet* set, const FrameInterpLimits* limits, FrameInterpMatchStats* out);
void frame_interp_apply(FrameInterpSet* set, double t);
// 1 interpolated value, 0 raw value of the current frame, -1 not captured.
int32_t frame_interp_query(FrameInterpSet* set, uint8_t type, uint32_t address, double t, FrameInterpValue* out);
uint32_t frame_interp_hash3(uint32_t a, uint32_t b, uint32_t c);

// Rotation helpers shared with the GTE capture: 1 when the 4.12 matrix is
// orthonormal within 4 %; the slerp of two orthonormal rotations at t into
// out (0 when the determinants differ in sign, either is not orthonormal,
// or the angle between them exceeds max_angle).
int frame_interp_orthonormal(const int16_t m[9]);
int frame_interp_slerp(const int16_t a[9], const int16_t b[9], double t, double max_angle, int16_t out[9]);

// ---- GTE vertex capture ----------------------------------------------------------------

struct GteCaptureSet;
struct GteCaptureStats {
  uint64_t recorded, overflowed, replayed;
};

// Empties every capture set, disarms the armed one and removes the GTE
// transform hook (after a save-state load and at mod activation).
void frame_interp_reset_captures(void);
GteCaptureSet* frame_interp_capture_create(uint32_t capacity);
void frame_interp_capture_destroy(GteCaptureSet* set);
void frame_interp_capture_clear(GteCaptureSet* set);
void frame_interp_capture_record(GteCaptureSet* set);
void frame_interp_capture_end(GteCaptureSet* set, uint32_t frames);
void frame_interp_capture_replay(GteCaptureSet* set, uint32_t phase);
void frame_interp_capture_disarm(GteCaptureSet* set);
void frame_interp_capture_stats(const GteCaptureSet* set, GteCaptureStats* out);
int frame_interp_gte_hook(PsxCpuContext* ctx, uint32_t cmd);

// ---- Entry points for mods ---------------------------------------------------------------

struct InbetweenRequest {
  uint32_t struct_size;  // at least 20
  uint32_t span;         // not 0
  uint32_t offset;
  uint16_t x, y, w, h;   // w and h not 0
};

int32_t frame_interp_mod_configure(const char* package, const char* feature, const char* option,
                                   uint32_t flip_shown);
uint32_t frame_interp_mod_inbetween(PsxCpuContext* ctx, const InbetweenRequest* req, RenderPassCallback cb,
                                    void* user);
// Forgets whether passes were last seen unavailable (start-up, tests).
void frame_interp_mod_reset(void);
