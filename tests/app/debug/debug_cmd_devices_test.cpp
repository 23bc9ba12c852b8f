// The device debug commands (interrupts and DMA, CD-ROM, serial port and
// cards, SPU, freeze check) answering over the real server while a loop
// polls on its own thread, with the rings filled through the devices' own
// recording paths.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../../support/debug_client.h"
#include "app/debug/debug_commands.h"
#include "bus/bus.h"
#include "bus/dma.h"
#include "bus/dma_diag.h"
#include "bus/memcard.h"
#include "bus/sio_diag.h"
#include "cdrom/cdrom.h"
#include "cdrom/cdrom_controller_state.h"
#include "cdrom/cdrom_diag.h"
#include "cdrom/cdrom_roster.h"
#include "core/host_frame.h"
#include "diag/debug_server.h"
#include "spu/spu.h"
#include "spu/spu_debug.h"
#include "spu/spu_internal.h"
#include "diag/diag.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Sends one request line to the running server and returns the reply as raw text.
std::string raw_ask(const std::string& line) { return tw_test::debug_exchange(line); }

// One server and polling loop for the whole suite; each request waits for
// its reply, so the test thread's writes to device state happen before the
// handler runs.
class DeviceCommands : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's folders.
    const fs::path folder = fs::temp_directory_path() / ("tw_devcmd_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    debug_server_set_folder(folder);
    // The ephemeral port has to be chosen before the launch, which opens the socket. A port picked
    // by the system avoids clashes with other servers on the machine.
    debug_server_use_ephemeral_port(true);
    // Captures and discards what the launch prints, so it does not mix with the test output.
    testing::internal::CaptureStdout();
    app_debug_server_launch(0);
    testing::internal::GetCapturedStdout();
    quit_ = false;
    // Handlers run inside debug_server_poll, so on this thread and not on the test's. The short
    // sleep keeps the loop from taking a whole core while each request still gets a quick answer.
    loop_ = new std::thread([] {
      while (!quit_) {
        debug_server_poll();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  static void TearDownTestSuite() {
    // The loop is stopped and joined before the server closes, so no poll can run on a server that
    // is being taken down.
    quit_ = true;
    loop_->join();
    delete loop_;
    debug_server_stop();
    fs::remove_all(debug_server_folder());
  }
  // members: the request's members after "cmd" (may be empty).
  static json ask(const std::string& cmd, const std::string& members = "") {
    // The members are pasted into the JSON as they are, so a caller decides whether a value is
    // quoted, and the number tests depend on that. The token is read for each request and the
    // fixed id 7 comes back in the reply.
    const std::string line = "{\"id\":7,\"cmd\":\"" + cmd + "\"" + (members.empty() ? "" : "," + members) +
                             ",\"token\":\"" + debug_server_token() + "\"}\n";
    const std::string text = raw_ask(line);
    return json::parse(text);
  }
  // Same request as ask, but the reply stays text. A parsed json object sorts its keys, and one
  // test needs the order in which the server wrote them.
  static std::string ask_text(const std::string& cmd, const std::string& members = "") {
    return raw_ask("{\"id\":7,\"cmd\":\"" + cmd + "\"" + (members.empty() ? "" : "," + members) + ",\"token\":\"" +
                   debug_server_token() + "\"}\n");
  }
  // Written by the test thread and read by the loop thread, hence atomic.
  static inline std::atomic<bool> quit_{false};
  static inline std::thread* loop_ = nullptr;
};

TEST_F(DeviceCommands, DmaTraceKeepsTheNewest16384Of20000) {
  // Clears what earlier tests recorded: with the sequence starting at 0, the exact numbers below
  // can be checked.
  psx_dma_reset();
  psx_dma_trace_clear();
  json j = ask("dma_trace_dump");
  EXPECT_EQ(j["total"], 0);
  EXPECT_EQ(j["oldest"], 0);
  EXPECT_TRUE(j["entries"].empty());
  EXPECT_EQ(j["emitted"], 0);

  // Every call records one completion. The ring holds 16384, so of 20000 records the first 20000 -
  // 16384 = 3616 are overwritten and sequence number 3616 is the oldest left.
  for (int i = 0; i < 20000; ++i) psx_dma_complete(2);
  j = ask("dma_trace_dump", "\"count\":16384");
  EXPECT_EQ(j["id"], 7);
  EXPECT_EQ(j["total"], 20000);
  EXPECT_EQ(j["oldest"], 3616);
  ASSERT_EQ(j["emitted"], 16384);
  EXPECT_EQ(j["entries"].front()["seq"], 3616);
  EXPECT_EQ(j["entries"].back()["seq"], 19999);
  EXPECT_EQ(j["entries"].back()["kind"], "complete");
  EXPECT_EQ(j["entries"].back()["ch"], 2);

  // The clamp: 0 and negative counts give one record, 100000 at most the ring.
  for (const char* c : {"0", "-5"}) {
    j = ask("dma_trace_dump", std::string("\"count\":") + c);
    ASSERT_EQ(j["emitted"], 1) << c;
    EXPECT_EQ(j["entries"][0]["seq"], 19999);
  }
  EXPECT_EQ(ask("dma_trace_dump", "\"count\":100000")["emitted"], 16384);
  // A quoted count and a hexadecimal one read the same way.
  EXPECT_EQ(ask("dma_trace_dump", "\"count\":\"0x10\"")["emitted"], 16);

  EXPECT_EQ(ask("dma_trace_clear")["ok"], true);
  // Clearing resets the total itself, not just the stored records, so numbering begins again at 0.
  j = ask("dma_trace_dump");
  EXPECT_EQ(j["total"], 0);
  EXPECT_EQ(j["emitted"], 0);
}

TEST_F(DeviceCommands, InterruptTimerAndDmaSnapshotsParse) {
  psx_dma_reset();
  json j = ask("irq_state");
  EXPECT_EQ(j["ok"], true);
  // Ten characters are "0x" and eight digits, the form of a 32-bit register printed at full width.
  for (const char* k : {"i_stat", "i_mask", "pending", "cop0_sr", "dpcr", "dicr"})
    EXPECT_TRUE(j[k].is_string() && j[k].get<std::string>().size() == 10) << k;
  j = ask("timers_state");
  ASSERT_EQ(j["timers"].size(), 3u);
  EXPECT_EQ(j["timers"][2]["ch"], 2);
  j = ask("dma_state");
  ASSERT_EQ(j["channels"].size(), 7u);
  EXPECT_TRUE(j["gpu_ot"].contains("cycles_max"));
  EXPECT_TRUE(j["gpu_ot_cancels"].is_array());
  j = ask("cycles_to_next_event");
  for (const char* k : {"timers", "cdrom", "dma", "sio"}) EXPECT_TRUE(j[k].is_number_unsigned()) << k;
  j = ask("vblank_rate");
  // The standard depends on the machine's setup, so either name will do; the line count just has
  // to be above zero.
  EXPECT_TRUE(j["video_standard"] == "PAL" || j["video_standard"] == "NTSC");
  EXPECT_GT(j["lines_per_frame"].get<unsigned>(), 0u);
  // The CD-ROM DMA history without records.
  j = ask("dma_cdrom_history");
  EXPECT_EQ(j["emitted"], 0);
}

// Sector history: the newest first, 9,000 records of which the ring holds
// 8,192; the lba filter reads its text as hexadecimal, so a bare 16 (which
// the extractor hands over as 0x10) and a quoted "16" (0x16) differ.
TEST_F(DeviceCommands, SectorHistoryWindowAndTheLbaFilter) {
  psx_cdrom_sector_history_clear();
  uint8_t bytes[128] = {0xAB, 0x01};
  // The LBAs repeat from 0 to 39, so both 16 and 22, the two readings of the filter below, occur
  // in the history.
  for (int i = 0; i < 9000; ++i) cdrom::note_sector(i % 40, 2048, true, false, 0, bytes);
  json j = ask("cdrom_sector_history", "\"count\":8192");
  EXPECT_EQ(j["total"], 9000);
  // 9000 - 8192 = 808 records have been overwritten. The list runs downwards, from 8999 to 808,
  // the opposite of the DMA trace.
  EXPECT_EQ(j["oldest"], 808);
  ASSERT_EQ(j["emitted"], 8192);
  EXPECT_EQ(j["entries"].front()["seq"], 8999);
  EXPECT_EQ(j["entries"].back()["seq"], 808);
  // The 128 stored bytes print as 256 lower-case digits, starting with the two bytes set above.
  EXPECT_EQ(j["entries"].front()["hex"].get<std::string>().substr(0, 4), "ab01");
  EXPECT_EQ(j["entries"].front()["hex"].get<std::string>().size(), 256u);

  j = ask("cdrom_sector_history", "\"count\":3,\"lba\":16");
  ASSERT_EQ(j["emitted"], 3);
  for (const json& e : j["entries"]) EXPECT_EQ(e["lba"], 16);
  j = ask("cdrom_sector_history", "\"count\":3,\"lba\":\"16\"");
  ASSERT_EQ(j["emitted"], 3);
  for (const json& e : j["entries"]) EXPECT_EQ(e["lba"], 22);

  EXPECT_EQ(ask("cdrom_sector_history_clear")["ok"], true);
  j = ask("cdrom_sector_history");
  EXPECT_EQ(j["total"], 0);
  EXPECT_TRUE(j["entries"].empty());
}

TEST_F(DeviceCommands, CdromStateDumpAndTrace) {
  json j = ask("cdrom_state");
  EXPECT_EQ(j["read_hold_cycles"], 0);
  EXPECT_EQ(j["read_hold_events"], 0);
  EXPECT_EQ(j["read_msf"].size(), 3u);
  EXPECT_TRUE(j["last_sector"].contains("have_raw"));
  // A negative offset is raised to 0 and a length that is too large is cut to what the sector
  // buffer offers. The exact size is not fixed here, so the text is compared with the reported
  // length.
  j = ask("cdrom_sector_dump", "\"offset\":-5,\"len\":5000");
  EXPECT_EQ(j["offset"], 0);
  EXPECT_EQ(j["hex"].get<std::string>().size(), 2 * j["len"].get<size_t>());

  psx_cdrom_trace_clear();
  // Thirty records numbered 0 to 29, each with its own number as value. The last ten are 20 to 29,
  // oldest first, and value 29 prints as 0x1D.
  for (int i = 0; i < 30; ++i) psx_cdrom_trace('W', 1, static_cast<uint32_t>(i), 1);
  j = ask("cdrom_trace_dump", "\"count\":10");
  ASSERT_EQ(j["emitted"], 10);
  EXPECT_EQ(j["entries"][0]["seq"], 20);
  EXPECT_EQ(j["entries"][9]["seq"], 29);
  EXPECT_EQ(j["entries"][9]["kind"], "write");
  EXPECT_EQ(j["entries"][9]["val"], "0x0000001D");
  // The state's "seq" counts the trace records and falls back to 0 when the trace is cleared. The
  // state request adds no record of its own.
  EXPECT_EQ(ask("cdrom_state")["seq"], 30);
  ask("cdrom_trace_clear");
  EXPECT_EQ(ask("cdrom_state")["seq"], 0);
}

TEST_F(DeviceCommands, DiscSelectionAndLoadingAids) {
  // A null list of no discs removes the roster, and a selection then has nothing to choose from.
  psx_cdrom_set_disc_roster(nullptr, 0, 0);
  json j = ask("disc_select", "\"n\":1");
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["error"], "no multi-disc roster registered");

  const char* one[] = {TW_DEMO_CUE};
  psx_cdrom_set_disc_roster(one, 1, 1);
  // Discs are counted from 1, so 2 is past a roster of one. The refusal returns the roster, which
  // lets the caller see what can be selected.
  j = ask("disc_select", "\"n\":2");
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["count"], 1);
  ASSERT_EQ(j["discs"].size(), 1u);
  EXPECT_EQ(j["discs"][0], TW_DEMO_CUE);
  // Number 0 changes nothing and reports the current disc, while 1 selects it and adds the track
  // count of the disc image.
  j = ask("disc_select", "\"n\":0");
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["selected"], 1);
  j = ask("disc_select", "\"n\":1");
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["selected"], 1);
  EXPECT_GT(j["tracks"].get<int>(), 0);
  // The list is a local array, so the roster is dropped before the test ends.
  psx_cdrom_set_disc_roster(nullptr, 0, 0);

  const int before = ask("cdrom_instant_rate")["instant_max_per_frame"];
  // A negative rate is ignored and the old one reported; a rate that is too high is cut to 4096.
  EXPECT_EQ(ask("cdrom_instant_rate", "\"n\":-3")["instant_max_per_frame"], before);
  EXPECT_EQ(ask("cdrom_instant_rate", "\"n\":10000")["instant_max_per_frame"], 4096);
  EXPECT_EQ(ask("cd_overwrite")["overwrites"], 0);
  EXPECT_TRUE(ask("cdrom_bursts")["bursts"].is_array());
  EXPECT_EQ(ask("cdrom_timing", "\"reset\":2")["ok"], true);
  EXPECT_TRUE(ask("load_transitions", "\"count\":0")["edges"].is_array());
  // Turbo loads and the audio sink: 0 and 1 switch, other values only report.
  j = ask("turbo_loads", "\"n\":1");
  EXPECT_EQ(j["enabled"], 1);
  // The switch is on, but no game has started. The reply keeps the two apart, just as the audio
  // sink below is enabled without being active.
  EXPECT_EQ(j["game_started"], 0);
  EXPECT_TRUE(j["turbo_frames"].is_number());
  EXPECT_EQ(ask("turbo_loads", "\"n\":7")["enabled"], 1);
  EXPECT_EQ(ask("turbo_loads", "\"n\":0")["enabled"], 0);
  j = ask("turbo_audio_sink", "\"n\":1");
  EXPECT_EQ(j["enabled"], 1);
  EXPECT_EQ(j["active"], 0);
  EXPECT_TRUE(j["discarded_spu_frames"].is_number());
  EXPECT_EQ(ask("turbo_audio_sink", "\"n\":-1")["enabled"], 1);
  EXPECT_EQ(ask("turbo_audio_sink", "\"n\":0")["enabled"], 0);
  j = ask("cd_read_log", "\"max_entries\":0");
  EXPECT_TRUE(j["entries"].empty());
  EXPECT_TRUE(j["total"].is_number());
}

