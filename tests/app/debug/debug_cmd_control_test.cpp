// The steering debug commands run in process (debug_server_invoke): pad
// overrides and the input route, save-state requests, the frame history
// fed through the per-frame hook, the function filter and dispatch
// statistics, the overlay dump over guest RAM's dirty pages, the event ring
// dump and the call/return watch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/debug_client.h"
#include "app/debug/debug_commands.h"
#include "bus/sio_diag.h"
#include "core/code_pages.h"
#include "core/cpu_run.h"
#include "core/dispatch_diag.h"
#include "core/guest_memory.h"
#include "core/host_frame.h"
#include "diag/debug_server.h"
#include "diag/debug_tables.h"
#include "diag/diag.h"
#include "diag/diag_links.h"
#include "diag/event_ring.h"
#include "diag/frame_hook.h"
#include "state/savestate_slots.h"
#include "support/guest_harness.h"
#include "support/temp_dir.h"
#include "util/crc32.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using tw_test::ask;
using tw_test::invoke;

// Returns the error text of a request that must fail. A reply without an "ok" member counts as a
// success here, since value() falls back to true, so the expectation fails instead of passing by
// accident. A reply without "error" gives an empty string.
std::string error_of(const std::string& line) {
  const json j = ask(line);
  EXPECT_EQ(j.value("ok", true), false) << line;
  return j.value("error", std::string());
}

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an empty
// string, so a missing file shows up as a mismatch in the caller rather than as an error here.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test gets freshly reset debug tables and its own temporary diagnostics folder. State
// outside those tables, such as host_frame_number, the dirty page bits, the attached CPU context
// or a replaced handler, is put back by the test that changes it.
class ControlCommands : public testing::Test {
 protected:
  // Registration happens once for the suite and not before each test, so a test that replaces a
  // handler has to register the real one again before it ends.
  static void SetUpTestSuite() { app_debug_register_commands(); }
  void SetUp() override {
    debug_tables_reset();
    debug_server_set_folder(dir_.path());
  }
  // TearDown runs before the fixture's members are destroyed, so the server lets go of the folder
  // before TempDir goes away.
  void TearDown() override { debug_server_set_folder({}); }
  tw_test::TempDir dir_{"tw-dbgctl-"};
};

TEST_F(ControlCommands, EveryCommandOfTheseFamiliesHasAHandler) {
  const char* const names[] = {
      "mdec_state", "mdec_trace", "fmv_state", "mdec_trace_clear", "set_input", "press", "pad_status",
      "rewind_status", "clear_input", "input_route_clear", "input_route_append", "input_route_start",
      "input_route_stop", "input_route_status", "savestate", "savestate_status", "snapshot_status", "turbo",
      "turbo_state", "pause", "continue", "step", "run_to_frame", "dirty_break_range", "dirty_break_clear",
      "dirty_break_state", "history", "get_frame", "frame_range", "frame_timeseries", "first_failure",
      "read_frame_ram", "set_snapshot", "get_snapshots", "quit", "dispatch_stats", "segment_misses",
      "dispatch_check", "dispatch_tail", "card_mgr_trace", "card_mgr_clear", "fn_filter", "fn_disable", "fn_clear",
      "fn_stats", "fn_entry_dump", "fn_entry_tail", "fn_exit_dump", "overlay_dump", "overlay_loader_status",
      "overlay_candidates", "overlay_static_entries", "overlay_native_ring", "overlay_irq_suppress_on",
      "overlay_irq_suppress_off", "overlay_irq_ratelimit", "overlay_native_event_granularity", "event_ring_dump",
      "event_ring_tail", "event_ring_clear", "overlay_diff_on", "overlay_diff_off", "overlay_shadow_dump",
      "overlay_shadow_detail", "overlay_fp_dump", "dirty_insn_gate", "insn_freeze", "insn_freeze_status",
      "insn_freeze_target", "s3_smear_watch", "callret_watch", "insn_freeze_snapshot", "ra_load_watch",
      "overlay_native_on", "overlay_native_off", "overlay_native_block", "overlay_cps_probe", "overlay_capture_dump",
      "autocompile_status", "autocompile_run", "overlay_rescan", "data_shards"};
  for (const char* name : names) {
    // The table has no length; it ends at the entry whose name is null. Each name is searched from
    // the start again.
    const DebugCommand* c = debug_server_commands();
    while (c->name && std::strcmp(c->name, name) != 0) ++c;
    // An unknown name leaves c on the terminating entry. The assertion stops the test there, so
    // the handler check below looks at a real command.
    ASSERT_NE(c->name, nullptr) << name;
    EXPECT_NE(c->handler, nullptr) << name;
  }
}

// ---- pad overrides ----

