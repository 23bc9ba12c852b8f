// The program's launch: app_main turns the command line, the port INI,
// game.toml, settings.toml, the mod selection and the player's BIOS and disc
// into a configured console, opens the devices, builds the CPU context and
// hands control to the guest run, which returns only when the run ends.
// Every frame is driven from inside the guest run by the VBlank callback.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/ini_file.h"
#include "psx_runtime.h"
#include "state/netplay_options.h"

struct PsxBiosDescriptor;

// Process-wide launch flags. No dialog is shown while app_headless or
// app_hidden_window is set; dialog texts always go to stderr first.
extern bool app_headless;       // --headless, --headless-opengl, PSX_HEADLESS
extern bool app_hidden_gl;      // --headless-opengl
extern bool app_hidden_window;  // --hidden-window
// BIOS loads performed by app_main in this process (above 0: a rematch).
extern unsigned app_launch_count;
// The port INI ("vorlune-port.ini" beside the executable), loaded by the
// launch before anything reads the environment: the configuration's one
// port_ini object under the application's name.
inline IniFile& app_port_ini = port_ini;
// The game configuration path of this launch ("" when none), for the debug
// accessors.
extern std::string app_game_config_path;

// What the command line sets. Path values live in `paths`, one entry per
// argument at most, so the texts stay put for the whole launch.
struct LaunchCommandLine {
  std::vector<std::string> paths;
  const char* bios = nullptr;
  bool bios_given = false;
  const char* game = nullptr;
  const char* disc = nullptr;
  const char* memcard_dir = nullptr;
  const char* window_title = nullptr;
  int renderer = -1;  // -1 none, 0 software, 1 OpenGL, 2 Vulkan
  int debug_port = -1;  // --debug-port: -1 none, else 0..65535 (0: the default port)
  // The first argument refused (an unknown option, a value option without
  // its value, a value that is not one of the option's), as one line for
  // stderr; empty when the command line is good.
  std::string error;
};

// The launch state app_main owns for one call; the launch steps read and
// fill it.
struct LaunchState {
  int argc = 0;
  char** argv = nullptr;
  std::filesystem::path exe_dir;
  LaunchCommandLine cli;
  NetplayOptions netplay{};
  std::filesystem::path disc_path;  // chosen image (empty: no disc)
  std::filesystem::path boot_disc_path;
  std::filesystem::path bios_path;
  PsxCpuContext ctx{};
};

// The program's main function: 0 after a completed run or an information
// mode, 1 on every refusal, 2 for a bad command line, the audit's own result for
// --audit-mod-plugins.
int app_main(int argc, char** argv);

// The folder app_main treats as the executable's (vorlune-port.ini,
// settings.toml, game.toml, config.ini, mods): the running executable's
// folder unless set here (tests, embedders); empty restores that.
void app_set_exe_dir(const std::filesystem::path& folder);

// Prints "title: text" on stderr and, unless headless or hidden, shows a
// warning message box.
void app_error_dialog(const char* title, const char* text);
// A switch variable: set, non-empty and not beginning with "0".
bool app_env_switch(const char* name);
// The variable parsed as an unsigned number with base prefix rules, or def
// when unset or empty.
unsigned app_getenv_uint(const char* name, unsigned def);

// The build's identity texts (64 lower-case hex digits each) and the text
// naming the build they digest.
const char* app_build_identity(void);
const char* app_execution_identity(void);
const char* app_build_name(void);

// After a slot load: the frame loop's reset, the restaged VRAM pushed into
// the GL surfaces and the presenter's state forgotten.
void launch_after_state_load(void);
// After a self-check restore: the frame loop's post-load present state,
// the restaged VRAM and the presenter's state forgotten.
void launch_after_selfcheck_restore(void);

// The save-state folder of a BIOS: "openbios" for the shipped image,
// "scph1001" for any other (a player's image, built or interpreted).
const char* launch_savestate_bios_folder(const PsxBiosDescriptor* d);

// Zeroes the context and sets it up at the reset vector with the six bus
// callbacks and the resolved BIOS HLE options.
void launch_build_cpu_context(LaunchState& st);
