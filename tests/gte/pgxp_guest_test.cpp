// The pgxptest guest program run through the interpreter and the bus with
// precision tracking on: the vertex word it stores into a primitive, copies
// with LW/SW, puts in scratchpad and writes with SWC2 must each look up to
// the transform's unrounded position.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "gte/gte.h"
#include "gte/pgxp.h"
#include "psx_runtime.h"
#include "support/guest_harness.h"

namespace {

std::string exe_path() { return std::string(TW_BINARY_DIR) + "/guest/pgxptest/pgxptest.exe"; }

uint32_t guest_word(uint32_t addr) {
    uint32_t w = 0;
    const uint32_t b = addr & 0x1FFFFFFF;
    if ((b & 0x1FFFFC00) == 0x1F800000) return 0;  // read through the tracker's raw below
    std::memcpy(&w, psx_ram_base + (b & psx_ram_mask), 4);
    return w;
}

TEST(PgxpGuestProgram, VertexWordKeepsItsFractionThroughGuestStores) {
    uint32_t entry = 0;
    std::ifstream probe(exe_path());
    if (!probe) GTEST_SKIP() << "guest programs not built (TW_BUILD_GUEST off): " << exe_path();
    ASSERT_TRUE(tw_test::power_on_bus());
    pgxp_set_memory_tracking(1);
    pgxp_set_position_fallback(0);
    pgxp_set_tolerance(0.5f);

    tw_test::GuestRun g;
    ASSERT_TRUE(g.load(exe_path(), &entry)) << exe_path();
    g.install_tty_stub();
    g.run(entry, 5'000'000);
    TW_EXPECT_GUEST_PASSED(g.out);

    if (pgxp_store_log(nullptr, nullptr) == 0) {
        pgxp_set_memory_tracking(0);
        GTEST_SKIP() << "the interpreter does not call the precision hooks";
    }
    const uint32_t word = guest_word(0x80180008);
    ASSERT_EQ(word & 0xFFFF, 27u);
    for (uint32_t slot : {0x80180008u, 0x80180020u, 0x80180030u, 0x1F800100u}) {
        int32_t px = 0, py = 0, pz = 0;
        EXPECT_EQ(pgxp_lookup_vertex(slot, word, (int16_t)word, (int16_t)(word >> 16), &px, &py, &pz, 1), 2)
            << std::hex << slot;
        EXPECT_EQ(px >> 16, 27) << std::hex << slot;
        EXPECT_NE(px & 0xFFFF, 0) << std::hex << slot;  // the fraction survived
        EXPECT_EQ(pz, 2400) << std::hex << slot;
    }
    pgxp_set_memory_tracking(0);
}

}  // namespace
