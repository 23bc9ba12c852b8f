// Every environment variable of the console core, its devices, the
// diagnostics' start-up arming and the translations acts in the running
// program: the program (or the runner) runs as a child with the variables
// of a table set in the child only, for a few frames of the demo (or of the
// CD-ROM test program), and each row looks at the effect its variable has:
// a line the program prints, what the debug server reports of the state it
// changes, a picture, a sound, the guest's timing. Rows whose effects are
// independent share one launch.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/frame/accessors.h"
#include "app/input/input_bindings.h"
#include "app/launch/timing.h"
#include "bus/memcard.h"
#include "bus/pad.h"
#include "core/cpu_run.h"
#include "core/host_frame.h"
#include "mods/mod_manifest.h"
#include "launch_test_util.h"
#include "support/debug_client.h"
#include "support/png_read.h"
#include "support/program_child.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// One launch of the program: the variables, more arguments, the disc, how
// many frames it runs and, with a debug server, the commands asked once
// that frame is reached (their replies under their command lines).
struct Launch {
  tw_test::ChildEnv env;
  std::vector<std::string> args;
  std::string disc = TW_DEMO_CUE;
  int frames = 100;
  std::vector<std::string> ask;  // debug commands: "name" or "name key=value ..."
  bool window = false;           // a hidden window on SDL's offscreen driver, silent, instead of headless
};

struct Outcome {
  int status = -1;
  std::string out, err;
  std::map<std::string, json> reply;
  fs::path dir;
};

// The JSON request line of "name key=value ...", numbers as numbers.
std::string request(const std::string& command, const std::string& token) {
  std::istringstream words(command);
  std::string name, kv;
  words >> name;
  json r = {{"cmd", name}, {"token", token}};
  while (words >> kv) {
    const size_t eq = kv.find('=');
    const std::string key = kv.substr(0, eq), value = kv.substr(eq + 1);
    char* end = nullptr;
    const long long n = std::strtoll(value.c_str(), &end, 0);
    if (end && *end == '\0' && !value.empty())
      r[key] = n;
    else
      r[key] = value;
  }
  return r.dump() + "\n";
}

class EnvEffectConsole : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(fs::path(TW_TARNWHEEL).parent_path() / "bios/openbios.bin"))
      GTEST_SKIP() << "no built-in BIOS beside the program (guest programs not built)";
  }

  // Runs the program headless; with commands to ask, under a debug server
  // until the frame, then quit; else until TARNWHEEL_FRAMES ends it.
  Outcome launch(const Launch& l, const std::string& name) {
    Outcome o;
    o.dir = tmp_.path() / name;
    const fs::path state = o.dir / "state";
    fs::create_directories(state);
    tw_test::ChildEnv env = l.env;
    std::vector<std::string> argv = {TW_TARNWHEEL, l.window ? "--hidden-window" : "--headless", "--memcard-dir",
                                     state.string()};
    if (l.window) env.insert(env.end(), {{"SDL_VIDEODRIVER", "offscreen"}, {"SDL_AUDIODRIVER", "dummy"}});
    const int port = tw_test::free_loopback_port();
    if (!l.ask.empty()) {
      env.push_back({"TARNWHEEL_FRAMES", "1000000"});
      argv.insert(argv.end(), {"--debug-port", std::to_string(port)});
    } else {
      env.push_back({"TARNWHEEL_FRAMES", std::to_string(l.frames)});
    }
    argv.insert(argv.end(), l.args.begin(), l.args.end());
    argv.insert(argv.end(), {"--disc", l.disc});
    const pid_t child = tw_test::start_child(o.dir, argv, env);
    EXPECT_GT(child, 0);
    if (child <= 0) return o;
    tw_test::Reaper reaper{child};
    if (!l.ask.empty()) {
      const std::string token = tw_test::wait_token(state);
      EXPECT_EQ(token.size(), 32u) << name;
      // The guest runs on while the server answers: wait for the frame
      // (a slow machine only waits longer).
      for (int i = 0; i < 6000; ++i) {
        const json f = json::parse(tw_test::debug_exchange_port(port, request("frame", token)), nullptr, false);
        if (f.is_object() && f.contains("frame") && f["frame"].get<int64_t>() >= l.frames) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      for (const std::string& c : l.ask) {
        o.reply[c] = json::parse(tw_test::debug_exchange_port(port, request(c, token)), nullptr, false);
        EXPECT_TRUE(o.reply[c].is_object()) << name << ": " << c;
      }
      tw_test::debug_exchange_port(port, request("quit", token));
    }
    o.status = tw_test::wait_child(child);
    reaper.pid = 0;
    o.out = read_file(o.dir / "out.txt");
    o.err = read_file(o.dir / "err.txt");
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << name << " " << o.status << "\n" << o.err;
    return o;
  }

  // The runner with the boot ROM and args, in dir, to its end.
  void run_runner(const fs::path& dir, const std::vector<std::string>& args, const tw_test::ChildEnv& env) {
    fs::create_directories(dir);
    std::vector<std::string> argv = {TW_RUNNER, "--rom", TW_BOOTROM};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t child = tw_test::start_child(dir, argv, env);
    ASSERT_GT(child, 0);
    tw_test::Reaper reaper{child};
    const int status = tw_test::wait_child(child);
    reaper.pid = 0;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << dir << ": " << read_file(dir / "err.txt");
  }

  tw_test::TempDir tmp_{"tw-env-effect-"};
};

