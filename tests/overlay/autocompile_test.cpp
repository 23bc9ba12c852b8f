/*
 * Runs overlay compile jobs against a scripted Python child and checks what they count, publish
 * and print. Job tests hand the job four function pointers that record into one FakeCache reached
 * through g_fake, and a clock that reads g_now, so backoff time moves by hand while the child runs
 * in real time. The usual path is to build a quoted command line, configure the job, start a run,
 * poll until it is collected and then read the counters from the status JSON. The plain tests at
 * the end call the command, backend and escaping functions directly, without a job.
 */
#include "overlay/overlay_autocompile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../util/process_dead.h"
#include "../util/temp_dir.h"
#include "overlay/overlay_shards.h"
#include "platform/process.h"

namespace fs = std::filesystem;


namespace {

const std::string kFixture = std::string(TW_SOURCE_DIR) + "/tests/overlay/fixtures/compile_overlays.py";

// Tries the fixed system path first, so a different python3 earlier on PATH is not picked up when
// the system one exists. Tests compare against this result, so it has to be the same string on
// repeated calls.
std::string python() {
  if (::access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  return process_find_program("python3");
}

// Fake shard cache: counts what the job does, and at which poll.
struct FakeCache {
  // Advanced by run_to_idle just before a poll, so a callback made during the first poll is
  // stamped 1.
  int poll_index = 0;
  std::vector<int> adopted_at;  // poll index of each adoption
  std::vector<std::string> adopted;
  int discarded = 0;
  int rescans = 0;
  // Stays -1 until the first rescan; a later rescan overwrites it, so it holds the poll of the
  // last one.
  int rescan_at = -1;
  // Compared as whole strings with the path handed to the load callback, so an entry must be
  // spelled exactly as the job spells it.
  std::vector<std::string> refuse;  // paths whose load fails
};
// The callbacks are plain functions and cannot carry a pointer to the fixture, so they find it
// here. It is set from SetUp to TearDown; a job local to a test body is destroyed before TearDown,
// while this is still valid.
FakeCache* g_fake = nullptr;

// Gives back a heap record that the adopt or discard callback must delete. A null result stands
// for a shard that failed to load.
OverlayPublished* fake_load(const char* path) {
  for (const auto& r : g_fake->refuse)
    if (r == path) return nullptr;
  return new OverlayPublished{nullptr, path};
}
// The path has to be copied out before the record is deleted. The return value 1 reports a
// successful adoption.
int fake_adopt(OverlayPublished* r) {
  g_fake->adopted_at.push_back(g_fake->poll_index);
  g_fake->adopted.push_back(r->path);
  delete r;
  return 1;
}
void fake_discard(OverlayPublished* r) {
  ++g_fake->discarded;
  delete r;
}
void fake_rescan() {
  ++g_fake->rescans;
  g_fake->rescan_at = g_fake->poll_index;
}
// The initialisers are positional: load, adopt, discard, rescan.
const AutocompilePublishOps kFakeOps = {fake_load, fake_adopt, fake_discard, fake_rescan};

// In milliseconds. It moves only when a test adds to it, so a slow child never uses up the retry
// delay by accident.
uint64_t g_now = 1000000;
uint64_t fake_clock() { return g_now; }

// Googletest builds a new fixture object for each test, so the fake cache and the temporary folder
// are not shared between tests. The globals are, which is why SetUp puts them back.
class AutocompileJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = &fake_;
    g_now = 1000000;
    ::unsetenv("FIXTURE_REPORT");
  }
  void TearDown() override { g_fake = nullptr; }

  // Paths are quoted because the temporary folder could hold characters that split words; mode and
  // count are single plain words. For "ok" and 3 the line ends in --mode ok --shards 3 --out-dir
  // followed by the quoted out folder.
  std::string fixture_command(const std::string& mode, int shards = 2) {
    return autocompile_quote(python()) + " " + autocompile_quote(kFixture) + " --mode " + mode + " --shards " +
           std::to_string(shards) + " --out-dir " + autocompile_quote((tmp_.path() / "out").string());
  }

