// The code-site fingerprint runs once per start-up; a large configuration
// (a few thousand sites spread over the lists and records) stays well under
// a millisecond.
#include <benchmark/benchmark.h>

#include "config/game_config.h"

namespace {

GameConfig large_config(uint32_t per_list) {
  GameConfig c;
  uint32_t x = 0x12345u;
  auto next = [&x] { return x = x * 1103515245u + 12345u; };
  for (uint32_t i = 0; i < per_list; ++i) {
    const uint32_t a = 0x80010000u + (next() & 0xFFFFCu);
    for (auto* list : {&c.sprite_tag_funcs, &c.bias_sites, &c.range_sites, &c.slti_sites, &c.bltz_sites,
                       &c.depth_sites, &c.branch_keep_sites, &c.bgez_sites, &c.load_charge_batch_funcs}) {
      list->push_back(a ^ (list->size() * 4));
    }
    c.cull_keep.push_back({a, 0x2882000Au, i & 1});
    c.cull_angle.push_back({a + 4 * i, 0x24080010u});
    c.signed_x_bounds.push_back({a + 8 * i, 0x3C08FFFFu});
    c.patches.push_back({"p", a, 0, 0x24020001u, ""});
  }
  return c;
}

void BM_CodeSiteFingerprint(benchmark::State& state) {
  const GameConfig c = large_config(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(c.code_site_fingerprint());
  state.SetItemsProcessed(state.iterations() * state.range(0) * 13);
}
BENCHMARK(BM_CodeSiteFingerprint)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace
