// The ring debug commands through the server's in-process invoke, over the
// demo disc booted by the boot ROM with the rings armed, so the sampler
// ring, the device and parity traces and the fingerprints hold a real run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../support/debug_client.h"
#include "app/debug/debug_commands.h"
#include "app/launch/diag_rings_wiring.h"
#include "app/machine.h"
#include "bus/bus.h"
#include "core/cpu_run.h"
#include "core/sched.h"
#include "diag/debug_server.h"
#include "diag/debug_server_internal.h"
#include "diag/debug_tables.h"
#include "diag/trace_rings.h"
#include "diag/device_trace.h"
#include "diag/diag.h"
#include "diag/diag_links.h"
#include "diag/frame_hook.h"
#include "diag/phase_sampler.h"
#include "diag/timing_ring.h"
#include "../support/temp_dir.h"

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Sets where the run stops, and several tests use it as the expected number of records. A value
// below the entry frame would stop the run before the demo's own code starts.
constexpr uint64_t kFrames = 40;  // the demo is entered near frame 30

// The debug hook runs first, so the last frame is recorded before the stop is requested. With the
// order turned round, that record would depend on how soon the stop takes effect.
void frame_hook() {
  debug_frame_hook();
  if (machine_frame_count() >= kFrames) psx_cpu_request_stop();
}

using tw_test::ask;
using tw_test::invoke;

// The demo runs once for the suite and the tests read what it left in the rings. Some of them
// clear a ring when they are done with it, such as the device trace, the parity trace and the
// fingerprints, so a new test that needs those records has to come before the one that clears
// them.
class DebugRings : public testing::Test {
 protected:
  // Clears and arms the rings, runs the demo, then disarms the rings so the records stand still
  // while the tests read them. A failed power-on returns early and leaves ran_ false, which SetUp
  // reports for each test.
  static void SetUpTestSuite() {
    app_debug_register_commands();
    // Static, because the tests go on using the bus and the commands after this function has
    // returned.
    static Machine machine;
    launch_install_diag_ring_links();
    machine.set_frame_hook(frame_hook);
    char error[512] = "";
    if (!machine.power_on(TW_BOOTROM, TW_DEMO_CUE, error, sizeof error)) return;
    trace_gcp_reset();
    trace_dev_clear();
    trace_dev_set_armed(1);
    trace_parity_clear();
    trace_parity_configure(0, 0, 0, 0, nullptr, 0);
    trace_parity_set_armed(1);
    // The period has to be in the environment before trace_gcp_init runs. It is the 4096 that the
    // gcp_ring status reports later, and it is removed after the run so that it does not reach
    // other suites.
    setenv("PSX_GCP_PERIOD", "4096", 1);
    trace_gcp_init();
    trace_attach_cpu_context(&machine.context());
    // The trace rings as the server start arms them, with a write-trace
    // range over all of RAM and the function filter over every address.
    debug_tables_reset();
    debug_arm_after_threads();
    // The range and the filter follow the table reset and the arming, since a reset after them
    // would bring the presets back. The bounds are hexadecimal: 200000 is the end of the 2 MB of
    // RAM.
    invoke(R"({"cmd":"wtrace_arm","lo":"0","hi":"200000"})");
    invoke(R"({"cmd":"fn_filter","lo":"0","hi":"FFFFFFFF"})");
    machine.run();
    debug_rings_set_armed(0);  // the records stay; later stores are not traced
    trace_dev_set_armed(0);
    trace_parity_set_armed(0);
    trace_attach_cpu_context(nullptr);
    psx_sched_set_periodic(0, nullptr);
    unsetenv("PSX_GCP_PERIOD");
    // True only if the run stopped exactly at the wanted frame, because the tests compare record
    // counts with that number.
    ran_ = machine_frame_count() == kFrames;
  }
  void SetUp() override { ASSERT_TRUE(ran_) << "the demo did not run"; }
  static inline bool ran_ = false;
};

TEST_F(DebugRings, NoneAnswersNotAvailable) {
  // Each command is sent with nothing but an id, so it has to answer from its defaults.
  for (const char* cmd : {"phase_profile", "phase_hot", "gcp_ring", "parity_ctl", "devtrace_ctl", "latency",
                          "frame_fingerprint"}) {
    const json r = ask(std::string("{\"cmd\":\"") + cmd + "\",\"id\":4}");
    EXPECT_EQ(r["ok"], true) << cmd << " " << r.dump();
    EXPECT_EQ(r["id"], 4) << cmd;
  }
}