TEST_F(DeviceCommands, CardBufferDumpAndCardStatus) {
  const fs::path folder = fs::temp_directory_path() / ("tw_devcmd_cards_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  // A tab inside the file name checks the escaping: left raw, it would make the reply invalid
  // JSON, and the path in mc_status has to come back identical after parsing.
  const std::string tabbed = (folder / "card\tone.mcd").string();
  PsxMemcardOptions options{};
  options.path[0] = tabbed.c_str();
  options.enabled[0] = 1;
  // The second slot stays disabled, so it serves as the empty slot in the checks below.
  options.enabled[1] = 0;
  psx_memcard_open(folder.string().c_str(), &options);

  struct Case {
    const char* members;
    const char* error;
  } refusals[] = {
      {"\"slot\":2", "bad slot"},
      {"\"slot\":-1", "bad slot"},
      {"\"offset\":-1", "bad offset"},
      {"\"offset\":131073", "bad offset"},
      {"\"len\":0", "bad len"},
      {"\"slot\":1", "slot empty or read failed"},
      {"\"offset\":131072", "slot empty or read failed"},
  };
  for (const Case& c : refusals) {
    const json j = ask("card_buffer_dump", c.members);
    EXPECT_EQ(j["ok"], false) << c.members;
    EXPECT_EQ(j["error"], c.error) << c.members;
  }
  // The default length is cut at the card's end: 131072 - 131000 = 72 bytes, or 144 digits.
  json j = ask("card_buffer_dump", "\"offset\":131000");
  EXPECT_EQ(j["len"], 72);
  EXPECT_EQ(j["hex"].get<std::string>().size(), 144u);
  j = ask("card_buffer_dump", "\"len\":4");
  // The bytes 4D 43 are "MC", the mark at the start of a formatted card, so opening a path without
  // a file has produced a formatted card.
  EXPECT_EQ(j["hex"].get<std::string>().substr(0, 4), "4d43");

  j = ask("mc_status");
  EXPECT_EQ(j["slot0"]["present"], true);
  EXPECT_EQ(j["slot0"]["magic"], "MC");
  EXPECT_EQ(j["slot0"]["magic_hex"], "4D43");
  EXPECT_EQ(j["slot0"]["path"], tabbed);
  EXPECT_EQ(j["slot1"]["present"], false);
  EXPECT_EQ(j["slot1"]["magic"], "??");
  EXPECT_EQ(j["slot1"]["magic_hex"], "0000");
  // The cards are closed before their folder is removed.
  psx_memcard_open(nullptr, nullptr);
  fs::remove_all(folder);
}

TEST_F(DeviceCommands, SerialPortCommandsAndTheEmptyTraces) {
  json j = ask("sio_state");
  // Six characters are "0x" and four digits, since this status is printed as 16 bits.
  EXPECT_EQ(j["sio_stat"].get<std::string>().size(), 6u);
  j = ask("sio_burst_stats");
  EXPECT_EQ(j["calls"], 0);
  EXPECT_EQ(j["last_break_reason"], "n/a");
  j = ask("pace_state");
  EXPECT_EQ(j["sio_model"], "cycle_paced");
  EXPECT_EQ(j["sio_quantum_cycles"], 64);
  j = ask("sio_arm_audit");
  EXPECT_TRUE(j["by_device"].contains("card") && j["by_device"].contains("pad") && j["by_device"].contains("none"));
  for (const char* cmd : {"chain_trace", "sio_pc_trace", "sio_ctrl_reg_trace"}) {
    j = ask(cmd);
    EXPECT_EQ(j["total"], 0) << cmd;
    EXPECT_TRUE(j["entries"].empty()) << cmd;
  }
  for (const char* cmd : {"sio_pc_window", "sio_ctrl_reg_window"}) {
    EXPECT_EQ(ask(cmd)["error"], "missing byte_seq") << cmd;
    // The window commands need a centre. Given one that was never recorded, they still answer and
    // repeat the number.
    EXPECT_EQ(ask(cmd, "\"byte_seq\":5")["byte_seq"], 5) << cmd;
  }
  EXPECT_EQ(ask("sio_trace_window")["error"], "missing seq");
  // Other tests may have moved bytes over the port, so the expected total is read from the ring
  // itself, and the number of entries is the smaller of that total and the 3 asked for.
  uint64_t total = 0;
  psx_sio_trace_ring(&total);
  j = ask("sio_trace", "\"count\":3");
  EXPECT_EQ(j["total"], total);
  EXPECT_EQ(j["entries"].size(), std::min<uint64_t>(total, 3));
}

TEST_F(DeviceCommands, SpuEventsWindowRamAndAudio) {
  psx_spu_init();
  psx_spu_events_clear();
  json j = ask("spu_events");
  EXPECT_EQ(j["total"], 0);
  EXPECT_EQ(j["count"], 0);
  EXPECT_TRUE(j["events"].empty());

  // A first event of kind 0 takes sequence number 0; the loop adds 4999 more that alternate
  // between kinds 1 and 2. The last, i = 4999, is odd and so of kind 2, printed as KEYOFF.
  spu_detail::spu_event_push(0, 3, 0x1000);
  for (int i = 1; i < 5000; ++i) spu_detail::spu_event_push(1 + i % 2, i % 24, 0x1000);
  j = ask("spu_events", "\"count\":4096");
  EXPECT_EQ(j["total"], 5000);
  ASSERT_EQ(j["count"], 4096);
  // The ring keeps 4096 events: 5000 - 4096 = 904 is the oldest held. Larger counts are cut to the
  // same 4096.
  EXPECT_EQ(j["events"].front()["seq"], 904);
  EXPECT_EQ(j["events"].back()["seq"], 4999);
  EXPECT_EQ(j["events"].back()["kind"], "KEYOFF");
  j = ask("spu_events", "\"count\":5000");
  EXPECT_EQ(j["count"], 4096);
  j = ask("spu_events", "\"count\":100000");
  EXPECT_EQ(j["count"], 4096);
  // The event of kind 0 was overwritten in the long run above, so it is pushed again alone to show
  // that a kind without a name prints as "?".
  psx_spu_events_clear();
  spu_detail::spu_event_push(0, 3, 0x1000);
  EXPECT_EQ(ask("spu_events")["events"][0]["kind"], "?");
  EXPECT_EQ(ask("spu_events_reset")["ok"], true);
  EXPECT_EQ(ask("spu_events")["total"], 0);

  // Sound RAM ends at 0x80000, so from 0x7FFF0 just 16 of the 64 bytes remain. A read starting at
  // the end itself succeeds with no bytes, and a length of 0 is raised to 1.
  j = ask("spu_ram", "\"addr\":\"0x7FFF0\",\"len\":64");
  EXPECT_EQ(j["addr"], "0x7FFF0");
  EXPECT_EQ(j["len"], 16);
  EXPECT_EQ(j["hex"].get<std::string>().size(), 32u);
  j = ask("spu_ram", "\"addr\":\"0x80000\"");
  EXPECT_EQ(j["len"], 0);
  EXPECT_EQ(j["hex"], "");
  EXPECT_EQ(ask("spu_ram", "\"len\":0")["len"], 1);

  j = ask("spu_voices");
  ASSERT_EQ(j["voices"].size(), 24u);
  EXPECT_EQ(j["voices"][23]["v"], 23);
  EXPECT_TRUE(ask("spu_status").contains("sweep_main"));
  j = ask("audio_stats");
  ASSERT_EQ(j["taps"].size(), 3u);
  EXPECT_EQ(j["taps"][1]["name"], "cd_in");
  EXPECT_TRUE(j["out"]["mode"] == "legacy-push" || j["out"]["mode"] == "bridge-pull");
  EXPECT_TRUE(ask("audio_events", "\"count\":5")["events"].is_array());

  // No sample history is kept, so no file is ever claimed as written.
  EXPECT_EQ(ask("audio_wav")["err"], "missing path");
  j = ask("audio_wav", "\"path\":\"tap.wav\"");
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["err"], "dump failed (bad tap/path or empty ring)");
  EXPECT_FALSE(fs::exists(debug_server_folder() / "tap.wav"));
  EXPECT_EQ(ask("audio_wav", "\"path\":\"../tap.wav\"")["ok"], false);
}

