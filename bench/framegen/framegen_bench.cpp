// The camera-motion solve and the reprojection over a frame of 4096 keyed
// primitives under a small camera turn and move.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "gl/framegen/framegen_math.h"

namespace {

struct Frames {
  FramegenPrimList from{}, to{};
  Frames() {
    const double a = 0.05, c = std::cos(a), s = std::sin(a);
    uint32_t seed = 7;
    auto rnd = [&seed] {
      seed = seed * 1103515245u + 12345u;
      return ((seed >> 8) & 0xFFFF) / 65535.0;
    };
    for (uint32_t i = 0; i < 4096; ++i) {
      FramegenPrim p{}, q{};
      p.view_id = q.view_id = 1;
      for (int k = 0; k < 3; ++k) {
        const double x = (rnd() - 0.5) * 400, y = (rnd() - 0.5) * 300, z = 200 + rnd() * 600;
        const double tx = c * x + s * z + 3, ty = y - 1, tz = -s * x + c * z + 10;
        // The same vertex has the same key in both lists and no two vertices share one: i = 0
        // gives 1 to 3, i = 4095 gives 12286 to 12288.
        p.key[k] = q.key[k] = 1 + 3 * i + k;
        p.pos[k][0] = float(x);
        p.pos[k][1] = float(y);
        p.pos[k][2] = float(z);
        q.pos[k][0] = float(tx);
        q.pos[k][1] = float(ty);
        q.pos[k][2] = float(tz);
        p.proj_scale[k] = q.proj_scale[k] = 256;
        // With x within 200 of zero and z at least 200, tz stays above 199, so the divisor never
        // nears zero.
        q.screen_x[k] = float(tx * 256 / tz);
        q.screen_y[k] = float(ty * 256 / tz);
      }
      framegen_prim_list_push(&from, &p);
      framegen_prim_list_push(&to, &q);
    }
  }
  ~Frames() {
    framegen_prim_list_free(&from);
    framegen_prim_list_free(&to);
  }
};

void BM_Solve4096(benchmark::State& state) {
  Frames f;
  FramegenSolveSettings set;
  framegen_solve_settings_default(&set);
  FramegenSolveResult r;
  std::vector<FramegenVertexState> st(3 * 4096);
  for (auto _ : state) benchmark::DoNotOptimize(framegen_solve_camera(&f.from, &f.to, &set, &r, st.data()));
}
BENCHMARK(BM_Solve4096)->Unit(benchmark::kMillisecond);

void BM_Reproject4096(benchmark::State& state) {
  Frames f;
  FramegenSolveSettings set;
  framegen_solve_settings_default(&set);
  FramegenSolveResult r;
  std::vector<FramegenVertexState> st(3 * 4096);
  // Solved once, untimed, because the loop below reads r and st.
  framegen_solve_camera(&f.from, &f.to, &set, &r, st.data());
  std::vector<float> x(3 * 4096), y(3 * 4096);
  for (auto _ : state) framegen_reproject_prims(&f.to, &r, st.data(), 0.5, x.data(), y.data(), nullptr);
}
BENCHMARK(BM_Reproject4096)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
