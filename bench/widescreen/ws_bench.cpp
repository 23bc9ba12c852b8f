// The interpreter asks the widescreen site tables at every executed
// instruction and recomputes the cull margin at every listed site: both must
// stay cheap.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/host_frame.h"
#include "gpu/gpu.h"
#include "gte/widescreen.h"

namespace {

void setup_full_lists() {
    std::vector<uint32_t> sites;
    for (uint32_t i = 0; i < WS_SITE_CAP; ++i) sites.push_back(0x80010000 + i * 0x40);
    ws_set_branch_sites(sites.data(), WS_SITE_CAP, sites.data(), WS_SITE_CAP, sites.data(),
                        WS_SITE_CAP);
}

// A miss in a full 256-entry list: the common case for non-site pcs.
void BM_SiteLookupMiss(benchmark::State& state) {
    setup_full_lists();
    uint32_t pc = 0x80010004;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ws_is_bltz_site(pc));
        pc += 8;
        if (pc > 0x80014000) pc = 0x80010004;
    }
}
BENCHMARK(BM_SiteLookupMiss);

void BM_CullMargin(benchmark::State& state) {
    psx_gpu_init();
    ws_init();
    ws_set_full_2d(1);
    ws_set_mode(16, 9, 0, 0, static_cast<int32_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(ws_cull_margin());
}
BENCHMARK(BM_CullMargin)->Arg(1)->Arg(2);

void BM_SltiWidened(benchmark::State& state) {
    psx_gpu_init();
    ws_init();
    ws_set_full_2d(1);
    ws_set_mode(16, 9, 0, 0, 1);
    int32_t x = -400;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ws_slti_widened(x, 320));
        x = x > 800 ? -400 : x + 7;
    }
}
BENCHMARK(BM_SltiWidened);

}  // namespace

BENCHMARK_MAIN();
