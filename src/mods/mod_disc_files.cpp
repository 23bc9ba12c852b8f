// Disc file access for mods: whole files of the game disc found by their
// ISO 9660 path and read as the modded game sees them (the plan's sector
// patches applied), through a private image opened for each call.
#include <cctype>
#include <cstring>
#include <exception>

#include "mods/mod_disc.h"
#include "mods/mod_disc_internal.h"
#include "mods/mod_launch.h"

namespace {

constexpr uint32_t kUserBytes = 2048;
// Lies below INT32_MAX, so the int32_t cast of the size in mod_disc_locate_file cannot go negative
// and the rounding up to whole sectors in mod_disc_load_file cannot overflow 32 bits.
constexpr uint32_t kMaxFileBytes = 737280000;  // 360000 sectors

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A name in upper case without its ";version".
std::string bare_name(const std::string& name) { return upper(name.substr(0, name.find(';'))); }

// Names come out ready to compare with bare_name: "\data//a.bin;1" gives DATA and A.BIN. "." and
// ".." get no special treatment.
std::vector<std::string> path_components(const std::string& path) {
  std::vector<std::string> out;
  std::string part;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!part.empty()) out.push_back(bare_name(part));
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) out.push_back(bare_name(part));
  return out;
}

struct DirEntry {
  int32_t lba = 0;
  uint32_t size = 0;
  bool is_dir = false;
};

// next_sector means the name is not in this sector but may follow in a later one; damaged ends the
// whole lookup.
enum class Scan { found, next_sector, damaged };

// Looks for name among the records of one directory sector.
Scan scan_sector(const uint8_t* sector, const std::string& name, DirEntry* entry) {
  uint32_t pos = 0;
  while (pos < kUserBytes) {
    const uint8_t* r = sector + pos;
    const uint32_t len = r[0];
    // A record does not cross a sector edge, so a zero length byte marks padding up to the end of
    // this sector, not the end of the directory.
    if (len == 0) return Scan::next_sector;
    // The name length is read only if byte 32 of the record lies inside the sector. At pos 2020 it
    // does not (2053 > 2048), and the next check then rejects any length: 33 or less is too short,
    // 34 or more ends past 2048.
    const uint32_t name_len = pos + 33 <= kUserBytes ? r[32] : 0;
    if (len <= 33 || pos + len > kUserBytes || len < 33 + name_len) return Scan::damaged;
    pos += len;
    // One-byte names 0 and 1 are the directory itself and its parent.
    if (name_len == 1 && (r[33] == 0 || r[33] == 1)) continue;
    if (bare_name(std::string(reinterpret_cast<const char*>(r + 33), name_len)) != name) continue;
    // Extent and size are stored in both byte orders; offsets 2 and 10 hold the little-endian
    // copies.
    entry->lba = static_cast<int32_t>(le32(r + 2));
    entry->size = le32(r + 10);
    entry->is_dir = (r[25] & 0x02) != 0;
    return Scan::found;
  }
  return Scan::next_sector;
}

// The steps the three file entry points share: the private image and the
// regular file at path. Failure leaves why with the message of the load.
struct FileLookup {
  // Closes itself with the lookup, so early returns and exceptions in the callers release the disc
  // too.
  ModDiscImage image;
  DirEntry entry;
  std::string why;

  bool run(const std::string& path, uint32_t max_size) {
    const std::string image_path = mod_disc_image_path();
    if (image_path.empty()) return fail("no disc mounted");
    if (!image.open(image_path)) return fail("cannot open disc");
    uint8_t is_dir = 0;
    if (!mod_disc_find_file(image, path, &entry.lba, &entry.size, &is_dir) || is_dir) return fail("not found on the disc");
    // max_size can only tighten the fixed limit; 0 leaves just kMaxFileBytes. Empty files are
    // refused as well.
    if (entry.size == 0 || entry.size > kMaxFileBytes || (max_size != 0 && entry.size > max_size))
      return fail("unsupported size " + std::to_string(entry.size));
    return true;
  }
  bool fail(const std::string& message) {
    why = message;
    return false;
  }
};

