// Generated frames on the render thread: the command lists recorded per
// display buffer, the decision taken at every present record, the timer
// step that shows generated frames at display-refresh deadlines, and the
// replay of a recorded list with its vertices moved between two frames.
//
// The schedule and the lists are plain data driven by the caller's clock,
// so the decisions run the same under a synthetic clock; gl_framegen_rt.cpp
// connects them to the executor, the present path and the ring's timer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gl/framegen/framegen_math.h"

struct RendererOps;

// ---- Command lists ------------------------------------------------------------------

struct FgRect {
  int32_t x, y, w, h;
};

// One recorded primitive of opcodes 9-12 or 28: its entry in the list, a
// hash of the opcode and its colour/texture words, and its three vertex
// positions (the precise positions when precise vertices preceded it).
// When a camera-data record for the same triangle came just before, its
// per-vertex keys, camera-space positions and projection scales are
// attached (keys 0 otherwise). The draw area it was drawn with is its
// bounds (x1, y1, x2, y2 inclusive).
struct FgPrimRecord {
  int32_t entry;
  uint32_t hash;
  float x[3], y[3];
  int32_t area[4];
  uint32_t key[3];
  float pos[3][3];
  float h[3];
};

// The draw state at the start of a list, 30 values in this order (the last
// three: the texture page, CLUT x and CLUT y words of the last textured draw).
enum FgSnapshotField : int {
  kFgSnapSemiEnable, kFgSnapSemiMode, kFgSnapMaskSet, kFgSnapMaskCheck,
  kFgSnapWindowMaskX, kFgSnapWindowMaskY, kFgSnapWindowOffsetX, kFgSnapWindowOffsetY,
  kFgSnapSpriteR, kFgSnapSpriteG, kFgSnapSpriteB, kFgSnapSpriteRaw,
  kFgSnapAreaX1, kFgSnapAreaY1, kFgSnapAreaX2, kFgSnapAreaY2, kFgSnapOffsetX, kFgSnapOffsetY,
  kFgSnapWideSelected, kFgSnapWideKey, kFgSnapWideWidth, kFgSnapWideMargin,
  kFgSnapDither, kFgSnapWideDisplay, kFgSnapWideShift, kFgSnapWideClipLeft, kFgSnapWideClipRight,
  kFgSnapTexpage, kFgSnapClutX, kFgSnapClutY,
  kFgSnapCount
};
static_assert(kFgSnapCount == 30, "the draw-state snapshot holds 30 values");

struct FrameGenList {
  uint8_t* bytes = nullptr;  // entries {u16 opcode, u16 flags, u32 payload bytes, payload (4-byte aligned)}
  size_t used = 0, capacity = 0;
  uint32_t* offsets = nullptr;  // entry offsets into bytes
  uint32_t count = 0, offsets_capacity = 0;
  FgPrimRecord* prims = nullptr;  // recorded primitives, numbered in draw order
  uint32_t prim_count = 0, prim_capacity = 0;
  int32_t snapshot[kFgSnapCount] = {};
  bool valid = false;  // complete: closed with its display rectangle
  bool wide = false;
  FgRect rect{};
  int32_t wide_width = 0, scale = 0, wide_margin = 0;
  // Set when closed: the primitives whose bounds meet the display rectangle
  // as frame-generation records (positions relative to the rectangle), and
  // the recorded number -> record position map (-1: not in the list).
  FramegenPrimList fg{};
  int32_t* index_map = nullptr;
  uint32_t index_capacity = 0;
};

