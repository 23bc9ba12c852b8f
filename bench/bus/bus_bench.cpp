// Guest loads and stores per second through the CPU context's callbacks, by
// region: main RAM and the scratchpad (the short direct paths), the I/O
// window (scheduler catch-up and register dispatch), and the timed loads of
// generated code.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "bus/dma.h"
#include "bus/sio.h"
#include "bus/timers.h"
#include "cdrom/cdrom.h"
#include "core/irq.h"
#include "core/sched.h"
#include "psx_runtime.h"

namespace {

PsxCpuContext& context() {
  static PsxCpuContext ctx;
  static bool ready = false;
  if (!ready) {
    char tmpl[] = "/tmp/tw_bus_bench_XXXXXX";
    const char* dir = mkdtemp(tmpl);
    std::string path = std::string(dir ? dir : "/tmp") + "/bios.bin";
    std::vector<uint8_t> bios(0x80000, 0);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
      std::fwrite(bios.data(), 1, bios.size(), f);
      std::fclose(f);
    }
    psx_mem_init(path.c_str());
    std::remove(path.c_str());
    if (dir) rmdir(dir);
    psx_sched_reset();
    // The timed devices of a running machine, so an I/O access walks the
    // same device table as in a game: an idle disc drive, DMA, SIO, the
    // root counters (timer 2 counting CPU/8 with a target IRQ, as a game's
    // sound tick would) and VBlank.
    psx_sio_reset();
    psx_dma_reset();
    psx_timer_reset();
    psx_cdrom_init(nullptr);
    psx_irq_vblank_register();
    psx_timer_write_reg(0x1F801128u, 0x4000u);
    psx_timer_write_reg(0x1F801124u, 0x0258u);
    std::memset(&ctx, 0, sizeof ctx);
    ctx.pending_load_reg = ctx.last_load_reg = 32;
    ctx.read32 = psx_bus_read32;
    ctx.write32 = psx_bus_write32;
    ctx.read16 = psx_bus_read16;
    ctx.write16 = psx_bus_write16;
    ctx.read8 = psx_bus_read8;
    ctx.write8 = psx_bus_write8;
    psx_bus_set_sr_ptr(&ctx.cop0[PSX_COP0_SR]);
    ready = true;
  }
  return ctx;
}

// 1024 addresses walking a region with a stride, so the loop is not a
// single cached line.
template <uint32_t Base, uint32_t Span, uint32_t Stride>
void walk_loads(benchmark::State& state) {
  PsxCpuContext& ctx = context();
  uint32_t sum = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < 1024; ++i) sum += ctx.read32(Base + ((i * Stride) % Span));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}

template <uint32_t Base, uint32_t Span, uint32_t Stride>
void walk_stores(benchmark::State& state) {
  PsxCpuContext& ctx = context();
  uint32_t v = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < 1024; ++i) ctx.write32(Base + ((i * Stride) % Span), v++);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}

void BM_RamLoad32(benchmark::State& s) { walk_loads<0x80010000u, 0x100000u, 68>(s); }
void BM_RamStore32(benchmark::State& s) { walk_stores<0x80010000u, 0x100000u, 68>(s); }
void BM_KernelRamStore32(benchmark::State& s) { walk_stores<0x80001000u, 0x8000u, 36>(s); }
void BM_ScratchpadLoad32(benchmark::State& s) { walk_loads<0x1F800000u, 0x400u, 4>(s); }
void BM_ScratchpadStore32(benchmark::State& s) { walk_stores<0x1F800000u, 0x400u, 4>(s); }
void BM_BiosLoad32(benchmark::State& s) { walk_loads<0xBFC00000u, 0x80000u, 68>(s); }

void BM_RamLoad8(benchmark::State& state) {
  PsxCpuContext& ctx = context();
  uint32_t sum = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < 1024; ++i) sum += ctx.read8(0x80010000u + i * 17);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}

