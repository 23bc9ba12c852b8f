/*
 * Brings the emulated console's devices to a startable state for one launch. The launch path turns
 * the settings and launch state into a flat LaunchDeviceConfig, then runs one ordered sequence
 * over it: device resets, controller sources, input slots and pads, sound, the drive, region and
 * speed, memory cards. A chosen disc that does not mount stops the sequence early with exit code
 * 1. The two players' parsed controller sources are kept in file-level state, so they must be
 * resolved before the pads are connected or the sources queried.
 */
#include "app/launch/devices.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/frame/runtime_settings.h"
#include "app/launch/launch.h"
#include "app/launch/launch_settings.h"
#include "app/input/controllers.h"
#include "app/input/host_keymap.h"
#include "app/input/input_bindings.h"
#include "app/input/mouse_policy.h"
#include "app/input/pad_sampling.h"
#include "app/input/hotkeys.h"
#include "bus/dma.h"
#include "bus/exe.h"
#include "bus/mdec.h"
#include "bus/memcard.h"
#include "bus/pad.h"
#include "bus/sio.h"
#include "bus/timers.h"
#include "cdrom/cdrom.h"
#include "cdrom/cdrom_roster.h"
#include "cdrom/cdrom_warm.h"
#include "cdrom/exe_text_guard.h"
#include "cdrom/disc_choice.h"
#include "cdrom/disc_inspect.h"
#include "config/game_options.h"
#include "diag/diag.h"
#include "core/dispatch_miss.h"
#include "core/irq.h"
#include "core/sched.h"
#include "gl/display_services.h"
#include "gpu/gpu.h"
#include "mods/mod_disc.h"
#include "spu/shadow_mix.h"
#include "spu/spu.h"

namespace {

// Written by set_player_sources; connect_pads and launch_player_source read it, so both see the
// sources of the latest resolve.
LaunchControllerSource g_sources[2];
// Guards against a second std::atexit registration when start-up runs again in the same process.
bool g_exit_handlers_registered = false;

// Text made up of blanks alone gives an empty string. The unsigned char casts matter because
// std::isspace is undefined for negative char values.
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// std::atexit accepts only a plain function without arguments or result, hence these two wrappers.
void flush_cards_at_exit() { psx_memcard_flush_all(); }
void save_game_options_at_exit() { config_game_options_save(); }

// The multi-disc roster: every listed disc as a mount path beside the
// executable; the current index is the chosen disc's place (1-based).
void set_disc_roster(const LaunchDeviceConfig& c) {
  // With fewer than two listed discs the drive's roster is left as it is.
  if (c.disc_files.size() < 2) return;
  std::vector<std::string> paths;
  int index = 0;
  const std::filesystem::path chosen = path_disc_mount_path(c.boot_disc);
  for (size_t i = 0; i < c.disc_files.size(); ++i) {
    paths.push_back(path_disc_mount_path(std::filesystem::path(c.exe_dir) / c.disc_files[i]).string());
    // The first match wins, so a disc listed twice keeps its earlier place. With three files and
    // the second one chosen, i is 1 and index becomes 2.
    if (index == 0 && !c.boot_disc.empty() && disc_paths_same_file(paths.back(), chosen)) index = int(i) + 1;
  }
  // The pointers are gathered only once paths is complete: a push_back can reallocate the vector
  // and leave earlier c_str() pointers dangling.
  std::vector<const char*> ptrs;
  for (const auto& p : paths) ptrs.push_back(p.c_str());
  // When no entry matches the chosen disc, index is still 0 and the configured disc_index is
  // passed instead.
  psx_cdrom_set_disc_roster(ptrs.data(), static_cast<int>(ptrs.size()), index > 0 ? index : c.disc_index);
}

// Region and video standard from the disc's boot serial.
bool apply_disc_region(const LaunchDeviceConfig& c) {
  // Returns true for PAL only. Without a disc, or with a region not listed below, the result is
  // false and the drive's region is not set here.
  if (c.boot_disc.empty()) return false;
  const std::string mount = path_disc_mount_path(c.boot_disc).string();
  const DiscInspection d = disc_inspect(mount, c.game_id, 0, false, false, nullptr);
  bool pal = false;
  std::string text;
  if (d.region == "PAL") {
    text = "SCEE";
    pal = true;
  } else if (d.region == "NTSC-J") {
    text = "SCEI";
  } else if (d.region == "NTSC-U") {
    text = "SCEA";
  }
  if (!text.empty()) {
    psx_cdrom_set_region(text.c_str());
    std::printf("tarnwheel: disc region %s (serial %s)\n", text.c_str(), d.serial.c_str());
  }
  return pal;
}

// A mod's divisor overrides the configured speed, and 0 counts as a real value there: "2x" with a
// mod divisor of 0 ends as 0, the same as "instant". The budgets differ in that 0 means not given.
void apply_disc_speed(const LaunchDeviceConfig& c) {
  int32_t divisor = c.disc_speed == "instant" ? 0 : c.disc_speed == "4x" ? 4 : c.disc_speed == "2x" ? 2 : 1;
  if (c.mod_disc_divisor >= 0) divisor = c.mod_disc_divisor;
  psx_cdrom_set_disc_speed(divisor);
  // The drive keeps its budget over a power-on: a launch that names none
  // starts from the drive's own 32, not from an earlier launch's.
  if (c.mod_instant_budget > 0) {
    psx_cdrom_set_instant_max_per_frame(c.mod_instant_budget);
  } else if (c.instant_budget > 0) {
    psx_cdrom_set_instant_max_per_frame(c.instant_budget);
  } else {
    psx_cdrom_set_instant_max_per_frame(32);
  }
  // The budget is read back from the drive, so the line reports what is in force rather than what
  // was asked for.
  if (divisor != 1) {
    std::printf("tarnwheel: disc speed divisor=%d (applied post-BIOS, instant budget %d/frame)\n", divisor,
                psx_cdrom_instant_max_per_frame());
  }
}

int report_unmounted_disc(const LaunchDeviceConfig& c) {
  const DiscImageChoice choice = disc_resolve_image(c.boot_disc);
  std::string text =
      "The disc image was found and verified, but the CD-ROM drive could not mount it, so the game would boot "
      "with an empty drive.\n\nSelected:\n" +
      c.boot_disc;
  const std::string mount = choice.mount_path.string();
  // The mount path is added only when it differs from the selected path, so the dialog does not
  // show the same path twice.
  if (!mount.empty() && mount != c.boot_disc) text += "\nMounted as:\n" + mount;
  if (!choice.message.empty()) text += "\n\n" + choice.message;
  text += "\n\nIf this is a .cue, check that every FILE line it names exists next to it; selecting the .bin "
          "directly also works.";
  app_error_dialog("Disc Could Not Be Mounted", text.c_str());
  return 1;
}

}  // namespace

