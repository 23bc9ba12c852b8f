// The environment variables of the frame loop, the renderers, the overlay
// tier, netplay, the self-check and the diagnostics, each against its effect
// in the running program. Every launch is the program's own start (app_main)
// in a child process of its own: the variables are set there only, and the
// ones a run reads once start unread. A launch may show several variables
// whose effects do not meet. The child notes what it saw at its frames and
// after the run ("key=value" lines), and the case looks for the lines the
// program printed, those notes and the files the run left.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/frame/accessors.h"
#include "app/frame/runtime_settings.h"
#include "app/input/hotkeys.h"
#include "app/launch/launch.h"
#include "app/launch/timing.h"
#include "app/launch/window.h"
#include "bus/bus.h"
#include "bus/pad.h"
#include "core/cpu_run.h"
#include "core/icache.h"
#include "core/irq.h"
#include "core/precise.h"
#include "core/sched.h"
#include "core/host_frame.h"
#include "gl/dynres_control.h"
#include "gl/frame_cost.h"
#include "gl/gl_coherence.h"
#include "gl/gl_diag.h"
#include "gl/framegen_control.h"
#include "gl/gl_internal.h"
#include "gl/gl_present.h"
#include "gl/gl_rt_present.h"
#include "gl/gl_rt_ring.h"
#include "gpu/gpu.h"
#include "gpu/vram_dirty.h"
#include "gl/gl_renderer.h"
#include "gl/gl_settings.h"
#include "gl/postfx.h"
#include "overlay/overlay_api.h"
#include "overlay/overlay_autocompile.h"
#include "spu/audio_output.h"
#include "spu/spu.h"
#include "state/netplay_interfaces.h"
#include "state/pad_session_services.h"
#include "state/savestate_slots.h"
#include "state/state_digest.h"
#include "support/png_read.h"
#include "support/temp_dir.h"
#include "app_child.h"

namespace {

namespace fs = std::filesystem;
using namespace tw_app_child;
}  // namespace

// The picture settings the OpenGL renderer takes at launch, as it holds them
// while the demo runs: the reference launch has none of the variables.
std::string gl_settings_notes() {
  float strength = 0;
  const int scanlines = gl_get_scanlines(&strength);
  std::string n;
  n += note("aa", gl_get_post_aa());
  n += note("aa_passes_run", post_aa_stats() > 0);
  n += note("bloom", postfx_get_bloom());
  n += note("filter", gl_op_get_texture_filter());
  n += note("fmv_chroma", gl_get_fmv_chroma());
  n += note("accurate_blending", gl_get_accurate_blending());
  n += note("dithering", gl_get_dithering());
  n += note("pgxp_depth", gl_get_pgxp_depth());
  n += note("pgxp_color", gl_get_pgxp_color_perspective());
  n += note("pgxp_seam", gl_get_pgxp_seam());
  n += note("texwin_batch", gl_get_texture_window_batching());
  n += note("scanlines", scanlines);
  n += note("scanline_strength", strength);
  n += note("lod", gl_get_texture_lod());
  n += note("aniso", gl_get_aniso());
  n += note("depth_tolerance", glr::depth_tolerance());
  // A triangle 100 units away: nearer than the default limit (1024), so it
  // keeps the console's drawing order instead of the depth test.
  float saved[3];
  std::memcpy(saved, glr::g.w, sizeof saved);
  for (float& w : glr::g.w) w = 100.0f;
  n += note("depth_tested_at_100", glr::pgxp_near_enough(false));
  std::memcpy(glr::g.w, saved, sizeof saved);
  return n;
}

// The variables of the OpenGL picture: post anti-aliasing, bloom, the texture
// filter, movie chroma, blending, dithering, precise depth and colour, seam
// mode, texture-window batching, scanlines, LOD and anisotropy.
TEST(EnvEffect, PictureVariablesReachTheGlRenderer) {
  std::vector<Launch> launches;
  Launch reference{"OpenGL defaults (reference)", {}, Mode::kWindowGl, 12,
                   {"tarnwheel: GL GPU pipeline ready", "aa=0\n", "aa_passes_run=0\n", "bloom=0\n", "filter=0\n",
                    "fmv_chroma=0\n", "accurate_blending=1\n", "dithering=1\n", "pgxp_depth=0\n", "pgxp_color=0\n",
                    "pgxp_seam=0\n", "texwin_batch=0\n", "scanlines=0\n", "scanline_strength=0.5\n", "lod=0\n", "aniso=1\n",
                    "depth_tolerance=0.02\n", "depth_tested_at_100=0\n"}};
  reference.step = [](uint64_t f, std::string& n) {
    if (f == 10) n += gl_settings_notes();
  };
  launches.push_back(reference);
  Launch set{"PSX_AA_MODE PSX_BLOOM PSX_TEXTURE_FILTER PSX_FMV_CHROMA PSX_ACCURATE_BLENDING PSX_DITHERING "
             "PSX_PGXP_DEPTH PSX_PGXP_COLOR PSX_PGXP_SEAM PSX_GL_TEXWIN_BATCH PSX_SCANLINES PSX_SCANLINE_STRENGTH "
             "PSX_TEXTURE_LOD PSX_ANISO PSX_POST_SHADER PSX_PGXP_DEPTH_TOL PSX_PGXP_DEPTH_NEAR",
             {{"PSX_AA_MODE", "fxaa_hq"},
              {"PSX_BLOOM", "0.5"},
              {"PSX_TEXTURE_FILTER", "1"},
              {"PSX_FMV_CHROMA", "1"},
              {"PSX_ACCURATE_BLENDING", "0"},
              {"PSX_DITHERING", "0"},
              {"PSX_PGXP_DEPTH", "1"},
              {"PSX_PGXP_COLOR", "1"},
              {"PSX_PGXP_SEAM", "2"},
              {"PSX_GL_TEXWIN_BATCH", "1"},
              {"PSX_SCANLINES", "1"},
              {"PSX_SCANLINE_STRENGTH", "0.25"},
              {"PSX_TEXTURE_LOD", "1"},
              {"PSX_ANISO", "4"},
              {"PSX_POST_SHADER", std::string(TW_SOURCE_DIR) + "/data/postfx/vibrant.pfx"},
              {"PSX_PGXP_DEPTH_TOL", "0.25"},
              {"PSX_PGXP_DEPTH_NEAR", "50"}},
             Mode::kWindowGl,
             12,
             {"tarnwheel: supersampling 1x (antialiasing on, texture filter bilinear)", "aa=2\n", "aa_passes_run=1\n",
              "bloom=0.5\n", "filter=1\n", "fmv_chroma=1\n", "accurate_blending=0\n", "dithering=0\n", "pgxp_depth=1\n",
              "pgxp_color=1\n", "pgxp_seam=2\n", "texwin_batch=1\n", "scanlines=1\n", "scanline_strength=0.25\n",
              "lod=1\n", "aniso=4\n", "depth_tolerance=0.25\n", "depth_tested_at_100=1\n",
              "/data/postfx/vibrant.pfx' (1 passes)\n",
              "VORLUNE_RENDERER geometry=0 perspective=0 cpu_tracking=0 color=1 lod=1 aniso=4 "}};
  set.step = reference.step;
  launches.push_back(set);
  check_all(launches);
}

