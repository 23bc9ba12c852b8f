// The environment variables of the dispatch loop, the interrupt delivery,
// the guest threads' fibers and the text translation, each against its
// effect in the running program: every launch is the program's own start in
// a child process of its own (app_child.h), with the variables set there
// only. A launch shows several variables whose effects do not meet; the
// child notes what it saw at its frames ("key=value" lines) and the case
// looks for those notes and the lines the program printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "app/frame/runtime_settings.h"
#include "app_child.h"
#include "bus/bus.h"
#include "core/cpu_run.h"
#include "core/dispatch.h"
#include "core/guest_memory.h"
#include "core/host_frame.h"
#include "core/irq.h"
#include "diag/debug_trace.h"
#include "gl/gl_wide.h"
#include "support/debug_client.h"
#include "support/program_child.h"
#include "platform/fiber.h"
#include "util/fiber.h"

namespace {

namespace fs = std::filesystem;
using namespace tw_app_child;

// What the child sees of the guest at the function entries the dispatch
// loop makes (the BIOS entry hook, chained to the program's own).
int (*g_program_hook)(PsxCpuContext*, uint32_t) = nullptr;
uint64_t g_handler_entries_with_site = 0, g_handler_entries_without_site = 0;
size_t g_fiber_stack_max = 0;

int watching_hook(PsxCpuContext* ctx, uint32_t phys) {
  if (psx_exc_in_handler()) ++(psx_irq_poll_site_pc() != 0 ? g_handler_entries_with_site : g_handler_entries_without_site);
  g_fiber_stack_max = std::max(g_fiber_stack_max, platform_fiber_stack_size(psx_fiber_current()));
  return g_program_hook ? g_program_hook(ctx, phys) : 0;
}

void watch_entries(uint64_t f) {
  if (f == 1 && psx_bios_entry_hook != watching_hook) {
    g_program_hook = psx_bios_entry_hook;
    psx_bios_entry_hook = watching_hook;
  }
}

std::string entry_notes() {
  std::string n;
  n += note("handler_entries_with_poll_site", g_handler_entries_with_site > 0);
  n += note("handler_entries_without_poll_site", g_handler_entries_without_site > 0);
  n += note("fiber_stack_kb", g_fiber_stack_max / 1024);
  return n;
}

// Where the bytes occur in guest RAM (true when anywhere).
bool ram_holds(const std::vector<uint8_t>& bytes) {
  const uint8_t* ram = psx_mem_ram();
  const uint8_t* end = ram + 0x200000;
  return std::search(ram, end, bytes.begin(), bytes.end()) != end;
}

// The demo's title, and the translation the launches give it: "Hi!" as
// Shift-JIS, lead byte first and trail byte first.
const std::string kTitle = "TARNWHEEL DEMO";
const std::vector<uint8_t> kHiLeadFirst = {0x82, 0x67, 0x82, 0x89, 0x81, 0x49, 0x00};
const std::vector<uint8_t> kHiTrailFirst = {0x67, 0x82, 0x89, 0x82, 0x49, 0x81, 0x00};

std::string hex_of(const std::string& s) {
  std::string h;
  char b[3];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    h += b;
  }
  return h;
}

// The title with a control byte in place of its W (written into guest RAM
// by the launches that want it).
std::string title_with_control_byte() {
  std::string t = kTitle;
  t[4] = '\x01';
  return t;
}

void put_control_byte_in_title() {
  uint8_t* ram = psx_mem_ram();
  uint8_t* end = ram + 0x200000;
  for (uint8_t* at = std::search(ram, end, kTitle.begin(), kTitle.end()); at != end;
       at = std::search(at + 1, end, kTitle.begin(), kTitle.end()))
    at[4] = 0x01;
}

// A game configuration beside the program whose project root (the licence
// file marks it) holds a translation of the title, plain and with the
// control byte.
void with_translations(Launch& l) {
  l.game_toml = kGameToml;
  l.files_before = {{"exe/seeds.txt", ""},
                    {"exe/licenses/tarnwheel-LICENSE", "x\n"},
                    {"exe/translations/demo.toml", "[[entry]]\nsrc_hex = \"" + hex_of(kTitle) +
                                                       "\"\nen = \"Hi!\"\n\n[[entry]]\nsrc_hex = \"" +
                                                       hex_of(title_with_control_byte()) + "\"\nen = \"Hi!\"\n"}};
}

}  // namespace

