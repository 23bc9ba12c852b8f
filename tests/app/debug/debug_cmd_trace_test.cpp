// The debug commands over guest threads, dirty-RAM execution, the function
// trace and BIOS calls, the memory card and its interrupts, the memory
// watches and the probes, run in process (debug_server_invoke) over a
// powered bus whose records come from the core's and devices' own paths.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "app/debug/debug_commands.h"
#include "bus/bus.h"
#include "core/dirty_logs.h"
#include "core/dispatch.h"
#include "core/dispatch_miss.h"
#include "core/exc.h"
#include "diag/debug_server.h"
#include "diag/debug_server_internal.h"
#include "diag/debug_tables.h"
#include "diag/debug_trace.h"
#include "diag/diag.h"
#include "bus/memcard.h"
#include "bus/sio_diag.h"
#include "support/guest_harness.h"
#include "../../bus/sio_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Builds a one-line JSON request with the fixed id 9 and runs it through debug_server_invoke, so a
// test sees the reply a client would get without opening a socket. `members` is raw JSON text
// spliced in after the command name, so the caller writes its own quotes and escapes. Parsing runs
// with exceptions off: a malformed reply becomes a discarded value, and the check here prints it
// with the command's name.
json ask(const std::string& cmd, const std::string& members = "") {
  const std::string line = "{\"id\":9,\"cmd\":\"" + cmd + "\"" + (members.empty() ? "" : "," + members) + "}";
  const std::string reply = debug_server_invoke(line.c_str());
  json j = json::parse(reply, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << cmd << ": " << reply;
  return j;
}

// Reads the file as binary, so line ends arrive unchanged. A file that can't be opened gives an
// empty string, which still differs from the "[]\n" that an empty log writes.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The powered bus and the guest run are made once and shared by the tests of the suite, while the
// folder is made anew for each test. Registers, rings and counters that SetUp does not reset carry
// over from one test to the next. A test therefore either resets what it uses or compares against
// a total it read first.
class TraceCommands : public testing::Test {
 protected:
  // The command table has to be filled before the first request. The power-on result is only
  // stored here, and SetUp turns a failure into a failed test instead of letting the test run on a
  // dead bus.
  static void SetUpTestSuite() {
    app_debug_register_commands();
    powered_ = tw_test::power_on_bus();
    run_ = new tw_test::GuestRun;
  }
  // The process id and the test name in the folder's name keep parallel runs apart.
  // debug_tables_reset brings back the preset ranges and the unarmed rings that later tests count
  // on, and the processor context is attached again because EventBlocksReadLive detaches it.
  void SetUp() override {
    ASSERT_TRUE(powered_);
    folder_ = fs::temp_directory_path() /
              ("tw_trace_cmd_" + std::to_string(::getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
    debug_server_set_folder(folder_);
    debug_tables_reset();
    trace_attach_cpu_context(&run_->ctx);
  }
  void TearDown() override { fs::remove_all(folder_); }
  static inline bool powered_ = false;
  static inline tw_test::GuestRun* run_ = nullptr;
  fs::path folder_;
};

// Makes 300 context switches, more than the ring holds, and checks which of them stay and how the
// count member cuts the list. Even steps save and odd steps restore, so the records form pairs.
TEST_F(TraceCommands, ThreadContextRingKeepsTheNewest256) {
  psx_thread_ctx_reset();
  json j = ask("thread_ctx_ring");
  EXPECT_EQ(j["total"], 0);
  EXPECT_EQ(j["available"], 0);
  EXPECT_TRUE(j["entries"].empty());

  PsxCpuContext& ctx = run_->ctx;
  for (uint32_t i = 0; i < 300; ++i) {
    // Stack pointer and return address change at each step, so a record can be tied to the step
    // that made it. Step 298 has sp 0x801FF000 - 16 * 298 = 0x801FDD60.
    ctx.gpr[PSX_REG_SP] = 0x801FF000u - 16 * i;
    ctx.gpr[PSX_REG_RA] = 0x80010000u + 4 * i;
    // Halving i first gives a save and the restore after it the same block, and successive pairs
    // alternate between two blocks. For 298 and 299, i / 2 is 149, which is odd, so both use
    // 0x800080C0. Without the pairing, the restore would not return the pc saved one step earlier.
    const uint32_t tcb = 0x80008000u + 0xC0 * ((i / 2) % 2);
    if (i % 2 == 0)
      save_context_to_tcb(&ctx, tcb, 0x80020000u + i);
    else
      ASSERT_EQ(restore_context_from_tcb(&ctx, tcb), 0x80020000u + i - 1);
  }
  j = ask("thread_ctx_ring");
  EXPECT_EQ(j["total"], 300);
  EXPECT_EQ(j["available"], 256);
  ASSERT_EQ(j["entries"].size(), 64u);
  // Without a count the reply lists the newest 64 records, oldest first: 300 - 64 = 236 up to 299.
  // Entry 62 is then save 298 and entry 63 is restore 299.
  EXPECT_EQ(j["entries"].front()["seq"], 236);
  EXPECT_EQ(j["entries"].back()["seq"], 299);
  // Save 298 wrote its resume pc into the block that restore 299 read back.
  const json& save = j["entries"][62];
  EXPECT_EQ(save["op"], "save");
  EXPECT_EQ(save["resume_pc"], "0x8002012A");
  EXPECT_EQ(save["tcb"], "0x800080C0");
  EXPECT_EQ(save["sp"], "0x801FDD60");
  const json& restore = j["entries"][63];
  EXPECT_EQ(restore["op"], "restore");
  EXPECT_EQ(restore["tcb"], "0x800080C0");
  EXPECT_EQ(restore["resume_pc"], "0x8002012A");

  // A count above the ring's size is cut to the 256 records still held, so the list starts at 300
  // - 256 = 44.
  j = ask("thread_ctx_ring", "\"count\":1000");
  ASSERT_EQ(j["entries"].size(), 256u);
  EXPECT_EQ(j["entries"].front()["seq"], 44);
  EXPECT_EQ(j["entries"].back()["seq"], 299);
  // Zero is a valid count for this command and gives an empty list with the totals intact.
  // fntrace_dump and imask_trace raise a zero count to one instead.
  j = ask("thread_ctx_ring", "\"count\":0");
  EXPECT_EQ(j["total"], 300);
  EXPECT_EQ(j["available"], 256);
  EXPECT_TRUE(j["entries"].empty());
}

// The trace families without a ring answer as empty ones.
TEST_F(TraceCommands, TracesWithoutARingAnswerEmpty) {
  // A negative byte_seq gets the same refusal as a missing one, so a caller can't tell the two
  // apart from the reply.
  EXPECT_EQ(ask("restore_trace_window")["error"], "missing byte_seq");
  EXPECT_EQ(ask("restore_trace_window", "\"byte_seq\":-3")["error"], "missing byte_seq");
  json j = ask("restore_trace_window", "\"byte_seq\":12");
  EXPECT_EQ(j["byte_seq"], 12);
  EXPECT_EQ(j["emitted"], 0);
  j = ask("sreg_trace_stats");
  EXPECT_EQ(j["capacity"], 262144);
  EXPECT_EQ(j["total"], 0);
  j = ask("thread_trace", "\"tcb\":\"0x80008000\",\"count\":5");
  EXPECT_EQ(j["oldest_seq"], 0);
  EXPECT_TRUE(j["entries"].empty());
  EXPECT_EQ(ask("sreg_trace_find")["found"], false);
  for (const char* c : {"restore_trace", "probe_trace", "sreg_trace_dump"}) {
    j = ask(c);
    EXPECT_EQ(j["ok"], true) << c;
    EXPECT_TRUE(j["entries"].empty()) << c;
  }
  for (const char* c : {"restore_trace_clear", "thread_trace_clear", "sreg_trace_clear", "probe_clear"})
    EXPECT_EQ(ask(c)["ok"], true) << c;
}

// Every command that writes a file the request names keeps it inside the
// diagnostics folder: parent steps, absolute paths and links planted in the
// folder (a dangling one would create its target outside) are refused and
// nothing appears outside; a plain name is written.
TEST_F(TraceCommands, FilePathsStayInsideTheDiagnosticsFolder) {
  // The suffix is added to the string rather than joined as a path, which makes this a sibling of
  // the diagnostics folder and not a child. The links and the absolute path below lead to it.
  const fs::path outside = folder_.string() + "_outside";
  fs::create_directories(outside);
  fs::create_symlink(outside / "dangling.out", folder_ / "dangling.out");
  fs::create_symlink(outside, folder_ / "out");
  // Four ways out: a parent step, an absolute path, a link as the last component and a link as a
  // directory. The last two look like plain relative names, so a check of the text alone would let
  // them through.
  const std::string escapes[] = {"../escape.out", (outside / "abs.out").string(), "dangling.out", "out/x.out"};
  for (const char* cmd : {"gcp_ring", "dirty_insn_dump_file", "event_ring_dump"}) {
    for (const std::string& path : escapes) {
      const json j = ask(cmd, "\"path\":\"" + path + "\"");
      EXPECT_EQ(j["ok"], false) << cmd << " " << path;
      EXPECT_EQ(j["error"], "path must be relative to the diagnostics folder") << cmd << " " << path;
    }
    // The same command must accept a plain name, which shows that the refusals above came from the
    // path and not from a command that fails in general.
    EXPECT_EQ(ask(cmd, "\"path\":\"fine.out\"")["ok"], true) << cmd;
    // symlink_status does not follow links, so this holds only if the name itself is a regular
    // file. The file is removed afterwards so that the next command has to create its own.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder_ / "fine.out"))) << cmd;
    fs::remove(folder_ / "fine.out");
  }
  // An empty folder covers the absolute path, the target of the dangling link and the file behind
  // the directory link at once. The parent step would land beside the folder, so it has its own
  // check.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(folder_.parent_path() / "escape.out"));
  fs::remove_all(outside);
}

TEST_F(TraceCommands, DirtyLogDumpFiles) {
  // The logs belong to the process and not to the fixture, so records from an earlier test would
  // otherwise show up in the empty lists expected here.
  psx_dirty_logs_reset();
  // No record: the file holds the empty list.
  json j = ask("dirty_insn_dump_file");
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["file"], "dirty_insn_log.json");
  EXPECT_EQ(j["entries"], 0);
  EXPECT_EQ(slurp(folder_ / "dirty_insn_log.json"), "[]\n");
  j = ask("dirty_block_dump_file", "\"path\":\"blocks.json\"");
  EXPECT_EQ(j["entries"], 0);
  EXPECT_EQ(slurp(folder_ / "blocks.json"), "[]\n");

  // A folder that does not exist, a full device, and a path outside.
  j = ask("dirty_insn_dump_file", "\"path\":\"no/such/dir/x.json\"");
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["error"], "open failed");
  EXPECT_EQ(j["reason"], "No such file or directory");
  {
    // A file size limit of one byte: the open succeeds, the write does not.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the file size limit raises SIGXFSZ, whose default action ends the process. With
    // the signal ignored, the write fails with EFBIG instead, which is the "File too large" reason
    // checked below.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = saved;
    // Only the soft limit is lowered, because a process without privileges may raise that one
    // again up to the unchanged hard limit. Even the empty list "[]\n" needs three bytes, so one
    // byte is enough to make the write fail.
    tiny.rlim_cur = 1;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    j = ask("dirty_insn_dump_file", "\"path\":\"big.json\"");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // The handler goes back after the limit. In the other order, a write between the two calls
    // could end the process. The checks also wait until here, because a failure message sent to a
    // redirected output file would run into the same limit.
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["error"], "write failed");
    EXPECT_EQ(j["reason"], "File too large");
  }
  EXPECT_EQ(ask("dirty_insn_dump_file", "\"path\":\"../x.json\"")["ok"], false);
  EXPECT_FALSE(fs::exists(folder_.parent_path() / "x.json"));

  // With a record the file and the log command show it.
  PsxDirtyInsnRecord r{};
  // The record is made to fall to both filters below: s0 is the same before and after, so
  // changed_only drops it, and its pc lies four bytes under the pc_lo of 0x80050014.
  r.pc = 0x80050010;
  r.before_s0 = 1;
  r.after_s0 = 1;
  psx_dispatch_log_dirty_insn(&r);
  j = ask("dirty_insn_dump_file");
  EXPECT_EQ(j["entries"], 1);
  const json file = json::parse(slurp(folder_ / "dirty_insn_log.json"));
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0]["pc"], "0x80050010");
  // The file and the log command format a record differently: k0 is left out of the file but
  // appears in the command's reply, even when it is zero.
  EXPECT_FALSE(file[0].contains("k0"));
  j = ask("dirty_insn_log");
  EXPECT_EQ(j["total"], 1);
  EXPECT_EQ(j["available"], 1);
  EXPECT_EQ(j["emitted"], 1);
  EXPECT_EQ(j["entries"][0]["k0"], "0x00000000");
  EXPECT_EQ(ask("dirty_insn_log", "\"changed_only\":1")["emitted"], 0);
  EXPECT_EQ(ask("dirty_insn_log", "\"pc_lo\":\"80050014\"")["emitted"], 0);
  j = ask("dirty_block_log");
  EXPECT_EQ(j["total"], 0);
  // Without a target_hi the upper bound is the highest address, so the zero emitted below comes
  // from an empty log and not from a filter.
  EXPECT_EQ(j["target_hi"], "0xFFFFFFFF");
  EXPECT_EQ(j["emitted"], 0);
  psx_dirty_logs_reset();
}