  // Polls as the host frame does until the run was collected.
  void run_to_idle(AutocompileJob& job) {
    // Uses the real clock, because g_now stands still during the loop and would never reach a
    // deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (job.running() && std::chrono::steady_clock::now() < deadline) {
      // Must come before the poll, or adoptions would be stamped with the number of the previous
      // poll.
      ++fake_.poll_index;
      job.poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A failed ASSERT returns from this helper only; the calling test carries on with the failure
    // already recorded.
    ASSERT_EQ(job.running(), 0) << "the run was not collected";
  }

  // Configures without showing the interpreter line.
  static void configure(AutocompileJob& job, const std::string& command, const fs::path& cwd) {
    // Googletest allows one stdout capture at a time, so call this helper before a test starts its
    // own capture. Tests that check the printed line call the job directly instead.
    testing::internal::CaptureStdout();
    job.configure(command.c_str(), cwd.c_str());
    testing::internal::GetCapturedStdout();
  }

  // The parser throws on malformed or cut-off text, so each use also checks that the status fits
  // the buffer and is valid JSON, output tail included.
  nlohmann::json status(const AutocompileJob& job) {
    char buf[8192];
    job.status_json(buf, sizeof buf);
    return nlohmann::json::parse(buf);
  }

  FakeCache fake_;
  tw_test::TempDir tmp_{"tw-autocompile-"};
};

TEST_F(AutocompileJobTest, AdoptsOneShardPerPollThenCollects) {
  AutocompileJob job(&kFakeOps, fake_clock);
  configure(job, fixture_command("ok", 3), tmp_.path());
  ASSERT_EQ(job.configured(), 1);
  ASSERT_EQ(job.start_run(), 1);
  EXPECT_EQ(job.start_run(), 0) << "a second run while one is active";
  run_to_idle(job);

  ASSERT_EQ(fake_.adopted.size(), 3u);
  // Adoption follows the shard number: shard_0.so, shard_1.so, shard_2.so.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fake_.adopted[i], (tmp_.path() / "out" / ("shard_" + std::to_string(i) + ".so")).string());
  // At most one adoption per poll; the rescan follows the last adoption.
  for (size_t i = 1; i < fake_.adopted_at.size(); ++i) EXPECT_GT(fake_.adopted_at[i], fake_.adopted_at[i - 1]);
  // The callback runs once per run, unlike the status field of the same name below, which also
  // counts the three adoptions and so reaches 4.
  EXPECT_EQ(fake_.rescans, 1);
  // Equality is allowed because the rescan may happen in the same poll as the last adoption.
  EXPECT_GE(fake_.rescan_at, fake_.adopted_at.back());

  const auto s = status(job);
  EXPECT_EQ(s["state"], "idle");
  EXPECT_EQ(s["runs"], 1);
  EXPECT_EQ(s["fails"], 0);
  EXPECT_EQ(s["last_exit"], 0);
  EXPECT_EQ(s["shard_ok"], 3);
  // Not derived from the shard count: the child's result line says skipped=1 even when asked for
  // no shards, as the text expected in the backoff test shows.
  EXPECT_EQ(s["shard_skipped"], 1);
  EXPECT_EQ(s["shard_result_seen"], 1);
  EXPECT_EQ(s["publish_prepare_count"], 3);
  EXPECT_EQ(s["publish_ready_highwater"], 1);
  EXPECT_EQ(s["consecutive_fails"], 0);
  EXPECT_EQ(s["retry_ms"], 0);
  EXPECT_EQ(s["rescans"], 4) << "three adoptions and the collection";
  EXPECT_NE(s["output_tail"].get<std::string>().find("PSX_SHARD_RESULT ok=3"), std::string::npos);
  // The keys in their documented order.
  std::vector<std::string> keys;
  char buf[8192];
  job.status_json(buf, sizeof buf);
  const std::string text = buf;
  size_t last = 0;
  // The order is checked on the raw text because the parsed object sorts its keys by name and
  // would hide it.
  for (const char* k : {"degraded", "degraded_reason", "configured", "state", "runs", "fails", "rescans", "last_exit",
                        "consecutive_fails", "retry_ms", "shard_ok", "shard_fail", "shard_skipped", "shard_fail_total",
                        "shard_result_seen", "publish_ready", "publish_ready_highwater", "publish_preparing",
                        "publish_prepare_count", "publish_prepare_fail", "publish_prepare_retry",
                        "publish_prepare_giveup", "publish_prepare_total_us", "publish_prepare_max_us",
                        "publish_prepare_last_us", "output_tail"}) {
    // The opening quote and the closing quote with its colon make the match exact: "fails" is not
    // found inside "consecutive_fails", nor "shard_fail" inside "shard_fail_total".
    const size_t at = text.find(std::string("\"") + k + "\":");
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GE(at, last) << k;
    last = at;
  }
}

