// Installing a package version from a ZIP archive: every central-directory
// entry is checked before anything is written, the entries are extracted
// into a staging folder named by the archive's CRC-32, the staged manifest
// is read, and the folder is published under "installed" in one rename.
#include <zlib.h>

#include <cstdio>
#include <set>
#include <system_error>

#include "mods/mod_store.h"
#include "util/crc32.h"

namespace TarnwheelV4 {

namespace fs = std::filesystem;

namespace {

// Turns a ZIP archive into an installed package version and a catalog record, or returns an error
// text. The directory pass builds the entry list, and extraction takes names, sizes and checksums
// from that list, using the local headers only to find the data. Compressed entries are inflated
// into memory one Deflate block at a time, with a separate look at each block header first. Once
// the staging folder exists, any failure removes it again; after the rename no step reports
// failure, and only paths and the catalog are updated.
constexpr uint64_t kMaxExpanded = 268435456;
constexpr uint32_t kMaxEntries = 4096;

struct ModZipEntry {
  std::string name;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
  uint32_t local_header_offset = 0;
  bool is_directory = false;
};

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

bool has_control_byte(std::string_view name) {
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Reads and checks the central directory. Nothing is written here.
bool read_directory(const std::vector<uint8_t>& zip, std::vector<ModZipEntry>& entries, std::string& error) {
  const size_t n = zip.size();
  if (n < 22) return error = "not a ZIP archive", false;
  size_t end = SIZE_MAX;
  // An archive without a comment ends in the 22-byte end record, so this spot is tried before the
  // search.
  if (le32(&zip[n - 22]) == 0x06054B50) {
    end = n - 22;
  } else {
    // The archive comment holds at most 65535 bytes, so the record starts no earlier than 22 +
    // 65535 = 65557 bytes from the end. Searching backward finds the last signature first.
    const size_t lowest = n >= 65557 ? n - 65557 : 0;
    for (size_t at = n - 22; at-- > lowest;) {
      if (le32(&zip[at]) == 0x06054B50) {
        end = at;
        break;
      }
    }
  }
  if (end == SIZE_MAX) return error = "ZIP end record is missing", false;
  const uint32_t count = le16(&zip[end + 10]);
  const uint64_t dir_size = le32(&zip[end + 12]);
  const uint64_t dir_offset = le32(&zip[end + 16]);
  // The sum is taken in 64 bits, so two large 32-bit fields cannot wrap past the test. It also
  // gives at <= n, which the subtraction in the loop needs.
  if (count > kMaxEntries || dir_offset + dir_size > n) return error = "ZIP central directory is invalid", false;
  uint64_t at = dir_offset;
  uint64_t expanded = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (n - at < 46 || le32(&zip[at]) != 0x02014B50) return error = "ZIP entry record is invalid", false;
    const uint8_t* h = &zip[at];
    if (le16(h + 8) & 1) return error = "encrypted ZIP entries are not supported", false;
    ModZipEntry e;
    e.method = le16(h + 10);
    if (e.method != 0 && e.method != 8) return error = "ZIP compression method is not supported", false;
    e.crc32 = le32(h + 16);
    e.compressed_size = le32(h + 20);
    e.uncompressed_size = le32(h + 24);
    const uint64_t name_len = le16(h + 28);
    const uint64_t tail = name_len + le16(h + 30) + le16(h + 32);
    e.local_header_offset = le32(h + 42);
    // Passing this test keeps at <= n after the step to the next record, so n - at never wraps.
    if (tail > n - at - 46) return error = "ZIP entry name is truncated", false;
    e.name.assign(reinterpret_cast<const char*>(h + 46), name_len);
    // Backslashes become slashes before the path check, so the check sees the same separators that
    // extraction will use.
    for (char& c : e.name) {
      if (c == '\\') c = '/';
    }
    e.is_directory = !e.name.empty() && e.name.back() == '/';
    // The slash that marks a folder is left out of the path check.
    const std::string_view checked =
        e.is_directory ? std::string_view(e.name).substr(0, e.name.size() - 1) : std::string_view(e.name);
    if (has_control_byte(e.name)) return error = "ZIP entry name holds a control character", false;
    if (!mod_manifest_safe_relative_path(checked)) return error = "unsafe ZIP path: " + e.name, false;
    // The declared sizes are added up against 256 MiB. The limit holds for the real output too,
    // since extraction refuses an entry whose data does not come to exactly its declared size.
    expanded += e.uncompressed_size;
    if (expanded > kMaxExpanded) return error = "expanded archive exceeds the size limit", false;
    entries.push_back(std::move(e));
    at += 46 + tail;
  }
  // Two entries for one path would let the later one replace the earlier
  // without a word (manifest.toml included): refused. A folder listed twice
  // is harmless.
  std::set<std::string> files, folders;
  for (const ModZipEntry& e : entries) {
    // Normalizing makes different spellings meet: "a/./b" and "a/b" become one path, as do "a/"
    // and "a" once the slash is removed.
    std::string path = fs::path(e.name).lexically_normal().generic_string();
    while (!path.empty() && path.back() == '/') path.pop_back();
    // A folder clashes only with a file of the same path, a file with either kind.
    const bool clash = e.is_directory ? files.count(path) != 0 : files.count(path) != 0 || folders.count(path) != 0;
    if (clash) return error = "duplicate ZIP entry name: " + e.name, false;
    (e.is_directory ? folders : files).insert(path);
  }
  for (const ModZipEntry& e : entries) {
    if (!e.is_directory && e.name == "manifest.toml") return true;
  }
  return error = "archive root does not contain manifest.toml", false;
}

// Deflate block headers, read as zlib reaches each block: zlib accepts a
// dynamic block whose distance code lengths are all zero (a block of
// literals only), which this installer refuses like every other empty code.
class DeflateBits {
 public:
  DeflateBits(const uint8_t* data, size_t length, uint64_t bit) : data_(data), bits_(uint64_t{length} * 8), at_(bit) {}
  bool take(unsigned n, uint32_t* v) {
    // A read past the end fails without moving the position or touching the output.
    if (at_ + n > bits_) return false;
    uint32_t r = 0;
    // Deflate packs bits from the lowest up: from a first byte of 0x05, take(1) gives 1 (final
    // block) and take(2) gives 2 (dynamic codes).
    for (unsigned i = 0; i < n; ++i, ++at_) r |= static_cast<uint32_t>((data_[at_ >> 3] >> (at_ & 7)) & 1) << i;
    *v = r;
    return true;
  }