TEST_F(TraceCommands, DirtyRamStatsCountTheDispatchedEntries) {
  // 25 entry points of "jr ra; nop" in RAM, each dispatched once, returning
  // to a stop address.
  PsxCpuContext& ctx = run_->ctx;
  // The entry points stand 16 bytes apart, from 0x80050000 to 0x80050000 + 16 * 24 = 0x80050180,
  // so each gets a row of its own in the per-pc statistics.
  for (uint32_t i = 0; i < 25; ++i) {
    psx_bus_write32(0x80050000u + 16 * i, 0x03E00008u);
    psx_bus_write32(0x80050004u + 16 * i, 0);
  }
  // The block counter runs on across tests, so the check below uses the difference from this
  // reading.
  const uint64_t blocks = psx_dispatch_counters().blocks;
  for (uint32_t i = 0; i < 25; ++i) {
    // The return address equals the stop address handed to psx_dispatch, so the "jr ra" leads
    // straight to the stop and ends the run after one block. The same value comes back as ext_ra
    // in the statistics.
    ctx.gpr[PSX_REG_RA] = 0x80060000u;
    ASSERT_TRUE(psx_dispatch(&ctx, 0x80050000u + 16 * i, 0x80060000u));
  }
  // The window covers the 25 entry points. Skipping is counted after matching: 25 match, 10 are
  // skipped and 15 are listed.
  json j = ask("dirty_ram_stats", "\"lo\":\"80050000\",\"hi\":\"80050400\",\"skip\":10");
  EXPECT_EQ(j["blocks_run"], blocks + 25);
  EXPECT_EQ(j["per_pc_matching"], 25);
  EXPECT_EQ(j["per_pc_skipped"], 10);
  ASSERT_EQ(j["per_pc_emitted"], 15);
  ASSERT_EQ(j["per_pc"].size(), 15u);
  EXPECT_EQ(j["per_pc"][0]["hits"], 1);
  EXPECT_EQ(j["per_pc"][0]["ext_ra"], "0x80060000");
  // The bounds are compared physical: a window above the code matches none.
  EXPECT_EQ(ask("dirty_ram_stats", "\"lo\":\"80050190\",\"hi\":\"A0060000\"")["per_pc_matching"], 0);
  EXPECT_GE(j["dirty_bitmap_words"].size(), 1u);
  EXPECT_EQ(j["text_modified_bitmap_words"].size(), j["dirty_bitmap_words"].size());

  j = ask("dirty_ram_unsupported");
  EXPECT_EQ(j["ok"], true);
  EXPECT_TRUE(j["reason"].is_string());
}

