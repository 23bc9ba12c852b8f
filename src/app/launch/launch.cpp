// app_main: the launch, one sequential pass on the main thread that ends in
// the guest run.
#include "app/launch/launch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "app/build_ident.h"  // generated
#include "app/launch/cli.h"
#include "app/launch/disc_choice.h"
#include "app/launch/launch_settings.h"
#include "app/launch/overlay_wiring.h"
#include "app/launch/shutdown.h"
#include "app/launch/timing.h"
#include "app/launch/video_options.h"
#include "app/machine.h"
#include "app/frame/host_overlays.h"
#include "cdrom/cdrom_diag.h"
#include "cdrom/disc_inspect.h"
#include "app/frame/host_frame.h"
#include "app/frame/present.h"
#include "app/input/mouse_policy.h"
#include "app/input/pad_sampling.h"
#include "app/ui/savestate_menu.h"
#include "state/savestate_slots.h"
#include "app/input/host_keymap.h"
#include "app/launch/bios_choice.h"
#include "app/launch/crash_wiring.h"
#include "app/debug/debug_commands.h"
#include "app/launch/diag_rings_wiring.h"
#include "app/launch/devices.h"
#include "app/launch/disc_choice.h"
#include "app/launch/netplay_front.h"
#include "app/launch/netplay_gate.h"
#include "app/launch/window.h"
#include "bus/bus.h"
#include "bus/memcard.h"
#include "bus/pad.h"
#include "config/game_config.h"
#include "config/game_options.h"
#include "config/ini_file.h"
#include "core/bios_backend.h"
#include "core/bios_hooks.h"
#include "core/cpu_run.h"
#include "core/dispatch_miss.h"
#include "core/exc.h"
#include "core/host_frame.h"
#include "core/icache.h"
#include "core/irq.h"
#include "core/sched.h"
#include "diag/diag.h"
#include "diag/debug_tables.h"
#include "core/bus_links.h"
#include "gl/gl_coherence.h"
#include "gl/gl_present.h"
#include "gl/gl_renderer.h"
#include "gl/gl_wide.h"
#include "gl/passes/frame_interp.h"
#include "gpu/gpu.h"
#include "mods/mod_fingerprint_cache.h"
#include "mods/mod_launch.h"
#include "mods/mod_translate.h"
#include "overlay/overlay_autocompile.h"
#include "overlay/overlay_services.h"
#include "overlay/overlay_setup.h"
#include "platform/sdl/sdl_host.h"
#include "state/netplay_options.h"
#include "state/pad_session_services.h"
#include "state/title_profile.h"
#include "gl/gl_settings.h"
#include "state/netplay_interfaces.h"
#include "state/session_services.h"
#include "state/state_services.h"
#include "util/paths.h"

namespace fs = std::filesystem;

bool app_headless = false;
bool app_hidden_gl = false;
bool app_hidden_window = false;
unsigned app_launch_count = 0;
std::string app_game_config_path;

