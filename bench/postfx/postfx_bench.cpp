// Cost per frame of each built-in post-processing preset over a window of
// 640 x 480 and 1280 x 960, the chain finished on the GPU (glFinish) every
// frame. Run without a display with SDL_VIDEODRIVER=offscreen (llvmpipe).
//
// Measured on llvmpipe (Mesa 22.3.6), ms per frame (median of 5), on a
// 16-core host shared with other builds (load average 35-55, so the
// figures are inflated and noisy; "1 thread" is LP_NUM_THREADS=1):
//   preset      640x480           1280x960
//               1 thread  all     1 thread  all
//   bloom         14      14        55      33
//   fxaa          40      27       206     110
//   fxaa_hq       45      26       210      92
//   copy (floor)   5       4.5      22      14
// "copy" is a one-pass player preset that reads `source` and draws it
// back: the cost of the window copy and one full-size pass. Bloom never
// copies the full picture; its blur passes run at a quarter size, so it
// costs about three copies. The fxaa edge search dominates its cost on a
// software rasteriser: pixels run in SIMD groups, and a group walks the
// whole search whenever one of its pixels sits on an edge (the search with
// no steps costs 18 ms at 640x480 on one thread).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "gl/gl_api.h"
#include "gl/gl_internal.h"
#include "gl/gl_renderer.h"
#include "gl/postfx.h"
#include "gpu/renderer.h"
#include "platform/sdl/sdl_gl.h"
#include "platform/sdl/sdl_host.h"

namespace {

SDL_Window* window() {
  static SDL_Window* w = nullptr;
  static bool tried = false;
  if (!tried) {
    tried = true;
    if (!std::getenv("SDL_VIDEODRIVER")) ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
    w = sdl_gl_open_hidden_window(1280, 960);
    if (w) {
      gl_set_requested_scale(1);
      if (!gl_init(w)) w = nullptr;
    }
  }
  return w;
}

// A picture in the window and stencil bit value 2 over the middle of
// the displayed VRAM area (320 x 240), as a 3D scene would leave it.
void prepare_picture(int w, int h) {
  static std::vector<uint16_t> vram(1024 * 512);
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 1024; ++x) {
      // Flat 8 x 8 tiles of varying colour with a diagonal seam through
      // each: edges everywhere, but most pixels sit in flat areas as in a
      // game's picture.
      const int t = (x >> 3) * 7 + (y >> 3) * 13;
      const bool lower = (x & 7) > (y & 7);
      vram[y * 1024 + x] = static_cast<uint16_t>(((t * 2654435761u) >> 8 & 0x7FFF) ^ (lower ? 0x2108 : 0));
    }
  gl_get_ops_table()->init(vram.data());
  gl.glBindFramebuffer(GL_FRAMEBUFFER, glr::g.vram_target_fbo);
  gl.glEnable(GL_SCISSOR_TEST);
  gl.glScissor(40, 30, 240, 180);
  gl.glStencilMask(2);
  gl.glClearStencil(2);
  gl.glClear(GL_STENCIL_BUFFER_BIT);
  gl.glStencilMask(0xFF);
  gl.glClearStencil(0);
  gl.glDisable(GL_SCISSOR_TEST);
  // The window picture: the display area blitted up to the window size.
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, glr::g.vram_target_fbo);
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  gl.glBlitFramebuffer(0, 0, 320, 240, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_LINEAR);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// preset: -1 none (the chain with no effect: the frame's fixed cost), 0
// bloom, 1 fxaa, 2 fxaa_hq, 3 a one-pass copy preset; range(1): the output width.
void BM_PostfxPreset(benchmark::State& state) {
  SDL_Window* w = window();
  if (!w) {
    state.SkipWithError("no OpenGL 3.3 here");
    return;
  }
  const int preset = static_cast<int>(state.range(0));
  const int width = static_cast<int>(state.range(1)), height = width * 3 / 4;
  // The chain works on a region of the window: the offscreen driver keeps
  // its surface size when the window is resized, so the window is opened
  // at the largest size and smaller outputs are its lower-left part.
  int dw = 0, dh = 0;
  sdl_host_window_size_in_pixels(w, &dw, &dh);
  if (dw < width || dh < height) {
    state.SkipWithError("the window is smaller than the output");
    return;
  }
  postfx_reset();
  gl_set_post_aa(0);
  if (preset == 0) set_bloom(1.0f);
  if (preset == 1 || preset == 2) gl_set_post_aa(preset);
  if (preset == 3) {
    // The floor of any preset that reads `source`: copy and draw back.
    static const std::string dir = [] {
      char templ[] = "/tmp/tw_postfx_bench_XXXXXX";
      const std::string d = ::mkdtemp(templ);
      std::ofstream(d + "/copy.glsl") << "void main() { o = texture(u_tex, v_uv); }\n";
      std::ofstream(d + "/copy.pfx") << "pfx 1\npass copy\nshader copy.glsl\ninput u_tex source\n";
      return d;
    }();
    post_shader((dir + "/copy.pfx").c_str());
  }
  prepare_picture(width, height);
  // Programs and targets are built by the first run, not timed.
  postfx_register_mask_source(glr::g.vram_target_rb, 1024, 512, 0, 0, 320, 240);
  postfx_run_chain(1, 1, 0, 0, width, height);
  gl.glFinish();
  for (auto _ : state) {
    postfx_register_mask_source(glr::g.vram_target_rb, 1024, 512, 0, 0, 320, 240);
    postfx_run_chain(1, 1, 0, 0, width, height);
    gl.glFinish();
  }
  const PostfxStats s = postfx_stats();
  static const int kSlot[4] = {kPostfxSlotBloom, kPostfxSlotFxaa, kPostfxSlotFxaaHq, kPostfxSlotPlayer};
  if (preset >= 0 && (s.chain_runs == 0 || postfx_slot_failed(kSlot[preset])))
    state.SkipWithError("chain did not run");
  static const char* const kNames[5] = {"none", "bloom", "fxaa", "fxaa_hq", "copy"};
  state.SetLabel(kNames[preset + 1]);
  postfx_reset();
  gl_set_post_aa(0);
}
BENCHMARK(BM_PostfxPreset)
    ->ArgsProduct({{-1, 0, 1, 2, 3}, {640, 1280}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