TEST_F(DebugRings, PhaseProfileSumsCompleteSecondsWithinTheWindow) {
  phase_sampler_reset();
  // The samples are filed by second, so the test needs the current second of the monotonic clock
  // to place them in the past. The distinct sizes 5, 3 and 7 show which seconds a window took in:
  // the last two give 5 + 3 = 8.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t now = static_cast<uint64_t>(ts.tv_sec);
  for (int i = 0; i < 5; ++i) phase_sampler_sample(now - 1);
  for (int i = 0; i < 3; ++i) phase_sampler_sample(now - 2);
  for (int i = 0; i < 7; ++i) phase_sampler_sample(now - 3);
  const json two = ask("{\"cmd\":\"phase_profile\",\"window\":2}");
  EXPECT_EQ(two["window_s"], 2);
  // The current second may have ticked over between sampling and asking.
  EXPECT_TRUE(two["samples"] == 8 || two["samples"] == 10) << two.dump();
  EXPECT_EQ(two["samples_total"], 15);
  // The five phases divide the samples between them without overlap. Exception samples are
  // reported beside them and do not belong in this sum.
  const uint32_t parts = two["interp_samples"].get<uint32_t>() + two["native_samples"].get<uint32_t>() +
                         two["static_samples"].get<uint32_t>() + two["gpu_samples"].get<uint32_t>() +
                         two["other_samples"].get<uint32_t>();
  EXPECT_EQ(parts, two["samples"].get<uint32_t>());
  // The window is kept between 1 and 62 seconds, so 100 becomes 62, and zero or a negative value
  // becomes 1.
  EXPECT_EQ(ask("{\"cmd\":\"phase_profile\",\"window\":100}")["window_s"], 62);
  EXPECT_EQ(ask("{\"cmd\":\"phase_profile\",\"window\":0}")["window_s"], 1);
  EXPECT_EQ(ask("{\"cmd\":\"phase_profile\",\"window\":-5}")["window_s"], 1);
  phase_sampler_reset();
  // The exact text is compared to fix the order of the members and the four decimals. It also
  // shows the default window of 10 seconds, and that shares of an empty window come out as zero
  // although there is nothing to divide by.
  EXPECT_EQ(invoke("{\"cmd\":\"phase_profile\",\"id\":3}"),
            "{\"id\":3,\"ok\":true,\"window_s\":10,\"samples\":0,\"interp_samples\":0,\"interp_share\":0.0000,"
            "\"native_samples\":0,\"native_share\":0.0000,\"static_samples\":0,\"static_share\":0.0000,"
            "\"gpu_samples\":0,\"gpu_share\":0.0000,\"other_samples\":0,\"other_share\":0.0000,\"exc_samples\":0,"
            "\"exc_share\":0.0000,\"samples_total\":0,\"interp_total\":0}");
}

TEST_F(DebugRings, PhaseHotRanksTheChosenTable) {
  phase_sampler_reset();
  // The tables are handed out read-only. The test casts that away to fill them with known
  // addresses, which the sampler could not give it predictably.
  auto* stat = const_cast<HotPcTable*>(phase_hot_table(0));
  auto* native = const_cast<HotPcTable*>(phase_hot_table(1));
  for (int i = 0; i < 3; ++i) hot_pc_record(stat, 0x80010000);
  for (int i = 0; i < 5; ++i) hot_pc_record(stat, 0x80020000);
  hot_pc_record(stat, 0x80030000);
  hot_pc_record(native, 0x80040000);
  // A name starting with s picks the static table. With a top of 2, the addresses with five and
  // three samples are listed in that order and the one with a single sample is cut off.
  for (const char* set : {"s", "static"}) {
    const json r = ask(std::string("{\"cmd\":\"phase_hot\",\"set\":\"") + set + "\",\"top\":2}");
    EXPECT_EQ(r["set"], "static");
    ASSERT_EQ(r["top"].size(), 2u);
    EXPECT_EQ(r["top"][0]["addr"], "0x80020000");
    EXPECT_EQ(r["top"][0]["samples"], 5);
    EXPECT_EQ(r["top"][1]["addr"], "0x80010000");
  }
  // The name "x" matches no table and falls back to the native one.
  for (const char* set : {"native", "x"}) {
    const json r = ask(std::string("{\"cmd\":\"phase_hot\",\"set\":\"") + set + "\"}");
    EXPECT_EQ(r["set"], "native");
    ASSERT_EQ(r["top"].size(), 1u);
    EXPECT_EQ(r["top"][0]["addr"], "0x80040000");
    EXPECT_EQ(r["top"][0]["share"], 0.0);  // no native phase samples taken
  }
  phase_sampler_reset();
}

