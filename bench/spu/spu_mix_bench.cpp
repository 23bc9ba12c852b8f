// Cost of mixing one second of audio (44,100 samples) with 24 active voices
// playing looped ADPCM, every voice sending to reverb, reverb writes on and
// CD audio mixed in. The "realtime" counter is the share of one second of
// wall time that one second of audio costs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/sched.h"
#include "spu/spu.h"

namespace {

void w(uint32_t a, uint32_t v) { psx_spu_write_reg(a, v); }

void setup_24_voices_with_reverb() {
  psx_sched_reset();
  psx_spu_init();
  psx_spu_catch_up();
  // 8 looping blocks of varied nibbles at 0x1000 (filters 0-4).
  uint8_t* ram = psx_spu_ram();
  for (int b = 0; b < 8; ++b) {
    uint8_t* blk = ram + 0x1000 + 16 * b;
    blk[0] = static_cast<uint8_t>(((b % 5) << 4) | 4);
    blk[1] = b == 0 ? 0x06 : (b == 7 ? 0x03 : 0x02);
    for (int i = 2; i < 16; ++i) blk[i] = static_cast<uint8_t>(i * 37 + b * 11);
  }
  w(0x1F801DAA, 0x8085);  // on, reverb writes, CD audio with reverb
  w(0x1F801D80, 0x3FFF);
  w(0x1F801D82, 0x3FFF);
  w(0x1F801D84, 0x2000);
  w(0x1F801D86, 0x2000);
  w(0x1F801DB0, 0x4000);
  w(0x1F801DB2, 0x4000);
  // A typical hall-like layout over a 0x10000-byte work area.
  const uint16_t rvb[32] = {0x00E3, 0x00A9, 0x6F60, 0x4FA8, 0xBCE0, 0x4510, 0xBEF0, 0xB4C0, 0x5280, 0x4EC0,
                            0x0904, 0x076B, 0x0824, 0x065F, 0x07A2, 0x0616, 0x076C, 0x05ED, 0x05EC, 0x042E,
                            0x050F, 0x0305, 0x0462, 0x02B7, 0x042F, 0x0265, 0x0264, 0x01B2, 0x0100, 0x0080,
                            0x8000, 0x8000};
  for (int i = 0; i < 32; ++i) w(0x1F801DC0 + 2 * i, rvb[i]);
  w(0x1F801DA2, 0xE000);
  for (int v = 0; v < 24; ++v) {
    const uint32_t base = 0x1F801C00 + 16 * v;
    w(base + 0x0, v & 1 ? 0x1000 : 0x8000 | 0x40);  // half fixed, half sweeping
    w(base + 0x2, 0x1000);
    w(base + 0x4, 0x0800 + 0x90 * v);
    w(base + 0x6, 0x1000 >> 3);
    w(base + 0x8, 0x00FF);
    w(base + 0xA, 0x1FC0);
  }
  w(0x1F801D98, 0xFFFF);
  w(0x1F801D9A, 0x00FF);
  w(0x1F801D94, 0x0001);  // one noise voice
  w(0x1F801D88, 0xFFFF);
  w(0x1F801D8A, 0x00FF);
}

void BM_MixOneSecond24VoicesReverb(benchmark::State& state) {
  setup_24_voices_with_reverb();
  std::vector<uint32_t> cd(44100, 0x10001000u);
  std::vector<uint32_t> sink(16384);
  for (auto _ : state) {
    psx_spu_cd_audio_push(cd.data(), 44100);
    for (int chunk = 0; chunk < 44100; chunk += 2205) {  // 50 ms steps, like frames
      psx_sched_add_cycles(2205 * 768);
      psx_spu_catch_up();
      psx_spu_output_read(sink.data(), 16384);
    }
  }
  state.counters["realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations() * 44100);
}
BENCHMARK(BM_MixOneSecond24VoicesReverb)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
