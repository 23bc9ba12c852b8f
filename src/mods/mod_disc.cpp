// The mod disc layer's own state: the sector ranges appended behind the stock
// disc, the replacement audio track table, and the flags that open the
// defining side (activation) and the serving side (disc mounted).
#include "mods/mod_disc.h"

#include <cstring>

#include "mods/mod_disc_internal.h"
#include "mods/mod_launch.h"
#include "mods/mod_plan.h"

namespace {

constexpr uint32_t kUnitBytes = 2336;        // mode-2 subheader and data
constexpr uint32_t kAudioBytes = 2352;
constexpr uint32_t kLastDiscLba = 449850;    // 99:58:00 of 75 sectors
constexpr uint32_t kMaxAudioTracks = 98;

// One successful append. Ranges follow one another without gaps, and owner keeps the buffer behind
// data alive.
struct AppendedRange {
  uint32_t first = 0;
  uint32_t count = 0;
  const uint8_t* data = nullptr;  // the first unit
  std::shared_ptr<const void> owner;
};

// One replacement track, placed directly after the previous one. When data is set, it must cover
// count sectors of 2352 bytes.
struct AudioTrack {
  uint32_t start = 0;
  uint32_t count = 0;
  uint32_t stock_lba = 0;
  const uint8_t* data = nullptr;  // null: the stock disc from stock_lba on
  std::shared_ptr<const void> owner;
};

// The two flags are independent: activating allows additions, enabled allows reads. The lists are
// filled under the first and served under the second.
struct ModDiscLayer {
  std::vector<AppendedRange> ranges;
  std::vector<AudioTrack> tracks;
  uint32_t stock_sector_count = 0;
  bool activating = false;
  bool enabled = false;
};

ModDiscLayer& layer() {
  static ModDiscLayer s;
  return s;
}

// Leaves both flags alone, so callers set those themselves.
void clear_lists(ModDiscLayer& s) {
  s.ranges.clear();
  s.tracks.clear();
  s.stock_sector_count = 0;
}

// Adds 6 for each ten, which moves the tens digit into the high nibble: 59 + 5*6 = 89 = 0x59.
// Valid for 0 to 99.
uint8_t bcd(uint32_t v) { return static_cast<uint8_t>(v + (v / 10) * 6); }

// The resource record of the activating feature that holds bytes.
const TarnwheelV4::ModPlanResource* activating_resource(const char* resource_id) {
  // Resources can be reached only while a feature is being activated, with the catalog open and a
  // valid plan. Records without donor bytes are skipped, so callers may dereference donor.
  const std::string& package = mod_activating_package();
  if (!resource_id || package.empty() || !mod_catalog_is_open()) return nullptr;
  const TarnwheelV4::ModPlan& plan = mod_active_plan();
  if (!plan.ok) return nullptr;
  for (const TarnwheelV4::ModPlanResource& r : plan.resources) {
    if (r.package == package && r.feature == mod_activating_feature() && r.resource == resource_id && r.donor)
      return &r;
  }
  return nullptr;
}

// The bytes [offset, offset + need) of a resource; null when they are not all there.
const uint8_t* resource_span(const char* resource_id, uint64_t offset, uint64_t need,
                             std::shared_ptr<const void>* owner) {
  const TarnwheelV4::ModPlanResource* r = activating_resource(resource_id);
  if (!r) return nullptr;
  const uint64_t size = r->donor->size();
  // Written as a subtraction so that offset + need cannot wrap. With size 4672 and offset 2336,
  // 2336 bytes remain, just enough for one unit. owner is set only on success.
  if (size < offset || size - offset < need) return nullptr;
  *owner = r->donor;
  return r->donor->data() + offset;
}

}  // namespace

bool mod_disc_layer_enabled(void) { return layer().enabled; }

void mod_disc_layer_reset(void) {
  ModDiscLayer& s = layer();
  clear_lists(s);
  s.activating = false;
  s.enabled = false;
  mod_disc_plan_enable();
}

void mod_disc_layer_enable(void) { layer().enabled = true; }

// Each activation starts from empty lists, so nothing from an earlier one carries over. The
// enabled flag is not touched.
void mod_disc_activation_begin(void) {
  ModDiscLayer& s = layer();
  clear_lists(s);
  s.activating = true;
}

// Closes the layer to additions but keeps the lists, which the read functions still need.
void mod_disc_activation_end(void) { layer().activating = false; }