TEST_F(ControlCommands, PadOverridesFollowTheirRules) {
  // The host layer needs no buttons.
  EXPECT_EQ(invoke("{\"cmd\":\"set_input\",\"id\":1,\"layer\":\"host\",\"lt\":300}"), "{\"id\":1,\"ok\":true}");
  // With no buttons given, the host word stays 0xFFFF, which in the pad's active-low format means
  // nothing is held. The trigger value 300 is cut to 255 and the four axes rest at their centre,
  // 128.
  json s = ask("pad_status");
  EXPECT_EQ(s["host_layer"], true);
  EXPECT_EQ(s["host_buttons"], "0xFFFF");
  EXPECT_EQ(s["host_lt"], 255);
  EXPECT_EQ(s["host_axes"], json::array({128, 128, 128, 128}));

  // buttons is tested before pad_type.
  EXPECT_EQ(error_of("{\"cmd\":\"set_input\",\"pad_type\":3}"), "missing buttons");
  // Now that buttons is present the pad_type check is reached, and 3 is one past the highest
  // accepted value. The quoted "FFFE" is taken as hexadecimal without a 0x prefix.
  EXPECT_EQ(error_of("{\"cmd\":\"set_input\",\"buttons\":\"FFFE\",\"pad_type\":3}"),
            "pad_type must be -1 (automatic), 0, 1, or 2");
  EXPECT_EQ(error_of("{\"cmd\":\"press\",\"pad_type\":1}"), "missing buttons");

  // One axis forces all four: the rest centred, the given one cut to 255.
  EXPECT_EQ(invoke("{\"cmd\":\"set_input\",\"buttons\":\"BFFF\",\"lx\":300}"), "{\"id\":0,\"ok\":true}");
  // A set_input override carries a frame count of 0, unlike press, whose default of 2 is checked
  // further down.
  s = ask("pad_status");
  EXPECT_EQ(s["override"], 0xBFFF);
  EXPECT_EQ(s["override_frames"], 0);
  EXPECT_EQ(s["override_axes_valid"], true);
  EXPECT_EQ(s["override_axes"], json::array({255, 128, 128, 128}));
  // These values depend on the emulated pads, so the test looks for the members of both slots and
  // leaves their contents alone.
  for (const char* slot : {"slot0", "slot1"})
    for (const char* k : {"buttons", "connected", "analog", "type", "sticks", "negcon", "mode_locked"})
      EXPECT_TRUE(s[slot].contains(k)) << slot << " " << k;

  // press on the second pad leaves the first alone; frames default to 2.
  invoke("{\"cmd\":\"press\",\"buttons\":16384,\"port\":2,\"frames\":10}");
  s = ask("pad_status");
  EXPECT_EQ(s["override_p2"], 16384);
  EXPECT_EQ(s["override_p2_frames"], 10);
  EXPECT_EQ(s["override"], 0xBFFF);
  invoke("{\"cmd\":\"press\",\"buttons\":\"0x4000\"}");
  s = ask("pad_status");
  EXPECT_EQ(s["override"], 0x4000);
  EXPECT_EQ(s["override_frames"], 2);

  // clear_input on port 1 keeps the second pad's override only.
  invoke("{\"cmd\":\"input_route_append\",\"frames\":3,\"buttons\":1}");
  invoke("input_route_start");
  invoke("{\"cmd\":\"clear_input\",\"port\":1}");
  s = ask("pad_status");
  EXPECT_EQ(s["override"], -1);
  EXPECT_EQ(s["override_pad_type"], -1);
  EXPECT_EQ(s["override_axes"], json::array({128, 128, 128, 128}));
  EXPECT_EQ(s["override_axes_valid"], false);
  EXPECT_EQ(s["host_layer"], false);
  EXPECT_EQ(s["host_buttons"], "0xFFFF");
  EXPECT_EQ(s["override_p2"], 16384);
  EXPECT_EQ(ask("input_route_status")["active"], false);
  // Without a port the second pad's override goes as well, back to -1, the value for no override.
  invoke("clear_input");
  EXPECT_EQ(ask("pad_status")["override_p2"], -1);
}

// Follows a route from empty to full, then through an immediate start, a delayed start and a stop.
// The order matters: the empty-route refusal can be seen only before the fill, and the full-route
// refusal only while the route is not active.
TEST_F(ControlCommands, InputRouteTakesAtMost4096Steps) {
  EXPECT_EQ(error_of("{\"cmd\":\"input_route_append\",\"frames\":5}"), "buttons must be a 16-bit pad word");
  // 65536 is the first value that no longer fits in 16 bits. It gets the same answer as a missing
  // word.
  EXPECT_EQ(error_of("{\"cmd\":\"input_route_append\",\"frames\":5,\"buttons\":65536}"),
            "buttons must be a 16-bit pad word");
  EXPECT_EQ(error_of("{\"cmd\":\"input_route_append\",\"buttons\":1}"), "frames must be positive");
  // The three refused appends stored nothing, so the route still counts as empty.
  EXPECT_EQ(error_of("input_route_start"), "input route is empty");
  // Each step is one frame of 65535, a word with no button held. The reply's running count has to
  // reach i + 1 every time, and the assertion ends the loop at the first step that was dropped.
  for (int i = 0; i < 4096; ++i) {
    const json r = ask("{\"cmd\":\"input_route_append\",\"frames\":1,\"buttons\":65535}");
    ASSERT_EQ(r["steps"], i + 1);
  }
  // This would be step 4097. The refusal leaves the stored 4096 untouched, as the status shows.
  EXPECT_EQ(error_of("{\"cmd\":\"input_route_append\",\"frames\":1,\"buttons\":1}"), "input route is full");
  EXPECT_EQ(ask("input_route_status")["steps"], 4096);

  // A start frame at or before now plays at once; a later one waits.
  host_frame_number = 50;
  EXPECT_EQ(ask("{\"cmd\":\"input_route_start\",\"at_frame\":0}")["start_frame"], 50);
  // The route is full as well as active at this point, so this answer also shows that the active
  // test comes first.
  EXPECT_EQ(error_of("{\"cmd\":\"input_route_append\",\"frames\":1,\"buttons\":1}"), "input route is active");
  EXPECT_EQ(debug_input_port0_buttons(), 65535);
  // Starting again while the route plays replaces the start frame. Frame 60 is still ten frames
  // away, so the route supplies no word yet and the getter returns -1 instead of 65535.
  EXPECT_EQ(ask("{\"cmd\":\"input_route_start\",\"at_frame\":60}")["start_frame"], 60);
  EXPECT_EQ(debug_input_port0_buttons(), -1);
  // Stopping ends playback but keeps the steps, so the same route could be started again.
  invoke("input_route_stop");
  const json st = ask("input_route_status");
  EXPECT_EQ(st["active"], false);
  EXPECT_EQ(st["steps"], 4096);
  // The frame counter belongs to the whole process and is set back by hand for the tests that
  // follow.
  host_frame_number = 0;
}