TEST_F(TraceCommands, FunctionTraceArming) {
  // Starts from an empty list, so the armed counts in the replies are absolute.
  ask("fntrace_arm_clear");
  EXPECT_EQ(ask("fntrace_arm")["error"], "missing target");
  json j = ask("fntrace_arm", "\"target\":\"80011000\"");
  EXPECT_EQ(j["target"], "0x80011000");
  EXPECT_EQ(j["armed"], 1);
  // Trace-all does not change the list.
  j = ask("fntrace_arm", "\"target\":\"ffffffff\"");
  EXPECT_EQ(j["target"], "0xFFFFFFFF");
  EXPECT_EQ(j["armed"], 1);
  // Target 0 clears: only id and ok.
  j = ask("fntrace_arm", "\"target\":0");
  EXPECT_EQ(j, json::parse("{\"id\":9,\"ok\":true}"));
  EXPECT_EQ(ask("fntrace_armed")["count"], 0);
  // Arms one target more than the table takes. The 33rd request leaves the count at 32, and the
  // last slot keeps the target of i = 31, which is 0x80020000 + 0x1F0 = 0x800201F0.
  for (uint32_t i = 0; i < 33; ++i) {
    char m[48];
    std::snprintf(m, sizeof m, "\"target\":\"%X\"", 0x80020000u + 16 * i);
    j = ask("fntrace_arm", m);
  }
  EXPECT_EQ(j["armed"], 32);
  j = ask("fntrace_armed");
  ASSERT_EQ(j["targets"].size(), 32u);
  EXPECT_EQ(j["targets"][31], "0x800201F0");
  EXPECT_EQ(ask("fntrace_arm_clear")["ok"], true);
  EXPECT_EQ(ask("fntrace_armed")["count"], 0);
}

