// The text-call hook runs at every function entry the dispatcher makes:
// its cost with translation off, with arguments that are no text, and for
// a string that is translated (scan, lookup and the copy below the stack).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "mods/mod_runtime.h"
#include "mods/mod_translate.h"
#include "psx_runtime.h"

using namespace TarnwheelV4;

namespace {

std::vector<uint8_t> g_ram(0x800000);
const XlateMemoryLinks kMemory = {[] { return g_ram.data(); }, [] { return 0x1FFFFFu; }, nullptr, nullptr};

// Loads one translation from a temporary folder (on) or none (off).
void setup(bool on) {
  static const std::filesystem::path base = std::filesystem::temp_directory_path() / "tw-xlate-bench";
  std::filesystem::create_directories(base / "translations");
  std::ofstream(base / "translations" / "a.toml")
      << "[[entry]]\nsrc_hex = \"82b182f182c982bf82cd\"\nen = \"Hello world!\"\n";
  xlate_attach_memory(&kMemory);
  setenv("PSX_LANG", on ? "en" : "jp", 1);
  xlate_init(base.string().c_str(), nullptr);
  const uint8_t hello[] = {0x82, 0xB1, 0x82, 0xF1, 0x82, 0xC9, 0x82, 0xBF, 0x82, 0xCD, 0x00};
  std::memcpy(&g_ram[0x10001], hello, sizeof hello);
}

void run(benchmark::State& state, uint32_t a0) {
  PsxCpuContext ctx{};
  for (auto _ : state) {
    ctx.gpr[4] = a0;
    ctx.gpr[5] = 0x801F0000u;  // zero bytes: no text
    ctx.gpr[6] = 16;
    ctx.gpr[7] = 0x1F801810u;
    ctx.gpr[29] = 0x801FFF00u;
    xlate_on_text_call(&ctx, 0x80010000u);
    benchmark::DoNotOptimize(ctx.gpr[4]);
  }
}

void BM_HookOff(benchmark::State& state) {
  setup(false);
  run(state, 0x80010001u);
}
void BM_HookNoText(benchmark::State& state) {
  setup(true);
  run(state, 0x801E0000u);
}
void BM_HookTranslates(benchmark::State& state) {
  setup(true);
  run(state, 0x80010001u);
}

BENCHMARK(BM_HookOff);
BENCHMARK(BM_HookNoText);
BENCHMARK(BM_HookTranslates);

}  // namespace

BENCHMARK_MAIN();
