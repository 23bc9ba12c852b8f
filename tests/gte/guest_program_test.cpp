// The gtetest guest program (guest/gtetest) run instruction by instruction
// through the MIPS interpreter and the memory bus: COP2 transfers, LWC2/SWC2
// and GTE commands issued by guest code. Its verdict comes back through the
// kernel's character-output calls, served here by a small stub in low RAM.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/interp.h"
#include "core/sched.h"
#include "gte/gte.h"
#include "psx_runtime.h"
#include "support/guest_harness.h"

namespace {

std::string exe_path() { return std::string(TW_BINARY_DIR) + "/guest/gtetest/gtetest.exe"; }

TEST(GteGuestProgram, TransfersAndCommandsFromGuestCode) {
    uint32_t entry = 0;
    std::ifstream probe(exe_path());
    if (!probe) GTEST_SKIP() << "guest programs not built (TW_BUILD_GUEST off): " << exe_path();

    ASSERT_TRUE(tw_test::power_on_bus());

    tw_test::GuestRun g;
    ASSERT_TRUE(g.load(exe_path(), &entry)) << exe_path();
    g.install_tty_stub();
    g.run(entry, 5'000'000);

    TW_EXPECT_GUEST_PASSED(g.out);
    EXPECT_EQ(psx_gte_unknown_command_count(), 0u);
}

TEST(GteTiming, CommandsOccupyTheGteForTheirCycles) {
    psx_sched_reset();
    PsxCpuContext ctx{};
    const struct { uint32_t cmd; } cmds[] = {{0x00080001}, {0x00080030}, {0x00000006}, {0x00080416}};
    for (const auto& c : cmds) {
        const uint32_t n = psx_cpu_gte_op_cycles(c.cmd);
        EXPECT_GT(n, 0u) << std::hex << c.cmd;
        const uint64_t now = psx_sched_now();
        psx_gte_command(&ctx, c.cmd);
        EXPECT_GE(ctx.gte_ready_cycle, now + n) << std::hex << c.cmd;
        psx_cpu_gte_wait(&ctx);  // the next transfer waits for the result
        EXPECT_GE(psx_sched_now(), ctx.gte_ready_cycle) << std::hex << c.cmd;
    }
}

}  // namespace