// The poll-site latch of a delivery and the translation's byte order and
// control-byte test, against a reference launch of the same demo with the
// same translations. A delivery made by a service inside interpreted code
// has a poll site, which the latch clears while the handler runs.
TEST(EnvEffectRest, DispatchDeliveryAndTranslationVariables) {
  std::vector<Launch> launches;
  const auto step = [](uint64_t f, std::string& n) {
    watch_entries(f);
    if (f == 45) n += entry_notes();
    if (f > 5 && ram_holds(kHiLeadFirst)) n += "lead_first_seen\n";
    if (f > 5 && ram_holds(kHiTrailFirst)) n += "trail_first_seen\n";
  };
  const auto control_step = [step](uint64_t f, std::string& n) {
    put_control_byte_in_title();
    step(f, n);
  };
  Launch reference{"no variable (reference)", {}, Mode::kHeadless, 47,
                   {"lead_first_seen\n", "handler_entries_with_poll_site=0\n",
                    "handler_entries_without_poll_site=1\n"},
                   {"trail_first_seen\n"}};
  reference.step = step;
  launches.push_back(reference);

  Launch control{"a control byte in the title (reference)", {}, Mode::kHeadless, 47, {},
                 {"lead_first_seen\n", "trail_first_seen\n"}};
  control.step = control_step;
  launches.push_back(control);

  Launch set{"PSX_EXC_CLEAR_RESUME_LATCH PSX_XLATE_LE PSX_XLATE_ALLOW_NUL",
             {{"PSX_EXC_CLEAR_RESUME_LATCH", "0"}, {"PSX_XLATE_LE", "1"}, {"PSX_XLATE_ALLOW_NUL", "1"}},
             Mode::kHeadless,
             47,
             {"trail_first_seen\n", "handler_entries_with_poll_site=1\n", "handler_entries_without_poll_site=0\n"},
             {"lead_first_seen\n"}};
  set.step = control_step;
  launches.push_back(set);

  for (Launch& l : launches) with_translations(l);
  check_all(launches, "tw-envrest-");
}

// A dispatch to an address that holds no code (the interrupt vector made to
// name a handler at a RAM word no instruction starts with; past the end of
// RAM a fetch would be the console's bus error instead): the run ends with
// the fail-fast report, or, with PSX_FAIL_FAST_UNKNOWN_DISPATCH=0, the miss
// is logged and the run goes on.
TEST(EnvEffectRest, UnknownDispatchFailsFastOrIsLogged) {
  const auto jump_away = [](uint64_t f, std::string& n) {
    if (f == 60) {
      psx_bus_write32(0x80180000u, 0xFFFFFFFFu);  // above the demo, below its stack
      psx_bus_write32(0x80000080u, 0x3C1A8018u);  // lui k0, 0x8018
      psx_bus_write32(0x80000084u, 0x275A0000u);  // addiu k0, k0, 0
    }
    if (f == 70) {
      n += note("unknown_targets", trace_unknown_dispatch_total() > 0);
      TraceUnknownDispatchRecord r{};
      if (trace_unknown_dispatch_total() > 0) trace_unknown_dispatch_get(&r, 0);
      char addr[16];
      std::snprintf(addr, sizeof addr, "0x%08X", r.addr);
      n += note("first_unknown", addr);
    }
  };
  Launch fail{"unknown dispatch (default: fail fast)", {}, Mode::kHeadless, 74, {}, {"unknown_targets="}};
  fail.step = jump_away;
  fail.files = [](const fs::path& dir) {
    // The reports go to the writable-state folder.
    std::string crash, report;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.path().filename() == "psx_crash.txt") crash = read_file(e.path());
      if (e.path().filename() == "psx_last_run_report.json") report = read_file(e.path());
    }
    EXPECT_NE(crash.find("FAIL-FAST unknown dispatch: addr=0x80180000 phys=0x00180000 "), std::string::npos)
        << crash;
    // The halt's report follows the one of the miss and keeps the miss as
    // its reason: the halt is only its consequence.
    EXPECT_NE(report.find("\"reason\": \"fail_fast_unknown_dispatch\""), std::string::npos)
        << report.substr(0, 400);
    EXPECT_EQ(report.find("\"reason\": \"FAIL-FAST"), std::string::npos) << report.substr(0, 400);
  };
  Launch survive{"PSX_FAIL_FAST_UNKNOWN_DISPATCH=0", {{"PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0"}}, Mode::kHeadless, 74,
                 {"unknown_targets=1\n", "first_unknown=0x80180000\n"}, {"FAIL-FAST"}};
  survive.step = jump_away;
  const std::vector<Launch> launches = {fail, survive};
  std::deque<tw_test::TempDir> dirs;
  for (size_t i = 0; i < launches.size(); ++i) dirs.emplace_back("tw-envrest-");
  std::vector<pid_t> pids;
  for (size_t i = 0; i < launches.size(); ++i) pids.push_back(start_child(launches[i], dirs[i].path()));
  const Outcome failed = finish_child(pids[0], dirs[0].path());
  EXPECT_NE(failed.status, 0) << failed.all();
  EXPECT_NE(failed.all().find("FAIL-FAST unknown dispatch: addr=0x80180000"), std::string::npos) << failed.all();
  if (launches[0].files) launches[0].files(dirs[0].path());
  verdict(launches[1], dirs[1].path(), finish_child(pids[1], dirs[1].path()));
}

