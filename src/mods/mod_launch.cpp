// The mod catalog at start-up and launch preparation: the selection of the
// running game resolved into one plan, checked against the stock disc,
// turned into a derived disc where a package ships one, saved and installed.
#include "mods/mod_launch.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "mods/mod_disc.h"
#include "mods/mod_fingerprint_cache.h"
#include "mods/mod_netplay.h"
#include "mods/mod_plan.h"
#include "mods/mod_registry.h"
#include "mods/mod_runtime_state.h"
#include "platform/process.h"
#include "util/sha256.h"

namespace fs = std::filesystem;
using namespace TarnwheelV4;

namespace {

ModRuntimeState& state() { return mod_runtime_state(); }

// Empty until mod_disc_reader_set_hooks is called. With no open hook each ChdImage stays unopened,
// so hashing a CHD or checking an overlay against one fails with an error instead of calling
// through a null pointer.
ModDiscReaderHooks g_disc_hooks{};

// A CHD opened through the application's disc reader, closed on scope exit.
class ChdImage {
 public:
  // Leaves image_ null when no hook is installed or the hook returns null. Callers must test ok()
  // first, because sectors() and read() call their hooks without checking anything.
  explicit ChdImage(const fs::path& path) {
    if (g_disc_hooks.open) image_ = g_disc_hooks.open(path.string().c_str());
  }
  ~ChdImage() {
    if (image_ && g_disc_hooks.close) g_disc_hooks.close(image_);
  }
  // The destructor closes the handle, so a copy would close the same image twice.
  ChdImage(const ChdImage&) = delete;
  ChdImage& operator=(const ChdImage&) = delete;
  bool ok() const { return image_ != nullptr; }
  uint32_t sectors() const { return g_disc_hooks.sector_count(image_); }
  bool read(uint32_t lba, bool raw, uint8_t* out) const { return g_disc_hooks.read(image_, lba, raw, out); }