// A row: the variable (or variables) it sets, and what it looks at.
struct Row {
  const char* variable;
  std::function<void(const Outcome&)> check;
};

// Each row's variables set in one launch, then each row's check.
void check_rows(const Outcome& o, const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    SCOPED_TRACE(r.variable);
    r.check(o);
  }
}

// The synchronous pad exchanges among the newest guest events: each arms the
// pad's acknowledge 1258 cycles ahead (an event of aux 28 with that delay).
int sync_pad_acknowledges(const Outcome& o) {
  int n = 0;
  for (const json& e : o.reply.at("event_ring_tail count=64")["ring"]["events"])
    n += e["kind"] == "ENQ" && e["aux"] == "0x0000001C" && e["detail"] == 1258;
  return n;
}

}  // namespace

// The start-up arming of the debug tables and rings from the environment:
// each variable's line, and the table or ring it arms filling as the demo
// runs.
TEST_F(EnvEffectConsole, DebugArmingActsInTheRunningProgram) {
  const Launch l{{{"PSX_DEBUG_INITIAL_PAD_TYPE", "0"},
                  {"PSX_RECORD_FRAME", "40"},
                  {"PSX_READ_WATCH", "0x0,0x200000"},
                  {"PSX_ND_INTRO_PROBE", "1"},
                  {"PSX_PC_PROBE", "0x800124C0"},
                  {"PSX_CYC_WATCH", "0x800124C0"},
                  {"PSX_CYC_WATCH_N", "5000"},
                  {"PSX_FN_FILTER", "0x80012000-0x80013000"},
                  {"PSX_WTRACE_BOOT_RANGES", "0x10000-0x20000"},
                  {"PSX_FNTRACE_ARM", "0x800124C0"},
                  {"PSX_GCP_PERIOD", "1000"},
                  {"PSX_SIO_PAD_SYNC_RX", "1"},
                  {"PSX_WS_FORCE_2D", "1"}},
                 {},
                 TW_DEMO_CUE,
                 100,
                 {"pad_status", "record_reads_dump count=4", "pc_probe_dump", "cyc_watch_dump", "fn_stats",
                  "call_focus_dump count=32", "wtrace_boot_stats", "fntrace_dump count=8", "gcp_ring count=1",
                  "display_ring_stats", "event_ring_tail count=64", "gpu_state"}};
  const Outcome o = launch(l, "arming");
  check_rows(
      o,
      {
          {"PSX_DEBUG_INITIAL_PAD_TYPE",
           [](const Outcome& o) {
             // The first pad's debug override: nothing pressed, sticks centred,
             // the type forced (no pad reads the override in this build).
             EXPECT_TRUE(has(o.out, "tarnwheel: debug cold-boot pad type=0\n")) << o.out;
             const json& p = o.reply.at("pad_status");
             EXPECT_EQ(p["override_pad_type"], 0) << p;
             EXPECT_EQ(p["override"], 0xFFFF) << p;
             EXPECT_EQ(p["override_frames"], 0) << "held until cleared: " << p;
             EXPECT_EQ(p["override_axes_valid"], true) << p;
           }},
          {"PSX_RECORD_FRAME, PSX_READ_WATCH",
           [](const Outcome& o) {
             const json& r = o.reply.at("record_reads_dump count=4");
             EXPECT_EQ(r["frame"], 40) << r;
             EXPECT_GT(r["total"].get<int64_t>(), 0) << "the record frame's RAM reads are logged: " << r;
           }},
          {"PSX_ND_INTRO_PROBE, PSX_PC_PROBE",
           [](const Outcome& o) {
             // The first preset's nine addresses, then the list's one.
             EXPECT_TRUE(has(o.out, "tarnwheel: pc_probe armed (10 pcs)\n")) << o.out;
             const json& r = o.reply.at("pc_probe_dump");
             EXPECT_EQ(r["armed"], 1) << r;
             ASSERT_EQ(r["slots"].size(), 10u) << r;
             EXPECT_EQ(r["slots"][0]["pc"], "0x00044580") << r;
             EXPECT_EQ(r["slots"][9]["pc"], "0x000124C0");
             EXPECT_GT(r["slots"][9]["count"].get<int64_t>(), 0) << "the demo calls it every frame: " << r;
             EXPECT_EQ(r["slots"][0]["count"], 0) << "the demo has no code there: " << r;
           }},
          {"PSX_CYC_WATCH, PSX_CYC_WATCH_N",
           [](const Outcome& o) {
             EXPECT_TRUE(has(o.out, "tarnwheel: cyc_watch armed from boot pc=0x000124C0 end=0x00000000 n=1024\n"))
                 << o.out;
             const json& r = o.reply.at("cyc_watch_dump");
             EXPECT_EQ(r["max_hits"], 1024) << r;
             EXPECT_GT(r["hits"].get<int64_t>(), 1) << "each call of the anchor is timed: " << r;
           }},
          {"PSX_FN_FILTER",
           [](const Outcome& o) {
             const json& s = o.reply.at("fn_stats");
             EXPECT_EQ(s["filter_lo"], "0x80012000") << s;
             EXPECT_EQ(s["filter_hi"], "0x80013000") << s;
             EXPECT_EQ(s["active"], 1) << s;
             // The call-focus ring takes the entries inside the filter only.
             const json& d = o.reply.at("call_focus_dump count=32");
             ASSERT_FALSE(d["entries"].empty()) << d;
             for (const json& e : d["entries"]) {
               const uint32_t a = std::stoul(e["addr"].get<std::string>(), nullptr, 16);
               EXPECT_TRUE(a >= 0x80012000u && a <= 0x80013000u) << "only entries inside the filter: " << e;
             }
           }},
          {"PSX_WTRACE_BOOT_RANGES",
           [](const Outcome& o) {
             const json& s = o.reply.at("wtrace_boot_stats");
             EXPECT_EQ(s["env_ranges"], 1) << s;
             EXPECT_EQ(s["ranges"], 2) << "the preset range and the variable's: " << s;
             EXPECT_EQ(s["env_error"], "") << s;
           }},
          {"PSX_FNTRACE_ARM",
           [](const Outcome& o) {
             const json& r = o.reply.at("fntrace_dump count=8");
             EXPECT_EQ(r["armed"], 1) << r;
             ASSERT_FALSE(r["entries"].empty()) << r;
             for (const json& e : r["entries"]) EXPECT_EQ(e["target"], "0x800124C0") << e;
           }},
          {"PSX_GCP_PERIOD",
           [](const Outcome& o) {
             const json& r = o.reply.at("gcp_ring count=1");
             EXPECT_EQ(r["period"], 1000) << r;
             EXPECT_GT(r["total"].get<int64_t>(), 0) << r;
             EXPECT_NEAR(r["total"].get<double>(), r["newest_cycle"].get<double>() / 1000, 2)
                 << "a sample every 1000 guest cycles: " << r;
           }},
          {"PSX_SIO_PAD_SYNC_RX",
           [](const Outcome& o) {
             EXPECT_GT(sync_pad_acknowledges(o), 0) << "pad bytes exchanged at once, acknowledged 1258 cycles later";
           }},
          {"PSX_WS_FORCE_2D",
           [](const Outcome& o) {
             // The widescreen engine's gameplay gate: every frame counts as
             // gameplay (the demo alone never opens it).
             EXPECT_EQ(o.reply.at("gpu_state")["ws"]["game_mode"], 1) << o.reply.at("gpu_state")["ws"];
           }},
          {"PSX_DISPLAY_RING unset (reference)",
           [](const Outcome& o) {
             EXPECT_GT(o.reply.at("display_ring_stats")["valid"].get<int64_t>(), 0) << o.reply.at("display_ring_stats");
           }},
      });
}