// The freeze check answers every key of its snapshot, in order, with hist
// last; the window is echoed after its clamp.
TEST_F(DeviceCommands, FreezeCheckKeysAndTheFreezeFrame) {
  static const char* const keys[] = {
      "id", "ok", "current_func", "last_store_pc", "total_checks", "dispatch_count", "in_exception",
      "post_exception_cooldown", "exception_entries", "exception_reentry_blocks", "sio_irq_pending",
      "sio_irq_countdown", "sio_stat", "sio_ctrl", "sio_card_active", "i_stat", "i_mask", "async_rfe_resume_pc",
      "dirty_safe_resume_pc", "async_rfe_set", "async_rfe_fire", "reach_dirty", "reach_traps", "reach_async",
      "dirty_ram_blocks", "dirty_ram_insns", "dirty_ram_aborts", "dirty_ram_guard_yields", "slice_fired",
      "slice_irq_taken", "slice_block", "slice_first_pc", "slice_first_insn", "slice_committed", "slice_istat",
      "slice_imask", "slice_sr", "slice_entry_deliverable", "fn_entry_total", "sio_irq_total", "sio_byte_seq",
      "mc_max_state", "mc_aborts", "mc_read_done", "tx_writes", "psx_cycle_count", "frame_count", "paused",
      "step_count", "run_to", "client_connected", "window", "recent_func_min", "recent_func_max", "recent_total",
      "pczero_count", "pczero_addr", "pczero_ra", "pczero_in_exc", "pczero_async_rfe", "pczero_dirty_safe",
      "nestgate_depth", "nestgate_rfepend", "nestgate_escreason", "nestgate_iec", "hist"};
  host_frame_number = 500;
  const json j = json::parse(ask_text("freeze_check", "\"window\":100000"), nullptr, true, false);
  using ordered = nlohmann::ordered_json;
  // ordered_json keeps the members in the order they arrive, which plain json does not, so the key
  // sequence can be compared as a list.
  const ordered o = ordered::parse(ask_text("freeze_check", "\"window\":100000"));
  std::vector<std::string> got;
  for (auto it = o.begin(); it != o.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, std::vector<std::string>(std::begin(keys), std::end(keys)));
  EXPECT_EQ(got.size(), 2u + 63u + 1u);
  // The requested 100000 is cut to 65536, and a request for 0 becomes 1.
  EXPECT_EQ(j["window"], 65536);
  EXPECT_EQ(j["frame_count"], 500);
  EXPECT_TRUE(j["hist"].empty());
  EXPECT_EQ(ask("freeze_check", "\"window\":0")["window"], 1);

  // Frame 0 means no freeze is set, so nothing counts as frozen although the current frame, 500,
  // is past it.
  ask("capture_freeze", "\"frame\":0");
  json f = ask("capture_freeze");  // without a frame it only reports
  EXPECT_EQ(f["freeze_frame"], 0);
  EXPECT_EQ(f["frozen"], 0);
  // A freeze frame counts as reached once the current frame is at or beyond it: 499 is frozen at
  // frame 500, while 501 still lies ahead.
  f = ask("capture_freeze", "\"frame\":499");
  EXPECT_EQ(f["freeze_frame"], 499);
  EXPECT_EQ(f["cur_frame"], 500);
  EXPECT_EQ(f["frozen"], 1);
  EXPECT_EQ(ask("capture_freeze", "\"frame\":501")["frozen"], 0);

  EXPECT_TRUE(ask("dma_hold_stats").contains("exc_host_us"));
  EXPECT_TRUE(ask("dma_hold_ring")["entries"].is_array());
  EXPECT_TRUE(ask("sp_ring")["entries"].is_array());
  EXPECT_TRUE(ask("disp_ring")["entries"].is_array());
  for (const char* cmd : {"d44_ring", "irqctx_ring", "irq_exc_stats"}) EXPECT_EQ(ask(cmd)["ok"], true) << cmd;
}

