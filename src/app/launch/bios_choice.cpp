/*
 * Decides which BIOS image a launch uses and activates the backend that runs it.
 * launch_choose_bios considers a path named for the launch, then the one remembered in bios.cfg,
 * then the shipped image or a file the player picks. launch_match_bios_file compares size and
 * CRC-32 with the linked backends, and launch_verify_bios can have a backend built for a known
 * image when the toolchain is ready. An empty path means no BIOS was settled. The toolchain checks
 * depend on g_exe_dir_text, which launch_choose_bios sets first. The last part finds files by a
 * loose name key.
 */
#include "app/launch/bios_choice.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <system_error>
#include <vector>

#include "app/launch/disc_choice.h"
#include "app/frame/host_frame.h"
#include "app/launch/launch.h"
#include "platform/sdl/sdl_host.h"
#include "core/bios_module.h"
#include "gpu/gpu.h"
#include "util/crc32.h"
#include "util/paths.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsualBiosName = "SCPH1001.BIN";
// A file larger than this is refused unread (a BIOS is 512 KiB): its CRC-32
// would take long and tell the player nothing.
constexpr int64_t kCrcReadLimit = int64_t(64) << 20;

// The executable's folder as text, set by the choice and read by the
// verification and the accepted text; empty counts as absent.
std::string g_exe_dir_text;

// Folders and devices count as existing too, so callers test for those separately. A path that may
// not be examined has the type unknown and also counts; a dangling link does not.
bool exists_any(const fs::path& p) {
  if (p.empty()) return false;
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  return st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// False until launch_choose_bios has stored the executable's folder, and again after
// launch_bios_choice_init.
bool toolchain_ready() { return !g_exe_dir_text.empty() && psx_bios_toolchain_ready(g_exe_dir_text.c_str()); }

bool any_backend_of_size(int64_t size) {
  for (uint32_t i = 0; i < psx_bios_backend_count(); ++i) {
    const PsxBiosBackend* b = psx_bios_backend_at(i);
    if (b && b->descriptor && static_cast<int64_t>(b->descriptor->size) == size) return true;
  }
  return false;
}

// Size and CRC-32 must both agree. Null means that no linked backend was made for this image.
const PsxBiosBackend* backend_for(uint32_t crc, int64_t size) {
  for (uint32_t i = 0; i < psx_bios_backend_count(); ++i) {
    const PsxBiosBackend* b = psx_bios_backend_at(i);
    if (b && b->descriptor && static_cast<int64_t>(b->descriptor->size) == size && b->descriptor->crc32 == crc)
      return b;
  }
  return nullptr;
}

void report_mismatch(int64_t size, uint32_t crc) {
  char what[128];
  const unsigned long long bytes = static_cast<unsigned long long>(size > 0 ? size : 0);
  // Above the limit the file was never read, so there is no CRC-32 to show.
  if (size > kCrcReadLimit)
    std::snprintf(what, sizeof what, "The file holds %llu bytes, far more than a BIOS.", bytes);
  else
    std::snprintf(what, sizeof what, "The file holds %llu bytes; its CRC-32 is %08X.", bytes, crc);
  char body[768];
  std::snprintf(body, sizeof body,
                "This file is not a PlayStation BIOS that this program can run.\n\n%s\n\n"
                "Expected: a BIOS image of exactly 512 KB (524288 bytes) that is one of these: %s.\n\n"
                "Start without --bios (and without a BIOS in settings.toml or bios.cfg) to use the built-in "
                "BIOS instead.",
                what, launch_accepted_bios_text().c_str());
  launch_report_dialog(HostMessageKind::kWarning, "BIOS Mismatch", body);
}

// The shipped image beside the executable, when it is there and matches.
fs::path shipped_image(const PsxBiosBackend* shipped, const char* argv0) {
  const fs::path path = path_locate_user_file(kLaunchShippedBiosPath, argv0);
  // Activation stands last in the chain, so it happens only for a file that is present and matches
  // the shipped backend. The caller must pass a non-null backend, as its fields are used in the
  // dialog below.
  if (!path.empty() && exists_any(path) && launch_match_bios_file(path) == shipped &&
      psx_bios_backend_activate(shipped))
    return path;
  launch_report_dialog(HostMessageKind::kWarning, "Bundled BIOS Missing",
                       std::string("This build ships its own BIOS (") + shipped->descriptor->image_id +
                           "), but the bundled image is missing or does not match.\n\nExpected next to the "
                           "executable:\n" +
                           kLaunchShippedBiosPath + "\n\nReinstall or rebuild.");
  return {};
}

// Introduces the request once, then asks until a file is accepted or the
// request is cancelled.
fs::path ask_player(const char* argv0, const std::string& game_title) {
  const std::string accepted = launch_accepted_bios_text();
  launch_report_dialog(HostMessageKind::kInformation, game_title + " \xE2\x80\x94 PlayStation BIOS needed",
                       game_title +
                           " requires a PlayStation BIOS.\n\nStep 1 of 2 \xE2\x80\x94 PlayStation BIOS\n\nIn the next "
                           "window, select your PlayStation BIOS dump. This build requires the exact image it was "
                           "compiled from: " +
                           accepted + ". Usually named " + kUsualBiosName +
                           " and exactly 512 KB. Dump from your own console or otherwise legally obtain it.\n\n"
                           "(This is NOT the game disc \xE2\x80\x94 that is asked for next.)");
  const std::string title = game_title + " \xE2\x80\x94 Step 1 of 2: select PlayStation BIOS (" + accepted + ")";
  // Label and pattern pairs are separated by NUL characters. The explicit final one and the
  // literal's own terminator together form the double NUL that ends the list.
  static const char kFilter[] = "PlayStation BIOS (*.bin)\0*.bin\0All Files (*.*)\0*.*\0";
  for (;;) {
    fs::path picked;
    if (!launch_open_file_dialog(title, kFilter, picked, "--bios")) return {};
    // launch_verify_bios has already told the player why a file was refused, so the dialog just
    // opens again. The path is remembered only after it was accepted, which keeps refused files
    // out of bios.cfg.
    if (!launch_verify_bios(picked)) continue;
    launch_write_remembered(argv0, "bios.cfg", picked);
    return picked;
  }
}

}  // namespace