// Switches turned off and values refused: each says so or leaves its ring
// empty.
TEST_F(EnvEffectConsole, SwitchesOffAndRefusedValues) {
  const Launch l{{{"PSX_DISPLAY_RING", "0"},
                  {"PSX_GCP_PERIOD", "0"},
                  {"PSX_FNTRACE_ALL", "1"},
                  {"PSX_DEBUG_INITIAL_PAD_TYPE", "2x"},
                  {"PSX_WTRACE_BOOT_RANGES", "1000-2000, 3000-2000"},
                  {"PSX_ND_INTRO_PROBE", "0"},
                  {"PSX_CYC_WATCH_N", "0"}},
                 {},
                 TW_DEMO_CUE,
                 100,
                 {"display_ring_stats", "gcp_ring count=1", "fntrace_dump count=64", "pad_status",
                  "wtrace_boot_stats", "pc_probe_dump", "cyc_watch_dump", "event_ring_tail count=64", "gpu_state"}};
  const Outcome o = launch(l, "off");
  check_rows(
      o, {
             {"PSX_DISPLAY_RING=0",
              [](const Outcome& o) { EXPECT_EQ(o.reply.at("display_ring_stats")["valid"], 0) << o.reply.at("display_ring_stats"); }},
             {"PSX_GCP_PERIOD=0",
              [](const Outcome& o) {
                EXPECT_EQ(o.reply.at("gcp_ring count=1")["period"], 0);
                EXPECT_EQ(o.reply.at("gcp_ring count=1")["total"], 0) << o.reply.at("gcp_ring count=1");
              }},
             {"PSX_FNTRACE_ALL",
              [](const Outcome& o) {
                const json& r = o.reply.at("fntrace_dump count=64");
                EXPECT_EQ(r["armed"], 0) << "no pc armed, every call traced: " << r;
                std::map<std::string, int> targets;
                for (const json& e : r["entries"]) targets[e["target"].get<std::string>()]++;
                EXPECT_GT(targets.size(), 2u) << r;
              }},
             {"PSX_DEBUG_INITIAL_PAD_TYPE=2x",
              [](const Outcome& o) {
                EXPECT_TRUE(has(o.err, "tarnwheel: invalid PSX_DEBUG_INITIAL_PAD_TYPE='2x' (expected 0, 1, or 2)\n"))
                    << o.err;
                EXPECT_FALSE(has(o.out, "debug cold-boot pad type"));
                EXPECT_EQ(o.reply.at("pad_status")["override_pad_type"], -1) << o.reply.at("pad_status");
              }},
             {"PSX_WTRACE_BOOT_RANGES refused",
              [](const Outcome& o) {
                EXPECT_TRUE(has(o.out, "tarnwheel: PSX_WTRACE_BOOT_RANGES refused (range 2: hi must exceed lo "
                                       "(physical)); no extra write-ring ranges armed\n"))
                    << o.out;
                const json& s = o.reply.at("wtrace_boot_stats");
                EXPECT_EQ(s["env_ranges"], 0) << "neither range: " << s;
                EXPECT_EQ(s["ranges"], 1) << s;
              }},
             {"PSX_WS_FORCE_2D unset (reference)",
              [](const Outcome& o) { EXPECT_EQ(o.reply.at("gpu_state")["ws"]["game_mode"], 0) << o.reply.at("gpu_state")["ws"]; }},
             {"PSX_SIO_PAD_SYNC_RX unset (reference)",
              [](const Outcome& o) { EXPECT_EQ(sync_pad_acknowledges(o), 0); }},
             {"PSX_ND_INTRO_PROBE=0, PSX_CYC_WATCH_N without PSX_CYC_WATCH",
              [](const Outcome& o) {
                EXPECT_FALSE(has(o.out, "pc_probe armed")) << o.out;
                EXPECT_EQ(o.reply.at("pc_probe_dump")["armed"], 0) << o.reply.at("pc_probe_dump");
                EXPECT_FALSE(has(o.out, "cyc_watch armed")) << o.out;
                EXPECT_EQ(o.reply.at("cyc_watch_dump")["armed"], 0) << o.reply.at("cyc_watch_dump");
              }},
         });
}