namespace {


// A run that ended before the game's executable started never held the
// game's options in RAM: the options file stays as it is.
void save_game_options_at_exit() {
  if (launch_settings().game_entry != 0 && !config_game_options_restored()) return;
  config_game_options_save();
}

// At the game's entry, before its code reads them: the remembered options
// go back into guest RAM (not in a netplay session, where every peer starts
// from the same RAM).
// An option the game's code sets to its default after its start gets the
// remembered value at that store (its init_store_pc); the bus asks only
// until every such store has been made.
uint32_t game_option_store_filter(uint32_t address, uint32_t value, int width, uint32_t pc) {
  value = config_game_options_store_value(address, value, width, pc);
  if (!config_game_options_store_pending()) psx_bus_links.store_value_filter = nullptr;
  return value;
}

void restore_game_options_at_entry() {
  if (netplay_active()) return;
  const int n = config_game_options_restore();
  if (n > 0) std::printf("tarnwheel: game options restored into guest RAM (%d field(s))\n", n);
  psx_bus_links.store_value_filter = config_game_options_store_pending() ? game_option_store_filter : nullptr;
}

// Makes a --memcard-dir folder absolute against the executable folder and
// creates it with its parents.
fs::path writable_folder(const fs::path& exe_dir, const char* text, std::error_code& ec) {
  fs::path p(text);
  if (!p.is_absolute()) p = exe_dir / p;
  p = fs::absolute(p, ec).lexically_normal();
  if (ec) return p;
  fs::create_directories(p, ec);
  return p;
}

const char* bios_id() {
  const PsxBiosDescriptor* d = psx_bios_active_descriptor();
  return d && d->image_id[0] ? d->image_id : "?";
}

// Game options (game_options.toml beside game.toml), armed for persistence
// in the writable-state folder.
void arm_game_options(const LaunchSettings& s, const fs::path& writable) {
  if (!s.game_id.empty() && !path_game_id_ok(s.game_id)) {
    std::fprintf(stderr, "tarnwheel: game options not kept: the game id cannot name a file\n");
    return;
  }
  try {
    const fs::path options = s.game_config_path.parent_path() / "game_options.toml";
    const std::vector<GameOptionSpec> specs = config_load_game_options_toml(options);
    const std::string file = (writable / ((s.game_id.empty() ? std::string("game") : s.game_id) + ".options")).string();
    config_game_options_arm_specs(file, specs);
    psx_dispatch_set_game_entry_hook(restore_game_options_at_entry);
    std::printf("tarnwheel: game options persistence armed (%d field(s)) -> %s\n", static_cast<int>(specs.size()),
                file.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwheel: game_options.toml ignored: %s\n", e.what());
  }
}

void run_overlay_setup(LaunchSettings& s, const char* argv0) {
  StartupTraceScope join_scope(kModStageOverlayJoin);
  OverlayTierSetupArgs args = s.overlay_setup;
  args.arguments = {argv0 ? argv0 : ""};
  args.game_toml_path = s.overlay_game_toml.empty() ? nullptr : s.overlay_game_toml.c_str();
  args.dispatch_cps = psx_dispatch_cps_mode != 0;
  OverlayTierSetupContext context;
  context.args = &args;
  try {
    std::thread worker([&context] {
      StartupTraceScope scope(kModStageOverlayWorker);
      overlay_tier_setup_thread_proxy(&context);
      scope.set_ok(!context.error);
      scope.record();
    });
    worker.join();
  } catch (const std::exception& e) {
    context.error = std::current_exception();
  }
  bool ok = true;
  if (context.error) {
    ok = false;
    try {
      std::rethrow_exception(context.error);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tarnwheel: overlay cache init failed: %s\n", e.what());
    } catch (...) {
    }
    s.overlay_tier = false;
  } else {
    s.overlay_ready = true;
  }
  join_scope.set_ok(ok);
  join_scope.record();
}

void arm_diagnostic_traces() {
  psx_dispatch_fntrace_arm_from_env("PSX_FNTRACE_ARM");
  if (app_env_switch("PSX_PARITY_TRACE")) {
    const unsigned tcb = app_getenv_uint("PSX_PARITY_TCB", 0xA000E35Cu);
    const unsigned trigger = app_getenv_uint("PSX_PARITY_TRIGGER", 0x800CD3F8u);
    uint32_t watch[6] = {0x801FEB78u, 0x8006D9ACu, 0x800CD3F8u, 0x800CD3FCu, 0x800CD404u, 0x800200F4u};
    int count = 6;
    if (const char* list = std::getenv("PSX_PARITY_WATCH"); list && *list) {
      count = 0;
      std::string text(list);
      size_t start = 0;
      while (start <= text.size() && count < 6) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!item.empty()) watch[count++] = static_cast<uint32_t>(std::strtoul(item.c_str(), nullptr, 0));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    trace_parity_configure(tcb, trigger, 136, 0, watch, count);
    trace_parity_set_armed(1);
    std::printf("tarnwheel: parity trace ARMED tcb=0x%08X trigger=0x%08X (%d watch)\n", tcb, trigger, count);
    std::fflush(stdout);
  }
  if (app_env_switch("PSX_PARITY_TRACE") || app_env_switch("PSX_DEVTRACE")) {
    trace_dev_set_armed(1);
    std::printf("tarnwheel: device-event trace ARMED\n");
    std::fflush(stdout);
  }
}

}  // namespace

void launch_after_state_load(void) {
  frame_interp_reset_captures();  // no transform recorded before the load replays after it
  host_frame_after_state_load();
  // The loaded VRAM is staged again for GL (and the HD pack's tracking from
  // before the load ends there), and the presenter shows the loaded frame in
  // full.
  restage_vram_after_savestate();
  invalidate_present();
}

void launch_after_selfcheck_restore(void) {
  host_frame_after_selfcheck_restore();
  restage_vram_after_savestate();
  invalidate_present();
}

const char* launch_savestate_bios_folder(const PsxBiosDescriptor* d) {
  return d && d->bundled ? "openbios" : "scph1001";
}

void app_set_exe_dir(const fs::path& folder) { path_exe_dir_set_override(folder); }

const char* app_build_identity(void) { return TW_BUILD_IDENTITY; }
const char* app_execution_identity(void) { return TW_EXECUTION_IDENTITY; }
const char* app_build_name(void) { return TW_BUILD_NAME; }

bool app_env_switch(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] && v[0] != '0';
}