TEST_F(ControlCommands, TurboDirtyBreakAndRunControls) {
  // An enabled of -1 counts as not given, so the value is taken from "on". When neither member is
  // there, as in the third request, the command answers with an error and the setting stays as it
  // was.
  EXPECT_EQ(invoke("{\"cmd\":\"turbo\",\"enabled\":-1,\"on\":1}"), "{\"id\":0,\"ok\":true,\"enabled\":1}");
  EXPECT_EQ(invoke("{\"cmd\":\"turbo\",\"enabled\":7}"), "{\"id\":0,\"ok\":true,\"enabled\":1}");
  EXPECT_EQ(error_of("turbo"), "missing enabled");
  EXPECT_EQ(debug_turbo_enabled(), 1);

  // The range must have hi above lo, so equal bounds are refused. The two refused requests leave
  // the first range armed, which is why the call at 0x80010010 below still hits it.
  EXPECT_EQ(ask("{\"cmd\":\"dirty_break_range\",\"lo\":\"80010000\",\"hi\":\"80010100\"}")["active"], true);
  EXPECT_EQ(error_of("{\"cmd\":\"dirty_break_range\",\"lo\":\"80010000\",\"hi\":\"80010000\"}"), "invalid range");
  EXPECT_EQ(error_of("{\"cmd\":\"dirty_break_range\",\"lo\":\"1\"}"), "missing hi");
  PsxCpuContext ctx{};
  // Register 31 is the return address in the MIPS convention; the hit stores it, and the state
  // reports it as "ra".
  ctx.gpr[31] = 0x80012345u;
  EXPECT_EQ(trace_cyc_watch_on_call(0x80010010u, &ctx), 1);
  json s = ask("dirty_break_state");
  EXPECT_EQ(s["active"], false);  // one shot
  EXPECT_EQ(s["hits"], 1);
  EXPECT_EQ(s["target"], "0x80010010");
  EXPECT_EQ(s["ra"], "0x80012345");
  // The hit is recorded without halting the run.
  EXPECT_EQ(s["paused"], false);

  // These four names keep a handler that answers with an error. The rfind at position 0 is a
  // prefix test, so only the opening words are fixed and the advice after them may change. Passing
  // frames rules out a complaint about a missing argument.
  for (const char* c : {"pause", "continue", "step", "run_to_frame"}) {
    const std::string e = error_of(std::string("{\"cmd\":\"") + c + "\",\"frames\":3}");
    EXPECT_EQ(e.rfind(std::string(c) + " is removed", 0), 0u) << e;
  }
}

// The checks run from the outside in: slot, then op, then the slot layer itself. Each request is
// valid up to the one thing it tests, so the error names the stage that refused it.
TEST_F(ControlCommands, SavestateRequestsAreChecked) {
  EXPECT_EQ(invoke("{\"cmd\":\"savestate\",\"id\":4,\"slot\":12,\"op\":\"save\"}"),
            "{\"id\":4,\"ok\":false,\"error\":\"slot 12 out of range (0..11)\"}");
  // A slot of -1 gets the same answer as no slot at all, not the out-of-range message that slot 12
  // gets.
  EXPECT_EQ(error_of("{\"cmd\":\"savestate\",\"slot\":-1,\"op\":\"save\"}"), "missing slot");
  EXPECT_EQ(error_of("{\"cmd\":\"savestate\",\"op\":\"save\"}"), "missing slot");
  EXPECT_EQ(error_of("{\"cmd\":\"savestate\",\"slot\":3}"), "missing op");
  // The op must match as a whole and in lower case: neither the longer "saved" nor the capitalised
  // "Save" is taken for save.
  EXPECT_EQ(error_of("{\"cmd\":\"savestate\",\"slot\":3,\"op\":\"saved\"}"), "op must be save|load");
  EXPECT_EQ(error_of("{\"cmd\":\"savestate\",\"slot\":3,\"op\":\"Save\"}"), "op must be save|load");
  // Slots that are not configured refuse the request.
  savestate_slots_reset();
  EXPECT_EQ(error_of("{\"cmd\":\"savestate\",\"slot\":3,\"op\":\"load\"}"),
            "savestate request refused (LLE run cannot load states; check slot / configuration / netplay host)");
  // The values depend on what the slots did before, so only the presence of each member is
  // checked.
  const json st = ask("savestate_status");
  EXPECT_EQ(st["ok"], true);
  for (const char* k : {"generation", "pending", "last_ok", "last_op", "last_slot"}) EXPECT_TRUE(st.contains(k)) << k;
}

// ---- frame history ----

struct FakeFrame {
  uint64_t frame = 0;
  // The read8 link masks its address with 0x1FF, so every guest address folds into these 512 bytes
  // and 0x102 reads ram[0x102].
  uint8_t ram[0x200] = {};
} g_fake;