namespace {

// The guest cycles from each entry of the demo's per-frame function at
// 0x800124C0 to the next function entry, in the run's newest function-entry
// records: the time of the work between them.
std::vector<int64_t> gaps_after_the_frame_function(const Outcome& o) {
  std::vector<int64_t> gaps;
  const json& e = o.reply.at("fn_entry_dump count=40")["entries"];
  for (size_t i = 0; i + 1 < e.size(); ++i)
    if (e[i]["addr"] == "0x800124C0") gaps.push_back(e[i + 1]["cycle"].get<int64_t>() - e[i]["cycle"].get<int64_t>());
  std::sort(gaps.begin(), gaps.end());
  return gaps;
}

}  // namespace

// The load timing of the guest's RAM loads: without load delays the same
// work takes fewer cycles, with the poll proof every RAM load costs more.
TEST_F(EnvEffectConsole, LoadTimingSwitchesChangeTheGuestsCycles) {
  std::map<std::string, std::vector<int64_t>> gaps;
  for (const auto& [name, env] : std::vector<std::pair<std::string, tw_test::ChildEnv>>{
           {"reference", {}}, {"PSX_LOAD_DELAY=0", {{"PSX_LOAD_DELAY", "0"}}},
           {"PSX_POLL_PROOF=10", {{"PSX_POLL_PROOF", "10"}}}}) {
    const Outcome o = launch({env, {}, TW_DEMO_CUE, 100, {"fn_entry_dump count=40"}}, name.substr(0, 14));
    gaps[name] = gaps_after_the_frame_function(o);
    ASSERT_FALSE(gaps[name].empty()) << name << ": " << o.reply.at("fn_entry_dump count=40");
  }
  // The shortest stretch (the same instructions each frame) in each run.
  EXPECT_LT(gaps["PSX_LOAD_DELAY=0"][0], gaps["reference"][0]);
  EXPECT_GT(gaps["PSX_POLL_PROOF=10"][0], gaps["reference"][0]);
}