fs::path launch_choose_bios(const char* argv0, bool openbios, const char* bios_arg, const std::string& game_title) {
  // This has to come before the first toolchain_ready call, which reads the text.
  g_exe_dir_text = path_exe_dir(argv0).string();
  const PsxBiosBackend* shipped = psx_bios_backend_bundled();
  // True when only built-in images can run: no backend for a user's BIOS is linked and none can be
  // built.
  const bool no_user_bios = psx_bios_backend_have_user() ? false : !toolchain_ready();

  // With no backend at all no image could match, so the launch stops here before asking for a
  // file.
  if (psx_bios_backend_count() == 0) {
    launch_report_dialog(
        HostMessageKind::kWarning, "Setup host \xE2\x80\x94 finish Generate & rebuild",
        "This executable is the first-run setup host (no game/BIOS code linked).\n\nUse Generate & rebuild in the "
        "launcher. After that succeeds, open this same shortcut again \xE2\x80\x94 it starts the game from "
        "build-release/ (where bios/, mods/, and settings live).\n\nOr run build-release/<game>.exe directly.");
    return {};
  }

  const bool prefer_shipped = openbios && shipped;
  // A BIOS the player named (--bios, the positional argument, settings.toml)
  // is used or the launch ends with the reason: never a silent fall back to
  // the built-in one.
  if (bios_arg && *bios_arg) {
    // The named path may be found under a similar name or in another folder; the dialogs below
    // then tell a missing file from a folder or special file.
    const fs::path named = launch_locate_bios_file(bios_arg, argv0);
    if (!exists_any(named)) {
      launch_report_dialog(HostMessageKind::kWarning, "BIOS Not Found",
                           std::string("The BIOS file named for this launch does not exist.\n\nSelected path:\n") +
                               bios_arg);
      return {};
    }
    std::error_code ec;
    if (!fs::is_regular_file(named, ec)) {
      launch_report_dialog(HostMessageKind::kWarning, "BIOS Mismatch",
                           std::string("That BIOS is not a file (") + (is_folder(named) ? "a folder" : "a special file") +
                               ").\n\nSelected path:\n" + named.string());
      return {};
    }
    return launch_verify_bios(named) ? named : fs::path();
  }
  fs::path candidate;
  // bios.cfg is skipped only when the shipped BIOS is preferred and no user image could run. A
  // remembered file that has gone is ignored, as if nothing had been remembered.
  if (!(prefer_shipped && no_user_bios)) {
    const fs::path remembered = launch_read_remembered(argv0, "bios.cfg");
    if (!remembered.empty() && exists_any(remembered)) candidate = remembered;
  }

  if (!candidate.empty() && exists_any(candidate)) {
    if (launch_verify_bios(candidate)) return candidate;
    // A refused bios.cfg does not lead to the request.
    return prefer_shipped ? shipped_image(shipped, argv0) : fs::path();
  }
  if (prefer_shipped) return shipped_image(shipped, argv0);
  return ask_player(argv0, game_title);
}

