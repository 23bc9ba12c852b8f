// The guest program guest/bustest run on the interpreter through the real
// load/store handlers, MMIO dispatcher and interrupt registers. The kernel's
// A0h/B0h entry points hold a small TTY stub that stores each character to
// the expansion-2 TTY port; the test watches that store.
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "bus/bus.h"
#include "core/bus_links.h"
#include "bus_fixture.h"
#include "core/dispatch.h"
#include "core/icache.h"
#include "core/interp.h"
#include "core/sched.h"
#include "psx_runtime.h"
#include "support/guest_harness.h"

namespace {

constexpr uint32_t kTtyPort = 0x1F802023u;
std::string g_tty;

void watch_tty(uint32_t address, uint32_t value) {
  if ((address & 0x1FFFFFFFu) == kTtyPort) g_tty.push_back(static_cast<char>(value));
}

class GuestBus : public bus_test::BusTest {
 protected:
  std::string run(const std::string& path) {
    const std::vector<uint8_t> exe = tw_test::read_file(path);
    EXPECT_GT(exe.size(), 2048u);
    tw_test::PsxExeHeader h;
    if (!tw_test::parse_psx_exe(exe, &h)) return "";
    std::memcpy(psx_mem_ram() + (h.t_addr & 0x1FFFFFu), exe.data() + 2048, h.t_size);
    tw_test::install_tty_port_stubs(psx_bus_host_write32);

    g_tty.clear();
    psx_bus_links.overlay_store_hook = watch_tty;
    psx_sched_reset();
    psx_irq_set_registers(0x005u, 0);

    PsxCpuContext ctx{};
    psx_bus_attach_context(&ctx);
    ctx.pending_load_reg = PSX_REG_NONE;
    ctx.last_load_reg = PSX_REG_NONE;
    ctx.gpr[PSX_REG_SP] = h.sp ? h.sp : 0x801FFFF0u;
    psx_interp_init();
    psx_dispatch_init();
    psx_icache_init();

    tw_test::dispatch_until_done(&ctx, h.pc, g_tty, 200000);
    psx_bus_set_sr_ptr(nullptr);
    return g_tty;
  }
};

TEST_F(GuestBus, MemoryMapAndIoRegistersAsTheGuestSeesThem) {
  const std::string path = std::string(TW_BINARY_DIR) + "/guest/bustest/bustest.exe";
  struct stat st;
  if (stat(path.c_str(), &st) != 0) GTEST_SKIP() << "guest programs not built";
  const std::string out = run(path);
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
  EXPECT_NE(out.find("checks: "), std::string::npos) << out;
  EXPECT_NE(out.find(" ok, 0 bad\n"), std::string::npos) << out;
  EXPECT_NE(out.find("guest done\n"), std::string::npos) << out;
}

}  // namespace