// Enters ten functions 0x100 apart with their index in a0, then reads them back by count, by
// sequence window and by target window. The order of the list depends on the request: newest first
// by default, oldest first with a sequence window.
TEST_F(TraceCommands, FunctionTraceDump) {
  psx_dispatch_entry_reset();
  ask("fntrace_arm", "\"target\":\"ffffffff\"");
  PsxCpuContext& ctx = run_->ctx;
  ctx.gpr[PSX_REG_SP] = 0x801FFF00u;
  for (uint32_t i = 0; i < 10; ++i) {
    ctx.gpr[4] = i;
    psx_dispatch_on_function_entry(&ctx, 0x80030000u + 0x100 * i);
  }
  // The arming is cleared before the dumps are read. The records stay, and the later fntrace_clear
  // is what empties them.
  ask("fntrace_arm", "\"target\":0");
  json j = ask("fntrace_dump");
  EXPECT_EQ(j["total"], 10);
  ASSERT_EQ(j["emitted"], 10);
  EXPECT_EQ(j["entries"][0]["seq"], 9);  // newest first
  EXPECT_EQ(j["entries"][0]["a0"], "0x00000009");
  // Zero and negative counts are raised to one, so the reply still holds the newest record.
  EXPECT_EQ(ask("fntrace_dump", "\"count\":0")["emitted"], 1);
  EXPECT_EQ(ask("fntrace_dump", "\"count\":-4")["emitted"], 1);
  // The upper bound is cut to the total of 10 and is exclusive, so the window holds the records 4
  // to 9, six in all.
  j = ask("fntrace_dump", "\"seq_lo\":\"4\",\"seq_hi\":\"500\"");
  EXPECT_EQ(j["seq_lo"], 4);
  EXPECT_EQ(j["seq_hi"], 10);
  ASSERT_EQ(j["emitted"], 6);
  EXPECT_EQ(j["entries"][0]["seq"], 4);  // oldest first
  // The target's upper bound is exclusive too: 0x80030200 and 0x80030300 match, 0x80030400 does
  // not.
  j = ask("fntrace_dump", "\"target_lo\":\"80030200\",\"target_hi\":\"80030400\"");
  EXPECT_EQ(j["emitted"], 2);
  EXPECT_EQ(ask("fntrace_clear")["ok"], true);
  EXPECT_EQ(ask("fntrace_dump")["total"], 0);
  psx_dispatch_entry_reset();
}

TEST_F(TraceCommands, UnknownDispatchSummaryRebuilds) {
  // The total is a running count that other tests may already have raised, so the check below adds
  // to this reading.
  const uint64_t before = trace_unknown_dispatch_total();
  for (int i = 0; i < 3; ++i) trace_unknown_dispatch_push(0x80077000u, 0x77000u, 0, 0, 0);
  trace_unknown_dispatch_push(0x80078000u, 0x78000u, 0x80010000u, 1, 2);
  // The tail lists the newest two in order of arrival: the third push of 0x80077000, then the
  // single push of 0x80078000.
  json j = ask("unknown_dispatch_log", "\"tail\":2");
  EXPECT_EQ(j["total"], before + 4);
  ASSERT_EQ(j["entries"].size(), 2u);
  EXPECT_EQ(j["entries"][1]["phys"], "0x00078000");
  EXPECT_EQ(j["entries"][1]["ra"], "0x80010000");
  // Asking twice shows that the summary is counted afresh for each request. If the counts were
  // added to those of the request before, the second reply would differ.
  const json first = ask("unknown_dispatch_log")["summary"];
  const json second = ask("unknown_dispatch_log")["summary"];
  EXPECT_EQ(first, second);
  // The row has to exist and to count exactly three, so this address must not be pushed by other
  // tests in the same process.
  bool seen = false;
  for (const json& e : first)
    if (e["phys"] == "0x00077000") seen = e["count"] == 3;
  EXPECT_TRUE(seen);
}

