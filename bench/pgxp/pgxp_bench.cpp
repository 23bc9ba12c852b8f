// Cost of the precision-geometry CPU hooks with tracking off (one flag test
// each) and on (record moves through the shadows), and the memory the
// shadows commit: allocated bytes against resident pages actually touched.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "bus/bus.h"
#include "gte/pgxp.h"

namespace {

constexpr uint32_t kLw = 0x23u << 26, kSw = 0x2Bu << 26;
uint32_t rt(uint32_t r) { return r << 16; }
constexpr uint32_t kAddu = 0x21;

// Resident set size in bytes (Linux /proc).
uint64_t rss_bytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long size = 0, resident = 0;
    if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
    std::fclose(f);
    return (uint64_t)resident * 4096;
}

// Runs first, before anything is allocated. Memory: allocation on switch-on, and resident growth as a frame's worth of
// stores touches the shadow (calloc'd pages stay uncommitted until written).
void BM_MemoryCommitted(benchmark::State& state) {
    for (auto _ : state) {
        const uint64_t before = rss_bytes();
        state.counters["off_allocated_MiB"] = pgxp_allocated_bytes() / 1048576.0;
        pgxp_set_memory_tracking(1);
        pgxp_geom_set_enabled(1);
        state.counters["on_allocated_MiB"] = pgxp_allocated_bytes() / 1048576.0;
        state.counters["on_resident_growth_MiB"] = (rss_bytes() - before) / 1048576.0;
        PsxCpuContext ctx;
        std::memset(&ctx, 0, sizeof ctx);
        for (uint32_t a = 0; a < 0x10000; a += 4) pgxp_store_hook(&ctx, kSw, 0x80100000 + a, a);
        state.counters["after_64KiB_stores_resident_growth_MiB"] = (rss_bytes() - before) / 1048576.0;
        pgxp_geom_set_enabled(0);
        pgxp_set_memory_tracking(0);
    }
}
BENCHMARK(BM_MemoryCommitted)->Iterations(1);

// A vertex copy loop as games write display lists: LW, ADDU move, SW.
void copy_loop(benchmark::State& state, bool on) {
    psx_ram_mask = 0x1FFFFF;
    pgxp_set_memory_tracking(on ? 1 : 0);
    PsxCpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    uint32_t addr = 0x80010000;
    for (auto _ : state) {
        pgxp_load_hook(&ctx, kLw | rt(8), addr, addr);
        pgxp_alu_hook(&ctx, (8u << 16) | (9u << 11) | kAddu, addr, 0, addr);
        pgxp_store_hook(&ctx, kSw | rt(9), addr + 0x40000, addr);
        addr = 0x80010000 + ((addr + 4) & 0x3FFFC);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 3);
    pgxp_set_memory_tracking(0);
}

void BM_HooksTrackingOff(benchmark::State& state) { copy_loop(state, false); }
void BM_HooksTrackingOn(benchmark::State& state) { copy_loop(state, true); }
BENCHMARK(BM_HooksTrackingOff);
BENCHMARK(BM_HooksTrackingOn);


}  // namespace

BENCHMARK_MAIN();
