// Primitives a second through the OpenGL renderer (scale 1 and 2) beside
// the software rasteriser on the same frame-like scene, and the batches the
// GL renderer draws per frame. Run without a display with
// SDL_VIDEODRIVER=offscreen (llvmpipe).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "gl/gl_renderer.h"
#include "gl/gl_settings.h"
#include "gpu/renderer.h"
#include "platform/sdl/sdl_gl.h"
#include "platform/sdl/sdl_host.h"

namespace {

constexpr int kPrimitives = 2000;

// A frame of a 3D game in miniature: mostly textured triangles from 4-bit
// pages (some semi-transparent), Gouraud triangles, sprites and flat fills,
// in runs of one kind as an ordering table of sorted models gives them.
void frame(const RendererOps& o, uint32_t seed) {
  o.set_draw_area(0, 0, 319, 239);
  o.fill_rect(0, 0, 320, 240, 0x0842);
  for (int i = 0; i < kPrimitives; ++i) {
    seed = seed * 1103515245u + 12345u;
    const int x = static_cast<int>(seed >> 8) % 280, y = static_cast<int>(seed >> 18) % 200;
    const int kind = (i / 8) % 10;  // runs of eight primitives of one kind
    if (kind < 6) {
      o.set_semi_transparency(kind == 5 ? 1 : 0, 1);
      o.draw_triangle_textured(x, y, 0, 0, x + 24, y + 4, 24, 4, x + 6, y + 30, 6, 30, 0, 480,
                               static_cast<uint16_t>(8 + (i & 1)));
    } else if (kind < 8) {
      o.set_semi_transparency(0, 0);
      o.draw_triangle_shaded(x, y, 0x001F, x + 30, y + 8, 0x03E0, x + 10, y + 36, 0x7C00);
    } else if (kind == 8) {
      o.draw_sprite(x, y, 16, 16, 0, 0, 0, 480, 9);
    } else {
      o.draw_rect_flat(x, y, 12, 12, static_cast<uint16_t>(seed & 0x7FFF));
    }
  }
}

std::vector<uint16_t>& cpu_vram() {
  static std::vector<uint16_t> v(1024 * 512, 0x1111);
  return v;
}

bool start_gl(int scale) {
  static SDL_Window* w = nullptr;
  if (!w) {
    if (!std::getenv("SDL_VIDEODRIVER")) ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
    w = sdl_gl_open_hidden_window(64, 64);
    if (!w) return false;
  }
  if (const RendererOps* o = gl_get_ops_table()) o->init(nullptr);
  gl_shutdown();
  gl_set_requested_scale(scale);
  return gl_init(w) == 1;
}

void BM_Software(benchmark::State& state) {
  const RendererOps& o = *renderer_software_ops();
  o.init(cpu_vram().data());
  uint32_t seed = 1;
  for (auto _ : state) frame(o, seed++);
  state.SetItemsProcessed(state.iterations() * kPrimitives);
}
BENCHMARK(BM_Software)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenGL(benchmark::State& state) {
  if (!start_gl(static_cast<int>(state.range(0)))) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  const RendererOps& o = *gl_get_ops_table();
  o.init(cpu_vram().data());
  uint32_t seed = 1;
  BatchDiag d0{};
  batch_diag(&d0);
  const uint64_t u0 = gl_untextured_flushes();
  for (auto _ : state) {
    frame(o, seed++);
    benchmark::DoNotOptimize(o.vram_read(0, 0));  // waits for the frame's drawing
  }
  BatchDiag d1{};
  batch_diag(&d1);
  const double frames = static_cast<double>(state.iterations());
  state.counters["batches_per_frame"] =
      static_cast<double>((d1.flushes - d0.flushes) + (gl_untextured_flushes() - u0)) / frames;
  state.SetItemsProcessed(state.iterations() * kPrimitives);
  o.init(nullptr);
  gl_shutdown();
}
BENCHMARK(BM_OpenGL)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same frame at scale 2 with a texture filter (0-3; 4 = nearest with
// level of detail and 4 anisotropic samples).
void BM_OpenGLFiltered(benchmark::State& state) {
  if (!start_gl(2)) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  const int mode = static_cast<int>(state.range(0));
  gl_op_set_texture_filter(mode == 4 ? 0 : mode);
  texture_lod(mode == 4 ? 1 : 0, 4);
  const RendererOps& o = *gl_get_ops_table();
  o.init(cpu_vram().data());
  uint32_t seed = 1;
  for (auto _ : state) {
    frame(o, seed++);
    benchmark::DoNotOptimize(o.vram_read(0, 0));
  }
  state.SetItemsProcessed(state.iterations() * kPrimitives);
  gl_op_set_texture_filter(0);
  texture_lod(0, 1);
  o.init(nullptr);
  gl_shutdown();
}
BENCHMARK(BM_OpenGLFiltered)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