TEST_F(AutocompileJobTest, FailureVariantsAreCountedFailures) {
  struct Case {
    const char* mode;
    int exit;
    int result_seen;
  };
  // A zero exit code is not enough for success: four of these five modes exit with 0 and still
  // count as failed. In the other the result line is seen, but the exit code 3 decides.
  for (const Case& c : {Case{"exit-nonzero", 3, 1}, Case{"no-result", 0, 0}, Case{"long-line", 0, 1},
                        Case{"failed", 0, 1}, Case{"bad-trailer", 0, 0}}) {
    SCOPED_TRACE(c.mode);
    FakeCache fresh;
    // Assigns into the existing object rather than repointing g_fake, so the callbacks keep
    // working and the counts start from zero for the next case.
    fake_ = fresh;
    // A new job per case starts with no failures in a row, which is why the expected retry delay
    // is 1000 each time rather than doubling.
    AutocompileJob job(&kFakeOps, fake_clock);
    configure(job, fixture_command(c.mode), tmp_.path());
    ASSERT_EQ(job.start_run(), 1);
    run_to_idle(job);
    const auto s = status(job);
    EXPECT_EQ(s["fails"], 1);
    EXPECT_EQ(s["consecutive_fails"], 1);
    EXPECT_EQ(s["last_exit"], c.exit);
    EXPECT_EQ(s["shard_result_seen"], c.result_seen);
    EXPECT_EQ(s["retry_ms"], 1000);
    EXPECT_EQ(fake_.rescans, 1) << "a failed run is still collected";
  }
  // A failed shard load is retried twice, then counted; the run fails.
  FakeCache fresh;
  fake_ = fresh;
  // The entry stays in the list, so the first attempt and both retries fail: three loads, two of
  // them counted as retries, then one give-up.
  fake_.refuse.push_back((tmp_.path() / "out" / "shard_0.so").string());
  AutocompileJob job(&kFakeOps, fake_clock);
  configure(job, fixture_command("ok"), tmp_.path());
  ASSERT_EQ(job.start_run(), 1);
  run_to_idle(job);
  const auto s = status(job);
  EXPECT_EQ(s["publish_prepare_retry"], 2);
  EXPECT_EQ(s["publish_prepare_giveup"], 1);
  // The same mode ends without a failure in the first test, so this one comes from the shard that
  // was given up.
  EXPECT_EQ(s["fails"], 1);
  EXPECT_EQ(fake_.adopted.size(), 1u) << "the other shard is still adopted";
}

TEST_F(AutocompileJobTest, ResultWithoutFinalLineFeedAndEmptyPublish) {
  struct Case {
    const char* mode;
    int fails;  // an unfinished last line counts as a dropped line
  };
  for (const Case& c : {Case{"no-newline", 1}, Case{"empty-publish", 0}}) {
    SCOPED_TRACE(c.mode);
    // The fake cache is not reset between these cases; the checks read the new job's own status
    // only.
    AutocompileJob job(&kFakeOps, fake_clock);
    configure(job, fixture_command(c.mode), tmp_.path());
    ASSERT_EQ(job.start_run(), 1);
    run_to_idle(job);
    const auto s = status(job);
    EXPECT_EQ(s["shard_result_seen"], 1) << "found in the output tail";
    EXPECT_EQ(s["fails"], c.fails);
    // The default of two shards is published in the first case and none in the second. The mode is
    // wrapped in a string because == on two char pointers would compare addresses.
    EXPECT_EQ(s["publish_prepare_count"], std::string(c.mode) == "no-newline" ? 2 : 0);
  }
}