 private:
  void* image_ = nullptr;
};
bool g_launch_flag = false;
// Raised by mod_launch_prepare_provider for the duration of its call.
bool g_launch_provider = false;
// Zero means no line count is set; any other value lies in 120 to 8192, which
// mod_builtin_set_render_lines enforces.
int32_t g_render_lines = 0;

// Derived discs of a few hundred MiB decode in seconds; a decoder that runs
// this long is stuck.
constexpr int kXdelta3TimeoutMs = 10 * 60 * 1000;

// Lets callers pass null when they don't want the message.
void set_error(std::string* error, const std::string& message) {
  if (error) *error = message;
}

std::string lower(std::string s) {
  // The step through unsigned char is needed because std::tolower is undefined for negative
  // values, which a plain char can hold for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Writes two lower-case digits per byte, high half first: the byte 0xA5 becomes "a5". Digests are
// compared as plain strings in this code, so an expected value has to be in lower case too.
std::string hex(const uint8_t digest[32]) {
  static const char* const kDigits = "0123456789abcdef";
  std::string out(64, '0');
  for (int i = 0; i < 32; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return out;
}

// Makes one folder name out of a game id: letters, digits, '-' and '_' stay, and anything else,
// path separators and dots included, becomes '_'. "ab.c/1" gives "ab_c_1"; an empty id gives
// "game".
std::string sanitised_game_id(const std::string& id) {
  std::string out = id;
  for (char& c : out)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  return out.empty() ? "game" : out;
}

// A package takes part when one of its targets names this game or is the wildcard "*"; a package
// without targets matches nothing.
bool targets_game(const ModPackage& p, const std::string& game_id) {
  for (const ModTarget& t : p.targets)
    if (t.game_id == game_id || t.game_id == "*") return true;
  return false;
}

// The file named by a cue sheet's FILE line (keyword in any case; a quoted
// name, or the text up to the next blank), joined to the sheet's folder;
// false for any other line.
bool cue_file_line(std::string line, const fs::path& sheet, fs::path* file) {
  // std::getline strips only the line feed, so a sheet with CRLF line ends would otherwise keep a
  // carriage return at the end of an unquoted name.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  size_t i = line.find_first_not_of(" \t");
  // Five characters are the least that can hold the keyword and something after it. The
  // lower-cased copy is used for this comparison only; the file name keeps its case.
  if (i == std::string::npos || line.size() - i < 5 || lower(line.substr(i, 4)) != "file") return false;
  i = line.find_first_not_of(" \t", i + 4);
  if (i == std::string::npos) return false;
  std::string name;
  // A quoted name may contain blanks, so it runs to the closing quote, and a line without one is
  // rejected. FILE "my disc.bin" BINARY yields my disc.bin.
  if (line[i] == '"') {
    const size_t end = line.find('"', i + 1);
    if (end == std::string::npos) return false;
    name = line.substr(i + 1, end - i - 1);
  } else {
    // When no blank follows, find_first_of returns npos and the length becomes huge; substr cuts
    // it to the end of the line, so a name that ends the line works as well.
    name = line.substr(i, line.find_first_of(" \t", i) - i);
  }
  *file = sheet.parent_path() / name;
  return true;
}

// The identity file of a cue sheet: the file that holds its first data
// track (its first file when every track is audio).
fs::path cue_identity_file(const fs::path& sheet) {
  std::ifstream in(sheet);
  // A sheet that cannot be read stands for itself, so the caller goes on to hash the sheet's path
  // and reports the failure from there.
  if (!in) return sheet;
  std::string line;
  fs::path first, current, data, named;
  while (std::getline(in, line)) {
    if (cue_file_line(line, sheet, &named)) {
      current = named;
      if (first.empty()) first = current;
      continue;
    }
    const size_t i = line.find_first_not_of(" \t");
    // Only the first TRACK line without "audio" counts, and only after a FILE line. With a.bin
    // holding track 1 AUDIO and b.bin holding track 2 MODE2/2352, the result is b.bin, whereas
    // mod_read_disc_cue would give a.bin for the same sheet.
    if (i != std::string::npos && lower(line.substr(i, 5)) == "track" && data.empty() && !current.empty() &&
        lower(line).find("audio") == std::string::npos)
      data = current;
  }
  if (!data.empty()) return data;
  return first.empty() ? sheet : first;
}

// The file whose bytes make the fingerprint of a plain image or file.
fs::path image_identity_file(const fs::path& path) {
  return lower(path.extension().string()) == ".cue" ? cue_identity_file(path) : path;
}

fs::path& fingerprint_cache_folder() {
  static fs::path folder;
  return folder;
}

// Declared ahead because DiscFingerprintJob uses the kept variant, while the definitions stand
// further down, after the public functions that call them.
bool image_fingerprint(const fs::path& path, std::string* out, std::string* error, const std::atomic<bool>* stop);
bool image_fingerprint_kept(const fs::path& path, std::string* out, std::string* error, const fs::path& folder,
                            const std::atomic<bool>* stop);

// The stock disc's fingerprint, taken on a thread of its own: hashing a
// whole image the first time it is launched takes seconds, and the launch
// needs the value only for a plan with packages, netplay and the data
// caches keyed by the plan, which wait for it. Stopping (a new disc, a new
// catalog, the end of the run) abandons the hash between two chunks and
// keeps nothing.
class DiscFingerprintJob {
 public:
  DiscFingerprintJob() = default;
  DiscFingerprintJob(const DiscFingerprintJob&) = delete;
  DiscFingerprintJob& operator=(const DiscFingerprintJob&) = delete;
  ~DiscFingerprintJob() { stop(); }

  void start(const fs::path& disc, const fs::path& folder) {
    // The old thread must be joined before anything else: assigning to a std::thread that is still
    // joinable ends the program, and the old thread may still be writing digest_. Only after that
    // join may the stop flag be lowered, or the old hash could miss it.
    stop();
    stop_.store(false);
    digest_.clear();
    disc_ = disc;
    // Path and folder are captured by value, so the thread is not affected when the caller changes
    // its own copies.
    thread_ = std::thread([this, disc, folder] {
      ModLaunchScope scope(kModStageDiscHash);
      // The error text goes to a local string and is dropped. The thread leaves the shared
      // last_error alone, since the launch writes it at the same time.
      std::string digest, dropped;
      const bool ok = image_fingerprint_kept(disc, &digest, &dropped, folder, &stop_);
      scope.set_ok(ok);
      if (ok) digest_ = std::move(digest);
    });
  }
  // True from start() until wait() or stop() joins the thread, even when the hash has already
  // finished. It therefore means that a result has not been collected yet.
  bool running() const { return thread_.joinable(); }
  const fs::path& disc() const { return disc_; }
  // The fingerprint (empty on failure); only after a start.
  std::string wait() {
    // Blocks until the hash ends. Later calls find nothing to join and return the same digest
    // again.
    if (thread_.joinable()) thread_.join();
    return digest_;
  }
  void stop() {
    if (!thread_.joinable()) return;
    // The flag is raised before the join, so the wait lasts until the hash next looks at the flag
    // and not until the whole image has been read.
    stop_.store(true);
    thread_.join();
  }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::string digest_;  // written by the thread, read after the join
  fs::path disc_;
};

DiscFingerprintJob& disc_job() {
  // Created on first use and destroyed at program exit, when the destructor stops and joins a
  // thread that is still hashing.
  static DiscFingerprintJob job;
  return job;
}

// The indexes hold positions in the write and overlay lists of active_plan, so they must be
// emptied whenever that plan is replaced; old positions would point at other records.
void clear_sector_indexes(ModRuntimeState& s) {
  s.raw_write_sectors.clear();
  s.user_write_sectors.clear();
  s.raw_overlay_sectors.clear();
  s.user_overlay_sectors.clear();
}

// SHA-256 of the stock bytes under one overlay record; false with the
// reason in last_error (empty when the range could not be found silently).
bool stock_range_sha256(ModRuntimeState& s, const ModPlanOverlay& o, std::string* out) {
  // The target decides what an offset counts: bytes of whole 2352-byte sectors for disc_raw,
  // otherwise bytes of the 2048-byte user areas laid end to end.
  const bool raw_target = o.target == ModWriteTarget::disc_raw;
  if (lower(s.stock_image_path.extension().string()) == ".chd") {
    ChdImage chd(s.stock_image_path);
    if (!chd.ok()) {
      s.last_error = "cannot open stock CHD range: " + s.stock_image_path.string();
      return false;
    }
    const uint64_t size = raw_target ? 2352 : 2048;
    // A user offset of 5000 starts in sector 2 at byte 904. The first round hashes at most 1144
    // bytes from there, and each later sector is taken from its byte 0.
    uint64_t sector = o.offset / size, pos = o.offset % size, left = o.payload.size();
    uint8_t buffer[2352];
    Sha256Ctx ctx;
    sha256_init(&ctx);
    while (left > 0) {
      if (sector >= chd.sectors()) {
        s.last_error = "overlay expected range exceeds stock CHD";
        return false;
      }
      if (!chd.read(static_cast<uint32_t>(sector), raw_target, buffer)) {
        s.last_error = "cannot decode stock CHD overlay range";
        return false;
      }
      const uint64_t n = std::min(size - pos, left);
      sha256_update(&ctx, buffer + pos, n);
      left -= n;
      ++sector;
      pos = 0;
    }
    uint8_t digest[32];
    sha256_final(&ctx, digest);
    *out = hex(digest);
    return true;
  }
  // For a cue sheet this is the file of its first FILE line, for any other image the path itself.
  // An empty result means mod_read_disc_cue has already put the reason in last_error.
  const fs::path data = mod_read_disc_cue(s.stock_image_path);
  if (data.empty()) return false;
  std::ifstream in(data, std::ios::binary);
  if (!in) {
    s.last_error = "cannot open stock image range: " + data.string();
    return false;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff file_size = in.tellg();
  if (file_size < 0) {
    s.last_error = "cannot size stock image: " + data.string();
    return false;
  }
  bool raw_file = false;
  if (!raw_target) {
    // A file of whole 2352-byte sectors that is not also a multiple of 2048
    // holds raw sectors; a whole multiple of both is told apart by the sync
    // pattern at its start.
    static const uint8_t kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    uint8_t head[12] = {};
    in.seekg(0);
    in.read(reinterpret_cast<char*>(head), 12);
    // Both sizes divide 301056, for example, which is 128 raw or 147 user sectors; there only the
    // sync bytes decide. A size that divides by neither is refused below, since user offsets could
    // not be mapped to file positions.
    if (file_size % 2352 == 0 && (file_size % 2048 != 0 || std::memcmp(head, kSync, 12) == 0)) {
      raw_file = true;
    } else if (file_size % 2048 != 0) {
      s.last_error = "cannot determine stock image sector geometry: " + s.stock_image_path.string();
      return false;
    }
    // Reading the head of a file shorter than 12 bytes sets the fail state, and with that state
    // set each later seek and read would fail too.
    in.clear();
  }
  Sha256Ctx ctx;
  sha256_init(&ctx);
  uint64_t offset = o.offset;
  uint64_t left = o.payload.size();
  std::vector<char> buffer(2048);
  while (left > 0) {
    uint64_t pos = offset, chunk = left;
    if (!raw_target && raw_file) {
      // Maps a user offset into a file of raw sectors, where the 2048 user bytes begin 24 bytes
      // into each sector. Offset 5000 becomes 2 * 2352 + 24 + 904 = 5632, and the chunk ends at
      // the user area's end so that no bytes between two user areas enter the hash.
      pos = (offset / 2048) * 2352 + 24 + offset % 2048;
      chunk = std::min<uint64_t>(2048 - offset % 2048, left);
    }
    // Keeps a chunk within the 2048-byte buffer in the layouts where offsets map straight to file
    // positions.
    chunk = std::min<uint64_t>(chunk, 2048);
    if (static_cast<uint64_t>(file_size) < pos + chunk) {
      s.last_error = "overlay expected range exceeds stock image";
      return false;
    }
    in.seekg(static_cast<std::streamoff>(pos));
    if (!in.read(buffer.data(), static_cast<std::streamsize>(chunk))) {
      s.last_error = "cannot read stock image overlay range";
      return false;
    }
    sha256_update(&ctx, buffer.data(), chunk);
    offset += chunk;
    left -= chunk;
  }
  uint8_t digest[32];
  sha256_final(&ctx, digest);
  *out = hex(digest);
  return true;
}

// Compares the stock bytes under each overlay with the checksum its package recorded and stops at
// the first mismatch. An overlay without a recorded checksum is not compared.
bool verify_overlays(ModRuntimeState& s, const ModPlan& plan) {
  for (const ModPlanOverlay& o : plan.overlays) {
    if (o.expected_sha256.empty()) continue;
    // Cleared for each record so that, after a failure, an empty last_error shows that the range
    // was read but its digest differed, and the general message is used.
    s.last_error.clear();
    std::string digest;
    if (!stock_range_sha256(s, o, &digest) || digest != o.expected_sha256) {
      if (s.last_error.empty()) s.last_error = o.package + "/" + o.feature + ": stock overlay range checksum failed";
      return false;
    }
  }
  return true;
}

// Uses the error_code forms, so a missing or unreadable file gives false and no exception.
bool file_has_size(const fs::path& path, int64_t size) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return false;
  const uintmax_t n = fs::file_size(path, ec);
  return !ec && n == static_cast<uintmax_t>(size);
}

// A cached derived disc is used only when its contents are the recorded
// ones: checked once per run, again when its size or time changed (the
// fingerprint file spares the hash while the file stays the same).
bool cache_file_valid(ModRuntimeState& s, const fs::path& cache, const ModPlanDerivedDisc& d) {
  if (!file_has_size(cache, d.output_size)) return false;
  std::error_code ec;
  // Taken before the hash. If the file is rewritten while it is being hashed, the remembered time
  // is already out of date and the next call checks again.
  const fs::file_time_type time = fs::last_write_time(cache, ec);
  if (ec) return false;
  auto it = s.verified_cache.find(cache.string());
  // The recorded checksum is compared as well as size and time, so a file verified against one
  // expected digest does not count as verified against another.
  if (it != s.verified_cache.end() && it->second.size == static_cast<uintmax_t>(d.output_size) &&
      it->second.time == time && it->second.sha256 == d.output_sha256)
    return true;
  std::string digest;
  if (!mod_image_fingerprint_kept(cache, &digest, nullptr) || digest != d.output_sha256) {
    std::printf("tarnwheel: cached derived disc does not match its checksum, rebuilding: %s\n",
                cache.string().c_str());
    return false;
  }
  s.verified_cache[cache.string()] = {static_cast<uintmax_t>(d.output_size), time, d.output_sha256};
  return true;
}

// Works on the first entry of derived_discs, so the plan must have at least one. The patch is
// checked, a valid cached file is reused, and otherwise the disc is decoded into a temporary file
// that gets its final name only once size and checksum match.
bool build_derived_disc(ModRuntimeState& s, const ModPlan& plan, std::string* derived) {
  const ModPlanDerivedDisc& d = plan.derived_discs.front();
  std::string patch_sha;
  // The patch is checked even when a cached disc exists, so a changed patch file stops the launch
  // before the cache is looked at.
  if (!mod_image_fingerprint(d.patch, &patch_sha, nullptr) || patch_sha != d.patch_sha256) {
    s.last_error = d.package + ": derived-disc patch checksum failed";
    return false;
  }
  const fs::path root = s.manager.root;
  const fs::path folder = root / "cache";
  // The plan's fingerprint names the file, so another plan gets a file of its own. The fingerprint
  // must be complete here, which is why mod_launch_prepare does not defer it for a plan with a
  // derived disc.
  const fs::path cache = folder / (plan.fingerprint + ".bin");
  if (cache_file_valid(s, cache, d)) {
    *derived = cache.string();
    return true;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    s.last_error = "cannot create derived-disc cache: " + ec.message();
    return false;
  }
  const fs::path decoder = mod_xdelta3_path(root);
  if (!fs::is_regular_file(decoder, ec)) {
    s.last_error = "this mod needs the trusted xdelta3 decoder, but it is missing: " + decoder.string();
    return false;
  }
  const fs::path source = mod_read_disc_cue(s.stock_image_path);
  if (source.empty()) return false;
  // The process id keeps two running instances from writing the same temporary file. It lies in
  // the cache folder itself, so the final rename stays within one directory.
  const fs::path tmp = folder / (plan.fingerprint + ".tmp." + std::to_string(getpid()));
  fs::remove(tmp, ec);
  std::printf("tarnwheel: building derived disc for %s...\n", d.package.c_str());
  std::fflush(stdout);
  if (!mod_run_xdelta3(decoder, source, d.patch, tmp, kXdelta3TimeoutMs)) {
    fs::remove(tmp, ec);
    return false;
  }
  // The size test costs next to nothing and spares hashing an output that is plainly wrong.
  if (!file_has_size(tmp, d.output_size)) {
    fs::remove(tmp, ec);
    s.last_error = d.package + ": derived disc has the wrong output size";
    return false;
  }
  std::string out_sha;
  if (!mod_image_fingerprint(tmp, &out_sha, nullptr) || out_sha != d.output_sha256) {
    fs::remove(tmp, ec);
    s.last_error = d.package + ": derived disc checksum failed";
    return false;
  }
  fs::rename(tmp, cache, ec);
  // If the rename is refused, for instance because an existing file is in the way, the old cache
  // file is removed and the rename tried once more.
  if (ec) {
    fs::remove(cache, ec);
    fs::rename(tmp, cache, ec);
    if (ec) {
      // The message is copied first because the following remove overwrites ec.
      const std::string why = ec.message();
      fs::remove(tmp, ec);
      s.last_error = "cannot publish derived-disc cache: " + why;
      return false;
    }
  }
  // Remembers the disc just checked, so the next launch in this run need not hash it again. If the
  // time cannot be read, nothing is recorded and the next use verifies the file.
  const fs::file_time_type time = fs::last_write_time(cache, ec);
  if (!ec) s.verified_cache[cache.string()] = {static_cast<uintmax_t>(d.output_size), time, d.output_sha256};
  std::printf("tarnwheel: cached derived disc %s\n", cache.string().c_str());
  *derived = cache.string();
  return true;
}

// Runs the steps that can fail first: plan errors, write checks, netplay rules, overlay checksums,
// derived disc and saving. Only then are hooks, active plan, sector indexes and derived path
// replaced, so a failed launch leaves the previous active plan in place. Failures return false
// with the reason in last_error and, if given, in error.
bool launch_build_plan(ModPlan plan, bool persist, bool netplay, std::string* error) {
  ModRuntimeState& s = state();
  // Stored before any check, so pending_plan shows the latest attempt even when it is refused,
  // while active_plan holds the last one that passed.
  s.pending_plan = plan;
  for (const ModImplicitEnable& e : plan.implicit_enables)
    std::printf("tarnwheel: mod feature %s/%s activated implicitly (required by %s/%s)\n", e.package.c_str(),
                e.feature.c_str(), e.required_by_package.c_str(), e.required_by_feature.c_str());
  std::fflush(stdout);
  if (!plan.ok) {
    s.last_error.clear();
    // Joins the errors with line breaks between them and none at the start.
    for (size_t i = 0; i < plan.errors.size(); ++i) s.last_error += (i ? "\n" : "") + plan.errors[i];
    set_error(error, s.last_error);
    return false;
  }
  if (!mod_disc_check_plan_writes(plan, &s.last_error)) {
    set_error(error, s.last_error);
    return false;
  }
  if (netplay) {
    // In netplay each resource needs a donor record and a digest of 64 characters, the length of a
    // SHA-256 in hex. The first resource without them ends the launch.
    for (const ModPlanResource& r : plan.resources) {
      if (!r.donor || r.sha256.size() != 64) {
        s.last_error = r.package + "/" + r.feature +
                       ": netplay requires a verified size and SHA-256 for resource " + r.resource;
        set_error(error, s.last_error);
        return false;
      }
    }
    if (!mod_netplay_check_plan_match(&s.last_error)) {
      set_error(error, s.last_error);
      return false;
    }
  }
  {
    ModLaunchScope scope(kModStageOverlayVerify);
    const bool ok = verify_overlays(s, plan);
    scope.set_ok(ok);
    if (!ok) {
      set_error(error, s.last_error);
      return false;
    }
  }
  std::string derived;
  if (!plan.derived_discs.empty()) {
    ModLaunchScope scope(kModStageDerivedDisc);
    scope.set_labels(plan.derived_discs.front().package, "");
    const bool ok = build_derived_disc(s, plan, &derived);
    scope.set_ok(ok);
    if (!ok) {
      set_error(error, s.last_error);
      return false;
    }
  } else {
    // A plan without a derived disc still records this stage, marked as succeeded.
    ModLaunchScope scope(kModStageDerivedDisc);
    scope.set_ok(true);
  }
  if (persist) {
    ModLaunchScope scope(kModStageSaveState);
    const bool ok = s.manager.save_state(&s.last_error);
    scope.set_ok(ok);
    if (!ok) {
      set_error(error, s.last_error);
      return false;
    }
  }
  ModLaunchScope scope(kModStageBuildDiscIndex);
  mod_hooks_clear();
  // The plan is moved from here on, so the code below reads s.active_plan and not the parameter.
  s.active_plan = std::move(plan);
  clear_sector_indexes(s);
  const std::vector<ModPlanWrite>& writes = s.active_plan.writes;
  // Files each write under the sector that holds its address: a raw write at 4704 goes under
  // sector 2. Lists keep plan order, because positions are appended in rising order.
  for (size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].target == ModWriteTarget::disc_raw)
      s.raw_write_sectors[static_cast<uint32_t>(writes[i].address / 2352)].push_back(i);
    else if (writes[i].target == ModWriteTarget::disc_user)
      s.user_write_sectors[static_cast<uint32_t>(writes[i].address / 2048)].push_back(i);
  }
  const std::vector<ModPlanOverlay>& overlays = s.active_plan.overlays;
  for (size_t i = 0; i < overlays.size(); ++i) {
    const bool raw = overlays[i].target == ModWriteTarget::disc_raw;
    const uint64_t size = raw ? 2352 : 2048;
    const uint64_t first = overlays[i].offset / size;
    // The last byte decides the last sector, hence the minus one. A user overlay of 100 bytes at
    // offset 2000 ends at byte 2099 and is listed under sectors 0 and 1, while 2048 bytes at
    // offset 4096 touch sector 2 alone.
    const uint64_t last = (overlays[i].offset + overlays[i].payload.size() - 1) / size;
    auto& index = raw ? s.raw_overlay_sectors : s.user_overlay_sectors;
    for (uint64_t n = first; n <= last; ++n) index[static_cast<uint32_t>(n)].push_back(i);
  }
  // Stays empty for a plan without a derived disc, which also clears the path left by an earlier
  // launch.
  s.derived_disc_path = derived;
  s.entry_applied = s.entry_rejected = false;
  s.last_error.clear();
  scope.set_ok(true);
  return true;
}

}  // namespace