// Drives the per-frame hook with a made-up frame number and RAM instead of a running machine. Two
// recorded frames far apart are enough to test the window arithmetic, the holes inside the window
// and the RAM bytes kept with a frame.
TEST_F(ControlCommands, FrameHistoryWindowAndSnapshots) {
  DiagRingLinks l{};
  // Neither lambda captures anything; they reach the frame number and the bytes through g_fake, so
  // changing g_fake between hook calls is how the test moves time on.
  l.frame = [] { return g_fake.frame; };
  l.read8 = [](uint32_t a) { return static_cast<uint32_t>(g_fake.ram[a & 0x1FF]); };
  diag_set_ring_links(&l);
  debug_frame_hook_reset();
  PsxCpuContext ctx{};
  trace_attach_cpu_context(&ctx);

  EXPECT_EQ(invoke("{\"cmd\":\"history\"}"), "{\"id\":0,\"ok\":true,\"count\":0,\"oldest\":0,\"newest\":0}");
  EXPECT_EQ(error_of("{\"cmd\":\"set_snapshot\",\"slot\":4}"), "invalid slot (0-3)");
  EXPECT_EQ(error_of("{\"cmd\":\"set_snapshot\",\"slot\":1}"), "missing addr");
  EXPECT_EQ(ask("{\"cmd\":\"set_snapshot\",\"slot\":0,\"addr\":256}")["addr"], "0x00000100");  // bare: 0x100
  // Quoted text is read as hexadecimal digits: "4096" becomes 0x4096, not 0x1000, whereas the bare
  // 256 above kept its decimal value.
  EXPECT_EQ(ask("{\"cmd\":\"set_snapshot\",\"slot\":1,\"addr\":\"4096\"}")["addr"], "0x00004096");
  // Address 0 switches a slot off, so slot 1 is inactive below while slot 0 still watches 0x100.
  invoke("{\"cmd\":\"set_snapshot\",\"slot\":1,\"addr\":0}");
  const json snaps = ask("get_snapshots")["snapshots"];
  EXPECT_EQ(snaps[0]["active"], 1);
  EXPECT_EQ(snaps[1]["active"], 0);

  // Every byte holds the low eight bits of its own address, so the bytes read back later tell
  // where they came from.
  for (int i = 0; i < 0x200; ++i) g_fake.ram[i] = static_cast<uint8_t>(i);
  ctx.gpr[31] = 0x80001234u;
  // The two frames are the two ends of one full window: 39999 - 4000 + 1 = 36000 frames. Nothing
  // in between is recorded, which leaves holes for the lookups below.
  for (uint64_t f : {4000ull, 39999ull}) {
    g_fake.frame = f;
    debug_frame_hook();
  }
  const json h = ask("history");
  // The count is the newest frame number plus one, not the number of records made, which is two
  // here.
  EXPECT_EQ(h["count"], 40000);
  EXPECT_EQ(h["oldest"], 4000);
  EXPECT_EQ(h["newest"], 39999);
  // 3999 and 40000 lie just outside the window on either side. Frame 5000 is inside it but was
  // never recorded, so its slot fails the frame number check and the error is a different one.
  EXPECT_EQ(error_of("{\"cmd\":\"get_frame\",\"frame\":3999}"), "frame not in buffer");
  EXPECT_EQ(error_of("{\"cmd\":\"get_frame\",\"frame\":40000}"), "frame not in buffer");
  EXPECT_EQ(error_of("{\"cmd\":\"get_frame\",\"frame\":5000}"), "frame record mismatch");
  EXPECT_EQ(error_of("get_frame"), "missing frame");
  const json g = ask("{\"cmd\":\"get_frame\",\"frame\":39999}");
  EXPECT_EQ(g["frame"], 39999);
  EXPECT_EQ(g["verify_pass"], -1);
  EXPECT_EQ(g["last_func"], "(no tracking)");
  ASSERT_EQ(g["gpr"].size(), 32u);
  // The registers come from the context attached above, copied into the record when the hook ran.
  EXPECT_EQ(g["gpr"][31], "0x80001234");
  EXPECT_EQ(ask("first_failure")["frame"], -1);

  // Ranges: 200 frames at most, unheld frames marked, end < start empty.
  const json r = ask("{\"cmd\":\"frame_range\",\"start\":39990,\"end\":40189}");
  // Both ends are included: 39990 to 40189 is exactly 200 frames, with 39999 at index 9. The range
  // 10 to 210 below is 201 frames and therefore one too many.
  ASSERT_EQ(r["frames"].size(), 200u);
  EXPECT_EQ(r["frames"][0], json::parse("{\"frame\":39990,\"available\":false}"));
  EXPECT_EQ(r["frames"][9]["frame"], 39999);
  EXPECT_EQ(error_of("{\"cmd\":\"frame_range\",\"start\":10,\"end\":210}"), "max 200 frames per request");
  EXPECT_EQ(ask("{\"cmd\":\"frame_range\",\"start\":10,\"end\":9}")["frames"].size(), 0u);
  EXPECT_EQ(error_of("{\"cmd\":\"frame_timeseries\",\"start\":1}"), "missing start/end");
  const json ts = ask("{\"cmd\":\"frame_timeseries\",\"start\":39998,\"end\":39999}")["ts"];
  // The time series marks a frame it does not hold with null, where frame_range gives an object
  // with "available" false.
  EXPECT_TRUE(ts[0].is_null());
  EXPECT_EQ(ts[1]["f"], 39999);

  // Snapshot bytes: inside slot 0's 128 bytes only; len clamped.
  EXPECT_EQ(invoke("{\"cmd\":\"read_frame_ram\",\"frame\":39999,\"addr\":\"102\",\"len\":2}"),
            "{\"id\":0,\"ok\":true,\"frame\":39999,\"addr\":\"0x00000102\",\"len\":2,\"hex\":\"0203\"}");
  EXPECT_EQ(ask("{\"cmd\":\"read_frame_ram\",\"frame\":39999,\"addr\":\"100\",\"len\":500}")["len"], 128);
  // A length of 0 is raised to 1, and the byte at 0x100 is 0x00.
  EXPECT_EQ(ask("{\"cmd\":\"read_frame_ram\",\"frame\":39999,\"addr\":\"100\",\"len\":0}")["hex"], "00");
  // Slot 0 covers 0x100 to 0x17F. Reading 32 bytes from 0x170 would run to 0x18F, and such a
  // request is refused as a whole instead of being shortened.
  EXPECT_EQ(error_of("{\"cmd\":\"read_frame_ram\",\"frame\":39999,\"addr\":\"170\",\"len\":32}"),
            "address not in any snapshot region for this frame");
  // Frame 39998 lies inside the window but was not recorded. This command reports it as not in the
  // buffer, while get_frame has a separate mismatch error for such a hole.
  EXPECT_EQ(error_of("{\"cmd\":\"read_frame_ram\",\"frame\":39998,\"addr\":\"100\"}"), "frame not in buffer");
  EXPECT_EQ(error_of("{\"cmd\":\"read_frame_ram\",\"frame\":39999}"), "missing addr");

  // ctx and l live on this test's stack, so both are detached before it returns. The history and
  // the snapshot slots are emptied too, or later tests would find these frames.
  trace_attach_cpu_context(nullptr);
  diag_set_ring_links(nullptr);
  debug_frame_hook_reset();
  for (uint32_t s = 0; s < kSnapshotSlots; ++s) debug_snapshot_set(s, 0, 0);
}