TEST_F(AutocompileJobTest, BackoffDoublesToFiveMinutesAndWarnsOnceAtTheThirdFailure) {
  AutocompileJob job(&kFakeOps, fake_clock);
  // With no shards nothing is published, so the exit code is what makes these runs fail.
  configure(job, fixture_command("exit-nonzero", 0), tmp_.path());
  // The delay after run n: 1000, 2000, 4000 and so on to 256000 after run 9. Run 10 would give
  // 512000 and is held at 300000, and run 11 shows that it stays there.
  uint64_t expected = 1000;
  for (int run = 1; run <= 11; ++run) {
    SCOPED_TRACE(run);
    // Opened inside the loop so that the text of one run is checked on its own; the warning must
    // appear in run 3 and in no other.
    testing::internal::CaptureStdout();
    ASSERT_EQ(job.start_run(), 1);
    run_to_idle(job);
    const std::string printed = testing::internal::GetCapturedStdout();
    const auto s = status(job);
    EXPECT_EQ(s["consecutive_fails"], run);
    EXPECT_EQ(s["retry_ms"], expected);
    if (run == 3) {
      EXPECT_NE(printed.find("tarnwheel: WARNING: overlay autocompile has failed 3 consecutive runs (last exit 3).\n"),
                std::string::npos);
      EXPECT_NE(printed.find("  Last compiler output:\nPSX_SHARD_RESULT ok=0 failed=0 skipped=1 elapsed_ms=12\n"),
                std::string::npos)
          << printed;
      EXPECT_EQ(s["degraded"], 1);
      EXPECT_NE(s["degraded_reason"].get<std::string>().find("failed 3 consecutive runs (last exit 3)"),
                std::string::npos);
    } else {
      EXPECT_EQ(printed.find("WARNING"), std::string::npos);
    }
    // The refused start at 500 ms must not count as a failure, since run 2 still expects two in a
    // row. Another 500 brings the clock to exactly 1000, where a start is accepted.
    if (run == 1) {
      g_now += 500;
      EXPECT_EQ(job.start_run(), 0) << "500 ms after the first failure";
      g_now += 500;
    } else {
      // Advances by the delay just checked, so it has to come before the doubling below. A start
      // at exactly the end of the delay must succeed.
      g_now += expected;
    }
    expected = std::min<uint64_t>(expected * 2, 300000);
  }
}

TEST_F(AutocompileJobTest, AStartThatCannotRunTheProgramIsAFailure) {
  AutocompileJob job(&kFakeOps, fake_clock);
  testing::internal::CaptureStdout();
  // Calls the job directly because the helper would throw away the message checked next.
  job.configure((tmp_.path() / "missing-python").c_str(), tmp_.path().c_str());
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("does not resolve on PATH"), std::string::npos);
  // The refused start adds to fails but not to runs, and the job is idle at once, so there is
  // nothing to poll for.
  EXPECT_EQ(job.start_run(), 0);
  const auto s = status(job);
  EXPECT_EQ(s["fails"], 1);
  EXPECT_EQ(s["runs"], 0);
  EXPECT_EQ(s["state"], "idle");
  EXPECT_EQ(s["degraded"], 1);
}

// Tries up to 1000 times, 10 ms apart, so it gives up after about ten seconds and returns an empty
// string. An empty file counts as not there yet.
std::string wait_for_file(const fs::path& p) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(p);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text.empty()) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

