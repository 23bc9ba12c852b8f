/*
 * Settles on a disc image by running candidate paths through one check until one is accepted or
 * the player gives up. Each candidate is turned into its mount path and handed to
 * launch_verify_disc, which inspects the header, mounts the image as the drive would and reports
 * what is wrong. The expected game ID comes from process-wide tables, so these must be filled
 * before the choice is made; they outlive a launch, which is why app_main empties them at the
 * start of the next. A path picked in the dialog is written to disc.cfg, which a later launch
 * tries before asking again.
 */
#include "app/launch/disc_choice.h"

#include "mods/mod_launch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "cdrom/disc_choice.h"
#include "cdrom/disc_image.h"
#include "config/game_config.h"
#include "config/settings_writer.h"
#include "platform/atomic_file.h"
#include "platform/file_chooser.h"
#include "util/paths.h"

namespace fs = std::filesystem;

namespace {

// A remembered line longer than any usable path is cut here (and then names
// nothing that exists).
constexpr size_t kRememberedLineMax = 8192;

// Both maps are keyed by launch_disc_key, so folder, extension and letter case play no part in a
// lookup: "a/Game.cue" and "b/GAME.bin" share the key "GAME", and the one listed later overwrites
// the earlier.
struct DiscTables {
  std::unordered_map<std::string, std::string> ids;           // disc key -> expected game ID
  std::unordered_map<std::string, std::string> fingerprints;  // disc key -> required TOC fingerprint
  DiscNetplayRules game_rules;
};

// Built on first use and kept for the life of the process, so a rematch sees the old entries until
// launch_set_disc_tables replaces them.
DiscTables& tables() {
  static DiscTables t;
  return t;
}

// An empty function means that the desktop's chooser answers.
LaunchFilePicker& picker() {
  static LaunchFilePicker p;
  return p;
}

// True for a folder or device as well as a file. The error_code overload keeps a failed query from
// throwing; the types not_found and none both count as absent.
bool exists_any(const fs::path& p) {
  if (p.empty()) return false;
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  return st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

// The cast to unsigned char matters: toupper is undefined for negative values, which bytes of
// UTF-8 names have where char is signed.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Where the player can give the path instead of a file dialog.
const char* path_sources(std::string_view option) {
  // Whatever is not "--bios", the empty option included, gets the disc wording.
  if (option == "--bios")
    return "or set path in the [bios] table of settings.toml, or write the path as the first line of bios.cfg "
           "beside the executable";
  return "or set it in game.toml, or write the path as the first line of disc.cfg beside the executable";
}

}  // namespace

// ---- Launch dialogs -------------------------------------------------------------------

bool launch_dialogs_allowed() { return !app_headless && !app_hidden_window; }

void launch_report_dialog(HostMessageKind kind, const std::string& title, const std::string& body) {
  // The text goes out and is flushed before the box opens, since the box holds the launch until it
  // is dismissed.
  std::fprintf(stderr, "%s: %s\n", title.c_str(), body.c_str());
  std::fflush(stderr);
  if (!launch_dialogs_allowed()) return;
  HostMessageBox box;
  box.kind = kind;
  box.title = title.c_str();
  box.text = body.c_str();
  sdl_host_message_box(box);
}

bool launch_open_file_dialog(const std::string& title, const char* filter, fs::path& out, const char* option) {
  // A null option becomes an empty string, because both the %s below and the string concatenation
  // at the end need a real pointer.
  const char* opt = option ? option : "";
  if (!launch_dialogs_allowed()) {
    std::fprintf(stderr,
                 "tarnwheel: headless \xE2\x80\x94 cannot prompt for '%s'.\n"
                 "  Supply it on the command line:  %s <path>   (or set it in game.toml).\n",
                 title.c_str(), opt);
    std::fflush(stderr);
    return false;
  }
  // Asked only after the headless check, so a scripted picker gives no answer when dialogs are not
  // allowed. A picker that returns true with an empty path counts as a cancel.
  if (picker()) {
    fs::path chosen;
    if (!picker()(title, chosen) || chosen.empty()) return false;
    out = chosen;
    return true;
  }
  // The desktop's chooser: the portal, else zenity or kdialog.
  FileChooserRequest request;
  request.title = title;
  request.filters = file_chooser_filters(filter);
  std::string chosen;
  // A cancel ends quietly, while a missing chooser leaves the switch and tells the player where
  // else the path can be given.
  switch (file_chooser_open(request, &chosen)) {
    case FileChooserAnswer::kChosen:
      out = chosen;
      return true;
    case FileChooserAnswer::kCancelled: return false;
    case FileChooserAnswer::kUnavailable: break;
  }
  launch_report_dialog(HostMessageKind::kInformation, title,
                       std::string("No file chooser is available here (no desktop portal, zenity or kdialog). "
                                   "Supply the file on the command line:  ") +
                           opt + " <path>   (" + path_sources(opt) + ").");
  return false;
}

void launch_set_file_picker(LaunchFilePicker p) { picker() = std::move(p); }

// ---- Remembered selections --------------------------------------------------------------

fs::path launch_read_remembered(const char* argv0, const char* file_name) {
  const fs::path file = path_exe_dir_join(argv0, file_name ? file_name : "");
  // A regular file only: a pipe or device named like it would block or never end.
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return {};
  std::string line;
  // Stops at the first LF, at end of file or at the length cap, so later lines are ignored.
  // "games/a.cue\r\n" arrives here as "games/a.cue\r", and the loop below trims the CR.
  for (int c; line.size() < kRememberedLineMax && (c = std::fgetc(f)) != EOF && c != '\n';)
    line.push_back(static_cast<char>(c));
  std::fclose(f);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.empty()) return {};
  return path_from_exe_dir(argv0, line);
}