// The four lists and the recording state of the render thread.
struct FrameGenLists {
  FrameGenList list[4];
  int recording = 0, newer = -1, older = -1;
  // Precise vertices announced for the next primitive (opcode 5).
  bool precise_on = false;
  float precise_x[3] = {}, precise_y[3] = {};
  // The last camera-data record (opcode 38), for the next primitive.
  bool camera_on = false;
  uint8_t camera[84] = {};
  // The GP0 colour words announced for the next draw (opcode 42): a draw
  // that opens a list takes a copy of them into it.
  bool shade_on = false;
  uint16_t shade_flags = 0;
  uint32_t shade_bytes = 0;
  uint8_t shade[16] = {};
  // Display rectangles of recently presented buffers, oldest first.
  FgRect rects[4] = {};
  int rect_count = 0, drawing = -1;
  bool invalid = false;  // an acquire or a reset: drop everything at the next present
  // The scale, wide width and margin a closed list records.
  int32_t scale = 1, wide_width = 0, wide_margin = 0;
  // The executor asks to drop the frame being recorded (not generated from).
  bool drop_request = false;
  // The two lists a held real frame uses (-1: none held).
  int held_a = -1, held_b = -1;
  // Presents forced because a held frame left no list free.
  uint64_t forced_presents = 0;
  // The position of the last native-wide present: lists closed for it are wide.
  FgRect wide_key{};
  bool wide_key_valid = false;
  // A list closed while recording found no free list: the held frame must
  // be presented now (the executor does).
  bool flush_request = false;
  // The draw state as the last state records left it: the 30 values (each
  // list's snapshot), and the records themselves (they put the state back
  // after a replay).
  int32_t state[kFgSnapCount] = {};
  uint8_t state_payload[12][64] = {};
  uint32_t state_bytes[12] = {};
  uint16_t state_flags[12] = {};
  int16_t state_op[12] = {};
};

void fg_lists_reset(FrameGenLists* l);
void fg_lists_free(FrameGenLists* l);
// Sets the draw state the recorder starts from (the renderer's state when
// recording begins: its state records may have been seen by no list), and
// the snapshot of the list being recorded.
void fg_lists_seed_state(FrameGenLists* l, const int32_t values[kFgSnapCount]);
// Records one executed record into the current list (the opcodes that
// replay can use; others are ignored). Draw opcodes first switch lists when
// the draw area's corner lies in another display buffer. 0 when storage
// could not grow (that record is not recorded).
int fg_record(FrameGenLists* l, int16_t opcode, uint16_t flags, const void* payload, uint32_t bytes,
              const int32_t draw_area[4]);
// Closes the current list for display rectangle rect (complete, with the
// wide width, the recorder's margin and the scale; its primitive records
// and index map built) and opens the next one (neither of the two newest
// finished lists nor a held frame's). True when a held frame left no list
// free: the caller presents it (the held lists are forgotten).
bool fg_finish_list(FrameGenLists* l, FgRect rect, bool wide, int32_t wide_width, int32_t scale);
// Closes the list of the display buffer being drawn into (wide when that
// buffer was last presented native-wide); a forced present sets the flush
// request. Nothing when no buffer is being drawn into.
void fg_finish_drawing(FrameGenLists* l);
// Keeps the display rectangles for a presented buffer.
void fg_note_display(FrameGenLists* l, FgRect key);
// Matching of the primitives of two lists: a newer primitive's match is the
// nearest unused older primitive of the same material hash and view (draw
// area at the same place relative to the display) whose every vertex lies
// within kFgMatchTolerance pixels of its own, after moving the older buffer
// onto the newer one's display origin. match holds newer.prim_count entries
// (-1: none).
constexpr float kFgMatchTolerance = 24.0f;
void fg_match_prims(const FrameGenList* older, const FrameGenList* newer, int32_t* match);
// Moves a recorded primitive's vertices: the older list's match is
// interpolated towards the newer one: at t the positions are older +
// (newer - older) * t. Unmatched primitives keep their newer positions.
// out_x/out_y hold 3 * newer.prim_count floats.
void fg_interpolate(const FrameGenList* older, const FrameGenList* newer, double t, float* out_x, float* out_y);
// Sink of a replay: the executor, or a test's recorder.
using FgReplaySink = void (*)(void* user, int16_t opcode, uint16_t flags, const void* payload, uint32_t bytes);
// Loads the draw state a list started with (its snapshot) through sink:
// semi-transparency, mask, texture window, sprite colour, drawing area and
// offset, dither, the wide display values, the texture page and CLUT words
// and the wide surface; last, the renderer's batches are emptied (drawn
// first, so nothing queued is lost) and their counters cleared. The
// snapshot's wide surface is selected again only while the caller has one
// for the list (wide_surface non-zero); otherwise none is selected.
void framegen_restore_list_state(const FrameGenList* list, unsigned wide_surface, FgReplaySink sink, void* user);
// The same from 30 draw-state values (a snapshot, or the recorder's state).
void framegen_restore_draw_state(const int32_t values[kFgSnapCount], unsigned wide_surface, FgReplaySink sink,
                                 void* user);