TEST_F(AutocompileJobTest, ShutdownKillsAHangingChildAndItsGroup) {
  // Has to be in the environment before the run starts, because the child reads its report path
  // from there. The child's report goes to this path and the helper's process id to the same path
  // with .helper added.
  const fs::path report = tmp_.path() / "report.json";
  ::setenv("FIXTURE_REPORT", report.c_str(), 1);
  AutocompileJob job(&kFakeOps, fake_clock);
  configure(job, fixture_command("hang"), tmp_.path());
  ASSERT_EQ(job.start_run(), 1);
  // Waiting for both files proves that both processes are up before shutdown; otherwise the checks
  // below could pass without anything being killed.
  const std::string helper = wait_for_file(report.string() + ".helper");
  const std::string child = wait_for_file(report);
  ::unsetenv("FIXTURE_REPORT");
  ASSERT_FALSE(helper.empty());
  ASSERT_FALSE(child.empty());
  const pid_t child_pid = nlohmann::json::parse(child)["pid"].get<int>();
  const pid_t helper_pid = std::stoi(helper);
  for (int i = 0; i < 10; ++i) job.poll();
  EXPECT_EQ(job.running(), 1) << "a hanging child keeps the run active";

  const auto t0 = std::chrono::steady_clock::now();
  job.shutdown();
  // The child never ends by itself, so this bounds how long shutdown may wait before it uses
  // force.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(job.running(), 0);
  EXPECT_TRUE(tw_test::process_dead(child_pid));
  // The helper is a separate process, so ending just the started child would leave this check
  // failing.
  EXPECT_TRUE(tw_test::process_dead(helper_pid));
  EXPECT_EQ(status(job)["state"], "idle");
}

TEST_F(AutocompileJobTest, CapturePathWithShellCharactersReachesTheChildUnchanged) {
  // A toolchain folder as the set-up finds it, with the fixture as its
  // compile script.
  const fs::path tc = tmp_.path() / "overlay_toolchain";
  fs::create_directories(tc / "include");
  fs::copy_file(kFixture, tc / "compile_overlays.py");
  tmp_.write("overlay_toolchain/tarnwheel-game", "");
  // Holds both kinds of quote, a variable, two command substitutions, a backslash and a semicolon.
  // The folder is never created here; what matters is that the string arrives whole.
  const std::string capture =
      (tmp_.path() / "it's \"quoted\" $HOME `id` $(id) \\ back; rm -rf x" / "overlay_captures.json").string();
  // The toolchain receives the address of this pointer, so the variable must outlive the calls
  // that build the command.
  const char* toml = "game dir/game's.toml";
  AutocompileToolchain t;
  t.interpreter = python();
  t.toolchain_dir = tc;
  t.captures_path = capture;
  t.game_toml_path = &toml;
  t.exe_dir = tmp_.path();
  t.cps = true;
  const std::vector<std::string> argv = autocompile_build_argv(t, "gcc");
  // The order is part of the check. The cache folder comes from exe_dir, and --cps appears because
  // the flag was set above.
  const std::vector<std::string> expected = {python(),
                                             (tc / "compile_overlays.py").string(),
                                             "--captures",
                                             capture,
                                             "--game-toml",
                                             toml,
                                             "--recompiler",
                                             (tc / "tarnwheel-game").string(),
                                             "--runtime-include",
                                             (tc / "include").string(),
                                             "--project-root",
                                             tc.string(),
                                             "--out-dir",
                                             (tmp_.path() / "cache").string(),
                                             "--cps",
                                             "--compiler",
                                             "gcc"};
  EXPECT_EQ(argv, expected);
  const std::string command = autocompile_build_command(t, "gcc");
  std::vector<std::string> words;
  // Quoting turns the special characters into literal text, so splitting the built line gives back
  // the same words as building the list directly.
  EXPECT_FALSE(autocompile_split_command(command, &words)) << "the built command needs no shell";
  EXPECT_EQ(words, expected);
  EXPECT_EQ(autocompile_command_argv(command), expected);

  const fs::path report = tmp_.path() / "report.json";
  ::setenv("FIXTURE_REPORT", report.c_str(), 1);
  AutocompileJob job(&kFakeOps, fake_clock);
  // These two values reach the child as environment variables, separately from the paths on its
  // command line.
  job.set_child_paths((tmp_.path() / "cache").c_str(), capture.c_str());
  testing::internal::CaptureStdout();
  job.configure(command.c_str(), tmp_.path().c_str());
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "tarnwheel: overlay autocompile interpreter: " + python() + "\n");
  ASSERT_EQ(job.start_run(), 1);
  run_to_idle(job);
  ::unsetenv("FIXTURE_REPORT");
  const auto r = nlohmann::json::parse(wait_for_file(report));
  // Skips the interpreter and the script, since the report lists what follows them, starting with
  // --captures.
  EXPECT_EQ(r["argv"].get<std::vector<std::string>>(), std::vector<std::string>(expected.begin() + 2, expected.end()));
  EXPECT_EQ(r["env"]["PSX_OVERLAY_CAPTURES"], capture);
  EXPECT_EQ(r["env"]["PSX_OVERLAY_CACHE_DIR"], (tmp_.path() / "cache").string());
  EXPECT_EQ(r["env"]["PSX_OVERLAY_LIVE_AUTOCOMPILE"], "1");
  EXPECT_EQ(r["env"]["PSX_OVERLAY_FLAVOR"], "2");
  EXPECT_EQ(r["env"]["PSX_OVERLAY_ARCH_ABI"], "linux-x64");
  // The child reports a resolved folder, so the expected one is resolved too in case the temporary
  // folder lies behind a symbolic link.
  EXPECT_EQ(fs::path(r["cwd"].get<std::string>()), fs::canonical(tmp_.path()));
  // The program's own environment was not changed for the child.
  EXPECT_EQ(std::getenv("PSX_OVERLAY_LIVE_AUTOCOMPILE"), nullptr);
  EXPECT_EQ(status(job)["fails"], 0);
}