// The centre pixel's red of the shot a run left.
int centre_red_of_shot(const fs::path& dir) {
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename() == "blend.png" && tw_test::read_png_rgb(e.path().string(), &w, &h, &rgb)) break;
  return rgb.empty() ? -1 : rgb[(static_cast<size_t>(h / 2) * w + w / 2) * 3];
}

// Fills VRAM with one colour (a GP0 fill, 1008 x 511 from the corner).
void fill_vram(uint32_t bgr) {
  psx_bus_write32(0x1F801810u, 0x02000000u | bgr);
  psx_bus_write32(0x1F801810u, 0u);
  psx_bus_write32(0x1F801810u, (511u << 16) | 1008u);
}

// PSX_FRAME_BLEND mixes each picture with the one before on the software
// renderer's road (at scale 1, smooth motion off): a white frame and then a
// black one show grey. (A picture that holds still, as the demo's does, looks
// the same blended or not.)
TEST(EnvEffect, FrameBlendMixesPictures) {
  const auto shot = [](uint64_t f, std::string&) {
    if (f == 29) fill_vram(0xFFFFFF);
    if (f == 30) {
      fill_vram(0);
      app_present_shot_request("blend.png");
    }
  };
  Launch plain{"no frame blend (reference)", {}, Mode::kWindowSoftware, 34};
  Launch blend{"PSX_FRAME_BLEND", {{"PSX_FRAME_BLEND", "1"}}, Mode::kWindowSoftware, 34};
  plain.step = blend.step = shot;
  plain.files = [](const fs::path& dir) { EXPECT_EQ(centre_red_of_shot(dir), 0) << "reference"; };
  blend.files = [](const fs::path& dir) { EXPECT_EQ(centre_red_of_shot(dir), 248 / 2) << "blend"; };  // white is 248
  check_all({plain, blend});
}

// The frame loop's reports and traces: each prints what it reports.
TEST(EnvEffect, ReportVariablesPrintTheirReports) {
  check_all({
      {"PSX_FRAME_REPORT_MS, PSX_RUNTIME_PERF_DIAG with PSX_RUNTIME_PERF_DIAG_MS and PSX_BENCH_WINDOW",
       {{"PSX_FRAME_REPORT_MS", "50"},
        {"PSX_RUNTIME_PERF_DIAG", "1"},
        {"PSX_RUNTIME_PERF_DIAG_MS", "100"},  // below the least interval: 250 ms
        {"PSX_BENCH_WINDOW", "10:20"}},
       Mode::kHeadless,
       40,
       {"tarnwheel: frame report every 50 ms\n", "tarnwheel: frames=",
        "tarnwheel: runtime perf diagnostics enabled: interval=250 ms, bench=10:20\n",
        "[BENCH] window=10:20 frames=10 wall_ms="}},
      {"an invalid PSX_RUNTIME_PERF_DIAG_MS and PSX_BENCH_WINDOW",
       {{"PSX_RUNTIME_PERF_DIAG", "1"}, {"PSX_RUNTIME_PERF_DIAG_MS", "500ms"}, {"PSX_BENCH_WINDOW", "20:20"}},
       Mode::kHeadless,
       5,
       {"tarnwheel: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='500ms'\n",
        "tarnwheel: ignoring invalid PSX_BENCH_WINDOW='20:20' (expected start:end, start >= 1, end > start)\n",
        "tarnwheel: runtime perf diagnostics enabled: interval=5000 ms\n"},
       {"[BENCH]"}},
      {"no reports (reference)", {}, Mode::kWindowSoftware, 75, {},
       {"frame report every", "perf diagnostics", "[BENCH]", "[FPS]"}},
      {"PSX_FPS_TELEMETRY (a line a second)", {{"PSX_FPS_TELEMETRY", "1"}}, Mode::kWindowSoftware, 75,
       {"[FPS] game: "}},
      {"PSX_DEVTRACE", {{"PSX_DEVTRACE", "1"}}, Mode::kHeadless, 5, {"tarnwheel: device-event trace ARMED\n"},
       {"parity trace ARMED"}},
      {"PSX_PARITY_TRACE with PSX_PARITY_TCB, PSX_PARITY_TRIGGER and PSX_PARITY_WATCH",
       {{"PSX_PARITY_TRACE", "1"},
        {"PSX_PARITY_TCB", "0xA000E400"},
        {"PSX_PARITY_TRIGGER", "0x80010000"},
        {"PSX_PARITY_WATCH", "0x80012000,0x80012004"}},
       Mode::kHeadless,
       5,
       {"tarnwheel: parity trace ARMED tcb=0xA000E400 trigger=0x80010000 (2 watch)\n", "tarnwheel: device-event trace ARMED\n"}},
      {"PSX_RUMBLE_TRACE (headless: the motors are traced all the same)", {{"PSX_RUMBLE_TRACE", "1"}},
       Mode::kHeadless, 5,
       {"tarnwheel rumble: slot=1 small=0 large=0 host=none\n", "tarnwheel rumble: slot=2 small=0 large=0 host=none\n"}},
      {"PSX_RUMBLE_TRACE=0", {{"PSX_RUMBLE_TRACE", "0"}}, Mode::kHeadless, 5, {}, {"tarnwheel rumble:"}},
  });
}

const std::string kOverlayGame = kGameToml + "[runtime]\noverlay_cache = true\n";