TEST_F(TraceCommands, BiosAndTty) {
  // A null buffer of size zero asks for the running total alone. The console output of earlier
  // tests stays in that total, so the checks below are relative to it.
  const uint64_t total = [] {
    uint64_t n = 0;
    psx_bus_tty_dump(nullptr, 0, &n);
    return n;
  }();
  for (char c : std::string("hi\n")) psx_bus_tty_putc(c);
  // The three characters come back as hexadecimal bytes: 68 for h, 69 for i and 0a for the line
  // end.
  json j = ask("guest_tty_dump", "\"tail\":3");
  EXPECT_EQ(j["total"], total + 3);
  EXPECT_EQ(j["hex"], "68690a");
  j = ask("guest_tty_dump", "\"tail\":0");
  EXPECT_EQ(j["tail"], 0);
  EXPECT_EQ(j["hex"], "");
  EXPECT_EQ(j["total"], total + 3);

  j = ask("bios_info");
  EXPECT_EQ(j["ok"], true);
  // The expected flag is worked out from the two sums in the same reply, so the check holds
  // whichever boot image is loaded.
  EXPECT_EQ(j["match"], j["image_wordsum"] == j["loaded_wordsum"] ? 1 : 0);
  j = ask("hle_dump");
  EXPECT_TRUE(j.contains("backend"));
  EXPECT_TRUE(j.contains("boot_skip"));

  trace_bioscall_push(0xB0, 0x3D, 0xBFC01234u, 1, 2, 3, 4, 0x80010000u);
  trace_bioscall_push(0xB0, 0x3D, 0xBFC01234u, 1, 2, 3, 4, 0x80010000u);
  trace_bioscall_push(0xA0, 0x3C, 0xBFC01234u, 1, 2, 3, 4, 0x80010000u);
  // The index is given in decimal: 61 is 0x3D, so the two calls to table 0xB0 count together and
  // the 0xA0 call with index 0x3C stays out.
  j = ask("bioscall_dump", "\"index\":61");
  ASSERT_EQ(j["counts"].size(), 1u);
  EXPECT_EQ(j["counts"][0]["table"], "0x000000B0");
  EXPECT_EQ(j["counts"][0]["count"], 2);
  j = ask("bioscall_dump", "\"tail\":3,\"table\":\"0xA0\"");
  ASSERT_EQ(j["entries"].size(), 1u);
  EXPECT_EQ(j["entries"][0]["index"], 60);
}

void write_word(uint32_t address, uint32_t value) { psx_bus_write32(address, value); }

TEST_F(TraceCommands, EventBlocksReadLive) {
  // The word at 0x120 points to the event blocks and the one at 0x124 gives their size in bytes. A
  // block takes 28 bytes, so 20 bytes hold none and 56 bytes hold two.
  write_word(0x120, 0x80009000u);
  write_word(0x124, 20);
  json j = ask("evcb_snapshot");
  EXPECT_EQ(j["snapshot"]["entry_count"], 0);
  EXPECT_TRUE(j["snapshot"]["entries"].empty());
  write_word(0x124, 56);
  write_word(0x9000 + 28 + 16, 0x80045678u);  // block 1's handler
  j = ask("evcb_snapshot");
  // The sequence number is the largest 64-bit value and not a place in the ring, which is not
  // allocated at this point, as the evcb_walk_dump error below shows.
  EXPECT_EQ(j["snapshot"]["seq"], 18446744073709551615ull);
  ASSERT_EQ(j["snapshot"]["entries"].size(), 2u);
  EXPECT_EQ(j["snapshot"]["entries"][1]["fhandler"], "0x80045678");
  // Without an attached context the snapshot is refused, even though the blocks are still in RAM.
  // The next SetUp attaches the context again.
  trace_attach_cpu_context(nullptr);
  EXPECT_EQ(ask("evcb_snapshot")["error"], "no cpu ptr");

  EXPECT_EQ(ask("evcb_walk_dump")["error"], "evcb ring not allocated");
  debug_arm_after_threads();
  EXPECT_EQ(ask("evcb_walk_dump")["shown"], 0);
  EXPECT_EQ(ask("evcb_walk_stats")["ring_cap"], 4096);
}