// ---- dispatch and function trace ----

TEST_F(ControlCommands, FunctionFilterAndEmptyTraces) {
  // With lo alone the filter reaches to the top of the address space. Disabling it below clears
  // the active flag but keeps the bounds, as fn_stats shows.
  json f = ask("{\"cmd\":\"fn_filter\",\"lo\":\"80010000\"}");
  EXPECT_EQ(f["lo"], "0x80010000");
  EXPECT_EQ(f["hi"], "0xFFFFFFFF");
  EXPECT_EQ(f["active"], 1);
  EXPECT_EQ(ask("fn_disable")["active"], 0);
  const json st = ask("fn_stats");
  EXPECT_EQ(st["filter_lo"], "0x80010000");
  EXPECT_EQ(st["active"], 0);
  // The capacity, 2^18 entries, is reported even though the ring does not exist yet, as the dump's
  // refusal below shows.
  EXPECT_EQ(st["entry_capacity"], 262144);
  // The rings belong to a started server.
  EXPECT_EQ(error_of("{\"cmd\":\"fn_entry_dump\",\"seq_lo\":\"100\"}"), "not initialized");
  EXPECT_EQ(error_of("fn_entry_tail"), "not initialized");
  const json d = ask("{\"cmd\":\"dispatch_check\",\"addr\":\"0x80010000\"}");
  EXPECT_EQ(d["found"], false);
  EXPECT_EQ(d["total"], 0);
  EXPECT_EQ(ask("dispatch_tail")["addrs"].size(), 0u);
  EXPECT_EQ(ask("dispatch_stats")["static_hits"], 0);
  const json seg = ask("{\"cmd\":\"segment_misses\",\"tail\":10000}");
  // Other code in this process may have recorded misses, so only the limits hold: no more than
  // 4096 entries and no more than the total.
  EXPECT_LE(seg["entries"].size(), 4096u);
  EXPECT_LE(seg["entries"].size(), seg["total"].get<uint64_t>());
}

TEST_F(ControlCommands, CardTransactionPrinter) {
  // The printer writes into the reply of the command being served.
  debug_server_register("card_mgr_clear", [](int32_t, const char*) {
    PsxSioCardTxn r{};
    // The counts exceed the 256 bytes that are printed: the reply has to report 300 transferred
    // bytes yet list 256 of them.
    r.tx_count = r.rx_count = 300;
    for (int i = 0; i < 256; ++i) r.tx[i] = static_cast<uint8_t>(i);
    // 9 has no name and prints as "unknown"; the direct call at the end checks a reason that has
    // one.
    r.end_reason = 9;
    trace_card_txn_reply(r, true);
  });
  const json j = ask("card_mgr_clear");
  debug_cmd_dispatch_register();  // the real handler back
  EXPECT_EQ(j["bytes"], 300);
  EXPECT_EQ(j["tx"].size(), 256u);
  EXPECT_EQ(j["tx"][255], "0xFF");
  EXPECT_EQ(j["rx"].size(), 256u);
  EXPECT_EQ(j["end_reason"], "unknown");
  EXPECT_EQ(j["live"], true);
  EXPECT_STREQ(trace_card_txn_end_reason(2), "abort_reselect");
}

// ---- overlay dump ----

