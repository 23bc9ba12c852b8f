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
#include "bus/bus_links.h"
#include "bus_fixture.h"
#include "core/dispatch.h"
#include "core/icache.h"
#include "core/interp.h"
#include "core/sched.h"
#include "psx_runtime.h"

namespace {

constexpr uint32_t kTtyPort = 0x1F802023u;
std::string g_tty;

void watch_tty(uint32_t address, uint32_t value) {
  if ((address & 0x1FFFFFFFu) == kTtyPort) g_tty.push_back(static_cast<char>(value));
}

class GuestBus : public bus_test::BusTest {
 protected:
  std::string run(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> exe((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_GT(exe.size(), 2048u);
    if (exe.size() <= 2048) return "";
    auto le32 = [&](size_t off) {
      return static_cast<uint32_t>(exe[off]) | static_cast<uint32_t>(exe[off + 1]) << 8 |
             static_cast<uint32_t>(exe[off + 2]) << 16 | static_cast<uint32_t>(exe[off + 3]) << 24;
    };
    const uint32_t pc = le32(0x10), t_addr = le32(0x18), t_size = le32(0x1C), sp = le32(0x30);
    std::memcpy(psx_mem_ram() + (t_addr & 0x1FFFFFu), exe.data() + 2048, t_size);
    auto stub = [](uint32_t at, uint32_t fn) {
      const uint32_t code[] = {
          0x241A0000u | fn,  // addiu k0, zero, fn
          0x153A0002u,       // bne t1, k0, +2
          0x3C1A1F80u,       // lui k0, 0x1F80
          0xA3442023u,       // sb a0, 0x2023(k0)
          0x03E00008u,       // jr ra
          0x00000000u,
      };
      for (uint32_t i = 0; i < 6; ++i) psx_bus_host_write32(at + 4 * i, code[i]);
    };
    stub(0xA0, 0x3C);
    stub(0xB0, 0x3D);

    g_tty.clear();
    psx_bus_links.overlay_store_hook = watch_tty;
    psx_sched_reset();
    psx_irq_set_registers(0x005u, 0);

    PsxCpuContext ctx{};
    psx_bus_attach_context(&ctx);
    ctx.pending_load_reg = PSX_REG_NONE;
    ctx.last_load_reg = PSX_REG_NONE;
    ctx.gpr[PSX_REG_SP] = sp ? sp : 0x801FFFF0u;
    psx_interp_init();
    psx_dispatch_init();
    psx_icache_init();

    uint32_t cur = pc;
    for (int round = 0; round < 200000 && g_tty.find("guest done\n") == std::string::npos; ++round) {
      if (!psx_dispatch(&ctx, cur, 0)) {
        ADD_FAILURE() << "could not execute at 0x" << std::hex << cur;
        break;
      }
      if (ctx.pc == 0) break;
      cur = ctx.pc;
    }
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
