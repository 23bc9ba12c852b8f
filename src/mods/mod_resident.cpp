// The resident disc cache: request validation, the key digest, the pack
// file (index, tables, index digest, 16-byte aligned data area), its
// verification and atomic publication, pruning of older packs, the blob
// store shared by files and derived data, and the diagnostic reports.
#include "mods/mod_resident.h"
#include "mods/mod_disc.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "diag/diag_links.h"
#include "mods/mod_launch.h"
#include "mods/mod_manifest.h"
#include "mods/mod_runtime_state.h"
#include "platform/host_dirs.h"
#include "util/sha256.h"

namespace fs = std::filesystem;

namespace {

// Eight characters with no terminating NUL, so users of it pass the length explicitly. It opens
// the pack header and is also the first text in the key digest, so changing it changes the file
// names too.
constexpr char kMagic[8] = {'T', 'W', 'L', 'R', 'E', 'S', '0', '1'};
// Checked by load_pack but not part of the key digest: after a change, an old pack keeps its name,
// is rejected on load and is then replaced under the same path.
constexpr uint32_t kVersion = 1;
// Passed to the loader as a limit per file, not as a total for the pack.
constexpr uint32_t kDefaultBudget = 737280000u;  // 360,000 sectors of 2048 bytes
constexpr uint64_t kDataLimit = 0x80000000ull;
constexpr uint32_t kSector = 2048;
// 8 magic + 4 x 4 for version and three counts + 32 key + 8 data size = 64 bytes.
constexpr size_t kHeaderSize = 64;
// On-disk sizes, not sizeof: 5 x 4 = 20, 4 + 4 + 16 + 4 = 28, and 8 + 4 + 4 zero bytes + 32 = 48.
// They must match what pack_index writes and load_pack reads.
constexpr size_t kFileRecord = 20, kDerivedRecord = 28, kBlobRecord = 48;
constexpr uint32_t kEventCapacity = 8192;

// size is the length in bytes, stored the length in whole sectors, and blob an index into the blob
// table. A file of 5000 bytes has stored = 6144.
struct FileRecord {
  uint32_t lba = 0, size = 0, stored = 0, unchanged = 0, blob = 0;
};
// file is an index into the file table and blob one into the blob table; records sharing the same
// bytes share a blob.
struct DerivedRecord {
  uint32_t file = 0, value = 0;
  uint8_t key[16] = {};
  uint32_t blob = 0;
};
// offset counts from the start of the data area, not of the pack file, so it holds both on disk
// and in memory. sha covers the length bytes of the blob without the alignment gap before it.
struct BlobRecord {
  uint64_t offset = 0;
  uint32_t length = 0;
  uint8_t sha[32] = {};
};

// The disc's files come from the mod disc layer's own image of the running
// disc unless a caller (tests) installs other services.
bool load_disc_file(const char* path, uint32_t max_size, std::vector<uint8_t>* bytes, int32_t* lba, uint32_t* size,
                    std::string* error) {
  return mod_disc_load_file(path ? path : "", max_size, bytes, lba, size, error);
}
// Building goes through load_file, and checking a cached pack goes through locate_file, so both
// entries must describe the same disc.
ResidentServices g_services{mod_disc_locate_file, load_disc_file};

}  // namespace

// The records refer to each other by index and to the bytes by offset, so the vectors may grow or
// move while building. lba_order and modified are not stored on disk; finish_pack computes them.
struct ResidentPack {
  std::vector<uint8_t> data;
  std::vector<FileRecord> files;
  std::vector<DerivedRecord> derived;
  std::vector<BlobRecord> blobs;
  std::vector<uint32_t> lba_order;
  uint32_t modified = 0;
};

// file_count is the number of files requested, while pack.files grows during the build.
// blob_by_digest maps raw 32-byte digests to blob indexes, and error carries a failure text out
// through the derive callback.
struct ResidentBuilder {
  ResidentPack pack;
  uint32_t file_count = 0;
  std::map<std::string, uint32_t> blob_by_digest;
  std::string error;
};