// Replaces all hooks at once. Do this while no image is open and no fingerprint job is running,
// since ChdImage looks up this table for each read and again when closing.
void mod_disc_reader_set_hooks(const ModDiscReaderHooks& hooks) { g_disc_hooks = hooks; }
const ModDiscReaderHooks& mod_disc_reader_hooks(void) { return g_disc_hooks; }

ModPackageManager& mod_package_manager(void) { return state().manager; }
bool mod_catalog_is_open(void) { return state().catalog_open; }
const std::string& mod_last_error(void) { return state().last_error; }
// Completes a fingerprint that mod_launch_prepare left open. The first call then waits for the
// disc's hash, which can take seconds; the flag is lowered, so later calls return the stored
// value.
const std::string& mod_active_plan_fingerprint(void) {
  ModPlan& plan = state().active_plan;
  if (plan.fingerprint_deferred) {
    plan.fingerprint_deferred = false;
    const std::string text = mod_plan_fingerprint_text(plan, plan.selections, mod_disc_sha256());
    plan.fingerprint = mod_sha256_hex(text.data(), text.size());
  }
  return plan.fingerprint;
}
const ModPlan& mod_active_plan(void) { return state().active_plan; }
const fs::path& mod_image_path(void) { return state().stock_image_path; }
// Outside a feature's activation there is no current feature, and a static empty string is
// returned so that the reference stays valid.
const std::string& mod_activating_package(void) {
  static const std::string none;
  const ModActiveFeature* f = state().current_feature;
  return f ? f->package : none;
}
const std::string& mod_activating_feature(void) {
  static const std::string none;
  const ModActiveFeature* f = state().current_feature;
  return f ? f->feature : none;
}