// The guest threads of guest/kerneltest_services run on fibers whose stacks
// PSX_FIBER_STACK_KB sizes (1024 KiB without it).
TEST(EnvEffectRest, FiberStackSize) {
  const auto step = [](uint64_t f, std::string& n) {
    watch_entries(f);
    if (f == 150) n += entry_notes();
  };
  // Guest threads are fibers when the run loop's thread switch is off.
  Launch plain{"guest threads (reference)", {{"PSX_HLE_SCHEDULER", "0"}}, Mode::kHeadless, 152, {"fiber_stack_kb=1024\n"}};
  plain.disc = TW_KSERVICES_CUE;
  plain.step = step;
  Launch sized{"PSX_FIBER_STACK_KB", {{"PSX_HLE_SCHEDULER", "0"}, {"PSX_FIBER_STACK_KB", "300"}}, Mode::kHeadless, 152, {"fiber_stack_kb=300\n"}};
  sized.disc = TW_KSERVICES_CUE;
  sized.step = step;
  Launch floor{"PSX_FIBER_STACK_KB below the least", {{"PSX_HLE_SCHEDULER", "0"}, {"PSX_FIBER_STACK_KB", "64"}}, Mode::kHeadless, 152,
               {"fiber_stack_kb=256\n"}};
  floor.disc = TW_KSERVICES_CUE;
  floor.step = step;
  check_all({plain, sized, floor}, "tw-envrest-");
}

// The wide queue of the OpenGL renderer's side surfaces: the widened demo
// (a mod's 16:9) queues the primitives of the side surfaces in a pool of
// floats; PSX_GL_WIDE_QUEUE=0 draws them at the flush and never fills it.
TEST(EnvEffectRest, WideQueueOfTheOpenGlSideSurfaces) {
  const auto step = [](uint64_t f, std::string& n) {
    if (f == 1) {
      app_mod_set_fixed_aspect(16, 9);
      app_apply_display_aspect();
    }
    if (f == 40) {
      n += note("side_surface_selected", glr::gl_wide_selected());
      n += note("queue_pool_used", gl_wide_queue_pool_floats() > 0);
    }
  };
  Launch queued{"OpenGL side surfaces (reference)", {{"PSX_WS_FORCE_2D", "1"}}, Mode::kWindowGl, 42,
                {"side_surface_selected=1\n", "queue_pool_used=1\n"}};
  Launch direct{"PSX_GL_WIDE_QUEUE=0", {{"PSX_WS_FORCE_2D", "1"}, {"PSX_GL_WIDE_QUEUE", "0"}}, Mode::kWindowGl, 42,
                {"side_surface_selected=1\n", "queue_pool_used=0\n"}};
  for (Launch* l : {&queued, &direct}) {
    l->game_toml = kGameToml;
    l->files_before = {{"exe/seeds.txt", ""}};
    l->step = step;
  }
  std::deque<tw_test::TempDir> dirs;
  std::vector<pid_t> pids;
  for (const Launch* l : {&queued, &direct}) {
    dirs.emplace_back("tw-envrest-");
    pids.push_back(start_child(*l, dirs.back().path()));
  }
  const Outcome a = finish_child(pids[0], dirs[0].path()), b = finish_child(pids[1], dirs[1].path());
  if (a.out.find("tarnwheel: OpenGL context created") == std::string::npos)
    GTEST_SKIP() << "no OpenGL 3.3 context on this machine";
  verdict(queued, dirs[0].path(), a);
  verdict(direct, dirs[1].path(), b);
}