void BM_RamStore8(benchmark::State& state) {
  PsxCpuContext& ctx = context();
  for (auto _ : state) {
    for (uint32_t i = 0; i < 1024; ++i) ctx.write8(0x80010000u + i * 17, i);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}

// I/O: I_STAT polls (the most common guest I/O read) and I_MASK writes.
void BM_IstatRead(benchmark::State& state) {
  PsxCpuContext& ctx = context();
  uint32_t sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1024; ++i) sum += ctx.read32(0x1F801070u);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}

void BM_GpuStatusRead(benchmark::State& state) {
  PsxCpuContext& ctx = context();
  uint32_t sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1024; ++i) sum += ctx.read32(0x1F801814u);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}

// A guest polling loop: a few instructions' worth of cycles pass between
// two reads of the same status register, so every read catches the devices
// up over a short span with no event due (the common case of VSync and
// GPU-ready waits).
template <uint32_t Address, uint32_t Gap, int Width = 4>
void polled_read(benchmark::State& state) {
  PsxCpuContext& ctx = context();
  uint32_t sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1024; ++i) {
      psx_sched_add_cycles(Gap);
      sum += Width == 4 ? ctx.read32(Address) : Width == 2 ? ctx.read16(Address) : ctx.read8(Address);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}

void BM_PolledIstatRead(benchmark::State& s) { polled_read<0x1F801070u, 12>(s); }
void BM_PolledGpuStatusRead(benchmark::State& s) { polled_read<0x1F801814u, 12>(s); }
void BM_PolledTimerRead(benchmark::State& s) { polled_read<0x1F801120u, 12>(s); }
void BM_PolledJoyStatRead(benchmark::State& s) { polled_read<0x1F801044u, 12, 2>(s); }
// The drive's status byte, and its interrupt flags (index 1 selected).
void BM_PolledCdromStatusRead(benchmark::State& s) { polled_read<0x1F801800u, 12, 1>(s); }
void BM_PolledCdromFlagsRead(benchmark::State& s) {
  context().write8(0x1F801800u, 1);
  polled_read<0x1F801803u, 12, 1>(s);
  context().write8(0x1F801800u, 0);
}

void BM_SpuRegisterWrite16(benchmark::State& state) {
  PsxCpuContext& ctx = context();
  for (auto _ : state) {
    for (uint32_t i = 0; i < 1024; ++i) ctx.write16(0x1F801C00u + (i & 0x17E), i);
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}

// Timed loads as the interpreter and generated code use them.
void BM_TimedRamLoad32(benchmark::State& state) {
  PsxCpuContext& ctx = context();
  uint32_t sum = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < 1024; ++i) sum += psx_bus_load32_timed(&ctx, 0x80010000u + i * 68, 8, 0);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}

void BM_TimedRamLoad8(benchmark::State& state) {
  PsxCpuContext& ctx = context();
  uint32_t sum = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < 1024; ++i) sum += psx_bus_load8_timed(&ctx, 0x80010000u + i * 17, 8, 0);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}

BENCHMARK(BM_RamLoad32);
BENCHMARK(BM_RamStore32);
BENCHMARK(BM_KernelRamStore32);
BENCHMARK(BM_RamLoad8);
BENCHMARK(BM_RamStore8);
BENCHMARK(BM_ScratchpadLoad32);
BENCHMARK(BM_ScratchpadStore32);
BENCHMARK(BM_BiosLoad32);
BENCHMARK(BM_IstatRead);
BENCHMARK(BM_GpuStatusRead);
BENCHMARK(BM_SpuRegisterWrite16);
BENCHMARK(BM_PolledIstatRead);
BENCHMARK(BM_PolledGpuStatusRead);
BENCHMARK(BM_PolledTimerRead);
BENCHMARK(BM_PolledJoyStatRead);
BENCHMARK(BM_PolledCdromStatusRead);
BENCHMARK(BM_PolledCdromFlagsRead);
BENCHMARK(BM_TimedRamLoad32);
BENCHMARK(BM_TimedRamLoad8);

}  // namespace
