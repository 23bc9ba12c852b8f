// Command-line pass of the launch and the information modes.
#include "app/launch/cli.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "config/ini_file.h"
#include "mods/mod_launch.h"
#include "mods/mod_registry.h"

namespace {

// Looks at the entry itself without following a link, so a link whose target is gone still counts
// as existing. A lookup that fails with an error counts as no entry instead of throwing.
bool names_entry(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

// a[1] is read only once a[0] matched, so an empty argument is fine. An argument with a single
// dash, such as "-h", does not count and can therefore become part of a joined path.
bool begins_with_dashes(const char* a) { return a[0] == '-' && a[1] == '-'; }

// Taking the array by reference keeps its real size for sizeof, and the precision limits the copy
// to 63 characters plus the terminator. A longer address is cut there.
void copy_address(char (&dst)[64], const char* src) { std::snprintf(dst, sizeof dst, "%.63s", src); }

}  // namespace

bool launch_has_arg(int argc, char** argv, const char* option) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], option) == 0) return true;
  return false;
}

// Needs i + 1 < argc; the walk ensures it with its check of kValueOptions. A shell that split
// "--disc My Game.cue" leaves "My" and "Game.cue": "My" names nothing, "My Game.cue" does, so that
// text is stored and i ends on "Game.cue".
const char* app_cli_take_path(int argc, char** argv, int& i, LaunchCommandLine& cli) {
  std::string candidate = argv[i + 1];
  std::string best;
  int consumed = i + 1;
  bool found = false;
  if (names_entry(candidate)) {
    best = candidate;
    found = true;
  }
  // The loop goes on after a match, so a longer name replaces a shorter one that exists too. Only
  // consumed remembers the last match; words joined after it stay unconsumed and are walked as
  // arguments of their own.
  for (int j = i + 2; j < argc && !begins_with_dashes(argv[j]); ++j) {
    candidate += ' ';
    candidate += argv[j];
    if (names_entry(candidate)) {
      best = candidate;
      consumed = j;
      found = true;
    }
  }
  // With no match only the first word is the value. The caller still gets a path, and the code
  // that opens it can report it.
  if (!found) best = argv[i + 1];
  // Callers keep c_str() pointers into these strings, and a reallocation would invalidate them.
  // During the walk the room is already reserved, so this grows the vector only for a caller that
  // did not reserve.
  if (cli.paths.capacity() < static_cast<size_t>(argc)) cli.paths.reserve(static_cast<size_t>(argc));
  cli.paths.push_back(best);
  i = consumed;
  return cli.paths.back().c_str();
}

namespace {

// The options that take the next argument as their value.
constexpr const char* kValueOptions[] = {"--bios",          "--game",         "--disc",     "--debug-port",
                                         "--memcard-dir",   "--renderer",     "--window-title",
                                         "--netplay-query", "--net-slot",     "--net-input-player",
                                         "--net-bind",      "--net-peer",     "--net-delay",
                                         "--net-session-id"};
// The options without a value; --help and the information modes end the
// launch before the walk ("--audit-mod-plugins" takes the folders after it).
constexpr const char* kFlagOptions[] = {"--launcher",    "--no-launcher",           "--headless-opengl",
                                        "--headless",    "--hidden-window",         "--netplay",
                                        "--help",        "-h",                      "--vorlune-runtime-info",
                                        "--vorlune-settings-info", "--audit-mod-plugins"};

// The array comes in by reference, so its length is part of the type and the loop needs no count
// or end marker. The comparison is exact and case-sensitive.
bool listed(const char* a, const auto& options) {
  for (const char* o : options)
    if (std::strcmp(a, o) == 0) return true;
  return false;
}

}  // namespace

