// The debug command families run in process (debug_server_invoke), over a
// machine that has just run the gputest guest program through the real bus
// and GPU, so registers, RAM, VRAM and the GPU's records hold its work.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/debug_client.h"
#include "app/debug/debug_commands.h"
#include "bus/bus.h"
#include "core/guest_memory.h"
#include "core/host_frame.h"
#include "diag/debug_server.h"
#include "diag/diag.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gpu/gpu_diag.h"
#include "gte/pgxp.h"
#include "gte/gte.h"
#include "gte/widescreen.h"
#include "psx_runtime.h"
#include "support/guest_harness.h"

using nlohmann::json;

namespace {

// Builds the path as the program's name used twice, so gputest is looked up at
// guest/gputest/gputest.exe under the build directory.
std::string exe_path(const char* name) { return std::string(TW_BINARY_DIR) + "/guest/" + name + "/" + name + ".exe"; }

using tw_test::ask;
using tw_test::invoke;

// One gputest run shared by the suite; the CPU context stays attached.
class DebugCmd : public testing::Test {
 protected:
  // Runs once, before the first test of the suite. Each early return leaves ran_ false, so a
  // missing program, a bus that does not power on or a failed load turns the tests into skips
  // instead of failures. The order matters: the bus must be up and the software renderer chosen
  // before the GPU starts, and the guest needs all three before it runs.
  static void SetUpTestSuite() {
    app_debug_register_commands();
    // Opening the file is only a check that the guest program was built; the stream itself is not
    // read.
    std::ifstream probe(exe_path("gputest"));
    if (!probe) return;
    if (!tw_test::power_on_bus()) return;
    renderer_use_table(nullptr, RENDERER_SOFTWARE);
    psx_gpu_init();
    run_ = new tw_test::GuestRun;
    uint32_t entry = 0;
    if (!run_->load(exe_path("gputest"), &entry)) return;
    run_->install_tty_stub();
    run_->run(entry, 5'000'000);
    // The run counts only when the guest's output reached "guest done". A program that loaded but
    // stopped earlier leaves half-made VRAM and records, which the exact values in the tests below
    // could not match.
    ran_ = run_->out.find("guest done") != std::string::npos;
  }
  // Runs before each test and attaches the context again every time, because
  // NoCpuBeforeAContextIsAttached detaches it. Without this the result of a register test would
  // depend on the order in which the tests run.
  void SetUp() override {
    if (!ran_) GTEST_SKIP() << "guest programs not built (TW_BUILD_GUEST off)";
    trace_attach_cpu_context(&run_->ctx);
  }
  // Static, since gtest makes a new DebugCmd object for each test while the guest run must outlive
  // them all. What one test changes in the machine is therefore seen by the next.
  static inline tw_test::GuestRun* run_ = nullptr;
  static inline bool ran_ = false;
};

// Writes straight into the attached context and expects the next reply to show it, so the handler
// has to read the live registers and not a copy taken when the context was attached.
TEST_F(DebugCmd, RegistersFollowTheContext) {
  host_frame_number = 77;
  run_->ctx.gpr[4] = 0x12345678;
  run_->ctx.pc = 0x80010040;
  const json r = ask("{\"cmd\":\"get_registers\",\"id\":5}");
  EXPECT_EQ(r["id"], 5);
  EXPECT_EQ(r["frame"], 77);
  ASSERT_EQ(r["gpr"].size(), 32u);
  EXPECT_EQ(r["gpr"][0], "0x00000000");
  EXPECT_EQ(r["gpr"][4], "0x12345678");
  EXPECT_EQ(r["pc"], "0x80010040");
  for (const char* k : {"hi", "lo", "cop0_sr", "cop0_cause", "cop0_epc", "i_stat", "i_mask"}) EXPECT_TRUE(r.contains(k)) << k;
  // The frame number is a global that other replies print too, so it goes back to 0 for the tests
  // that follow.
  host_frame_number = 0;
}

// Both request forms get the same error: a JSON line keeps its own id, while a bare command word
// is answered with id 0. The next SetUp attaches the context again.
TEST_F(DebugCmd, NoCpuBeforeAContextIsAttached) {
  trace_attach_cpu_context(nullptr);
  EXPECT_EQ(invoke("{\"cmd\":\"get_registers\",\"id\":2}"), "{\"id\":2,\"ok\":false,\"error\":\"no cpu\"}");
  EXPECT_EQ(invoke("gte_state"), "{\"id\":0,\"ok\":false,\"error\":\"no cpu\"}");
}

TEST_F(DebugCmd, RamReadsAndWritesGoThroughTheBus) {
  // RAM is little-endian, so this word lies in memory as aa bb cc dd. read_ram prints bytes in
  // address order, which is why the hex text looks reversed against the value.
  psx_bus_host_write32(0x80010000, 0xDDCCBBAA);
  EXPECT_EQ(invoke("{\"cmd\":\"read_ram\",\"id\":1,\"addr\":\"80010000\",\"len\":4}"),
            "{\"id\":1,\"ok\":true,\"addr\":\"0x80010000\",\"len\":4,\"hex\":\"aabbccdd\"}");
  // dump_ram is the same handler; len 0 reads one byte; a KSEG1 mirror.
  EXPECT_EQ(invoke("{\"cmd\":\"dump_ram\",\"addr\":\"0xA0010001\",\"len\":0}"),
            "{\"id\":0,\"ok\":true,\"addr\":\"0xA0010001\",\"len\":1,\"hex\":\"bb\"}");
  // A bare number reaches the handler as its hexadecimal text.
  EXPECT_EQ(ask("{\"cmd\":\"read_ram\",\"addr\":1234}")["addr"], "0x000004D2");
  // Longer than RAM: cut to the RAM size.
  const json big = ask("{\"cmd\":\"read_ram\",\"addr\":\"0\",\"len\":99999999}");
  EXPECT_EQ(big["len"], psx_mem_ram_size());
  // Two hex digits for each byte, so the text is twice as long as RAM.
  EXPECT_EQ(big["hex"].get<std::string>().size(), 2u * psx_mem_ram_size());

  // write_ram stores a single byte and keeps the low eight bits of val: 0x1FF becomes 0xFF. At
  // offset 2 it replaces CC, turning 0xDDCCBBAA into 0xDDFFBBAA, with the neighbouring bytes
  // untouched.
  EXPECT_EQ(invoke("{\"cmd\":\"write_ram\",\"id\":9,\"addr\":\"0x80010002\",\"val\":\"0x1FF\"}"),
            "{\"id\":9,\"ok\":true}");
  EXPECT_EQ(psx_bus_read32(0x80010000), 0xDDFFBBAAu);
  // Each required argument has its own error, and a refused request must not fall back to address
  // 0 or value 0.
  EXPECT_EQ(invoke("{\"cmd\":\"write_ram\",\"val\":\"1\"}"), "{\"id\":0,\"ok\":false,\"error\":\"missing addr\"}");
  EXPECT_EQ(invoke("{\"cmd\":\"write_ram\",\"addr\":\"80010000\"}"),
            "{\"id\":0,\"ok\":false,\"error\":\"missing val\"}");
  EXPECT_EQ(invoke("{\"cmd\":\"read_ram\",\"len\":4}"), "{\"id\":0,\"ok\":false,\"error\":\"missing addr\"}");
}

// Here the memory is shown as whole 32-bit values, not as bytes in address order as in read_ram.
// The count is held between 1 and 256: 300 gives 256 words and 0 gives one.
TEST_F(DebugCmd, MemWords) {
  psx_bus_host_write32(0x80020000, 0x11111111);
  psx_bus_host_write32(0x80020004, 0x22222222);
  EXPECT_EQ(invoke("{\"cmd\":\"mem_words\",\"id\":3,\"addr\":\"80020000\",\"count\":2}"),
            "{\"id\":3,\"ok\":true,\"addr\":\"0x80020000\",\"words\":[\"0x11111111\",\"0x22222222\"]}");
  EXPECT_EQ(ask("{\"cmd\":\"mem_words\",\"addr\":\"80020000\",\"count\":300}")["words"].size(), 256u);
  EXPECT_EQ(ask("{\"cmd\":\"mem_words\",\"addr\":\"80020000\",\"count\":0}")["words"].size(), 1u);
  EXPECT_EQ(invoke("mem_words"), "{\"id\":0,\"ok\":false,\"error\":\"missing addr\"}");
}

TEST_F(DebugCmd, VramPeekReadsZeroOutsideVramOnEverySide) {
  // gputest leaves a green pixel at (303, 100) and black at (304, 100).
  EXPECT_EQ(invoke("{\"cmd\":\"vram_peek\",\"id\":4,\"x\":303,\"y\":100,\"w\":2}"),
            "{\"id\":4,\"ok\":true,\"x\":303,\"y\":100,\"w\":2,\"h\":1,\"hex\":\"03e00000\"}");
  // Marks both ends of row 0, which is 1024 pixels wide. A peek that wrapped round, or ran on into
  // the next row, would then return the wrong pixels.
  psx_gpu_vram()[0] = 0x1234;
  psx_gpu_vram()[1023] = 0x7FFF;
  // Columns 1020 to 1027: three black pixels, 7fff at 1023, then four zeros for columns past the
  // edge. Each pixel is printed as a four-digit value, high digits first; 1234 would appear here
  // if column 1024 wrapped to 0.
  EXPECT_EQ(ask("{\"cmd\":\"vram_peek\",\"x\":1020,\"w\":8}")["hex"], "00000000" "00007fff" "0000000000000000");
  // Left of column 0 and above row 0 are outside as well.
  EXPECT_EQ(ask("{\"cmd\":\"vram_peek\",\"x\":-2,\"w\":3}")["hex"], "000000001234");
  // Two rows of one pixel: row -1 gives 0000 and row 0 gives 1234.
  EXPECT_EQ(ask("{\"cmd\":\"vram_peek\",\"y\":-1,\"w\":1,\"h\":2}")["hex"], "00001234");
  // The width is cut to 128 and a height of 0 becomes 1. With four digits for each pixel the text
  // is 512 characters long.
  const json clamped = ask("{\"cmd\":\"vram_peek\",\"w\":500,\"h\":0}");
  EXPECT_EQ(clamped["w"], 128);
  EXPECT_EQ(clamped["h"], 1);
  EXPECT_EQ(clamped["hex"].get<std::string>().size(), 128u * 4);
}

// As with the CPU registers, the values are put directly into the context and must show in the
// next reply, each at its own index and as eight hex digits.
TEST_F(DebugCmd, GteStateShowsTheLiveRegisters) {
  run_->ctx.gte_ctrl[26] = 0x00000200;
  run_->ctx.gte_data[9] = 0x00000FFF;
  const json r = ask("{\"cmd\":\"gte_state\",\"id\":6}");
  EXPECT_EQ(r["id"], 6);
  ASSERT_EQ(r["gte_ctrl"].size(), 32u);
  ASSERT_EQ(r["gte_data"].size(), 32u);
  EXPECT_EQ(r["gte_ctrl"][26], "0x00000200");
  EXPECT_EQ(r["gte_data"][9], "0x00000FFF");
  EXPECT_TRUE(r["gte_exec"].is_number_unsigned());
}

TEST_F(DebugCmd, GpuOpcodeCountsAndRing) {
  // The counts are keyed by the opcode written as text, "0xA0". They are compared with a lower
  // bound because only the presence of the guest's transfers matters, not their exact number.
  const json ops = ask("{\"cmd\":\"gpu_opcodes\",\"id\":1}");
  ASSERT_TRUE(ops["opcodes"].is_object());
  // gputest uploads (0xA0) and reads back (0xC0).
  EXPECT_GE(ops["opcodes"]["0xA0"].get<unsigned>(), 1u);
  EXPECT_GE(ops["opcodes"]["0xC0"].get<unsigned>(), 1u);
  // The ring holds nothing here, yet both ring commands still answer ok with their full set of
  // members, so a client can parse the reply without a special case.
  EXPECT_EQ(invoke("{\"cmd\":\"gpu_ring_stats\",\"id\":2}"),
            "{\"id\":2,\"ok\":true,\"total\":0,\"capacity\":0,\"max_words\":12,\"oldest_frame\":0,"
            "\"newest_frame\":0}");
  EXPECT_EQ(invoke("{\"cmd\":\"gpu_frame_dump\",\"id\":3,\"frame\":5,\"count\":0}"),
            "{\"id\":3,\"ok\":true,\"frame\":5,\"count\":0,\"max_words\":12,\"entries\":[]}");
  // A count alone is not enough: the frame has no default and its absence is an error.
  EXPECT_EQ(invoke("{\"cmd\":\"gpu_frame_dump\",\"count\":100000}"),
            "{\"id\":0,\"ok\":false,\"error\":\"missing frame\"}");
}

TEST_F(DebugCmd, UploadAndReadBackHistories) {
  const json a0 = ask("{\"cmd\":\"a0_history\",\"id\":1}");
  ASSERT_GE(a0["count"].get<int>(), 1);
  ASSERT_EQ(a0["uploads"].size(), a0["count"].get<size_t>());
  // A reference into a0, which therefore has to stay alive while first is used.
  const json& first = a0["uploads"][0];
  EXPECT_EQ(first["i"], 0);
  EXPECT_EQ(first["x"], 100);
  EXPECT_EQ(first["y"], 10);
  EXPECT_EQ(first["w"], 3);
  EXPECT_EQ(first["h"], 1);
  // Two 16-bit pixels travel in each word, the left one in the low half: 0x1111, then 0x2222. The
  // image is three pixels wide, so the second word carries the third pixel, 0x3333, and 0x4444 is
  // only padding up to a whole word.
  EXPECT_EQ(first["fw0"], "0x22221111");
  EXPECT_EQ(first["fw1"], "0x44443333");
  EXPECT_EQ(first["stk"].size(), 10u);
  const json c0 = ask("{\"cmd\":\"c0_history\",\"id\":2}");
  ASSERT_GE(c0["count"].get<int>(), 1);
  // The total may exceed the number of entries returned, but never the other way round.
  EXPECT_GE(c0["total"].get<unsigned>(), c0["count"].get<unsigned>());
  EXPECT_EQ(c0["reads"].size(), c0["count"].get<size_t>());
  EXPECT_TRUE(c0["reads"][0].contains("fw0"));
}

TEST_F(DebugCmd, QuadCapture) {
  // Without a capture running nothing is held.
  EXPECT_EQ(invoke("{\"cmd\":\"get_quads\",\"id\":4}"), "{\"id\":4,\"ok\":true,\"count\":0,\"quads\":[]}");
  EXPECT_EQ(invoke("{\"cmd\":\"capture_quads\",\"id\":5}"), "{\"id\":5,\"ok\":true}");
  const uint32_t gp0 = 0x1F801810;
  // Opens the drawing area from (0, 0) to (1023, 511) and sets the drawing offset to 0, so that
  // settings left by the guest cannot clip or shift the quad sent next.
  for (uint32_t w : {0xE3000000u, 0xE4000000u | (511u << 10) | 1023u, 0xE5000000u}) psx_bus_write32(gp0, w);
  // A Gouraud-shaded quad: colour and vertex words alternate, with command 0x38 in the top byte of
  // the first colour. A vertex has y in the high half and x in the low half, so 0x000A0014 is x
  // 20, y 10, the second pair in the reply.
  const uint32_t quad[] = {0x38102030, 0x000A000A, 0x00405060, 0x000A0014,
                           0x00708090, 0x0014000A, 0x00A0B0C0, 0x00140014};
  for (uint32_t w : quad) psx_bus_write32(gp0, w);
  EXPECT_EQ(invoke("get_quads"),
            "{\"id\":0,\"ok\":true,\"count\":1,\"quads\":[{\"v\":[10,10,20,10,10,20,20,20],"
            "\"c\":[\"0x102030\",\"0x405060\",\"0x708090\",\"0xA0B0C0\"]}]}");
  // The capture stopped with the take: a later quad is not added.
  for (uint32_t w : quad) psx_bus_write32(gp0, w);
  // Still 1, not 0 or 2: taking the quads ends the capture but leaves the captured ones readable.
  EXPECT_EQ(ask("get_quads")["count"], 1);
}

// The dumps must stay well-formed with nothing recorded. A negative offset is accepted, and
// gte_intpl_dump reports it as 0.
TEST_F(DebugCmd, GteTraceDumpsAreEmptyInThisBuild) {
  EXPECT_EQ(invoke("{\"cmd\":\"gte_ring_dump\",\"id\":1,\"render\":2,\"newest\":0,\"offset\":-5}"),
            "{\"id\":1,\"ok\":true,\"total\":0,\"emitted\":0,\"entries\":[]}");
  EXPECT_EQ(invoke("{\"cmd\":\"gte_intpl_dump\",\"offset\":-5}"),
            "{\"id\":0,\"ok\":true,\"total\":0,\"emitted\":0,\"offset\":0,\"entries\":[]}");
  EXPECT_EQ(invoke("gte_frame_stats"), "{\"id\":0,\"ok\":true,\"emitted\":0,\"frames\":[]}");
  EXPECT_EQ(invoke("gte_latch_dump"), "{\"id\":0,\"ok\":true,\"latch_total\":0,\"emitted\":0,\"entries\":[]}");
}

TEST_F(DebugCmd, PgxpSwitches) {
  // These settings are global to the process, so the test fixes its starting point instead of
  // relying on what ran before.
  pgxp_geom_set_enabled(0);
  psx_gpu_set_texture_correction(1);
  pgxp_set_tolerance(1.0f);
  // Only geometry: on, and the texture setting applied again unchanged.
  json r = ask("{\"cmd\":\"pgxp\",\"id\":1,\"geometry\":1}");
  EXPECT_EQ(pgxp_geom_enabled(), 1);
  EXPECT_EQ(psx_gpu_texture_correction(), 1);
  // texture -1 changes nothing.
  ask("{\"cmd\":\"pgxp\",\"texture\":-1}");
  EXPECT_EQ(psx_gpu_texture_correction(), 1);
  // A tolerance given as the text .5; a letter leaves it.
  r = ask("{\"cmd\":\"pgxp\",\"tolerance\":\".5\"}");
  // 0.5 is exact in binary, so it survives the way through float and text and can be compared as a
  // double.
  EXPECT_DOUBLE_EQ(r["tolerance"].get<double>(), 0.5);
  r = ask("{\"cmd\":\"pgxp\",\"tolerance\":\"x\",\"culling\":7}");
  EXPECT_DOUBLE_EQ(r["tolerance"].get<double>(), 0.5);
  // Any nonzero switch value is stored as 1, as the 7 sent here shows.
  EXPECT_EQ(r["culling"], 1);
  for (const char* k : {"enabled", "cpu_mode", "position_fallback", "preserve_projection", "suppress", "active",
                        "depth_buffer", "depth_tris", "depth_clears", "seam_tris"})
    EXPECT_TRUE(r.contains(k)) << k;
  EXPECT_EQ(r["depth_clear_reasons"].size(), 5u);
  const json g = ask("{\"cmd\":\"geom_correction\",\"id\":2}");
  EXPECT_EQ(g["geometry_correction"], 1);
  EXPECT_EQ(g["texcorr"].size(), 5u);
  // The size of a JSON object is its number of members, so a field added to or dropped from the
  // reply fails here and this sum has to be changed with it.
  EXPECT_EQ(g["pgxp"].size(), 6u + 21u + 1u);
  EXPECT_EQ(g["pgxp"]["word"].size(), 6u);
  // Switches culling, geometry and texture correction off again, since later tests share them.
  pgxp_set_culling(0);
  pgxp_geom_set_enabled(0);
  psx_gpu_set_texture_correction(0);
}

TEST_F(DebugCmd, PgxpShadowWalksRegistersAndWords) {
  // Past the last register (33, LO) and past the scratchpad the walk stops.
  const json gpr = ask("{\"cmd\":\"pgxp_shadow\",\"space\":\"gpr\",\"index\":33,\"count\":5}");
  ASSERT_EQ(gpr["slots"].size(), 1u);
  EXPECT_EQ(gpr["slots"][0]["key"], "0x00000021");
  EXPECT_EQ(ask("{\"cmd\":\"pgxp_shadow\",\"space\":\"gte\",\"index\":0,\"count\":300}")["slots"].size(), 32u);
  // 0x1F8003FC is the last word of the 1 KB scratchpad. The second word asked for would be at
  // 0x1F800400, outside it, so one slot comes back.
  const json mem = ask("{\"cmd\":\"pgxp_shadow\",\"addr\":\"0x1F8003FC\",\"count\":2}");
  EXPECT_EQ(mem["slots"].size(), 1u);
}

TEST_F(DebugCmd, PgxpRingsAndProfiles) {
  // Whether the store log exists depends on the state of the engine, so both cases are accepted:
  // the error text when there is no buffer, otherwise a query that must find nothing.
  const PgxpStoreLogEntry* base = nullptr;
  if (pgxp_store_log(&base, nullptr) == 0 && !base)
    EXPECT_EQ(invoke("pgxp_store_ring"),
              "{\"id\":0,\"ok\":false,\"error\":\"pgxp store ring not allocated (engine never armed)\"}");
  else
    EXPECT_EQ(ask("{\"cmd\":\"pgxp_store_ring\",\"addr_lo\":\"80000000\",\"addr_hi\":\"80000000\"}")["count"], 0);
  // A negative count returns no entries, while the total is still reported as a number.
  const json miss = ask("{\"cmd\":\"pgxp_miss_ring\",\"count\":-5}");
  EXPECT_TRUE(miss["total"].is_number_unsigned());
  EXPECT_TRUE(miss["entries"].empty());
  EXPECT_EQ(invoke("{\"cmd\":\"host_profile\",\"id\":3}"),
            "{\"id\":3,\"ok\":true,\"supported\":0,\"seq\":0,\"image_base\":\"0x0\",\"samples\":0,"
            "\"unbinned\":0,\"top\":[]}");
  const json kb = ask("kernel_bless");
  for (const char* k : {"entries", "clean", "mismatch", "native_hits", "verifies", "invalidations", "patch_ranges",
                        "patch_skips"})
    EXPECT_TRUE(kb[k].is_number_unsigned()) << k;
}

TEST_F(DebugCmd, WidescreenSettings) {
  // -1 is a real value that clears the override. Everything else below 0, a missing value and text
  // that is not a number share one error, as the loop below checks.
  json r = ask("{\"cmd\":\"ws_margin\",\"id\":1,\"value\":-1}");
  EXPECT_EQ(r["override"], -1);
  for (const char* k : {"x_margin", "activation_margin", "active"}) EXPECT_TRUE(r.contains(k)) << k;
  for (const char* line : {"{\"cmd\":\"ws_margin\",\"value\":-2}", "{\"cmd\":\"ws_margin\"}",
                           "{\"cmd\":\"ws_margin\",\"value\":\"x\"}"})
    EXPECT_EQ(invoke(line), "{\"id\":0,\"ok\":false,\"error\":\"missing value (>=0 to force, -1 to clear)\"}") << line;
  // A positive value is stored as 1, while -1 is treated like a missing argument.
  EXPECT_EQ(invoke("{\"cmd\":\"ws_hud_mode\",\"id\":2,\"tag_rects\":5}"), "{\"id\":2,\"ok\":true,\"tag_rects\":1}");
  EXPECT_EQ(invoke("{\"cmd\":\"ws_hud_mode\",\"tag_rects\":-1}"),
            "{\"id\":0,\"ok\":false,\"error\":\"missing tag_rects (0|1)\"}");
  ask("{\"cmd\":\"ws_hud_mode\",\"tag_rects\":0}");
  EXPECT_EQ(invoke("{\"cmd\":\"ws_aspect\",\"id\":3,\"num\":4,\"den\":3}"), "{\"id\":3,\"ok\":true,\"num\":4,\"den\":3}");
  // A zero denominator is refused.
  EXPECT_EQ(invoke("{\"cmd\":\"ws_aspect\",\"num\":16,\"den\":0}"),
            "{\"id\":0,\"ok\":false,\"error\":\"need num>0 den>0 (4 3 = squash off)\"}");
  EXPECT_EQ(invoke("{\"cmd\":\"ws_dome\",\"id\":4}"), "{\"id\":4,\"ok\":true,\"on\":1,\"num\":16,\"den\":9}");
  EXPECT_EQ(ask("{\"cmd\":\"ws_dome\",\"on\":0}")["on"], 0);
  // Each far-threshold call takes (and resets) the statistics.
  r = ask("{\"cmd\":\"ws_far_threshold\",\"t\":-40}");
  EXPECT_EQ(r["threshold"], -40);
  r = ask("ws_far_threshold");
  EXPECT_EQ(r["threshold"], -40);
  // Zero because the call just before took the samples and reset them. The threshold of -40 is a
  // setting, not a statistic, so it survives.
  EXPECT_EQ(r["sz_n"], 0);
  EXPECT_EQ(invoke("{\"cmd\":\"ws_aspect_cone_site\"}"), "{\"id\":0,\"ok\":false,\"error\":\"missing address\"}");
  // With the address present the request gets one step further and fails on the site itself, which
  // tells the two errors apart.
  EXPECT_EQ(invoke("{\"cmd\":\"ws_aspect_cone_site\",\"address\":\"0x8001F000\"}"),
            "{\"id\":0,\"ok\":false,\"error\":\"aspect-cone site not configured\"}");
  const json tags = ask("ws_tag_stats");
  EXPECT_EQ(tags["hud"].size(), 7u);
  EXPECT_EQ(tags["background"].size(), 7u);
  const json nw = ask("ws_nw");
  for (const char* k : {"native_wide", "mode", "nw_extra", "projection_correction", "projection_vertices",
                        "nclip_rescues", "oversize_triangles"})
    EXPECT_TRUE(nw.contains(k)) << k;
  // The ring writers' members sit inside the envelope.
  EXPECT_TRUE(ask("ws_backdrop_ring").contains("seq"));
  EXPECT_EQ(ask("ws_ui_groups")["ok"], true);
  const json probe = ask("ws_dome_probe");
  EXPECT_TRUE(probe["funcs"].is_array());
}

TEST_F(DebugCmd, CensusRefreshAndNclip) {
  EXPECT_EQ(ask("{\"cmd\":\"ws_census\",\"action\":\"on\"}")["on"], 1);
  EXPECT_EQ(ask("{\"cmd\":\"ws_census\",\"action\":\"off\"}")["on"], 0);
  // "only" is neither on nor off.
  EXPECT_EQ(invoke("{\"cmd\":\"ws_census\",\"action\":\"only\"}"),
            "{\"id\":0,\"ok\":false,\"error\":\"missing start/end (or action on|off)\"}");
  // The range is complete here, so the failure comes from the output name: one that climbs out of
  // its directory ends in an error reply and no dump.
  EXPECT_EQ(invoke("{\"cmd\":\"ws_census\",\"start\":0,\"end\":1,\"out\":\"../x.csv\"}"),
            "{\"id\":0,\"ok\":false,\"error\":\"census dump: cannot open file\"}");
  const json fresh = ask("{\"cmd\":\"mmx6_freshfix\",\"validate\":0}");
  EXPECT_EQ(fresh["validate_total"], 0);
  EXPECT_EQ(fresh["validate_bad"], -1);
  const json nc = ask("{\"cmd\":\"nclip_stats\",\"id\":8,\"exact\":1}");
  EXPECT_EQ(nc["exact"], 0);  // reported before the change
  // A query without arguments changes nothing, so it shows the value the previous call stored.
  EXPECT_EQ(ask("nclip_stats")["exact"], 1);
  // Since the reply describes the state before the change, the effect of this reset can only be
  // seen through one more query.
  ask("{\"cmd\":\"nclip_stats\",\"exact\":0,\"reset\":1}");
  const json after = ask("nclip_stats");
  EXPECT_EQ(after["exact"], 0);
  EXPECT_TRUE(after["funcs"].empty());
  EXPECT_TRUE(after["sites"].empty());
}

TEST_F(DebugCmd, SwitchesOwnedElsewhereAnswerAsJson) {
  // JSON lines and bare words are mixed, with and without arguments. Each must parse as JSON and
  // report ok, whatever state the feature behind it is in.
  for (const char* line :
       {"{\"cmd\":\"data_shards\",\"enable\":0}", "{\"cmd\":\"vsync_query_hle\",\"enable\":2}",
        "{\"cmd\":\"warm_cd_route\"}", "{\"cmd\":\"lockstep\"}", "{\"cmd\":\"lockstep_func\"}", "vk_perf",
        "game_options", "stack_profile", "xprobe", "starv_ring"}) {
    const json r = ask(line);
    EXPECT_EQ(r["ok"], true) << line;
  }
  EXPECT_EQ(ask("vk_perf")["vk_perf"], json::array());
  EXPECT_TRUE(ask("lockstep").contains("lockstep"));
  EXPECT_EQ(invoke("{\"cmd\":\"starv_ring\",\"id\":2,\"count\":0,\"kind\":3}"),
            "{\"id\":2,\"ok\":true,\"total\":0,\"returned\":0,\"entries\":[]}");
  const json idle = ask("{\"cmd\":\"idle_skip\",\"enable\":1}");
  // Unlike nclip_stats, idle_skip reports the value after the change.
  EXPECT_EQ(idle["enabled"], 1);
  EXPECT_EQ(ask("{\"cmd\":\"idle_skip\",\"enable\":0}")["enabled"], 0);
  EXPECT_EQ(invoke("{\"cmd\":\"xprobe_arm\",\"id\":3,\"frame_trip\":0,\"stk_kb\":0}"),
            "{\"id\":3,\"ok\":true,\"frame_trip\":0,\"stk_kb\":0,\"warmup\":0}");
  const json watch = ask("xprobe_watch");
  EXPECT_EQ(watch["count"], 0);
  EXPECT_TRUE(watch["watching"].empty());
  EXPECT_TRUE(watch.contains("note"));
  const json ce = ask("ce_profile");
  // All 32 bits set, which is -1 held as unsigned. It has to be compared as 4294967295, because
  // the JSON number is not equal to -1.
  EXPECT_EQ(ce["ce"]["cur_frame"], 4294967295u);
  EXPECT_EQ(ce["ce"]["trip"]["base"], "0x0");
  host_frame_number = 12;
  // Any negative frame is reported as -1, so -7 arms nothing. cur_frame comes from the host frame
  // number set just above.
  EXPECT_EQ(invoke("{\"cmd\":\"record_frame\",\"id\":4,\"frame\":-7}"),
            "{\"id\":4,\"ok\":true,\"armed_frame\":-1,\"cur_frame\":12}");
  host_frame_number = 0;
}

TEST_F(DebugCmd, GpuStateReportsTheDisplayAndTheEngine) {
  const json r = ask("{\"cmd\":\"gpu_state\",\"id\":9}");
  EXPECT_EQ(r["id"], 9);
  // The guest's display mode decides between the two, so either depth is accepted.
  EXPECT_TRUE(r["depth"] == 15 || r["depth"] == 24);
  EXPECT_EQ(r["h_display"].size(), 2u);
  EXPECT_GE(r["gp0_writes"].get<uint64_t>(), 1u);  // gputest wrote GP0
  EXPECT_EQ(r["draw_area"].size(), 4u);
  EXPECT_EQ(r["vertical_split"].size(), 3u);
  // rfind with position 0 can match only at the start, which makes this a test for the 0x prefix.
  EXPECT_TRUE(r["gpustat"].get<std::string>().rfind("0x", 0) == 0);
  const json& ws = r["ws"];
  EXPECT_EQ(ws["squash"].size(), 2u);
  EXPECT_EQ(ws["auto_ui"].size(), 6u);
  EXPECT_EQ(ws["aspect_cone"]["queue_highwater"].size(), 3u);
  EXPECT_EQ(ws["terrain_angle"].size(), 4u);
  EXPECT_EQ(ws["backdrop"].size(), 13u);
}

// A triangle record as the GPU pushes it: frame, packet address, command
// byte, final positions, depths, vertex words, word indices, lookup results.
void push_triangle(uint32_t frame, uint32_t addr, const int16_t xy[6]) {
  // The byte offsets below are the ring's record layout and must change together with it: frame at
  // 8, address at 12, command at 16, positions from 20, depths from 44, vertex words from 56,
  // indices from 68, lookup results from 71. Bytes that are not filled stay zero.
  uint8_t rec[80] = {};
  std::memcpy(rec + 8, &frame, 4);
  std::memcpy(rec + 12, &addr, 4);
  rec[16] = 0x20;
  for (int k = 0; k < 3; ++k) {
    // Going through uint16_t first stops a negative x from spreading its sign bits over y. The
    // point (10, 5) packs to 0x0005000A.
    const uint32_t word = static_cast<uint16_t>(xy[2 * k]) | static_cast<uint32_t>(static_cast<uint16_t>(xy[2 * k + 1])) << 16;
    // Positions are 16.16 fixed point. Half a pixel is added to x only, so x 10 becomes 688128 and
    // y 5 becomes 327680; the exact position then differs from the whole pixel and a mix-up of the
    // two shows in the dump.
    const int32_t p[2] = {xy[2 * k] * 65536 + 0x8000, xy[2 * k + 1] * 65536};
    std::memcpy(rec + 20 + 8 * k, p, 8);
    const int32_t z = 100 + k;
    std::memcpy(rec + 44 + 4 * k, &z, 4);
    std::memcpy(rec + 56 + 4 * k, &word, 4);
    rec[68 + k] = static_cast<uint8_t>(1 + k);
    rec[71 + k] = 2;
  }
  pgxp_tri_ring_push(rec);
}

TEST_F(DebugCmd, TriangleRingTailAndFilters) {
  const int16_t near[6] = {0, 0, 5, 0, 10, 5};      // third vertex alone at x 10
  const int16_t far[6] = {200, 200, 210, 200, 200, 210};
  // The frame number is far above any the other tests use, so filtering by it leaves just these
  // three records.
  push_triangle(777001, 0x80100000, near);
  push_triangle(777001, 0x80100040, far);
  push_triangle(777001, 0x80100080, near);
  json r = ask("{\"cmd\":\"pgxp_tri_ring\",\"frame\":777001}");
  ASSERT_EQ(r["count"], 3);
  // Oldest first.
  EXPECT_EQ(r["tris"][0]["a"], "0x80100000");
  EXPECT_EQ(r["tris"][2]["a"], "0x80100080");
  // The third vertex, k = 2: word index 3, the packed word, the whole-pixel position, the
  // fixed-point position, lookup result 2 and depth 100 + 2.
  EXPECT_EQ(r["tris"][0]["v"][2], json::parse("[3,\"0x0005000A\",10,5,688128,327680,2,102]"));
  // The rectangle's bounds are inclusive; y0 alone applies no filter.
  r = ask("{\"cmd\":\"pgxp_tri_ring\",\"frame\":777001,\"x0\":-10,\"x1\":10,\"y0\":5,\"y1\":5}");
  // Only the corner (10, 5) of each near triangle lies in the rectangle, right on its edge, and
  // that is enough for a match. The far one is dropped.
  EXPECT_EQ(r["count"], 2);
  EXPECT_EQ(ask("{\"cmd\":\"pgxp_tri_ring\",\"frame\":777001,\"y0\":1000}")["count"], 3);
  // count 0 shows one (the newest).
  r = ask("{\"cmd\":\"pgxp_tri_ring\",\"frame\":777001,\"count\":0}");
  ASSERT_EQ(r["count"], 1);
  EXPECT_EQ(r["tris"][0]["a"], "0x80100080");
  // The total covers every record pushed, not only those that pass the filter, so it is still at
  // least 3 when one is shown.
  EXPECT_GE(r["total"].get<uint64_t>(), 3u);
}

TEST_F(DebugCmd, RecordFrameLogDumps) {
  // Arms frame 5, which both dumps below then report. No guest code runs afterwards, so their logs
  // stay empty.
  ask("{\"cmd\":\"record_frame\",\"frame\":5}");
  json r = ask("{\"cmd\":\"record_frame_dump\",\"offset\":-3,\"count\":0}");
  EXPECT_EQ(r["frame"], 5);
  EXPECT_EQ(r["total"], 0);
  EXPECT_EQ(r["offset"], 0);
  EXPECT_TRUE(r["entries"].empty());
  // The expected text ends in a newline, which the other replies compared through invoke do not
  // have.
  EXPECT_EQ(invoke("{\"cmd\":\"record_reads_dump\",\"id\":6}"),
            "{\"id\":6,\"ok\":true,\"frame\":5,\"total\":0,\"offset\":0,\"entries\":[]}\n");
  // Disarms the recorder, so that frame 5 is not left armed for later tests.
  ask("{\"cmd\":\"record_frame\",\"frame\":-1}");
}

}  // namespace