namespace {

// Owns the pack handed out by resident_prepare; the record outlives it and still reports the last
// error when a build fails.
struct ResidentStatus {
  std::string title, format, state, error, path;
  std::unique_ptr<ResidentPack> pack;
  double ms = 0;
};

// Records are held by pointer so that a reference from status_for stays valid when the list grows.
std::vector<std::unique_ptr<ResidentStatus>>& statuses() {
  static std::vector<std::unique_ptr<ResidentStatus>> list;
  return list;
}

struct Event {
  uint64_t seq = 0, frame = 0, cycle = 0;
  char op[32] = "?";
  int32_t file = 0;
  uint32_t lba = 0, bytes = 0, served = 0;
};
// Allocated at the first event.
std::unique_ptr<Event[]> g_events;
// Counts events ever recorded, not those still held. Modulo the capacity it gives the next slot,
// and its value becomes the event's seq.
uint64_t g_event_total = 0;

void count(const char* name) { mod_counter_add(name, 1); }

// High half first and in lower case, so 0xA5 gives "a5"; pack_name_of_format accepts no upper case
// digits.
std::string hex(const uint8_t* bytes, size_t n) {
  static const char* const kDigits = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

// Writes the low byte first on any host: 2048 becomes 00 08 00 00. get32 reads the same order.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The casts come before the shifts because a byte would otherwise become a signed int, and a top
// byte of 0x80 or more would not fit after the shift by 24.
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t get64(const uint8_t* p) { return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32; }

bool text_given(const char* s) { return s && *s; }

bool spec_valid(const ResidentSpec* spec) {
  // The size is checked first, since a smaller structure might not contain the fields read below.
  if (!spec || spec->struct_size < sizeof(ResidentSpec)) return false;
  if (!text_given(spec->title) || !text_given(spec->format)) return false;
  // The title becomes one folder name, so separators are refused, and refusing dots also excludes
  // "..".
  for (const char* c = spec->title; *c; ++c)
    if (*c == '.' || *c == '/' || *c == ':' || *c == '\\') return false;
  for (const char* c = spec->format; *c; ++c) {
    // std::isalnum is undefined for negative values, which a plain char can hold.
    const unsigned char u = static_cast<unsigned char>(*c);
    if (!(std::isalnum(u) || u == '-' || u == '.' || u == '_')) return false;
  }
  if (!spec->files || spec->file_count == 0 || spec->strict > 1) return false;
  for (uint32_t i = 0; i < spec->file_count; ++i) {
    const ResidentFileSpec& f = spec->files[i];
    if (!text_given(f.path)) return false;
    if (f.expected_sha256 && std::strlen(f.expected_sha256) != 64) return false;
  }
  return true;
}

// The derive callback, its user pointer and keep are not part of the key. When derived data
// changes meaning, the format text must change as well, or an old pack with the old data still
// matches.
void key_digest(const ResidentSpec* spec, uint8_t out[32]) {
  Sha256Ctx c;
  sha256_init(&c);
  // The terminating NUL is hashed too and separates the fields, so "ab" + "c" and "a" + "bc" give
  // different keys.
  auto feed = [&](const std::string& s) { sha256_update(&c, s.c_str(), s.size() + 1); };
  feed(std::string(kMagic, 8));
  feed(mod_active_plan_fingerprint());
  feed(spec->title);
  feed(spec->format);
  // The budget goes in as given: strict 1 and budget 0 feed "1/0", which differs from the key for
  // an explicit 737280000.
  feed(std::to_string(spec->strict) + "/" + std::to_string(spec->budget));
  for (uint32_t i = 0; i < spec->file_count; ++i) {
    const ResidentFileSpec& f = spec->files[i];
    feed(f.path);
    feed(std::to_string(f.expected_size));
    feed(f.expected_sha256 ? f.expected_sha256 : "");
  }
  sha256_final(&c, out);
}

// The cache folder of a title; throws "no cache directory" when there is none.
fs::path cache_folder(const std::string& title) {
  // With the variable set, packs lie directly in its title folder, without the "seamless" level
  // used under the user data folder.
  const char* env = std::getenv("PSX_RESIDENT_CACHE");
  if (env && *env) return fs::path(env) / title;
  const fs::path base = platform_user_data_dir();
  if (base.empty()) throw std::runtime_error("no cache directory");
  return base / title / "seamless";
}

// "<format>-<32 lowercase hex>.pack", nothing more and nothing less.
bool pack_name_of_format(const std::string& name, const std::string& format) {
  const std::string prefix = format + "-";
  const std::string suffix = ".pack";
  // The exact length keeps the later indexing in range and tells formats apart: for format "a" a
  // name has 2 + 32 + 5 = 39 characters, while a pack of "a-b" has 41 and does not match.
  if (name.size() != prefix.size() + 32 + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  for (size_t i = prefix.size(); i < prefix.size() + 32; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Runs once the current pack is verified or published. That pack is skipped and not counted, so up
// to keep + 1 packs of the format remain; other formats are left alone.
void prune(const fs::path& pack_path, const std::string& format, uint32_t keep) {
  if (keep == 0) keep = 3;
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> older;
  // The error code forms stop the scan on a failure instead of throwing, so a folder that cannot
  // be listed does not fail the prepare.
  for (fs::directory_iterator it(pack_path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p == pack_path || !pack_name_of_format(p.filename().string(), format)) continue;
    std::error_code tec;
    const fs::file_time_type t = fs::last_write_time(p, tec);
    // A pack whose time cannot be read stays out of the list and is therefore not removed.
    if (!tec) older.emplace_back(t, p);
  }
  if (older.size() <= keep) return;
  // Newest first. With keep = 3 and five older packs, positions 3 and 4 are removed.
  std::stable_sort(older.begin(), older.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = keep; i < older.size(); ++i) fs::remove(older[i].second, ec);
}

// Equal content is stored once: a known digest returns the existing index, whether the bytes came
// from a file or from derived data. New content is appended. Throws when the data area would pass
// its limit.
uint32_t store_blob(ResidentBuilder& b, const uint8_t* data, uint32_t length) {
  uint8_t digest[32];
  // Empty data may come with a null pointer, so the hash gets a valid one with length 0.
  sha256_digest(data ? data : reinterpret_cast<const uint8_t*>(""), length, digest);
  const std::string key(reinterpret_cast<const char*>(digest), 32);
  auto it = b.blob_by_digest.find(key);
  if (it != b.blob_by_digest.end()) return it->second;
  ResidentPack& p = b.pack;
  // Rounds up to a multiple of 16: a data area of 6151 bytes puts the next blob at 6160.
  const uint64_t offset = (p.data.size() + 15) & ~uint64_t{15};
  // Tested before the resize, so a refused blob leaves the pack unchanged; the 64-bit sum cannot
  // wrap.
  if (offset + length > kDataLimit) throw std::runtime_error("pack size limit");
  // Also fills the alignment gap with zeros, so the written bytes are defined.
  p.data.resize(offset + length, 0);
  if (length) std::memcpy(p.data.data() + offset, data, length);
  BlobRecord r;
  r.offset = offset;
  r.length = length;
  std::memcpy(r.sha, digest, 32);
  p.blobs.push_back(r);
  const uint32_t index = static_cast<uint32_t>(p.blobs.size() - 1);
  b.blob_by_digest.emplace(key, index);
  return index;
}

// Must run after the last file was added, on built and loaded packs alike, because
// resident_pack_read searches lba_order.
void finish_pack(ResidentPack& p) {
  p.lba_order.resize(p.files.size());
  for (uint32_t i = 0; i < p.lba_order.size(); ++i) p.lba_order[i] = i;
  // Sorts indexes, so the files keep the request's order that callers use. Of files with equal
  // LBAs, the one requested last ends up last, and resident_pack_read picks that one.
  std::stable_sort(p.lba_order.begin(), p.lba_order.end(),
                   [&](uint32_t a, uint32_t b) { return p.files[a].lba < p.files[b].lba; });
  p.modified = 0;
  for (const FileRecord& f : p.files)
    if (!f.unchanged) ++p.modified;
}

// Header, tables and index digest.
std::vector<uint8_t> pack_index(const ResidentPack& p, const uint8_t key[32]) {
  // The order of these writes is the file format; load_pack reads the same fields at fixed
  // offsets.
  std::vector<uint8_t> out;
  out.insert(out.end(), kMagic, kMagic + 8);
  put32(out, kVersion);
  put32(out, static_cast<uint32_t>(p.files.size()));
  put32(out, static_cast<uint32_t>(p.derived.size()));
  put32(out, static_cast<uint32_t>(p.blobs.size()));
  out.insert(out.end(), key, key + 32);
  put64(out, p.data.size());
  for (const FileRecord& f : p.files) {
    put32(out, f.lba);
    put32(out, f.size);
    put32(out, f.stored);
    put32(out, f.unchanged);
    put32(out, f.blob);
  }
  for (const DerivedRecord& d : p.derived) {
    put32(out, d.file);
    put32(out, d.value);
    out.insert(out.end(), d.key, d.key + 16);
    put32(out, d.blob);
  }
  for (const BlobRecord& b : p.blobs) {
    put64(out, b.offset);
    put32(out, b.length);
    // Four zero bytes put the digest at offset 16 of the 48-byte record.
    put32(out, 0);
    out.insert(out.end(), b.sha, b.sha + 32);
  }
  uint8_t digest[32];
  // Covers the header and tables but neither itself nor the data area, whose blobs carry their own
  // digests.
  sha256_digest(out.data(), out.size(), digest);
  out.insert(out.end(), digest, digest + 32);
  return out;
}

bool read_whole(const fs::path& path, std::vector<uint8_t>* out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t buffer[65536];
  size_t n;
  bool ok = true;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    if (out->size() + n > kDataLimit) {
      ok = false;
      break;
    }
    out->insert(out->end(), buffer, buffer + n);
  }
  // fread returns 0 both at the end and on an error; only ferror tells them apart.
  if (std::ferror(f)) ok = false;
  std::fclose(f);
  return ok;
}

// The pack at path when it is whole, belongs to this request and matches
// the disc; null otherwise.
std::unique_ptr<ResidentPack> load_pack(const fs::path& path, const ResidentSpec* spec, const uint8_t key[32]) {
  std::error_code ec;
  const uintmax_t file_size = fs::file_size(path, ec);
  // The lower bound is needed before the header fields are read below.
  if (ec || file_size < kHeaderSize || file_size > kDataLimit) return nullptr;
  std::vector<uint8_t> bytes;
  if (!read_whole(path, &bytes) || bytes.size() != file_size) return nullptr;
  const uint8_t* h = bytes.data();
  // The file name holds half of the key, so the full 32 bytes are compared here. An equal file
  // count lets the disc check below walk the request and the table with one index.
  if (std::memcmp(h, kMagic, 8) != 0 || get32(h + 8) != kVersion || get32(h + 12) != spec->file_count ||
      std::memcmp(h + 24, key, 32) != 0)
    return nullptr;
  const uint64_t f = get32(h + 12), d = get32(h + 16), b = get32(h + 20), data_size = get64(h + 56);
  // In 64 bits, so large counts cannot wrap. Two files, one derived record and three blobs give 64
  // + 40 + 28 + 144 = 276; the digest follows, and the data starts at 308.
  const uint64_t index_size = kHeaderSize + kFileRecord * f + kDerivedRecord * d + kBlobRecord * b;
  // Exact equality proves that the tables and data lie within the bytes read, before the loops
  // walk them. data_size is bounded first so that the sum cannot wrap.
  if (data_size > kDataLimit || index_size + 32 + data_size != bytes.size()) return nullptr;
  uint8_t digest[32];
  sha256_digest(h, index_size, digest);
  if (std::memcmp(digest, h + index_size, 32) != 0) return nullptr;
  auto pack = std::make_unique<ResidentPack>();
  const uint8_t* p = h + kHeaderSize;
  for (uint64_t i = 0; i < f; ++i, p += kFileRecord)
    pack->files.push_back({get32(p), get32(p + 4), get32(p + 8), get32(p + 12), get32(p + 16)});
  for (uint64_t i = 0; i < d; ++i, p += kDerivedRecord) {
    DerivedRecord r;
    r.file = get32(p);
    r.value = get32(p + 4);
    std::memcpy(r.key, p + 8, 16);
    r.blob = get32(p + 24);
    pack->derived.push_back(r);
  }
  for (uint64_t i = 0; i < b; ++i, p += kBlobRecord) {
    BlobRecord r;
    r.offset = get64(p);
    r.length = get32(p + 8);
    std::memcpy(r.sha, p + 16, 32);
    // Testing the offset first keeps the subtraction from wrapping, and the subtraction avoids an
    // overflowing offset + length.
    if (r.offset > data_size || r.length > data_size - r.offset) return nullptr;
    pack->blobs.push_back(r);
  }
  const uint8_t* data = h + index_size + 32;
  for (const FileRecord& r : pack->files) {
    if (r.blob >= b || pack->blobs[r.blob].length != r.stored) return nullptr;
    // stored must be size rounded up to whole sectors: for 5000 bytes, 6144 passes, while 8192
    // leaves 3192 spare bytes and is refused.
    if (r.stored % kSector != 0 || r.stored < r.size || r.stored - r.size >= kSector) return nullptr;
  }
  for (const DerivedRecord& r : pack->derived)
    if (r.blob >= b || r.file >= f) return nullptr;
  for (const BlobRecord& r : pack->blobs) {
    sha256_digest(data + r.offset, r.length, digest);
    if (std::memcmp(digest, r.sha, 32) != 0) return nullptr;
  }
  // Compares place and size on the disc without reading the files' contents. A file that moved,
  // changed size or is gone rejects the pack, which leads to a rebuild.
  for (uint32_t i = 0; i < spec->file_count; ++i) {
    int32_t lba = 0, size = 0;
    if (!g_services.locate_file || !g_services.locate_file(spec->files[i].path, &lba, &size)) return nullptr;
    if (static_cast<uint32_t>(lba) != pack->files[i].lba || static_cast<uint32_t>(size) != pack->files[i].size)
      return nullptr;
  }
  // Copies the data area alone, so blob offsets index it directly.
  pack->data.assign(data, data + data_size);
  finish_pack(*pack);
  return pack;
}

// Builds the pack from the disc; false with the reason in error.
bool build_pack(const ResidentSpec* spec, ResidentBuilder& b, std::string* error) {
  const uint32_t budget = spec->budget ? spec->budget : kDefaultBudget;
  // Set before the first derive call, because resident_builder_add_derived checks its file index
  // against it.
  b.file_count = spec->file_count;
  for (uint32_t i = 0; i < spec->file_count; ++i) {
    const ResidentFileSpec& f = spec->files[i];
    std::vector<uint8_t> bytes;
    int32_t lba = 0;
    uint32_t size = 0;
    if (!g_services.load_file) {
      *error = std::string(f.path) + ": not found on the disc";
      return false;
    }
    if (!g_services.load_file(f.path, budget, &bytes, &lba, &size, error)) return false;
    // bytes normally exceeds size by the sector padding; fewer bytes would make the hash below
    // read past the end.
    if (size > bytes.size()) {
      *error = std::string(f.path) + ": short read";
      return false;
    }
    // Stays 0 for a file without an expected digest, so such a file counts as modified. A wrong
    // size skips the hashing, and the hash covers size bytes without the sector padding.
    uint32_t unchanged = 0;
    if (f.expected_sha256 && (f.expected_size == 0 || f.expected_size == size) &&
        TarnwheelV4::mod_sha256_hex(bytes.data(), size) == f.expected_sha256)
      unchanged = 1;
    if (spec->strict == 1 && f.expected_sha256 && !unchanged) {
      *error = std::string(f.path) + ": differs from the original disc";
      return false;
    }
    const uint32_t stored = static_cast<uint32_t>(bytes.size());
    // Stored before the derive call, so a callback that adds the same bytes unchanged shares this
    // blob.
    const uint32_t blob = store_blob(b, bytes.data(), stored);
    b.pack.files.push_back({static_cast<uint32_t>(lba), size, stored, unchanged, blob});
    if (spec->derive) {
      const size_t before = b.pack.derived.size();
      // The callback sees whole sectors, padding included, in a buffer that is released when this
      // file is done.
      if (!spec->derive(&b, i, bytes.data(), stored, unchanged, spec->user)) {
        *error = !b.error.empty() ? b.error : std::string(f.path) + ": derive failed";
        return false;
      }
      // The builder accepts an index of any requested file, so the records this callback added are
      // checked here to belong to the current one.
      for (size_t k = before; k < b.pack.derived.size(); ++k) {
        if (b.pack.derived[k].file != i) {
          *error = std::string(f.path) + ": derived blob names another file";
          return false;
        }
      }
    }
  }
  finish_pack(b.pack);
  return true;
}

// Writes the pack through "<pack>.<pid>.tmp" and a rename over the pack.
bool write_pack(const fs::path& path, const ResidentPack& p, const uint8_t key[32], std::string* error) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // The process id keeps two processes from writing the same temporary file. It lies beside the
  // target because a rename replaces a file atomically within one file system.
  const fs::path tmp = path.string() + "." + std::to_string(getpid()) + ".tmp";
  const std::vector<uint8_t> index = pack_index(p, key);
  // A leftover with the same process id would make the O_EXCL open fail.
  fs::remove(tmp, ec);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  bool ok = fd >= 0;
  // write may take fewer bytes than asked, hence the loop. ok is shared, so after a failed open or
  // write later calls do nothing.
  auto write_all = [&](const uint8_t* data, size_t n) {
    while (ok && n > 0) {
      const ssize_t w = ::write(fd, data, n);
      if (w <= 0) {
        ok = false;
        break;
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
  };
  write_all(index.data(), index.size());
  write_all(p.data.data(), p.data.size());
  // The contents must reach the disk before the rename, or a crash could leave the final name on
  // an incomplete pack.
  if (ok && ::fsync(fd) != 0) ok = false;
  // Runs after a failed write as well, so the descriptor is not leaked; an error from close counts
  // as a failed write.
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (!ok) {
    fs::remove(tmp, ec);
    *error = "cannot write " + tmp.string();
    return false;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    fs::remove(tmp, ec);
    *error = "cannot publish " + path.string();
    return false;
  }
  return true;
}

// A new record comes back blank, so the caller must fill in title and format before the pair can
// be found again.
ResidentStatus& status_for(const std::string& title, const std::string& format) {
  for (auto& s : statuses())
    if (s->title == title && s->format == format) return *s;
  statuses().push_back(std::make_unique<ResidentStatus>());
  return *statuses().back();
}

void json_string(std::string& out, const std::string& s) {
  out += '"';
  for (const char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  out += '"';
}

int copy_out(const std::string& text, char* out, uint32_t out_size) {
  // Equality is refused too because the NUL needs a byte: 10 characters need an out_size of 11.
  if (!out || text.size() >= out_size) return 0;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 1;
}

const FileRecord* file_at(const ResidentPack* p, uint32_t index) {
  return p && index < p->files.size() ? &p->files[index] : nullptr;
}

}  // namespace

void resident_set_services(const ResidentServices& services) { g_services = services; }

extern "C" {

// Tries the cached pack first and builds from the disc when there is none or it is rejected. Cache
// trouble costs speed but not the result: the built pack is still returned from memory. An invalid
// request leaves the status records untouched.
ResidentPack* resident_prepare(const ResidentSpec* spec) {
  if (!spec_valid(spec)) {
    count("resident.invalid_spec");
    return nullptr;
  }
  ResidentStatus& st = status_for(spec->title, spec->format);
  st.title = spec->title;
  st.format = spec->format;
  // Pointers from an earlier prepare of this pair end here, even if the new build fails. Releasing
  // first also avoids holding both packs in memory.
  st.pack.reset();
  st.error.clear();
  st.path.clear();
  const auto start = std::chrono::steady_clock::now();

  uint8_t key[32];
  key_digest(spec, key);
  // Without a fingerprint the key could not tell one plan's files from another's, so nothing is
  // read from or written to the cache.
  bool caching = !mod_active_plan_fingerprint().empty();
  std::string reason;
  fs::path path;
  std::unique_ptr<ResidentPack> pack;
  if (caching) {
    try {
      // 16 digest bytes give the 32 hex digits that pack_name_of_format expects.
      path = cache_folder(spec->title) / (std::string(spec->format) + "-" + hex(key, 16) + ".pack");
      st.path = path.string();
      std::error_code ec;
      if (fs::exists(path, ec)) {
        pack = load_pack(path, spec, key);
        // The rejected file stays in place until write_pack renames a new one over it.
        if (!pack) count("resident.cache_rejected");
      }
    } catch (const std::exception& e) {
      // The build goes on without a cache, and the reason later appears in the state text.
      caching = false;
      reason = e.what();
      pack.reset();
    }
  }
  if (pack) {
    st.state = "verified";
    std::error_code ec;
    // prune goes by write time, so touching a pack on use makes that time mean last used.
    fs::last_write_time(path, fs::file_time_type::clock::now(), ec);
    prune(path, spec->format, spec->keep);
    count("resident.verified");
  } else {
    ResidentBuilder builder;
    std::string error;
    bool built = false;
    try {
      built = build_pack(spec, builder, &error);
    } catch (const std::exception& e) {
      // A reason set by build_pack wins; the exception text, such as "pack size limit", fills in
      // when there is none.
      if (error.empty()) error = e.what();
    }
    if (!built) {
      st.state = "failed";
      st.error = error;
      st.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      count("resident.prepare_failed");
      return nullptr;
    }
    pack = std::make_unique<ResidentPack>(std::move(builder.pack));
    if (caching) {
      try {
        // Older packs are pruned only after a successful publish, so a failed write removes none
        // of them.
        if (write_pack(path, *pack, key, &reason))
          prune(path, spec->format, spec->keep);
      } catch (const std::exception& e) {
        reason = e.what();
      }
    }
    // Three outcomes: written to the cache, kept in memory because of a cache error, or not cached
    // because no plan is active.
    if (caching && reason.empty()) {
      st.state = "prepared";
    } else if (!reason.empty()) {
      st.state = "prepared (memory only: " + reason + ")";
      count("resident.cache_write_failed");
    } else {
      st.state = "prepared (uncached: no mod plan)";
    }
    count("resident.prepared");
  }
  st.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  st.pack = std::move(pack);
  return st.pack.get();
}

// Exceptions stop here, since the caller is a callback with a C style interface. The text is left
// in the builder, and build_pack reports it when the callback then returns 0.
int resident_builder_add_derived(ResidentBuilder* builder, uint32_t file_index, uint32_t value, const uint8_t* key,
                                 const uint8_t* data, uint32_t length) {
  if (!builder || file_index >= builder->file_count || (!data && length != 0)) return 0;
  try {
    DerivedRecord r;
    r.file = file_index;
    r.value = value;
    if (key) std::memcpy(r.key, key, 16);
    // Stored before the record is appended, so a throw leaves no record without a blob.
    r.blob = store_blob(*builder, data, length);
    builder->pack.derived.push_back(r);
    return 1;
  } catch (const std::exception& e) {
    builder->error = e.what();
    return 0;
  }
}

uint32_t resident_pack_file_count(const ResidentPack* pack) {
  return pack ? static_cast<uint32_t>(pack->files.size()) : 0;
}
uint32_t resident_pack_file_lba(const ResidentPack* pack, uint32_t index) {
  const FileRecord* f = file_at(pack, index);
  return f ? f->lba : 0;
}
uint32_t resident_pack_file_unchanged(const ResidentPack* pack, uint32_t index) {
  const FileRecord* f = file_at(pack, index);
  return f ? f->unchanged : 0;
}
const uint8_t* resident_pack_file_data(const ResidentPack* pack, uint32_t index, uint32_t* size,
                                       uint32_t* stored_size) {
  // The outputs are cleared first, so they read 0 when null is returned.
  if (size) *size = 0;
  if (stored_size) *stored_size = 0;
  const FileRecord* f = file_at(pack, index);
  if (!f) return nullptr;
  if (size) *size = f->size;
  if (stored_size) *stored_size = f->stored;
  return pack->data.data() + pack->blobs[f->blob].offset;
}
uint32_t resident_pack_modified_count(const ResidentPack* pack) { return pack ? pack->modified : 0; }
uint32_t resident_pack_derived_count(const ResidentPack* pack) {
  return pack ? static_cast<uint32_t>(pack->derived.size()) : 0;
}
const uint8_t* resident_pack_derived(const ResidentPack* pack, uint32_t index, uint32_t* file_index, uint32_t* value,
                                     uint8_t* key, uint32_t* length) {
  // Unlike resident_pack_file_data, this leaves the outputs untouched when it returns null.
  if (!pack || index >= pack->derived.size()) return nullptr;
  const DerivedRecord& d = pack->derived[index];
  const BlobRecord& b = pack->blobs[d.blob];
  if (file_index) *file_index = d.file;
  if (value) *value = d.value;
  if (key) std::memcpy(key, d.key, 16);
  if (length) *length = b.length;
  return pack->data.data() + b.offset;
}

const uint8_t* resident_pack_read(const ResidentPack* pack, uint32_t lba, uint32_t count, uint32_t* file_index) {
  if (!pack || pack->lba_order.empty()) return nullptr;
  // Finds the first file starting after lba; the one before it is the only candidate. With files
  // at 100 and 200, LBA 103 selects the file at 100 with offset 3 x 2048 = 6144.
  const auto it = std::upper_bound(pack->lba_order.begin(), pack->lba_order.end(), lba,
                                   [&](uint32_t l, uint32_t i) { return l < pack->files[i].lba; });
  if (it == pack->lba_order.begin()) return nullptr;
  const uint32_t index = *(it - 1);
  const FileRecord& f = pack->files[index];
  const uint64_t offset = static_cast<uint64_t>(lba - f.lba) * kSector;
  // The whole read must lie in this file and does not run on into the next. With stored = 8192 and
  // offset 6144, a count of 2048 passes and 2049 gives null.
  if (offset > f.stored || f.stored - offset < count) return nullptr;
  if (file_index) *file_index = index;
  return pack->data.data() + pack->blobs[f.blob].offset + offset;
}

int resident_check_guest_ranges(const ResidentGuestRange* ranges, uint32_t count, const char* expected) {
  if (!ranges || count == 0 || !expected) return 0;
  Sha256Ctx c;
  sha256_init(&c);
  for (uint32_t r = 0; r < count; ++r) {
    // A reversed range fails the check, while an empty one adds nothing to the hash.
    if (ranges[r].start > ranges[r].end) return 0;
    uint8_t chunk[256];
    // Reads in chunks, so 600 bytes go as 256, 256 and 88. Range borders are not hashed: splitting
    // a range into adjacent parts gives the same digest.
    for (uint64_t a = ranges[r].start; a < ranges[r].end;) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(sizeof chunk, ranges[r].end - a));
      for (uint32_t i = 0; i < n; ++i) chunk[i] = static_cast<uint8_t>(mod_guest_read8(static_cast<uint32_t>(a + i)));
      sha256_update(&c, chunk, n);
      a += n;
    }
  }
  uint8_t digest[32];
  sha256_final(&c, digest);
  return hex(digest, 32) == expected ? 1 : 0;
}

int resident_event_record(const char* operation, int32_t file, uint32_t lba, uint32_t bytes, int served) {
  if (!g_events) g_events.reset(new Event[kEventCapacity]);
  // Once the ring is full the oldest event is overwritten: event 8192 goes into slot 0 again.
  Event& e = g_events[g_event_total % kEventCapacity];
  e.seq = g_event_total;
  const DiagRingLinks& clocks = diag_ring_links();
  e.frame = clocks.frame ? clocks.frame() : 0;
  e.cycle = clocks.cycle ? clocks.cycle() : 0;
  // Longer names are cut to 31 characters, and the copy means the caller's text need not stay
  // alive.
  std::snprintf(e.op, sizeof e.op, "%s", operation && *operation ? operation : "?");
  e.file = file;
  e.lba = lba;
  e.bytes = bytes;
  e.served = served ? 1 : 0;
  ++g_event_total;
  return e.served;
}

int resident_status_json(char* out, uint32_t out_size) {
  std::string text = "[";
  bool first = true;
  for (const auto& s : statuses()) {
    if (!first) text += ",";
    first = false;
    text += "{\"title\":";
    json_string(text, s->title);
    text += ",\"format\":";
    json_string(text, s->format);
    text += ",\"state\":";
    json_string(text, s->state);
    text += ",\"error\":";
    json_string(text, s->error);
    text += ",\"path\":";
    json_string(text, s->path);
    // Null after a failed build; the counts then read 0 while the error text tells why.
    const ResidentPack* p = s->pack.get();
    char tail[192];
    std::snprintf(tail, sizeof tail,
                  ",\"files\":%u,\"modified\":%u,\"derived\":%u,\"blobs\":%u,\"bytes\":%llu,\"ms\":%.1f}",
                  p ? static_cast<unsigned>(p->files.size()) : 0u, p ? p->modified : 0u,
                  p ? static_cast<unsigned>(p->derived.size()) : 0u, p ? static_cast<unsigned>(p->blobs.size()) : 0u,
                  p ? static_cast<unsigned long long>(p->data.size()) : 0ull, s->ms);
    text += tail;
  }
  text += "]";
  return copy_out(text, out, out_size);
}

int resident_events_json(char* out, uint32_t out_size, uint64_t first_frame, uint64_t last_frame,
                         uint32_t max_entries) {
  std::vector<const Event*> picked;
  // Also 0 before the first event, which keeps the loop from touching the unallocated ring.
  const uint64_t available = std::min<uint64_t>(g_event_total, kEventCapacity);
  for (uint64_t k = 0; k < available && picked.size() < max_entries; ++k) {
    // Walks back from the newest event: with 10000 recorded, k = 0 reads slot 9999 % 8192 = 1807.
    // When more events match than max_entries allows, the newest are kept.
    const Event& e = g_events[(g_event_total - 1 - k) % kEventCapacity];
    if (e.frame >= first_frame && e.frame <= last_frame) picked.push_back(&e);
  }
  char head[96];
  std::snprintf(head, sizeof head, "{\"total\":%llu,\"capacity\":%u,\"entries\":[",
                static_cast<unsigned long long>(g_event_total), kEventCapacity);
  std::string text = head;
  // The list was gathered newest first, so walking it backwards prints the events in the order
  // they were recorded.
  for (size_t i = picked.size(); i-- > 0;) {
    const Event& e = *picked[i];
    if (i + 1 != picked.size()) text += ",";
    text += "{\"seq\":" + std::to_string(e.seq) + ",\"frame\":" + std::to_string(e.frame) +
            ",\"cycle\":" + std::to_string(e.cycle) + ",\"op\":";
    json_string(text, e.op);
    char tail[96];
    std::snprintf(tail, sizeof tail, ",\"file\":%d,\"lba\":%u,\"bytes\":%u,\"served\":%u}", e.file, e.lba, e.bytes,
                  e.served);
    text += tail;
  }
  text += "]}";
  return copy_out(text, out, out_size);
}

}  // extern "C"
