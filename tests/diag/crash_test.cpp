// The run report, the crash handlers and the freeze watchdog. Everything
// that installs handlers, raises signals or starts the watchdog runs in a
// child process; the parent reads the files it leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "../support/temp_dir.h"
#include "diag/crash.h"
#include "diag/debug_trace.h"
#include "diag/diag.h"
#include "psx_runtime.h"

namespace fs = std::filesystem;
using nlohmann::json;

// The function the freeze test's emulation thread spins in; exported so the
// stack sampler can name it.
extern "C" __attribute__((noinline)) void tw_crash_test_spin(volatile bool* stop) {
  while (!*stop) {
  }
}

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

json read_json(const fs::path& p) {
  const std::string text = slurp(p);
  return json::parse(text, nullptr, false);
}

// Runs fn in a child process; returns the wait status.
template <typename Fn>
int in_child(Fn fn, int timeout_ms = 20000, std::function<void(pid_t)> parent = nullptr) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    fn();
    _exit(0);
  }
  if (parent) parent(pid);
  int status = 0;
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

std::vector<fs::path> dumps_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("psx_freeze_dump_", 0) == 0) out.push_back(e.path());
  return out;
}

std::atomic<uint64_t> g_frames{0};
uint8_t g_ram[2 * 1024 * 1024];
uint8_t g_scratch[1024];

void fake_sources() {
  CrashSources s{};
  s.frame = [] { return g_frames.load(); };
  s.current_func = [] { return static_cast<uint32_t>(g_frames.load()); };
  s.ram = [] { return g_ram; };
  s.ram_size = [] { return uint32_t{sizeof g_ram}; };
  s.scratchpad = [] { return g_scratch; };
  crash_set_sources(&s);
}

class Crash : public ::testing::Test {
 protected:
  void SetUp() override { crash_set_report_dir(dir_.path()); }
  void TearDown() override { crash_set_report_dir({}); }
  fs::path report() const { return dir_.path() / "psx_last_run_report.json"; }
  tw_test::TempDir dir_{"tw-crash-"};
};

TEST_F(Crash, ReportTextsAndWindows) {
  fake_sources();
  crash_write_run_report("bad \"gpu\"\ncommand", nullptr);
  json r = read_json(report());
  ASSERT_FALSE(r.is_discarded()) << slurp(report());
  EXPECT_EQ(r["reason"], "bad \"gpu\"command");
  EXPECT_TRUE(r["cpu"].is_null());
  EXPECT_EQ(r["ram_peeks"]["ra"]["addr"], "0x00000000");
  EXPECT_EQ(r["ram_peeks"]["ra"]["len"], 64);
  EXPECT_EQ(r["ram_peeks"]["jal_target"]["len"], 0);
  EXPECT_EQ(r["ram_peeks"]["scratchpad"]["len"], 1024);
  EXPECT_EQ(r["ram_peeks"]["scratchpad"]["hex"].get<std::string>().size(), 2048u);
  EXPECT_TRUE(r["native_stack"].is_object());
  EXPECT_FALSE(r.contains("seh"));

  EXPECT_EQ(r["autocompile_degraded"], 0);
  EXPECT_EQ(r["autocompile_degraded_reason"], "");

  crash_write_run_report("", nullptr);
  EXPECT_EQ(read_json(report())["reason"], "(unknown)");

  // A recorded reason why overlay compiles fail is part of the report.
  CrashSources degraded{};
  degraded.autocompile_degraded_reason = [] { return "interpreter \"py\" does not resolve"; };
  crash_set_sources(&degraded);
  crash_write_run_report("degraded", nullptr);
  r = read_json(report());
  EXPECT_EQ(r["autocompile_degraded"], 1);
  EXPECT_EQ(r["autocompile_degraded_reason"], "interpreter \"py\" does not resolve");
  fake_sources();

  // A CPU whose return address follows a JAL: the target window is shown.
  PsxCpuContext ctx{};
  ctx.gpr[31] = 0x80010010;  // the JAL sits at 0x80010008
  ctx.gpr[16] = 0x80020004;
  const uint32_t jal = 0x0C000000u | (0x80030000u & 0x0FFFFFFFu) >> 2;
  std::memcpy(&g_ram[0x10008], &jal, 4);
  g_ram[0x30000] = 0xAB;
  trace_attach_cpu_context(&ctx);
  crash_write_run_report("with cpu", nullptr);
  trace_attach_cpu_context(nullptr);
  r = read_json(report());
  ASSERT_FALSE(r.is_discarded());
  EXPECT_EQ(r["cpu"]["gpr"][31], "0x80010010");
  EXPECT_EQ(r["ram_peeks"]["ra"]["addr"], "0x8000FFF0");
  EXPECT_EQ(r["ram_peeks"]["s0"]["addr"], "0x8001FFF4");
  EXPECT_EQ(r["ram_peeks"]["jal_target"]["addr"], "0x80030000");
  EXPECT_EQ(r["ram_peeks"]["jal_target"]["hex"].get<std::string>().substr(0, 2), "ab");
  crash_set_sources(nullptr);
}