unsigned app_getenv_uint(const char* name, unsigned def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  return static_cast<unsigned>(std::strtoul(v, nullptr, 0));
}

void app_error_dialog(const char* title, const char* text) {
  std::fprintf(stderr, "%s: %s\n", title, text);
  std::fflush(stderr);
  if (!app_headless && !app_hidden_window) sdl_host_message_box({HostMessageKind::kWarning, title, text});
}

void launch_build_cpu_context(LaunchState& st) {
  LaunchSettings& s = launch_settings();
  PsxCpuContext& ctx = st.ctx;
  std::memset(&ctx, 0, sizeof ctx);
  // Bus handlers, no load pending, reset vector with BEV set; byte stores
  // also carry the boot ROM's debug console (TTY) port.
  machine_reset_context(&ctx);
  psx_icache_init();

  int32_t hle = s.bios_hle ? 1 : 0, keep_intro = s.bios_hle_keep_intro ? 1 : 0, boot_skip = s.boot_skip ? 1 : 0;
  hle = psx_bios_hle_env_flag("PSX_BIOS_HLE", hle);
  keep_intro = psx_bios_hle_env_flag("PSX_BIOS_HLE_KEEP_INTRO", keep_intro);
  const PsxBiosDescriptor* d = psx_bios_active_descriptor();
  const int32_t in[6] = {hle, keep_intro, boot_skip, d && d->deliver_event_ret ? 1 : 0,
                         d && d->shell_entry_phys ? 1 : 0, s.game_entry != 0 ? 1 : 0};
  int32_t out[4] = {0, 0, 0, 0};
  psx_bios_hle_resolve_options(out, in);
  if (out[2])
    std::printf("tarnwheel: bios_hle kernel-call tier unavailable on %s (no DeliverEvent anchor); kernel calls stay "
                "LLE\n",
                bios_id());
  if (out[3])
    std::printf("tarnwheel: BIOS boot-skip unavailable on %s (no shell entry anchor); playing the real intro\n",
                bios_id());
  psx_bios_hle_configure(out[0], out[1]);
  std::printf("tarnwheel: bios_backend=%s  bios_boot=%s  image=%s\n", psx_bios_mode_name(),
              psx_bios_boot_skip_enabled() ? "HLE (shell skipped)" : "LLE (real intro)", bios_id());
}