TEST_F(DebugRings, GcpRingStatusCsvAndGrouping) {
  const json s = ask("{\"cmd\":\"gcp_ring\",\"id\":2}");
  EXPECT_EQ(s["period"], 4096);
  EXPECT_EQ(s["total"], trace_gcp_total());
  EXPECT_EQ(s["capacity"], kGcpCapacity);
  EXPECT_GT(s["total"].get<uint64_t>(), 100u);
  EXPECT_LT(s["oldest_frame"].get<uint32_t>(), s["newest_frame"].get<uint32_t>());
  EXPECT_LT(s["oldest_cycle"].get<uint64_t>(), s["newest_cycle"].get<uint64_t>());
  EXPECT_EQ(ask("{\"cmd\":\"gcp_ring\",\"id\":2,\"path\":\"\"}"), s);  // an empty path is no path

  // The CSV lands in the diagnostics folder; a path outside it is refused.
  tw_test::TempDir dir{"tw-gcpring-"};
  // The diagnostics folder is shared by the whole process, so it is saved here and put back after
  // the file checks.
  const std::filesystem::path saved_folder = debug_server_folder();
  debug_server_set_folder(dir.path());
  const json w = ask("{\"cmd\":\"gcp_ring\",\"path\":\"gcp.csv\"}");
  // The file has as many rows as the ring has counted in total, which holds as long as the run has
  // not overwritten older records.
  EXPECT_EQ(w["rows"], s["total"]);
  std::ifstream in(dir.path() / "gcp.csv");
  EXPECT_TRUE(in.good());
  // This path stays inside the folder but names a directory that does not exist, so it fails on
  // opening. The absolute path after it is refused before that.
  EXPECT_EQ(invoke("{\"cmd\":\"gcp_ring\",\"id\":1,\"path\":\"nonexistent-dir/x.csv\"}"),
            "{\"id\":1,\"ok\":false,\"error\":\"cannot open path\"}");
  EXPECT_EQ(invoke("{\"cmd\":\"gcp_ring\",\"id\":1,\"path\":\"/tmp/x.csv\"}"),
            "{\"id\":1,\"ok\":false,\"error\":\"path must be relative to the diagnostics folder\"}");
  debug_server_set_folder(saved_folder);

  // Grouped by the function field: the weights add up, largest first.
  const json f = ask("{\"cmd\":\"gcp_ring\",\"key\":\"x\",\"top\":256}");
  EXPECT_EQ(f["key"], "x");
  EXPECT_EQ(f["rows"], s["total"]);
  // Starts from the weight that found no place in the grouping, so that the listed weights and the
  // dropped ones together give the whole.
  uint64_t sum = f["drops"].get<uint64_t>();
  for (size_t i = 0; i < f["top"].size(); ++i) {
    sum += f["top"][i]["weight"].get<uint64_t>();
    if (i) EXPECT_GE(f["top"][i - 1]["weight"].get<uint64_t>(), f["top"][i]["weight"].get<uint64_t>());
  }
  // With 256 rows the list may have been cut at the requested length, and the sum would then fall
  // short. The check is made only for a shorter list.
  if (f["top"].size() < 256) EXPECT_EQ(sum, f["weight"].get<uint64_t>());
  // Return addresses: the top entry matches a direct count over the ring.
  const json r = ask("{\"cmd\":\"gcp_ring\",\"key\":\"rx\",\"top\":1}");
  ASSERT_EQ(r["top"].size(), 1u);
  const uint32_t ra = std::stoul(r["top"][0]["addr"].get<std::string>(), nullptr, 16);
  uint64_t weight = 0;
  // Counts the weight of the top address straight from the ring, from the oldest record still held
  // up to the total, to compare it with the command's grouping.
  for (uint64_t q = trace_gcp_oldest(); q < trace_gcp_total(); ++q) {
    TraceGcpRecord rec{};
    if (trace_gcp_get(q, &rec) && rec.ra == ra) weight += rec.weight;
  }
  EXPECT_EQ(r["top"][0]["weight"], weight);
  // A frame window past the run holds no rows.
  const json none = ask("{\"cmd\":\"gcp_ring\",\"key\":\"f\",\"frame_lo\":999999}");
  EXPECT_EQ(none["rows"], 0);
  EXPECT_TRUE(none["top"].empty());
}