// CD-ROM DMA transfers of an empty sector (the source reports no words), each
// opening and closing one history record through the real channel 3 start.
uint32_t no_words() { return 0; }
int never() { return 0; }
// The LBA that the empty source reports for its sector.
int32_t lba_16() { return 16; }

TEST_F(DeviceCommands, CdromDmaHistoryShowsTheOldestHeldOrTheNewest) {
  psx_dma_reset();
  psx_dma_cdrom_history_clear();
  static const PsxDmaCdromSource empty{never, no_words, no_words, lba_16, no_words, never};
  psx_dma_set_cdrom_source(&empty);
  // Bit 15 is channel 3's enable bit in DPCR; without it the start written below would not run a
  // transfer.
  psx_dma_write_reg32(0x1F8010F0, 0x00008000);  // DPCR: channel 3 enabled
  host_frame_number = 100;
  for (int i = 0; i < 10000; ++i) {
    // The first 5000 records, 0 to 4999, belong to frame 100 and the rest to frame 101, which
    // gives the frame filter a clear border.
    if (i == 5000) host_frame_number = 101;
    // Address, block control, then channel control. The last write sets the start and trigger bits
    // and begins the transfer, so the other two registers must be in place before it.
    psx_dma_write_reg32(0x1F8010B0, 0x00010000);
    psx_dma_write_reg32(0x1F8010B4, 0);
    psx_dma_write_reg32(0x1F8010B8, 0x11000000);
  }
  psx_dma_set_cdrom_source(nullptr);
  json j = ask("dma_cdrom_history", "\"count\":8192");
  ASSERT_EQ(j["total"], 10000);
  // 10000 - 8192 = 1808 records have been overwritten. Without "newest" the list begins at the
  // oldest record held; with it the last ten are given, still in rising order.
  EXPECT_EQ(j["oldest"], 1808);
  EXPECT_EQ(j["entries"].front()["seq"], 1808);
  EXPECT_EQ(j["entries"].front()["completed"], 1);
  j = ask("dma_cdrom_history", "\"newest\":1,\"count\":10");
  ASSERT_EQ(j["emitted"], 10);
  EXPECT_EQ(j["entries"].front()["seq"], 9990);
  EXPECT_EQ(j["entries"].back()["seq"], 9999);
  j = ask("dma_cdrom_history", "\"count\":8192,\"frame_lo\":100,\"frame_hi\":100");
  // Of frame 100's records, 0 to 1807 are gone, so 5000 - 1808 = 3192 remain.
  EXPECT_EQ(j["emitted"], 5000 - 1808);
  for (const json& e : j["entries"]) ASSERT_EQ(e["frame_start"], 100);
  psx_dma_cdrom_history_clear();
  psx_dma_reset();
}