void launch_write_remembered(const char* argv0, const char* file_name, const fs::path& path) {
  const fs::path file = path_exe_dir_join(argv0, file_name ? file_name : "");
  // A path the player picked relative to the working folder would be read
  // back relative to the executable's: store where it really is.
  std::error_code ec;
  fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  // ec can only be set by fs::absolute; if that fails the path is stored as it was given.
  if (ec) absolute = path;
  std::string text = config_path_relative_to(absolute, path_exe_dir(argv0)).string();
  for (char& c : text)
    if (c == '\\') c = '/';
  text += '\n';
  atomic_write_file(file, text.data(), text.size());
}

// ---- Per-disc tables and rules -------------------------------------------------------------

std::string launch_disc_key(const fs::path& path) { return upper(path.filename().stem().string()); }

void launch_set_disc_tables(const std::vector<fs::path>& discs, const std::vector<std::string>& ids,
                            const std::vector<std::string>& fingerprints, const DiscNetplayRules& game_rules) {
  DiscTables& t = tables();
  t.ids.clear();
  t.fingerprints.clear();
  // The disc list drives the loop and the other lists may be shorter: with three discs and two
  // IDs, the third gets no entry.
  for (size_t i = 0; i < discs.size(); ++i) {
    const std::string key = launch_disc_key(discs[i]);
    if (i < ids.size() && !ids[i].empty()) t.ids[key] = ids[i];
    if (i < fingerprints.size() && !fingerprints[i].empty()) t.fingerprints[key] = fingerprints[i];
  }
  t.game_rules = game_rules;
}

void launch_set_disc_tables_from_config(const GameConfig& config) {
  DiscNetplayRules rules;
  rules.require_cue = config.require_cue;
  rules.required_tracks = static_cast<int32_t>(config.required_tracks);
  rules.has_required_leadout_lba = config.has_required_leadout_lba;
  rules.required_leadout_lba = config.required_leadout_lba;
  rules.required_disc_fp = config.required_disc_fp;
  launch_set_disc_tables(config.disc_paths, config.disc_serials, config.required_disc_fps, rules);
}