TEST_F(DebugRings, DevtraceDumpFiltersAndControl) {
  // The count is far above what the run records, so the reply lists whatever the ring still holds.
  const json all = ask("{\"cmd\":\"devtrace_dump\",\"count\":1000000}");
  EXPECT_EQ(all["total"], trace_dev_count());
  EXPECT_EQ(all["armed"], 0);
  ASSERT_GE(all["events"].size(), kFrames);
  EXPECT_EQ(all["emitted"], all["events"].size());
  int vblanks = 0;
  for (const json& e : all["events"]) vblanks += e["src"] == "vblank";
  EXPECT_GE(vblanks, static_cast<int>(kFrames) - 1);

  // A zero count is raised to one, which gives the newest event with sequence number total - 1.
  const json one = ask("{\"cmd\":\"devtrace_dump\",\"count\":0}");
  ASSERT_EQ(one["events"].size(), 1u);
  EXPECT_EQ(one["events"][0]["seq"], trace_dev_count() - 1);
  // The upper cycle bound is exclusive.
  const uint64_t cyc = one["events"][0]["cycle"];
  const std::string hi = std::to_string(cyc);
  // The count picks the newest events first and the cycle bounds filter those. With a count of 1
  // and the event's own cycle as the upper bound nothing is left, although older events lie below
  // the bound. As the lower bound, the same cycle lets the event through.
  EXPECT_EQ(ask("{\"cmd\":\"devtrace_dump\",\"count\":1,\"cyc_hi\":\"" + hi + "\"}")["emitted"], 0);
  EXPECT_EQ(ask("{\"cmd\":\"devtrace_dump\",\"count\":1,\"cyc_lo\":\"" + hi + "\"}")["emitted"], 1);
  const json vb = ask("{\"cmd\":\"devtrace_dump\",\"count\":1000000,\"src\":0}");
  EXPECT_EQ(vb["events"].size(), static_cast<size_t>(vblanks));

  EXPECT_EQ(invoke("{\"cmd\":\"devtrace_ctl\",\"id\":7,\"arm\":1}"),
            "{\"id\":7,\"ok\":true,\"armed\":1,\"total\":" + std::to_string(trace_dev_count()) + "}\n");
  // An arm value other than 0 or 1 leaves the state as it was: 2 neither disarms the trace nor
  // changes the reported 1.
  EXPECT_EQ(invoke("{\"cmd\":\"devtrace_ctl\",\"id\":7,\"arm\":2}"),
            "{\"id\":7,\"ok\":true,\"armed\":1,\"total\":" + std::to_string(trace_dev_count()) + "}\n");
  const uint64_t before = trace_dev_count();
  // The trace is armed at this point, so one event raises the total by one. The next request
  // resets and disarms in one step, and its reply already shows both.
  trace_dev_irq_event(2, 5);
  EXPECT_EQ(trace_dev_count(), before + 1);
  EXPECT_EQ(invoke("{\"cmd\":\"devtrace_ctl\",\"reset\":1,\"arm\":0}"),
            "{\"id\":0,\"ok\":true,\"armed\":0,\"total\":0}\n");
  EXPECT_EQ(invoke("{\"cmd\":\"devtrace_dump\",\"id\":1}"),
            "{\"id\":1,\"ok\":true,\"total\":0,\"armed\":0,\"count\":0,\"events\":[],\"emitted\":0}\n");
}

