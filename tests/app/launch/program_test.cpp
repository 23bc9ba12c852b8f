// The tarnwheel program as scripts run it: headless and bounded by the
// environment, with the built-in BIOS found beside the program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace {

// Runs a command line through the shell (paths of this build only);
// returns its stdout and exit status.
int run(const std::string& command, std::string* out) {
  std::FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  const int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(TarnwheelProgram, BoundedHeadlessRunOfTheDemoWithTheBuiltInBios) {
  if (!std::filesystem::exists(std::filesystem::path(TW_TARNWHEEL).parent_path() / "bios/openbios.bin"))
    GTEST_SKIP() << "no built-in BIOS beside the program (guest programs not built)";
  tw_test::TempDir tmp("tw-program-");
  const std::string dir = tmp.path().string();
  // A link planted where the exit trace goes: the trace replaces the link,
  // the file it points to keeps its bytes.
  const std::filesystem::path victim = tmp.path() / "victim.txt";
  tmp.write("victim.txt", "keep");
  std::filesystem::create_symlink(victim, tmp.path() / "psx_cps_exit_trace.json");
  std::string out;
  const int code = run("cd '" + dir + "' && TARNWHEEL_FRAMES=120 TARNWHEEL_PNG_DIR=frames TARNWHEEL_PNG_EVERY=60 '" +
                           TW_TARNWHEEL + "' --headless --disc '" + TW_DEMO_CUE + "' 2>/dev/null",
                       &out);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("bios/openbios.bin\n"), std::string::npos) << out;  // "loading BIOS from <exe dir>/bios/..."
  EXPECT_NE(out.find("tarnwheel: 120 frames in "), std::string::npos) << out;
  EXPECT_NE(out.find(" real time (60 frames/s), peak memory "), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "frames/frame_00060.png"));
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "frames/frame_00120.png"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "frames/frame_00180.png"));
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(tmp.path() / "psx_cps_exit_trace.json")));
  std::FILE* f = std::fopen(victim.c_str(), "rb");
  char kept[8] = {};
  const size_t n = f ? std::fread(kept, 1, sizeof kept, f) : 0;
  if (f) std::fclose(f);
  EXPECT_EQ(std::string(kept, n), "keep");
}

// The benchmark window of a demo run reports the interpreted work the guest
// did in it (the figure is the dispatcher's, not a constant).
TEST(TarnwheelProgram, BenchWindowReportsTheGuestsInterpretedInstructions) {
  if (!std::filesystem::exists(std::filesystem::path(TW_TARNWHEEL).parent_path() / "bios/openbios.bin"))
    GTEST_SKIP() << "no built-in BIOS beside the program (guest programs not built)";
  tw_test::TempDir tmp("tw-program-");
  std::string out;
  const int code = run("cd '" + tmp.path().string() +
                           "' && TARNWHEEL_FRAMES=90 PSX_RUNTIME_PERF_DIAG=1 PSX_BENCH_WINDOW=30:60 '" + TW_TARNWHEEL +
                           "' --headless --disc '" + TW_DEMO_CUE + "' 2>/dev/null",
                       &out);
  EXPECT_EQ(code, 0) << out;
  const size_t at = out.find("[BENCH] window=30:60 frames=30 ");
  ASSERT_NE(at, std::string::npos) << out;
  const size_t insns = out.find("dirty_insns=+", at);
  ASSERT_NE(insns, std::string::npos) << out;
  EXPECT_GT(std::strtoull(out.c_str() + insns + 13, nullptr, 10), 10000u) << out.substr(at, 400);
}

