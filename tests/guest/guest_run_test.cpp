// Guest programs run end to end on the interpreter: the EXE is loaded into
// RAM, the kernel's A0h/B0h entry points hold a tiny TTY stub that stores the
// character to the expansion-2 TTY port, and the program runs until it prints
// "guest done".
#include "core/dispatch.h"
#include "core/icache.h"
#include "core/interp.h"
#include "psx_runtime.h"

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
    if (exe.size() <= 2048) return "";
    std::fill(g_ram.begin(), g_ram.end(), 0);
    g_tty.clear();
    psx_ram_base = g_ram.data();
    psx_ram_mask = 0x1FFFFF;

    const uint32_t pc = get_le32(exe.data() + 0x10), t_addr = get_le32(exe.data() + 0x18);
    const uint32_t t_size = get_le32(exe.data() + 0x1C), sp = get_le32(exe.data() + 0x30);
    std::memcpy(&g_ram[phys(t_addr)], exe.data() + 2048, t_size);

    // TTY stubs: "if (t1 == fn) *(u8 *)0x1F802023 = a0; return".
    auto stub = [](uint32_t at, uint32_t fn) {
        const uint32_t code[] = {
            0x241A0000u | fn, // addiu k0, zero, fn
            0x153A0002u,      // bne t1, k0, +2
            0x3C1A1F80u,      // lui k0, 0x1F80
            0xA3442023u,      // sb a0, 0x2023(k0)
            0x03E00008u,      // jr ra
            0x00000000u,
        };
        for (uint32_t i = 0; i < 6; i++) wr32(at + 4 * i, code[i]);
    };
    stub(0xA0, 0x3C);
    stub(0xB0, 0x3D);

    PsxCpuContext ctx{};
    ctx.read32 = rd32;
    ctx.write32 = wr32;
    ctx.read16 = rd16;
    ctx.write16 = wr16;
    ctx.read8 = rd8;
    ctx.write8 = wr8;
    ctx.pending_load_reg = PSX_REG_NONE;
    ctx.last_load_reg = PSX_REG_NONE;
    ctx.gpr[29] = sp;
    ctx.gpr[4] = 1;
    psx_interp_init();
    psx_dispatch_init();
    psx_icache_init();

    uint32_t cur = pc;
    for (int round = 0; round < 100000 && g_tty.find("guest done\n") == std::string::npos; round++) {
        if (!psx_dispatch(&ctx, cur, 0)) {
            ADD_FAILURE() << "could not execute at 0x" << std::hex << cur;
            break;
        }
        if (ctx.pc == 0) break;
        cur = ctx.pc;
    }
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