uint32_t g_word = 0;
// Memory reader for the parity trace. It returns g_word for whatever address is asked, so a test
// changes the watched word by setting one variable.
uint32_t read_word(PsxCpuContext*, uint32_t) { return g_word; }

TEST_F(DebugRings, ParityDumpListsTheRunAndCollapsesRepeats) {
  // This part reads the records of the demo run and has to come first, because the reset further
  // down discards them.
  const json run = ask("{\"cmd\":\"parity_dump\",\"count\":10}");
  EXPECT_EQ(run["total"], trace_parity_count());
  EXPECT_GT(run["total"].get<uint64_t>(), 0u);
  ASSERT_GE(run["entries"].size(), 1u);
  const json& e = run["entries"].back();
  EXPECT_EQ(e["kind"], "dispatch");
  EXPECT_EQ(e["pc"], e["target"]);
  EXPECT_EQ(e["w"].size(), 6u);
  EXPECT_EQ(e["wwcy"].size(), 6u);
  EXPECT_EQ(ask("{\"cmd\":\"parity_dump\",\"count\":0}")["entries"].size(), 1u);

  EXPECT_EQ(invoke("{\"cmd\":\"parity_ctl\",\"id\":3,\"reset\":1,\"arm\":1}"),
            "{\"id\":3,\"ok\":true,\"armed\":1,\"frozen\":0,\"total\":0}\n");
  const uint32_t watch[1] = {0x80001F00};
  // Watches one word, whose value read_word supplies. It is recorded with each transition and
  // appears as the first item of w.
  trace_parity_configure(0, 0, 0, 0, watch, 1);
  g_word = 1;
  trace_parity_transition(3, 0x80001000, 0, 0, 0, read_word, nullptr);  // a yield
  // Five dispatches with different addresses but the same watched value. The yield before them
  // differs in kind, and the dispatch after them sees g_word change to 2, so the run is closed off
  // on both sides.
  for (int i = 0; i < 5; ++i) trace_parity_transition(0, 0x80002000 + 4 * i, 0, 0, 0, read_word, nullptr);
  g_word = 2;
  trace_parity_transition(0, 0x80003000, 0, 0, 0, read_word, nullptr);
  trace_parity_set_armed(0);

  const json plain = ask("{\"cmd\":\"parity_dump\"}");
  EXPECT_EQ(plain["emitted"], 7);
  for (const json& r : plain["entries"]) EXPECT_EQ(r["reps"], 1);
  // Folding joins neighbours of the same kind with the same watched value and ignores the address.
  // The seven records become three: the yield, one entry for five dispatches and the last
  // dispatch. The count still gives the seven records before folding.
  const json runs = ask("{\"cmd\":\"parity_dump\",\"transitions\":1}");
  ASSERT_EQ(runs["emitted"], 3);
  EXPECT_EQ(runs["count"], 7);
  EXPECT_EQ(runs["entries"][0]["kind"], "yield");
  EXPECT_EQ(runs["entries"][1]["reps"], 5);
  EXPECT_EQ(runs["entries"][1]["pc"], "0x80002010");  // the last of the run
  EXPECT_EQ(runs["entries"][1]["w"][0], "0x00000001");
  EXPECT_EQ(runs["entries"][2]["reps"], 1);
  EXPECT_EQ(runs["entries"][2]["w"][0], "0x00000002");
  // The value 7 is neither 0 nor 1, so the trace stays disarmed and its records remain until the
  // clear below.
  EXPECT_EQ(invoke("{\"cmd\":\"parity_ctl\",\"arm\":7}"), "{\"id\":0,\"ok\":true,\"armed\":0,\"frozen\":0,\"total\":7}\n");
  trace_parity_clear();
}