// The numbers returned are positions in the active plan's writes, and null means that no write is
// filed under the sector. The pointer leads into the index, so it must not be kept across a new
// launch or a new catalog.
const std::vector<uint64_t>* mod_plan_sector_writes(bool raw, uint32_t sector) {
  const auto& index = raw ? state().raw_write_sectors : state().user_write_sectors;
  auto it = index.find(sector);
  return it == index.end() ? nullptr : &it->second;
}

// Works like mod_plan_sector_writes for overlays, except that an overlay spanning several sectors
// is found under each of them.
const std::vector<uint64_t>* mod_plan_sector_overlays(bool raw, uint32_t sector) {
  const auto& index = raw ? state().raw_overlay_sectors : state().user_overlay_sectors;
  auto it = index.find(sector);
  return it == index.end() ? nullptr : &it->second;
}

// Drops the previous game's state completely before it reads the new catalog. If the manifests or
// the saved selection cannot be loaded, the catalog stays closed, and mod_launch_prepare then
// succeeds without applying a plan.
bool mod_catalog_open(const fs::path& root, const std::string& game_id, uint32_t entry, const fs::path& exe_path,
                      std::string* error) {
  ModRuntimeState& s = state();
  mod_netplay_backup_reset();
  s.manager.reset(fs::path());
  mod_hooks_clear();
  mod_disc_layer_reset();
  s.active_plan = ModPlan{};
  s.pending_plan = ModPlan{};
  clear_sector_indexes(s);
  s.game_id.clear();
  s.last_error.clear();
  s.exe_sha256.clear();
  // The hash of the previous disc is abandoned here. Together with the emptied image path below,
  // this makes the next launch fingerprint its disc anew, even if it is the same one.
  disc_job().stop();
  s.disc_sha256.clear();
  s.stock_image_path.clear();
  s.derived_disc_path.clear();
  s.entry_address = 0;
  s.catalog_open = s.entry_applied = s.entry_rejected = false;

  s.manager.reset(root);
  s.game_id = game_id;
  // Drops the top three address bits, so 0x80010000 and 0xA0010000 both become 0x00010000 and
  // mirrored addresses of one location compare equal.
  s.entry_address = entry & 0x1FFFFFFFu;
  // The saved state is loaded only after the refresh has succeeded.
  if (!s.manager.refresh(&s.last_error) || !s.manager.load_state(&s.last_error)) {
    set_error(error, s.last_error);
    return false;
  }
  for (const std::string& m : s.manager.ignored_manifests)
    std::fprintf(stderr, "tarnwheel: mod manifest ignored: %s\n", m.c_str());
  for (const std::string& id : s.manager.orphan_selections())
    std::printf("tarnwheel: mod selection kept but inactive: %s is not in this build's mod catalog\n", id.c_str());
  // Gives texture packages a default folder. It applies to the selected version of a package for
  // this game whose texture plugin declares a "pack" folder that has no path yet.
  for (const auto& [id, versions] : s.manager.catalog) {
    const ModPackage* p = s.manager.selected_package(id);
    if (!p || !targets_game(*p, game_id)) continue;
    for (const ModPlugin& plugin : p->plugins) {
      if (plugin.id != "psx.hd-textures") continue;
      // A folder the user has already chosen is left alone.
      if (!s.manager.resource_path(id, plugin.feature, "pack").empty()) continue;
      const bool declared = std::any_of(p->resources.begin(), p->resources.end(), [&](const ModResource& r) {
        return r.feature == plugin.feature && r.id == "pack" && (r.format == "folder" || r.format == "directory");
      });
      if (!declared) continue;
      std::error_code ec;
      const fs::path folder = fs::absolute(root / "texture-packs" / sanitised_game_id(game_id), ec);
      // Each step runs only while ec is clear, so the first failure is the one reported. Folders
      // that already exist are no error.
      if (!ec) fs::create_directories(folder / "replacements", ec);
      if (!ec) fs::create_directories(folder / "dumps", ec);
      // Trouble with the folder is only printed; the catalog still opens, and the feature is left
      // without a pack path.
      if (ec) {
        std::fprintf(stderr, "tarnwheel: texture pack folder: %s\n", ec.message().c_str());
        continue;
      }
      std::string why;
      if (!s.manager.set_feature_resource(id, plugin.feature, "pack", folder.string(), &why))
        std::fprintf(stderr, "tarnwheel: texture pack folder: %s\n", why.c_str());
    }
  }
  std::fflush(stdout);
  // An executable that cannot be hashed does not stop the catalog from opening. The digest stays
  // empty, and the error is cleared so that it is not taken for a later one.
  if (!mod_image_fingerprint(exe_path, &s.exe_sha256, &s.last_error)) {
    s.exe_sha256.clear();
    s.last_error.clear();
  }
  s.catalog_open = true;
  return true;
}

