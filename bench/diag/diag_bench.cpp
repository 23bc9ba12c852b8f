// What the debug server costs the guest: a poll with no request waiting
// (the poll sites sit on hot paths), with the server down and listening.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "diag/debug_server.h"
#include "diag/debug_trace.h"
#include "diag/diag.h"

namespace {

void BM_PollServerDown(benchmark::State& state) {
  for (auto _ : state) debug_server_poll();
}
BENCHMARK(BM_PollServerDown);

void BM_PollIdleServer(benchmark::State& state) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "tw_diag_bench";
  std::filesystem::create_directories(folder);
  debug_server_set_folder(folder);
  debug_server_use_ephemeral_port(true);
  debug_server_start(0);
  for (auto _ : state) debug_server_poll();
  debug_server_stop();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}
BENCHMARK(BM_PollIdleServer);

// A guest write while the card data trace is not armed (every bus write
// would make this call).
void BM_CardDataWriteUnarmed(benchmark::State& state) {
  uint32_t a = 0;
  for (auto _ : state) {
    a += 4;
    benchmark::DoNotOptimize(trace_card_data_write(a, a, 4));
  }
}
BENCHMARK(BM_CardDataWriteUnarmed);

}  // namespace
