// The mod disc layer: what the emulated drive sees of the disc beyond the
// image on the host. Features may, while they are activated at boot, append
// mode-2 sectors behind the stock disc and define a replacement table of
// CD-DA tracks (both served from the bytes of their loaded resources); the
// active mod plan's disc writes and overlays patch every sector just after it
// was read; and mod code reads whole files of the game disc by their ISO 9660
// path, patched as the game sees them.
//
// The disc access functions (cdrom/disc_access.h) ask the serving side first
// on every read and track query. The host image is never changed, and nothing
// is copied: appended sectors and tracks point into the plan's resource bytes
// (which they keep alive). Everything runs on the emulation thread.
//
// The disc image library lies above the mod system; images are opened through
// ModDiscReaderHooks (mods/mod_launch.h), which the application fills
// (disc_link_mod_reader in mods/mod_console_links.h).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace TarnwheelV4 {
struct ModPlan;
}

// --- Life cycle -------------------------------------------------------------

// Empties the appended ranges and extra audio tracks and clears the layer's
// flags (enabled, activating, disc plan disabled). The catalog open calls it,
// and so does any reset of the mods to a vanilla session.
void mod_disc_layer_reset(void);
// Switches serving on; the launch calls it right after it mounts the disc.
void mod_disc_layer_enable(void);
// Feature activation: begin empties both lists and opens the defining side,
// end closes it. mod_runtime_activate brackets the activation callbacks with
// a ModDiscActivation.
void mod_disc_activation_begin(void);
void mod_disc_activation_end(void);
struct ModDiscActivation {
  ModDiscActivation() { mod_disc_activation_begin(); }
  ~ModDiscActivation() { mod_disc_activation_end(); }
  ModDiscActivation(const ModDiscActivation&) = delete;
  ModDiscActivation& operator=(const ModDiscActivation&) = delete;
};

// --- Defining side (only during feature activation) --------------------------

// The loaded bytes of the activating feature's resource resource_id (exact
// id, package and feature of that feature). 1 with *data and *size, else 0
// with both zero. Needs an open catalog and an ok active plan.
int mod_feature_resource_bytes(const char* resource_id, const uint8_t** data, uint64_t* size);

// Appends count 2336-byte mode-2 units (subheader and data; the two subheader
// copies must agree) from the resource at offset behind the disc: the first
// append starts at the stock disc's lead-out, later ones where the previous
// range ended; nothing may end beyond LBA 449850. 1 with *first_lba, else 0
// with *first_lba = 0 and nothing appended.
int mod_disc_append_sectors(const char* resource_id, uint64_t offset, uint32_t count, uint32_t* first_lba);

// One extra audio track: raw 2352-byte CD-DA sectors from a resource of the
// activating feature (resource_id, byte offset, sector count; stock_track 0),
// or an audio track of the stock disc reused whole (resource_id null, offset
// and sectors 0, stock_track its number).
struct ModDiscAudioEntry {
  const char* resource_id = nullptr;
  uint64_t offset = 0;
  uint32_t sectors = 0;
  uint32_t stock_track = 0;
};
// Adds count (1..98) tracks behind those already defined; the table holds at
// most 98 and runs from LBA 150. 1 with each track's start and length, else 0
// with nothing added and both arrays zero.
int mod_disc_set_audio_tracks(const ModDiscAudioEntry* entries, uint32_t count, uint32_t* starts, uint32_t* lengths);
// One track of sectors sectors: data (2352 bytes each, kept alive by owner)
// or, with no data, the stock disc from stock_lba on. 1 with *start, else 0.
int mod_disc_add_audio_track(uint32_t sectors, uint32_t stock_lba, const uint8_t* data, uint32_t* start,
                             std::shared_ptr<const void> owner = nullptr);

// --- Serving side (answers only while the layer is enabled) -----------------