// Keywords are matched on a lower-case copy while the trimmed text keeps its case: " KeyBoard "
// gives kind 1, and " Pad-A " gives kind 2 with "Pad-A" wanted.
LaunchControllerSource launch_parse_controller_source(const std::string& text) {
  const std::string t = trim(text);
  std::string lower = t;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  LaunchControllerSource s;
  if (lower.empty() || lower == "none") return s;
  if (lower == "keyboard") {
    s.kind = 1;
    return s;
  }
  s.kind = 2;
  if (lower != "auto" && lower != "gamepad" && lower != "controller") s.wanted = t.substr(0, 39);
  return s;
}

namespace {

// Resolves the two players' controller sources once into g_sources.
void set_player_sources(const LaunchDeviceConfig& c) {
  g_sources[0] = launch_parse_controller_source(c.players[0].source);
  g_sources[1] = launch_parse_controller_source(c.players[1].source);
}

// Connects the pads from the sources already in g_sources.
void connect_pads(const LaunchDeviceConfig& c) {
  for (int port = 0; port < 2; ++port) {
    // A port with a forced mode counts as digital whatever the player configured, unless the
    // analog override is on.
    const int mode = psx_pad_mode_forced(port) && !psx_pad_analog_override() ? 2 : c.players[port].mode;
    // Developer input connects port 0 even when player 1 has no source; port 1 depends on player
    // 2's source alone.
    const bool connected = port == 0 ? input_dev_input_enabled() || g_sources[0].kind != 0 : g_sources[1].kind != 0;
    psx_pad_set_connected(port, connected ? 1 : 0);
    // 0x80 is the middle of a byte's range, so the four stick axes start at rest.
    const uint8_t centre[4] = {0x80, 0x80, 0x80, 0x80};
    psx_pad_set_mode(port, mode == 1 ? 1 : 0, centre);
    // Mode 1 gives analog with DualShock commands and mode 2 gives neither. Another value, such as
    // 0, starts digital but still has DualShock commands.
    psx_pad_set_dualshock(port, mode != 2 ? 1 : 0);
  }
}

// The sources come in as a parameter so that a caller can apply freshly parsed ones without
// changing g_sources.
void configure_player_slots(const LaunchDeviceConfig& c, const LaunchControllerSource (&sources)[2]) {
  // A global deadzone of -1 becomes 3277 and 40000 becomes 32767, while 0 stays 0.
  const int32_t global = c.global_deadzone < 0 ? 3277 : std::min(c.global_deadzone, 32767);
  for (int i = 0; i < 2; ++i) {
    const LaunchControllerSource& src = sources[i];
    InputPlayerSlot& slot = input_player_slots[i];
    // Must come before the slot is overwritten, because it compares the old guid with the new
    // wanted name. A gamepad whose source is unchanged stays open.
    if (slot.gamepad && (src.kind != 2 || src.wanted != slot.guid)) input_slot_close_gamepad(slot);
    slot.kind = src.kind;
    std::snprintf(slot.guid, sizeof slot.guid, "%s", src.wanted.c_str());
    slot.mode = c.players[i].mode == 2 ? 2 : 1;
    slot.last_instance = -1;
    slot.deadzone = c.players[i].deadzone < 0 ? global : std::min(c.players[i].deadzone, 32767);
  }
  // Read after the loop, when slot 0 already holds its resolved and capped deadzone.
  input_deadzone = input_player_slots[0].deadzone;
  input_anti_deadzone = std::clamp(c.anti_deadzone, 0, 32767);
  input_lock_mode = c.lock_mode;
  input_lock_device = c.lock_device;
  input_player_count = c.player_count == 2 ? 2 : 1;
}

}  // namespace

