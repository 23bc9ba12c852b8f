// CD-ROM controller costs: sectors delivered per host second at the fastest
// instant-read setting (scheduler stepping, sector copy into the ring, INT1,
// acknowledge and 512 DMA words per sector), the next-event query the
// scheduler asks before every batch, and a status register read (which also
// writes a trace entry).
#include <benchmark/benchmark.h>

#include "controller_fixture.h"

using namespace cdfx;

namespace {

void start_instant_read(const Disc& disc) {
  power_on(disc.path.c_str());
  psx_cdrom_set_disc_divisor(0);
  psx_cdrom_set_instant_max_per_frame(4096);
  command(0x02, {0x00, 0x02, 0x00});
  take_irq();
  command(0x06);
  take_irq();
}

void BM_CdromInstantReadSectors(benchmark::State& state) {
  Disc disc(256);
  start_instant_read(disc);
  uint32_t sink = 0;
  for (auto _ : state) {
    if (!wait_line2(10000000)) {
      state.SkipWithError("no sector");
      break;
    }
    ack();
    reg_write(0, 0x1F801803, 0x80);
    for (int w = 0; w < 512; ++w) sink += psx_cdrom_dma_read_word();
    reg_write(0, 0x1F801803, 0x00);
    if (psx_cdrom_last_lba() > 250) {  // wrap back to the start of the disc
      state.PauseTiming();
      start_instant_read(disc);
      state.ResumeTiming();
    }
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 2048);
}
BENCHMARK(BM_CdromInstantReadSectors);

void BM_CdromNextEventQuery(benchmark::State& state) {
  Disc disc(16);
  start_instant_read(disc);
  uint32_t sink = 0;
  for (auto _ : state) sink += psx_cdrom_cycles_to_next_event(0xFFFFFFFFu);
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_CdromNextEventQuery);

void BM_CdromStatusRead(benchmark::State& state) {
  Disc disc(16);
  power_on(disc.path.c_str());
  uint32_t sink = 0;
  for (auto _ : state) sink += psx_cdrom_read_reg(0x1F801800);
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_CdromStatusRead);

}  // namespace

BENCHMARK_MAIN();
