// Audio path costs: resampler pull (the audio thread's work per device
// buffer), save-state payloads, and a mixer pass with the float shadow mix.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <vector>

#include "core/sched.h"
#include "spu/resampler.h"
#include "spu/shadow_mix.h"
#include "spu/spu.h"
#include "spu/spu_state.h"

namespace {

void BM_ResamplerPull1024(benchmark::State& state) {
  ResamplerConfig c;
  resampler_defaults(&c);
  c.input_rate = 44100;
  c.output_rate = static_cast<double>(state.range(0));
  Resampler rs{};
  resampler_init(&rs, &c);
  // Interleaved stereo: 1024 frames of two samples each.
  std::vector<int16_t> in(2 * 1024), out(2 * 1024);
  for (int i = 0; i < 1024; ++i) in[2 * i] = in[2 * i + 1] = static_cast<int16_t>(10000 * std::sin(i * 0.1));
  // Queues 9 * 1024 = 9216 frames up front, so the first pulls do not run dry.
  for (int k = 0; k < 9; ++k) resampler_push(&rs, in.data(), 1024);
  for (auto _ : state) {
    // At 48000 Hz output, 1024 frames use up 1024 * 44100 / 48000 = 940.8 input frames, rounded up
    // here.
    resampler_push(&rs, in.data(), 941);  // keep the fill steady
    resampler_pull(&rs, out.data(), 1024);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 1024);
  resampler_free(&rs);
}
BENCHMARK(BM_ResamplerPull1024)->Arg(48000)->Arg(44100);

// Restarts the SPU and sets all 24 voices playing the same block at different pitches, from 0x0800
// up to 0x0800 + 64 * 23 = 0x0DC0.
void busy_spu() {
  psx_sched_reset();
  psx_spu_init();
  psx_spu_catch_up();
  uint8_t* ram = psx_spu_ram();
  for (int i = 0; i < 16; ++i) {
    // Flag byte 0x07 marks the block as both loop start and loop end, so this one block repeats
    // without end. The other bytes wrap to 8 bits: for i = 5, 0x37 * 5 = 0x113 is stored as 0x13.
    ram[0x1000 + i] = static_cast<uint8_t>(i == 1 ? 0x07 : (i == 0 ? 0x01 : 0x37 * i));
  }
  psx_spu_write_reg(0x1F801DAA, 0x8000);
  psx_spu_write_reg(0x1F801D80, 0x3FFF);
  psx_spu_write_reg(0x1F801D82, 0x3FFF);
  for (int v = 0; v < 24; ++v) {
    const uint32_t b = 0x1F801C00u + 16u * v;
    psx_spu_write_reg(b + 0, 0x1000);
    psx_spu_write_reg(b + 2, 0x1000);
    psx_spu_write_reg(b + 4, 0x0800 + 64 * v);
    // Start addresses count in units of 8 bytes, hence the shift.
    psx_spu_write_reg(b + 6, 0x1000 >> 3);
    psx_spu_write_reg(b + 8, 0x00FF);
    psx_spu_write_reg(b + 10, 0x1FC0);
  }
  // Key-on comes last, since a voice starts with the address and envelope it has at that moment.
  // The two writes hold 16 + 8 bits, one per voice.
  psx_spu_write_reg(0x1F801D88, 0xFFFF);
  psx_spu_write_reg(0x1F801D8A, 0x00FF);
}

void BM_StateSaveLoad(benchmark::State& state) {
  busy_spu();
  std::vector<uint8_t> buf(psx_spu_state_size());
  for (auto _ : state) {
    psx_spu_state_save(buf.data());
    benchmark::DoNotOptimize(psx_spu_state_load(buf.data(), static_cast<uint32_t>(buf.size())));
  }
}
BENCHMARK(BM_StateSaveLoad);

// 2048 samples of 24 voices, with and without the shadow mix.
void BM_MixPass(benchmark::State& state) {
  // The variable is settled before busy_spu() initialises the SPU, and cleared at the end so that
  // it does not carry over into later benchmarks.
  if (state.range(0))
    setenv("PSX_AUDIO_SHADOW", "1", 1);
  else
    unsetenv("PSX_AUDIO_SHADOW");
  psx_spu_shadow_set_default(0);
  busy_spu();
  for (auto _ : state) {
    // One sample lasts 768 CPU cycles (33,868,800 / 44,100), so this makes exactly 2048 samples
    // due. The catch-up call mixes them, and the reset drops them so that output does not pile up
    // between iterations.
    psx_sched_add_cycles(2048 * 768);
    psx_spu_catch_up();
    psx_spu_output_reset();
  }
  state.SetItemsProcessed(state.iterations() * 2048);
  unsetenv("PSX_AUDIO_SHADOW");
}
BENCHMARK(BM_MixPass)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