TEST_F(DebugRings, FrameFingerprintListsTheRun) {
  const json all = ask("{\"cmd\":\"frame_fingerprint\",\"id\":6}");
  EXPECT_EQ(all["total"], kFrames);
  EXPECT_EQ(all["available"], kFrames);
  ASSERT_EQ(all["entries"].size(), kFrames);
  DebugFingerprintRecord first{};
  // Index 0 is the oldest record. Reading it directly gives the test values to hold against the
  // first entry of the command's list.
  ASSERT_EQ(debug_fingerprint_get(0, &first), 1);
  EXPECT_EQ(all["entries"][0]["frame"], first.frame);
  char wr[32];
  std::snprintf(wr, sizeof wr, "0x%016llx", static_cast<unsigned long long>(first.acc[0]));
  EXPECT_EQ(all["entries"][0]["wr"], wr);
  EXPECT_EQ(all["entries"][0]["cyc"], first.cycle);

  // Both frame bounds are inclusive, so lo to lo + 4 lists five frames.
  const uint32_t lo = first.frame + 3;
  const json window = ask("{\"cmd\":\"frame_fingerprint\",\"frame_lo\":" + std::to_string(lo) +
                          ",\"frame_hi\":" + std::to_string(lo + 4) + "}");
  ASSERT_EQ(window["entries"].size(), 5u);
  EXPECT_EQ(window["entries"][0]["frame"], lo);
  EXPECT_EQ(ask("{\"cmd\":\"frame_fingerprint\",\"count\":0}")["entries"].size(), 1u);

  // With reset_on_load the command only arms the reset and lists nothing, even though a count is
  // given. The call below then carries the reset out and empties the ring for the rest of the
  // suite.
  EXPECT_EQ(invoke("{\"cmd\":\"frame_fingerprint\",\"id\":2,\"reset_on_load\":1,\"count\":5}"),
            "{\"id\":2,\"ok\":true,\"armed\":1}");
  debug_fingerprint_reset_if_armed();
  EXPECT_EQ(invoke("{\"cmd\":\"frame_fingerprint\"}"), "{\"id\":0,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}\n");
}

uint64_t g_tick = 0;
// Clock for the latency trace that moves only when the test sets g_tick, so the stamps don't
// depend on the speed of the machine.
uint64_t fake_clock() { return g_tick; }

TEST_F(DebugRings, LatencyWrapsTheSummaryAndFrames) {
  trace_latency_set_clock(fake_clock, 1000000);  // microsecond ticks
  // Four frames start at 1000, 2000, 3000 and 4000 ticks, with four stamps 100 ticks apart in
  // each. The first frame is stamped at 1100, 1200, 1300 and 1400.
  for (int f = 0; f < 4; ++f) {
    g_tick = 1000 * static_cast<uint64_t>(f + 1);
    trace_latency_begin_frame();
    for (int point = 0; point < 4; ++point) {
      g_tick += 100;
      trace_latency_stamp(point);
    }
  }
  const json s = ask("{\"cmd\":\"latency\",\"id\":8}");
  EXPECT_TRUE(s["summary"].is_object()) << s.dump();
  EXPECT_FALSE(s.contains("frames"));
  char summary[2048];
  // The same summary is taken directly over 240 frames. It equals the command's reply, which adds
  // the frame list only when raw is set.
  trace_latency_summary_json(summary, sizeof summary, 240);
  EXPECT_EQ(s["summary"], json::parse(summary));
  const json r = ask("{\"cmd\":\"latency\",\"raw\":1,\"count\":2}");
  ASSERT_TRUE(r["frames"].is_array()) << r.dump();
  EXPECT_EQ(r["frames"].size(), 2u);
  // Takes the test's clock out again, so later stamps do not read a g_tick that stands still.
  trace_latency_set_clock(nullptr, 0);
}