// Lines the program prints for the variables, and the picture the GPU's
// display read-out makes with a CRT colour model.
TEST_F(EnvEffectConsole, LinesAndTheDisplayReadOut) {
  const Outcome ref = launch({{{"TARNWHEEL_PNG_DIR", "png"}, {"TARNWHEEL_PNG_EVERY", "59"}}, {}, TW_DEMO_CUE, 60, {}},
                             "lines-ref");
  const Outcome o = launch({{{"TARNWHEEL_PNG_DIR", "png"},
                             {"TARNWHEEL_PNG_EVERY", "59"},
                             {"PSX_SCREEN", "crt"},
                             {"PSX_RB_CD_BISECT", "1"},
                             {"PSX_GEOMETRY_CORRECTION", "1"},
                             {"PSX_PERSPECTIVE_TEXTURING", "1"},
                             {"PSX_PGXP_CPU_MODE", "1"}},
                            {},
                            TW_DEMO_CUE,
                            60,
                            {}},
                           "lines");
  check_rows(
      o,
      {
          {"PSX_RB_CD_BISECT",
           [&](const Outcome& o) {
             EXPECT_TRUE(has(o.err, "tarnwheel: rb cd-bisect ReadN-arm cyc=")) << "a line per read start: " << o.err;
             EXPECT_TRUE(has(o.err, " cmd=06 lba=16 seek=00:02:16 ")) << "the volume descriptor's read: " << o.err;
             EXPECT_FALSE(has(ref.err, "rb cd-bisect")) << ref.err;
           }},
          {"PSX_GEOMETRY_CORRECTION, PSX_PERSPECTIVE_TEXTURING, PSX_PGXP_CPU_MODE",
           [&](const Outcome& o) {
             EXPECT_TRUE(has(o.out, "VORLUNE_PRECISION geometry=1 perspective=1 cpu_tracking=1 culling=0\n")) << o.out;
             EXPECT_TRUE(has(ref.out, "VORLUNE_PRECISION geometry=0 perspective=0 cpu_tracking=0 culling=0\n"))
                 << ref.out;
           }},
          {"PSX_SCREEN",
           [&](const Outcome& o) {
             int w0 = 0, h0 = 0, w1 = 0, h1 = 0;
             std::vector<uint8_t> a, b;
             ASSERT_TRUE(tw_test::read_png_rgb((ref.dir / "png/frame_00059.png").string(), &w0, &h0, &a));
             ASSERT_TRUE(tw_test::read_png_rgb((o.dir / "png/frame_00059.png").string(), &w1, &h1, &b));
             ASSERT_EQ(w0, w1);
             ASSERT_EQ(h0, h1);
             size_t changed = 0;
             for (size_t i = 0; i + 2 < a.size(); i += 3)
               changed += a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2];
             EXPECT_GT(changed, a.size() / 3 / 4) << "the CRT model recolours the picture";
           }},
      });
}

// The CD-ROM trace logs each word the drive's DMA hands out: the test
// program reads four sectors by DMA, 512 words each.
TEST_F(EnvEffectConsole, CdDmaTraceLogsTheDmaWords) {
  const std::string ask = "cdrom_trace_dump count=1";
  const Outcome ref = launch({{}, {}, TW_CDTEST_CUE, 400, {ask}}, "cd-ref");
  const Outcome o = launch({{{"PSX_CD_DMA_TRACE", "1"}}, {}, TW_CDTEST_CUE, 400, {ask}}, "cd-dma");
  EXPECT_EQ(o.reply.at(ask)["total"].get<int64_t>() - ref.reply.at(ask)["total"].get<int64_t>(), 4 * 512)
      << ref.reply.at(ask) << "\n" << o.reply.at(ask);
}

// The SPU's float shadow mix, turned on from the environment, replaces the
// canonical mix once verified: the runner's recording of the demo's sound
// changes.
TEST_F(EnvEffectConsole, AudioShadowChangesTheMix) {
  std::map<std::string, std::string> wav;
  for (const auto& [name, env] : std::vector<std::pair<std::string, tw_test::ChildEnv>>{
           {"reference", {}}, {"shadow", {{"PSX_AUDIO_SHADOW", "yes"}}}, {"shadow-off", {{"PSX_AUDIO_SHADOW", "off"}}}}) {
    const fs::path dir = tmp_.path() / ("wav-" + name);
    run_runner(dir, {"--disc", TW_DEMO_CUE, "--frames", "200", "--wav", "out.wav"}, env);
    wav[name] = read_file(dir / "out.wav");
    ASSERT_GT(wav[name].size(), 44u) << name;
  }
  EXPECT_EQ(wav["reference"].size(), wav["shadow"].size());
  EXPECT_NE(wav["reference"], wav["shadow"]) << "the verified float mix is heard";
  EXPECT_EQ(wav["reference"], wav["shadow-off"]) << "\"off\" keeps the canonical mix";
}