TEST_F(TraceCommands, InterruptMaskChangesAndCardRings) {
  // Writing zero first gives a known starting mask, so the two writes after it are real changes
  // whatever an earlier test left behind.
  psx_bus_write32(0x1F801074u, 0x0);
  psx_bus_write32(0x1F801074u, 0x80);
  psx_bus_write32(0x1F801074u, 0x01);
  json j = ask("imask_trace", "\"count\":2");
  EXPECT_EQ(j["count"], 2);
  ASSERT_EQ(j["entries"].size(), 2u);
  EXPECT_EQ(j["entries"][0]["new"], "0x080");
  EXPECT_EQ(j["entries"][1]["b7c"], 1);
  EXPECT_EQ(ask("imask_trace", "\"count\":0")["count"], 1);
  // The flag marks the loss of bit 7, not its arrival. Going from 0x80 to 0x01 clears the bit and
  // is listed, while going from 0 to 0x80 sets it and is filtered out.
  j = ask("imask_trace", "\"count\":2,\"only_b7c\":1");
  EXPECT_EQ(j["entries"].size(), 1u);

  // A zero count stays zero for the handoffs, unlike imask_trace just above, which raises it to
  // one.
  EXPECT_EQ(ask("card_handoff", "\"count\":0")["count"], 0);
  j = ask("card_trace_dump", "\"addr_lo\":\"100\"");
  EXPECT_EQ(j["filtered"], 1);
  EXPECT_EQ(j["total"], 0);
  EXPECT_EQ(ask("sio_irq_window")["error"], "missing byte_seq");
  j = ask("sio_irq_window", "\"byte_seq\":3,\"before\":8");
  EXPECT_EQ(j["byte_seq"], 3);
  j = ask("card_txn_dump", "\"slot\":1");
  EXPECT_EQ(j["slot_filter"], 1);
  EXPECT_EQ(ask("card_read_summary")["cap"], 32);
  EXPECT_EQ(ask("card_data_writes")["ok"], true);
}

// Fills the eight slots in order, then frees one in the middle to show how slots are reused and
// what happens to a doubled address.
TEST_F(TraceCommands, WatchpointSlots) {
  EXPECT_EQ(ask("watch")["error"], "missing addr");
  for (uint32_t i = 0; i < 8; ++i) {
    char m[40];
    std::snprintf(m, sizeof m, "\"addr\":\"%X\"", 0x80001000u + i);
    EXPECT_EQ(ask("watch", m)["slot"], i);
  }
  EXPECT_EQ(ask("watch", "\"addr\":\"80002000\"")["error"], "all watchpoint slots full (max 8)");
  EXPECT_EQ(ask("unwatch", "\"addr\":\"80001003\"")["ok"], true);
  // The new watch takes the free slot 3, left by 0x80001003, although 0x80001000 is already held
  // in slot 0. Addresses are not compared when a watch is added.
  EXPECT_EQ(ask("watch", "\"addr\":\"80001000\"")["slot"], 3);  // the same address twice
  EXPECT_EQ(ask("unwatch", "\"addr\":\"80001000\"")["ok"], true);
  // Removing a doubled address frees its first slot and leaves the second active. A caller that
  // watched an address twice has to remove it twice.
  EXPECT_EQ(debug_trace_settings().watch[0].active, 0u);
  EXPECT_EQ(debug_trace_settings().watch[3].active, 1u);
  EXPECT_EQ(ask("unwatch", "\"addr\":\"80009999\"")["error"], "watchpoint not found");
}

TEST_F(TraceCommands, WriteTraceRangeTable) {
  // The preset table: removing slot 0 renumbers the 21 others.
  EXPECT_EQ(ask("wtrace_ranges")["count"], 22);
  EXPECT_EQ(ask("wtrace_disarm", "\"slot\":0")["ok"], true);
  json j = ask("wtrace_ranges");
  ASSERT_EQ(j["ranges"].size(), 21u);
  EXPECT_EQ(j["ranges"][0]["lo"], "0x00079DF0");
  EXPECT_EQ(j["ranges"][20]["slot"], 20);
  // After the removal the last valid slot is 20, so 21 is the first one past the end. A missing,
  // negative or non-numeric slot gets the same refusal.
  for (const char* bad : {"", "\"slot\":21", "\"slot\":-1", "\"slot\":\"x\""})
    EXPECT_EQ(ask("wtrace_disarm", bad)["error"], "invalid slot") << bad;

  EXPECT_EQ(ask("wtrace_disarm_all")["ok"], true);
  j = ask("wtrace_arm", "\"lo\":\"80020000\",\"hi\":\"80010000\"");  // hi below lo is kept
  EXPECT_EQ(j["lo"], "0x00020000");
  EXPECT_EQ(j["hi"], "0x00010000");
  EXPECT_EQ(ask("wtrace_add", "\"lo\":\"1\"")["error"], "missing hi");
  // The arm above took slot 0, so 63 additions fill slots 1 to 63 and the table then holds 64
  // ranges. Equal ranges are not merged.
  for (int i = 1; i < 64; ++i) j = ask("wtrace_add", "\"lo\":\"10\",\"hi\":\"20\"");
  EXPECT_EQ(j["slot"], 63);
  EXPECT_EQ(ask("wtrace_arm")["error"], "max ranges reached (8)");
  EXPECT_EQ(ask("wtrace_ranges")["ranges"].size(), 64u);

  // wtrace_range replaces the whole table. Both bounds become 0x00010000 once the segment bits are
  // gone, so the range is empty and the table ends up with none. The next request has a real
  // extent and leaves one range.
  j = ask("wtrace_range", "\"lo\":\"80010000\",\"hi\":\"10000\"");
  EXPECT_EQ(j["lo"], "0x00010000");
  EXPECT_EQ(ask("wtrace_stats")["ranges"], 0);
  ask("wtrace_range", "\"lo\":\"80010000\",\"hi\":\"80010100\"");
  EXPECT_EQ(ask("wtrace_stats")["ranges"], 1);
  EXPECT_EQ(ask("wtrace_boot_stats")["ranges"], 1);  // untouched
}