// Always reads the whole file and cannot be stopped. mod_image_fingerprint_kept is the variant
// that first looks for a stored value.
bool mod_image_fingerprint(const fs::path& path, std::string* out, std::string* error) {
  return image_fingerprint(path, out, error, nullptr);
}

namespace {

bool image_fingerprint(const fs::path& path, std::string* out, std::string* error, const std::atomic<bool>* stop) {
  out->clear();
  // An empty path counts as success with an empty digest, so callers that need a real digest must
  // check for that.
  if (path.empty()) return true;
  if (lower(path.extension().string()) == ".chd") {
    ChdImage chd(path);
    if (!chd.ok()) {
      set_error(error, "cannot decode image fingerprint: " + path.string());
      return false;
    }
    Sha256Ctx ctx;
    sha256_init(&ctx);
    uint8_t sector[2352];
    // Hashes the decoded 2352-byte sectors in order, not the container, so two CHD files of the
    // same disc agree even if they were compressed differently.
    for (uint32_t lba = 0, n = chd.sectors(); lba < n; ++lba) {
      // The flag is looked at once every 1024 sectors, about 2.4 MB of data, which keeps a stop
      // quick without testing the flag for each sector.
      if (stop && (lba & 1023) == 0 && stop->load(std::memory_order_relaxed)) {
        set_error(error, "image fingerprint abandoned: " + path.string());
        return false;
      }
      if (!chd.read(lba, true, sector)) {
        set_error(error, "cannot finish decoding image fingerprint: " + path.string());
        return false;
      }
      sha256_update(&ctx, sector, sizeof sector);
    }
    uint8_t digest[32];
    sha256_final(&ctx, digest);
    *out = hex(digest);
    return true;
  }
  const fs::path identity = image_identity_file(path);
  uint8_t digest[32];
  const int32_t r = sha256_file_stoppable(identity.string().c_str(), digest, stop);
  if (r == 0) {
    *out = hex(digest);
    return true;
  }
  set_error(error, (r == 1   ? "cannot fingerprint image: "
                    : r == 3 ? "image fingerprint abandoned: "
                             : "cannot finish fingerprinting image: ") +
                       identity.string());
  return false;
}

bool image_fingerprint_kept(const fs::path& path, std::string* out, std::string* error, const fs::path& folder,
                            const std::atomic<bool>* stop) {
  // A CHD is hashed decoded, the data file of a sheet as it stands: the kind
  // is part of the key.
  const bool chd = lower(path.extension().string()) == ".chd";
  // The identity belongs to the file that is really hashed, which for a cue sheet is the data
  // track's file. The "chd:" prefix keeps a digest of decoded sectors apart from a digest of plain
  // file bytes.
  auto identity = [&](ModFileIdentity* id) {
    if (!mod_file_identity(image_identity_file(path), id)) return false;
    if (chd) id->path = "chd:" + id->path;
    return true;
  };
  ModFileIdentity id;
  // Without a cache folder, a path or a readable identity there is nothing to key an entry on, so
  // the image is simply hashed.
  if (folder.empty() || path.empty() || !identity(&id)) return image_fingerprint(path, out, error, stop);
  ModFingerprintCache cache(folder / "image_fingerprints.txt");
  *out = cache.find(id);
  if (!out->empty()) return true;
  if (!image_fingerprint(path, out, error, stop)) return false;
  // The file may have changed while it was read: only a stable identity is kept.
  ModFileIdentity after;
  // A cache that cannot be written only causes a warning: the digest itself is valid, and the next
  // run has to compute it again.
  if (identity(&after) && after == id && !cache.store(id, *out))
    std::fprintf(stderr, "tarnwheel: cannot keep the image fingerprint in %s\n", folder.string().c_str());
  return true;
}

}  // namespace