std::string launch_expected_disc_id(const fs::path& path, const std::string& game_id) {
  const DiscTables& t = tables();
  // An empty table and a missing entry differ. With no IDs listed the game ID is expected of the
  // disc; once one is listed, an unlisted disc yields an empty ID, which launch_verify_disc takes
  // as "accept whatever is there".
  if (t.ids.empty()) return game_id;
  const auto it = t.ids.find(launch_disc_key(path));
  return it == t.ids.end() ? std::string() : it->second;
}

DiscNetplayRules launch_disc_netplay_rules(const fs::path& path) {
  const DiscTables& t = tables();
  // Works on a copy, so the override below does not leak into the game's defaults. A disc without
  // a listed fingerprint keeps the game-wide one.
  DiscNetplayRules rules = t.game_rules;
  if (!t.fingerprints.empty()) {
    const auto it = t.fingerprints.find(launch_disc_key(path));
    if (it != t.fingerprints.end()) rules.required_disc_fp = it->second;
  }
  return rules;
}

// ---- The choice -------------------------------------------------------------------------------

namespace {

// What the drive makes of the image: whether it mounts, why not, and whether
// it holds a data track (an image of audio tracks alone plays as an audio CD).
struct DriveView {
  bool mounted = false;
  bool data_track = false;
  std::string error;
};

DriveView drive_view(const fs::path& path) {
  DriveView v;
  DiscImage image;
  v.mounted = image.open(path_disc_mount_path(path).string());
  v.error = image.last_error();
  // Track numbers start at 1, and the max makes the loop query track 1 even when the image reports
  // a count of zero. An image that did not mount is not queried and keeps data_track false.
  for (int t = 1; v.mounted && t <= std::max(image.track_count(), 1); ++t)
    if (!image.track_is_audio(t)) v.data_track = true;
  return v;
}

bool is_cue(const fs::path& path) {
  std::string ext = path.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".cue";
}

}  // namespace

// There are four outcomes: an image that does not open or mount is refused; one with a file system
// and an acceptable ID passes silently; one with a data track but no file system is refused; the
// rest pass with a warning.
bool launch_verify_disc(const fs::path& path, const std::string& game_id) {
  const std::string expected = launch_expected_disc_id(path, game_id);
  const DiscInspection r = disc_inspect(path.string(), expected, 0, false, false, nullptr);
  const bool id_ok = expected.empty() || r.serial_matches;
  std::string message = r.message;
  // Fills in a reason only where the inspection gave none, so the warning box below does not open
  // with a blank line.
  if (r.image_opened && r.iso_found && !id_ok && message.empty())
    message = "The disc header is readable, but it does not contain the expected game ID " + upper(expected) +
              " in the early disc metadata.";
  const std::string selected = "\n\nSelected path:\n" + path.string();
  // A data file that opens is not enough: the drive must mount the image
  // (every FILE line of a cue sheet), or the game boots with an empty drive.
  const DriveView drive = r.image_opened ? drive_view(path) : DriveView{};
  if (!r.image_opened || !drive.mounted) {
    std::string body = r.image_opened ? (drive.error.empty() ? std::string("Could not mount the disc image for TOC "
                                                                           "inspection (missing track FILE or "
                                                                           "unreadable cue).")
                                                             : drive.error)
                                      : message;
    body += selected;
    if (r.image_opened && is_cue(path))
      body += "\n\nIf this is a .cue, check that every FILE line it names exists next to it; selecting the .bin "
              "directly also works.";
    launch_report_dialog(HostMessageKind::kWarning, "Disc Image Not Found", body);
    return false;
  }
  if (r.iso_found && id_ok) return true;
  // No file system where a PlayStation disc has one, on an image with a data
  // track: nothing the console could boot.
  if (!r.iso_found && drive.data_track) {
    launch_report_dialog(HostMessageKind::kWarning, "Disc Image Not Usable",
                         message + selected +
                             "\n\nThis is not a PlayStation disc image, or it is damaged: the console cannot boot "
                             "from it.");
    return false;
  }
  // Two cases get here: a file system with the wrong game ID, and an image without a data track,
  // such as an audio CD. Both mount, so the player is warned and the launch goes on.
  launch_report_dialog(
      HostMessageKind::kWarning, "Disc Image Warning",
      message + "\n\nThis may be the wrong game or a corrupt image. The runtime will try to run it anyway.");
  return true;
}