// The translations of a game configuration: the language from the
// environment over the configuration's, and the capture of the text calls.
TEST_F(EnvEffectConsole, TranslationLanguageAndCapture) {
  const fs::path game = tmp_.path() / "game";
  fs::create_directories(game);
  std::ofstream(game / "game.toml")
      << "[game]\nname = \"Demo\"\nid = \"SLUS-00000\"\nexe = \"game.exe\"\nload_address = \"80010000\"\n"
         "entry_pc = \"80010000\"\ntext_size = \"1000\"\nstack_base = \"801FFFF0\"\n"
         "[recompiler]\nseeds = \"seeds.txt\"\n[localization]\nlanguage = \"fr\"\n";
  std::ofstream(game / "seeds.txt");
  const std::vector<std::string> args = {"--game", (game / "game.toml").string()};
  const Outcome ref = launch({{}, args, TW_DEMO_CUE, 60, {"xlate"}}, "xlate-ref");
  const Outcome o = launch({{{"PSX_LANG", "de"}, {"PSX_XLATE_CAPTURE", "1"}}, args, TW_DEMO_CUE, 60, {"xlate"}}, "xlate");
  const json& r0 = ref.reply.at("xlate")["xlate"];
  const json& r = o.reply.at("xlate")["xlate"];
  check_rows(o, {
                    {"PSX_LANG",
                     [&](const Outcome&) {
                       EXPECT_EQ(r0["lang"], "fr") << r0;
                       EXPECT_EQ(r["lang"], "de") << r;
                     }},
                    {"PSX_XLATE_CAPTURE",
                     [&](const Outcome&) {
                       EXPECT_EQ(r0["capture"], false) << r0;
                       EXPECT_EQ(r0["calls"], 0) << "no text call is watched without capture: " << r0;
                       EXPECT_EQ(r["capture"], true) << r;
                       EXPECT_GT(r["calls"].get<int64_t>(), 0) << "the demo's calls reach the text hook: " << r;
                     }},
                });
}

// The VBlank poll hack: a guest spinning on GPUSTAT sees the field bit flip
// after about 1000 reads instead of at the next VBlank. guest/iopoll counts
// the reads its waits for the flip take.
TEST_F(EnvEffectConsole, PollHackShortensTheGpuStatusWaits) {
  std::map<std::string, std::string> line;
  for (const auto& [name, env] : std::vector<std::pair<std::string, tw_test::ChildEnv>>{
           {"reference", {}}, {"pollhack", {{"PSX_POLLHACK_VBLANK", "1"}}}}) {
    const fs::path dir = tmp_.path() / ("iopoll-" + name);
    run_runner(dir, {"--exe", TW_IOPOLL_EXE, "--frames", "300"}, env);
    const std::string out = read_file(dir / "out.txt") + read_file(dir / "err.txt");
    const size_t at = out.find("tty: iopoll: ");
    ASSERT_NE(at, std::string::npos) << name << ": " << out;
    line[name] = out.substr(at, out.find('\n', at) - at);
  }
  const auto gpustat_reads = [](const std::string& l) {
    const size_t at = l.find(" I_STAT, ");
    return at == std::string::npos ? -1L : std::atol(l.c_str() + at + 9);
  };
  const long normal = gpustat_reads(line["reference"]), hacked = gpustat_reads(line["pollhack"]);
  EXPECT_GT(normal, 0) << line["reference"];
  EXPECT_GT(hacked, 0) << line["pollhack"];
  EXPECT_LT(hacked * 10, normal) << line["reference"] << "\n" << line["pollhack"];
}

// Keys of game.toml and settings.toml the existing effect tables had no row
// for, each against its effect in a launch through app_main (the program's
// own start-up, frame loop and devices, in this process).
namespace {

uint64_t g_stop_frame = 0;
void stop_at_frame() {
  if (host_frame_number >= g_stop_frame) psx_cpu_request_stop();
}

const char kDemoToml[] =
    "[game]\nname = \"Demo\"\nid = \"SLUS-00000\"\nexe = \"game.exe\"\nload_address = \"80010000\"\n"
    "entry_pc = \"80010000\"\ntext_size = \"1000\"\nstack_base = \"801FFFF0\"\n[recompiler]\nseeds = \"seeds.txt\"\n";

class ConfigKeyEffect : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    app_frame_hooks_clear();
    app_frame_hook_add(stop_at_frame);
  }
  void TearDown() override {
    app_frame_hooks_clear();
    LaunchTest::TearDown();
  }
  // The demo headless for a few frames with these files beside the program.
  LaunchRun run(const std::string& game_toml, const std::string& settings_toml, uint64_t frames = 5) {
    for (const char* f : {"game.toml", "settings.toml"}) fs::remove(exe_dir() / f);
    write("exe/game.toml", kDemoToml + game_toml);
    write("exe/seeds.txt", "");
    if (!settings_toml.empty()) write("exe/settings.toml", settings_toml);
    g_stop_frame = frames;
    app_launch_count = 0;
    return run_app({"--headless", "--disc", TW_DEMO_CUE, TW_BOOTROM});
  }
};

std::pair<std::string, int> card_in(int slot) {
  const char* path = nullptr;
  int present = 0;
  psx_memcard_status(slot, &path, nullptr, &present, nullptr);
  return {path ? path : "", present};
}

