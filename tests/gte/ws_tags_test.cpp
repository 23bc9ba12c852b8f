// Packet tags over real guest RAM and the GPU's current command: ageing,
// hash guards, probe replacement, and the primitive classification.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/host_frame.h"
#include "bus/bus.h"
#include "gpu/gpu.h"
#include "gte/widescreen.h"
#include "support/blank_bios.h"
#include "psx_runtime.h"

namespace {

// Checks the tags that the widescreen code attaches to GPU packets by guest address. A test writes
// a quad into RAM, tags it, and either looks the tag up with the words read back from RAM or sends
// those words through GP0 and asks about the current packet. The outcome hangs on shared state:
// the RAM words, host_frame_number for ageing, and the configured mode. Some tags are set by the
// address of the list node, 4 below the command, as kNode is to kQuad.
constexpr uint32_t kNode = 0x80040000;  // list node; its command follows
constexpr uint32_t kQuad = kNode + 4;

struct Tags : ::testing::Test {
    tw_test::TempDir dir{"tw-ws-"};
    void SetUp() override {
        ASSERT_TRUE(tw_test::init_memory_with_blank_bios(dir));
        psx_gpu_init();
        host_frame_number = 3000;
        ws_init();
        ws_reset_trackers();
        ws_set_full_2d(1);
        psx_gpu_gp1_write(0x06000000 | 0x260 | ((0x260 + 2560) << 12));
        psx_gpu_gp1_write(0x08000001);
        put_quad(kQuad, 0x28123456);
    }
    void TearDown() override {
        ws_init();
    }
    // The mask keeps the offset within the 2 MB of RAM, so KSEG addresses can be passed as they
    // are.
    static void w32(uint32_t a, uint32_t v) { std::memcpy(psx_mem_ram() + (a & 0x1FFFFF), &v, 4); }
    // Writes only the command and four vertices, with y in the high half and x in the low:
    // 0x00100020 is x 32, y 16. A textured 0x2C command takes nine words, so for it the reader
    // picks up the other four from whatever RAM holds there.
    static void put_quad(uint32_t a, uint32_t w0) {
        const uint32_t q[5] = {w0, 0x00100010, 0x00100020, 0x00200010, 0x00200020};
        for (int i = 0; i < 5; ++i) w32(a + i * 4, q[i]);
    }
    static std::vector<uint32_t> words(uint32_t a) {
        uint32_t w[12], n = 0;
        EXPECT_EQ(ws_read_gp0_packet(a, w, &n), 1);
        return std::vector<uint32_t>(w, w + n);
    }
    // Runs the command at a through GP0 so that it is the current packet.
    static void execute(uint32_t a) {
        const std::vector<uint32_t> w = words(a);
        // The source address has to be set before the first word goes out, because it ties the
        // packet to the tags stored for that address.
        psx_gpu_set_gp0_next_source_addr(a);
        for (uint32_t v : w) psx_gpu_gp0_write(v);
    }
    // Reads the words from RAM anew on each call, so a change made after tagging reaches the hash
    // check.
    static int hud_side(uint32_t a, int32_t* side) {
        const std::vector<uint32_t> w = words(a);
        return ws_hud_tag_side(a, w.data(), (uint32_t)w.size(), side);
    }
};

TEST_F(Tags, PacketReaderChecksAddressAndLength) {
    uint32_t w[12], n = 99;
    const struct { uint32_t addr; int ok; } cases[] = {
        {kQuad, 1}, {kQuad + 2, 0}, {0xFFFFFFFC, 0}, {0x1F800000, 0}, {kNode, 0} /* word < 0x20000000 */,
        {0x801FFFF8, 0} /* runs past the end of RAM */};
    // A 0x28 quad needs five words, but only two fit between this address and the end of RAM.
    w32(0x801FFFF8, 0x28000000);
    for (const auto& c : cases) EXPECT_EQ(ws_read_gp0_packet(c.addr, w, &n), c.ok) << std::hex << c.addr;
    ws_read_gp0_packet(kQuad, w, &n);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(ws_hash_words(nullptr, nullptr, 0), 0x44BD2BD473CCF799ull);
}

TEST_F(Tags, TagsAgeOutAfterTwoFrames) {
    ws_set_mode(16, 9, 0, 0, 2);
    ws_tag_packet_flag(kNode, 1);
    ASSERT_EQ(ws_tag_hud_packet(kQuad, -1), 1);
    const uint64_t start = host_frame_number;
    for (int i = 0; i <= 3; ++i) {
        host_frame_number = start + i;
        execute(kQuad);
        int32_t side = 0;
        EXPECT_EQ(ws_current_packet_flagged(), i <= 2) << "frame +" << i;
        EXPECT_EQ(hud_side(kQuad, &side), i <= 2) << "frame +" << i;
        if (i <= 2) {
            EXPECT_EQ(side, -1);
        }
    }
}

TEST_F(Tags, HashedTagsFollowThePacketWords) {
    ws_set_mode(4, 3, 0, 0, 0);
    EXPECT_EQ(ws_tag_hud_packet(kQuad, 1), 0) << "no widening configured: refused";
    ws_set_mode(16, 9, 0, 0, 1);
    EXPECT_EQ(ws_tag_hud_packet(kQuad, 1), 1);
    int32_t side = 0;
    EXPECT_EQ(hud_side(kQuad, &side), 1);
    EXPECT_EQ(side, 1);
    w32(kQuad + 8, 0x00300030);  // the game reused the address for another quad
    EXPECT_EQ(hud_side(kQuad, &side), 0);
    WsTagStats hud{}, bg{};
    // The refused call counts under both tag_calls and tag_rejected. The two lookups are one hit
    // and one mismatch, since the changed second vertex no longer fits the stored hash.
    ws_sprite_tag_stats(&hud, &bg);
    EXPECT_EQ(hud.tag_calls, 2u);
    EXPECT_EQ(hud.tag_rejected, 1u);
    EXPECT_EQ(hud.hit, 1u);
    EXPECT_EQ(hud.guard_mismatch, 1u);
}

TEST_F(Tags, SpriteTagsMatchAnyWords) {
    ws_set_mode(16, 9, 0x80050000, 0, 1);
    w32(0x80050000, 0x00000123);  // anchor halfword
    PsxCpuContext ctx{};
    // The callback takes the node from register a0 (gpr[4]) and reads the anchor through this
    // function, so both must be set before it runs.
    ctx.read16 = psx_bus_read16;
    ctx.gpr[4] = kNode;
    ws_sprite_tag_callback(&ctx);
    EXPECT_EQ(ws_gameplay_allows_wide(), 1) << "a sprite tag opens the gameplay gate";
    w32(kQuad + 4, 0x00400040);  // words changed after tagging
    execute(kQuad);
    EXPECT_EQ(ws_current_packet_hud_tagged(), 1);
    int32_t anchor = 0;
    EXPECT_EQ(psx_gpu_ws_sprite_tag_anchor(&anchor), 1);
    EXPECT_EQ(anchor, 0x123);
    ws_set_mode(16, 9, 0, 0, 1);
    put_quad(kQuad + 0x100, 0x28000000);
    ctx.gpr[4] = kNode + 0x100;
    ws_sprite_tag_callback(&ctx);  // no anchor address: nothing tagged
    execute(kQuad + 0x100);
    EXPECT_EQ(ws_current_packet_hud_tagged(), 0);
}

TEST_F(Tags, NinthPacketOnOneProbeStartReplacesAnOldEntry) {
    ws_set_mode(16, 9, 0, 0, 2);
    // Keys 0x4000 bytes apart start probing at the same slot.
    std::vector<uint32_t> addrs;
    for (int i = 0; i < 9; ++i) {
        addrs.push_back(0x80060000 + i * 0x4000);
        put_quad(addrs.back(), 0x28000000 | i);
    }
    for (int i = 0; i < 8; ++i) ASSERT_EQ(ws_tag_hud_packet(addrs[i], 1), 1);
    int32_t side;
    // All recent: the ninth takes the first probe slot.
    ws_tag_hud_packet(addrs[8], 1);
    EXPECT_EQ(hud_side(addrs[8], &side), 1);
    EXPECT_EQ(hud_side(addrs[0], &side), 0);
    EXPECT_EQ(hud_side(addrs[7], &side), 1);
    // Three frames later every entry is old: the highest-numbered probe slot goes.
    host_frame_number += 3;
    ws_tag_hud_packet(addrs[0], 1);
    EXPECT_EQ(hud_side(addrs[0], &side), 1);
    // Back at +2 the first tags count as current again, so a missing addrs[7] means that its slot
    // was overwritten and not that it aged out. addrs[6] shows that its neighbour was left alone.
    host_frame_number -= 1;  // addrs[7]'s slot was reused: gone even while still current
    EXPECT_EQ(hud_side(addrs[7], &side), 0);
    EXPECT_EQ(hud_side(addrs[6], &side), 1);
}

TEST_F(Tags, ScaledAndFlatQuadTags) {
    ws_set_mode(16, 9, 0, 0, 2);
    // Factors from 1 to 64 are accepted, both ends included. 2.5 stands last because a new tag on
    // the same packet replaces the old one, and the lookup below expects it.
    const struct { float k; int ok; } factors[] = {{0.5f, 0}, {100.0f, 0}, {1.0f, 1}, {64.0f, 1}, {2.5f, 1}};
    for (const auto& f : factors) EXPECT_EQ(ws_tag_scaled_packet(kQuad, f.k), f.ok) << f.k;
    const std::vector<uint32_t> w = words(kQuad);
    float k = 0;
    EXPECT_EQ(ws_scaled_tag_factor(kQuad, w.data(), 5, &k), 1);
    EXPECT_FLOAT_EQ(k, 2.5f);
    EXPECT_EQ(ws_tag_flat_quad(kQuad), 1);
    EXPECT_EQ(ws_flat_quad_tagged(kQuad, w.data(), 5), 1);
    put_quad(kQuad + 0x100, 0x2C000000);  // textured quad: 9 words, not a flat quad
    EXPECT_EQ(ws_tag_flat_quad(kQuad + 0x100), 0);
    EXPECT_EQ(ws_tag_scaled_packet(kQuad + 0x100, 2.0f), 0);
    ws_set_mode(16, 9, 0, 0, 1);
    EXPECT_EQ(ws_tag_flat_quad(kQuad), 0) << "native-wide only";
}

TEST_F(Tags, SideAndFlagClearEachOtherAcrossFrames) {
    int32_t side = 0;
    ws_tag_packet_side(kNode, 1);
    ws_tag_packet_flag(kNode, 1);  // same frame: the side stays
    execute(kQuad);
    EXPECT_EQ(ws_packet_side_tag(kNode, &side), 1);
    EXPECT_EQ(side, 1);
    EXPECT_EQ(ws_current_packet_flagged(), 1);
    host_frame_number += 1;
    // The flag is one frame old and would still be in date, so it is the side tag of a new frame
    // that clears it and not ageing.
    ws_tag_packet_side(kNode, -1);  // a new frame: the flag goes
    EXPECT_EQ(ws_current_packet_flagged(), 0);
    ws_packet_side_tag(kNode, &side);
    EXPECT_EQ(side, -1);
}

// The result is 0 for normal, 1 for backdrop and 2 for a textured edge. The steps build on each
// other's state to show the priority: edges win over the backdrop phase, a packet flag wins over
// both, and debug mode 7 wins over the flag.
TEST_F(Tags, Classification) {
    ws_set_mode(16, 9, 0, 0, 2);
    put_quad(kQuad + 0x40, 0x2C808080);  // textured quad
    execute(kQuad);
    EXPECT_EQ(ws_classify_primitive(), 0) << "untagged, no backdrop options";
    ws_set_phase_backdrop(1);
    EXPECT_EQ(ws_classify_primitive(), 1) << "before the first shaded polygon: backdrop";
    ws_note_shaded_polygon_frame();
    EXPECT_EQ(ws_classify_primitive(), 0);
    host_frame_number += 1;
    EXPECT_EQ(ws_classify_primitive(), 1) << "a new frame starts with the backdrop again";
    ws_set_textured_edges(1, 200);
    EXPECT_EQ(ws_textured_edge_scale(), 200);
    execute(kQuad + 0x40);
    EXPECT_EQ(ws_classify_primitive(), 2);
    ws_tag_packet_flag(kQuad + 0x3C, 1);
    EXPECT_EQ(ws_classify_primitive(), 0) << "a flagged packet is always normal";
    ws_set_classify_debug(7, 0, 0, 0);
    EXPECT_EQ(ws_classify_primitive(), 1);
    ws_set_classify_debug(8, 0, 0, 0);
    EXPECT_EQ(ws_classify_primitive(), 0) << "mode 8 wants untextured";
    // Both ends of the range are the packet's own address, so the match includes its ends.
    ws_set_classify_debug(1, kQuad + 0x40, kQuad + 0x40, 0);
    EXPECT_EQ(ws_classify_primitive(), 1);
    EXPECT_EQ(ws_take_hud_class_counts(), 0u) << "no sprite-tagged matches";
    ws_set_classify_debug(0, 0, 0, 0);
    ws_set_textured_edges(1, 50);
    EXPECT_EQ(ws_textured_edge_scale(), 0);
}

}  // namespace