// Where a replay draws recorded primitive `prim` (a 3D record: opcodes 9
// to 12 or 28), in VRAM pixels; false leaves it out.
struct FgReplayPlace {
  bool (*at)(void* ctx, uint32_t prim, int16_t op, float x[3], float y[3]);
  void* ctx;
  bool corrections;  // after a warp: only 3D records (and state records) are replayed
  unsigned wide_surface;
};
// Replays a list through sink from its start state: state records as
// recorded; 3D records where `how` places them (integer coordinates when
// they round to the recorded ones and no precise vertices were pending,
// else preceded by a precise-vertex record; projected polygons with their
// positions replaced); 3D records without a primitive record or outside
// the display are left out. Unless only corrections are replayed, flat
// records (13 to 17) are replayed while the drawing area meets the display,
// and fills once something was drawn (clipped to the display), so the
// clears at the start of a frame keep the picture. The number of draws.
int fg_replay_list(const FrameGenList* list, const FgReplayPlace& how, FgReplaySink sink, void* user);
// The replay with the positions given: x/y hold 3 * list.prim_count VRAM
// positions in recorded order (null: the recorded ones); a primitive with
// a position that is not finite is not drawn.
int fg_replay_positions(const FrameGenList* list, const float* x, const float* y, FgReplaySink sink, void* user,
                        unsigned wide_surface = 0);
// The replay with the primitives interpolated to fraction t between the
// two lists.
int fg_replay(const FrameGenList* older, const FrameGenList* newer, double t, FgReplaySink sink, void* user,
              unsigned wide_surface = 0);
// Sends one recorded 3D draw to sink at positions x, y (VRAM pixels), as
// fg_replay_list does. False (nothing sent) for positions that are not
// finite or out of range.
bool framegen_sink_moved_draw(int16_t op, uint16_t flags, const void* payload, uint32_t bytes, const float x[3],
                              const float y[3], bool precise_pending, FgReplaySink sink, void* user);

// The 4-byte payload cells holding x and y of each vertex of the triangle
// opcodes 9 to 12; false for other opcodes.
bool fg_vertex_cells(int16_t op, int cx[3], int cy[3]);

// One recorded entry of a list, decoded from its header.
struct FgRecord {
  int16_t op;
  uint16_t flags;
  uint32_t bytes;
  const uint8_t* payload;
};
FgRecord fg_record_at(const FrameGenList* l, uint32_t e);

// Opcodes replay and recording know (the ring's numbering).
enum : int16_t {
  kFgOpPrecise = 5, kFgOpFill = 7, kFgOpTriFlat = 9, kFgOpTriShaded = 10, kFgOpTriTextured = 11,
  kFgOpTriShadedTextured = 12, kFgOpRectFlat = 13, kFgOpLineShaded = 17, kFgOpDrawArea = 20,
  kFgOpDrawOffset = 21, kFgOpSelectWide = 24, kFgOpDeselectWide = 25, kFgOpProjected = 28, kFgOpPresent = 31,
  kFgOpPresentWide = 32, kFgOpCamera = 38, kFgOpShadeColors = 42,
  // Sent by a restore only (never recorded): the texture page, CLUT x and
  // CLUT y words; the batch reset (no payload).
  kFgOpTextureState = 44, kFgOpBatchReset = 45,
};
// A projected polygon record: three vertices of eight doubles (X, Y, W,
// u, v, r, g, b; the screen position is X / W, Y / W), then six cells.
constexpr uint32_t kFgProjectedBytes = 192;

