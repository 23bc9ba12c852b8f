// Start-up parse of a large game.toml: 100,000 hot-function entries read
// through the whole game.toml reader (file read, TOML parse, validation).
// The parser is linear: this stays well under 100 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/game_config.h"

namespace fs = std::filesystem;

namespace {

fs::path write_project(int entries) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("tw-bench-toml-{}", ::getpid());
  fs::create_directories(dir / ".git");
  std::ofstream out(dir / "game.toml");
  out << "[game]\nname = \"Bench\"\nexe = \"game.exe\"\nload_address = \"80010000\"\nentry_pc = \"80010000\"\n"
         "text_size = \"1000\"\nstack_base = \"801FFFF0\"\n[recompiler]\nseeds = \"seeds.txt\"\nhot_funcs = [\n";
  for (int i = 0; i < entries; ++i) out << fmt::format("  \"0x{:08X}\",\n", 0x80010000u + 4u * i);
  out << "]\n";
  return dir;
}

void BM_GameTomlHotFuncs(benchmark::State& state) {
  const fs::path dir = write_project(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    GameConfig c = config_load_game_toml(dir / "game.toml");
    benchmark::DoNotOptimize(c.hot_funcs.data());
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(dir / "game.toml"));
  fs::remove_all(dir);
}
BENCHMARK(BM_GameTomlHotFuncs)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