// The outputs are cleared first, so a failure leaves null and 0. The pointer is borrowed from the
// plan's donor, and no share in its ownership is handed out.
int mod_feature_resource_bytes(const char* resource_id, const uint8_t** data, uint64_t* size) {
  if (data) *data = nullptr;
  if (size) *size = 0;
  const TarnwheelV4::ModPlanResource* r = activating_resource(resource_id);
  if (!r || !data || !size) return 0;
  *data = r->donor->data();
  *size = r->donor->size();
  return 1;
}

std::string mod_disc_image_path(void) {
  const std::string& derived = mod_boot_image_override();
  return derived.empty() ? mod_image_path().string() : derived;
}

// Places count units of a resource behind the disc and reports their first LBA. All checks come
// before the push, so a failed call leaves the layer unchanged.
int mod_disc_append_sectors(const char* resource_id, uint64_t offset, uint32_t count, uint32_t* first_lba) {
  if (!first_lba) return 0;
  *first_lba = 0;
  ModDiscLayer& s = layer();
  if (count == 0 || !s.activating) return 0;
  std::shared_ptr<const void> owner;
  const uint8_t* units = resource_span(resource_id, offset, uint64_t{count} * kUnitBytes, &owner);
  if (!units) return 0;
  uint32_t base = 0;
  // Only the first range needs the image opened, to find its lead-out; later ones start where the
  // last range ends.
  if (s.ranges.empty()) {
    const std::string path = mod_disc_image_path();
    if (path.empty()) return 0;
    ModDiscImage image;
    if (!image.open(path) || image.track_count() >= 99) return 0;
    base = image.leadout();
    if (base == 0) return 0;
  } else {
    base = s.ranges.back().first + s.ranges.back().count;
  }
  if (uint64_t{base} + count > kLastDiscLba) return 0;
  // A mode-2 subheader is four bytes stored twice in a row. A mismatch means the data is not made
  // of such units, or that the offset is not on a unit boundary.
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* unit = units + uint64_t{i} * kUnitBytes;
    if (std::memcmp(unit, unit + 4, 4) != 0) return 0;
  }
  // Must run before the push, while the list is still empty, so that it records the end of the
  // stock disc and not that of a later range.
  if (s.ranges.empty()) s.stock_sector_count = base;
  s.ranges.push_back(AppendedRange{base, count, units, std::move(owner)});
  *first_lba = base;
  return 1;
}

int mod_disc_add_audio_track(uint32_t sectors, uint32_t stock_lba, const uint8_t* data, uint32_t* start,
                             std::shared_ptr<const void> owner) {
  if (!start) return 0;
  *start = 0;
  ModDiscLayer& s = layer();
  if (sectors == 0 || !s.activating || s.tracks.size() >= kMaxAudioTracks) return 0;
  // The first track starts at 150 and the rest follow: tracks of 1000 and 500 sectors start at 150
  // and 1150, and the next would start at 1650.
  const uint32_t first = s.tracks.empty() ? 150 : s.tracks.back().start + s.tracks.back().count;
  if (uint64_t{first} + sectors > kLastDiscLba - 1) return 0;
  s.tracks.push_back(AudioTrack{first, sectors, stock_lba, data, std::move(owner)});
  *start = first;
  return 1;
}

namespace {

// One entry of mod_disc_set_audio_tracks; false when it cannot be added.
bool add_entry(const ModDiscAudioEntry& e, uint32_t* start, uint32_t* length) {
  // An entry names either a resource with offset and length, or a stock track number alone; mixing
  // the two is refused.
  if (e.resource_id) {
    if (e.stock_track != 0 || e.sectors == 0) return false;
    std::shared_ptr<const void> owner;
    const uint8_t* data = resource_span(e.resource_id, e.offset, uint64_t{e.sectors} * kAudioBytes, &owner);
    if (!data || !mod_disc_add_audio_track(e.sectors, 0, data, start, std::move(owner))) return false;
    *length = e.sectors;
    return true;
  }
  if (e.offset != 0 || e.sectors != 0 || e.stock_track == 0) return false;
  const std::string path = mod_disc_image_path();
  ModDiscImage image;
  if (path.empty() || !image.open(path)) return false;
  const int t = static_cast<int>(e.stock_track);
  if (e.stock_track > 99 || t > image.track_count() || !image.track_is_audio(t)) return false;
  const uint32_t first = image.track_start(t);
  // A stock track ends where the next one's pregap begins, or at the lead-out if it is the last,
  // so that pregap is not copied along.
  const uint32_t end = t < image.track_count() ? image.track_pregap_start(t + 1) : image.leadout();
  if (end <= first || !mod_disc_add_audio_track(end - first, first, nullptr, start)) return false;
  *length = end - first;
  return true;
}

}  // namespace

