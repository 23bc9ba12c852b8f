// The CPU test program (guest/cputest) run end to end through the runtime
// dispatcher, the interpreter and the real memory bus: once loaded from its
// PS-X EXE into RAM, once from the BIOS window as a ROM image. The kernel's
// character output calls (A0h function 3Ch, B0h function 3Dh) are taken at
// their entry points by the host and collected as the program's TTY text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "bus/exe.h"
#include "core/dispatch.h"
#include "core/icache.h"
#include "core/interp.h"
#include "core/sched.h"
#include "psx_runtime.h"

namespace {

std::string exe_path() { return std::string(TW_BINARY_DIR) + "/guest/cputest/cputest.exe"; }
std::string rom_path() { return std::string(TW_BINARY_DIR) + "/guest/cputest/cputest_rom.rom"; }

bool exists(const std::string& path) { return std::ifstream(path).good(); }

// A temporary folder of this test's own for the BIOS image, removed at the end.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/tw_interp_guest_XXXXXX";
    const char* p = mkdtemp(tmpl);
    path = p ? p : "";
  }
  ~TempDir() {
    if (!path.empty()) {
      std::remove((path + "/bios.bin").c_str());
      rmdir(path.c_str());
    }
  }
};

bool write_bios(const std::string& path, const std::string& rom) {
  std::vector<char> image(512 * 1024, 0);
  if (!rom.empty()) {
    std::ifstream in(rom, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != image.size()) return false;
    image = bytes;
  }
  std::ofstream out(path, std::ios::binary);
  out.write(image.data(), (std::streamsize)image.size());
  return out.good();
}

constexpr uint32_t kK0 = 26, kT1 = 9, kA0 = 4, kV0 = 2, kRa = 31;

// Entry points of the kernel tables: each loads its table letter into k0 and
// jumps to 0, which ends the dispatch; the host then serves the call.
void install_kernel_entries() {
  for (uint32_t table : {0xA0u, 0xB0u}) {
    psx_bus_host_write32(0x80000000u + table, 0x341A0000u | table);  // ori k0, zero, table
    psx_bus_host_write32(0x80000004u + table, 0x00000008u);          // jr zero
    psx_bus_host_write32(0x80000008u + table, 0);                    // nop
  }
}

struct RunResult {
  std::string tty;
  std::string error;
};

// Runs from pc until the program prints "guest done" (or the rounds run out).
RunResult run(PsxCpuContext* ctx, uint32_t pc) {
  RunResult r;
  for (int round = 0; round < 200000; round++) {
    if (!psx_dispatch(ctx, pc, 0)) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "could not execute at 0x%08X", pc);
      r.error = buf;
      return r;
    }
    if (ctx->pc != 0) {
      pc = ctx->pc;
      continue;
    }
    const uint32_t table = ctx->gpr[kK0], fn = ctx->gpr[kT1];
    ctx->gpr[kK0] = 0;
    if (!((table == 0xA0 && fn == 0x3C) || (table == 0xB0 && fn == 0x3D))) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "unexpected kernel call %02X:%02X (ra 0x%08X)", table, fn, ctx->gpr[kRa]);
      r.error = buf;
      return r;
    }
    r.tty.push_back((char)(ctx->gpr[kA0] & 0xFF));
    ctx->gpr[kV0] = ctx->gpr[kA0];
    if (r.tty.size() >= 11 && r.tty.compare(r.tty.size() - 11, 11, "guest done\n") == 0) return r;
    pc = ctx->gpr[kRa];
  }
  r.error = "no \"guest done\" in time";
  return r;
}

void reset_machine(PsxCpuContext* ctx, const std::string& bios) {
  psx_mem_init(bios.c_str());
  psx_sched_reset();
  psx_sched_deadline = ~0ull;
  psx_interp_init();
  psx_dispatch_init();
  psx_icache_init();
  *ctx = PsxCpuContext{};
  psx_bus_attach_context(ctx);
  ctx->pending_load_reg = PSX_REG_NONE;
  ctx->last_load_reg = PSX_REG_NONE;
  install_kernel_entries();
}

// "checks: N ok, M bad": N, or -1 when the line is missing or M is not 0.
long passed_checks(const std::string& tty) {
  const size_t at = tty.find("checks: ");
  if (at == std::string::npos) return -1;
  unsigned ok = 0, bad = 0;
  if (std::sscanf(tty.c_str() + at, "checks: %u ok, %u bad", &ok, &bad) != 2 || bad != 0) return -1;
  return ok;
}

struct Variant {
  const char* name;
  bool from_rom;
  bool fast_path;
};

TEST(InterpGuest, CpuTestProgramPassesFromRamAndFromRom) {
  if (!exists(exe_path()) || !exists(rom_path()))
    GTEST_SKIP() << "guest programs not built (TW_BUILD_GUEST off): " << exe_path();
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string bios = dir.path + "/bios.bin";

  const Variant variants[] = {
      {"RAM", false, true},
      {"RAM, general executor only", false, false},
      {"ROM", true, true},
  };
  long first_count = -1;
  for (const Variant& v : variants) {
    ASSERT_TRUE(write_bios(bios, v.from_rom ? rom_path() : "")) << v.name;
    PsxCpuContext ctx;
    reset_machine(&ctx, bios);
    psx_interp_fast_enabled = v.fast_path ? 1 : 0;
    uint32_t pc = 0xBFC00000u;
    if (!v.from_rom) {
      std::string message;
      const PsxExe exe = psx_exe_load_file(exe_path().c_str(), message);
      ASSERT_TRUE(exe.valid) << message;
      for (uint32_t i = 0; i < exe.t_size(); ++i) psx_bus_host_write8(exe.t_addr() + i, exe.code[i]);
      pc = exe.pc();
      ctx.gpr[28] = exe.gp();
      ctx.gpr[29] = exe.stack_base() ? exe.stack_base() + exe.field(0x34) : 0x801FFFF0u;
    }
    const RunResult r = run(&ctx, pc);
    psx_interp_fast_enabled = 1;
    EXPECT_EQ(r.error, "") << v.name << "\n" << r.tty;
    EXPECT_EQ(r.tty.find("FAIL"), std::string::npos) << v.name << "\n" << r.tty;
    const long n = passed_checks(r.tty);
    EXPECT_GT(n, 100) << v.name << "\n" << r.tty;
    if (first_count < 0) first_count = n;
    EXPECT_EQ(n, first_count) << v.name << ": every build runs the same checks";
  }
}

}  // namespace