TEST(CrashPolicy, AdmissionAndOutcomes) {
  CrashFreezePolicy p{};
  EXPECT_EQ(crash_freeze_policy_admit(&p, kWedgeSlowFrames, 0), 1);  // opens an episode
  crash_freeze_policy_result(&p, 1);
  EXPECT_EQ(p.nonhard_closed, 1u);
  EXPECT_EQ(crash_freeze_policy_admit(&p, kWedgeSlowFrames, 0), 0);  // same episode
  EXPECT_EQ(crash_freeze_policy_admit(&p, kWedgeHardFreeze, 0), 1);  // escalation
  crash_freeze_policy_result(&p, 1);
  EXPECT_EQ(p.dumps_written, 2u);
  for (int i = 0; i < 20; ++i) crash_freeze_policy_admit(&p, kWedgeNone, 0);
  EXPECT_EQ(p.episode_open, 0u);
  EXPECT_EQ(crash_freeze_policy_admit(&p, kWedgeHardFreeze, 0), 0);  // hard class closed
  EXPECT_EQ(p.events_suppressed, 1u);
  EXPECT_EQ(crash_freeze_policy_admit(&p, kWedgeFatal, 0), 0);

  // Three failed attempts close a class; each failure ends the episode.
  CrashFreezePolicy q{};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(crash_freeze_policy_admit(&q, kWedgeHardFreeze, 0), 1) << i;
    crash_freeze_policy_result(&q, 0);
  }
  EXPECT_EQ(q.hard_closed, 1u);
  EXPECT_EQ(q.dumps_failed, 3u);
  EXPECT_EQ(crash_freeze_policy_admit(&q, kWedgeHardFreeze, 0), 0);
  EXPECT_EQ(crash_freeze_policy_admit(&q, kWedgeSpinFreeze, 1), 0);  // a fatal reason stops everything

  char path[128];
  EXPECT_EQ(crash_freeze_dump_path(path, sizeof path, "psx-runtime", 1760000000, 0), 1);
  EXPECT_STREQ(path, "psx_freeze_dump_psx-runtime_1760000000_0.json");
  EXPECT_EQ(crash_freeze_dump_path(path, 20, "psx-runtime", 1760000000, 0), 0);
}

TEST(CrashPolicy, Classification) {
  const auto sample = [](uint64_t frame, uint64_t reentry, uint32_t func) {
    CrashHeartbeatSample s{};
    s.frame = frame;
    s.reentry_blocks = reentry;
    s.current_func = func;
    return s;
  };
  const struct {
    CrashHeartbeatSample o, n;
    uint32_t kind;
  } cases[] = {
      {sample(100, 0, 1), sample(100, 0, 2), kWedgeHardFreeze},
      {sample(100, 0, 1), sample(120, 500000, 2), kWedgeReentryStorm},
      {sample(100, 0, 1), sample(109, 0, 2), kWedgeSlowFrames},
      {sample(100, 0, 1), sample(200, 0, 2), kWedgeNone},
      {sample(100, 0, 1), sample(200, 0, 1), kWedgeSpinFreeze},
  };
  for (const auto& c : cases) EXPECT_EQ(crash_classify_sample(c.n, c.o), c.kind);
}