// The demo's interrupt deliveries: every delivery recorded with its exit,
// the frame filter, and the per-line exception statistics counting an exit
// under each line that was pending and enabled.
TEST_F(DebugRings, InterruptContextRingAndExceptionStatistics) {
  const json r = ask(R"({"id":1,"cmd":"irqctx_ring","count":100000})");
  ASSERT_EQ(r["ok"], true) << r.dump();
  const uint64_t total = r["total"];
  ASSERT_GT(total, 0u);
  const json& e = r["entries"];
  // The list holds at most 4096 deliveries, the newest ones, so its last entry has sequence number
  // total - 1 even if older ones are gone.
  ASSERT_EQ(e.size(), std::min<uint64_t>(total, 4096));
  EXPECT_EQ(r["emitted"], e.size());
  EXPECT_EQ(e.back()["seq"], total - 1);
  int vblanks = 0;
  for (const json& x : e) {
    vblanks += x["vblank"].get<int>();
    EXPECT_GE(x["exit_cycle"].get<uint64_t>(), x["cycle"].get<uint64_t>());
    EXPECT_EQ(x.size(), 26u);
  }
  EXPECT_GT(vblanks, 0);
  // The demo waits for VBlank by polling: its few deliveries come at start-up.
  const int first = e[0]["frame"];
  // The same frame serves as both bounds, so the bounds must be inclusive for the reply to hold
  // something. The total ignores the filter.
  const json f = ask("{\"id\":2,\"cmd\":\"irqctx_ring\",\"frame_lo\":" + std::to_string(first) +
                     ",\"frame_hi\":" + std::to_string(first) + "}");
  EXPECT_EQ(f["total"], total);
  EXPECT_GT(f["emitted"].get<int>(), 0);
  for (const json& x : f["entries"]) EXPECT_EQ(x["frame"].get<int>(), first);
  const json none = ask(R"({"id":3,"cmd":"irqctx_ring","frame_lo":100000})");
  EXPECT_EQ(none["total"], total);
  EXPECT_EQ(none["emitted"], 0);
  EXPECT_EQ(ask(R"({"id":4,"cmd":"irqctx_ring","count":0})")["entries"].size(), 1u);

  // Parsed with the ordered type because plain json sorts its keys by name, and the check below
  // compares the order of the lines.
  const ordered_json st = ordered_json::parse(invoke(R"({"id":5,"cmd":"irq_exc_stats"})"));
  EXPECT_EQ(st["deliveries"], total);
  const uint64_t exits = st["exits"];
  EXPECT_GT(exits, 0u);
  EXPECT_LE(exits, total);
  std::vector<std::string> lines;
  uint64_t counted = 0, vb = 0;
  for (auto it = st["src"].begin(); it != st["src"].end(); ++it) {
    lines.push_back(it.key());
    counted += it.value()["n"].get<uint64_t>();
  }
  vb = st["src"]["vblank"]["n"];
  EXPECT_EQ(lines, (std::vector<std::string>{"vblank", "gpu", "cdrom", "dma", "tmr0", "tmr1", "tmr2", "sio0", "sio1",
                                             "spu", "lightpen", "sw"}));
  // One exit may count under several lines. With vblank and sio0 pending together it adds one to
  // both, so the sum can exceed the number of exits but not fall below it.
  EXPECT_GE(counted, exits);
  EXPECT_GT(vb, 0u);
  EXPECT_GT(st["exc_cycles"].get<uint64_t>(), 0u);

  // The demo sets its draw offset every frame: the last frame's y offsets.
  const json vr = ask(R"({"id":6,"cmd":"vblank_rate"})");
  EXPECT_GT(vr["doff_cnt"].get<uint32_t>(), 0u);
  EXPECT_LE(vr["doff_min"].get<int>(), vr["doff_max"].get<int>());
  EXPECT_EQ(vr["pollhack_raise"], 0);
  EXPECT_GE(vr["delivered"].get<uint64_t>(), vb);
}

// Stores to the watched kernel word, oldest first, the newest 32 kept.
TEST_F(DebugRings, KernelWordRingKeepsTheNewest32Stores) {
  // The boot and the demo may have stored to this word already, so the later totals are counted
  // from here.
  const uint64_t before = ask(R"({"id":1,"cmd":"d44_ring"})")["total"];
  // These stores are recorded although the suite disarmed the trace rings after the run, so this
  // ring does not depend on that switch. Of 40 stores the last 32 stay: the oldest kept one writes
  // 9 over 8 and the newest writes 40, which is 0x28.
  for (uint32_t v = 1; v <= 40; ++v) psx_bus_write32(0x80079D44u, v);
  const json r = ask(R"({"id":2,"cmd":"d44_ring"})");
  EXPECT_EQ(r["total"], before + 40);
  ASSERT_EQ(r["entries"].size(), 32u);
  EXPECT_EQ(r["entries"][0]["new"], "0x00000009");
  EXPECT_EQ(r["entries"][0]["old"], "0x00000008");
  EXPECT_EQ(r["entries"][31]["new"], "0x00000028");
  EXPECT_EQ(r["entries"][31]["seq"], before + 39);
}