// Sector i of a file or directory that starts at extent.
bool read_extent_sector(const ModDiscImage& image, int32_t extent, uint32_t i, uint8_t* dest) {
  // Added in 64 bits: extent 2147483647 with i = 1 gives 2147483648, which is refused instead of
  // wrapping to a negative sector.
  const int64_t at = int64_t{extent} + i;
  return at <= INT32_MAX && mod_disc_read_user_sector(image, static_cast<int32_t>(at), dest);
}

}  // namespace

bool ModDiscImage::open(const std::string& path) {
  close();
  const ModDiscReaderHooks& h = mod_disc_reader_hooks();
  // The other methods call their hook without testing it, so a partly filled table must fail here.
  if (!h.open || !h.close || !h.read || !h.sector_count || !h.track_count || !h.track_start ||
      !h.track_pregap_start || !h.track_is_audio)
    return false;
  image_ = h.open(path.c_str());
  return image_ != nullptr;
}

void ModDiscImage::close() {
  if (image_) mod_disc_reader_hooks().close(image_);
  image_ = nullptr;
}

bool ModDiscImage::read_raw(uint32_t lba, uint8_t* out2352) const {
  return image_ && mod_disc_reader_hooks().read(image_, lba, true, out2352);
}
bool ModDiscImage::read_user(uint32_t lba, uint8_t* out2048) const {
  return image_ && mod_disc_reader_hooks().read(image_, lba, false, out2048);
}
int ModDiscImage::track_count() const { return image_ ? mod_disc_reader_hooks().track_count(image_) : 0; }
uint32_t ModDiscImage::track_start(int track) const {
  return image_ ? mod_disc_reader_hooks().track_start(image_, track) : 0;
}
uint32_t ModDiscImage::track_pregap_start(int track) const {
  return image_ ? mod_disc_reader_hooks().track_pregap_start(image_, track) : 0;
}
bool ModDiscImage::track_is_audio(int track) const {
  return image_ && mod_disc_reader_hooks().track_is_audio(image_, track);
}
uint32_t ModDiscImage::leadout() const { return image_ ? mod_disc_reader_hooks().sector_count(image_) : 0; }

int mod_disc_read_user_sector(const ModDiscImage& image, int32_t lba, uint8_t* dest) {
  if (lba < 0 || !dest) return 0;
  const uint32_t sector = static_cast<uint32_t>(lba);
  uint8_t raw[2352];
  if (image.read_raw(sector, raw)) {
    const uint8_t mode = raw[15];
    // Byte 15 is the sector mode, and bit 0x20 of byte 18 marks mode-2 form 2, which carries no
    // 2048-byte user block.
    if (mode != 1 && !(mode == 2 && (raw[18] & 0x20) == 0)) return 0;
    mod_disc_patch_sector_apply(lba, 1, raw, 2352);
    // The copy must follow the raw patches. They already include the user-form patches for mode 2
    // form 1 but not for mode 1, hence the extra pass on dest below.
    std::memcpy(dest, raw + (mode == 1 ? 16 : 24), kUserBytes);
    if (mode == 1) mod_disc_patch_sector_apply(lba, 0, dest, kUserBytes);
  } else {
    if (!image.read_user(sector, dest)) return 0;
    mod_disc_patch_sector_apply(lba, 0, dest, kUserBytes);
  }
  // A failed guard on this sector has turned the plan off by now, so the result is 0 although dest
  // was written; later calls return 0 too until the plan is enabled again.
  return mod_disc_plan_disabled() ? 0 : 1;
}

