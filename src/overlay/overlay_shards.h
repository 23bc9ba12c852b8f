// The shard cache: the folder tree a compiler writes shards into, the
// ".ranges" manifests beside them, the index of shards found on disk, the
// manifest candidates built from it, the registered candidates of loaded
// shards and the loader that checks a shard's interface and registers its
// functions.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "overlay_shard.h"

// One function of a manifest: its guest entry (with segment bits), the
// expected CRC-32 of its ranges and up to 16 RAM ranges.
struct OverlayManifestRecord {
  uint32_t entry = 0;
  uint32_t crc = 0;
  uint32_t valid = 1;
  uint32_t starts[16] = {};
  uint32_t lengths[16] = {};
  int32_t count = 0;
};

// A parsed manifest.
struct OverlayManifest {
  std::vector<OverlayManifestRecord> records;
  uint32_t segment = 0x80000000u;
  uint64_t pair_id = 0;
  bool pair_present = false;
  int kind = 0;  // provenance: 0 none, 1 hosted, 2 orphan, -1 unknown
};

// A shard found on disk.
struct OverlayCacheEntry {
  uint32_t region = 0, key = 0;
  uint32_t segment = 0x80000000u;
  uint64_t write_time = 0;
  int32_t function_count = 0, indexed_count = 0;
  uint8_t flavor = 0;  // 2 gcc, 1 tcc
  uint8_t manifest_ok = 0, bad = 0;
  int32_t resident = 0, suppressed = 0;
  int32_t memo_loaded_count = -1, memo_found = 0;
  std::string path;
};

// A function named by an indexed manifest (for loading shards on demand).
struct OverlayManifestCandidate {
  int32_t owner = -1;
  OverlayManifestRecord record;
  int32_t gen_sum = 0;
  uint8_t state = 255;  // 255 not validated, 0 valid, 1 invalid
  int32_t next_bucket = -1, next_in_dll = -1;
};

// A registered shard function.
struct OverlayCandidate {
  uint32_t entry = 0, segment = 0;
  OverlayShardFn fn = nullptr;
  uint32_t starts[16] = {}, lengths[16] = {};
  int32_t count = 0;
  uint32_t crc = 0, val_gen = 0;
  int32_t state = 0;  // 0 valid, 1 invalid, 2 blacklisted
  int32_t owner = -1;
  uint8_t flavor = 0;
  int32_t next = -1;
  uint32_t diff_passes = 0, device_touch = 0;
};

// A remembered complete shard pair (for recognising duplicate publications).
struct OverlayPairBundle {
  uint64_t pair_id = 0;
  std::vector<OverlayManifestRecord> records;
  uint8_t flavor = 0;
  int kind = 0;
};

namespace overlay_shards {

constexpr int kCacheIdxCap = 4096;
constexpr int kMaxLoadedDlls = 4096;
constexpr int kOwnerCap = 4096;
constexpr int kCandCap = 0x8000;
constexpr int kManifestCap = 65536;
constexpr int kManifestPageNodes = 0x80000;
constexpr int kCandPageNodes = 0x40000;
constexpr int kPairCap = 4096;
constexpr uint32_t kEntryTable = 65536;
constexpr int kPages = 2048;
// Shared-object file names: "XXXXXXXX_XXXXXXXX.so" and the three-field form.
constexpr size_t kNameShort = 20;
constexpr size_t kNameLong = 29;

struct PageNode {
  int32_t candidate, next;
};
// Candidates by the 4 KiB pages of the first 8 MiB their ranges touch, in
// the order they were added.
struct PageIndex {
  std::vector<int32_t> head, tail;  // 2048 each
  std::vector<PageNode> nodes;
  bool overflow = false;
  void clear();
  // Adds a node for each page of [start, start + length) that the candidate
  // does not have yet; false (and the overflow flag) once cap nodes exist.
  bool add(int32_t candidate, uint32_t start, uint32_t length, size_t cap);
};
struct EntrySlot {
  uint32_t entry;
  int32_t first;
};
struct WarmSlot {
  std::atomic<int32_t> state{0};  // 0 idle, 1 queued, 2 mapped, 3 cancelled, -1 failed
  std::atomic<void*> handle{nullptr};
};

struct Registry {
  // Cache index and manifest candidates (rebuilt by every scan).
  std::vector<OverlayCacheEntry> entries;
  std::vector<OverlayManifestCandidate> manifest;
  bool manifest_overflow = false;
  std::vector<int32_t> bucket;       // 65536 heads
  std::vector<int32_t> dll_chain;    // per cache entry
  PageIndex mpages;
  // Registered candidates (grow for the run).
  std::vector<OverlayCandidate> cands;
  std::vector<EntrySlot> entry_table;  // 65536
  PageIndex cpages;
  std::vector<uint32_t> call_bits;  // one bit per word of the first 8 MiB
  std::vector<std::string> loaded;  // loaded-DLL table
  std::vector<void*> loaded_handles;
  OverlayFlushFn flush_hooks[kOwnerCap] = {};
  std::vector<OverlayPairBundle> pairs;
  WarmSlot warm[kCacheIdxCap];
  bool warm_all_cancelled = false;
  // Counters.
  uint64_t loads = 0, unregistered = 0, dropped = 0, pair_aliases = 0, registered = 0;
  uint64_t range_links = 0;
  std::atomic<uint64_t> warm_loaded{0}, warm_pending{0};
  uint64_t load_us_total = 0, load_us_max = 0, load_us_last = 0;
  uint32_t loaded_count_gen = 0;
};
Registry& reg();
void reset_for_tests();

// CRC-32 of a record's ranges read from guest RAM (0 when one lies outside).
uint32_t ranges_crc(const uint32_t* starts, const uint32_t* lengths, int count, bool* inside = nullptr);
// Sum of the page write generations over the ranges inside guest RAM.
uint32_t ranges_gen_sum(const uint32_t* starts, const uint32_t* lengths, int count);
// Folded RAM offset of a physical range when it lies inside guest RAM.
bool range_in_ram(uint32_t start, uint32_t length, uint32_t* folded);
// Index of the cache entry with this path (case and separators ignored), -1.
int find_entry(const std::string& path);
bool loaded_has(const std::string& path);
// First candidate of the physical entry's chain, -1 when none.
int32_t entry_first(uint32_t physical_entry);
bool call_bit(uint32_t physical);
void set_call_bit(uint32_t physical);
// The folder segment of a shard path ("seg-kuseg", "seg-kseg1", else KSEG0).
uint32_t path_segment(const std::string& path);
// Cancels a pending warm-up of a cache entry.
void warm_cancel(int entry);
// Starts the image warm-up worker (overlay_native_init).
void warm_start();
}  // namespace overlay_shards

