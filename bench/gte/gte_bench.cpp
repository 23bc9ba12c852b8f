// GTE command throughput: RTPT (three perspective transforms) and NCDT
// (three lit, depth-cued vertices) on a typical scene state, through the
// executor's full unpack/run/pack path (without cycle charging).
#include <benchmark/benchmark.h>

#include <cstring>

#include "gte/gte.h"

namespace {

void scene(PsxCpuContext& ctx) {
    std::memset(&ctx, 0, sizeof ctx);
    // Rotation of about 30 degrees about Y, translation into the screen.
    const uint32_t ctrl[32] = {
        0x00000DDB, 0x00000800, 0x00001000, 0xF8000000, 0x00000DDB,  // RT
        100, (uint32_t)-50, 3000,                                      // TR
        0x08000800, 0x00000800, 0, 0, 0,                               // L
        0x100, 0x100, 0x100,                                           // BK
        0x00001000, 0x10000000, 0x00000000, 0x10000000, 0x1000,        // LR/LG/LB
        0x80, 0x80, 0x80,                                              // FC
        160 << 16, 120 << 16, 300, (uint32_t)-0x1000, 0x1400000,       // OFX OFY H DQA DQB
        0x155, 0x100, 0};
    for (int i = 0; i < 32; ++i) psx_gte_write_control(&ctx, i, ctrl[i]);
    psx_gte_write_data(&ctx, 0, 0xFF9C0064);  // (100, -100)
    psx_gte_write_data(&ctx, 1, 50);
    psx_gte_write_data(&ctx, 2, 0x0064FF9C);  // (-100, 100)
    psx_gte_write_data(&ctx, 3, (uint32_t)-50);
    psx_gte_write_data(&ctx, 4, 0x00C80000);  // (0, 200)
    psx_gte_write_data(&ctx, 5, 0);
    psx_gte_write_data(&ctx, 6, 0x30808080);
    psx_gte_write_data(&ctx, 8, 0x800);
}

void BM_Rtpt(benchmark::State& state) {
    PsxCpuContext ctx;
    scene(ctx);
    for (auto _ : state) {
        benchmark::DoNotOptimize(psx_gte_command_untimed(&ctx, 0x00080030));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rtpt);

void BM_Ncdt(benchmark::State& state) {
    PsxCpuContext ctx;
    scene(ctx);
    for (auto _ : state) {
        benchmark::DoNotOptimize(psx_gte_command_untimed(&ctx, 0x00080416));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ncdt);

// A transfer round trip as the interpreter issues it (MTC2 then MFC2).
void BM_Mtc2Mfc2(benchmark::State& state) {
    PsxCpuContext ctx;
    scene(ctx);
    uint32_t v = 0;
    for (auto _ : state) {
        psx_gte_write_data(&ctx, 9, v++);
        benchmark::DoNotOptimize(psx_gte_read_data(&ctx, 29));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Mtc2Mfc2);

}  // namespace