int reference_lines() {
  int lines = 0;
  app_video_info(nullptr, &lines, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  return lines;
}

}  // namespace

TEST_F(ConfigKeyEffect, KeysReachTheirUsers) {
  struct KeyCase {
    const char* name;
    std::string game_toml, settings_toml;
    std::function<void(const LaunchRun&)> check;
  };
  const KeyCase cases[] = {
      {"game.toml [controller] default_mode", "[controller]\ndefault_mode = \"digital\"\n", "",
       [](const LaunchRun&) {
         EXPECT_EQ(input_player_slots[0].mode, 2);
         EXPECT_EQ(input_player_slots[1].mode, 2);
         EXPECT_EQ(psx_pad_get_type(0), 0) << "a digital pad on port 1";
       }},
      {"game.toml [controller] default_analog, p2_analog", "[controller]\ndefault_analog = false\np2_analog = true\n",
       "",
       [](const LaunchRun&) {
         EXPECT_EQ(input_player_slots[0].mode, 2) << "digital";
         EXPECT_EQ(input_player_slots[1].mode, 1) << "analog again";
         EXPECT_EQ(psx_pad_get_type(0), 0);
       }},
      {"game.toml [controller] p1_analog", "[controller]\np1_analog = false\n", "",
       [](const LaunchRun&) {
         EXPECT_EQ(input_player_slots[0].mode, 2);
         EXPECT_EQ(input_player_slots[1].mode, 1) << "port 2 keeps the analog default";
         EXPECT_EQ(psx_pad_get_type(0), 0) << "a digital pad on port 1";
       }},
      {"settings.toml [memcard] card2, enable1", "", "[memcard]\ncard2 = \"theirs.mcd\"\nenable1 = false\n",
       [&](const LaunchRun&) {
         EXPECT_EQ(card_in(1).first, (exe_dir() / "theirs.mcd").string());
         EXPECT_EQ(card_in(1).second, 1);
         EXPECT_EQ(card_in(0).second, 0) << "card 1 left out";
       }},
      {"game.toml [video] resolution_reference_lines", "[video]\nresolution_reference_lines = 480\n", "",
       [](const LaunchRun&) { EXPECT_EQ(reference_lines(), 480) << "the line count that counts as native"; }},
      {"[video] resolution_reference_lines unset (reference)", "", "",
       [](const LaunchRun&) { EXPECT_EQ(reference_lines(), 240); }},
      {"settings.toml renderer vulkan without game.toml [video] offer_vulkan", "", "[video]\nrenderer = \"vulkan\"\n",
       [](const LaunchRun& r) {
         EXPECT_TRUE(has(r.out, "tarnwheel: settings requested Vulkan, but this game does not offer Vulkan in the "
                                "launcher; using OpenGL.\n"))
             << r.out;
       }},
      {"game.toml [video] offer_vulkan", "[video]\noffer_vulkan = true\n", "[video]\nrenderer = \"vulkan\"\n",
       [](const LaunchRun& r) { EXPECT_FALSE(has(r.out, "does not offer Vulkan")) << r.out; }},
      // The overlay tier's keys (no toolchain beside the program here: only a
      // configured command starts the compile job).
      {"[runtime] overlay_cache without a compile command (reference)", "[runtime]\noverlay_cache = true\n", "",
       [](const LaunchRun& r) {
         EXPECT_FALSE(has(r.out, "overlay autocompile enabled")) << r.out;
         EXPECT_FALSE(has(r.out, "durable overlay capture history enabled")) << r.out;
       }},
      {"[runtime] overlay_autocompile_cmd, overlay_backend gcc",
       "[runtime]\noverlay_cache = true\noverlay_backend = \"gcc\"\noverlay_autocompile_cmd = \"true gcc-run\"\n"
       "overlay_autocompile_cmd_tcc = \"false tcc-run\"\n",
       "",
       [](const LaunchRun& r) {
         EXPECT_TRUE(has(r.out, "tarnwheel: overlay autocompile interpreter: ")) << r.out;
         EXPECT_TRUE(has(r.out, "tarnwheel: overlay autocompile enabled (gcc); cache=")) << r.out;
       }},
      {"[runtime] overlay_backend tcc without overlay_autocompile_cmd_tcc",
       "[runtime]\noverlay_cache = true\noverlay_backend = \"tcc\"\noverlay_autocompile_cmd = \"true gcc-run\"\n", "",
       [](const LaunchRun& r) {
         EXPECT_TRUE(has(r.out, "tarnwheel: tcc tier active but no bundled toolchain at ")) << r.out;
         EXPECT_FALSE(has(r.out, "overlay autocompile enabled")) << "the gcc command is not the tcc tier's: " << r.out;
       }},
      {"[runtime] overlay_autocompile_cmd_tcc, overlay_backend tcc",
       "[runtime]\noverlay_cache = true\noverlay_backend = \"tcc\"\noverlay_autocompile_cmd_tcc = \"true tcc-run\"\n",
       "",
       [](const LaunchRun& r) {
         EXPECT_TRUE(has(r.out, "tarnwheel: overlay autocompile enabled (tcc); cache=")) << r.out;
       }},
      {"[runtime] overlay_capture_history, overlay_capture_persist_dir",
       "[runtime]\noverlay_cache = true\noverlay_capture_history = true\noverlay_capture_persist_dir = \"kept\"\n", "",
       [&](const LaunchRun& r) {
         EXPECT_TRUE(has(r.out, "tarnwheel: durable overlay capture history enabled (")) << r.out;
         EXPECT_TRUE(has(r.out, "; immutable dir=" + (exe_dir() / "kept").string() + ")")) << r.out;
         EXPECT_TRUE(fs::is_directory(exe_dir() / "kept"));
       }},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const LaunchRun r = run(c.game_toml, c.settings_toml);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    c.check(r);
  }
}

