// The cost of a guarded native call (lookup, generation-sum validation, the
// call bookkeeping and the shard function) against interpreting the same
// small guest routine through the dispatcher. The shard is compiled with gcc
// into a private temporary cache when the benchmark starts.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "core/dispatch.h"
#include "core/icache.h"
#include "core/interp.h"
#include "overlay/overlay_api.h"
#include "overlay/overlay_console_links.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_shards.h"
#include "util/crc32.h"

namespace {

// The shard function's name, func_80100000, and the 00100000 in the shard's file name (this
// address without its top bit) both repeat the value, so a change here has to be made there too.
constexpr uint32_t kRoutine = 0x80100000u;
// Lies well past the routine's 32 bytes of code, so the store to kData + 4 on each run never
// changes the words covered by the checksum.
constexpr uint32_t kData = 0x80120000u;
// v0 = a0 + a1; v1 = v0 << 2; t0 = [a2]; v0 += t0; [a2 + 4] = v0; return
const std::vector<uint32_t> kWords = {0x00851021u, 0x00021880u, 0x8CC80000u, 0,
                                      0x00481021u, 0xACC20004u, 0x03E00008u, 0};

// The same work as kWords in C, so a change to one needs the other. It charges 8 cycles, one for
// each guest word including the two nops, and sets pc to 0 because arrange() puts 0 in the return
// register.
const char* kShard =
    "#include \"overlay_shard.h\"\n"
    "static const OverlayRuntimeApi* g_api;\n"
    "uint32_t overlay_abi(void) { return OVERLAY_SHARD_ABI; }\n"
    "void overlay_init(const OverlayRuntimeApi* a) { g_api = a; }\n"
    "void overlay_flush_cycles(void) {}\n"
    "void func_80100000(PsxCpuContext* c) {\n"
    "  c->gpr[2] = c->gpr[4] + c->gpr[5];\n"
    "  c->gpr[3] = c->gpr[2] << 2;\n"
    "  c->gpr[8] = c->read32(c->gpr[6]);\n"
    "  c->gpr[2] += c->gpr[8];\n"
    "  c->write32(c->gpr[6] + 4, c->gpr[2]);\n"
    "  g_api->add_cycles(8);\n"
    "  c->pc = 0;\n"
    "}\n";

PsxCpuContext g_ctx;
// Set only once the shard has loaded, so after a failure the next set_up() call starts again from
// the top.
bool g_ready = false;

void write_file(const std::string& path, const std::string& text) {
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

// A machine with the routine in RAM and its shard loaded.
bool set_up() {
  // Google Benchmark may call a benchmark function several times while it settles the iteration
  // count, and both benchmarks share this machine, so gcc runs only until one set-up succeeds.
  if (g_ready) return true;
  char tmpl[] = "/tmp/tw_overlay_bench_XXXXXX";
  // mkdtemp writes the final name over the X's, which is why tmpl is a writable array and not a
  // pointer to a literal.
  if (!mkdtemp(tmpl)) return false;
  const std::string dir = tmpl;
  std::string bios(512 * 1024, '\0');
  write_file(dir + "/bios.bin", bios);
  overlay_attach_console();
  psx_mem_init((dir + "/bios.bin").c_str());
  psx_interp_init();
  psx_dispatch_init();
  psx_icache_init();
  // Zeroing comes before the attach call, as it would wipe anything that call stores in the
  // context. arrange() later copies the whole structure into each run's context.
  std::memset(&g_ctx, 0, sizeof g_ctx);
  psx_bus_attach_context(&g_ctx);
  g_ctx.last_load_reg = PSX_REG_NONE;
  g_ctx.pending_load_reg = PSX_REG_NONE;
  for (size_t i = 0; i < kWords.size(); ++i) psx_bus_host_write32(kRoutine + 4 * static_cast<uint32_t>(i), kWords[i]);
  std::string folder = dir + "/cache";
  // mkdir makes one level at a time, so the path grows part by part; the empty first part creates
  // the cache folder itself. "/GAME" matches the name given to overlay_native_init.
  for (const char* part : {"", "/GAME", "/gcc", "/linux-x64", "/cg18_0bea7895_gc00000000_f2"}) {
    folder += part;
    mkdir(folder.c_str(), 0700);
  }
  write_file(dir + "/shard.c", kShard);
  const std::string so = folder + "/00100000_00000001.so";
  const std::string cmd = "gcc -shared -fPIC -O2 -I'" + std::string(TW_SOURCE_DIR) + "/include' -o '" + so + "' '" +
                          dir + "/shard.c'";
  if (std::system(cmd.c_str()) != 0) return false;
  // Starting from all ones and inverting the result is the usual CRC-32 convention. It covers all
  // eight words, 32 bytes.
  const uint32_t crc = ~crc32_update(0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(kWords.data()), kWords.size() * 4);
  char manifest[128];
  // The length on the R line is hexadecimal: 20 is 32 bytes, the eight words of kWords.
  std::snprintf(manifest, sizeof manifest, "F %08X %08X\nR %08X 20\n", kRoutine, crc, kRoutine);
  write_file(folder + "/00100000_00000001.ranges", manifest);
  ::setenv("PSX_OVERLAY_IMAGE_WARM", "0", 1);
  overlay_native_init((dir + "/cache").c_str(), "GAME", 0);
  const bool loaded = overlay_load_dll(so.c_str(), nullptr) == 1;
  // With an error_code, remove_all reports a failed clean-up there instead of throwing, so it
  // cannot stop the benchmark. The load result is tested only afterwards, so the folder goes
  // either way.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);  // the loaded shard stays mapped
  if (!loaded) return false;
  g_ready = true;
  return true;
}

// A run overwrites registers 2, 3 and 8 and the pc, so each one starts from a fresh copy. The
// first sum is 0x1234 + 0x4321 = 0x5555. Both benchmarks pay for this copy inside the timed loop,
// so it adds equally to the two figures.
void arrange(PsxCpuContext& c) {
  c = g_ctx;
  c.gpr[4] = 0x1234;
  c.gpr[5] = 0x4321;
  c.gpr[6] = kData;
  c.gpr[31] = 0;
}

void BM_GuardedNativeCall(benchmark::State& state) {
  if (!set_up()) {
    state.SkipWithError("fixture shard not built");
    return;
  }
  overlay_native_set_exec(1);
  PsxCpuContext c;
  for (auto _ : state) {
    arrange(c);
    benchmark::DoNotOptimize(overlay_native_try_call(&c, kRoutine));
  }
}
BENCHMARK(BM_GuardedNativeCall);

void BM_InterpretedCall(benchmark::State& state) {
  if (!set_up()) {
    state.SkipWithError("fixture shard not built");
    return;
  }
  // With native execution off, the dispatcher interprets the words in RAM although the shard is
  // loaded; it is switched on again after the loop.
  overlay_native_set_exec(0);
  PsxCpuContext c;
  for (auto _ : state) {
    arrange(c);
    benchmark::DoNotOptimize(psx_dispatch(&c, kRoutine, 0));
  }
  overlay_native_set_exec(1);
}
BENCHMARK(BM_InterpretedCall);

}  // namespace

BENCHMARK_MAIN();