// The overlay tier's switches, with the tier on ([runtime] overlay_cache):
// each leaves its message as the tier's last one (the debug server's
// overlay status shows it), or prints its line at start-up.
TEST(EnvEffect, OverlayTierVariables) {
  const auto last_msg = [](uint64_t f, std::string& n) {
    if (f == 3) n += note("last_msg", overlay_last_msg() ? overlay_last_msg() : "");
  };
  std::vector<Launch> launches;
  const struct {
    const char* name;
    const char* value;
    const char* message;
  } switches[] = {
      {"PSX_NATIVE_BLOCK", "0x80100000, 0x80100000 0",
       "PSX_NATIVE_BLOCK seeded 1 native-block entry from '0x80100000, 0x80100000 0'"},
      {"PSX_OVERLAY_NATIVE_OFF", "1", "PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot"},
      {"PSX_OVERLAY_IRQ_SUPPRESS", "1", "PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot"},
      {"PSX_OVERLAY_IRQ_RATELIMIT", "8", "PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every 8 call(s)"},
      {"PSX_OVERLAY_IRQ_BUDGET", "4096", "PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every 4096 guest cycle(s)"},
      {"PSX_OVERLAY_IRQ_NO_CDROM", "1", "PSX_OVERLAY_IRQ_NO_CDROM set: native overlay CDROM-only IRQ checks suppressed"},
      {"PSX_OVERLAY_IRQ_DEFER_CDROM", "1", "PSX_OVERLAY_IRQ_DEFER_CDROM set: native overlay CDROM IRQ delivery deferred"},
      {"PSX_OVERLAY_IRQ_POST_PUMP", "1", "PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled"},
      {"PSX_OVERLAY_DIFF", "1", "PSX_OVERLAY_DIFF set: native/interp shadow diff ON from boot"},
      {"PSX_OVERLAY_DIFF_ADDR", "0x80100000", "PSX_OVERLAY_DIFF_ADDR set: shadow diff restricted to 0x80100000"},
  };
  for (const auto& s : switches) {
    Launch l{s.name, {{s.name, s.value}}, Mode::kHeadless, 4, {std::string("last_msg=") + s.message + "\n"}};
    l.step = last_msg;
    l.game_toml = kOverlayGame;
    launches.push_back(l);
  }
  Launch exec{"PSX_OVERLAY_NATIVE_OFF turns native execution off", {{"PSX_OVERLAY_NATIVE_OFF", "1"}},
              Mode::kHeadless, 4, {"native_exec=0\n"}};
  Launch exec_on{"native execution on (reference)", {}, Mode::kHeadless, 4, {"native_exec=1\n", "unit_defer=1\n"}};
  Launch defer{"PSX_OVERLAY_UNIT_DEFER=0", {{"PSX_OVERLAY_UNIT_DEFER", "0"}}, Mode::kHeadless, 4, {"unit_defer=0\n"}};
  for (Launch* l : {&exec, &exec_on, &defer}) {
    l->game_toml = kOverlayGame;
    l->step = [](uint64_t f, std::string& n) {
      if (f != 3) return;
      n += note("native_exec", overlay_native_exec_enabled());
      n += note("unit_defer", overlay_unit_defer_enabled());
    };
    launches.push_back(*l);
  }
  Launch paths{"PSX_OVERLAY_CAPTURES, PSX_OVERLAY_CACHE_INVENTORY, PSX_OVERLAY_AUTOCOMPILE_CMD, "
               "PSX_OVERLAY_AUTOCOMPILE_CWD, PSX_OVERLAY_BACKEND",
               {{"PSX_OVERLAY_CAPTURES", "caps/mine.json"},
                {"PSX_OVERLAY_CACHE_INVENTORY", "1"},
                {"PSX_OVERLAY_AUTOCOMPILE_CMD", "true"},
                {"PSX_OVERLAY_AUTOCOMPILE_CWD", "/tmp"},
                {"PSX_OVERLAY_BACKEND", "gcc"}},
               Mode::kHeadless,
               4,
               {"/exe/caps/mine.json (+ .d history)\n",
                "overlay cache scan: 0 shared library file(s) indexed [arch=linux-x64]\n",
                "tarnwheel: overlay autocompile command overridden by environment\n",
                "tarnwheel: overlay autocompile enabled (gcc); ", "command=true\n", "cwd=/tmp\n"}};
  paths.game_toml = kOverlayGame;
  paths.step = [](uint64_t f, std::string& n) {
    if (f != 3) return;
    n += note("command", autocompile_job().command());
    n += note("cwd", autocompile_job().working_dir());
  };
  launches.push_back(paths);
  Launch root{"PSX_OVERLAY_CAPTURE_ROOT, PSX_OVERLAY_AUTOCOMPILE_OFF",
              {{"PSX_OVERLAY_CAPTURE_ROOT", "roots"}, {"PSX_OVERLAY_AUTOCOMPILE_CMD", "true"},
               {"PSX_OVERLAY_AUTOCOMPILE_OFF", "1"}},
              Mode::kHeadless,
              4,
              {"/exe/roots/SLUS-00000/overlay_captures.json (+ .d history)\n",
               "tarnwheel: overlay autocompile disabled by environment\n"},
              {"tarnwheel: overlay autocompile enabled (", "overlay cache scan:"}};
  root.game_toml = kOverlayGame;
  launches.push_back(root);
  check_all(launches);
}