TEST_F(ControlCommands, OverlayDumpWritesDirtyRunsByCrc) {
  ASSERT_TRUE(tw_test::power_on_bus());
  // Restoring an all-zero bitmap clears every dirty page, so the regions found below are the three
  // marked here and nothing left from power-on or other tests.
  std::vector<uint32_t> zero(psx_mem_dirty_word_count(), 0);
  psx_mem_dirty_restore(zero.data(), static_cast<uint32_t>(zero.size()));
  uint8_t* ram = psx_mem_ram();
  // Two runs of two pages with the same bytes, and a one-page run.
  for (uint32_t off : {0x100000u, 0x104000u}) {
    // Pages are 0x1000 bytes, so the first run ends at 0x102000 and the second starts at 0x104000.
    // The clean pages between them keep the two from merging.
    std::memset(ram + off, 0x5A, 0x2000);
    psx_mem_mark_dirty(off, 0x2000);
  }
  std::memset(ram + 0x110000, 0xA5, 0x1000);
  // Marking a single byte makes its whole page dirty, which is why the third file is 0x1000 bytes
  // long.
  psx_mem_mark_dirty(0x110000, 1);
  const json j = ask("{\"cmd\":\"overlay_dump\",\"lo\":\"0x100000\",\"dir\":\"ovl\"}");
  ASSERT_EQ(j["regions"].size(), 3u) << j.dump();
  // A file is named after the CRC-32 of its contents, as eight upper-case hexadecimal digits. Runs
  // with equal bytes therefore share one file while each keeps its own region entry.
  const uint32_t same = crc32_compute(ram + 0x100000, 0x2000);
  char name[16];
  std::snprintf(name, sizeof name, "%08X.bin", same);
  EXPECT_EQ(j["regions"][0]["addr"], "0x00100000");
  EXPECT_EQ(j["regions"][0]["size"], 0x2000);
  EXPECT_EQ(j["regions"][0]["file"], name);
  EXPECT_EQ(j["regions"][1]["file"], name);  // same contents, same file
  EXPECT_EQ(j["regions"][0]["written"], true);
  EXPECT_EQ(read_file(dir_.path() / "ovl" / name), std::string(0x2000, '\x5A'));
  const std::string third = j["regions"][2]["file"];
  EXPECT_EQ(fs::file_size(dir_.path() / "ovl" / third), 0x1000u);

  // A KSEG0 address shifts to a page past RAM: nothing listed.
  EXPECT_EQ(ask("{\"cmd\":\"overlay_dump\",\"lo\":\"0x80100000\",\"dir\":\"ovl\"}")["regions"].size(), 0u);
  // A folder that cannot be made answers ok false with the reason.
  std::ofstream(dir_.path() / "plain") << "x";
  const std::string e = error_of("{\"cmd\":\"overlay_dump\",\"lo\":\"0x100000\",\"dir\":\"plain/sub\"}");
  EXPECT_EQ(e.rfind("cannot create dump folder plain/sub: ", 0), 0u) << e;
  EXPECT_EQ(error_of("{\"cmd\":\"overlay_dump\",\"dir\":\"../x\"}"),
            "path must be relative to the diagnostics folder");
  // The dirty bits outlive this test, so they are cleared again.
  psx_mem_dirty_restore(zero.data(), static_cast<uint32_t>(zero.size()));
}

TEST_F(ControlCommands, OverlaySwitchesAnswer) {
  // A rate limit of 0 is raised to 1.
  EXPECT_EQ(ask("{\"cmd\":\"overlay_irq_ratelimit\",\"n\":0}")["ratelimit"], 1);
  EXPECT_EQ(ask("overlay_irq_suppress_off")["irq_suppress"], 0);
  // The mode is compared with its case: "Conservative" is not recognised and falls back to normal
  // without an error. Leaving the mode out is an error.
  EXPECT_EQ(ask("{\"cmd\":\"overlay_native_event_granularity\",\"mode\":\"Conservative\"}")["event_granularity"],
            "normal");
  EXPECT_EQ(error_of("overlay_native_event_granularity"), "missing mode (conservative|normal)");
  invoke("{\"cmd\":\"overlay_native_block\",\"clear\":1}");
  // The addresses are 4 bytes apart and so all different; six of the 70 find the list full. The
  // request after the loop has no address and just reports the list.
  for (int i = 0; i < 70; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "{\"cmd\":\"overlay_native_block\",\"addr\":\"%08X\"}", 0x80010000u + 4 * i);
    invoke(line);
  }
  EXPECT_EQ(ask("overlay_native_block")["count"], 64);  // the 65th is not added
  // When both members are given, the clear happens before the add, leaving one entry. The address
  // is stored without its segment bits, so 0x80020000 is listed as 0x00020000.
  const json b = ask("{\"cmd\":\"overlay_native_block\",\"clear\":1,\"addr\":\"80020000\"}");
  EXPECT_EQ(b["count"], 1);
  EXPECT_EQ(b["blocked"][0], "0x00020000");
  invoke("{\"cmd\":\"overlay_native_block\",\"clear\":1}");
  EXPECT_EQ(error_of("overlay_static_entries"), "no static overlay dispatcher linked (GAME_OVERLAY_STATIC_C unset)");
  // What these commands report depends on the build and on earlier runs, so the test asks only
  // that each one answers ok.
  for (const char* c : {"overlay_loader_status", "autocompile_status", "autocompile_run", "overlay_native_ring",
                        "overlay_shadow_dump", "overlay_shadow_detail", "overlay_candidates", "overlay_cps_probe"})
    EXPECT_EQ(ask(c)["ok"], true) << c;
  // The fingerprint log with nothing recorded is an empty array on disk.
  const json fp = ask("{\"cmd\":\"overlay_fp_dump\",\"path\":\"fp.json\"}");
  EXPECT_EQ(fp["entries"], 0);
  EXPECT_EQ(read_file(dir_.path() / "fp.json"), "[]\n");
}

// ---- paths whose folder is swapped for a link after the check ----

fs::path g_swap_part;  // made a link to g_swap_to when a command opens its path
fs::path g_swap_to;
// Runs from the server's open hook, between the path check and the open. It moves the real folder
// aside and puts a link in its place. Errors go to ec instead of being thrown, and the test
// confirms the swap by looking for the link.
void swap_part_for_link(const fs::path&) {
  std::error_code ec;
  // An empty path means no swap is wanted. If the part is already a link, an earlier call for the
  // same request did the work, and renaming again would move the link itself.
  if (g_swap_part.empty() || fs::is_symlink(fs::symlink_status(g_swap_part, ec))) return;
  fs::rename(g_swap_part, g_swap_part.string() + ".moved", ec);
  fs::create_directory_symlink(g_swap_to, g_swap_part, ec);
}