int app_main(int argc, char** argv) {
  // Line-buffered streams with 512-byte buffers; chosen before anything is
  // written to them, as the C library requires.
  static bool streams_set = false;
  if (!streams_set) {
    std::setvbuf(stdout, nullptr, _IOLBF, 512);
    std::setvbuf(stderr, nullptr, _IOLBF, 512);
    streams_set = true;
  }

  // 1-2. Identity query and build markers.
  if (launch_has_arg(argc, argv, "--vorlune-runtime-info")) {
    std::printf("PS1_VORLUNE_BUILD:%s\n", app_build_identity());
    std::fflush(stdout);
    return 0;
  }
  if (launch_has_arg(argc, argv, "--help") || launch_has_arg(argc, argv, "-h")) {
    std::fputs(launch_usage_text(), stdout);
    std::fflush(stdout);
    return 0;
  }
  // The mod plug-in audit runs before anything else is printed or any
  // configuration read: its report stands alone on stdout.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--audit-mod-plugins") == 0) return launch_audit_mod_plugins(argc, argv, i, stdout);
  std::printf("PS1_VORLUNE_BUILD:%s\n", app_build_identity());
  std::printf("PS1_PGXP_HOOKS:1\n");
  std::fflush(stdout);

  LaunchState st;
  st.argc = argc;
  st.argv = argv;
  const char* argv0 = argc > 0 ? argv[0] : "";

  // 3. Port INI, mapped onto the environment before anything reads it.
  st.exe_dir = path_exe_dir(argv0);
  config_ini_load(app_port_ini, st.exe_dir / "vorlune-port.ini");
  config_port_ini_to_env();
  std::printf("PS1_NATIVE_SETTINGS:1\n");

  // 4. Settings information query.
  if (launch_has_arg(argc, argv, "--vorlune-settings-info")) return launch_settings_info(stdout);

  // 5. Stream set-up (the buffering was chosen before the first output).
  std::fprintf(stderr, "tarnwheel: main() entered\n");
  std::fprintf(stderr, "tarnwheel: execution=%s identity=%s\n", "ENHANCED", app_execution_identity());
  std::fflush(stderr);

  // 7. Crash handlers, before the first configuration file is read.
  launch_install_crash_sources();
  launch_install_overlay_links();
  launch_install_diag_ring_links();
  crash_install_handlers();
  gl_set_netplay_profile_query(
      [] { return netplay_title_profile_engaged() && netplay_title_profile_requires_gl() ? 1 : 0; });

  // 8. Command line; the environment's netplay options come first. The
  // launch flags belong to this launch (a rematch parses them again).
  app_headless = app_hidden_gl = app_hidden_window = false;
  netplay_options_defaults(&st.netplay);
  netplay_options_from_env(&st.netplay);
  launch_parse_command_line(argc, argv, st.cli, st.netplay);
  if (!st.cli.error.empty()) {
    std::fprintf(stderr, "%s\n%s", st.cli.error.c_str(), launch_usage_text());
    std::fflush(stderr);
    return 2;
  }
  if (app_env_switch("PSX_HEADLESS")) app_headless = true;

  // 9. Game configuration path.
  fs::path game_path;
  if (st.cli.game) {
    game_path = st.cli.game;
    if (!game_path.is_absolute()) {
      const fs::path located = path_resolve_config_in(st.cli.game, st.exe_dir);
      if (!located.empty()) game_path = located;
    }
  } else {
    game_path = path_resolve_config_in("game.toml", st.exe_dir);
  }
  app_game_config_path = game_path.string();
  const bool have_game = !game_path.empty();

  // 10. Launch defaults, with what the command line already fixed.
  LaunchSettings& s = launch_settings();
  launch_settings_defaults(s);
  psx_sched_scale_reset();  // the guest clock scale of an earlier launch
  // The pad answers, the native-wide path and the netplay-mods offer an
  // earlier launch's game.toml chose.
  psx_pad_set_analog_override(0);
  psx_pad_set_config_answer(0);
  set_wide_fast(s.slow_wide_path ? 0 : 1);
  mod_set_launch_flag(false);
  if (st.cli.bios_given) {
    s.bios_arg = st.cli.bios;
    s.bios_arg_given = true;
  }
  s.disc_arg_given = st.cli.disc != nullptr;

  // 11. game.toml, with the per-disc tables the disc choice checks the disc
  // against. Without a game configuration they are empty (an earlier launch
  // of this process may have filled them).
  launch_set_disc_tables({}, {}, {}, DiscNetplayRules{});
  fs::path game_exe;
  if (have_game) {
    try {
      const GameConfig config = config_load_game_toml(game_path);
      game_exe = config.exe_path;
      launch_apply_game_config(s, config);
      launch_set_disc_tables_from_config(config);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tarnwheel: failed to load --game %s: %s\n", game_path.string().c_str(), e.what());
      return 1;
    }
  } else {
    // Without one the runtime defaults hold, the HLE thread scheduler among
    // them (slot loads need it), whatever an earlier launch set.
    psx_hle_set_scheduler_default(GameConfig{}.runtime.hle_scheduler ? 1 : 0);
  }

  // 12. settings.toml and the environment.
  LaunchUserContext user_ctx;
  user_ctx.exe_dir = st.exe_dir;
  user_ctx.dialogs_allowed = !app_headless && !app_hidden_window;
  launch_apply_user_settings(s, st.exe_dir, user_ctx);

  // 13. Writable-state folder from the command line.
  if (st.cli.memcard_dir) {
    std::error_code ec;
    const fs::path folder = writable_folder(st.exe_dir, st.cli.memcard_dir, ec);
    if (ec) {
      std::fprintf(stderr, "tarnwheel: cannot create --memcard-dir %s: %s\n", folder.string().c_str(),
                   ec.message().c_str());
      return 1;
    }
    s.memcard_dir = folder;
    std::printf("tarnwheel: CLI writable-state directory = %s\n", folder.string().c_str());
  }
  if (s.memcard_dir.empty()) s.memcard_dir = st.exe_dir;

  // 14. Game options.
  psx_dispatch_set_game_entry_hook(nullptr);
  psx_bus_links.store_value_filter = nullptr;
  if (have_game) arm_game_options(s, s.memcard_dir);

  // 15. Mod catalog.
  {
    std::string error;
    if (!mod_catalog_open(st.exe_dir / "mods", s.game_id, s.game_entry, game_exe, &error))
      std::fprintf(stderr, "tarnwheel: mods unavailable: %s\n", error.c_str());
  }

  // 16. Overlay tier set-up.
  if (s.overlay_tier) run_overlay_setup(s, argv0);

  // 17. Disc image.
  st.disc_path = launch_choose_disc(st.cli.disc, have_game, s.disc_path, s.game_id, s.dialog_title, argv0);
  // A disc the player named that cannot be used ends the launch (its reason
  // was shown) rather than booting the BIOS with an empty drive.
  const bool named_disc = st.cli.disc && *st.cli.disc;
  if ((have_game || named_disc) && st.disc_path.empty()) {
    std::fprintf(stderr, "tarnwheel: no disc image selected; exiting.\n");
    return 1;
  }

  // 18. Mods for this launch. The disc's fingerprint is kept in the
  // writable-state folder so that a big image is hashed once, not at every
  // start.
  mod_fingerprint_cache_set_folder(s.memcard_dir);
  {
    StartupTraceScope scope(kModStageRuntimeCommit);
    const bool ok = launch_apply_mod_selection(s, st.disc_path.string(), st.netplay);
    scope.set_ok(ok);
    scope.record();
    if (!ok) return 1;
  }

  // 19. Language; the command line over settings and mods.
  TarnwheelV4::xlate_set_language(s.language.c_str());
  if (const char* v = std::getenv("PSX_RENDERER"); v && *v) {
    if (std::strcmp(v, "software") == 0 || std::strcmp(v, "opengl") == 0) {
      s.renderer = v[0] == 's' ? 0 : 1;
      s.renderer_chosen = true;
    } else {
      std::printf("tarnwheel: PSX_RENDERER=%s not understood (software, opengl)\n", v);
    }
  }
  if (st.cli.renderer != -1) {
    s.renderer = st.cli.renderer;
    s.renderer_chosen = true;
  }
  if (st.cli.window_title) s.window_title = st.cli.window_title;
  if (st.cli.memcard_dir) {
    std::error_code ec;
    s.memcard_dir = writable_folder(st.exe_dir, st.cli.memcard_dir, ec);
  }
  // Crash and run reports land in the writable-state folder from here on.
  crash_set_report_dir(s.memcard_dir);

  // 20. BIOS.
  st.bios_path = launch_choose_bios(argv0, s.builtin_bios_shortcut, s.bios_arg_given ? s.bios_arg.c_str() : nullptr,
                                    s.dialog_title);
  if (st.bios_path.empty()) {
    std::fprintf(stderr, "tarnwheel: no BIOS selected; exiting.\n");
    return 1;
  }

  // 21. Boot disc and BIOS load.
  st.boot_disc_path = st.disc_path.empty() ? fs::path() : launch_boot_disc_path(st.disc_path);
  const unsigned launch = app_launch_count++;
  const char* rematch = launch > 0 ? " (rematch)" : "";
  std::printf("tarnwheel runtime: loading BIOS from %s%s\n", st.bios_path.string().c_str(), rematch);
  psx_sched_reset();
  psx_sched_read_env();
  psx_sched_idle_skip_init();
  netplay_start_traces_init();
  trace_startup_hook();
  // Nothing logs guest reads until the debug server arms a read watch.
  psx_bus_links.record_frame_read = nullptr;
  app_reset_frontend_state();
  netplay_launch_hook();
  if (!launch_verify_bios(st.bios_path)) {
    std::fprintf(stderr, "tarnwheel: BIOS activate failed for %s%s\n", st.bios_path.string().c_str(), rematch);
    return 1;
  }
  if (launch > 0) {
    const PsxBiosDescriptor* d = psx_bios_active_descriptor();
    std::printf("tarnwheel: rematch BIOS activated id=%s bundled=%d deliver_event_ret=0x%x shell_entry=0x%x\n",
                bios_id(), d && d->bundled ? 1 : 0, d ? d->deliver_event_ret : 0u, d ? d->shell_entry_phys : 0u);
    std::fflush(stdout);
  }
  psx_mem_init(st.bios_path.string().c_str());

  // 22. Renderer.
  if (!launch_select_renderer(s, st.netplay)) return 1;
  // 23. Fullscreen mode from the port INI.
  {
    int32_t mode = config_ini_get_int(app_port_ini, "fullscreen", s.fullscreen);
    s.fullscreen = mode < 0 ? 0 : (mode > 2 ? 2 : mode);
  }
  // 24. GPU and video options.
  psx_gpu_init();
  launch_apply_video_options(s);

  // 25. Devices.
  host_frame_number = 0;
  if (!launch_start_devices(st)) return 1;
  if (launch == 0) {
    std::atexit(psx_memcard_flush_all);
    std::atexit(save_game_options_at_exit);
  }
  crash_start_watchdog("psx-runtime");
  if (s.game_entry != 0) psx_dispatch_set_game_entry_pc(s.game_entry);

  // 26-27. Window, input, audio; the frame callback and netplay checks.
  if (!launch_open_window(st)) return 1;
  netplay_front_install(s);
  if (!launch_netplay_gate(st)) return 1;

  // 28. CPU context.
  launch_build_cpu_context(st);

  // 29. Host key map.
  {
    std::error_code ec;
    const fs::path beside = st.exe_dir / "config.ini";
    if (fs::exists(beside, ec))
      host_keymap_load(beside.string().c_str());
    else if (fs::exists("config.ini", ec))
      host_keymap_load("config.ini");
    else
      host_keymap_load(nullptr);
  }

  // 30. Save-state isolation for this BIOS and game.
  const uint32_t bios_sum = psx_mem_bios_wordsum();
  // The save-state slots reach the menu, the mouse, the input guard and the
  // frame loop through these.
  static const SavestateFrontEnd kSavestateFrontEnd = {
      savestate_menu_is_open, savestate_menu_set_open, savestate_menu_invalidate, input_mouse_release,
      [](uint32_t, uint32_t) { input_release_guard_arm(); }, launch_after_state_load,
      launch_after_selfcheck_restore,
  };
  savestate_set_front_end(&kSavestateFrontEnd);
  // Notices and the frame-rate line are drawn over the picture.
  host_ui_osd_reset();
  host_ui_osd_install();
  // The slots belong to the game.toml's entry point, or without one to the
  // disc's boot executable, named by its entry point and the CRC-32 of the
  // file.
  uint32_t slot_entry = s.game_entry, slot_crc = 0;
  if (slot_entry == 0 && !st.boot_disc_path.empty()) {
    DiscBootExe exe;
    if (disc_boot_exe(st.boot_disc_path.string(), &exe) && exe.entry != 0) {
      slot_entry = exe.entry;
      slot_crc = exe.crc32;
      std::printf("tarnwheel: save states for the disc's %s (entry 0x%08X, CRC-32 %08X)\n", exe.name.c_str(),
                  exe.entry, exe.crc32);
    } else {
      std::printf("tarnwheel: save states unavailable: the disc's boot executable could not be read\n");
    }
  }
  if (slot_entry != 0) {
    const PsxBiosDescriptor* d = psx_bios_active_descriptor();
    const PsxBiosBackend* bundled = psx_bios_backend_bundled();
    const uint32_t bundled_sum = bundled && bundled->descriptor ? bundled->descriptor->image_wordsum : 0;
    savestate_set_disc_index(s.game_entry != 0 && s.disc_list.size() > 1 ? s.disc_index : 0);
    savestate_set_game_token(slot_crc);
    // Save states live in the versioned data folder, one folder per BIOS.
    savestate_bios_isolate(path_user_data_folder().string().c_str(), bios_sum, slot_entry,
                           launch_savestate_bios_folder(d), bundled_sum);
  }

  // 31. A save-state slot to load at start.
  if (const char* v = std::getenv("PSX_LOAD_SLOT"); v && *v) {
    // The slot as the menu numbers it, 1..12.
    char* end = nullptr;
    const long slot = std::strtol(v, &end, 10);
    if (end == v || *end != '\0' || slot < 1 || slot > kSavestateSlots)
      std::printf("tarnwheel: PSX_LOAD_SLOT=%s ignored (slots are 1 to %d)\n", v, kSavestateSlots);
    else if (st.netplay.enabled)
      std::printf("tarnwheel: PSX_LOAD_SLOT=%ld ignored (use the save-state menu after netplay starts)\n", slot);
    else if (savestate_request_load(static_cast<int32_t>(slot - 1)))
      std::printf("tarnwheel: PSX_LOAD_SLOT=%ld staged\n", slot);
  }

  // 32. Bindings of the context.
  netplay_context_hook();
  psx_bus_set_sr_ptr(&st.ctx.cop0[PSX_COP0_SR]);
  psx_irq_bind_cause(&st.ctx.cop0[PSX_COP0_CAUSE]);
  trace_attach_cpu_context(&st.ctx);
  rb_selfcheck_init(&st.ctx, bios_sum, s.game_entry);

  // 33. Start lines.
  std::printf("tarnwheel runtime: executing from PC=0x%08X\n", st.ctx.pc);
  std::printf("tarnwheel: thread scheduler = %s (PSX_HLE_SCHEDULER)\n",
              psx_hle_scheduler_enabled() ? "HLE (deterministic TCB)" : "LLE (host fibers)");
  std::fflush(stdout);

  // 34. Diagnostic traces.
  arm_diagnostic_traces();
  // A stop left from an earlier launch (a rematch's last match) is cleared
  // before the netplay lock-step entry, where a stop during its wait ends
  // the launch without running the guest.
  if (!launch_terminate_signalled()) psx_cpu_clear_stop_request();
  if (netplay_active() && !launch_netplay_lockstep(launch)) return 0;

  // 35. The debug server, only when a port is given; its token goes to the
  // writable-state folder. The CD-ROM register trace records only for it
  // (cdrom_trace_dump reads it): without one every register access would
  // pay for a ring nothing reads.
  const bool debug_server = st.cli.debug_port >= 0 || s.debug_port >= 0;
  psx_cdrom_trace_set_armed(debug_server);
  if (debug_server)
    app_debug_server_launch(st.cli.debug_port >= 0 ? st.cli.debug_port : s.debug_port);

  // 36. The guest run; 37. run end.
  // A terminate signal that came during the launch (a message box it
  // closed, for one) means no run.
  if (!launch_terminate_signalled()) psx_cpu_run(&st.ctx);
  // The guest no longer runs: nothing is left for the watchdog to find stuck.
  crash_watchdog_suspend(1);
  // Reports written once this call has returned (the run report at exit,
  // after a terminate signal) read the guest's final registers from here, not
  // from the launch state, which is gone by then.
  static PsxCpuContext final_ctx;
  final_ctx = st.ctx;
  trace_attach_cpu_context(&final_ctx);
  return app_run_end(final_ctx);
}
