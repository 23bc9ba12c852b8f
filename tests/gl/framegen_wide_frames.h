// Native-wide frames under forced frame generation on the render thread:
// two display buffers side by side (keys 0 and 320), each with its side
// surface, the replay method.
#pragma once
#include <cstdlib>

#include "gl/display_services.h"
#include "gl/framegen_control.h"
#include "gl/gl_framegen.h"
#include "gl/gl_present.h"
#include "gl/gl_rt.h"
#include "gpu/renderer.h"
#include "gl_harness.h"

namespace fgw {

constexpr int kW = 426, kM = 53;  // a 16:9 wide surface of a 320-pixel display

inline int no_24bit() { return 0; }

// Forced generation of the replay method at the given rates, a 16:9
// display aspect and the GL table over a blank VRAM; undone by end().
inline void begin(double display_hz, double guest_hz) {
  static glt::Vram emu;
  emu.assign(1024 * 512, 0);
  gl_get_ops_table()->init(emu.data());
  static const GlRenderThreadHost host{no_24bit, nullptr, nullptr, nullptr};
  gl_render_thread_set_host(&host);
  set_display_aspect(16, 9);
  setenv("PSX_FRAME_GEN_FORCE", "1", 1);
  frame_generation_method(0);
  frame_generation(1);
  framegen_set_rates(display_hz, guest_hz);
}

// Stops the render thread and generation and puts the settings back.
inline void end() {
  gl_stop_render_thread();
  frame_generation(0);
  unsetenv("PSX_FRAME_GEN_FORCE");
  gl_get_ops_table()->set_wide_size(0, 0);
  set_display_aspect(4, 3);
}

// Frame n into the buffer at key (n & 1) * 320: green side margins (whole
// surface rows), a blue-grey display area and a red triangle moving right
// by 4 pixels a frame; then the native-wide present. Its result.
inline int draw_and_present(const RendererOps& ops, int n) {
  const int x = (n & 1) * 320;
  ops.set_draw_area(x, 0, x + 319, 239);
  ops.set_wide_size(kW, kM);
  ops.select_wide(x);
  ops.wide_fill_rows(x, 0, 240, 0x03E0);
  ops.fill_rect(x, 0, 320, 240, 0x0421);
  ops.draw_triangle_flat(x + 40 + 4 * n, 40, x + 140 + 4 * n, 40, x + 40 + 4 * n, 140, 0x001F);
  ops.deselect_wide();
  return present_wide_display_frame(x, 0, 240, 0);
}

}  // namespace fgw