// Every writer and reader of a path argument opens what the check passed
// from the diagnostics folder itself: a folder part swapped for a link in
// between (at the first part or a deeper one) makes the command fail, and
// nothing is written, created or read at the link's target.
TEST_F(ControlCommands, APartSwappedForALinkAfterTheCheckLeadsNowhere) {
  ASSERT_TRUE(tw_test::power_on_bus());
  // One dirty page gives overlay_dump something to write.
  psx_mem_mark_dirty(0x100000, 0x1000);
  tw_test::TempDir outside("tw-dbgctl-outside-");
  outside.write("bank.bin", std::string(32, '\x11'));
  const char* const commands[] = {
      "{\"cmd\":\"event_ring_dump\",\"path\":\"d/e/bank.bin\"}",
      "{\"cmd\":\"overlay_fp_dump\",\"path\":\"d/e/fp.json\"}",
      "{\"cmd\":\"gcp_ring\",\"path\":\"d/e/g.csv\"}",
      "{\"cmd\":\"overlay_dump\",\"lo\":\"0x100000\",\"dir\":\"d/e/ovl\"}",
      "{\"cmd\":\"dirty_insn_dump_file\",\"path\":\"d/e/i.json\"}",
      "{\"cmd\":\"spu_host_voice\",\"op\":\"register\",\"bank\":1,\"path\":\"d/e/bank.bin\"}",
  };
  for (const char* command : commands) {
    // Unswapped, each one does its work inside the folder.
    fs::remove_all(dir_.path() / "d");
    fs::create_directories(dir_.path() / "d" / "e");
    // The voice command reads its file, so that file has to exist first; the other commands create
    // theirs.
    if (std::strstr(command, "spu_host_voice")) std::ofstream(dir_.path() / "d/e/bank.bin") << std::string(32, '\0');
    // Without this successful run, a command that fails for some unrelated reason would also pass
    // the swapped cases below.
    EXPECT_EQ(ask(command)["ok"], true) << command;
    for (const char* part : {"d", "d/e"}) {
      // remove_all deletes a link itself and does not follow it, so clearing the last round leaves
      // the outside folder alone.
      fs::remove_all(dir_.path() / "d");
      fs::remove_all(dir_.path() / "d.moved");
      fs::create_directories(dir_.path() / "d" / "e");
      g_swap_part = dir_.path() / part;
      // Both links make the path end in the same place: d/e/bank.bin leads to e/bank.bin outside,
      // whether d or d/e is the link. The fresh inner folder is left empty, so the planted copy is
      // the one bank the path could find.
      g_swap_to = std::string(part) == "d" ? outside.path() : outside.path() / "e";
      fs::create_directories(outside.path() / "e");
      fs::copy_file(outside.path() / "bank.bin", outside.path() / "e" / "bank.bin",
                    fs::copy_options::overwrite_existing);
      // The hook is installed for this single request, so the file work of the test itself does
      // not trigger it.
      debug_server_set_open_hook(swap_part_for_link);
      const json j = ask(command);
      debug_server_set_open_hook(nullptr);
      // Shows that the hook really ran, so the refusal on the next line belongs to a swapped path.
      EXPECT_TRUE(fs::is_symlink(g_swap_part)) << command << " " << part;
      EXPECT_EQ(j["ok"], false) << command << " " << part << " " << j.dump();
      // Outside: the planted bytes unchanged and nothing new.
      std::vector<std::string> names;
      for (const auto& e : fs::recursive_directory_iterator(outside.path()))
        names.push_back(e.path().lexically_relative(outside.path()).string());
      // Directory iteration has no fixed order, so the names are sorted before they are compared.
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"bank.bin", "e", "e/bank.bin"})) << command << " " << part;
      EXPECT_EQ(read_file(outside.path() / "e" / "bank.bin"), std::string(32, '\x11')) << command;
    }
  }
  // An empty path turns the swap function into a no-op again.
  g_swap_part.clear();
  fs::remove_all(dir_.path() / "d");
  fs::remove_all(dir_.path() / "d.moved");
}

// ---- event ring and watches ----

TEST_F(ControlCommands, EventRingDumpsAndItsFailure) {
  trace_event_clear();
  EXPECT_EQ(ask("event_ring_clear")["cleared"], true);
  const json d = ask("event_ring_dump");
  // Without a path the dump goes to a default name in the diagnostics folder. An empty ring still
  // gives a complete JSON array.
  EXPECT_EQ(d["file"], "event_ring.json");
  EXPECT_EQ(d["entries"], 0);
  EXPECT_EQ(read_file(dir_.path() / "event_ring.json"), "[]\n");
  const json t = ask("{\"cmd\":\"event_ring_tail\",\"n\":0}");
  EXPECT_EQ(t["ring"]["total"], 0);
  // A path that is a folder cannot be written: ok false with the reason.
  fs::create_directories(dir_.path() / "sub");
  const json bad = ask("{\"cmd\":\"event_ring_dump\",\"path\":\"sub\"}");
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["error"], "event_ring file open failed");
  // The reason text comes from the system and varies, so it just has to be there. The default in
  // value() turns a missing member into a failed check instead of an exception.
  EXPECT_FALSE(bad.value("reason", std::string()).empty());
}

