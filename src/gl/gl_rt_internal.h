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
  kOpDeselectWide = 25, kOpWideFillRows = 26, kOpWideFillMargins = 27, kOpFmvMode = 30, kOpPresent = 31,
  kOpPresentWide = 32, kOpDynresStep = 36, kOpFrameEnd = 37, kOpColorPerspective = 39, kOpHdEvent = 40, kOpDither = 41,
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
// Executes a present record (render thread).
void execute_present(int16_t opcode, const void* payload);

}  // namespace glrt