void launch_connect_pads(const LaunchDeviceConfig& c) {
  set_player_sources(c);
  connect_pads(c);
}

// Parses its own copies, so the sources returned by launch_player_source stay as start-up left
// them.
void launch_configure_player_slots(const LaunchDeviceConfig& c) {
  const LaunchControllerSource sources[2] = {launch_parse_controller_source(c.players[0].source),
                                             launch_parse_controller_source(c.players[1].source)};
  configure_player_slots(c, sources);
}

// A player number other than 1 gives player 1's source (index 0). The reference is to shared
// state, so its contents change with the next resolve.
const LaunchControllerSource& launch_player_source(int player) { return g_sources[player == 1 ? 1 : 0]; }

int launch_start_devices(const LaunchDeviceConfig& c) {
  psx_dma_reset();
  psx_mdec_init();
  psx_timer_reset();
  psx_irq_reset();
  psx_sio_reset();
  psx_sched_read_env();

  // Comes first because both the slots and connect_pads work from g_sources.
  set_player_sources(c);
  configure_player_slots(c, g_sources);

  // Under netplay the pads are not connected from the local sources here; only their protocol
  // state is reset.
  if (c.netplay) {
    psx_pad_reset_protocol();
  } else {
    connect_pads(c);
  }

  psx_spu_shadow_set_default(c.spu_shadow);
  if (c.spu_shadow == 1) std::printf("tarnwheel: SPU float-shadow enabled (verified-enhancement)\n");
  psx_spu_init();

  psx_cdrom_init(c.boot_disc.empty() ? nullptr : c.boot_disc.c_str());
  // A failed mount returns before the roster, region, speed and memory cards are touched. Having
  // no disc chosen is not a failure: start-up carries on after the message below.
  if (!c.boot_disc.empty() && !psx_cdrom_has_disc()) return report_unmounted_disc(c);
  if (c.boot_disc.empty())
    std::fprintf(stderr,
                 "tarnwheel: no disc in the drive: give one with --disc IMAGE, or write the image's path on the "
                 "first line of disc.cfg beside the program\n");

  set_disc_roster(c);
  for (const LaunchWarmRoute& r : c.warm_routes) {
    psx_cdrom_add_warm_route(r.arm_lba, r.lbas.data(), static_cast<int32_t>(r.lbas.size()), r.sectors_per_frame);
    std::printf("tarnwheel: warm CD route armed at LBA %d (%zu entries, %d sectors/frame)\n", r.arm_lba,
                r.lbas.size(), r.sectors_per_frame);
  }
  // Without a PAL disc this is false, so the GPU is set to the non-PAL standard before the
  // display's video standard is updated.
  const bool pal = apply_disc_region(c);
  psx_gpu_set_pal(pal ? 1 : 0);
  display_update_video_standard();
  if (c.has_game_config) psx_exe_arm_text_guard(nullptr, c.text_image_low, c.boot_disc.c_str());
  mod_disc_layer_enable();
  apply_disc_speed(c);

  PsxMemcardOptions cards{};
  for (int i = 0; i < 2; ++i) {
    cards.enabled[i] = c.card_enabled[i] ? 1 : 0;
    // The pointers borrow the config's strings, which outlive the psx_memcard_open call below.
    cards.path[i] = c.card_path[i].c_str();
  }
  psx_memcard_open(c.state_dir.c_str(), &cards);

  // Handlers run in reverse order of registration, so at exit the game options are saved before
  // the cards are flushed.
  if (c.first_launch && !g_exit_handlers_registered) {
    g_exit_handlers_registered = true;
    std::atexit(flush_cards_at_exit);
    std::atexit(save_game_options_at_exit);
    crash_start_watchdog("psx-runtime");
  }
  if (c.game_entry_pc != 0) psx_dispatch_set_game_entry_pc(c.game_entry_pc);
  std::fflush(stdout);
  return 0;
}