// One command covers arming, dumping, refusing a half-given window, disarming, and the older lo=0
// spelling. Which form applies depends on the members present, so the steps walk through them with
// a window that is first empty, then armed and filled.
TEST_F(ControlCommands, CallReturnWatchInItsFiveForms) {
  psx_dispatch_diag_reset();
  // Arming with an empty window records nothing and says so.
  json j = ask("{\"cmd\":\"callret_watch\",\"lo\":\"80010000\",\"hi\":\"80010000\"}");
  EXPECT_EQ(j["armed"], false);
  EXPECT_EQ(j["note"], "empty window (hi <= lo) - NOT recording");
  j = ask("{\"cmd\":\"callret_watch\",\"lo\":\"80010000\",\"hi\":\"80010100\"}");
  EXPECT_EQ(j["armed"], true);
  EXPECT_FALSE(j.contains("note"));
  // 100 calls from a watched site: the dump shows the last 64, oldest first.
  PsxCpuContext ctx{};
  for (uint32_t i = 0; i < 100; ++i) {
    // The call site lies inside the window and the target moves by 4 each time, so a target
    // identifies its call: 100 - 64 = 36 is the oldest shown, at 0x80020000 + 4 * 36 = 0x80020090.
    const uint32_t slot = psx_dispatch_callret_watch_begin(&ctx, 0x80010010u, 0x80020000u + 4 * i);
    // Register 2 holds a MIPS function's return value. It is set between begin and end, so "v0_a"
    // must be the value after the call: 99, or 0x63, for the last one.
    ctx.gpr[2] = i;
    psx_dispatch_callret_watch_end(slot, &ctx, 1);
  }
  j = ask("callret_watch");
  EXPECT_EQ(j["total"], 100);
  EXPECT_EQ(j["armed"], true);
  ASSERT_EQ(j["entries"].size(), 64u);
  EXPECT_EQ(j["entries"][0]["tgt"], "0x80020090");  // call 36
  EXPECT_EQ(j["entries"][63]["v0_a"], "0x00000063");
  // A lone non-zero lo is refused and leaves the window.
  j = ask("{\"cmd\":\"callret_watch\",\"lo\":\"80010000\"}");
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["error"], "lo without hi");
  EXPECT_EQ(j["hi"], "0x80010100");
  EXPECT_EQ(psx_dispatch_callret_watch_active(), 1);
  // disarm=0 falls through to the dump; disarm=1 and disarm=true disarm.
  EXPECT_EQ(ask("{\"cmd\":\"callret_watch\",\"disarm\":0}")["total"], 100);
  EXPECT_EQ(ask("{\"cmd\":\"callret_watch\",\"disarm\":1}")["armed"], false);
  // Disarming also drops the recorded calls; the total was 100 one request earlier.
  EXPECT_EQ(psx_dispatch_callret_watch_total(), 0u);
  // A window one byte long is not empty, so it arms, and the disarm that follows has something to
  // switch off.
  invoke("{\"cmd\":\"callret_watch\",\"lo\":\"1\",\"hi\":\"2\"}");
  EXPECT_EQ(ask("{\"cmd\":\"callret_watch\",\"disarm\":true}")["armed"], false);
  invoke("{\"cmd\":\"callret_watch\",\"lo\":\"1\",\"hi\":\"2\"}");
  // A lone lo is refused when it is non-zero, as above, but a lone 0 is accepted as a request to
  // disarm.
  j = ask("{\"cmd\":\"callret_watch\",\"lo\":0}");
  EXPECT_EQ(j["note"], "disarmed (legacy lo=0 spelling; prefer disarm=true)");
  EXPECT_EQ(psx_dispatch_callret_watch_active(), 0);
}

TEST_F(ControlCommands, FreezeAndRegisterWatchesKeepTheirWords) {
  // The segment bits are dropped from the address, so 0x80012340 is held as 0x00012340.
  EXPECT_EQ(ask("{\"cmd\":\"insn_freeze\",\"addr\":\"80012340\",\"nth\":3}")["freeze_addr"], "0x00012340");
  const json k = ask("insn_freeze");  // keeps the address, nth back to 1
  EXPECT_EQ(k["freeze_addr"], "0x00012340");
  EXPECT_EQ(k["nth"], 1);
  const json st = ask("insn_freeze_status");
  EXPECT_EQ(st["count"], 0);
  EXPECT_EQ(st["frozen"], 0);
  const json snap = ask("insn_freeze_snapshot");
  // No instruction has hit the address, so the snapshot is not valid. It still lists all 32
  // registers by name, and "ra" reads as zero.
  EXPECT_EQ(snap["valid"], 0);
  EXPECT_EQ(snap["regs"].size(), 32u);
  EXPECT_EQ(snap["regs"]["ra"], "0x00000000");
  // This watch compares a register value, not a location, so the upper bits are kept.
  EXPECT_EQ(ask("{\"cmd\":\"ra_load_watch\",\"value\":\"8001ABCD\"}")["watch"], "0x8001ABCD");
  EXPECT_EQ(ask("{\"cmd\":\"s3_smear_watch\",\"lo\":\"10\",\"hi\":\"20\"}")["armed"], true);
  const json s3 = ask("s3_smear_watch");  // without lo: unchanged
  EXPECT_EQ(s3["lo"], "0x00000010");
  EXPECT_EQ(s3["hi"], "0x00000020");
  EXPECT_EQ(ask("{\"cmd\":\"dirty_insn_gate\",\"lo\":\"5\"}")["gate_lo"], "0x00000005");
}

TEST_F(ControlCommands, QuitAnswersAndOnlyAsksForAStop) {
  // The stop request is a flag for the whole process. Clearing it first makes the later check
  // depend on quit alone, and clearing it again keeps a later test's CPU run from stopping at
  // once.
  psx_cpu_clear_stop_request();
  EXPECT_EQ(invoke("{\"cmd\":\"quit\",\"id\":8}"), "{\"id\":8,\"ok\":true}");
  EXPECT_EQ(psx_cpu_stop_requested(), 1);  // the process is still here
  psx_cpu_clear_stop_request();
}

}  // namespace