// Accepts a file by activating its backend, so success changes which BIOS runs. An image without a
// linked backend gets a second chance through the toolchain if its CRC-32 and size belong to a
// known profile; otherwise the mismatch dialog appears.
bool launch_verify_bios(const fs::path& path) {
  uint32_t crc = 0;
  int64_t size = 0;
  // crc and size are filled in even when no backend matches, and the profile lookup and the
  // mismatch dialog rely on them.
  if (const PsxBiosBackend* backend = launch_match_bios_file(path, &crc, &size))
    return psx_bios_backend_activate(backend) != 0;

  if (toolchain_ready()) {
    if (const char* profile = psx_bios_profile_name(crc, static_cast<uint32_t>(size))) {
      // The cache check only decides whether to announce the wait; the setup call below runs in
      // both cases.
      if (!psx_bios_module_cached(path.c_str(), g_exe_dir_text.c_str()))
        launch_report_dialog(HostMessageKind::kInformation, "Preparing your BIOS",
                             std::string(profile) +
                                 " is not part of this build, so it will be compiled from your own image now. This "
                                 "happens once and can take a minute; the game starts when it finishes.");
      char err[256] = {};
      if (const PsxBiosBackend* backend =
              psx_bios_backend_setup(path.c_str(), g_exe_dir_text.c_str(), 1, err, sizeof err))
        return psx_bios_backend_activate(backend) != 0;
      launch_report_dialog(HostMessageKind::kWarning, "BIOS Not Prepared",
                           std::string("Could not build a backend for this BIOS: ") + err +
                               "\n\nSee the log beside the executable. Clear the BIOS field to play on the bundled "
                               "OpenBIOS.");
      return false;
    }
  }
  report_mismatch(size, crc);
  return false;
}

// Returns the backend for the file's contents or null. size is set on every path: 0 for anything
// but a regular file, the stat size when the file is not read, and the bytes counted once it was.
// crc is written only after a complete read, so the caller must initialise it.
const PsxBiosBackend* launch_match_bios_file(const fs::path& path, uint32_t* crc, int64_t* size) {
  if (size) *size = 0;
  // Regular files only: a pipe or device would block or never end.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  if (size) *size = st.st_size;
  if (st.st_size > kCrcReadLimit) return nullptr;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  // The CRC-32 of whatever the file holds, read in pieces; only a size some
  // backend has is kept whole (a huge file is never loaded at once).
  const bool keep = st.st_size > 0 && any_backend_of_size(st.st_size);
  std::vector<uint8_t> data;
  if (keep) data.reserve(static_cast<size_t>(st.st_size));
  // CRC-32 starts from all ones and is inverted at the end. The register carries over between
  // pieces, so a 512 KiB image goes through in eight full reads of 64 KiB.
  uint32_t reg = 0xFFFFFFFFu;
  int64_t total = 0;
  std::vector<uint8_t> buf(1u << 16);
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
    reg = crc32_update(reg, buf.data(), n);
    total += static_cast<int64_t>(n);
    if (keep) data.insert(data.end(), buf.data(), buf.data() + n);
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (size) *size = total;
  if (failed) return nullptr;
  const uint32_t file_crc = ~reg;
  if (crc) *crc = file_crc;
  // A length that differs from the earlier stat means the file changed while it was read, so it is
  // not matched.
  if (!keep || static_cast<int64_t>(data.size()) != st.st_size) return nullptr;
  return backend_for(file_crc, total);
}

// After this the toolchain counts as absent until the next launch_choose_bios.
void launch_bios_choice_init() { g_exe_dir_text.clear(); }

// Builds the list for the dialogs: linked backends except bundled ones, then the profiles the
// toolchain can build. A size of 524288 is shown as 512 KB.
std::string launch_accepted_bios_text() {
  std::string text;
  for (uint32_t i = 0; i < psx_bios_backend_count(); ++i) {
    const PsxBiosBackend* b = psx_bios_backend_at(i);
    if (!b || !b->descriptor || b->descriptor->bundled) continue;
    if (!text.empty()) text += ", ";
    text += std::string(b->descriptor->image_id) + " (" + std::to_string(b->descriptor->size / 1024) + " KB)";
  }
  if (toolchain_ready()) {
    uint32_t size = 0;
    for (uint32_t i = 0; const char* name = psx_bios_profile_at(i, &size); ++i) {
      // A profile whose name already appears in the text is left out, so an image that is linked
      // and buildable is listed once.
      if (text.find(name) != std::string::npos) continue;
      if (!text.empty()) text += ", ";
      text += std::string(name) + " (" + std::to_string(size / 1024) + " KB, built on first use)";
    }
  }
  if (text.empty()) text = "(this build ships its own BIOS)";
  return text;
}