// The core's and the launch's switches: the BIOS and the scheduler, the
// instruction cache, the MMIO wait of loads, event stepping, precise slices, the overlay region,
// the field of view, the dirty-VRAM check and the self-check's SPU digest.
TEST(EnvEffect, CoreAndLaunchSwitches) {
  const auto core_notes = [](uint64_t f, std::string& n) {
    if (f != 5) return;
    n += note("icache", psx_icache_enabled());
    n += note("conservative", psx_sched_conservative);
    n += note("precise_slice", psx_precise_slice_armed);
    n += note("vram_verify", psx_gpu_vram_dirty_verify_enabled());
    n += note("fov_scale", app_frontend_settings().fov_scale);
    // The wait a load of GPUSTAT adds to the load's base cost.
    PsxCpuContext load{};
    load.last_load_reg = 0;
    psx_bus_access_wait(&load, 0x1F801814u, 4, 0, 0);
    n += note("mmio_wait", static_cast<int>(load.pending_load_overlap));
    // SPU RAM in the self-check's SPU digest: a changed byte changes it.
    const uint32_t before = rb_digest_spu();
    psx_spu_ram()[0x1000] ^= 0x5A;
    n += note("spu_ram_digested", rb_digest_spu() != before);
    psx_spu_ram()[0x1000] ^= 0x5A;
  };
  std::vector<Launch> launches = {
      {"core defaults (reference)", {}, Mode::kHeadless, 6,
       {"mmio_wait=1\n", "icache=1\n", "conservative=0\n", "precise_slice=0\n", "vram_verify=0\n", "fov_scale=1\n",
        "spu_ram_digested=1\n", "tarnwheel: bios_backend=HLE (LLE fallback)  bios_boot=HLE (shell skipped)",
        "tarnwheel: thread scheduler = HLE (deterministic TCB) (PSX_HLE_SCHEDULER)\n",
        "tarnwheel: overlay_region_floor = 0x11000 (game text end)"}},
      {"PSX_ICACHE PSX_MMIO_WAIT PSX_EVENT_STEP_CONSERVATIVE PSX_PRECISE_SLICE PSX_NET_VRAM_DIRTY_VERIFY PSX_GTE_FOV_SCALE "
       "PSX_RB_SPU_DIG_REGS_ONLY PSX_HLE_SCHEDULER PSX_BIOS_HLE_KEEP_INTRO",
       {{"PSX_ICACHE", "0"},
        {"PSX_MMIO_WAIT", "0"},
        {"PSX_EVENT_STEP_CONSERVATIVE", "1"},
        {"PSX_PRECISE_SLICE", "1"},
        {"PSX_NET_VRAM_DIRTY_VERIFY", "1"},
        {"PSX_GTE_FOV_SCALE", "1.25 "},  // trailing blanks are taken
        {"PSX_RB_SPU_DIG_REGS_ONLY", "1"},
        {"PSX_HLE_SCHEDULER", "0"},
        {"PSX_BIOS_HLE_KEEP_INTRO", "1"}},
       Mode::kHeadless,
       6,
       {"mmio_wait=0\n", "icache=0\n", "conservative=1\n", "precise_slice=1\n", "vram_verify=1\n", "fov_scale=1.25\n",
        "spu_ram_digested=0\n", "  bios_boot=LLE (real intro)  ",
        "tarnwheel: thread scheduler = LLE (host fibers) (PSX_HLE_SCHEDULER)\n"}},
      {"PSX_BIOS_HLE=0, PSX_OVERLAY_REGION_FLOOR, an invalid PSX_GTE_FOV_SCALE",
       {{"PSX_BIOS_HLE", "0"}, {"PSX_OVERLAY_REGION_FLOOR", "0x80030000"}, {"PSX_GTE_FOV_SCALE", "1.5x"}},
       Mode::kHeadless,
       6,
       {"tarnwheel: bios_backend=LLE (recompiled BIOS) ", "tarnwheel: overlay_region_floor = 0x30000 (game text end)",
        "tarnwheel: PSX_GTE_FOV_SCALE=\"1.5x\" ignored (must be a number > 0 and <= 8)\n", "fov_scale=1\n"}},
  };
  for (Launch& l : launches) {
    l.step = core_notes;
    l.game_toml = kGameToml;
  }
  check_all(launches);
}