// Adds all entries or none. starts and lengths must have room for count values, and they are
// zeroed on failure.
int mod_disc_set_audio_tracks(const ModDiscAudioEntry* entries, uint32_t count, uint32_t* starts, uint32_t* lengths) {
  if (count < 1 || count > kMaxAudioTracks || !starts || !lengths) return 0;
  std::memset(starts, 0, sizeof *starts * count);
  std::memset(lengths, 0, sizeof *lengths * count);
  ModDiscLayer& s = layer();
  if (!entries || !s.activating) return 0;
  const size_t before = s.tracks.size();
  if (before + count > kMaxAudioTracks) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (add_entry(entries[i], &starts[i], &lengths[i])) continue;
    // Drops the tracks this call has added and keeps those from before it.
    s.tracks.resize(before);
    std::memset(starts, 0, sizeof *starts * count);
    std::memset(lengths, 0, sizeof *lengths * count);
    return 0;
  }
  return 1;
}

uint32_t mod_disc_stock_sector_count(void) {
  const ModDiscLayer& s = layer();
  return s.enabled && !s.ranges.empty() ? s.stock_sector_count : 0;
}

// Never shrinks the size: with a stock end of 200000 and 100 appended sectors, 200000 becomes
// 200100, while a larger size is returned as it is.
uint32_t mod_disc_extend_size(uint32_t size) {
  const ModDiscLayer& s = layer();
  if (!s.enabled || s.ranges.empty() || s.stock_sector_count == 0) return size;
  const uint32_t end = s.ranges.back().first + s.ranges.back().count;
  return end > size ? end : size;
}

int mod_disc_read_appended_sector(uint32_t lba, int raw, uint8_t* dest, uint32_t capacity) {
  const ModDiscLayer& s = layer();
  if (!dest || capacity < (raw ? 2352u : 2048u)) return 0;
  if (!s.enabled || s.ranges.empty() || s.stock_sector_count == 0) return 0;
  for (const AppendedRange& r : s.ranges) {
    // The lower bound is tested first, so the unsigned subtraction cannot wrap.
    if (lba < r.first || lba - r.first >= r.count) continue;
    const uint8_t* unit = r.data + uint64_t{lba - r.first} * kUnitBytes;
    // A cooked read skips the eight subheader bytes and returns 2048 bytes of data.
    if (!raw) {
      std::memcpy(dest, unit + 8, 2048);
      return 1;
    }
    // A raw sector is rebuilt from 12 sync bytes, a 4-byte header and the stored 2336. The header
    // time is in BCD: LBA 200000 gives 200150, which is 44:28:50, followed by mode 2.
    dest[0] = 0x00;
    std::memset(dest + 1, 0xFF, 10);
    dest[11] = 0x00;
    const uint32_t a = lba + 150;
    dest[12] = bcd(a / 4500);
    dest[13] = bcd((a / 75) % 60);
    dest[14] = bcd(a % 75);
    dest[15] = 2;
    std::memcpy(dest + 16, unit, kUnitBytes);
    return 1;
  }
  return 0;
}

int mod_disc_track_count(void) {
  const ModDiscLayer& s = layer();
  if (!s.enabled || s.tracks.empty()) return 0;
  // The extra one is track 1, which is not in the list; replacement tracks are numbered from 2.
  return 1 + static_cast<int>(s.tracks.size());
}

uint32_t mod_disc_track_start(int n) {
  const ModDiscLayer& s = layer();
  if (!s.enabled || s.tracks.empty()) return 0;
  // Track 0 asks for the end of the last track. Track 2 maps to the first list entry, while 1 and
  // numbers past the end give 0.
  if (n == 0) return s.tracks.back().start + s.tracks.back().count;
  if (n >= 2 && static_cast<size_t>(n - 2) < s.tracks.size()) return s.tracks[static_cast<size_t>(n - 2)].start;
  return 0;
}

// Returns 1 when dest was filled, 2 when the caller must read remapped_lba from the stock disc,
// and 0 for no match. For a track at 1150 taken from stock LBA 20000, sector 1160 maps to 20010.
int mod_disc_read_audio_sector(uint32_t lba, uint8_t* dest, uint32_t capacity, uint32_t* remapped_lba) {
  const ModDiscLayer& s = layer();
  if (!remapped_lba || !dest || capacity < kAudioBytes || !s.enabled || s.tracks.empty()) return 0;
  for (const AudioTrack& t : s.tracks) {
    if (lba < t.start || lba - t.start >= t.count) continue;
    if (t.data) {
      std::memcpy(dest, t.data + uint64_t{lba - t.start} * kAudioBytes, kAudioBytes);
      return 1;
    }
    *remapped_lba = lba - t.start + t.stock_lba;
    return 2;
  }
  return 0;
}