// ---- Name-key search ------------------------------------------------------------------------

std::string launch_bios_name_key(const fs::path& path) {
  // The key is the part of the stem after the last dash, in upper case: "ps-22a.bin" gives "22A",
  // and "SCPH1001.BIN" without a dash gives "SCPH1001".
  std::string key = path.filename().stem().string();
  const size_t dash = key.rfind('-');
  if (dash != std::string::npos) key.erase(0, dash + 1);
  // toupper needs a value in the unsigned char range; a negative char from a non-ASCII name would
  // be undefined behaviour.
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return key;
}

// The key must come from launch_bios_name_key, since it is compared in upper case. An empty key,
// as from a stem ending in a dash, matches nothing.
bool launch_bios_name_matches(const fs::path& file, const std::string& key) {
  if (key.empty()) return false;
  std::string ext = file.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != ".bin" && ext != ".rom") return false;
  return launch_bios_name_key(file) == key;
}

// Looks at the folder's own entries only, not at subfolders. Directory order is unspecified, so
// with several matching files any of them may be returned.
fs::path launch_find_in_dir(const fs::path& folder, const std::string& key) {
  if (folder.empty() || !is_folder(folder)) return {};
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // An entry whose type cannot be read is passed over; its separate error code keeps the loop
    // going.
    if (!it->is_regular_file(type_ec)) continue;
    if (launch_bios_name_matches(it->path(), key)) return it->path();
  }
  return {};
}

// Returns the path itself when it already names something other than a folder or when nothing
// similar turns up, so a returned path need not exist. For "roms/ps-22a.bin" it searches roms and
// then roms/bios for the key "22A".
fs::path launch_find_bios_nocase(const fs::path& path) {
  if (path.empty()) return path;
  if (exists_any(path) && !is_folder(path)) return path;
  const std::string key = launch_bios_name_key(path);
  const fs::path parent = path.parent_path();
  fs::path found = launch_find_in_dir(parent, key);
  if (!found.empty()) return found;
  found = launch_find_in_dir(parent / "bios", key);
  if (!found.empty()) return found;
  return path;
}

fs::path launch_locate_bios_file(const fs::path& path, const char* argv0) {
  const fs::path located = path_locate_user_file(path, argv0);
  if (located.empty() || (exists_any(located) && !is_folder(located))) return located;
  auto found_for = [](const fs::path& p) -> fs::path {
    const fs::path found = launch_find_bios_nocase(p);
    if (found == p || !exists_any(found) || is_folder(found)) return {};
    std::error_code ec;
    // A hit is made absolute so that a later change of working directory does not break it; if
    // that fails, it is returned as found.
    const fs::path absolute = fs::absolute(found, ec);
    return ec ? found : absolute;
  };
  if (fs::path found = found_for(path); !found.empty()) return found;
  // An absolute path skips the walk, because joining it to a folder gives the same path again.
  if (!path.is_absolute()) {
    std::error_code ec;
    fs::path d = fs::absolute(path_exe_dir(argv0), ec).lexically_normal();
    // A trailing separator leaves an empty file name: "/opt/game/" becomes "/opt/game" here.
    // Otherwise the first step up would land on the same folder and search it twice.
    if (!d.has_filename() && d.has_relative_path()) d = d.parent_path();
    // With the executable in /opt/game and the path bios/x.bin, the search is based on
    // /opt/game/bios, /opt/bios and /bios. The root is its own parent, which ends the loop.
    while (!d.empty()) {
      if (fs::path found = found_for(d / path); !found.empty()) return found;
      const fs::path up = d.parent_path();
      if (up == d) break;
      d = up;
    }
  }
  // Nothing better was found, so the first guess goes back even if it is missing or a folder; the
  // caller has to check it.
  return located;
}

// g_exe_dir_text is left alone here; launch_bios_choice_init clears that.
void app_reset_frontend_state() {
  host_frame_reset();
  psx_gpu_frame_callback_reset();
}