// The bundled packages of the six built-in features lie beside the program,
// in the mods root it opens, and the program's plug-in audit passes on them.
TEST(TarnwheelProgram, BundledModsBesideTheProgramPassThePluginAudit) {
  const std::filesystem::path bundled = std::filesystem::path(TW_TARNWHEEL).parent_path() / "mods/bundled";
  for (const char* id : {"8mb-ram", "bezel", "cd-speed", "fast-loading", "hd-textures", "pgxp"})
    EXPECT_TRUE(std::filesystem::is_regular_file(bundled / ("psx.enhancement." + std::string(id)) / "1.0.0/manifest.toml"))
        << id;
  std::string out;
  EXPECT_EQ(run("'" + std::string(TW_TARNWHEEL) + "' --audit-mod-plugins '" + bundled.string() + "' 2>&1", &out), 0);
  EXPECT_NE(out.find("mod plugin audit: 6 manifest(s), 6 declared id(s), 6 registered id(s)\nmod plugin audit: PASS\n"),
            std::string::npos)
      << out;
  out.clear();
  EXPECT_EQ(run("'" + std::string(TW_TARNWHEEL) + "' --audit-mod-plugins 2>&1", &out), 1);
  EXPECT_NE(out.find("mod plugin audit: FAIL\n"), std::string::npos) << out;
}