TEST(AutocompileCommand, TccCommandNamesTheToolchainCompiler) {
  AutocompileToolchain t;
  t.interpreter = "/tc/python/python3";
  t.toolchain_dir = "/tc";
  t.captures_path = "/c/overlay_captures.json";
  t.exe_dir = "/exe";
  // No game file was set, so the name game.toml is filled in, and without the flag there is no
  // --cps. Paths are quoted while option words stay bare.
  EXPECT_EQ(autocompile_build_command(t, "tcc"),
            "'/tc/python/python3' '/tc/compile_overlays.py' --captures '/c/overlay_captures.json' --game-toml "
            "'game.toml' --recompiler '/tc/tarnwheel-game' --runtime-include '/tc/include' --project-root '/tc' "
            "--out-dir '/exe/cache' --compiler tcc --tcc '/tc/tcc/tcc'");
  // Setting this adds --gcc and the path at the end. The list goes to the program without a shell,
  // so the space needs no quotes.
  t.gcc_path = "/opt/gcc 12/bin/gcc";
  const std::vector<std::string> argv = autocompile_build_argv(t, "gcc");
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[argv.size() - 2], "--gcc");
  EXPECT_EQ(argv.back(), "/opt/gcc 12/bin/gcc");
}

TEST(AutocompileCommand, SplittingConfiguredCommands) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
    bool shell;
  };
  // The words are split even when a shell is needed, but nothing is expanded: $HOME stays as
  // written. Single quotes make it literal, double quotes do not, and an unclosed quote also asks
  // for the shell. In the third case 'it', an escaped quote and 's' join into the one word it's.
  const Case cases[] = {
      {"python3 tools/compile.py --captures a.json", {"python3", "tools/compile.py", "--captures", "a.json"}, false},
      {"py  'a b'  \"c d\" e\\ f", {"py", "a b", "c d", "e f"}, false},
      {"py 'it'\\''s'", {"py", "it's"}, false},
      {"py \"say \\\"hi\\\"\"", {"py", "say \"hi\""}, false},
      {"py '$HOME `id`'", {"py", "$HOME `id`"}, false},
      {"cd tools && python3 c.py", {"cd", "tools", "&&", "python3", "c.py"}, true},
      {"py $HOME", {"py", "$HOME"}, true},
      {"py \"$HOME\"", {"py", "$HOME"}, true},
      {"py `id`", {"py", "`id`"}, true},
      {"py a > log", {"py", "a", ">", "log"}, true},
      {"py *.json", {"py", "*.json"}, true},
      {"py 'open", {"py", "open"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> words;
    EXPECT_EQ(autocompile_split_command(c.line, &words), c.shell);
    EXPECT_EQ(words, c.words);
    const std::vector<std::string> argv = autocompile_command_argv(c.line);
    // The shell gets the original line in one piece, not the split words, because quotes are
    // already gone from those.
    if (c.shell) EXPECT_EQ(argv, (std::vector<std::string>{"/bin/sh", "-c", c.line}));
    else EXPECT_EQ(argv, c.words);
  }
}

TEST(AutocompileBackend, ResolutionAndProbe) {
  ::unsetenv("PSX_OVERLAY_BACKEND");
  // The second argument says whether gcc is available. Result 1 is gcc; 3 is what a wish for tcc
  // gives.
  EXPECT_EQ(autocompile_resolve_backend(nullptr, 1), 1);
  EXPECT_EQ(autocompile_resolve_backend("", 0), 3);
  EXPECT_EQ(autocompile_resolve_backend("gcc", 0), 1) << "a wish for gcc stays gcc without one";
  EXPECT_EQ(autocompile_resolve_backend("tcc", 1), 3);
  EXPECT_EQ(autocompile_resolve_backend("auto-no-gcc", 1), 3);
  EXPECT_EQ(autocompile_resolve_backend("clang", 0), 3);
  ::setenv("PSX_OVERLAY_BACKEND", "auto-no-gcc", 1);
  // The environment variable wins over the argument: gcc is wished for and available, yet the
  // result is 3.
  EXPECT_EQ(autocompile_resolve_backend("gcc", 1), 3);
  ::setenv("PSX_OVERLAY_BACKEND", "auto", 1);
  EXPECT_EQ(autocompile_resolve_backend("tcc", 1), 1);
  ::setenv("PSX_OVERLAY_BACKEND", "bogus", 1);
  // An unknown value in the variable is ignored and the argument decides. Had it been read as
  // auto, the available gcc would have given 1.
  EXPECT_EQ(autocompile_resolve_backend("tcc", 1), 3);
  ::unsetenv("PSX_OVERLAY_BACKEND");
  EXPECT_STREQ(autocompile_backend_name(1), "gcc");
  EXPECT_STREQ(autocompile_backend_name(4), "auto-no-gcc");
  EXPECT_STREQ(autocompile_backend_name(7), "auto");

  tw_test::TempDir tmp("tw-probe-");
  tmp.write("a/clang", "#!/bin/sh\n");
  tmp.write("b/gcc", "not executable");
  fs::permissions(tmp.path() / "a" / "clang", fs::perms::owner_exec, fs::perm_options::add);
  const std::string a = (tmp.path() / "a").string(), b = (tmp.path() / "b").string();
  // The gcc in the first folder lacks the execute bit, so the search goes on and accepts the clang
  // in the second.
  EXPECT_EQ(autocompile_probe_gcc_in((b + ":" + a).c_str()), 1);
  EXPECT_EQ(autocompile_probe_gcc_in(b.c_str()), 0);
  EXPECT_EQ(autocompile_probe_gcc_in(""), 0);
}

TEST(AutocompileStatus, EscapesTheOutputTail) {
  char out[64];
  const char in[] = "a\"b\\c\td\ne\rf\x01g\xc3";
  // The length leaves out the closing null byte. The carriage return between e and f is dropped,
  // and the lone byte 0xC3 is escaped by itself, not decoded as UTF-8.
  autocompile_json_escape(out, sizeof out, in, sizeof in - 1);
  EXPECT_STREQ(out, "a\\\"b\\\\c\\td\\nef\\u0001g\\u00c3");
  char small[12];
  EXPECT_EQ(autocompile_json_escape(small, sizeof small, "abcdefghij", 10), 4u) << "stops 8 bytes before the end";
}

}  // namespace
