// Numeric-PNG pack costs on the drawing thread: matching a textured draw
// against a VRAM full of tracked uploads, and noting an upload (which
// rebuilds the tile index) with that many uploads already tracked.
#include <benchmark/benchmark.h>

#include <vector>

#include "hd/texture_pack.h"

namespace {

// Fills the texture area with 32 x 32 uploads (one per tile of the top
// 768 x 512 pixels, 384 of them) and gives every one a pack entry.
void fill(TexturePack* pack, std::vector<uint16_t>* vram) {
  std::vector<uint16_t> px(32 * 32);
  for (uint32_t ty = 0; ty < 16; ++ty)
    for (uint32_t tx = 0; tx < 24; ++tx) {
      for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint16_t>(ty * 24 + tx + i);
      uint32_t crc = 0;
      texpack_note_upload(pack, tx * 32, ty * 32, 32, 32, px.data(), px.size(), &crc);
      TexPackEntry e;
      e.key = static_cast<uint64_t>(crc) << 32;
      pack->entries.emplace(e.key, e);
    }
  vram->assign(1024 * 512, 0);
}

void BM_MatchDraw(benchmark::State& state) {
  TexturePack pack;
  std::vector<uint16_t> vram;
  fill(&pack, &vram);
  HdDrawKey key{256, 256, 2, 0, 31, 0, 31, 0, 0, vram.data(), vram.size()};
  for (auto _ : state) benchmark::DoNotOptimize(texpack_match_draw(&pack, &key, nullptr));
}
BENCHMARK(BM_MatchDraw);

void BM_NoteUpload(benchmark::State& state) {
  TexturePack pack;
  std::vector<uint16_t> vram;
  fill(&pack, &vram);
  std::vector<uint16_t> px(64 * 64, 7);
  uint32_t x = 0;
  for (auto _ : state) {
    texpack_note_upload(&pack, 768 + (x & 1) * 64, 0, 64, 64, px.data(), px.size(), nullptr);
    ++x;
  }
}
BENCHMARK(BM_NoteUpload);

}  // namespace

BENCHMARK_MAIN();