// Before the rings are armed each dump names its own missing trace, and afterwards the same
// commands answer with empty lists. The first half needs debug_tables_reset in SetUp to undo the
// arming done by EventBlocksReadLive.
TEST_F(TraceCommands, TraceDumpsNeedTheServerStart) {
  const char* dumps[][2] = {{"wtrace_dump", "trace not initialized"},
                            {"wtrace_boot_dump", "boot trace not initialized"},
                            {"wtrace_boot_summary", "boot trace not initialized"},
                            {"wtrace_all_dump", "wtrace_all not initialized"},
                            {"wtrace_trans_dump", "wtrace_trans not initialized"},
                            {"call_focus_dump", "call_focus not initialized"},
                            {"mmio_dump", "mmio trace not initialized"},
                            {"rtrace_dump", "rtrace not initialized"},
                            {"gp1_dump", "gp1 trace not initialized"}};
  for (const auto& d : dumps) EXPECT_EQ(ask(d[0])["error"], d[1]);
  debug_arm_after_threads();
  for (const auto& d : dumps) {
    const json j = ask(d[0], "\"count\":100000");
    EXPECT_EQ(j["ok"], true) << d[0];
    EXPECT_EQ(j["total"], 0) << d[0];
    EXPECT_TRUE(j["entries"].empty()) << d[0];
  }
  EXPECT_EQ(ask("wtrace_dump", "\"pc_lo\":\"80010000\"")["pc_lo"], "0x80010000");
  EXPECT_EQ(ask("wtrace_all_stats")["capacity"], 4194304);
  EXPECT_EQ(ask("call_focus_stats")["capacity"], 1048576);
  for (const char* c : {"wtrace_reset", "wtrace_clear", "wtrace_boot_reset", "wtrace_all_reset", "wtrace_trans_reset",
                        "call_focus_reset", "mmio_clear", "rtrace_clear"})
    EXPECT_EQ(ask(c)["ok"], true) << c;
}

TEST_F(TraceCommands, CycleWatchRecordsCallTargets) {
  EXPECT_EQ(ask("cyc_watch")["error"], "cyc_watch requires pc");
  // The number of hits is kept between 1 and 1024: 5000 is cut to the maximum and 0 is raised to
  // one.
  EXPECT_EQ(ask("cyc_watch", "\"pc\":\"80010000\",\"n\":5000")["max_hits"], 1024);
  EXPECT_EQ(ask("cyc_watch", "\"pc\":\"80010000\",\"n\":0")["max_hits"], 1);
  json j = ask("cyc_watch", "\"pc\":\"80010000\",\"end\":\"80010100\",\"n\":2");
  EXPECT_EQ(j["anchor"], "0x80010000");
  EXPECT_EQ(j["anchor_phys"], "0x00010000");
  EXPECT_EQ(j["end_phys"], "0x00010100");
  EXPECT_EQ(j["region"], 1);
  // Six calls alternate between the first address and the end of the region, and the first two use
  // up the maximum. The second record has pc 0x00010100, so the end address itself belongs to the
  // region.
  for (int i = 0; i < 3; ++i) {
    trace_cyc_watch_on_call(0x80010000u, nullptr);
    trace_cyc_watch_on_call(0x80010100u, nullptr);
  }
  j = ask("cyc_watch_dump");
  EXPECT_EQ(j["hits"], 2);
  EXPECT_EQ(j["armed"], 0);  // disarmed at the maximum
  ASSERT_EQ(j["entries"].size(), 2u);
  EXPECT_EQ(j["entries"][1]["hit_index"], 1);
  EXPECT_EQ(j["entries"][1]["pc"], "0x00010100");
  EXPECT_EQ(ask("cyc_watch", "\"pc\":\"80010000\"")["region"], 0);
  EXPECT_EQ(ask("cyc_watch_clear")["ok"], true);
  j = ask("cyc_watch_dump");
  EXPECT_EQ(j["anchor"], "0x00000000");
  EXPECT_EQ(j["hits"], 0);
}

TEST_F(TraceCommands, PcProbeAndReadRanges) {
  // An nd_intro of zero counts as absent, so with no pcs either there is nothing to arm.
  json j = ask("pc_probe_arm", "\"nd_intro\":0");
  EXPECT_EQ(j["error"], "pc_probe_arm needs pcs=... and/or nd_intro=1..5");
  j = ask("pc_probe_dump");
  EXPECT_EQ(j["armed"], 0);
  EXPECT_EQ(j["n_pcs"], 0);
  j = ask("pc_probe_arm", "\"nd_intro\":7");
  EXPECT_EQ(j["nd_intro"], 7);
  EXPECT_EQ(j["n_pcs"], 9);  // the first preset
  std::string pcs = "\"pcs\":\"";
  // The addresses are sent in decimal, for example 2147549188 for 0x80010004, and the list ends in
  // a comma that must not produce a further entry. Of the 20 addresses 16 are kept, and the sample
  // count of 100 is cut to 64.
  for (int i = 1; i <= 20; ++i) pcs += std::to_string(0x80010000 + 4 * i) + ",";
  pcs += "\",\"n\":100";
  j = ask("pc_probe_arm", pcs);
  EXPECT_EQ(j["n_pcs"], 16);
  EXPECT_EQ(j["sample_max"], 64);
  j = ask("pc_probe_dump");
  ASSERT_EQ(j["slots"].size(), 16u);
  EXPECT_EQ(j["slots"][0]["pc"], "0x00010004");
  EXPECT_EQ(ask("pc_probe_clear")["ok"], true);
  EXPECT_EQ(ask("pc_probe_dump")["n_pcs"], 0);

  EXPECT_EQ(ask("rtrace_ranges")["count"], 2);
  // Two preset ranges occupy slots 0 and 1, so six more fill the table up to slot 7 and the next
  // request is refused.
  for (int i = 2; i < 8; ++i) EXPECT_EQ(ask("rtrace_arm", "\"lo\":\"80001000\",\"hi\":\"80001010\"")["slot"], i);
  EXPECT_EQ(ask("rtrace_arm")["error"], "max ranges reached");
  j = ask("rtrace_ranges");
  ASSERT_EQ(j["ranges"].size(), 8u);
  EXPECT_EQ(j["ranges"][7]["lo"], "0x00001000");
  EXPECT_EQ(ask("rtrace_stats")["ranges"], 8);
}

