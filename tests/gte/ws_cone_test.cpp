// View-cone culling sites over real guest RAM: keep, widened keep,
// hysteresis, the render-queue guard, and the NCLIP-keep loader's checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/host_frame.h"
#include "bus/bus.h"
#include "diag/diag.h"
#include "gpu/gpu.h"
#include "gte/widescreen.h"
#include "support/blank_bios.h"

namespace {

// Drives the culling decision for one registered site, where 1 means reject and 0 means keep. The
// fixture builds guest RAM, sets a widened mode and registers the site with its registers,
// thresholds and queues. The tests then vary x at a fixed depth of 1000 and read both the verdict
// and the site's counters. Decisions depend on earlier calls, since a kept object gets a wider
// limit next time, so the order of calls within a test matters. The last test covers the separate
// NCLIP site list and the halts its loader raises.
constexpr uint32_t kSite = 0x80001000, kForward = 0x80070000, kQueueCount = 0x80070010,
                   kObject = 0x80071000, kOther = 0x80072000;

struct Cone : ::testing::Test {
    tw_test::TempDir dir{"tw-ws-"};
    void SetUp() override {
        ASSERT_TRUE(tw_test::init_memory_with_blank_bios(dir));
        psx_gpu_init();
        host_frame_number = 4000;
        ws_init();
        ws_reset_trackers();
        ws_set_full_2d(1);
        ws_set_guard_pixels(20);
        ws_set_mode(16, 9, 0, 0, 1);  // margin 53 + 20
        // Forward along +Z; object type 3 goes to queue 0 (capacity 100, reserve 4).
        w16(kForward, 0);
        w16(kForward + 2, 4096);
        w16(kForward + 4, 0);
        psx_mem_ram()[(kObject + 0x20) & 0x1FFFFF] = 3;
        psx_mem_ram()[(kOther + 0x20) & 0x1FFFFF] = 3;
        const uint32_t addrs[] = {kSite}, words[] = {0x2841000A};  // slti at, v0, 10
        const int32_t thresholds[] = {724};                        // cos 45 degrees
        // These are register numbers, not values: the object pointer is in r4, x in r5, depth in
        // r6 and y in r7.
        const uint8_t obj[] = {4}, xr[] = {5}, zr[] = {6}, yr[] = {7};
        const uint32_t counts[] = {kQueueCount, 0, 0};
        const int32_t caps[] = {100, 1, 1};
        // Bit 3 selects object type 3, the byte stored at offset 0x20 of both objects, so both
        // fall under queue 0.
        const uint32_t masks[] = {1u << 3, 0, 0};
        ASSERT_EQ(ws_set_aspect_cone(addrs, words, thresholds, obj, xr, zr, yr, nullptr, 1, kForward,
                                     0x20, 40, 4, counts, caps, masks),
                  1);
    }
    void TearDown() override {
        ws_init();
        ws_set_aspect_cone(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                           0, 0, 0, 0, nullptr, nullptr, nullptr);
    }
    static void w16(uint32_t a, uint16_t v) { std::memcpy(psx_mem_ram() + (a & 0x1FFFFF), &v, 2); }
    static int test(uint32_t object, int32_t x, int guest = 1) {
        return ws_aspect_cone_test(kSite, guest, object, x, 1000, 0);
    }
    static std::vector<uint64_t> stats() {
        uint64_t s[9] = {};
        EXPECT_EQ(ws_aspect_cone_site_stats(kSite, s), 1);
        return std::vector<uint64_t>(s + 1, s + 9);
    }
};

// Limits at depth 1000: about 1000 wide unwidened, 1331 with 53, 1456 with
// 73, 1706 with 113 (73 + the hysteresis 40).
TEST_F(Cone, DecisionsAtTheWidenedEdge) {
    EXPECT_EQ(test(kObject, 5000, 0), 0) << "the game keeps it: kept";
    EXPECT_EQ(test(kObject, 1300), 0) << "inside the cone less the guard";
    EXPECT_EQ(test(kObject, 1400), 0) << "inside the full margin";
    EXPECT_EQ(test(kObject, 1600), 0) << "kept last time: hysteresis";
    EXPECT_EQ(test(kOther, 1600), 1) << "never kept: rejected";
    // 1800 lies beyond even the hysteresis limit of 1706. This rejection also makes the object
    // forgotten, which the next check relies on.
    EXPECT_EQ(test(kObject, 1800), 1);
    EXPECT_EQ(test(kObject, 1600), 1) << "rejected last time: no hysteresis";
    // Seven calls in all: none without a margin, one for each of the four ways to be kept, three
    // rejections and no queue refusals.
    const std::vector<uint64_t> expected = {7, 0, 1, 1, 1, 1, 3, 0};
    EXPECT_EQ(stats(), expected);
}

TEST_F(Cone, FullQueueRejectsWidenedObjects) {
    w16(kQueueCount, 96);  // capacity 100 - reserve 4
    EXPECT_EQ(test(kObject, 1400), 1);
    EXPECT_EQ(test(kObject, 1300), 0) << "visible without the margin: the queue is not asked";
    EXPECT_EQ(test(0, 1400), 1) << "no object pointer";
    w16(kQueueCount, 95);
    EXPECT_EQ(test(kObject, 1400), 0);
    uint32_t maxima[3];
    ws_aspect_cone_queue_maxima(maxima);
    // The maximum holds the highest count seen, so it stays at 96 after the count falls to 95.
    EXPECT_EQ(maxima[0], 96u);
    EXPECT_EQ(stats()[7], 2u);
}

TEST_F(Cone, NoMarginGivesTheGuestResultAndForgetsKeptObjects) {
    EXPECT_EQ(test(kObject, 1400), 0);
    // A zero margin returns the guest's verdict unchanged, and -1 below brings the computed margin
    // back. At 1600 the object would be kept only if the earlier keep at 1400 were still
    // remembered.
    ws_set_margin_override(0);
    EXPECT_EQ(test(kObject, 1400), 1);
    EXPECT_EQ(test(kObject, 900, 0), 0);
    ws_set_margin_override(-1);
    EXPECT_EQ(test(kObject, 1600), 1) << "the hysteresis cache was cleared";
    EXPECT_EQ(stats()[1], 2u);
}

TEST_F(Cone, LookupReadsTheSiteRegisters) {
    uint32_t regs[32] = {};
    regs[4] = kObject;
    // Read as a full word this would be -64136; only the low half gives 1400.
    regs[5] = 0xFFFF0000u | 1400;  // low 16 bits, signed
    regs[6] = 1000;
    int out = -1;
    EXPECT_EQ(ws_aspect_cone_lookup(regs, 0xA0001000, 0x2841000A, 1, &out), 1);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(ws_aspect_cone_lookup(regs, 0x80001000, 0x2841000B, 1, &out), 0) << "other word";
    // At x = 0 the cone would keep the object, so the 1 shows that an unregistered address just
    // returns the guest's verdict.
    EXPECT_EQ(ws_aspect_cone_test(0x80001004, 1, kObject, 0, 1000, 0), 1) << "not a site";
}

// Turns a halt into an exception, so that EXPECT_THROW can observe it and the test program carries
// on.
[[noreturn]] void throw_halt(const char* text) { throw std::runtime_error(text); }

TEST_F(Cone, NclipKeepLoaderRefusesOtherInstructions) {
    crash_set_halt_hook(throw_halt);
    const uint32_t addrs[] = {0x80002000, 0x80002010};
    const uint32_t good[] = {0x1C400004 /* bgtz v0 */, 0x04410004 /* bgez v0 */};
    EXPECT_EQ(ws_set_nclip_keep_sites(addrs, good, 2), 2);
    EXPECT_NO_THROW(ws_mark_nclip_exact_site(0x80002010, good[1]));
    EXPECT_THROW(ws_mark_nclip_exact_site(0x80002014, good[1]), std::runtime_error);
    const uint32_t bad[] = {0x1C400004, 0x14400004 /* bne */};
    EXPECT_THROW(ws_set_nclip_keep_sites(addrs, bad, 2), std::runtime_error);
    std::vector<uint32_t> many(257, 0x80002000), words(257, 0x14400004), masks(257, 1);
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(ws_set_masked_reject_sites(many.data(), words.data(), masks.data(), 257),
                 std::runtime_error);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "tarnwheel: invalid masked reject site count 257\n");
    // Addresses alone (game.toml lists no words): any branch on zero there.
    EXPECT_EQ(ws_set_nclip_keep_sites(addrs, nullptr, 2), 2);
    // With no words listed, 0 is the word that matches; passing a real instruction word halts, as
    // the next line checks.
    EXPECT_NO_THROW(ws_mark_nclip_exact_site(0x80002010, 0));
    EXPECT_THROW(ws_mark_nclip_exact_site(0x80002010, good[1]), std::runtime_error) << "that word is not listed";
    EXPECT_EQ(ws_cone_sites_have(0xA0002000), 1);
    // Without precise culling the guest's branch stands.
    EXPECT_EQ(ws_nclip_keep_taken(0x80002000, good[0], -5, 0), 0);
    // The halt hook and the site list are global, so both are cleared for the tests that follow.
    crash_set_halt_hook(nullptr);
    ws_set_nclip_keep_sites(nullptr, nullptr, 0);
}

}  // namespace
