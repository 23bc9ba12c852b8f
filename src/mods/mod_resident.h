// The resident disc cache: chosen files of the (modded) game disc kept in
// memory as one pack, with data that feature code derives from each file.
// A pack is keyed by the active plan's fingerprint and the request, stored
// as "<format>-<32 hex>.pack" under a per-user folder, verified when found
// again, rebuilt when missing or stale, and published atomically.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ResidentBuilder;  // a pack being built (derive callback argument)
struct ResidentPack;     // a verified or built pack

struct ResidentFileSpec {
  const char* path;             // on the disc, not empty
  uint32_t expected_size;       // 0 = any
  const char* expected_sha256;  // null, or exactly 64 lowercase hex digits
};

// Called once per file after it was loaded; 0 fails the build.
using ResidentDeriveFn = int (*)(ResidentBuilder* builder, uint32_t file_index, const uint8_t* data, uint32_t length,
                                 uint32_t unchanged, void* user);

struct ResidentSpec {
  uint32_t struct_size;  // at least sizeof(ResidentSpec)
  const char* title;     // names a folder: no '.', '/', ':' or '\'
  const char* format;    // prefixes the file name: letters, digits, '-', '.', '_'
  const ResidentFileSpec* files;
  uint32_t file_count;  // at least 1
  uint32_t strict;      // 1: a file with an expected digest must match it
  uint32_t budget;      // largest loadable file in bytes; 0 = 737,280,000
  ResidentDeriveFn derive;
  void* user;
  uint32_t keep;  // older packs of the format kept beside the current one; 0 = 3
};
static_assert(sizeof(ResidentSpec) == 72, "the request layout is shared with feature code");

// Whole disc files as the modded game sees them (the disc file access of
// the mod disc layer); tests install a disc of their own. Entries left null
// answer "not found".
struct ResidentServices {
  // 1 with the file's start LBA and size when path names a regular file.
  int (*locate_file)(const char* path, int32_t* lba, int32_t* size);
  // The file's bytes (whole 2048-byte sectors), start LBA and size; max_size
  // 0 = no limit. False with "<path>: <reason>" in error.
  bool (*load_file)(const char* path, uint32_t max_size, std::vector<uint8_t>* bytes, int32_t* lba, uint32_t* size,
                    std::string* error);
};
void resident_set_services(const ResidentServices& services);

extern "C" {
// Verifies or builds the pack; null on an invalid request or a failed
// build. The pack belongs to the status record of (title, format) and
// stays valid until that pair is prepared again.
ResidentPack* resident_prepare(const ResidentSpec* spec);
// For the derive callback: stores data as a (shared) blob and appends a
// derived record {file, value, key or 16 zero bytes, blob}. 1 on success.
int resident_builder_add_derived(ResidentBuilder* builder, uint32_t file_index, uint32_t value, const uint8_t* key,
                                 const uint8_t* data, uint32_t length);

// Readers: 0 or null for a missing pack or an index out of range.
uint32_t resident_pack_file_count(const ResidentPack* pack);
uint32_t resident_pack_file_lba(const ResidentPack* pack, uint32_t index);
uint32_t resident_pack_file_unchanged(const ResidentPack* pack, uint32_t index);
const uint8_t* resident_pack_file_data(const ResidentPack* pack, uint32_t index, uint32_t* size,
                                       uint32_t* stored_size);
uint32_t resident_pack_modified_count(const ResidentPack* pack);
uint32_t resident_pack_derived_count(const ResidentPack* pack);
const uint8_t* resident_pack_derived(const ResidentPack* pack, uint32_t index, uint32_t* file_index, uint32_t* value,
                                     uint8_t* key, uint32_t* length);
// The bytes at a sector of a cached file with at least count bytes after
// them; null when no file covers it.
const uint8_t* resident_pack_read(const ResidentPack* pack, uint32_t lba, uint32_t count, uint32_t* file_index);

struct ResidentGuestRange {
  uint32_t start;
  uint32_t end;  // exclusive
};
// 1 when the SHA-256 of the guest bytes of every range, in order, is the
// expected lowercase hex text.
int resident_check_guest_ranges(const ResidentGuestRange* ranges, uint32_t count, const char* expected);

// Appends a cache event for diagnostics; returns served as 0 or 1.
int resident_event_record(const char* operation, int32_t file, uint32_t lba, uint32_t bytes, int served);
// JSON reports copied with their NUL into out; 0 (out untouched) when the
// text does not fit.
int resident_status_json(char* out, uint32_t out_size);
int resident_events_json(char* out, uint32_t out_size, uint64_t first_frame, uint64_t last_frame,
                         uint32_t max_entries);
}