// An empty folder turns keeping off. The setting is read when a fingerprint starts, so it must be
// made before the launch that should use it.
void mod_fingerprint_cache_set_folder(const fs::path& folder) { fingerprint_cache_folder() = folder; }

bool mod_image_fingerprint_kept(const fs::path& path, std::string* out, std::string* error) {
  return image_fingerprint_kept(path, out, error, fingerprint_cache_folder(), nullptr);
}

// Waits for a running job and takes over its result; without one it returns at once. An empty
// string means that the hash failed or that no disc has been set.
const std::string& mod_disc_sha256(void) {
  ModRuntimeState& s = state();
  if (disc_job().running()) {
    std::string digest = disc_job().wait();
    // A digest is accepted only for the disc that is still current, so one disc's value cannot be
    // recorded for another.
    if (disc_job().disc() == s.stock_image_path) s.disc_sha256 = std::move(digest);
  }
  return s.disc_sha256;
}

// Makes disc_path the current disc if it is not already, hashing it on the calling thread after
// dropping any job for the old one. A following mod_launch_prepare with the same path then starts
// no job.
const std::string& mod_stock_disc_fingerprint(const fs::path& disc_path) {
  ModRuntimeState& s = state();
  if (disc_path != s.stock_image_path) {
    disc_job().stop();
    std::string digest;
    if (!mod_image_fingerprint_kept(disc_path, &digest, nullptr)) digest.clear();
    s.stock_image_path = disc_path;
    s.disc_sha256 = digest;
  }
  return mod_disc_sha256();
}

