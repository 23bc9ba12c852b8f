// Which disc image the game boots from, settled once at launch: the --disc
// argument wins outright; otherwise the configured path, then the path
// remembered in "disc.cfg" beside the executable, are tried silently, and
// only then is the player asked. Also the launch dialogs shared with the BIOS
// choice (message lines and boxes, the file request), the remembered-selection
// files, the per-disc tables of a multi-disc game and the boot image a mod may
// substitute.
//
// The file request asks the desktop's chooser (the XDG desktop portal, else
// zenity or kdialog); where none can be shown, the player is told which
// command-line option or file gives the path, and the request counts as
// cancelled.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/frame/host_frame.h"
#include "app/launch/launch.h"
#include "platform/sdl/sdl_host.h"
#include "cdrom/disc_inspect.h"

struct GameConfig;

// The netplay disc rules a disc is checked against.
using DiscNetplayRules = DiscNetplayRequirements;

// ---- Launch dialogs -------------------------------------------------------------
// Boxes may be shown only when neither app_headless nor app_hidden_window is set.
bool launch_dialogs_allowed();
// Writes "<title>: <body>\n" to stderr, then shows a box of that kind (no
// parent window) when dialogs are allowed.
void launch_report_dialog(HostMessageKind kind, const std::string& title, const std::string& body);

// The file request. filter is a list of description/pattern pairs, each
// ending in a NUL, the list ending in a second NUL; option names the
// command-line option that gives the path ("--disc" or "--bios"). True with
// the chosen file in out when the player chose one; false (out untouched)
// when cancelled or not allowed.
bool launch_open_file_dialog(const std::string& title, const char* filter, std::filesystem::path& out,
                             const char* option);
// A picker that answers file requests while set (tests script the player's
// choices with it); null restores the desktop's chooser.
using LaunchFilePicker = std::function<bool(const std::string& title, std::filesystem::path& out)>;
void launch_set_file_picker(LaunchFilePicker picker);

// ---- Remembered selections ("disc.cfg", "bios.cfg" beside the executable) --------
// The first line, as a path joined onto the executable's folder (an absolute
// line stays as it is); empty when the file is missing, unreadable or its
// first line is empty. CR and LF line ends are both accepted.
std::filesystem::path launch_read_remembered(const char* argv0, const char* file_name);
// Stores path, relative to the executable's folder when it lies inside it,
// with "/" separators, as one line. The file is replaced atomically; a
// failure is silent.
void launch_write_remembered(const char* argv0, const char* file_name, const std::filesystem::path& path);

// ---- Per-disc tables and rules ----------------------------------------------------
// The key of a disc image in the per-disc tables: its file stem, upper-cased.
std::string launch_disc_key(const std::filesystem::path& path);
// Fills the per-disc expected-ID and TOC-fingerprint tables from the game
// configuration's disc list and the lists parallel to it (an empty entry, or
// one past the list's end, is left out), and sets the game's default rules.
void launch_set_disc_tables(const std::vector<std::filesystem::path>& discs, const std::vector<std::string>& ids,
                            const std::vector<std::string>& fingerprints, const DiscNetplayRules& game_rules);
// The same from the game configuration: its disc list with the serials and
// TOC fingerprints listed beside it, and its netplay disc rules.
void launch_set_disc_tables_from_config(const GameConfig& config);
// The game ID when no per-disc IDs are listed; otherwise the listed ID of
// this image, empty when it is not listed.
std::string launch_expected_disc_id(const std::filesystem::path& path, const std::string& game_id);
// The game's rules, with the listed TOC fingerprint of this image when there is one.
DiscNetplayRules launch_disc_netplay_rules(const std::filesystem::path& path);

// ---- The choice -------------------------------------------------------------------------
// True when the image can be used (it mounted); warns about a missing header
// or game ID ("Disc Image Warning") and reports an image that does not mount
// ("Disc Image Not Found").
bool launch_verify_disc(const std::filesystem::path& path, const std::string& game_id);
// disc_arg: the --disc text, null when the option was absent. have_game_config:
// a game configuration was named or found. configured: the disc path settled
// from the settings and the game configuration. Returns the image to use,
// empty for none. When have_game_config is set and the result is empty the
// caller ends the launch ("tarnwheel: no disc image selected; exiting.").
std::filesystem::path launch_choose_disc(const char* disc_arg, bool have_game_config,
                                         const std::filesystem::path& configured, const std::string& game_id,
                                         const std::string& game_title, const char* argv0);
// The image to mount at boot: a mod's derived disc when one exists (said on
// stdout), else the stock path.
std::filesystem::path launch_boot_disc_path(const std::filesystem::path& stock);