TEST_F(Crash, FaultWritesReportAndFatalDump) {
  const int status = in_child([] {
    fake_sources();
    crash_install_handlers();
    for (uint32_t i = 0; i < 60; ++i) trace_unknown_dispatch_push(0x80030000u + 4 * i, 0x30000u + 4 * i, 0x80010000u, i, 7);
    *reinterpret_cast<volatile int*>(0x10) = 1;
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  json r = read_json(report());
  ASSERT_FALSE(r.is_discarded()) << slurp(report());
  EXPECT_EQ(r["reason"], "seh");
  EXPECT_EQ(r["seh"]["access"], "write");
  EXPECT_EQ(r["seh"]["fault_addr"], "0x0000000000000010");
  EXPECT_EQ(r["seh"]["code"], "0x0000000B");
  EXPECT_TRUE(r["native_stack"].is_object());
  // The newest 50 unknown dispatch targets, oldest first; the ce profile's members.
  const json& tail = r["unknown_dispatch_tail"];
  EXPECT_EQ(tail["total"], 60);
  ASSERT_EQ(tail["count"], 50);
  ASSERT_EQ(tail["entries"].size(), 50u);
  EXPECT_EQ(tail["entries"][0]["addr"], "0x80030028");
  EXPECT_EQ(tail["entries"][49]["addr"], "0x800300EC");
  EXPECT_EQ(tail["entries"][49]["a0"], "0x0000003B");
  EXPECT_EQ(r["ce_profile"]["cur_frame"], 4294967295u);
  EXPECT_TRUE(r["ce_profile"]["frames"].empty());
  const auto dumps = dumps_in(dir_.path());
  ASSERT_EQ(dumps.size(), 1u);
  const json d = read_json(dumps[0]);
  ASSERT_FALSE(d.is_discarded()) << slurp(dumps[0]);
  EXPECT_EQ(d["wedge_kind_name"], "fatal");
}

TEST_F(Crash, AbortAndFatalHalt) {
  int status = in_child([] {
    crash_install_handlers();
    std::abort();
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_EQ(read_json(report())["reason"], "signal_6");

  status = in_child([] {
    crash_install_handlers();
    crash_fatal_halt(nullptr);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const json r = read_json(report());
  EXPECT_EQ(r["reason"], "(fatal)");  // the at-exit report does not replace it
}

TEST_F(Crash, TerminateSignalEndsInOrder) {
  // The signal goes once the child says its handlers are in, however late
  // a loaded machine runs it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const int status = in_child(
      [ready] {
        crash_install_handlers();
        crash_set_exit_origin("running");
        const char c = 1;
        if (::write(ready[1], &c, 1) != 1) _exit(3);
        for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      },
      60000,
      [ready](pid_t pid) {
        char c = 0;
        if (::read(ready[0], &c, 1) == 1) kill(pid, SIGTERM);
      });
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const json r = read_json(report());
  EXPECT_EQ(r["reason"], "atexit");
  EXPECT_EQ(r["exit_origin"], "signal_sigterm");
}

// The emulation thread runs frames, then spins: one hard-freeze dump names
// the spinning function, written by the first watchdog pass whose window of
// 19 samples (about 2 s at 100 ms) holds no new frame. That latency is
// checked in the watchdog's own passes, not by the clock: on a loaded machine
// every late wake-up (and a slow-frames dump, which may come first while the
// window still holds a few frames) stretches the wall time, not the count.
TEST_F(Crash, StalledFramesGiveOneHardFreezeDump) {
  const fs::path dir = dir_.path();
  const int status = in_child([dir] {
    crash_set_report_dir(dir);
    fake_sources();
    crash_watchdog_set_period_ms(100);
    crash_start_watchdog("psx-runtime");
    for (int i = 0; i < 40; ++i) {  // 2 s of frames at 20 a second
      g_frames++;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The spin lasts until a complete hard-freeze dump is there (at most
    // 15 s), then 2 s more, in which no second one may come.
    static volatile bool stop = false;
    std::thread([dir] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      auto hard_written = [&dir] {
        for (const fs::path& p : dumps_in(dir)) {
          const json d = read_json(p);  // discarded while half-written
          if (d.is_object() && d.value("wedge_kind", 0) == 1) return true;
        }
        return false;
      };
      while (!hard_written() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::this_thread::sleep_for(std::chrono::milliseconds(2000));
      stop = true;
    }).detach();
    tw_crash_test_spin(&stop);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  int hard = 0;
  for (const fs::path& p : dumps_in(dir)) {
    const json d = read_json(p);
    ASSERT_FALSE(d.is_discarded()) << slurp(p);
    if (d["wedge_kind"] != 1) {
      EXPECT_EQ(d["wedge_kind_name"], "slow_frames");
      continue;
    }
    ++hard;
    EXPECT_EQ(d["wedge_kind_name"], "hard_freeze");
    EXPECT_EQ(d["frame_count"], 40);
    EXPECT_TRUE(d["main_stack_samples"].empty());
    bool named = false;
    for (const auto& f : d["main_stack"]) named = named || f.value("symbol", "") == "tw_crash_test_spin";
    EXPECT_TRUE(named) << d["main_stack"].dump();
    // Oldest first: the newest 20 samples (this pass and the 19 before it)
    // hold the last frame and the one before them an older frame, so the
    // dump came at the first pass that could see the stall, not later.
    const json& ring = d["heartbeat_ring"];
    ASSERT_GE(ring.size(), 21u);
    size_t stalled = 0;
    while (stalled < ring.size() && ring[ring.size() - 1 - stalled]["frame"] == 40) ++stalled;
    EXPECT_EQ(stalled, 20u) << ring.dump();
    EXPECT_LT(ring[ring.size() - 1 - stalled]["frame"].get<uint64_t>(), 40u);
  }
  EXPECT_EQ(hard, 1);
}

TEST_F(Crash, HeartbeatAndNoDumpWhileSuspendedOrStartingUp) {
  const fs::path dir = dir_.path();
  const int status = in_child([dir] {
    crash_set_report_dir(dir);
    fake_sources();
    // The bail table's top entry reaches the heartbeat.
    for (int i = 0; i < 3; ++i) crash_callret_mismatch(0x80011111u, 0x801FFF00u, 0x80022222u, 0x801FFE00u);
    crash_start_watchdog("psx-runtime");
    // A slow start-up: no frame for 2.5 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const json a = read_json(dir / "psx_freeze_heartbeat.json");
    // Frames for a second (by the clock, so a loaded machine cannot stretch
    // it towards a classification), then a menu holds the emulation for 3 s.
    const auto first = std::chrono::steady_clock::now();
    g_frames = 20;
    while (std::chrono::steady_clock::now() - first < std::chrono::milliseconds(1000)) {
      g_frames++;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const json running = read_json(dir / "psx_freeze_heartbeat.json");
    const long running_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first).count());
    const uint64_t frames_b = g_frames.load();
    crash_watchdog_suspend(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    const json b = read_json(dir / "psx_freeze_heartbeat.json");
    std::ofstream(dir / "heartbeats.txt") << a.value("frame_count", -1) << " " << a["ring"].size() << " "
                                          << (b.value("frame_count", uint64_t{0}) == frames_b) << " "
                                          << b["ring"].size() << " " << b["fatal"].is_null() << " "
                                          << running["ring"].size() << " " << running_ms << " "
                                          << a.value("bail_top_count", 0) << " "
                                          << (a.value("bail_top_wild_pc", std::string()) == "0x80022222") << " "
                                          << a.value("bail_unique_keys", 0);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_TRUE(dumps_in(dir).empty());
  // Before the first frame the ring stays empty, and while suspended; a
  // second of frames fills it with about ten samples (one per 100 ms).
  std::istringstream in(slurp(dir / "heartbeats.txt"));
  int frame_a = -1, ring_a = -1, frame_b = -1, ring_b = -1, no_fatal = -1, ring_running = -1;
  long running_ms = 0;
  int bail_count = -1, bail_pc = -1, bail_keys = -1;
  in >> frame_a >> ring_a >> frame_b >> ring_b >> no_fatal >> ring_running >> running_ms >> bail_count >> bail_pc >>
      bail_keys;
  EXPECT_EQ(bail_count, 3);
  EXPECT_EQ(bail_pc, 1);
  EXPECT_EQ(bail_keys, 1);
  EXPECT_EQ(frame_a, 0);
  EXPECT_EQ(ring_a, 0);
  EXPECT_EQ(frame_b, 1);  // the heartbeat kept counting while suspended
  EXPECT_EQ(ring_b, 0);
  EXPECT_EQ(no_fatal, 1);
  // One sample per 100 ms at most, and several in a second of frames.
  EXPECT_GE(ring_running, 4);
  EXPECT_LE(ring_running, running_ms / 100 + 1);
}

}  // namespace