// ---- Operations --------------------------------------------------------------
uint32_t overlay_parse_hex8(const char* s, bool* ok);
// Accepts "XXXXXXXX_XXXXXXXX.so" and "XXXXXXXX_XXXXXXXX_XXXXXXXX.so".
bool overlay_parse_dll_name(const char* name, uint32_t* region, uint32_t* key);
// The build folder of a flavor ("gcc" or "tcc").
std::string overlay_cache_dir(const char* flavor);
void overlay_cache_index(const std::string& folder, uint8_t flavor);
void overlay_abi_preflight(const std::string& folder);
void overlay_cache_hash_check(const char* flavor);
int overlay_read_resident_marker(const std::string& dll_path);
bool overlay_read_provenance(const std::string& path, OverlayManifest* out);
int overlay_manifest_record_valid(const OverlayManifestRecord& r);
// True when the folder and every folder from the cache root down to it
// belong to this user and are writable by nobody else.
bool overlay_cache_folder_private(const std::string& folder);
// The checks a shard file passes before it is mapped (mapping runs its
// constructors): a regular file of this user or root, writable by nobody
// else, whose interface word, read from the ELF image without loading it,
// lands in *abi_word. False with *why ("belongs to another user", "can be
// written by other users", "exports no overlay_abi", ...) otherwise. The fd
// form checks an open descriptor; the path form refuses a link.
bool overlay_shard_fd_check(int fd, uint32_t* abi_word, std::string* why);
bool overlay_shard_file_check(const std::string& path, uint32_t* abi_word, std::string* why);

void overlay_cache_scan(void);
void overlay_preload_resident(void);
void overlay_rescan(void);
int overlay_load_dll(const char* path, void* handle);
int overlay_register_candidate(uint32_t physical_entry, OverlayShardFn fn, const OverlayManifestRecord& record,
                               int owner, uint8_t flavor);
int overlay_pair_find(uint8_t flavor, int kind, uint64_t pair_id, const std::vector<OverlayManifestRecord>& recs);
void overlay_pair_register(uint8_t flavor, int kind, uint64_t pair_id, const std::vector<OverlayManifestRecord>& recs);
int overlay_candidate_shortfall(int entry, int n);

// Publication of shards compiled while the game runs.
struct OverlayPublished {
  void* handle;
  std::string path;
};
bool overlay_canonical_path(const char* path, std::string* out);
int overlay_publish_path_ok(const char* path, std::string* canonical);
OverlayPublished* overlay_publish_load(const char* path);
int overlay_adopt_published(OverlayPublished* record);
void overlay_publish_discard(OverlayPublished* record);

// Exit validation of ranges (the guarded dispatch's check, used at registration).
extern "C" int overlay_validate_exits(const uint32_t* starts, const uint32_t* lengths, int count);