 private:
  const uint8_t* data_;
  uint64_t bits_, at_;
};

// False only for a dynamic block header that is whole and whose distance
// lengths are all zero; anything else malformed is left for zlib to refuse.
bool dynamic_distances_present(const uint8_t* data, size_t length, uint64_t bit) {
  DeflateBits in(data, length, bit);
  uint32_t final_bit, type, hlit, hdist, hclen;
  if (!in.take(1, &final_bit) || !in.take(2, &type) || type != 2) return true;
  if (!in.take(5, &hlit) || !in.take(5, &hdist) || !in.take(4, &hclen)) return true;
  // Deflate sends these lengths in this order so that the rarely used ones at the end can be left
  // off; lengths not sent stay 0.
  static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  uint8_t cl_len[19] = {};
  for (uint32_t i = 0; i < hclen + 4; ++i) {
    uint32_t v;
    if (!in.take(3, &v)) return true;
    cl_len[kOrder[i]] = static_cast<uint8_t>(v);
  }
  // The code-length code, canonical: counts per length and symbols in order.
  uint16_t count[8] = {}, symbols[19];
  for (uint8_t l : cl_len) count[l]++;
  // Length 0 means the symbol is unused. Left in the count, those symbols would shift every offset
  // computed below.
  count[0] = 0;
  uint16_t offs[8] = {};
  for (int l = 1; l < 8; ++l) offs[l] = static_cast<uint16_t>(offs[l - 1] + count[l - 1]);
  for (uint16_t sym = 0; sym < 19; ++sym)
    if (cl_len[sym]) symbols[offs[cl_len[sym]]++] = sym;
  // Reads one symbol bit by bit, with first as the lowest code of the current length and index as
  // the number of shorter codes. With lengths 1 for symbol 0 and 2 for symbols 1 and 18, bits 1
  // then 0 give code 2, first 2 and index 1, so symbols[1] = 1.
  auto decode = [&](uint32_t* sym) {
    int code = 0, first = 0, index = 0;
    for (int l = 1; l < 8; ++l) {
      uint32_t b;
      if (!in.take(1, &b)) return false;
      code |= static_cast<int>(b);
      if (code - count[l] < first) {
        *sym = symbols[index + code - first];
        return true;
      }
      index += count[l];
      first = (first + count[l]) << 1;
      code <<= 1;
    }
    return false;
  };
  // The largest fields give 31 + 257 + 31 + 1 = 320, exactly the size of the array.
  const uint32_t total = hlit + 257 + hdist + 1;
  uint8_t lengths[320] = {};
  // Literal and distance lengths form one sequence, so a repeat may run from the first group into
  // the second.
  for (uint32_t n = 0; n < total;) {
    uint32_t sym, rep;
    if (!decode(&sym)) return true;
    if (sym < 16) {
      lengths[n++] = static_cast<uint8_t>(sym);
      continue;
    }
    uint8_t value = 0;
    // Symbol 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros and 18 writes 11
    // to 138 zeros. A 16 in first place has nothing to repeat.
    if (sym == 16) {
      if (n == 0 || !in.take(2, &rep)) return true;
      value = lengths[n - 1];
      rep += 3;
    } else if (sym == 17) {
      if (!in.take(3, &rep)) return true;
      rep += 3;
    } else {
      if (!in.take(7, &rep)) return true;
      rep += 11;
    }
    if (n + rep > total) return true;
    while (rep--) lengths[n++] = value;
  }
  // Distance lengths start behind the hlit + 257 literal lengths; one that is not zero is enough.
  for (uint32_t i = hlit + 257; i < total; ++i)
    if (lengths[i]) return true;
  return false;
}

// Writes one entry below the staging folder.
bool extract_entry(const std::vector<uint8_t>& zip, const ModZipEntry& e, const fs::path& staging, std::string& error) {
  const fs::path target = staging / fs::path(e.name).lexically_normal();
  std::error_code ec;
  if (e.is_directory) {
    fs::create_directories(target, ec);
    if (ec) return error = "cannot create archive directory: " + ec.message(), false;
    return true;
  }
  const uint64_t n = zip.size();
  const uint64_t local = e.local_header_offset;
  if (local + 30 > n || le32(&zip[local]) != 0x04034B50) return error = "ZIP local entry is invalid", false;
  // The name and extra lengths are read from the local header because its extra field may differ
  // in length from the one in the central directory.
  const uint64_t data = local + 30 + le16(&zip[local + 26]) + le16(&zip[local + 28]);
  // The first test guards the subtraction in the second, which would wrap if data lay beyond the
  // end.
  if (data > n || e.compressed_size > n - data) return error = "ZIP entry payload is invalid", false;
  const uint8_t* src = zip.data() + data;
  std::vector<uint8_t> inflated;
  const uint8_t* bytes = src;
  if (e.method == 0) {
    if (e.compressed_size != e.uncompressed_size) return error = "stored ZIP entry has inconsistent size", false;
  } else {
    if (!mod_zip_inflate(src, e.compressed_size, e.uncompressed_size, inflated)) {
      return error = "cannot inflate ZIP entry: " + e.name, false;
    }
    bytes = inflated.data();
  }
  // The checksum is compared before the file is opened, so damaged content never reaches the disk.
  if (crc32_compute(bytes, e.uncompressed_size) != e.crc32) return error = "ZIP entry checksum failed: " + e.name, false;
  // An archive need not list its folders, so the parents are made here as well.
  fs::create_directories(target.parent_path(), ec);
  if (ec) return error = "cannot create archive parent directory: " + ec.message(), false;
  std::FILE* f = std::fopen(target.c_str(), "wb");
  bool ok = f != nullptr;
  if (f) {
    if (e.uncompressed_size && std::fwrite(bytes, 1, e.uncompressed_size, f) != e.uncompressed_size) ok = false;
    // Buffered bytes may be written only on close, so a full disk can show up here first.
    if (std::fclose(f) != 0) ok = false;
  }
  if (!ok) return error = "cannot extract archive entry: " + e.name, false;
  return true;
}

}  // namespace

bool mod_zip_inflate(const uint8_t* data, size_t length, size_t size, std::vector<uint8_t>& out) {
  out.assign(size, 0);
  // zlib refuses a null output pointer even with no room to fill, and an empty vector may have
  // one.
  uint8_t spare = 0;
  z_stream z{};
  // Negative window bits select raw Deflate, the form ZIP stores, without a zlib header or
  // trailer.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(length);
  z.next_out = size ? out.data() : &spare;
  z.avail_out = static_cast<uInt>(size);
  // One block at a time: at each block boundary the next header is checked
  // before zlib decodes it.
  bool headers_ok = dynamic_distances_present(data, length, 0);
  int rc = Z_OK;
  while (rc == Z_OK && headers_ok) {
    rc = inflate(&z, Z_BLOCK);
    // Bit 128 says that inflate stopped right after a block and bit 64 that it was the last one,
    // so a header follows only with the first set and the second clear.
    if (rc == Z_OK && (z.data_type & 128) && !(z.data_type & 64)) {
      const uint64_t consumed = static_cast<uint64_t>(z.next_in - data);
      // The low three bits give the unused bits of the last byte read: 10 bytes consumed with 3
      // unused put the next header at bit 77.
      headers_ok = dynamic_distances_present(data, length, consumed * 8 - (z.data_type & 7));
    }
  }
  // A stream that wants more room than the declared size stops with
  // Z_BUF_ERROR; one whose input runs out likewise.
  const bool ok = headers_ok && rc == Z_STREAM_END && z.total_out == size;
  inflateEnd(&z);
  return ok;
}

bool ModPackageManager::install_archive(const fs::path& archive, std::string* id, std::string* version,
                                        std::string* error) {
  auto failed = [&](const std::string& text) {
    if (error) *error = text;
    return false;
  };
  std::vector<uint8_t> zip;
  std::string why;
  if (!mod_manifest_read_file(archive, zip, &why)) return failed(why);
  std::vector<ModZipEntry> entries;
  if (!read_directory(zip, entries, why)) return failed(why);

  std::error_code ec;
  const fs::path staging_root = root / ".staging";
  fs::create_directories(staging_root, ec);
  if (ec) return failed("cannot create install staging root: " + ec.message());
  const fs::path staging = staging_root / ("install-" + std::to_string(crc32_compute(zip.data(), zip.size())));
  // Anything under this name stops the install, a dangling link included, since symlink_status
  // does not follow links. It returns through failed, not abandon, so a folder this call did not
  // make is not deleted.
  if (fs::symlink_status(staging, ec).type() != fs::file_type::not_found) {
    return failed("install staging path already exists; remove " + staging.string());
  }
  fs::create_directory(staging, ec);
  if (ec) return failed("cannot create staging directory: " + ec.message());
  auto abandon = [&](const std::string& text) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return failed(text);
  };