// Sectors landing in guest RAM through the host block path are logged with
// their LBA; the window and the lba bounds pick them out.
TEST_F(DeviceCommands, ReadLogFiltersBySector) {
  // The block writes need guest RAM, so memory is set up first.
  psx_mem_init(TW_BOOTROM);
  uint8_t sector[2048] = {};
  // The log is not cleared here, so the totals are checked against the count from before the
  // writes.
  const uint32_t before = psx_dma_xfer_log_count();
  for (int32_t lba : {15, 16, 17, 16})
    ASSERT_TRUE(psx_dma_host_block_write(0x00100000, sector, sizeof sector, lba));
  json j = ask("cd_read_log", "\"tail\":4,\"lba_lo\":16,\"lba_hi\":16");
  EXPECT_EQ(j["total"], before + 4);
  // The count is the size of the window taken from the log, before filtering: four records looked
  // at, of which the two with LBA 16 are listed. Both bounds are inclusive, so equal ones select a
  // single sector.
  EXPECT_EQ(j["count"], 4);
  ASSERT_EQ(j["entries"].size(), 2u);
  for (const json& e : j["entries"]) {
    EXPECT_EQ(e["lba"], 16);
    EXPECT_EQ(e["dest"], "0x00100000");
    EXPECT_EQ(e["size"], 2048);
  }
  j = ask("cd_read_log", "\"tail\":4,\"max_entries\":0");
  EXPECT_EQ(j["count"], 4);
  EXPECT_TRUE(j["entries"].empty());
  // A negative tail means the whole log that is still held, which is the total or 65536, whichever
  // is smaller.
  EXPECT_EQ(ask("cd_read_log", "\"tail\":-1")["count"], std::min<uint32_t>(before + 4, 65536));
}

}  // namespace
