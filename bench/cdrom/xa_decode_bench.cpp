// XA-ADPCM sector decoding, resampling to 44.1 kHz and the CD volume
// matrix, per sector; 75 sectors a second are needed at normal speed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "cdrom/cdrom_xa.h"

namespace {

std::vector<uint8_t> noisy_groups() {
  std::vector<uint8_t> g(cdrom::kXaDataBytes);
  uint32_t x = 12345;
  for (size_t i = 0; i < g.size(); ++i) {
    x = x * 1103515245u + 12345u;
    g[i] = uint8_t(x >> 16);
  }
  for (int group = 0; group < cdrom::kXaGroups; ++group)
    for (int u = 0; u < 8; ++u) g[group * 128 + 4 + u] = uint8_t(0x20 | (u + 2));  // filter 2, moderate shifts
  return g;
}

void BM_XaSector(benchmark::State& state) {
  const uint8_t coding = uint8_t(state.range(0));
  const std::vector<uint8_t> groups = noisy_groups();
  static int16_t decoded[2 * cdrom::kXaMaxDecoded], out[2 * cdrom::kXaMaxOutput];
  const uint8_t volume[4] = {0xC0, 0x20, 0x20, 0xC0};
  cdrom::XaHistory h{};
  for (auto _ : state) {
    const int n = cdrom::xa_decode_sector(groups.data(), coding, h, decoded);
    const int m = cdrom::xa_resample(decoded, n, cdrom::xa_coding_rate(coding), out);
    cdrom::cd_volume_apply(out, m, volume);
    benchmark::DoNotOptimize(out[m - 1]);
  }
  state.SetItemsProcessed(state.iterations());
}
// 0x01 stereo 37.8 kHz (2352 frames out), 0x04 mono 18.9 kHz (9408 frames out).
BENCHMARK(BM_XaSector)->Arg(0x01)->Arg(0x04);

}  // namespace

BENCHMARK_MAIN();