// The stock disc's sector count when sectors are appended, else 0.
uint32_t mod_disc_stock_sector_count(void);
// The lead-out behind the appended sectors (at least size).
uint32_t mod_disc_extend_size(uint32_t size);
// raw: 0 = the 2048 user bytes, non-zero = the 2352 raw bytes (sync, MSF
// header, mode 2, the unit). 1 when lba is an appended sector and dest was
// filled.
int mod_disc_read_appended_sector(uint32_t lba, int raw, uint8_t* dest, uint32_t capacity);
// 1 + the extra audio tracks, 0 when there is no replacement table.
int mod_disc_track_count(void);
// Replacement table: 0 = lead-out, 1 = the data track (LBA 0), 2.. = the
// extra tracks; 0 for anything else.
uint32_t mod_disc_track_start(int n);
// 1: copied from the mod; 2: lives on the stock disc at *remapped_lba (read
// it from the image, unpatched); 0: not served.
int mod_disc_read_audio_sector(uint32_t lba, uint8_t* dest, uint32_t capacity, uint32_t* remapped_lba);

// --- Sector patches of the active plan -------------------------------------

// Refuses a plan whose disc writes do not each lie inside one sector of their
// form (expected bytes, replacement and every sparse field): such a write
// could be neither guarded nor applied whole by a sector read. false with
// the reason (naming package, feature, target, position and sector).
bool mod_disc_check_plan_writes(const TarnwheelV4::ModPlan& plan, std::string* error);
// After a read: patches buffer (raw != 0: 2352 raw bytes, else 2048 user
// bytes) when the layer is enabled. 1 when it was handed to the patcher.
int mod_disc_patch_sector(int lba, int raw, uint8_t* buffer, int length);
// Patches in place whatever the enabled flag says: the writes of the sector
// (all guards first; a mismatch reports "tarnwheel: disc mod plan ...
// rejected at LBA ..." and turns the disc plan off for the rest of the run),
// then its overlays; a raw mode-2 form-1 sector then gets the user-form
// patches on its bytes 24..2071. Lengths other than 2352 (raw) and 2048
// (user) are left alone.
void mod_disc_patch_sector_apply(int lba, int raw, uint8_t* buffer, int length);
// 1 once a sector guard has failed (until the next catalog open).
int mod_disc_plan_disabled(void);

// --- Disc file access for mods ---------------------------------------------

// A disc image opened through ModDiscReaderHooks: the image's own sectors,
// without appended sectors or patches.
class ModDiscImage {
 public:
  ModDiscImage() = default;
  ~ModDiscImage() { close(); }
  ModDiscImage(const ModDiscImage&) = delete;
  ModDiscImage& operator=(const ModDiscImage&) = delete;
  bool open(const std::string& path);  // false without hooks or on failure
  void close();
  bool is_open() const { return image_ != nullptr; }
  bool read_raw(uint32_t lba, uint8_t* out2352) const;
  bool read_user(uint32_t lba, uint8_t* out2048) const;
  int track_count() const;
  uint32_t track_start(int track) const;
  uint32_t track_pregap_start(int track) const;
  bool track_is_audio(int track) const;
  uint32_t leadout() const;

 private:
  void* image_ = nullptr;
};

// The 2048 user bytes of a sector with the plan's patches applied (raw form
// first where the image has raw sectors; mode 1 and mode-2 form 1 only). 1
// when delivered and the disc plan is still on.
int mod_disc_read_user_sector(const ModDiscImage& image, int32_t lba, uint8_t* dest);
// Looks an ISO 9660 path up: components split at '/' and '\', empty ones
// skipped, names compared without case and without their ";version". An
// empty path names the root directory.
bool mod_disc_find_file(const ModDiscImage& image, const std::string& path, int32_t* lba, uint32_t* size,
                        uint8_t* is_directory);
// The files below are read from the boot image override, else the launch's
// disc image, opened privately for the call; they never see appended
// sectors. Files of 1..737280000 bytes only; directories are refused.
// 1 with the extent and size of a regular file, else 0 with both 0.
int mod_disc_locate_file(const char* path, int32_t* lba, int32_t* size);
// The file's sectors into *out (whole sectors; *size says how many bytes are
// the file's); max_size 0 = no limit. On failure *out is empty and *error
// (when given) reads "<path>: " and one of "no disc mounted", "cannot open
// disc", "not found on the disc", "unsupported size N", "unreadable sector N".
bool mod_disc_load_file(const std::string& path, uint32_t max_size, std::vector<uint8_t>* out, int32_t* lba,
                        uint32_t* size, std::string* error);
// Exactly *size bytes into buffer (which must hold them); with a null
// buffer and capacity 0 only the size. 1 on success.
int mod_disc_read_file(const char* path, uint8_t* buffer, uint32_t capacity, uint32_t* size);
