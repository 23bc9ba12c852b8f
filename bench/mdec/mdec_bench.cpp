// MDEC decode throughput: macroblocks per second for a movie-like stream
// (a DC term and a dozen AC terms per block, standard-looking scale and
// quantisation tables), fed as DMA channel 0 does and drained as channel 1
// does. Also the DC-only case (flat areas, the common case in video), and
// the stream handed over in the 32-word blocks games move.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bus/mdec.h"

namespace {

void setup_tables() {
  psx_mdec_init();
  psx_mdec_write_data(0x60000000u);
  for (int i = 0; i < 64; i += 2) {
    uint16_t v[2];
    for (int k = 0; k < 2; ++k) {
      const int r = (i + k) / 8, c = (i + k) % 8;
      const double a = r == 0 ? std::sqrt(0.125) : 0.5;
      v[k] = uint16_t(int16_t(std::lround(a * std::cos((2 * c + 1) * r * M_PI / 16) * 0x7FFF * 0.7)));
    }
    psx_mdec_write_data(v[0] | uint32_t(v[1]) << 16);
  }
  psx_mdec_write_data(0x40000001u);
  for (int i = 0; i < 32; ++i) psx_mdec_write_data(0x10080402u + 0x01010101u * uint32_t(i % 5));
}

std::vector<uint32_t> make_stream(int macroblocks, int ac_terms, uint32_t depth) {
  std::vector<uint16_t> s;
  uint32_t seed = 12345;
  auto rnd = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  for (int m = 0; m < macroblocks; ++m)
    for (int b = 0; b < 6; ++b) {
      s.push_back(uint16_t(2u << 10 | (rnd() & 0x1FF)));
      for (int k = 0; k < ac_terms; ++k) s.push_back(uint16_t((rnd() % 3) << 10 | (((rnd() % 64) - 32) & 0x3FF)));
      s.push_back(0xFE00);
    }
  if (s.size() & 1) s.push_back(0xFE00);
  std::vector<uint32_t> w = {(1u << 29) | depth << 27 | uint32_t(s.size() / 2)};
  for (size_t i = 0; i < s.size(); i += 2) w.push_back(s[i] | uint32_t(s[i + 1]) << 16);
  return w;
}

// chunk 0 hands the whole stream over at once; otherwise in blocks of that
// many words, the decode putting out macroblocks as they arrive.
void decode(benchmark::State& state, int ac_terms, uint32_t depth, uint32_t chunk = 0) {
  constexpr int kMacroblocks = 300;  // a 320 x 240 frame
  setup_tables();
  const std::vector<uint32_t> stream = make_stream(kMacroblocks, ac_terms, depth);
  const uint32_t n = uint32_t(stream.size());
  uint64_t sink = 0;
  for (auto _ : state) {
    for (uint32_t at = 0; at < n;) {
      const uint32_t k = chunk && n - at > chunk ? chunk : n - at;
      at += psx_mdec_dma_in_block(stream.data() + at, k);
    }
    while (psx_mdec_dma_out_ready()) sink += psx_mdec_dma_out_word();
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(int64_t(state.iterations()) * kMacroblocks);
  state.counters["macroblocks/s"] =
      benchmark::Counter(double(state.iterations()) * kMacroblocks, benchmark::Counter::kIsRate);
}

void BM_MdecDecode15(benchmark::State& s) { decode(s, 12, 3); }
void BM_MdecDecode24(benchmark::State& s) { decode(s, 12, 2); }
void BM_MdecDecodeDcOnly15(benchmark::State& s) { decode(s, 0, 3); }
void BM_MdecDecode15In32WordBlocks(benchmark::State& s) { decode(s, 12, 3, 32); }
BENCHMARK(BM_MdecDecode15);
BENCHMARK(BM_MdecDecode24);
BENCHMARK(BM_MdecDecodeDcOnly15);
BENCHMARK(BM_MdecDecode15In32WordBlocks);

}  // namespace

BENCHMARK_MAIN();