const char* launch_usage_text() {
  return "usage: tarnwheel [BIOS] [options]\n"
         "  --bios FILE            BIOS image (the built-in BIOS when none is given)\n"
         "  --disc IMAGE           disc image (.cue, .bin, .img, .iso, .chd)\n"
         "  --game FILE            game configuration (game.toml)\n"
         "  --memcard-dir DIR      folder of the memory cards, game options and reports\n"
         "  --renderer NAME        software or opengl\n"
         "  --window-title TEXT    the window's title\n"
         "  --headless             no window, no sound (software renderer)\n"
         "  --headless-opengl      no window; the OpenGL renderer on a hidden context\n"
         "  --hidden-window        the game window is created hidden, no message boxes\n"
         "  --debug-port PORT      JSON debug server on 127.0.0.1:PORT\n"
         "  --netplay, --net-slot N, --net-input-player N, --net-bind HOST:PORT, --net-peer HOST:PORT,\n"
         "  --net-delay N, --net-session-id N\n"
         "                         netplay options\n"
         "  --vorlune-runtime-info print the build identity and exit\n"
         "  --vorlune-settings-info\n"
         "                         print the settings of vorlune-port.ini and exit\n"
         "  --audit-mod-plugins [FOLDER...]\n"
         "                         check the mod packages' manifests and exit\n"
         "  --help, -h             print this text and exit\n"
         "keys in the window (the host shortcuts rebind in config.ini [KeyMap]):\n"
         "  F1 game settings, F2 display, F5 cheat status, F8 controllers, F9 diagnostics\n"
         "  F6 scanlines, F7 save-state menu, F10 fast forward on/off, F12 screenshot of the next picture\n"
         "  F frame-rate readout, Alt+Return or Ctrl+F fullscreen, Tab fast forward while held,\n"
         "  keypad + and - volume, Ctrl+M capture mark, Ctrl+C reinsert the disc\n"
         "exit status: 0 after a completed run or an information mode, 1 when a file named for the launch\n"
         "(disc, BIOS, game configuration) cannot be used or the window cannot open, 2 for a bad command line\n";
}

// Each argument is compared as a whole, so the order of the branches matters only for the general
// ones at the end. Branches that take a value move i onto it, and the loop's ++i then steps past
// it. Where an option is repeated, the later value replaces the earlier one.
void launch_parse_command_line(int argc, char** argv, LaunchCommandLine& cli, NetplayOptions& netplay) {
  // The stored path texts must not move: one entry per argument at most.
  cli.paths.reserve(static_cast<size_t>(argc > 0 ? argc : 1));
  // Returns void, so "return refuse(...)" both records the message and ends the walk. Whatever
  // earlier arguments set stays set, so the caller has to look at cli.error before using the rest.
  auto refuse = [&cli](std::string text) { cli.error = "tarnwheel: " + std::move(text); };
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    auto is = [&](const char* option) { return std::strcmp(a, option) == 0; };
    // This one check covers every branch below that reads argv[++i] or calls app_cli_take_path. An
    // option that takes a value must therefore also stand in kValueOptions, or its branch could
    // read past the last argument.
    if (listed(a, kValueOptions) && i + 1 >= argc) return refuse(std::string(a) + " needs a value");
    if (is("--bios")) {
      cli.bios = app_cli_take_path(argc, argv, i, cli);
      cli.bios_given = true;
    } else if (is("--game")) {
      cli.game = app_cli_take_path(argc, argv, i, cli);
    } else if (is("--disc")) {
      cli.disc = app_cli_take_path(argc, argv, i, cli);
    } else if (is("--debug-port")) {
      const char* v = argv[++i];
      char* end = nullptr;
      const long port = std::strtol(v, &end, 10);
      // end == v catches a text without a number, and a character left at end catches one such as
      // "80x". A number too large for long comes back as the largest or smallest long, so the
      // range test refuses it too. Port 0 is accepted.
      if (end == v || *end != '\0' || port < 0 || port > 65535)
        return refuse(std::string("--debug-port ") + v + " is not a port (0..65535)");
      cli.debug_port = static_cast<int>(port);
    } else if (is("--memcard-dir")) {
      cli.memcard_dir = app_cli_take_path(argc, argv, i, cli);
    } else if (is("--renderer")) {
      const char* v = argv[++i];
      if (!std::strcmp(v, "software")) cli.renderer = 0;
      else if (!std::strcmp(v, "opengl")) cli.renderer = 1;
      else if (!std::strcmp(v, "vulkan"))
        return refuse("--renderer vulkan: this build has no Vulkan renderer (software or opengl)");
      else
        return refuse(std::string("--renderer ") + v + " is not a renderer (software or opengl)");
    } else if (is("--window-title")) {
      cli.window_title = argv[++i];
    } else if (is("--netplay-query")) {
      // The value is skipped unused. Without this step the walk would take it for the positional
      // BIOS path.
      ++i;
    } else if (is("--headless-opengl")) {
      // Sets the plain headless flag as well, so code that tests only app_headless treats both
      // modes alike.
      app_headless = true;
      app_hidden_gl = true;
    } else if (is("--headless")) {
      app_headless = true;
    } else if (is("--hidden-window")) {
      app_hidden_window = true;
    } else if (is("--netplay")) {
      netplay.enabled = 1;
    } else if (is("--net-slot")) {
      // Each of the --net- options below turns netplay on by itself, so --netplay is not needed
      // beside them.
      netplay.enabled = 1;
      netplay.slot = std::atoi(argv[++i]);
    } else if (is("--net-input-player")) {
      netplay.enabled = 1;
      netplay.input_player = std::atoi(argv[++i]);
    } else if (is("--net-bind")) {
      netplay.enabled = 1;
      copy_address(netplay.bind, argv[++i]);
    } else if (is("--net-peer")) {
      netplay.enabled = 1;
      copy_address(netplay.peer, argv[++i]);
    } else if (is("--net-delay")) {
      netplay.enabled = 1;
      netplay.delay = std::atoi(argv[++i]);
    } else if (is("--net-session-id")) {
      netplay.enabled = 1;
      netplay.session_id = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (listed(a, kFlagOptions)) {
      // --launcher and --no-launcher: accepted, no effect.
    } else if (a[0] == '-') {
      // Comes after the flag list, so "-h" and the other known flags never get here. A lone "-" is
      // refused as well.
      return refuse(std::string("unknown option ") + a);
    } else if (!cli.bios_given) {
      // The first positional argument is taken as it stands, without joining the words after it.
      // bios_given is shared with --bios, so a positional path after --bios falls through to the
      // notice below, while a later --bios replaces a positional one.
      cli.paths.push_back(a);
      cli.bios = cli.paths.back().c_str();
      cli.bios_given = true;
    } else {
      std::fprintf(stderr, "tarnwheel: ignoring unexpected positional argument after BIOS selection: %s\n", a);
    }
  }
}