// The FP log of the overlay tier: the program (with its BIOS and the bundled
// toolchain beside it, as a player has it) captures guest/ovlcall's overlay,
// compiles it and runs the shard natively; with PSX_OVERLAY_FP_LOG the log
// holds the shard's calls at their physical address (its dump through the
// debug server has entries, native ones among them). A second run from the
// same cache without the variable logs nothing.
TEST(EnvEffectRest, OverlayFpLogRecordsTheShardCalls) {
  const fs::path built = fs::path(TW_TARNWHEEL).parent_path();
  if (!fs::exists(TW_OVLCALL_CUE) || !fs::exists(built / "bios/openbios.bin")) GTEST_SKIP() << "guest programs not built";
  if (std::system("command -v python3 >/dev/null 2>&1 && command -v gcc >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no python3 or gcc on this machine";
  tw_test::TempDir tmp("tw-envrest-");
  const fs::path prog = tmp.path() / "prog", game = tmp.path() / "game";
  tw_test::make_overlay_player_folder(tmp.path(), TW_TARNWHEEL, TW_OVLCALL_EXE);
  // Runs the program in game/ until the FP log dump has entries (or, for
  // want_entries false, until frame 240); the dump's reply and file.
  const auto run = [&](const char* name, tw_test::ChildEnv env, bool want_entries) {
    const fs::path state = tmp.path() / name;
    fs::create_directories(state);
    const int port = tw_test::free_loopback_port();
    env.push_back({"TARNWHEEL_FRAMES", "100000000"});
    const pid_t child = tw_test::start_child(game, {(prog / "tarnwheel").string(), "--headless", "--disc", TW_OVLCALL_CUE,
                                                    "--game", "game.toml", "--debug-port", std::to_string(port),
                                                    "--memcard-dir", state.string()},
                                             env);
    tw_test::Reaper reaper{child};
    const std::string token = tw_test::wait_token(state);
    EXPECT_EQ(token.size(), 32u) << name;
    const std::string with_token = "\"token\":\"" + token + "\"";
    std::string reply;
    for (int i = 0; i < 1800; ++i) {  // up to 3 minutes for the compile on a loaded machine
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!want_entries) {
        const std::string f = tw_test::debug_exchange_port(port, "{\"cmd\":\"frame\"," + with_token + "}\n");
        const size_t at = f.find("\"frame\":");
        if (at == std::string::npos || std::atoll(f.c_str() + at + 8) < 240) continue;
      }
      reply = tw_test::debug_exchange_port(port, "{\"cmd\":\"overlay_fp_dump\",\"path\":\"fp.json\"," + with_token + "}\n");
      if (!want_entries || reply.find("\"entries\":0") == std::string::npos) break;
    }
    tw_test::debug_exchange_port(port, "{\"cmd\":\"quit\"," + with_token + "}\n");
    EXPECT_EQ(tw_test::wait_child(child), 0) << name;
    reaper.pid = 0;
    std::string dump;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
      if (e.path().filename() == "fp.json") {
        dump = read_file(e.path());
        fs::remove(e.path());
        break;
      }
    return std::make_pair(reply, dump);
  };
  const auto [logged, dump] = run("logged", {{"PSX_OVERLAY_FP_LOG", "1"}}, true);
  EXPECT_NE(logged.find("\"ok\":true"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("\"entries\":0"), std::string::npos) << logged;
  EXPECT_NE(dump.find("\"addr\":\"0x00100000\""), std::string::npos) << dump.substr(0, 400);
  EXPECT_NE(dump.find("\"native\":1"), std::string::npos) << dump.substr(0, 400);
  const auto [plain, plain_dump] = run("plain", {{"PSX_OVERLAY_AUTOCOMPILE_OFF", "1"}}, false);
  EXPECT_NE(plain.find("\"entries\":0"), std::string::npos) << plain;
}

// The early load of the cached shards of the region at 0x10000: the variant
// of guest/ovlcall with its overlay at 0x80010000 is captured and compiled
// in a first run; a second run from the same cache loads that shard while
// the program starts (the loader's status counts it), and with
// PSX_OVERLAY_IMAGE_WARM=0 loads nothing ahead. The same shard's calls
// through the dispatcher against the boundary probe's variables.
TEST(EnvEffectRest, OverlayImageWarmAndBoundaryProbeOfTheLowRegionShard) {
  const fs::path built = fs::path(TW_TARNWHEEL).parent_path();
  if (!fs::exists(TW_OVLCALL_LOW_CUE) || !fs::exists(built / "bios/openbios.bin")) GTEST_SKIP() << "guest programs not built";
  if (std::system("command -v python3 >/dev/null 2>&1 && command -v gcc >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no python3 or gcc on this machine";
  tw_test::TempDir tmp("tw-envrest-");
  const fs::path prog = tmp.path() / "prog", game = tmp.path() / "game";
  tw_test::make_overlay_player_folder(tmp.path(), TW_TARNWHEEL, TW_OVLCALL_LOW_EXE);
  // A published shard sits in the cache folder beside its manifest; the
  // compiler's work folder holds it while it is being built (and may vanish
  // while the folder is walked).
  const auto low_shard = [&] {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(prog / "cache", ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.extension() == ".so" && p.filename().string().rfind("00010000_", 0) == 0 &&
          p.parent_path().filename().string().rfind("tw-overlay-", 0) != 0 &&
          fs::exists(fs::path(p).replace_extension(".ranges"), ec))
        return true;
    }
    return false;
  };
  // Runs the program until done(reply of overlay_loader_status) or 3
  // minutes; the last reply.
  const auto run = [&](const char* name, tw_test::ChildEnv env, const std::function<bool(const std::string&)>& done,
                       const std::function<void(int, const std::string&)>& each = nullptr) {
    const fs::path state = tmp.path() / name;
    fs::create_directories(state);
    // Every later run starts from the cache the first one compiled (a run
    // the probe halts may leave it otherwise).
    if (fs::exists(tmp.path() / "compiled")) {
      fs::remove_all(prog / "cache");
      fs::copy(tmp.path() / "compiled", prog / "cache", fs::copy_options::recursive);
    }
    const int port = tw_test::free_loopback_port();
    env.push_back({"TARNWHEEL_FRAMES", "100000000"});
    const pid_t child = tw_test::start_child(game, {(prog / "tarnwheel").string(), "--headless", "--disc", TW_OVLCALL_LOW_CUE,
                                                    "--game", "game.toml", "--debug-port", std::to_string(port),
                                                    "--memcard-dir", state.string()},
                                             env);
    tw_test::Reaper reaper{child};
    const std::string with_token = "\"token\":\"" + tw_test::wait_token(state) + "\"";
    std::string reply;
    for (int i = 0; i < 1800; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (each) each(port, with_token);
      reply = tw_test::debug_exchange_port(port, "{\"cmd\":\"overlay_loader_status\"," + with_token + "}\n");
      if (done(reply)) break;
    }
    tw_test::debug_exchange_port(port, "{\"cmd\":\"quit\"," + with_token + "}\n");
    EXPECT_EQ(tw_test::wait_child(child), 0) << name;
    reaper.pid = 0;
    return reply;
  };
  // The program calls its overlay once its word ovlcall_go is set.
  std::string map_path = TW_OVLCALL_LOW_EXE;
  map_path.replace(map_path.size() - 4, 4, ".map");
  const std::string map = read_file(map_path);
  const size_t at = map.find(" .bss.ovlcall_go\n");
  ASSERT_NE(at, std::string::npos);
  const std::string go = "0x" + map.substr(map.find("0x", at) + 2, 8);
  const auto start = [&](int port, const std::string& with_token) {
    tw_test::debug_exchange_port(port, "{\"cmd\":\"write_ram\",\"addr\":\"" + go + "\",\"val\":\"1\"," + with_token + "}\n");
  };
  run("compile", {}, [&](const std::string&) { return low_shard(); }, start);
  ASSERT_TRUE(low_shard()) << "no shard of the region at 0x10000 was compiled";
  fs::copy(prog / "cache", tmp.path() / "compiled", fs::copy_options::recursive);
  // Without the go the overlay is never called, so only the warm-up loads
  // the shard (its thread starts 5 seconds in).
  const std::string warm = run("warm", {{"PSX_OVERLAY_AUTOCOMPILE_OFF", "1"}}, [](const std::string& r) {
    return r.find("\"image_warm_loaded\":1") != std::string::npos;
  });
  EXPECT_NE(warm.find("\"image_warm_loaded\":1"), std::string::npos) << warm;
  EXPECT_NE(warm.find("\"loads\":0"), std::string::npos) << warm;
  const auto begun = std::chrono::steady_clock::now();
  const std::string cold = run("cold", {{"PSX_OVERLAY_AUTOCOMPILE_OFF", "1"}, {"PSX_OVERLAY_IMAGE_WARM", "0"}},
                               [&](const std::string&) { return std::chrono::steady_clock::now() - begun > std::chrono::seconds(8); });
  EXPECT_NE(cold.find("\"image_warm_loaded\":0,\"image_warm_pending\":0"), std::string::npos) << cold;

  // The overlay calls its second function (mix) through a register: the
  // shard calls it through the dispatcher, which the boundary probe sees.
  std::string probe;
  const auto probing = [&](int port, const std::string& with_token) {
    start(port, with_token);
    probe = tw_test::debug_exchange_port(port, "{\"cmd\":\"xprobe\"," + with_token + "}\n");
  };
  const auto probe_run = [&](const char* name, tw_test::ChildEnv env, const char* until) {
    probe.clear();
    env.insert(env.end(), {{"PSX_OVERLAY_AUTOCOMPILE_OFF", "1"}, {"PSX_XPROBE_WATCH", "0x80010088"}});
    run(name, env, [&](const std::string&) { return probe.find(until) != std::string::npos; }, probing);
    return probe;
  };
  const std::string watched = probe_run("watch", {}, "\"tgt\":\"0x80010088\"");
  EXPECT_NE(watched.find("\"site\":20,\"src\":\"0x8001004C\",\"tgt\":\"0x80010088\""), std::string::npos) << watched;
  EXPECT_NE(watched.find("\"tripped\":0"), std::string::npos) << watched;
  // More than one crossing a frame trips the probe (the run halts), past
  // the warm-up's frames only; so does a host stack above 1 KiB.
  const std::string frame_trip = probe_run("frame trip", {{"PSX_XPROBE_FRAME_TRIP", "1"}, {"PSX_XPROBE_WARMUP", "200"}}, "\"tripped\":1");
  EXPECT_NE(frame_trip.find("\"tripped\":1"), std::string::npos) << frame_trip;
  EXPECT_NE(frame_trip.find("\"frame_trip\":1,\"stk_kb_trip\":0,\"warmup\":200"), std::string::npos) << frame_trip;
  const size_t tf = frame_trip.find("\"trip_frame\":");
  EXPECT_GT(tf == std::string::npos ? 0 : std::atoll(frame_trip.c_str() + tf + 13), 200) << frame_trip;
  const std::string stack_trip = probe_run("stack trip", {{"PSX_XPROBE_STK_KB", "1"}}, "\"tripped\":1");
  EXPECT_NE(stack_trip.find("\"tripped\":1"), std::string::npos) << stack_trip;
  EXPECT_NE(stack_trip.find("\"stk_kb_trip\":1"), std::string::npos) << stack_trip;
}