bool mod_prepare_imports(const fs::path& disc_path, std::string* error) {
  ModRuntimeState& s = state();
  ModLaunchScope scope(kModStagePrepareResources);
  if (!s.catalog_open) {
    scope.set_ok(true);
    return true;
  }
  // The first of LOCALAPPDATA, XDG_DATA_HOME, HOME and the temporary folder that is set and not
  // empty is used. With HOME=/home/u alone, imports go to /home/u/.local/share/tarnwheel/imports.
  const char* base = std::getenv("LOCALAPPDATA");
  fs::path folder;
  if (base && *base) {
    folder = base;
  } else {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    folder = xdg && *xdg ? fs::path(xdg) : home && *home ? fs::path(home) / ".local/share" : fs::temp_directory_path();
  }
  if (!s.manager.prepare_media(s.game_id, disc_path, folder / "tarnwheel/imports", &s.last_error,
                              g_launch_provider)) {
    set_error(error, s.last_error);
    return false;
  }
  scope.set_ok(true);
  return true;
}

// Starts the disc's hash if the disc is new, imports the media, resolves the selection and passes
// the plan to launch_build_plan. A launch that does not persist is treated as netplay: the last
// two arguments there are persist and its opposite.
bool mod_launch_prepare(const fs::path& disc_path, std::string* error, bool persist) {
  ModRuntimeState& s = state();
  ModLaunchScope commit(kModStageCommit);
  s.own_view = false;
  if (!s.catalog_open) {
    commit.set_ok(true);
    return true;
  }
  if (s.stock_image_path.empty() || disc_path != s.stock_image_path) {
    // The fingerprint is taken beside the launch (its disc_hash scope is
    // recorded when it ends); what needs it waits below.
    mod_counter_add("startup.disc_hash", 1);
    // The path is set before the job starts, because mod_disc_sha256 compares the two before it
    // takes the result.
    s.stock_image_path = disc_path;
    s.disc_sha256.clear();
    disc_job().start(disc_path, fingerprint_cache_folder());
  }
  if (!mod_prepare_imports(disc_path, error)) return false;
  ModPlan plan;
  {
    ModLaunchScope scope(kModStageResolve);
    // While the job runs, this first attempt sees an empty disc digest. If the disc is unchanged
    // and its digest has been collected, the plan is final at once.
    plan = s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256, false);
    // Before the disc's fingerprint is known a plan stands when no
    // fingerprint could change it but its own: it has no packages, or no
    // package that takes part names a disc in its targets (a target without
    // a disc fingerprint matches any disc). Its own fingerprint is completed
    // when it is asked for (the derived-disc cache is named by it, so a plan
    // with a derived disc does not stand; nor does one with packages in a
    // netplay session, whose checks compare plans). Any other plan waits for
    // the disc's fingerprint and is resolved again.
    if (disc_job().running()) {
      if (plan.ok && (plan.packages.empty() ||
                      (persist && plan.derived_discs.empty() && !s.manager.resolve_reads_disc()))) {
        plan.fingerprint_deferred = true;
      } else {
        plan = s.manager.resolve(s.game_id, s.exe_sha256, mod_disc_sha256(), false);
      }
    }
    scope.set_ok(plan.ok);
  }
  const bool ok = launch_build_plan(std::move(plan), persist, !persist, error);
  commit.set_ok(ok);
  return ok;
}

// Entry for callers that bring a plan of their own: it skips the fingerprint job, the imports and
// the resolving, and lets netplay be chosen apart from persist.
bool mod_launch_build_plan(ModPlan plan, bool persist, bool netplay, std::string* error) {
  return launch_build_plan(std::move(plan), persist, netplay, error);
}

bool mod_file_has_size(const fs::path& path, const ModPlanDerivedDisc& disc) {
  return file_has_size(path, disc.output_size);
}

bool mod_launch_prepare_provider(const fs::path& disc_path, std::string* error, bool persist) {
  // The saved value is read before the constructor body raises the flag, and the destructor puts
  // it back on each way out, exceptions included. A nested call therefore leaves the flag raised
  // for the outer one.
  struct Raised {
    bool saved = g_launch_provider;
    Raised() { g_launch_provider = true; }
    ~Raised() { g_launch_provider = saved; }
  } raised;
  return mod_launch_prepare(disc_path, error, persist);
}