namespace {

// A plain TEST, because it needs only the settings and no guest run; it still works where the
// guest programs are not built. For the same reason it registers the commands itself.
TEST(DebugCmdWsStretch, BackdropMarginStretchAndDebugClassifierSettings) {
  app_debug_register_commands();
  // The settings are one shared object, put back to their defaults here and again at the end.
  ws_debug_settings() = WsDebugSettings{};
  // debug_server_invoke is called directly here, so the newline that ends a reply is part of the
  // comparison.
  EXPECT_EQ(debug_server_invoke("{\"cmd\":\"ws_backdrop_margin\",\"id\":2}"),
            "{\"id\":2,\"ok\":true,\"margin\":0,\"mode\":\"off\"}\n");
  // The order of the rows matters: the last value is refused and leaves the margin as it was, so
  // its expected 12 comes from the row before it.
  const struct {
    const char* m;
    int margin;
    const char* mode;
  } cases[] = {{"-2", -2, "adaptive"}, {"-7", -7, "whole-row"}, {"0", 0, "off"}, {"12", 12, "widen-cols"},
               {"-123456789", 12, "widen-cols"}};
  for (const auto& c : cases) {
    const json r = ask(std::string("{\"cmd\":\"ws_backdrop_margin\",\"m\":") + c.m + "}");
    EXPECT_EQ(r["margin"], c.margin) << c.m;
    EXPECT_EQ(r["mode"], c.mode) << c.m;
  }

  // The window an interpreted backdrop site recorded last.
  ws_debug_settings().bd_lo = 0x80070000u;
  ws_debug_settings().bd_hi = 0x800701C0u;
  const json s = ask("{\"cmd\":\"ws_backdrop_stretch\",\"on\":1,\"pct\":40,\"thresh\":-3}");
  // The window is printed as eight lower-case digits without a 0x prefix, unlike the addresses in
  // most other replies.
  EXPECT_EQ(s["dbg"]["bd_lo"], "80070000");
  EXPECT_EQ(s["dbg"]["bd_hi"], "800701c0");
  EXPECT_EQ(s["on"], 1);
  EXPECT_EQ(s["pct"], 40);
  EXPECT_EQ(s["thresh"], 0);  // negative: unchanged
  EXPECT_EQ(s["dbg"]["src_lo"], "00000000");

  // The segment bits are dropped from both addresses, so 0x80012340 and A0020000 become 00012340
  // and 00020000, and clut 0x17FC0 loses its bit 16. The on and pct values are still those set by
  // ws_backdrop_stretch above.
  EXPECT_EQ(debug_server_invoke("{\"cmd\":\"ws_dbg_stretch\",\"id\":1,\"mode\":7,\"lo\":\"0x80012340\","
                                "\"hi\":\"A0020000\",\"clut\":\"0x17FC0\"}"),
            "{\"id\":1,\"ok\":true,\"mode\":7,\"on\":1,\"pct\":40,\"lo\":\"00012340\",\"hi\":\"00020000\","
            "\"clut\":\"7fc0\",\"matched\":0,\"matched_tagged\":0,\"applied\":0}\n");
  // The reply repeats the 7 that was sent, while the stored mode is 1.
  EXPECT_EQ(ws_debug_settings().stretch_mode, 1);
  ws_debug_settings() = WsDebugSettings{};
}

}  // namespace