// ---- Camera motion between two lists (the replay method) --------------------------

// The solved camera motion between two closed lists and the list whose
// primitives a generated frame replays (the solve's "to" list).
struct FgCameraSolve {
  const FrameGenList* older = nullptr;
  const FrameGenList* newer = nullptr;
  bool reversed = false;  // solved from the newer to the older list: the older list is replayed
  bool solved = false;    // a camera was found
  FramegenSolveResult result{};
  std::vector<FramegenVertexState> states;  // three per record of the replayed list
};
// Solves from the older to the newer list; when no camera is found there,
// from the newer to the older one. Without a camera either way the newer
// list is replayed by interpolation alone.
void fg_solve_lists(const FrameGenList* older, const FrameGenList* newer, FgCameraSolve* s);
// The replayed list's vertex positions (VRAM pixels, three per recorded
// primitive) at fraction f between the older (0) and the newer (1) frame:
// vertices the solve tracks are reprojected with the camera motion, the
// rest interpolated between matching primitives. Returns how many vertices
// came too close to the camera (the camera passes through geometry).
uint32_t fg_camera_positions(FgCameraSolve* s, double f, std::vector<float>* x, std::vector<float>* y);
// The list fg_camera_positions describes.
inline const FrameGenList* fg_replayed_list(const FgCameraSolve* s) { return s->reversed ? s->older : s->newer; }

// ---- Schedule -----------------------------------------------------------------------

struct FgSchedule {
  // Schedule state.
  bool last_valid = false;
  int32_t last_x = 0, last_y = 0;
  int same_count = 0;
  int frames_per_present = 1;
  uint64_t last_gen_ns = 0;
  bool have_gen = false;
  Backoff backoff{};
  int backoff_method = -1;
  Cadence cadence{};
  bool cadence_ready = false;
  uint64_t last_wait_ns = 0;
  // Plan state.
  bool held = false;
  int planned = 0, shown = 0;
  uint64_t start = 0, period = 0, spacing = 0, next_deadline = 0;
  uint64_t wait_count = 0;
  // Counters.
  uint64_t dropped = 0, flips = 0, not_planned = 0, guest_late = 0, guest_late_ignored = 0;
  uint64_t backed_up = 0, backed_up_ignored = 0, behind = 0, cut_short = 0, generated = 0;
  uint64_t other_backoff = 0;
  char reason[96] = {};
};

void fg_schedule_reset(FgSchedule* s);
// The same, keeping the counters of the run (the lists were dropped by an
// acquire: the statistics go on).
void fg_schedule_restart(FgSchedule* s);

// What the render thread knows at a present record.
struct FgPresentIn {
  uint64_t now_ns;
  FgRect key;               // the presented buffer
  double guest_hz, display_hz;
  int method;               // 0 replay, 1 depth reprojection
  bool forced;              // PSX_FRAME_GEN_FORCE=1
  bool guest_late;          // the frame end flagged the guest late
  double last_gen_gpu_s;    // GPU time of the last generation (method 1 rule)
  uint64_t producer_wait_ns;  // ring back-pressure + ring-full total so far
  bool present_skipped;     // the present rule would skip this present
  double cpu_avg_s, swap_avg_s, gen_cost_s;
  uint64_t hold_until_ns;   // dynamic resolution's hold-off
  const char* dynres_reason;  // posted meanwhile, or null
  // The two lists (null: none), and whether high-resolution windows are used.
  const FrameGenList* older;
  const FrameGenList* newer;
  bool newer_elsewhere;  // the newest list was closed for another buffer
};

enum FgAction { kFgPresentNow = 0, kFgDrop = 1, kFgHold = 2 };

