// Guest programs run end to end on the interpreter: the EXE is loaded into
// RAM, the kernel's A0h/B0h entry points hold a tiny TTY stub that stores the
// character to the expansion-2 TTY port, and the program runs until it prints
// "guest done".
#include "core/dispatch.h"
#include "core/icache.h"
#include "core/interp.h"
#include "psx_runtime.h"
#include "support/guest_harness.h"

#include "disc_check.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr uint32_t kTtyPort = 0x1F802023;

std::vector<uint8_t> g_ram(0x200000);
std::string g_tty;

uint32_t phys(uint32_t a) { return a & 0x1FFFFFFF; }
bool in_ram(uint32_t a) { return phys(a) < 0x800000; }

uint32_t rd32(uint32_t a)
{
    if (!in_ram(a)) return 0;
    uint32_t w;
    std::memcpy(&w, &g_ram[phys(a) & 0x1FFFFC], 4);
    return w;
}
uint32_t rd16(uint32_t a)
{
    if (!in_ram(a)) return 0;
    uint16_t h;
    std::memcpy(&h, &g_ram[phys(a) & 0x1FFFFE], 2);
    return h;
}
uint32_t rd8(uint32_t a) { return in_ram(a) ? g_ram[phys(a) & 0x1FFFFF] : 0; }
void wr32(uint32_t a, uint32_t v)
{
    if (in_ram(a)) std::memcpy(&g_ram[phys(a) & 0x1FFFFC], &v, 4);
}
void wr16(uint32_t a, uint32_t v)
{
    uint16_t h = uint16_t(v);
    if (in_ram(a)) std::memcpy(&g_ram[phys(a) & 0x1FFFFE], &h, 2);
}
void wr8(uint32_t a, uint32_t v)
{
    if (phys(a) == kTtyPort) g_tty.push_back(char(v));
    else if (in_ram(a)) g_ram[phys(a) & 0x1FFFFF] = uint8_t(v);
}

// Loads the EXE as a console's Exec does and runs it. Returns the TTY text.
std::string run_exe(const std::string &path)
{
    std::vector<uint8_t> exe = read_bytes(path);
    EXPECT_GT(exe.size(), 2048u);
    tw_test::PsxExeHeader h;
    if (!tw_test::parse_psx_exe(exe, &h)) return "";
    std::fill(g_ram.begin(), g_ram.end(), 0);
    g_tty.clear();
    psx_ram_base = g_ram.data();
    psx_ram_mask = 0x1FFFFF;

    std::memcpy(&g_ram[phys(h.t_addr)], exe.data() + 2048, h.t_size);
    tw_test::install_tty_port_stubs(wr32);

    PsxCpuContext ctx{};
    ctx.read32 = rd32;
    ctx.write32 = wr32;
    ctx.read16 = rd16;
    ctx.write16 = wr16;
    ctx.read8 = rd8;
    ctx.write8 = wr8;
    ctx.pending_load_reg = PSX_REG_NONE;
    ctx.last_load_reg = PSX_REG_NONE;
    ctx.gpr[29] = h.sp;
    ctx.gpr[4] = 1;
    psx_interp_init();
    psx_dispatch_init();
    psx_icache_init();

    tw_test::dispatch_until_done(&ctx, h.pc, g_tty, 100000);
    return g_tty;
}

TEST(GuestRun, HelloPrintsItsLine)
{
    EXPECT_EQ(run_exe(HELLO_EXE), "hello from the guest\nguest done\n");
}

TEST(GuestRun, ProgramWithoutTheRuntime)
{
    EXPECT_EQ(run_exe(BARE_EXE), "bare start\nguest done\n");
}

TEST(GuestRun, RuntimeSelfTestPasses)
{
    // Linked at 0x80010000 and at 0x80100000 with its own header stack.
    for (const char *path : {SELFTEST_EXE, SELFTEST_HI_EXE}) {
        std::string out = run_exe(path);
        EXPECT_EQ(out.find("FAIL"), std::string::npos) << path << "\n" << out;
        EXPECT_NE(out.find("checks: "), std::string::npos) << path << "\n" << out;
        EXPECT_NE(out.find(" ok, 0 bad\n"), std::string::npos) << path << "\n" << out;
        EXPECT_NE(out.find("b0\n"), std::string::npos) << path << "\n" << out;
        EXPECT_NE(out.find("guest done\n"), std::string::npos) << path << "\n" << out;
    }
    std::vector<uint8_t> hi = read_bytes(SELFTEST_HI_EXE);
    ASSERT_GT(hi.size(), 2048u);
    EXPECT_EQ(get_le32(hi.data() + 0x10), 0x80100000u);
    EXPECT_EQ(get_le32(hi.data() + 0x18), 0x80100000u);
    EXPECT_EQ(get_le32(hi.data() + 0x30), 0x801FFF00u);
}

} // namespace
