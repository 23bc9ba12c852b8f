// The fingerprint file of the writable-state folder. Line format, fields
// separated by one space, the path last so that it may hold spaces:
//   <sha256> <size> <mtime ns> <device> <inode> <path>
#include "mods/mod_fingerprint_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "mods/mod_manifest.h"

namespace fs = std::filesystem;

namespace TarnwheelV4 {

namespace {

constexpr const char* kHeader = "# tarnwheel image fingerprints: sha256 size mtime_ns device inode path";

// Takes decimal digits only, so a sign, a space or an empty text fails, and *out is written on
// success alone. Twenty digits is the length of UINT64_MAX.
bool parse_u64(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = uint64_t(c - '0');
    // Tests before multiplying, since the product would wrap. With v = 1844674407370955161, digit
    // 5 gives exactly UINT64_MAX and passes, while digit 6 lowers the limit to 1844674407370955160
    // and fails.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

bool parse_i64(const std::string& text, int64_t* out) {
  const bool negative = !text.empty() && text[0] == '-';
  uint64_t v = 0;
  // The magnitude is capped at INT64_MAX, which keeps the negation defined; INT64_MIN itself is
  // therefore refused, and so is a lone "-".
  if (!parse_u64(negative ? text.substr(1) : text, &v) || v > uint64_t(INT64_MAX)) return false;
  *out = negative ? -int64_t(v) : int64_t(v);
  return true;
}

}  // namespace

bool mod_file_identity(const fs::path& path, ModFileIdentity* out) {
  std::error_code ec;
  const fs::path full = fs::absolute(path, ec).lexically_normal();
  if (ec) return false;
  std::string text = full.string();
  // A line break in the path would split its record in two when the list is written.
  if (text.empty() || text.find_first_of("\r\n") != std::string::npos) return false;
  struct stat st {};
  // stat follows symbolic links, so size, time and inode belong to the target while the path stays
  // the link's.
  if (::stat(text.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out->path = std::move(text);
  out->size = uint64_t(st.st_size);
  out->mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + int64_t(st.st_mtim.tv_nsec);
  out->device = uint64_t(st.st_dev);
  out->inode = uint64_t(st.st_ino);
  return true;
}

void ModFingerprintCache::load() {
  if (loaded_) return;
  // Set before reading, so a missing file counts as an empty list and is not tried again.
  loaded_ = true;
  std::ifstream in(file_, std::ios::binary);
  std::string line;
  while (in && entries_.size() < kMaxEntries && std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Entry e;
    std::string size, mtime, device, inode;
    if (!(fields >> e.sha256 >> size >> mtime >> device >> inode)) continue;
    // The extraction above stops in front of the separator; taking exactly one space here keeps
    // further leading spaces as part of the path.
    if (fields.get() != ' ') continue;
    std::getline(fields, e.id.path);
    if (!mod_manifest_is_sha256_text(e.sha256) || e.id.path.empty() || !parse_u64(size, &e.id.size) ||
        !parse_i64(mtime, &e.id.mtime_ns) || !parse_u64(device, &e.id.device) || !parse_u64(inode, &e.id.inode))
      continue;
    entries_.push_back(std::move(e));
  }
}

std::string ModFingerprintCache::find(const ModFileIdentity& id) {
  load();
  for (const Entry& e : entries_)
    if (e.id == id) return e.sha256;
  return {};
}

bool ModFingerprintCache::store(const ModFileIdentity& id, const std::string& sha256) {
  load();
  if (!mod_manifest_is_sha256_text(sha256)) return false;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->id.path == id.path) {
      entries_.erase(it);
      break;
    }
  }
  entries_.insert(entries_.begin(), Entry{id, sha256});
  if (entries_.size() > kMaxEntries) entries_.resize(kMaxEntries);

  std::error_code ec;
  if (file_.has_parent_path()) fs::create_directories(file_.parent_path(), ec);
  // Written beside the target and renamed over it, so a reader finds the old or the new list, not
  // half of one; the process id keeps two running copies off each other's temporary file.
  const fs::path tmp = file_.string() + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << kHeader << '\n';
    for (const Entry& e : entries_)
      out << e.sha256 << ' ' << e.id.size << ' ' << e.id.mtime_ns << ' ' << e.id.device << ' ' << e.id.inode << ' '
          << e.id.path << '\n';
    // Buffered write errors show in the stream state only after the flush.
    out.flush();
    if (!out) {
      fs::remove(tmp, ec);
      return false;
    }
  }
  fs::rename(tmp, file_, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

}  // namespace TarnwheelV4
