// Software rasteriser throughput: fill rate of every primitive kind, without
// and with a native-wide surface selected, and the cost of one typical
// 320 x 240 frame sent through GP0.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"
#include "gpu/vram_dirty.h"
#include "gte/widescreen.h"

namespace {

uint32_t xy(int x, int y) { return (uint32_t(y) & 0x7FF) << 16 | (uint32_t(x) & 0x7FF); }

void setup_vram() {
  renderer_use_table(nullptr, RENDERER_SOFTWARE);
  psx_gpu_init();
  for (uint32_t w : {0xE3000000u, 0xE4000000u | 1023u | (511u << 10)}) psx_gpu_gp0_write(w);
  uint16_t* v = psx_gpu_vram();
  std::mt19937 rng(1);
  for (int i = 0; i < 1024 * 512; ++i) v[i] = static_cast<uint16_t>(rng() | 0x0001);
}

// One 4-bit textured triangle of 128 x 128 / 2 = 8192 pixels per call.
void BM_TexturedTriangle4bit(benchmark::State& state) {
  setup_vram();
  const uint16_t tp = 8;  // 4-bit page at x 512
  int64_t pixels = 0;
  for (auto _ : state) {
    sw_raster_draw_triangle_textured(0, 0, 0, 0, 128, 0, 127, 0, 0, 128, 0, 127, 0, 480, tp);
    pixels += 128 * 129 / 2;
  }
  state.SetItemsProcessed(pixels);
  state.counters["pixels/s"] = benchmark::Counter(double(pixels), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TexturedTriangle4bit);

void BM_ShadedTexturedTriangle15bit(benchmark::State& state) {
  setup_vram();
  const uint16_t tp = 8 | 0x100;
  int64_t pixels = 0;
  for (auto _ : state) {
    sw_raster_draw_triangle_shaded_textured(0, 0, 0, 0, 0x808080, 128, 0, 127, 0, 0x406080, 0,
                                            128, 0, 127, 0xA0A0A0, 0, 480, tp, 0);
    pixels += 128 * 129 / 2;
  }
  state.counters["pixels/s"] = benchmark::Counter(double(pixels), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ShadedTexturedTriangle15bit);

void BM_FlatTriangle(benchmark::State& state) {
  setup_vram();
  int64_t pixels = 0;
  for (auto _ : state) {
    sw_raster_draw_triangle_flat(0, 0, 128, 0, 0, 128, 0x1234);
    pixels += 128 * 129 / 2;
  }
  state.counters["pixels/s"] = benchmark::Counter(double(pixels), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FlatTriangle);

// The same textured triangle with a native-wide surface selected (426-pixel
// picture): the cost of the extra pass into the wide surface.
void BM_TexturedTriangle4bitWide(benchmark::State& state) {
  setup_vram();
  sw_raster_set_wide_size(426, 53);
  sw_raster_select_wide(0);
  const uint16_t tp = 8;
  int64_t pixels = 0;
  for (auto _ : state) {
    sw_raster_draw_triangle_textured(0, 0, 0, 0, 128, 0, 127, 0, 0, 128, 0, 127, 0, 480, tp);
    pixels += 128 * 129 / 2;
  }
  sw_raster_set_wide_size(0, 0);
  state.counters["pixels/s"] = benchmark::Counter(double(pixels), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TexturedTriangle4bitWide);

// Fill rate of each primitive kind without and with a native-wide surface
// selected (426-pixel picture, 53-pixel margins), at internal scale 1 and 2.
// pixels/s counts native pixels of the primitive, whatever the number of
// targets it lands in.
enum Prim {
  kFlatTri,
  kShadedTri,
  kTexTri4,
  kTexTri4Semi,
  kTexTri8,
  kShadedTexTri15,
  kSprite4,
  kSprite15Semi,
  kScaledSprite8,
  kRect,
  kRectSemi,
  kShadedBackdrop,  // a 320 x 240 gouraud quad with a gentle gradient
};

// wide: 0 none, 1 a wide surface, 2 a wide surface with every primitive
// classified as a backdrop (stretched across the margins).
template <Prim P>
void BM_Prim(benchmark::State& state) {
  const bool wide = state.range(0) != 0;
  sw_raster_set_backdrop_stretch(state.range(0) == 2, 0);
  ws_set_classify_debug(state.range(0) == 2 ? 7 : 0, 0, 0, 0);
  sw_raster_set_scale(static_cast<int32_t>(state.range(1)));
  setup_vram();
  sw_raster_set_semi_transparency(P == kTexTri4Semi || P == kSprite15Semi || P == kRectSemi, 1);
  if (wide) {
    sw_raster_set_wide_size(426, 53);
    sw_raster_set_wide_display(1, 0, 0, 0);
    sw_raster_select_wide(0);
  }
  const uint16_t tp4 = 8, tp8 = 10 | 1 << 7, tp15 = 12 | 1 << 4 | 2 << 7;
  int64_t pixels = 0;
  for (auto _ : state) {
    switch (P) {
      case kFlatTri:
        sw_raster_draw_triangle_flat(0, 0, 128, 0, 0, 128, 0x1234);
        break;
      case kShadedTri:
        sw_raster_draw_triangle_shaded(0, 0, 0x001F, 128, 0, 0x03E0, 0, 128, 0x7C00);
        break;
      case kTexTri4:
      case kTexTri4Semi:
        sw_raster_draw_triangle_textured(0, 0, 0, 0, 128, 0, 127, 0, 0, 128, 0, 127, 0, 480, tp4);
        break;
      case kTexTri8:
        sw_raster_draw_triangle_textured(0, 0, 0, 0, 128, 0, 127, 0, 0, 128, 0, 127, 0, 480, tp8);
        break;
      case kShadedTexTri15:
        sw_raster_draw_triangle_shaded_textured(0, 0, 0, 0, 0x808080, 128, 0, 127, 0, 0x406080, 0,
                                                128, 0, 127, 0xA0A0A0, 0, 480, tp15, 0);
        break;
      case kSprite4:
        sw_raster_draw_sprite(0, 0, 128, 64, 0, 0, 0, 480, tp4);
        break;
      case kSprite15Semi:
        sw_raster_draw_sprite(0, 0, 128, 64, 0, 0, 0, 480, tp15);
        break;
      case kScaledSprite8:
        sw_raster_draw_sprite_scaled(0, 0, 128, 64, 0, 0, 63, 31, 0, 480, tp8);
        break;
      case kRect:
      case kRectSemi:
        sw_raster_draw_rect_flat(0, 0, 128, 64, 0x1234);
        break;
      case kShadedBackdrop:
        sw_raster_draw_triangle_shaded(0, 0, 0x0C63, 320, 0, 0x1CA6, 0, 240, 0x2108);
        sw_raster_draw_triangle_shaded(320, 0, 0x1CA6, 0, 240, 0x2108, 320, 240, 0x3DEF);
        break;
    }
    pixels += P == kShadedBackdrop ? 320 * 240 : (P <= kShadedTexTri15 ? 128 * 129 / 2 : 128 * 64);
  }
  sw_raster_set_semi_transparency(0, 0);
  sw_raster_set_wide_size(0, 0);
  sw_raster_set_scale(1);
  sw_raster_set_backdrop_stretch(1, 0);
  ws_set_classify_debug(0, 0, 0, 0);
  state.counters["pixels/s"] = benchmark::Counter(double(pixels), benchmark::Counter::kIsRate);
}
#define TW_PRIM_BENCH(p) \
  BENCHMARK_TEMPLATE(BM_Prim, p)->ArgsProduct({{0, 1, 2}, {1, 2}})->ArgNames({"wide", "scale"})
TW_PRIM_BENCH(kFlatTri);
TW_PRIM_BENCH(kShadedTri);
TW_PRIM_BENCH(kTexTri4);
TW_PRIM_BENCH(kTexTri4Semi);
TW_PRIM_BENCH(kTexTri8);
TW_PRIM_BENCH(kShadedTexTri15);
TW_PRIM_BENCH(kSprite4);
TW_PRIM_BENCH(kSprite15Semi);
TW_PRIM_BENCH(kScaledSprite8);
TW_PRIM_BENCH(kRect);
TW_PRIM_BENCH(kRectSemi);
TW_PRIM_BENCH(kShadedBackdrop);

// A 320 x 240 clear (GP0 0x02) at internal scale 1, 2 and 4. target px/s
// counts the pixels written, the upscaled ones included, so that the rate
// per written pixel compares across scales.
void BM_FillRect(benchmark::State& state) {
  const int32_t k = static_cast<int32_t>(state.range(0));
  sw_raster_set_scale(k);
  setup_vram();
  for (auto _ : state) sw_raster_fill_rect(0, 0, 320, 240, 0x1234);
  sw_raster_set_scale(1);
  const double written = double(state.iterations()) * 320 * 240 * (1 + (k > 1 ? k * k : 0));
  state.counters["target px/s"] = benchmark::Counter(written, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FillRect)->Arg(1)->Arg(2)->Arg(4)->ArgName("scale");

// A frame of the demo disc's kind drawn straight through the rasteriser:
// a gouraud backdrop of 320 x 240 with a vertical gradient, three turned
// cube faces of modulated 15-bit texels (two triangles each), 4-bit and
// 8-bit textured triangles, flat triangles, 60 modulated 8 x 8 15-bit text
// sprites and 20 16 x 16 4-bit sprites, with VRAM rows tracked dirty.
void BM_DemoMix(benchmark::State& state) {
  setup_vram();
  psx_gpu_vram_dirty_enable(1);
  const uint16_t tp4 = 8, tp8 = 10 | 1 << 7, tp15 = 10 | 2 << 7, tp15font = 10 | 1 << 4 | 2 << 7;
  struct Face {
    int x[4], y[4];
  };
  // Corners in the order top-left, top-right, bottom-left, bottom-right.
  const Face faces[3] = {{{150, 222, 128, 204}, {52, 70, 124, 146}},
                         {{222, 262, 204, 246}, {70, 86, 146, 150}},
                         {{150, 196, 222, 262}, {52, 36, 70, 86}}};
  for (auto _ : state) {
    sw_raster_set_sprite_color(255, 255, 255, 1);
    sw_raster_draw_triangle_shaded(0, 0, 0x2884, 320, 0, 0x2884, 0, 240, 0x0412);
    sw_raster_draw_triangle_shaded(320, 0, 0x2884, 0, 240, 0x0412, 320, 240, 0x0412);
    for (int f = 0; f < 3; ++f) {
      const Face& q = faces[f];
      sw_raster_set_sprite_color(0x60 + 0x30 * f, 0x70 + 0x20 * f, 0x90, 0);
      sw_raster_draw_triangle_textured(q.x[0], q.y[0], 0, 0, q.x[1], q.y[1], 63, 0, q.x[2], q.y[2],
                                       0, 63, 0, 480, tp15);
      sw_raster_draw_triangle_textured(q.x[2], q.y[2], 0, 63, q.x[1], q.y[1], 63, 0, q.x[3],
                                       q.y[3], 63, 63, 0, 480, tp15);
    }
    sw_raster_set_sprite_color(128, 128, 128, 0);
    sw_raster_draw_triangle_textured(20, 150, 0, 0, 90, 160, 63, 8, 30, 220, 4, 60, 0, 480, tp4);
    sw_raster_draw_triangle_textured(240, 160, 0, 0, 300, 150, 120, 10, 280, 230, 60, 100, 0, 480,
                                     tp8);
    for (int i = 0; i < 6; ++i)
      sw_raster_draw_triangle_flat(10 + 50 * i, 200, 40 + 50 * i, 205, 20 + 50 * i, 230, 0x1CE7);
    sw_raster_set_sprite_color(0xF0, 0xE0, 0x80, 0);
    for (int i = 0; i < 60; ++i)
      sw_raster_draw_sprite(8 + 9 * (i % 30), 8 + 200 * (i / 30), 8, 8, 8 * (i % 16),
                            8 * (i / 16), 0, 480, tp15font);
    sw_raster_set_sprite_color(128, 128, 128, 1);
    for (int i = 0; i < 20; ++i)
      sw_raster_draw_sprite(10 + 15 * i, 180, 16, 16, 16 * (i % 4), 0, 0, 480, tp4);
  }
  psx_gpu_vram_dirty_enable(0);
  state.counters["frames/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DemoMix);

// A typical 3D frame: clear, 2000 shaded textured triangles of about 150
// pixels, 300 flat triangles, 150 16 x 16 sprites, all through GP0.
void typical_frame(benchmark::State& state, bool wide) {
  setup_vram();
  if (wide) {
    sw_raster_set_wide_size(426, 53);
    sw_raster_set_wide_display(1, 0, 0, 0);
    sw_raster_select_wide(0);
  }
  std::mt19937 rng(7);
  std::vector<uint32_t> words;
  words.push_back(0xE1000208);  // 4-bit page at 512, dither bit
  words.insert(words.end(), {0x02000000, xy(0, 0), (240u << 16) | 320u});
  const uint32_t clut = (480u << 6) << 16, page = 0x0008u << 16;
  for (int i = 0; i < 2000; ++i) {
    int x = int(rng() % 300), y = int(rng() % 220);
    words.insert(words.end(), {0x34808080, xy(x, y), clut | 0x0000, 0x406080, xy(x + 20, y + 2),
                               page | 0x0014, 0xA0A0A0, xy(x + 3, y + 17), 0x1100});
  }
  for (int i = 0; i < 300; ++i) {
    int x = int(rng() % 300), y = int(rng() % 220);
    words.insert(words.end(), {0x20336699, xy(x, y), xy(x + 15, y), xy(x, y + 15)});
  }
  for (int i = 0; i < 150; ++i) {
    int x = int(rng() % 300), y = int(rng() % 220);
    words.insert(words.end(), {0x7C808080, xy(x, y), clut | 0x2020});
  }
  for (auto _ : state)
    for (uint32_t w : words) psx_gpu_gp0_write(w);
  sw_raster_set_wide_size(0, 0);
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_TypicalFrame(benchmark::State& state) { typical_frame(state, false); }
BENCHMARK(BM_TypicalFrame)->Unit(benchmark::kMillisecond);
// The same frame with a native-wide surface selected.
void BM_TypicalFrameWide(benchmark::State& state) { typical_frame(state, true); }
BENCHMARK(BM_TypicalFrameWide)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