  for (const ModZipEntry& e : entries) {
    if (!extract_entry(zip, e, staging, why)) return abandon(why);
  }
  // The archive bytes are no longer needed, and clear alone would keep their memory.
  zip.clear();
  zip.shrink_to_fit();

  ModPackage package;
  if (!read_manifest(staging / "manifest.toml", package, &why)) return abandon(why);
  if (!developer_features && !package.strip_developer_features()) {
    return abandon("this package contains only developer-channel features, which are not available in this build");
  }
  // A slash or backslash in the version would add folder levels below the package id.
  if (package.version.find_first_of("/\\") != std::string::npos) {
    return abandon("package version cannot name a folder: " + package.version);
  }
  const fs::path target = installed_dir() / package.id / package.version;
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
    return abandon("package version is already installed");
  }
  // Only the parent is created; the version folder itself comes from the rename.
  fs::create_directories(target.parent_path(), ec);
  if (ec) return abandon("cannot create package directory: " + ec.message());
  fs::rename(staging, target, ec);
  if (ec) return abandon("cannot publish installed package: " + ec.message());

  // The payload paths were read below the staging folder.
  const fs::path staged = package.package_dir;
  auto moved = [&](const fs::path& p) { return target / p.lexically_relative(staged); };
  for (ModOverlay& o : package.overlays) o.file = moved(o.file);
  for (ModDerivedDisc& d : package.derived_discs) d.patch = moved(d.patch);
  package.package_dir = target;
  package.origin = 1;
  if (id) *id = package.id;
  if (version) *version = package.version;
  // The key strings are copied so that they do not depend on the package whose contents the
  // assignment moves away.
  std::string key_id = package.id;
  std::string key_version = package.version;
  catalog_insert(key_id, key_version) = std::move(package);
  return true;
}

}  // namespace TarnwheelV4