// TARNWHEEL_XDELTA3 names the decoder a derived disc is built with: a mod
// package of the game's id with a derived disc, switched on in the mods
// root beside the program, asks for it at start-up.
TEST_F(ConfigKeyEffect, Xdelta3DecoderComesFromTheEnvironment) {
  const std::string patch = "not a real patch";
  write("exe/mods/installed/legacy/1.0.0/patch.vcdiff", patch);
  write("exe/mods/installed/legacy/1.0.0/manifest.toml",
        "format_version = 9\nid = \"legacy\"\nversion = \"1.0.0\"\nname = \"Legacy disc\"\n"
        "[[target]]\ngame_id = \"SLUS-00000\"\n[[derived_disc]]\npatch = \"patch.vcdiff\"\npatch_sha256 = \"" +
            TarnwheelV4::mod_sha256_hex(patch.data(), patch.size()) + "\"\noutput_size = 4704\noutput_sha256 = \"" +
            std::string(64, 'a') + "\"\n");
  write("exe/mods/state.toml", "format_version = 1\n[[package]]\nid = \"legacy\"\nenabled = true\n");
  struct Restore {
    ~Restore() { unsetenv("TARNWHEEL_XDELTA3"); }
  } restore;
  for (const char* decoder : {"/nonexistent/xdelta3", "/bin/false"}) {
    SCOPED_TRACE(decoder);
    setenv("TARNWHEEL_XDELTA3", decoder, 1);
    const LaunchRun r = run("", "");
    const std::string line = std::string(decoder)[1] == 'n'
                                 ? "this mod needs the trusted xdelta3 decoder, but it is missing: /nonexistent/xdelta3"
                                 : "trusted xdelta3 decoder failed with exit code 1";
    EXPECT_TRUE(has(r.out + r.err, line)) << r.out << r.err;
  }
}

// The presenter keeps a small copy of each picture it shows in the present
// image ring, unless PSX_PRESENT_IMAGE_RING=0.
TEST_F(EnvEffectConsole, PresentImageRingFollowsItsSwitch) {
  const std::string ask = "present_image_ring_stats";
  Launch l{{}, {}, TW_DEMO_CUE, 60, {ask}, true};
  const Outcome on = launch(l, "present-ref");
  l.env = {{"PSX_PRESENT_IMAGE_RING", "0"}};
  const Outcome off = launch(l, "present-off");
  EXPECT_GT(on.reply.at(ask)["count"].get<int64_t>(), 0) << on.reply.at(ask);
  EXPECT_EQ(off.reply.at(ask)["count"], 0) << off.reply.at(ask);
}

// While the guest keeps the SPU interrupt enabled, the sound is made and
// handed on one sample at a time, so the interrupt comes at its sample;
// PSX_SPU_SAMPLE_EVENTS=0 leaves it to the frame's mix. The SPU test
// program's interrupt checks play a voice with the interrupt on.
TEST_F(EnvEffectConsole, SpuSampleEventsFollowTheSpuInterrupt) {
  const std::string ask = "audio_events count=8192";
  const auto single_samples = [&](const Outcome& o) {
    int n = 0;
    for (const json& e : o.reply.at(ask)["events"]) n += e["kind"] == "RENDER" && e["a"] == "0x1" && e["frame"] <= 40;
    return n;
  };
  const Outcome ref = launch({{}, {}, TW_SPUTEST_CUE, 50, {ask}}, "spu-ref");
  const Outcome off = launch({{{"PSX_SPU_SAMPLE_EVENTS", "0"}}, {}, TW_SPUTEST_CUE, 50, {ask}}, "spu-off");
  EXPECT_TRUE(has(ref.err, "tty: checks: 17 ok, 0 bad")) << ref.err;
  EXPECT_TRUE(has(off.err, "tty: checks: 17 ok, 0 bad")) << off.err;
  EXPECT_GT(single_samples(ref), 100) << ref.reply.at(ask).dump().substr(0, 2000);
  EXPECT_EQ(single_samples(off), 0);
}