// Fields not assigned here keep the struct's defaults. One is game_entry_pc: it stays 0, so
// start-up from this config sets no game entry point.
LaunchDeviceConfig launch_device_config(const LaunchSettings& s, const LaunchState& st) {
  LaunchDeviceConfig c;
  c.exe_dir = st.exe_dir.string();
  c.argv0 = st.argc > 0 && st.argv && st.argv[0] ? st.argv[0] : "";
  c.state_dir = s.memcard_dir.empty() ? c.exe_dir : s.memcard_dir.string();
  c.headless = app_headless;
  c.hidden_gl = app_hidden_gl;
  c.hidden_window = app_hidden_window;
  c.first_launch = false;  // the launch flow registers its at-exit handlers itself
  c.netplay = st.netplay.enabled != 0;
  c.has_game_config = !s.game_config_path.empty();
  c.game_id = s.game_id;
  c.boot_disc = st.boot_disc_path.string();
  for (const auto& f : s.disc_list) c.disc_files.push_back(f.string());
  c.disc_index = s.disc_index;
  c.text_image_low = s.text_image_lo;
  c.disc_speed = s.disc_speed;
  c.instant_budget = s.instant_budget;
  for (const WarmCdRoute& r : s.warm_cd_routes) {
    LaunchWarmRoute w;
    w.arm_lba = static_cast<int32_t>(r.arm_lba);
    for (uint32_t lba : r.lbas) w.lbas.push_back(static_cast<int32_t>(lba));
    w.sectors_per_frame = static_cast<int32_t>(r.instant_max_per_frame);
    c.warm_routes.push_back(std::move(w));
  }
  c.mod_disc_divisor = s.mod_disc_speed_divisor;
  c.mod_instant_budget = s.mod_instant_budget;
  c.card_enabled[0] = s.card1_enabled;
  c.card_enabled[1] = s.card2_enabled;
  c.card_path[0] = s.card1.string();
  c.card_path[1] = s.card2.string();
  c.spu_shadow = s.spu_shadow ? 1 : 0;
  // A mod's pad mode above 0 wins over the player's: p1_mode 1 with mod_p1_mode 2 gives 2.
  c.players[0] = {s.p1_source, s.mod_p1_mode > 0 ? s.mod_p1_mode : s.p1_mode, s.p1_deadzone};
  c.players[1] = {s.p2_source, s.mod_p2_mode > 0 ? s.mod_p2_mode : s.p2_mode, s.player_deadzone};
  c.global_deadzone = s.global_deadzone;
  c.anti_deadzone = s.anti_deadzone;
  c.lock_mode = s.lock_mode;
  c.lock_device = s.lock_device;
  // The count is held to 1 or 2: 4 players becomes 2 and 0 becomes 1.
  c.player_count = s.players >= 2 ? 2 : 1;
  c.audio_rate = s.audio_frequency;
  c.audio_buffer_ms = s.audio_buffer_ms > 0 ? s.audio_buffer_ms : 180.0;
  c.title = s.window_title;
  c.renderer = s.renderer;
  c.renderer_defaulted = !s.renderer_chosen;
  c.scale = s.internal_scale > 0 ? s.internal_scale : 1;
  c.window_width = s.window_width;
  c.aspect_a = static_cast<uint32_t>(s.aspect_w > 0 ? s.aspect_w : 4);
  c.aspect_b = static_cast<uint32_t>(s.aspect_h > 0 ? s.aspect_h : 3);
  c.fullscreen = s.fullscreen;
  c.output_smoothing = s.output_smoothing;
  c.cpu_tracking = s.pgxp_cpu_mode;
  c.pgxp_color = s.pgxp_color;
  c.texture_lod = s.texture_lod;
  c.anisotropy = s.anisotropy;
  // A mod's presentation-only blending counts as frame interpolation too.
  const FrontendSettings& fe = app_frontend_settings();
  c.frame_interpolation = s.frame_interpolation || fe.present_blend;
  // If both rates are 0 the result stays 0, which means following the panel.
  c.frame_interpolation_fps = s.frame_interpolation_fps != 0 ? s.frame_interpolation_fps : fe.present_blend_rate;
  c.interp_blend = fe.interp_blend;
  c.interp_source = fe.interp_source;
  c.guest_period_ms = fe.guest_period_ms;
  return c;
}

// Turns the exit code into success or failure: 0 becomes true, and 1 after a failed mount becomes
// false.
bool launch_start_devices(LaunchState& st) {
  return launch_start_devices(launch_device_config(launch_settings(), st)) == 0;
}
