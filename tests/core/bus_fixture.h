// A fixture over the real memory bus: a unique temporary folder (the
// current directory while the test runs, so crash files land there), a
// blank 512 KiB BIOS image, and a context with the six bus handlers.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus/bus.h"
#include "cdrom/cdrom.h"
#include "gpu/gpu.h"
#include "gte/gte.h"
#include "spu/spu.h"
#include "core/cpu_run.h"
#include "core/icache.h"
#include "core/exc.h"
#include "diag/diag.h"
#include "core/irq.h"
#include "core/sched.h"
#include "core_test_support.h"
#include "psx_runtime.h"

namespace coretest {

class BusFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw_core_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    crash_set_report_dir(dir_);  // crash reports land beside the test's files
    FILE* f = std::fopen("bios.bin", "wb");
    ASSERT_NE(f, nullptr);
    static const char zero[4096] = {};
    for (int i = 0; i < 128; ++i) std::fwrite(zero, 1, sizeof zero, f);
    std::fclose(f);
    psx_mem_init("bios.bin");
    // The devices above the bus answer at their registers as in a machine.
    psx_gpu_attach();
    psx_cdrom_attach();
    psx_spu_attach();
    psx_gte_attach_core();
    reset_timing_state();
    std::memset(&ctx, 0, sizeof ctx);
    ctx.read32 = psx_bus_read32;
    ctx.write32 = psx_bus_write32;
    ctx.read16 = psx_bus_read16;
    ctx.write16 = psx_bus_write16;
    ctx.read8 = psx_bus_read8;
    ctx.write8 = psx_bus_write8;
    ctx.last_load_reg = PSX_REG_NONE;
    ctx.pending_load_reg = PSX_REG_NONE;
    ctx.cop0[PSX_COP0_SR] = 0;
    psx_irq_bind_cause(&ctx.cop0[PSX_COP0_CAUSE]);
    psx_irq_reset();
    psx_bus_set_sr_ptr(&ctx.cop0[PSX_COP0_SR]);
    psx_bios_use_builtin_backend();
    psx_bios_unit_install(nullptr);
    psx_dispatch_game_unit_install(nullptr);
    psx_cpu_clear_stop_request();
    psx_cpu_clear_resume_pending();
    psx_hle_threads_reset();
    psx_icache_init();  // cold instruction cache
    psx_sched_deadline = 0;
  }
  void TearDown() override {
    psx_bios_unit_install(nullptr);
    psx_dispatch_game_unit_install(nullptr);
    crash_set_report_dir({});
    if (!old_cwd_.empty()) (void)chdir(old_cwd_.c_str());
    if (!dir_.empty()) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      (void)std::system(cmd.c_str());
    }
  }
  void poke(uint32_t addr, uint32_t value) { psx_bus_host_write32(addr, value); }
  uint32_t peek(uint32_t addr) { return psx_bus_read32(addr); }
  std::string slurp(const char* name) {
    std::string out;
    FILE* f = std::fopen(name, "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
  }

  PsxCpuContext ctx;
  std::string dir_, old_cwd_;
};

}  // namespace coretest