// Every trace ring the server start arms holds records of the demo run: the
// dump of each lists them, newest last, with the ring's total. (The demo
// delivers no kernel events: the EvCB walk ring is shown by the kernel
// services program, in app_kernel_hle_test.)
TEST_F(DebugRings, TraceRingsHoldTheDemoRun) {
  // Ties a dump command to the ring it reads, so the reply can be checked against the ring's own
  // total. `kind` is what the newest record must be, and a null would skip that check.
  struct Case {
    const char* command;
    DebugRing ring;
    const char* list;  // the dump's list of records
    const char* kind;
  } cases[] = {
      {"wtrace_dump", kRingWtrace, "entries", "write"},
      {"wtrace_boot_dump", kRingWtraceBoot, "entries", "write"},
      {"wtrace_all_dump", kRingWtraceAll, "entries", "write"},
      {"wtrace_trans_dump", kRingWtraceTrans, "entries", "write"},
      {"fn_entry_dump", kRingFnEntry, "entries", "entry"},
      {"fn_exit_dump", kRingFnExit, "entries", "exit"},
      {"call_focus_dump", kRingCallFocus, "entries", "entry"},
      {"mmio_dump", kRingMmio, "entries", "write"},
      {"gp1_dump", kRingGp1, "entries", "write"},
      {"rtrace_dump", kRingRtrace, "entries", "read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const json r = ask(std::string("{\"cmd\":\"") + c.command + "\",\"count\":16}");
    ASSERT_EQ(r["ok"], true) << r.dump();
    const uint64_t total = debug_ring_total(c.ring);
    EXPECT_GT(total, 0u);
    EXPECT_EQ(r["total"], total);
    const json& list = r[c.list];
    // The dump lists the newest 16 records or fewer, oldest first, so the last one has sequence
    // number total - 1.
    ASSERT_EQ(list.size(), std::min<uint64_t>(total, 16));
    EXPECT_EQ(list.back()["seq"], total - 1);
    if (c.kind) EXPECT_EQ(list.back()["kind"], c.kind);
  }
  // GP1 records hold the demo's display set-up words; the read trace the
  // interrupt or CD-ROM registers it watches.
  for (const json& e : ask(R"({"cmd":"gp1_dump","count":64})")["entries"]) EXPECT_EQ(e["addr"], "0x1F801814");
  for (const json& e : ask(R"({"cmd":"rtrace_dump","count":64})")["entries"]) {
    // The address arrives as hexadecimal text. The first range accepted below is the four CD-ROM
    // registers, the second the interrupt status and mask registers.
    const uint32_t a = std::stoul(e["addr"].get<std::string>(), nullptr, 16);
    EXPECT_TRUE((a >= 0x1F801800u && a < 0x1F801804u) || (a >= 0x1F801070u && a < 0x1F801078u)) << e.dump();
  }
  // The boot ring holds the kernel's stores before the game ran, the
  // transition ring those after it.
  const json boot = ask(R"({"cmd":"wtrace_boot_dump","count":1})");
  // A count of 1 gives the newest record of each ring, so the comparison sets the last boot store
  // against the last one made after the game took over.
  const json trans = ask(R"({"cmd":"wtrace_trans_dump","count":1})");
  EXPECT_LT(boot["entries"][0]["cycle"].get<uint64_t>(), trans["entries"][0]["cycle"].get<uint64_t>());
  // An address filter keeps the records of one register.
  const json one = ask(R"({"cmd":"mmio_dump","addr":"1F801814","count":8})");
  ASSERT_GT(one["entries"].size(), 0u);
  for (const json& e : one["entries"]) EXPECT_EQ(e["addr"], "0x1F801814");
  // A cleared ring is empty until the next record.
  const uint64_t gp1 = debug_ring_total(kRingGp1);
  DebugRingRecord last{};
  // Sequence numbers start at zero, so the newest record is found at total - 1. Reading it shows
  // that the ring really holds a record before the other ring is cleared.
  ASSERT_EQ(debug_ring_get(kRingGp1, gp1 - 1, &last), 1);
  EXPECT_EQ(ask(R"({"cmd":"mmio_clear"})")["ok"], true);
  EXPECT_EQ(ask(R"({"cmd":"mmio_dump"})")["total"], 0);
  EXPECT_EQ(debug_ring_total(kRingGp1), gp1);  // the GP1 ring is its own
}

}  // namespace
