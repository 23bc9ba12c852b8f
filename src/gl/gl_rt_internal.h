// Private state of the OpenGL render thread shared by gl_rt.cpp (start,
// frame end, acquires, presents) and gl_rt_ops.cpp (the thread-aware table
// and the executor).
#pragma once
#include <atomic>
#include <cstdint>

#include "gl/gl_rt.h"

namespace glrt {

// Ring opcodes. The payload layouts are written and read in gl_rt_ops.cpp
// only; every field is a 4-byte cell.
enum Op : int16_t {
  kOpSemi = 1, kOpMask = 2, kOpTextureWindow = 3, kOpSpriteColor = 4, kOpPrecise = 5,
  kOpTexturePerspective = 6, kOpFill = 7, kOpCopy = 8, kOpTriFlat = 9, kOpTriShaded = 10,
  kOpTriTextured = 11, kOpTriShadedTextured = 12, kOpRectFlat = 13, kOpSprite = 14,
  kOpSpriteScaled = 15, kOpLine = 16, kOpLineShaded = 17, kOpPoke = 18, kOpUpload = 19,
  kOpDrawArea = 20, kOpDrawOffset = 21, kOpWideSize = 22, kOpWideDisplay = 23, kOpSelectWide = 24,
  kOpDeselectWide = 25, kOpWideFillRows = 26, kOpWideFillMargins = 27, kOpProjected = 28, kOpWideRecovery = 29,
  kOpFmvMode = 30, kOpPresent = 31, kOpPresentWide = 32, kOpWideState = 33, kOpFboPeek = 34, kOpDynresStep = 36,
  kOpFrameEnd = 37, kOpColorPerspective = 39, kOpHdEvent = 40, kOpDither = 41,
  kOpShadeColors = 42, kOpClearTextureCache = 43, kOpTextureState = 44, kOpBatchReset = 45,
};

// The present record's head (80 bytes); host overlay images would follow.
struct PresentRecord {
  int32_t overlay_active;
  int32_t image_flags;
  int32_t widths[4];
  int32_t heights[4];
  float slide;
  int32_t args[8];
  int32_t arg_count;
};
static_assert(sizeof(PresentRecord) == 80, "present record head is 80 bytes");

struct State {
  int running = 0;
  uint16_t* emu_vram = nullptr;     // the array the GPU core handed to init
  uint16_t* thread_vram = nullptr;  // the render thread's copy
  const RendererOps* direct = nullptr;
  // Producer-side mirror.
  int32_t scale = 1;
  int32_t area[4] = {0, 0, 1023, 511};
  // Wide surfaces as the render thread will have them once it has run the
  // queued records: width, inner width (set_wide_size's second value), the
  // selection, and the key of each existing surface (-1: none).
  int32_t wide_w = 0, wide_inner = 0, wide_selected = 0;
  int32_t wide_keys[4] = {-1, -1, -1, -1};
  // The widescreen state triple last sent (flat backdrop, local viewport
  // width, background tags active); -1 after a start.
  int32_t ws_sent[3] = {-1, -1, -1};
  // The backdrop-stretch switch of the draw classification: on, and the
  // mode (non-zero: the primitive's class; 0: the HUD tag alone).
  int stretch_on = 1, stretch_mode = 1;
  // Render thread only: the widescreen copies the last state record set,
  // and the header flags of the record being run (bit 0 classification
  // present, bit 1 HUD-tagged packet, bits 2-3 primitive class).
  int32_t ws_rt[3] = {0, 0, 0};
  uint16_t record_flags = 0;
  // Rows of the thread copy written on the render thread (uploads, pokes)
  // since it was last filled; copied back at every acquire and at the stop.
  uint64_t rows_written[8] = {};
  GlRenderThreadHost host{};
  GlRenderThreadFrameHooks hooks{};
  // Render thread only.
  bool frame_open = false;
  bool present_skipped = false;
  std::atomic<uint64_t> presents{0}, presents_stale{0};
};

extern State s;

// Marks rows y .. y + h - 1 (wrapping at 512) of the thread copy as written.
void note_rows(int32_t y, int32_t h);
// The labelled acquire; copy_back = false when the emulation-side VRAM was
// just replaced by its owner (init, a save-state restage) and must win.
void acquire(const char* label, bool copy_back);
// Producer-side mirror of the wide surfaces: taken from the GL state
// (start, resume), and the predictions of the wide entries.
void take_wide_mirror();
void mirror_set_wide_size(int32_t width, int32_t inner);
void mirror_select_wide(int32_t key);
void mirror_deselect_wide();
void mirror_wide_fill(int32_t key, bool margins);
// Header flags of a draw record: the classification of the primitive
// being written (emulation thread).
uint16_t draw_flags();
// Writes the widescreen state record when the triple changed since the
// last one (emulation thread, the gate said yes).
void send_widescreen_state();
// Executes a widescreen state record (render thread).
void execute_widescreen_state(const void* payload);
// Reserves a ring record like render_thread_ring_alloc; also refuses while
// a test asked for refusals.
void* reserve(Op op, uint32_t payload_bytes, uint16_t flags = 0);
// Executes a present record (render thread).
void execute_present(int16_t opcode, const void* payload);

}  // namespace glrt