bool mod_disc_find_file(const ModDiscImage& image, const std::string& path, int32_t* lba, uint32_t* size,
                        uint8_t* is_directory) {
  uint8_t sector[kUserBytes];
  // Sector 16 holds the primary volume descriptor (type 1, "CD001"); its root directory record
  // starts at byte 156.
  if (!mod_disc_read_user_sector(image, 16, sector)) return false;
  if (sector[0] != 1 || std::memcmp(sector + 1, "CD001", 5) != 0) return false;
  DirEntry current{static_cast<int32_t>(le32(sector + 156 + 2)), le32(sector + 156 + 10), true};
  for (const std::string& name : path_components(path)) {
    if (!current.is_dir) return false;
    // Rounds up, so a directory of 2049 bytes takes 2 sectors. Worked out before the scan, since a
    // match overwrites current with the entry found.
    const uint32_t sectors = static_cast<uint32_t>((uint64_t{current.size} + kUserBytes - 1) / kUserBytes);
    bool found = false;
    for (uint32_t i = 0; i < sectors && !found; ++i) {
      if (!read_extent_sector(image, current.lba, i, sector)) return false;
      const Scan scan = scan_sector(sector, name, &current);
      if (scan == Scan::damaged) return false;
      found = scan == Scan::found;
    }
    if (!found) return false;
  }
  if (lba) *lba = current.lba;
  if (size) *size = current.size;
  if (is_directory) *is_directory = current.is_dir ? 1 : 0;
  return true;
}

int mod_disc_locate_file(const char* path, int32_t* lba, int32_t* size) {
  if (lba) *lba = 0;
  if (size) *size = 0;
  if (!path || !*path || !lba || !size) return 0;
  try {
    FileLookup f;
    if (!f.run(path, 0)) return 0;
    *lba = f.entry.lba;
    *size = static_cast<int32_t>(f.entry.size);
    return 1;
  } catch (const std::exception&) {
    return 0;
  }
}

bool mod_disc_load_file(const std::string& path, uint32_t max_size, std::vector<uint8_t>* out, int32_t* lba,
                        uint32_t* size, std::string* error) {
  if (lba) *lba = 0;
  if (size) *size = 0;
  if (out) out->clear();
  if (path.empty() || !out || !lba || !size) return false;
  std::string why;
  try {
    FileLookup f;
    if (f.run(path, max_size)) {
      const uint32_t sectors = (f.entry.size + kUserBytes - 1) / kUserBytes;
      // Room for whole sectors: 5000 bytes need 3, or 6144 bytes. If the allocation throws, the
      // handler below turns it into the error text.
      out->assign(size_t{sectors} * kUserBytes, 0);
      for (uint32_t i = 0; i < sectors && why.empty(); ++i) {
        if (!read_extent_sector(f.image, f.entry.lba, i, out->data() + size_t{i} * kUserBytes))
          why = "unreadable sector " + std::to_string(int64_t{f.entry.lba} + i);
      }
      if (why.empty()) {
        *lba = f.entry.lba;
        *size = f.entry.size;
        return true;
      }
    } else {
      why = f.why;
    }
  } catch (const std::exception& e) {
    why = e.what();
  }
  out->clear();
  if (error) *error = path + ": " + why;
  return false;
}

int mod_disc_read_file(const char* path, uint8_t* buffer, uint32_t capacity, uint32_t* size) {
  if (size) *size = 0;
  if (!path || !*path || !size || (!buffer && capacity != 0)) return 0;
  try {
    FileLookup f;
    if (!f.run(path, 0)) return 0;
    if (buffer) {
      if (capacity < f.entry.size) return 0;
      // Goes through a local sector because the last copy may be partial: 5000 bytes are copied as
      // 2048, 2048 and 904. A failed read returns with *size 0, though earlier parts may already
      // be in buffer.
      uint8_t sector[kUserBytes];
      for (uint32_t done = 0; done < f.entry.size; done += kUserBytes) {
        if (!read_extent_sector(f.image, f.entry.lba, done / kUserBytes, sector)) return 0;
        const uint32_t n = f.entry.size - done < kUserBytes ? f.entry.size - done : kUserBytes;
        std::memcpy(buffer + done, sector, n);
      }
    }
    *size = f.entry.size;
    return 1;
  } catch (const std::exception&) {
    return 0;
  }
}