int launch_settings_info(std::FILE* out) {
  // Which file the keys come from, so that an empty listing says why.
  std::error_code ec;
  // The error code keeps this from throwing; a path that cannot be examined is reported as
  // missing. The listing below prints the values already held in memory and does not read the file
  // again.
  const bool exists = std::filesystem::is_regular_file(app_port_ini.path, ec);
  if (exists)
    std::fprintf(out, "# %s: %zu setting(s)\n", app_port_ini.path.string().c_str(), app_port_ini.values.size());
  else
    std::fprintf(out, "# %s: no such file (the defaults and the environment apply)\n",
                 app_port_ini.path.string().c_str());
  for (const auto& [key, value] : app_port_ini.values) std::fprintf(out, "%s=%s\n", key.c_str(), value.c_str());
  // Read straight from the environment, not from the INI values. A variable set to an empty text
  // prints nothing after the "=", which keeps it apart from "(unset)".
  const char* fill = std::getenv("PS1_VORLUNE_FILL_SCREEN");
  std::fprintf(out, "effective_fill=%s\n", fill ? fill : "(unset)");
  std::fflush(out);
  return 0;
}

// Compares the ids the manifests in the folders declare with the ids registered at run time, and
// prints each problem before the verdict. The exit status follows that verdict: 0 for PASS, 1 for
// FAIL.
int launch_audit_mod_plugins(int argc, char** argv, int i, std::FILE* out) {
  std::vector<std::string> folders;
  for (int j = i + 1; j < argc && !begins_with_dashes(argv[j]); ++j) folders.push_back(argv[j]);
  const ModPluginAudit audit = mod_registry_audit_manifests(folders);
  const std::vector<std::string> registered = TarnwheelV4::mod_registry_runtime_ids();
  std::fprintf(out, "mod plugin audit: %zu manifest(s), %zu declared id(s), %zu registered id(s)\n",
               static_cast<size_t>(audit.manifests), audit.declared.size(), registered.size());
  for (const std::string& e : audit.errors) std::fprintf(out, "  manifest error: %s\n", e.c_str());
  for (const std::string& id : audit.undeclared) std::fprintf(out, "  UNDECLARED (can never run): %s\n", id.c_str());
  // Naming no folder fails, since then no manifest was asked for. The counts printed above do not
  // enter into the verdict.
  const bool pass = !folders.empty() && audit.errors.empty() && audit.undeclared.empty();
  std::fprintf(out, "mod plugin audit: %s\n", pass ? "PASS" : "FAIL");
  std::fflush(out);
  return pass ? 0 : 1;
}