struct FgDecision {
  FgAction action;
  bool flush_held_first;  // a held real frame must be shown before anything else
  bool new_position;      // the caller finishes the list being drawn for this buffer
  int n;                  // generated frames planned (kFgHold)
  bool call_timer;        // the caller runs the timer step at once
};

// The decision at a present record. The caller finishes the current list
// (new_position) before it asks about lists; to keep that order this is
// split: fg_present_begin (steps up to the list check) and fg_present_plan.
FgDecision fg_present_begin(FgSchedule* s, const FgPresentIn* in);
FgDecision fg_present_plan(FgSchedule* s, const FgPresentIn* in);
// Checks the two lists; false with the reason text when no frame can be
// generated from them.
bool fg_lists_usable(const FrameGenList* older, const FrameGenList* newer, char* reason, size_t size);
// Notes a late guest or a backed-up queue: counts it and applies the
// back-off at now (seconds), re-initialised when the method changed.
void fg_backoff_note(FgSchedule* s, int method, double now_s, const char* reason);

// The timer step.
enum FgTimerAction { kFgTimerIdle = 0, kFgTimerWait = 1, kFgTimerShowHeld = 2, kFgTimerGenerate = 3 };
struct FgTimerIn {
  uint64_t now_ns;
  bool forced;
  int64_t frames_behind;
  uint64_t wait_count;
};
struct FgTimerOut {
  FgTimerAction action;
  uint64_t deadline;  // kFgTimerWait, and after a generated frame the next one
  double fraction;    // kFgTimerGenerate
};
FgTimerOut fg_timer_step(FgSchedule* s, const FgTimerIn* in);
// After a generated frame was shown (or skipped) at now: counts it and
// returns the next deadline.
uint64_t fg_timer_generated(FgSchedule* s, uint64_t now_ns, bool presented);
// The held real frame has been shown: the plan ends.
void fg_plan_end(FgSchedule* s);

// ---- Render thread glue -------------------------------------------------------------

// Executor hook: records a record (frame generation on); for present
// records decides: true when the executor must not run the record now.
bool gl_framegen_before_record(int16_t opcode, uint16_t flags, const void* payload, uint32_t bytes);
// Presents the held real frame, if one is pending.
void framegen_flush_held_frame(void);
void framegen_backoff_note(const char* reason);
// Emulation thread (frame end): the guest frame ended late; the next present
// step reads and clears the flag.
void gl_framegen_note_guest_late(void);
// Context release (acquire): shows a held frame first and drops the lists.
void gl_framegen_context_release(void);
// Clears the lists, rectangles, schedule and marks (render-thread start).
void gl_framegen_reset(void);
// The GL context is going away: the frame-generation objects made in it
// (hold targets, the held frame's framebuffer, timer queries, saved
// pictures and reprojection resources) are deleted and forgotten, so a
// later context never binds their names.
void gl_framegen_release_gl_objects(void);
// Generated and held presents of this run.
struct GlFramegenCounters {
  uint64_t generated, held_shown, dropped, plans, not_planned;
  uint64_t guest_late, guest_late_ignored;  // late guest frames backed off for / only counted
  // Lists' start states restored for a generated frame, and what the
  // renderer held right after the last one: its texture page, CLUT x and
  // CLUT y words and the vertices left in its batches.
  uint64_t list_restores;
  uint32_t restored_texture[3];
  int32_t restored_batch_vertices;
};
GlFramegenCounters gl_framegen_counters(void);
// The last reason text.
void gl_framegen_last_reason(char* out, size_t size);
// The render thread's lists.
FrameGenLists* gl_framegen_lists(void);
// Closes the list of the display buffer being drawn into (its display
// rectangle, wide width and margin, the draw scale) and opens the next; a
// held frame that left no list free is presented first.
void framegen_finish_frame_list(void);
// The hold targets: the VRAM-size one at the VRAM scale, and with a
// wide_scale above 0 the wide-size one for the current wide width at that
// scale (a wide surface's drawing scale: the display scale beside
// high-resolution window tiles); made again (and cleared) only when a scale
// or the width changed. 0 when one cannot be made.
int framegen_ensure_hold_targets(int wide_scale);
unsigned framegen_hold_target_fbo(int wide);
// The hold target of a high-resolution window tile: w x h pixels (the
// tile's size) of colour and depth-stencil; made again (and cleared) only
// when the size changed. Its framebuffer, 0 when it cannot be made.
unsigned framegen_ensure_tile_hold_target(int w, int h);
// Releases every hold target (the tile's too).
void framegen_release_hold_targets(void);
// A (1024·scale) x (512·scale) colour target with a depth-stencil
// renderbuffer (depth 1, stencil 0); 0 (reported) when incomplete. The
// wide-size one is gl_create_scaled_wide_target (gl/gl_wide.h).
int gl_create_scaled_vram_target(int scale, unsigned* texture, unsigned* rb, unsigned* fbo);
// The replay method at a plan of n generated frames: solves the camera
// motion between the two lists and tries it at the first generated frame;
// false with the reason when the camera passes through geometry.
bool framegen_camera_plan(const FrameGenList* older, const FrameGenList* newer, int n, char* reason, size_t size);
// Replays a list through sink (the executor) with its vertices at fraction
// t between the two lists (the solved camera, else interpolation of the
// matching primitives). The number of replayed draws.
int framegen_render_replay_frame(const FrameGenList* older, const FrameGenList* current, double t,
                                 unsigned wide_surface, int wide, FgReplaySink sink, void* user);