// Looks at TARNWHEEL_XDELTA3, then beside the mod root, then along PATH. If nothing is found it
// returns the path beside the root, so that the caller's "missing" message names a useful place.
// The variable's value is returned without a check.
fs::path mod_xdelta3_path(const fs::path& root) {
  const char* env = std::getenv("TARNWHEEL_XDELTA3");
  if (env && *env) return env;
  const fs::path beside = root.parent_path() / "xdelta3";
  std::error_code ec;
  if (fs::is_regular_file(beside, ec)) return beside;
  if (const char* path = std::getenv("PATH")) {
    std::string dirs = path;
    size_t start = 0;
    // For "/a:/b" the rounds cover 0 to 2 and 3 to 5, then start becomes 6 and the loop ends. An
    // empty entry is skipped and not read as the current folder.
    while (start <= dirs.size()) {
      const size_t end = std::min(dirs.find(':', start), dirs.size());
      const std::string dir = dirs.substr(start, end - start);
      if (!dir.empty() && fs::is_regular_file(fs::path(dir) / "xdelta3", ec)) return fs::path(dir) / "xdelta3";
      start = end + 1;
    }
  }
  return beside;
}

// Quotes one argument by the rules Windows programs use to split a command line, where backslashes
// are special only in front of a double quote.
std::string mod_quote_argument(const std::string& argument) {
  if (argument.find_first_of(" \t\n\v\"") == std::string::npos) return argument;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // Backslashes before a quote are doubled, and one more escapes the quote itself: a single
      // backslash followed by a quote becomes three backslashes and the quote.
      out.append(2 * backslashes + 1, '\\');
      out += '"';
      backslashes = 0;
    } else {
      // Backslashes in front of any other character are literal and are written back unchanged.
      out.append(backslashes, '\\');
      out += c;
      backslashes = 0;
    }
  }
  // Backslashes at the end would otherwise escape the closing quote, so they are doubled too.
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

bool mod_run_xdelta3(const fs::path& decoder, const fs::path& source, const fs::path& patch, const fs::path& output,
                     int timeout_ms) {
  ModRuntimeState& s = state();
  ProcessOptions options;
  options.program = decoder.string();
  // Decodes the patch against the source, with -f to overwrite the output and -n to switch off
  // xdelta3's own checksums; build_derived_disc compares the result's size and SHA-256 itself.
  options.args = {"-f", "-n", "-d", "-s", source.string(), patch.string(), output.string()};
  options.capture_stdout = false;
  options.capture_stderr = false;
  ChildProcess child;
  std::string why;
  if (!child.start(options, &why)) {
    s.last_error = "cannot start trusted xdelta3 decoder (" + why + ")";
    return false;
  }
  // The steady clock keeps the limit right when the system time is changed during the run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int code = child.try_wait();
  // A negative code is treated as still running. The loop asks again every 10 ms until an exit
  // code arrives or the deadline passes; any code but zero is a failure.
  while (code < 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      child.close();
      s.last_error = "trusted xdelta3 decoder did not finish within " + std::to_string(timeout_ms) +
                     " ms and was stopped";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    code = child.try_wait();
  }
  if (code != 0) {
    s.last_error = "trusted xdelta3 decoder failed with exit code " + std::to_string(code);
    return false;
  }
  return true;
}

// Takes the first FILE line whatever kind of track it holds, and returns any image that is not a
// cue sheet unchanged. An empty path means failure, with the reason in last_error.
fs::path mod_read_disc_cue(const fs::path& image) {
  ModRuntimeState& s = state();
  if (lower(image.extension().string()) != ".cue") return image;
  std::ifstream in(image);
  if (!in) {
    s.last_error = "cannot open disc CUE: " + image.string();
    return {};
  }
  std::string line;
  fs::path file;
  while (std::getline(in, line))
    if (cue_file_line(line, image, &file)) return file;
  s.last_error = "disc CUE has no source file: " + image.string();
  return {};
}


// Accepts 0, which unsets the value, or 120 to 8192. A rejected count such as 119 leaves the
// previous setting in place.
bool mod_builtin_set_render_lines(int32_t lines) {
  if (lines != 0 && (lines < 120 || lines > 8192)) return false;
  g_render_lines = lines;
  return true;
}
void mod_set_launch_flag(bool offered) { g_launch_flag = offered; }
bool mod_launch_flag(void) { return g_launch_flag; }
int32_t mod_builtin_render_lines(void) { return g_render_lines; }
void mod_builtin_clear_render_lines(void) { g_render_lines = 0; }

// Empty when the active plan has no derived disc, so callers must test for that before using the
// path.
const std::string& mod_boot_image_override(void) { return state().derived_disc_path; }

// Compares the plugin ids declared by the manifests under the folders with the ids the registry
// holds at run time. Problems are collected in the audit, and the scan goes on with the next
// folder or manifest.
ModPluginAudit mod_registry_audit_manifests(const std::vector<std::string>& folders) {
  ModPluginAudit audit;
  // A set, because several manifests may declare the same plugin id; it also gives the declared
  // list a sorted order.
  std::set<std::string> declared;
  for (const std::string& folder : folders) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
      audit.errors.push_back(folder + ": not a directory");
      continue;
    }
    fs::recursive_directory_iterator it(folder, ec), end;
    // Advancing with an error_code ends the walk of this folder on a failure without throwing; the
    // reason is added after the loop.
    for (; !ec && it != end; it.increment(ec)) {
      // A separate error variable, so that one file that cannot be examined does not end the walk
      // through ec.
      std::error_code fec;
      if (it->path().filename() != "manifest.toml" || !fs::is_regular_file(it->path(), fec)) continue;
      ModPackage package;
      std::string why;
      if (!ModPackageManager::read_manifest(it->path(), package, &why)) {
        audit.errors.push_back(why);
        continue;
      }
      ++audit.manifests;
      for (const ModPlugin& p : package.plugins) declared.insert(p.id);
    }
    if (ec) audit.errors.push_back(folder + ": " + ec.message());
  }
  audit.declared.assign(declared.begin(), declared.end());
  // What remains are ids registered in the program that no readable manifest declares.
  for (const std::string& id : mod_registry_runtime_ids())
    if (!declared.count(id)) audit.undeclared.push_back(id);
  return audit;
}