// An empty result can mean a refused argument, a BIOS-only boot or a cancelled request; the caller
// tells them apart from its own inputs. An empty but present argument ("--disc" with "") skips
// both early returns and goes through the later steps, down to asking the player.
fs::path launch_choose_disc(const char* disc_arg, bool have_game_config, const fs::path& configured,
                            const std::string& game_id, const std::string& game_title, const char* argv0) {
  // 1. The command line wins outright: no fallback, nothing remembered.
  if (disc_arg && *disc_arg) {
    const fs::path candidate = path_disc_mount_path(disc_arg);
    return launch_verify_disc(candidate, game_id) ? candidate : fs::path();
  }
  // 2. Nothing asks for a disc: a BIOS-only boot.
  if (!disc_arg && !have_game_config && configured.empty()) return {};

  // 3. The configured path, looked up beside the executable when relative.
  if (!configured.empty()) {
    fs::path p = configured;
    if (!p.is_absolute()) {
      const fs::path found = path_resolve_config(p, argv0);
      // When the lookup finds nothing the relative path is kept, and the check below then resolves
      // it against the working folder.
      if (!found.empty()) p = found;
    }
    const fs::path candidate = path_disc_mount_path(p);
    // Existence is tested first so that a missing file falls through without a "Disc Image Not
    // Found" box; a file that exists but fails still raises one.
    if (exists_any(candidate) && launch_verify_disc(candidate, game_id)) return candidate;
  }

  // 4. The remembered path.
  const fs::path remembered = launch_read_remembered(argv0, "disc.cfg");
  if (!remembered.empty()) {
    const fs::path candidate = path_disc_mount_path(remembered);
    if (exists_any(candidate) && launch_verify_disc(candidate, game_id)) return candidate;
  }

  // 5. Ask the player until an image mounts or the request is cancelled.
  const std::string title = "Select " + game_title + " disc image (.cue / .bin / .img / .iso / .car / .chd)";
  // Must stay a char array: a std::string built from it would end at the first NUL. The last
  // written \0 and the literal's own terminator form the double NUL that closes the list.
  static const char kFilter[] =
      "PS1 Disc Images (*.cue;*.bin;*.img;*.iso;*.car;*.chd)\0*.cue;*.bin;*.img;*.iso;*.car;*.chd\0"
      "All Files (*.*)\0*.*\0";
  for (;;) {
    fs::path picked;
    // Also false when dialogs are not allowed, so a headless launch leaves the loop at once.
    if (!launch_open_file_dialog(title, kFilter, picked, "--disc")) return {};
    const fs::path candidate = path_disc_mount_path(picked);
    if (!launch_verify_disc(candidate, game_id)) continue;
    // Reached only by an image that passed the check, so a refused pick does not replace the
    // remembered one.
    launch_write_remembered(argv0, "disc.cfg", candidate);
    return candidate;
  }
}

// The stock path is left as it was; app_main keeps it in disc_path and the result in
// boot_disc_path, after the mod selection has been applied.
fs::path launch_boot_disc_path(const fs::path& stock) {
  const std::string& override_path = mod_boot_image_override();
  if (override_path.empty()) return stock;
  std::printf("tarnwheel: stock disc remains %s; mounting private mod cache %s\n", stock.c_str(),
              override_path.c_str());
  std::fflush(stdout);
  return fs::path(override_path);
}