// The card commands over transactions the serial port recorded while a
// card read, an abandoned probe and an unfinished command ran through its
// registers.
class CardCommands : public sio_test::SioTest {
 protected:
  // The base fixture is set up before a card goes in. Only the first slot gets one, with its files
  // in a folder of its own that TearDown removes.
  void SetUp() override {
    SioTest::SetUp();
    app_debug_register_commands();
    folder_ = fs::temp_directory_path() / ("tw_trace_cards_" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    PsxMemcardOptions o{};
    o.enabled[0] = 1;
    psx_memcard_open(folder_.string().c_str(), &o);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

TEST_F(CardCommands, TransactionsInterruptsAndHandoffs) {
  // A card read as the port sends it: 0x81 addresses the card, 0x52 asks for a read, and the fifth
  // and sixth bytes give the sector, high byte first, here 0x0012. The 130 bytes added below leave
  // room for 128 bytes of data, the checksum and the end byte, 140 in all.
  std::vector<uint8_t> read = {0x81, 0x52, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00};
  read.resize(read.size() + 130, 0x00);
  selection(0, read);
  // This selection ends after the command byte, so the transaction closes without a result and is
  // listed as "abort_other".
  selection(0, {0x81, 0x52});
  // Left selected: the transaction stays open.
  psx_sio_write_reg(sio_test::kCtrl, 0x1003u);
  for (uint8_t b : {0x81, 0x57, 0x00}) xfer(b);

  json j = ask("card_txn_dump");
  EXPECT_EQ(j["total_closed"], 2);
  EXPECT_EQ(j["open"], true);
  // The count covers the closed transactions, while the emitted number includes the open one,
  // which is listed last and marked live.
  EXPECT_EQ(j["count"], 2);
  ASSERT_EQ(j["emitted"], 3);
  const json& first = j["entries"][0];
  EXPECT_EQ(first["cmd"], "0x52");
  EXPECT_EQ(first["sector"], "0x0012");
  EXPECT_EQ(first["end_reason"], "success");
  EXPECT_EQ(first["bytes"], 140);
  ASSERT_EQ(first["tx"].size(), 140u);
  EXPECT_EQ(first["tx"][0], "0x81");
  EXPECT_EQ(first["rx"].size(), 140u);
  EXPECT_EQ(j["entries"][1]["end_reason"], "abort_other");
  EXPECT_EQ(j["entries"][2]["live"], true);
  EXPECT_EQ(j["entries"][2]["tx"].size(), 3u);
  // The slot filter acts on what is listed and not on the count: two closed transactions are still
  // counted, although none belongs to slot 1.
  j = ask("card_txn_dump", "\"slot\":1");
  EXPECT_EQ(j["count"], 2);
  EXPECT_EQ(j["emitted"], 0);
  EXPECT_EQ(ask("card_txn_dump", "\"count\":1")["emitted"], 2);  // the newest closed one and the open one

  j = ask("sio_irq_dump", "\"count\":1000,\"src\":1");
  ASSERT_GT(j["emitted"].get<int>(), 100);
  EXPECT_EQ(j["entries"][0]["src"], "card");
  // Entry 50 lies well inside the long read, so the window around it has interrupts on both sides.
  // The bounds are inclusive: two before and two after.
  const uint64_t mid = j["entries"][50]["byte_seq"];
  j = ask("sio_irq_window", "\"byte_seq\":" + std::to_string(mid) + ",\"before\":2,\"after\":2");
  ASSERT_GE(j["emitted"].get<int>(), 1);
  for (const json& e : j["entries"]) {
    EXPECT_GE(e["byte_seq"].get<uint64_t>(), mid - 2);
    EXPECT_LE(e["byte_seq"].get<uint64_t>(), mid + 2);
  }

  j = ask("card_handoff", "\"count\":4");
  EXPECT_EQ(j["count"], 4);
  ASSERT_EQ(j["entries"].size(), 4u);
  EXPECT_TRUE(j["entries"][3]["kind"].is_string());
  // Clearing the control register drops the selection, so the unfinished command is not left
  // running on the port for whatever uses it next.
  psx_sio_write_reg(sio_test::kCtrl, 0);
}

}  // namespace