// How the held present record shows its frame: the output-aspect mode
// (the fixed-aspect flag of a display present), smoothing, and whether
// depth reprojection drew the generated picture.
struct FgPresentMode {
  int fixed_aspect = 0;
  int smoothing = 0;
  bool reprojected = false;
};
// The present mode of a held present record (opcode 31 or 32).
FgPresentMode framegen_present_mode(int16_t opcode, const void* record, bool reprojected);
// Presents a generated picture: the list's display area (a native-wide
// list: the rows of its wide surface, composed first unless reprojected)
// of source_texture, a texture of source_w x source_h native pixels drawn
// at `scale` in which the display area begins at column source_x (its VRAM
// x in the scaled VRAM, its offset in a high-resolution window tile;
// unused for a native-wide list), into the window's output rectangle (fill screen: the whole
// window; a display list in the fixed-aspect mode: 4:3 or the 16:9/21:9
// output aspect; otherwise and for a native-wide list the display aspect
// with the same override), the rest of the window cleared to black, with
// the presenter's final blit (gamma, scanlines, scaling) and bezel; then the
// post-processing chain for a generated frame (the mask is not rebuilt) and
// the finish (host overlays, swap). False (nothing presented) without a
// window, a source or a wide surface.
bool framegen_present_generated_frame(const FrameGenList* list, unsigned source_texture, int wide, int source_x,
                                      float source_w, float source_h, int scale, const FgPresentMode& mode);
struct FgGlueCounters {
  uint64_t solves, solved, through_geometry, replays, wide_frames, camera_frames, forced_presents;
};
FgGlueCounters gl_framegen_glue_counters(void);
// Copies a colour rectangle between framebuffers (nearest).
void gl_blit_rect(unsigned src_fbo, unsigned dst_fbo, int sx, int sy, int dx, int dy, int w, int h);
// Clears colour to (0,0,0,0), stencil to 0 and depth to 1.
void gl_clear_target(unsigned fbo);
// Tests: the next generated frame is read back (RGBA rows, bottom first)
// after the render thread presents it; false until one was.
void gl_framegen_test_grab_next(void);
bool gl_framegen_test_grabbed(std::vector<uint8_t>* rgba, int* w, int* h);
// The real frames shown just before and just after the grabbed generated
// one (same size and layout); false until both were shown.
bool gl_framegen_test_grabbed_reals(std::vector<uint8_t>* before, std::vector<uint8_t>* after);
