// Image fingerprints kept between runs. Hashing a whole disc image takes
// seconds, so the fingerprint of each image is written to a small text file
// in the writable-state folder, keyed by the identity of the file that is
// hashed (its path, size, modification time, device and inode), and taken
// from there while that identity stays the same.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace TarnwheelV4 {

// What identifies the bytes behind a fingerprint without reading them.
struct ModFileIdentity {
  std::string path;  // absolute, lexically normal
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const ModFileIdentity&) const = default;
};

// The stat of a file as its identity; false when it cannot be taken or the
// path cannot be written as one line.
bool mod_file_identity(const std::filesystem::path& path, ModFileIdentity* out);

// The fingerprint file: one line per image, the most recently used first,
// at most kMaxEntries lines. Lines that do not parse are dropped.
class ModFingerprintCache {
 public:
  static constexpr size_t kMaxEntries = 64;
  explicit ModFingerprintCache(std::filesystem::path file) : file_(std::move(file)) {}
  // The kept fingerprint of exactly this identity, or an empty text.
  std::string find(const ModFileIdentity& id);
  // Records the fingerprint of an identity (replacing the older record of
  // its path) and rewrites the file; false when it cannot be written.
  bool store(const ModFileIdentity& id, const std::string& sha256);

 private:
  struct Entry {
    ModFileIdentity id;
    std::string sha256;
  };
  void load();
  std::filesystem::path file_;
  std::vector<Entry> entries_;
  bool loaded_ = false;
};

}  // namespace TarnwheelV4

// The folder of the fingerprint file ("image_fingerprints.txt"); empty (the
// default) keeps nothing and hashes every time.
void mod_fingerprint_cache_set_folder(const std::filesystem::path& folder);
// mod_image_fingerprint of a disc image through the fingerprint file: the
// kept value while the hashed file's identity is unchanged, else a fresh
// hash that is then kept.
bool mod_image_fingerprint_kept(const std::filesystem::path& path, std::string* out, std::string* error);