// A netplay session as a transport would run it: always linked, every
// frame admitted at once.
const NetplayTransport kLinkedSession = {
    nullptr, [] { return int32_t{1}; }, [] { return int32_t{1}; }, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, [] { return int32_t{1}; }, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// A 24-bit movie as the guest would show it: the display in 24-bit mode and
// an MDEC decode (one colour macroblock) on this frame.
void play_movie_frame() {
  // GP1 display mode, 320 wide, 24-bit (once: the write restarts the field)
  if (!psx_gpu_display_is_24bit()) psx_bus_write32(0x1F801814u, 0x08000011u);
  psx_bus_write32(0x1F801824u, 0x80000000u);  // MDEC reset
  psx_bus_write32(0x1F801820u, 0x38000006u);  // decode, 15-bit output, 6 words
  psx_bus_write32(0x1F801820u, 0xFE000432u);
  psx_bus_write32(0x1F801820u, 0xFE0007D8u);
  for (int i = 0; i < 4; ++i) psx_bus_write32(0x1F801820u, 0xFE000464u);
}

// In netplay a 24-bit movie is presented one frame in PSX_NET_FMV_PRESENT_DIV
// (2 by default and for a value outside 1..8); offline every frame is.
TEST(EnvEffect, NetplayMoviePresentDivisor) {
  const auto movie = [](bool online) {
    return [online](uint64_t f, std::string& n) {
      if (f == 10 && online) netplay_set_transport(&kLinkedSession);
      if (f >= 10) play_movie_frame();
      static uint64_t first = 0;
      if (f == 20) first = app_present_ring_count();
      if (f == 50) {
        n += note("movie_24bit", psx_gpu_display_is_24bit());
        n += note("presented_of_30", app_present_ring_count() - first);
        netplay_set_transport(nullptr);
      }
    };
  };
  std::vector<Launch> launches = {
      {"offline (reference)", {}, Mode::kWindowSoftware, 52, {"movie_24bit=1\n", "presented_of_30=30\n"}},
      {"netplay, PSX_NET_FMV_PRESENT_DIV unset", {}, Mode::kWindowSoftware, 52, {"presented_of_30=15\n"}},
      {"netplay, PSX_NET_FMV_PRESENT_DIV=3", {{"PSX_NET_FMV_PRESENT_DIV", "3"}}, Mode::kWindowSoftware, 52,
       {"presented_of_30=10\n"}},
      {"netplay, PSX_NET_FMV_PRESENT_DIV=9 (out of range)", {{"PSX_NET_FMV_PRESENT_DIV", "9"}},
       Mode::kWindowSoftware, 52, {"presented_of_30=15\n"}},
      {"netplay, PSX_NET_FMV_PRESENT_DIV=1", {{"PSX_NET_FMV_PRESENT_DIV", "1"}}, Mode::kWindowSoftware, 52,
       {"presented_of_30=30\n"}},
  };
  for (size_t i = 0; i < launches.size(); ++i) launches[i].step = movie(i != 0);
  check_all(launches);
}

// The toasts of the run, for the notes.
std::string g_toasts;
void keep_toast(const char* text, uint32_t) { g_toasts += std::string("toast=") + text + "\n"; }

// The frame loop with a window: fast forward's speed, the start-input
// diagnostics, the legacy audio path and the headless switch.
TEST(EnvEffect, FrameLoopVariables) {
  // Fast forward locked on from frame 10: the frames presented of the 24
  // after frame 20, and the toast.
  const auto fast_forward = [](uint64_t f, std::string& n) {
    static uint64_t first = 0;
    if (f == 10) {
      rewind_osd_set_toast_observer(keep_toast);
      hotkey_toggle_fast_forward();
    }
    if (f == 20) first = app_present_ring_count();
    if (f == 44) {
      n += note("presented_of_24", app_present_ring_count() - first);
      n += g_toasts;
      rewind_osd_set_toast_observer(nullptr);
    }
  };
  std::vector<Launch> launches = {
      {"fast forward at the default speed (4: every 2nd frame)", {}, Mode::kWindowSoftware, 45,
       {"presented_of_24=12\n", "toast=Fast forward: 4x (locked)\n"}},
      {"PSX_FAST_FORWARD_SPEED=8 (every 4th frame)", {{"PSX_FAST_FORWARD_SPEED", "8"}}, Mode::kWindowSoftware, 45,
       {"presented_of_24=6\n", "toast=Fast forward: 8x (locked)\n"}},
      {"PSX_FAST_FORWARD_SPEED=max", {{"PSX_FAST_FORWARD_SPEED", "max"}}, Mode::kWindowSoftware, 45,
       {"presented_of_24=6\n", "toast=Fast forward: max (locked)\n"}},
      {"PSX_FAST_FORWARD_SPEED=17 (invalid: 4)", {{"PSX_FAST_FORWARD_SPEED", "17"}}, Mode::kWindowSoftware, 45,
       {"presented_of_24=12\n", "toast=Fast forward: 4x (locked)\n"}},
  };
  for (Launch& l : launches) l.step = fast_forward;
  Launch start{"PSX_START_CONSUMER, PSX_START_BISECT and its switches",
               {{"PSX_START_CONSUMER", "1"},
                {"PSX_START_BISECT", "1"},
                {"PSX_START_BISECT_NO_GC_UPDATE_IN_ADMIT", "1"},
                {"PSX_START_BISECT_NO_TIPHOLD_CAPTURE", "1"},
                {"PSX_START_BISECT_NO_CATCHUP", "1"},
                {"PSX_START_BISECT_NO_REPLAY_PRODUCE", "1"},
                {"PSX_START_BISECT_SPIN", "1"}},
               Mode::kWindowSoftware,
               6,
               {"tarnwheel: start-consumer ON (PSX_START_CONSUMER=1 \xE2\x80\x94 per-sim Start bit at SIO apply; hold "
                "Start offline + online; compare game-visible timelines)\n",
                "tarnwheel: start-consumer n=0 mode=offline sim=1 slot=0 start=0 edge=- buttons=ffff ",
                "tarnwheel: start-bisect ON (PSX_START_BISECT=1 \xE2\x80\x94 every SDL/cap/stage/sio Start sample; hold "
                "Start 1s offline + online; compare streams)\n",
                "tarnwheel: start-bisect NO GameControllerUpdate in admit spin\n",
                "tarnwheel: start-bisect NO TipHold capture refresh\n", "tarnwheel: start-bisect NO catch-up budget\n",
                "tarnwheel: start-bisect NO Replay tip produce\n", "tarnwheel: start-bisect n=0 mode=offline path=cap ",
                "spin=1\n"}};
  start.after = [](std::string& n) { n += note("spin", netplay_start_bisect_spin_enabled()); };
  launches.push_back(start);
  launches.push_back({"PSX_START_CONSUMER=2 (exactly 1 only)", {{"PSX_START_CONSUMER", "2"}}, Mode::kWindowSoftware, 6,
                      {}, {"start-consumer"}});
  Launch legacy{"TARNWHEEL_AUDIO_LEGACY", {{"TARNWHEEL_AUDIO_LEGACY", "1"}}, Mode::kWindowSoftware, 6, {"legacy=1\n"}};
  Launch resampler{"the resampler (reference)", {}, Mode::kWindowSoftware, 6, {"legacy=0\n"}};
  for (Launch* l : {&legacy, &resampler}) {
    l->step = [](uint64_t f, std::string& n) {
      if (f == 4) n += note("legacy", audio_legacy_mode());
    };
    launches.push_back(*l);
  }
  launches.push_back({"PSX_HEADLESS without --headless", {{"PSX_HEADLESS", "1"}}, Mode::kWindowSoftware, 4,
                      {"tarnwheel: headless frontend enabled\n"}});
  check_all(launches);
}

// The OpenGL pipeline's threads, smooth motion, scale and dynamic
// resolution, presentation paths and probes.
TEST(EnvEffect, GlPipelineVariables) {
  const auto threads = [](uint64_t f, std::string& n) {
    if (f != 10) return;
    int requested = 0, slots = 0;
    gl_present_thread_requested(&requested, &slots);
    n += note("present_thread", requested);
    n += note("present_slots", slots);
    n += note("render_thread", render_thread_active());
    n += note("reprojection", framegen_method_reprojection());
    n += note("framegen_forced", framegen_forced());
    n += note("gpu_queries", gl_frame_cost_queries());
  };
  const auto dynres = [](uint64_t f, std::string& n) {
    if (f != 10) return;
    int enabled = 0, level = 0, floor = 0, ceiling = 0;
    dynres_video_info(&enabled, &level, &floor, &ceiling);
    n += note("dynres_level", level);
    n += note("dynres_floor", floor);
  };
  const auto present = [](uint64_t f, std::string& n) {
    if (f != 10) return;
    n += note("last_path", present_stats().last_path);
    PresentLogRecord r{};
    const uint64_t total = present_log_total();
    const bool got = total > 0 && present_log_get(total - 1, &r);
    n += note("probed", got && (r.r | r.g | r.b | r.vram_valid) != 0);
  };
  std::vector<Launch> launches;
  Launch on{"PSX_RENDER_THREAD PSX_RENDER_THREAD_FRAMES PSX_PRESENT_THREAD PSX_PRESENT_THREAD_SLOTS PSX_FRAME_GEN "
            "PSX_FRAME_GEN_METHOD PSX_FRAME_GEN_FORCE",
            {{"PSX_RENDER_THREAD", "1"},
             {"PSX_RENDER_THREAD_FRAMES", "3"},
             {"PSX_PRESENT_THREAD", "1"},
             {"PSX_PRESENT_THREAD_SLOTS", "4"},
             {"PSX_FRAME_GEN", "1"},
             {"PSX_FRAME_GEN_METHOD", "reprojection"},
             {"PSX_FRAME_GEN_FORCE", "1"}},
            Mode::kWindowGl,
            12,
            {"tarnwheel: render thread on (OpenGL, 3 frame(s) in flight)\n",
             "tarnwheel: Smooth motion (frame generation) on (render thread, from surplus only)\n", "present_thread=1\n",
             "present_slots=4\n", "render_thread=1\n", "reprojection=1\n", "framegen_forced=1\n", "gpu_queries=1\n"}};
  on.step = threads;
  launches.push_back(on);
  Launch timer{"PSX_DYNRES_GPU_TIMER=0, an unknown PSX_FRAME_GEN_METHOD",
               {{"PSX_RENDER_THREAD", "1"}, {"PSX_FRAME_GEN", "1"}, {"PSX_FRAME_GEN_METHOD", "warp"},
                {"PSX_DYNRES_GPU_TIMER", "0"}},
               Mode::kWindowGl,
               12,
               {"tarnwheel: PSX_FRAME_GEN_METHOD=warp ignored (redraw|reprojection)\n", "gpu_queries=0\n",
                "reprojection=0\n", "framegen_forced=0\n", "present_thread=0\n"}};
  timer.step = threads;
  launches.push_back(timer);
  Launch floor{"PSX_INTERNAL_RESOLUTION PSX_DYNRES PSX_DYNRES_MIN PSX_DYNRES_FORCE PSX_DYNRES_TRACE PSX_DYNRES_TIMING",
               {{"PSX_INTERNAL_RESOLUTION", "720p"},
                {"PSX_DYNRES", "1"},
                {"PSX_DYNRES_MIN", "480"},  // lines
                {"PSX_DYNRES_FORCE", "1"},  // below the floor: held at the floor
                {"PSX_DYNRES_TRACE", "dynres.csv"},
                {"PSX_DYNRES_TIMING", "1"}},
               Mode::kWindowGl,
               12,
               {"tarnwheel: internal resolution 720p (reference 240 lines): 3x requested\n",
                "tarnwheel: dynamic resolution on: 2x..3x (480..720 lines)\n", "dynres_level=2\n", "dynres_floor=2\n",
                "tarnwheel: dynamic resolution 3x -> 2x in "}};
  floor.step = dynres;
  floor.files = [](const fs::path& dir) {
    EXPECT_EQ(read_file(dir / "dynres.csv").rfind("t_s,level,load,late,vblank_hz,decision\n", 0), 0u);
  };
  launches.push_back(floor);
  Launch no_floor{"PSX_DYNRES_FORCE without a floor (reference)",
                  {{"PSX_INTERNAL_RESOLUTION", "720p"}, {"PSX_DYNRES", "1"}, {"PSX_DYNRES_FORCE", "1"}},
                  Mode::kWindowGl,
                  12,
                  {"tarnwheel: dynamic resolution inert (floor = ceiling): 3x..3x (720..720 lines)\n",
                   "dynres_level=3\n"},
                  {"tarnwheel: dynamic resolution 3x -> "}};
  no_floor.step = dynres;
  launches.push_back(no_floor);
  launches.push_back({"PSX_SUPERSAMPLE, PSX_GL_MAX_DIM",
                      {{"PSX_SUPERSAMPLE", "2.0"}, {"PSX_GL_MAX_DIM", "1024"}},
                      Mode::kWindowGl,
                      4,
                      {"tarnwheel: supersample 2x on the internal-resolution target\n", " max_scale=2 "}});
  launches.push_back({"PSX_GL_VRAM_BUDGET_MB", {{"PSX_INTERNAL_RESOLUTION", "720p"}, {"PSX_GL_VRAM_BUDGET_MB", "16"}},
                      Mode::kWindowGl, 4,
                      {"tarnwheel: GL internal scale 3x: the full-VRAM surface stops at 2x here (GPU max texture 16384, "
                       "budget 16 MiB); keeping VRAM at 1x and the displayed area at 3x (high-resolution window)\n"}});
  launches.push_back({"PSX_GL_HIRES_WINDOW", {{"PSX_INTERNAL_RESOLUTION", "720p"}, {"PSX_GL_HIRES_WINDOW", "1"}},
                      Mode::kWindowGl, 4,
                      {"tarnwheel: GL internal scale 3x: the full-VRAM surface stops at 3x here (GPU max texture 16384, "
                       "budget 2048 MiB); keeping VRAM at 1x and the displayed area at 3x (high-resolution window)\n",
                       "tarnwheel: GL high-resolution window x=[0,320) at 3x: "}});
  launches.push_back({"the full-VRAM surface at 3x (reference)", {{"PSX_INTERNAL_RESOLUTION", "720p"}},
                      Mode::kWindowGl, 4, {"tarnwheel: GL GPU pipeline ready (internal scale 3x, "},
                      {"high-resolution window"}});
  launches.push_back({"PSX_FRAME_INTERPOLATION, PSX_FRAME_INTERPOLATION_FPS",
                      {{"PSX_FRAME_INTERPOLATION", "1"}, {"PSX_FRAME_INTERPOLATION_FPS", "120"}},
                      Mode::kWindowGl, 4,
                      {"tarnwheel: GL temporal frame blending enabled: 120.0 presents/s from 59.940 guest frames/s"}});
  Launch probe{"PSX_GL_PRESENT_PROBE, PSX_GL_FORCE_CPU_PRESENT",
               {{"PSX_GL_PRESENT_PROBE", "1"}, {"PSX_GL_FORCE_CPU_PRESENT", "1"}},
               Mode::kWindowGl,
               12,
               {"probed=1\n", "last_path=2\n"}};
  probe.step = present;
  launches.push_back(probe);
  Launch plain{"the GL present (reference)", {}, Mode::kWindowGl, 12, {"probed=0\n", "last_path=0\n"}};
  plain.step = present;
  launches.push_back(plain);
  check_all(launches);
}

// The OpenGL renderer's diagnostics and upload road: the triangle log (its
// lines written while "<file>.on" exists), the pixel-unpack buffer of the
// native refreshes, the seam width of depth-tested triangles, and the
// temporal blend's cadence line (after 5 s of blended presents).
TEST(EnvEffect, GlDiagnosticVariables) {
  const auto notes = [](uint64_t f, std::string& n) {
    if (f != 38) return;
    // The debug server's VRAM comparison refreshes the whole native copy.
    uint64_t count = 0;
    GlVramBox box{};
    GlVramPoint where[8];
    GlVramPair values[8];
    vram_diff(&count, &box, where, values);
    n += note("pbo_uploads", gl_pbo_upload_count() > 0);
    n += note("seam_at_2x", glr::seam_amount(1, 2));
  };
  Launch plain{"the GL renderer (reference)", {{"PSX_PGXP_SEAM", "1"}}, Mode::kWindowGl, 40,
               {"pbo_uploads=0\n", "seam_at_2x=0.5\n"}};
  plain.files = [](const fs::path& dir) { EXPECT_FALSE(fs::exists(dir / "tri.log")); };
  // The native refreshes that go through the buffer are those of the HD
  // texture mode (an empty pack is enough), as the debug server's VRAM
  // comparison asks for one.
  Launch set{"PSX_PGXP_TRI_LOG PSX_GL_PBO_UPLOAD PSX_PGXP_SEAM_PX",
             {{"PSX_PGXP_TRI_LOG", "tri.log"}, {"PSX_GL_PBO_UPLOAD", "1"}, {"PSX_PGXP_SEAM", "1"},
              {"PSX_PGXP_SEAM_PX", "3"}, {"PS1_VORLUNE_HD_TEXTURE_ROOT", "pack"}, {"PS1_VORLUNE_HD_REPLACEMENTS", "1"}},
             Mode::kWindowGl,
             40,
             {"pbo_uploads=1\n", "seam_at_2x=1.5\n"}};
  // The demo's screen: two flat triangles, then textured ones, none of them
  // with precise depths.
  set.files = [](const fs::path& dir) {
    const std::string log = read_file(dir / "tri.log");
    EXPECT_EQ(log.rfind("G 0 -1 0 0.000 0.000 0.0 320.000 0.000 0.0 0.000 240.000 0.0 area 0 0 319 239\n", 0), 0u)
        << log;
  };
  plain.step = set.step = notes;
  plain.files_before = set.files_before = {{"tri.log.on", ""}, {"pack/config.yaml", ""}};
  plain.env.insert(plain.env.end(), {{"PS1_VORLUNE_HD_TEXTURE_ROOT", "pack"}, {"PS1_VORLUNE_HD_REPLACEMENTS", "1"}});
  // 5 s of presents: 330 frames paced at the console's rate.
  Launch cadence{"PSX_GL_INTERP_DIAG", {{"PSX_FRAME_INTERPOLATION", "1"}, {"PSX_GL_INTERP_DIAG", "1"}},
                 Mode::kWindowGl, 330, {"tarnwheel: GL temporal-blend cadence: "}};
  check_all({plain, set, cadence});
}

// Two keys of the files whose rows need a launch of their own: the port INI's
// fullscreen form (0 windowed, 1 fullscreen, 2 borderless; above 2 taken as
// 2) reaches the window, and settings.toml's dynamic_resolution_min holds
// dynamic resolution at its floor when a lower level is forced.
TEST(EnvEffect, PortIniFullscreenAndTheDynamicResolutionFloor) {
  const auto mode = [](uint64_t f, std::string& n) {
    if (f == 2) n += note("fullscreen", app_fullscreen_mode());
  };
  std::vector<Launch> launches = {
      {"no port INI (reference)", {}, Mode::kWindowSoftware, 3, {"fullscreen=0\n"}},
      {"vorlune-port.ini fullscreen=1", {}, Mode::kWindowSoftware, 3, {"fullscreen=1\n"}},
      {"vorlune-port.ini fullscreen=5", {}, Mode::kWindowSoftware, 3, {"fullscreen=2\n"}},
  };
  launches[1].port_ini = "fullscreen=1\n";
  launches[2].port_ini = "fullscreen=5\n";
  for (Launch& l : launches) l.step = mode;
  const auto level = [](uint64_t f, std::string& n) {
    if (f != 10) return;
    int enabled = 0, lv = 0, floor = 0, ceiling = 0;
    dynres_video_info(&enabled, &lv, &floor, &ceiling);
    n += note("dynres_level", lv);
  };
  Launch floor{"settings.toml [video] dynamic_resolution_min, a level below it forced",
               {{"PSX_DYNRES_FORCE", "1"}},
               Mode::kWindowGl,
               12,
               {"tarnwheel: dynamic resolution on: 2x..4x (480..960 lines)\n", "dynres_level=2\n"}};
  floor.settings_toml =
      "[video]\ninternal_resolution = \"960\"\ndynamic_resolution = true\ndynamic_resolution_min = \"480\"\n";
  floor.step = level;
  launches.push_back(floor);
  check_all(launches);
}

// A linked session whose frames are never admitted.
const NetplayTransport kStalledSession = {
    nullptr, [] { return int32_t{1}; }, [] { return int32_t{1}; }, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, [] { return int32_t{0}; }, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Netplay: the switch and the session's address and seat reach the start
// (which this build cannot make: no transport), and the admission's stall
// limit ends a session whose frames stop coming.
TEST(EnvEffect, NetplayVariables) {
  Launch start{"PSX_NETPLAY, PSX_NET_SLOT, PSX_NET_BIND, PSX_NET_PEER, the disc given by --disc",
               {{"PSX_NETPLAY", "1"}, {"PSX_NET_SLOT", "1"}, {"PSX_NET_BIND", "127.0.0.1:7001"},
                {"PSX_NET_PEER", "127.0.0.1:7002"}},
               Mode::kHeadless,
               4,
               {"tarnwheel: mods cleared for netplay (vanilla session)\n",
                "tarnwheel: netplay start failed (-1) \xE2\x80\x94 This build has no netplay: it was built without the "
                "netplay library. (slot=1 bind=127.0.0.1:7001 peer=127.0.0.1:7002)\n"}};
  // The gate checks the disc the launch runs, whether the command line
  // (--disc) or settings.toml names it.
  Launch start_configured = start;
  start_configured.name = "PSX_NETPLAY with the disc of settings.toml";
  start_configured.settings_toml = std::string("[disc]\npath = \"") + TW_DEMO_CUE + "\"\n";
  start_configured.disc_arg = false;
  start.not_want = start_configured.not_want = {"netplay refused", "tarnwheel runtime: executing"};
  start.status = start_configured.status = 1;  // the launch ends at the failed start
  Launch offline{"no PSX_NETPLAY (reference)", {{"PSX_NET_SLOT", "1"}}, Mode::kHeadless, 4, {},
                 {"netplay start failed", "mods cleared for netplay"}};
  offline.settings_toml = start_configured.settings_toml;
  offline.disc_arg = false;
  // 2000 ms is the least limit the variable takes (the default is 20000).
  Launch stall{"PSX_NET_ADMIT_STALL_MS", {{"PSX_NET_ADMIT_STALL_MS", "2000"}}, Mode::kHeadless, 30,
               {"tarnwheel: netplay admit stall timeout sim=0 stall=off lead=0 \xE2\x80\x94 returning to lobby\n"}};
  stall.step = [](uint64_t f, std::string&) {
    if (f == 10) netplay_set_transport(&kStalledSession);
  };
  stall.status = 1;  // the session ended on a failure
  check_all({start, start_configured, offline, stall});
}

// The self-check (a record and replay window, first at frame 900): its
// settings are taken, its windows come at its interval, and its pad mash
// drives the pads of a headless run.
TEST(EnvEffect, SelfcheckVariables) {
  Launch on{"PSX_RB_SELFCHECK and its settings",
            {{"PSX_RB_SELFCHECK", "1"},
             {"PSX_RB_SELFCHECK_INTERVAL", "130"},
             {"PSX_RB_SELFCHECK_SPAN", "8"},
             {"PSX_RB_SELFCHECK_FAULT", "1"},
             {"PSX_RB_SELFCHECK_PRIME", "0"},
             {"PSX_RB_SELFCHECK_MASH", "1"},
             {"PSX_RB_SELFCHECK_MASH_RATE", "50"},
             {"PSX_RB_SELFCHECK_MASH_SEED", "7"}},
            Mode::kHeadless,
            1080,
            {"tarnwheel: selfcheck enabled interval=130 span=8 fault=1 prime=0 mash=1 rate=50 seed=7\n",
             // The second window 130 frames after the first, not 600: both end
             // early in the demo, which gives no block-edge save point in time.
             "tarnwheel: selfcheck win#1 aborted (no BB-edge save opportunity)\n",
             "tarnwheel: selfcheck win#2 aborted (no BB-edge save opportunity)\n", "mashed=1\n"},
            {"selfcheck win#3 "}};
  on.game_toml = kGameToml;
  on.step = [](uint64_t f, std::string& n) {
    static bool mashed = false;
    mashed = mashed || psx_pad_get_buttons(0) != 0xFFFF;
    if (f == 1070) n += note("mashed", mashed);
  };
  Launch off{"PSX_RB_SELFCHECK=0", {{"PSX_RB_SELFCHECK", "0"}}, Mode::kHeadless, 4, {}, {"selfcheck"}};
  check_all({on, off});
}

// Save states: a slot loaded at start-up, the probe after a load, and the
// halt at the end of the run.
TEST(EnvEffect, StateAndRunEndVariables) {
  tw_test::TempDir tmp("tw-envfe-");
  Launch save{"a state saved in slot 3", {}, Mode::kHeadless, 40, {"savestate: SAVED slot 3"}};
  save.game_toml = kGameToml;
  save.step = [](uint64_t f, std::string&) {
    if (f == 30) {
      savestate_hotkey_set_slot(2);
      savestate_hotkey_slot_action(1);
    }
  };
  check(save, tmp.path());
  Launch load{"PSX_LOAD_SLOT=3", {{"PSX_LOAD_SLOT", "3"}}, Mode::kHeadless, 10,
              {"tarnwheel: PSX_LOAD_SLOT=3 staged\n", "savestate: LOADED slot 3"}};
  load.game_toml = kGameToml;
  check(load, tmp.path());
  Launch probe{"PSX_POST_LOAD_PROBE", {{"PSX_POST_LOAD_PROBE", "1"}}, Mode::kHeadless, 50,
               {"savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)\n"}};
  probe.game_toml = kGameToml;
  probe.step = [](uint64_t f, std::string&) {
    if (f == 20 || f == 35) {
      savestate_hotkey_set_slot(0);
      savestate_hotkey_slot_action(f == 20 ? 1 : 0);
    }
  };
  Launch halt{"PSX_EXIT_HALT", {{"PSX_EXIT_HALT", "1"}}, Mode::kHeadless, 5,
              {"FATAL: top-level dispatch returned PC=0 (abnormal boot exit \xE2\x80\x94 inspect live)"},
              {"tarnwheel runtime: execution completed"}};
  halt.status = 1;
  check_all({probe, halt});
}

// PSX_SAME_THREAD_RESTORE: which interrupt exits count as going back to the
// thread the interrupt came in on, as the delivery ring records them
// (offline the default is 1: the exception's return address matches; 0:
// none does).
TEST(EnvEffect, SameThreadRestoreMode) {
  const auto exits = [](uint64_t f, std::string& n) {
    if (f != 110) return;
    const PsxIrqCtxRecord* ring = nullptr;
    const uint64_t total = psx_irq_ctx_ring(&ring);
    uint64_t same = 0;
    for (uint64_t i = 0; ring && i < std::min<uint64_t>(total, kPsxIrqCtxRing); ++i) same += ring[i].same_thread;
    n += note("deliveries", total > 0);
    n += note("same_thread_exits", same > 0);
  };
  std::vector<Launch> launches = {
      {"the default mode (reference)", {}, Mode::kHeadless, 112, {"deliveries=1\n", "same_thread_exits=1\n"}},
      {"PSX_SAME_THREAD_RESTORE=0", {{"PSX_SAME_THREAD_RESTORE", "0"}}, Mode::kHeadless, 112,
       {"deliveries=1\n", "same_thread_exits=0\n"}},
  };
  for (Launch& l : launches) {
    l.step = exits;
    l.game_toml = kGameToml;
  }
  check_all(launches);
}