namespace {
std::string file_bytes(const std::filesystem::path& p) {
  std::string s;
  if (std::FILE* f = std::fopen(p.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}
}  // namespace

// The window icon and the colour styles the settings screen offers lie
// beside the program, as they are in the sources.
TEST(TarnwheelProgram, IconAndColourStylesBesideTheProgram) {
  const std::filesystem::path beside = std::filesystem::path(TW_TARNWHEEL).parent_path();
  const std::filesystem::path src = TW_SOURCE_DIR;
  const std::pair<const char*, const char*> files[] = {
      {"assets/tarnwheel.png", "assets/tarnwheel.png"},
      {"vorlune-postfx/neutral.pfx", "data/postfx/neutral.pfx"},
      {"vorlune-postfx/vibrant.pfx", "data/postfx/vibrant.pfx"},
      {"vorlune-postfx/color_style.frag", "data/postfx/color_style.frag"},
  };
  for (const auto& [shipped, source] : files) {
    const std::string bytes = file_bytes(beside / shipped);
    EXPECT_FALSE(bytes.empty()) << shipped;
    EXPECT_EQ(bytes, file_bytes(src / source)) << shipped;
  }
}

// The bounded run with the OpenGL renderer in a hidden context writes the
// same PNGs as the software renderer: the picture drawn on the GPU reaches
// the console's VRAM before the display is read.
TEST(TarnwheelProgram, HeadlessOpenGlPngsEqualTheSoftwareOnes) {
  if (!std::filesystem::exists(std::filesystem::path(TW_TARNWHEEL).parent_path() / "bios/openbios.bin"))
    GTEST_SKIP() << "no built-in BIOS beside the program (guest programs not built)";
  tw_test::TempDir tmp("tw-program-gl-");
  const std::string dir = tmp.path().string();
  auto launch = [&](const char* sub, const char* flags, std::string* out) {
    return run("cd '" + dir + "' && SDL_VIDEODRIVER=offscreen TARNWHEEL_FRAMES=120 TARNWHEEL_PNG_DIR=" + sub +
                   " TARNWHEEL_PNG_EVERY=120 '" + TW_TARNWHEEL + "' " + flags + " --disc '" + TW_DEMO_CUE +
                   "' 2>/dev/null",
               out);
  };
  std::string sw_out, gl_out;
  ASSERT_EQ(launch("sw", "--headless", &sw_out), 0) << sw_out;
  const int gl_code = launch("gl", "--headless-opengl --renderer opengl", &gl_out);
  if (gl_code != 0 && gl_out.find("hidden OpenGL headless enabled") == std::string::npos)
    GTEST_SKIP() << "no hidden OpenGL context here";
  ASSERT_EQ(gl_code, 0) << gl_out;
  ASSERT_NE(gl_out.find("backend=opengl hidden=1"), std::string::npos) << gl_out;
  const std::string sw = file_bytes(tmp.path() / "sw/frame_00120.png");
  const std::string gl = file_bytes(tmp.path() / "gl/frame_00120.png");
  ASSERT_FALSE(sw.empty());
  EXPECT_TRUE(gl == sw) << "the OpenGL run's PNG differs from the software run's";
}

// A healthy run of the demo is not a freeze: the watchdog sees the guest's
// interpreted instructions advance (the heartbeat reports them and the VBlank
// counts), so no spin or hard-freeze dump is written however long it runs.
// The run lasts until the watchdog has classified at least 30 of its own
// samples (a count, not a time: a loaded machine only makes it take longer),
// then ends on SIGTERM in order.
TEST(TarnwheelProgram, HealthyDemoRunLeavesNoFreezeDump) {
  namespace fs = std::filesystem;
  if (!fs::exists(fs::path(TW_TARNWHEEL).parent_path() / "bios/openbios.bin"))
    GTEST_SKIP() << "no built-in BIOS beside the program (guest programs not built)";
  tw_test::TempDir tmp("tw-healthy-");
  const fs::path dir = tmp.path();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    setenv("TARNWHEEL_FRAMES", "100000000", 1);
    execl(TW_TARNWHEEL, TW_TARNWHEEL, "--headless", "--disc", TW_DEMO_CUE, "--memcard-dir", dir.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // Samples in the heartbeat's ring; from the 20th on each one is classified
  // against the sample 19 before it.
  auto ring_size = [&]() -> int {
    const std::string hb = file_bytes(dir / "psx_freeze_heartbeat.json");
    const size_t at = hb.find("\"ring\":[");
    if (at == std::string::npos) return 0;
    int n = 0;
    for (size_t p = hb.find("{\"wall\"", at); p != std::string::npos; p = hb.find("{\"wall\"", p + 1)) ++n;
    return n;
  };
  int samples = 0;
  std::set<std::string> funcs;  // the current functions the heartbeats named
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  while (samples < 50 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    samples = ring_size();
    const std::string beat = file_bytes(dir / "psx_freeze_heartbeat.json");
    const std::string func_key = "\"current_func\": \"0x";
    if (const size_t fat = beat.find(func_key); fat != std::string::npos && samples > 0) {
      std::string func = beat.substr(fat + func_key.size(), 8);
      for (char& c : func) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      funcs.insert(func);
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) FAIL() << "the demo ended early, status " << status;
  }
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GE(samples, 50) << "the watchdog sampled too little in four minutes";
  const std::string hb = file_bytes(dir / "psx_freeze_heartbeat.json");
  for (const char* key : {"\"dirty_ram_blocks\": ", "\"dirty_ram_insns\": ", "\"dirty_pump_count\": ",
                          "\"vblank_raise_count\": ", "\"vblank_deliver_count\": ", "\"vblank_ack_count\": "}) {
    const size_t at = hb.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(std::strtoull(hb.c_str() + at + std::strlen(key), nullptr, 10), 0u) << key;
  }
  // The current function: the heartbeats name functions the demo or the
  // boot ROM defines, each by its start (the current function follows the
  // interpreted calls and returns, never a pc the run resumed at): a symbol
  // or a function's own section in their link maps. Kernel code is named by
  // its physical address, the call and exception vectors of low RAM by
  // theirs.
  const fs::path demo_dir = fs::path(TW_DEMO_CUE).parent_path();
  const std::string maps =
      file_bytes(demo_dir / "demo.map") + file_bytes(demo_dir.parent_path() / "bootrom" / "bootrom.map");
  auto starts_function = [&](const std::string& addr) {
    for (size_t p = maps.find("0x" + addr + " "); p != std::string::npos; p = maps.find("0x" + addr + " ", p + 1)) {
      const size_t name_at = maps.find_first_not_of(' ', p + 10);
      if (name_at != std::string::npos && (std::isalpha(static_cast<unsigned char>(maps[name_at])) || maps[name_at] == '_'))
        return true;
      const size_t line = maps.rfind('\n', p);
      const size_t prev = line == std::string::npos ? std::string::npos : maps.rfind('\n', line - 1);
      const std::string before = maps.substr(prev + 1, p - prev - 1);  // this line and the one above
      if (before.find(" .text.") != std::string::npos) return true;
    }
    return false;
  };
  std::string unnamed;
  for (const std::string& func : funcs) {
    const uint32_t key = static_cast<uint32_t>(std::strtoul(func.c_str(), nullptr, 16));
    char kseg0[9], kseg1[9];
    std::snprintf(kseg0, sizeof kseg0, "%08x", key | 0x80000000u);
    std::snprintf(kseg1, sizeof kseg1, "%08x", key | 0xA0000000u);
    const bool vector = key == 0x80 || key == 0xA0 || key == 0xB0 || key == 0xC0;
    if (!vector && !starts_function(func) && !(key < 0x20000000u && (starts_function(kseg0) || starts_function(kseg1))))
      unnamed += " " + func;
  }
  EXPECT_FALSE(funcs.empty()) << "no heartbeat named a function";
  EXPECT_EQ(unnamed, "") << "heartbeats named no function start of the demo or the boot ROM";
  EXPECT_FALSE(funcs.count("00000000")) << "a heartbeat named no function";
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("psx_freeze_dump_", 0) != 0) continue;
    const std::string d = file_bytes(e.path());
    // Too few frames in 1.9 s is what a starved machine gives; a spinning or
    // stopped guest is not.
    EXPECT_NE(d.find("\"wedge_kind_name\": \"slow_frames\""), std::string::npos) << name << "\n" << d.substr(0, 2000);
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
}

// Short runs end while the watchdog may be writing its heartbeat: none
// leaves the heartbeat's temporary file behind, and one left by a killed
// run is removed by the next start.
TEST(TarnwheelProgram, ShortRunsLeaveNoHeartbeatTemporary) {
  namespace fs = std::filesystem;
  if (!fs::exists(fs::path(TW_TARNWHEEL).parent_path() / "bios/openbios.bin"))
    GTEST_SKIP() << "no built-in BIOS beside the program (guest programs not built)";
  tw_test::TempDir tmp("tw-heartbeat-");
  const std::string dir = tmp.path().string();
  // A process id that is surely gone: a child that has ended.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  const std::string stale = "psx_freeze_heartbeat.json." + std::to_string(gone) + ".tmp";
  tmp.write("state/" + stale, "");
  std::string out;
  const int code = run("cd '" + dir + "' && seq 40 | xargs -P4 -I{} sh -c 'TARNWHEEL_FRAMES=4 \"$0\" --headless "
                           "--memcard-dir \"$2\" --disc \"$1\" >/dev/null 2>&1 || echo failed' '" + TW_TARNWHEEL +
                           "' '" + TW_DEMO_CUE + "' '" + dir + "/state'",
                       &out);
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "");
  EXPECT_TRUE(fs::exists(tmp.path() / "state/psx_freeze_heartbeat.json"));
  for (const auto& e : fs::directory_iterator(tmp.path() / "state"))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// The program itself on the mistakes a player makes: each ends at once with
// its exit status and its reason (--help without a display, too, and a pipe
// named as the BIOS does not wait for a writer).
TEST(TarnwheelProgram, MistakesEndTheLaunchWithTheirReason) {
  tw_test::TempDir tmp("tw-program-mistakes-");
  const std::string dir = tmp.path().string();
  ASSERT_EQ(mkfifo((tmp.path() / "fifo.bin").c_str(), 0600), 0);
  tmp.write("junk.bin", std::string(64 * 2352, 'x'));
  const struct {
    const char* args;
    int code;
    const char* text;  // on stdout for --help, else on stderr
  } cases[] = {
      {"--help", 0, "usage: tarnwheel [BIOS] [options]\n"},
      {"--bogus-option", 2, "tarnwheel: unknown option --bogus-option\nusage: tarnwheel"},
      {"--renderer sofware", 2, "tarnwheel: --renderer sofware is not a renderer (software or opengl)\n"},
      {"--disc nonexist.cue", 1, "Disc Image Not Found: The cue sheet \"nonexist.cue\" could not be read."},
      {"--disc junk.bin", 1, "Disc Image Not Usable: "},
      {"--bios fifo.bin", 1, "BIOS Mismatch: That BIOS is not a file (a special file)."},
      {"--bios nonexist.bin", 1, "BIOS Not Found: "},
  };
  for (const auto& c : cases) {
    std::string out;
    const std::string streams = c.code == 0 ? " 2>/dev/null" : " 2>&1 >/dev/null";
    const int code = run("cd '" + dir + "' && unset DISPLAY WAYLAND_DISPLAY; TARNWHEEL_FRAMES=60 '" + TW_TARNWHEEL +
                             "' " + c.args + streams,
                         &out);
    EXPECT_EQ(code, c.code) << c.args << "\n" << out;
    EXPECT_NE(out.find(c.text), std::string::npos) << c.args << "\n" << out;
  }
}

// SIGTERM ends the run in order, and the run report written at exit holds
// the guest's registers where the run stopped (the same PC the run-end line
// names), not whatever lies where the launch's state used to be.
TEST(TarnwheelProgram, RunReportAfterSigtermHoldsTheGuestState) {
  if (!std::filesystem::exists(std::filesystem::path(TW_TARNWHEEL).parent_path() / "bios/openbios.bin"))
    GTEST_SKIP() << "no built-in BIOS beside the program (guest programs not built)";
  tw_test::TempDir tmp("tw-program-sigterm-");
  const std::string dir = tmp.path().string();
  // Started in the background; the signal goes once the guest runs (the
  // start line is out), and the shell prints the program's exit status.
  std::string out;
  const int code = run("cd '" + dir + "' && ('" + TW_TARNWHEEL + "' --headless --memcard-dir '" + dir + "/state' --disc '" +
                           TW_DEMO_CUE +
                           "' >run.out 2>/dev/null & pid=$!; "
                           "for i in $(seq 600); do grep -q 'executing from PC' run.out 2>/dev/null && break; "
                           "sleep 0.1; done; sleep 0.5; kill -TERM $pid; wait $pid; echo status=$?)",
                       &out);
  ASSERT_EQ(code, 0) << out;
  EXPECT_NE(out.find("status=0"), std::string::npos) << out;
  const std::string run_out = file_bytes(tmp.path() / "run.out");
  const std::string end_line = "tarnwheel runtime: execution completed, PC=0x";
  const size_t at = run_out.find(end_line);
  ASSERT_NE(at, std::string::npos) << run_out;
  const std::string pc = run_out.substr(at + end_line.size(), 8);
  const std::string report = file_bytes(tmp.path() / "state/psx_last_run_report.json");
  EXPECT_NE(report.find("\"exit_origin\": \"signal_sigterm\""), std::string::npos) << report.substr(0, 400);
  // The demo runs from RAM the CD-ROM's DMA wrote: the dispatcher's entries
  // into that code are in the dirty-block tail, the latest one listed.
  const std::string tail_key = "\"dirty_block_tail\": {\n    \"total\": ";
  const size_t tail = report.find(tail_key);
  ASSERT_NE(tail, std::string::npos) << report.substr(report.size() > 600 ? report.size() - 600 : 0);
  EXPECT_GT(std::strtoull(report.c_str() + tail + tail_key.size(), nullptr, 10), 0u) << report.substr(tail, 300);
  EXPECT_NE(report.find("\"count\": 1,\n    \"entries\": [{\"seq\":", tail), std::string::npos) << report.substr(tail, 300);
  EXPECT_NE(report.find("\"cpu\": {\n    \"pc\": \"0x" + pc + "\""), std::string::npos) << pc << "\n"
                                                                                    << report.substr(0, 1200);
  // A guest address: RAM (KSEG0/KUSEG mirrors) or the boot ROM.
  const uint32_t value = static_cast<uint32_t>(std::stoul(pc, nullptr, 16));
  const uint32_t phys = value & 0x1FFFFFFFu;
  EXPECT_TRUE(phys < 0x00800000u || (phys >= 0x1FC00000u && phys < 0x1FC80000u)) << pc;
}

// SDL shows a message box from a process of its own (here a stand-in for
// its box program that waits as a box does). SIGTERM while the box is open
// closes it and ends the program in order: the box's process does not
// inherit the blocked terminate signals, and none outlives the program.
TEST(TarnwheelProgram, SigtermWhileAMessageBoxIsOpenEndsTheBoxToo) {
  if (const std::string missing = tw_test::xvfb_missing(); !missing.empty()) GTEST_SKIP() << missing;
  if (!std::filesystem::exists(std::filesystem::path(TW_TARNWHEEL).parent_path() / "bios/openbios.bin"))
    GTEST_SKIP() << "no built-in BIOS beside the program (guest programs not built)";
  tw_test::TempDir tmp("tw-program-box-");
  const std::string dir = tmp.path().string();
  tmp.write("bin/zenity", "#!/bin/sh\nexec sleep 60\n");
  std::filesystem::permissions(tmp.path() / "bin/zenity", std::filesystem::perms::owner_all);
  // Audio tracks alone: a warning box, then the launch goes on.
  tmp.write("music.bin", std::string(2352 * 300, '\0'));
  tmp.write("music.cue", "FILE \"music.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n");
  tmp.write("box.sh",
            "PATH=\"$PWD/bin:$PATH\" \"$TW\" --renderer software --memcard-dir \"$PWD/state\" --disc music.cue "
            ">run.out 2>run.err & pid=$!\n"
            "child=\n"
            "for i in $(seq 600); do child=$(pgrep -P $pid | head -1); [ -n \"$child\" ] && break; sleep 0.1; done\n"
            "[ -z \"$child\" ] && { kill -KILL $pid; echo nobox; exit 0; }\n"
            "echo blocked=$(awk '/^SigBlk/ {print $2}' /proc/$child/status)\n"
            "kill -TERM $pid; wait $pid; echo status=$?\n"
            "for i in $(seq 300); do s=$(ps -o stat= -p $child); case \"$s\" in ''|Z*) break;; esac; sleep 0.1; done\n"
            "s=$(ps -o stat= -p $child); case \"$s\" in ''|Z*) echo box=gone;; *) echo box=left; kill -KILL $child;; "
            "esac\n");
  std::string out;
  const int code = tw_test::run_under_xvfb(
      "sh -c 'cd \"$0\" && TW=\"$1\" SDL_AUDIODRIVER=dummy TARNWHEEL_NO_DIALOGS=0 exec sh box.sh' '" + dir + "' '" + TW_TARNWHEEL + "'",
      "1280x1024x24", &out);
  ASSERT_EQ(code, 0) << out;
  if (out.find("nobox") != std::string::npos) GTEST_SKIP() << "this SDL shows message boxes in its own process";
  EXPECT_NE(out.find("blocked=0000000000000000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("status=0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("box=gone\n"), std::string::npos) << out;
  // The launch the box interrupted ended in order, without running the guest.
  const std::string run_out = file_bytes(tmp.path() / "run.out");
  EXPECT_NE(run_out.find("tarnwheel runtime: execution completed, PC=0xBFC00000\n"), std::string::npos) << run_out;
}

// The in-game screens (F1, F2, F5, F8, F9) are message boxes over the running
// game. SIGTERM while one is open closes the box and ends the program in
// order: no process of it stays behind, and with it no window (the box's
// process holds a copy of the game window's display connection).
TEST(TarnwheelProgram, SigtermWhileAnInGameScreenIsOpenLeavesNoWindow) {
  if (const std::string missing = tw_test::xvfb_missing(); !missing.empty()) GTEST_SKIP() << missing;
  if (std::system("command -v xdotool >/dev/null 2>&1 && command -v xwininfo >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "xdotool or xwininfo is not installed (tools/setup.sh installs them)";
  if (!std::filesystem::exists(std::filesystem::path(TW_TARNWHEEL).parent_path() / "bios/openbios.bin"))
    GTEST_SKIP() << "no built-in BIOS beside the program (guest programs not built)";
  tw_test::TempDir tmp("tw-program-screen-");
  const std::string dir = tmp.path().string();
  // The key goes to the game window once it is viewable and the guest runs;
  // the signal once the screen's box is mapped.
  tmp.write("screen.sh",
            "\"$TW\" --renderer software --window-title 'tw game' --memcard-dir \"$PWD/state\" --disc \"$DISC\" "
            ">run.out 2>run.err & pid=$!\n"
            "id=\n"
            "for i in $(seq 600); do id=$(xwininfo -root -tree | grep '\"tw game\"' | grep -o '0x[0-9a-f]*' | head -1)\n"
            "  [ -n \"$id\" ] && grep -q 'executing from PC' run.out && break; sleep 0.1; done\n"
            "[ -z \"$id\" ] && { kill -KILL $pid; echo nowindow; exit 0; }\n"
            "sleep 1; xdotool key --window $id \"$KEY\"\n"
            "for i in $(seq 300); do xwininfo -root -tree | grep -q \"$TITLE\" && break; sleep 0.1; done\n"
            "xwininfo -root -tree | grep -q \"$TITLE\" && echo box=open\n"
            "child=$(pgrep -P $pid | head -1)\n"
            "kill -TERM $pid; wait $pid; echo status=$?\n"
            "for i in $(seq 50); do s=$(ps -o stat= -p \"${child:-0}\"); case \"$s\" in ''|Z*) break;; esac; sleep 0.1; "
            "done\n"
            "s=$(ps -o stat= -p \"${child:-0}\"); case \"$s\" in ''|Z*) echo box=gone;; *) echo box=left; kill -KILL $child;; "
            "esac\n"
            "xwininfo -root -tree | grep -q -e '\"tw game\"' -e \"$TITLE\" && echo window=left || echo window=gone\n");
  const struct {
    const char* key;
    const char* title;  // the box the key opens
  } cases[] = {{"F1", "Game settings"}, {"F9", "Tarnwheel"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::string out;
    const int code = tw_test::run_under_xvfb(
        std::string("sh -c 'cd \"$0\" && TW=\"$1\" DISC=\"$2\" KEY=") + c.key + " TITLE=\"" + c.title +
            "\" SDL_AUDIODRIVER=dummy TARNWHEEL_NO_DIALOGS=0 exec sh screen.sh' '" + dir + "' '" + TW_TARNWHEEL + "' '" + TW_DEMO_CUE + "'",
        "1280x1024x24", &out);
    ASSERT_EQ(code, 0) << out;
    if (out.find("nowindow") != std::string::npos) GTEST_SKIP() << "the game window did not open here\n" << out;
    EXPECT_NE(out.find("box=open\n"), std::string::npos) << out;
    EXPECT_NE(out.find("status=0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("box=gone\n"), std::string::npos) << out;
    EXPECT_NE(out.find("window=gone\n"), std::string::npos) << out;
    EXPECT_NE(file_bytes(tmp.path() / "run.out").find("tarnwheel runtime: execution completed, PC=0x"),
              std::string::npos);
  }
}

// A 4:3 game in a 16:9 window keeps its aspect (pillarboxed, centred) unless
// the player asks the picture to fill the window.
TEST(TarnwheelProgram, PictureKeepsTheGameAspectUnlessAskedToFill) {
  if (!std::filesystem::exists(std::filesystem::path(TW_TARNWHEEL).parent_path() / "bios/openbios.bin"))
    GTEST_SKIP() << "no built-in BIOS beside the program (guest programs not built)";
  tw_test::TempDir tmp("tw-program-aspect-");
  const struct {
    const char* fill;  // PS1_VORLUNE_FILL_SCREEN, or null
    const char* rect;
  } cases[] = {{nullptr, "image_rect=160,0,960,720\n"}, {"0", "image_rect=160,0,960,720\n"},
               {"1", "image_rect=0,0,1280,720\n"}};
  for (const auto& c : cases) {
    std::string out;
    const std::string fill = c.fill ? std::string("PS1_VORLUNE_FILL_SCREEN=") + c.fill + " " : "unset PS1_VORLUNE_FILL_SCREEN; ";
    const int code = run("cd '" + tmp.path().string() + "' && " + fill +
                             "SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy PS1_VORLUNE_WINDOW_WIDTH=1280 "
                             "PS1_VORLUNE_WINDOW_HEIGHT=720 TARNWHEEL_FRAMES=30 '" + TW_TARNWHEEL +
                             "' --hidden-window --renderer opengl --memcard-dir '" + tmp.path().string() +
                             "' --disc '" + TW_DEMO_CUE + "' 2>/dev/null",
                         &out);
    if (out.find("GL context creation failed") != std::string::npos) GTEST_SKIP() << "no OpenGL here";
    ASSERT_EQ(code, 0) << out;
    EXPECT_NE(out.find("VORLUNE_PRESENT path=0 source=320x240 drawable=1280x720 " + std::string(c.rect)),
              std::string::npos)
        << (c.fill ? c.fill : "default") << "\n" << out;
  }
}

// With the function trace over every function, the demo's interpreted calls
// are traced: the exit trace's tail holds its per-frame functions (draw_text
// and memcpy, found in the demo's link map), called from the game's text.
TEST(TarnwheelProgram, FunctionTraceOfTheDemoListsItsPerFrameFunctions) {
  namespace fs = std::filesystem;
  if (!fs::exists(fs::path(TW_TARNWHEEL).parent_path() / "bios/openbios.bin"))
    GTEST_SKIP() << "no built-in BIOS beside the program (guest programs not built)";
  const fs::path map = fs::path(TW_DEMO_CUE).parent_path() / "demo.map";
  std::ifstream in(map);
  ASSERT_TRUE(in) << map;
  // " .text.memcpy   0x800124c0 ..." on one line, or " .text.draw_text" with
  // "<spaces>0x80010058      0x1d4 ..." on the next.
  std::string line, section;
  std::map<std::string, std::string> addr;
  while (std::getline(in, line)) {
    if (line.rfind(" .text.", 0) == 0) {
      const size_t end = line.find(' ', 7);
      section = line.substr(7, end == std::string::npos ? std::string::npos : end - 7);
      if (end == std::string::npos) continue;
      line = line.substr(end);
    }
    if (!section.empty() && line.find("0x") != std::string::npos) {
      const size_t at = line.find("0x");
      if (!addr.count(section)) addr[section] = line.substr(at + 2, 8);
    }
    section.clear();
  }
  ASSERT_TRUE(addr.count("draw_text") && addr.count("memcpy"));
  tw_test::TempDir tmp("tw-fntrace-");
  std::string out;
  const int code = run("cd '" + tmp.path().string() + "' && PSX_FNTRACE_ALL=1 TARNWHEEL_FRAMES=120 '" + TW_TARNWHEEL +
                           "' --headless --disc '" + TW_DEMO_CUE + "' 2>/dev/null",
                       &out);
  ASSERT_EQ(code, 0) << out;
  std::ifstream t(tmp.path() / "psx_cps_exit_trace.json");
  const std::string trace((std::istreambuf_iterator<char>(t)), std::istreambuf_iterator<char>());
  for (const char* fn : {"draw_text", "memcpy"}) {
    std::string upper = addr[fn];
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_NE(trace.find("\"target\":\"0x" + upper + "\",\"ra\":\"0x8001"), std::string::npos) << fn << "\n" << trace;
  }
}
