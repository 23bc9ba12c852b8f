// The replacement catalogue of a texture-pack root and the texture cache
// around it: the scanned entries with their indexes and config.yaml options,
// VRAM upload tracking with hashed snapshots, page candidates for textured
// draws, and the worker that loads replacement images and writes dumps.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hd/hd_draw_key.h"
#include "hd/hd_names.h"

inline constexpr size_t TEXCACHE_MAX_ENTRIES = 262144;
inline constexpr size_t TEXCACHE_MAX_FILES = 262144;
inline constexpr size_t TEXCACHE_MAX_VISITED = 1048576;
inline constexpr size_t TEXCACHE_MAX_UPLOADS = 8192;
inline constexpr size_t TEXCACHE_MAX_PENDING_SOURCES = 8192;
inline constexpr size_t TEXCACHE_MAX_CANDIDATES = 64;
inline constexpr size_t TEXCACHE_MAX_SLOTS = 512;
inline constexpr size_t TEXCACHE_MAX_LOAD_QUEUE = 32;

struct TextureCache;

struct ReplacementEntry {
  ReplacementName name;
  std::string path;  // UTF-8
  uint8_t ambiguous = 0;
};

struct TextureCacheOptions {
  uint16_t MaxVRAMWriteSplits = 0;
  uint16_t MaxVRAMWriteCoalesceWidth = 0;
  uint16_t MaxVRAMWriteCoalesceHeight = 0;
  uint16_t DumpTextureWidthThreshold = 16;
  uint16_t DumpTextureHeightThreshold = 16;
  uint16_t DumpVRAMWriteWidthThreshold = 128;
  uint16_t DumpVRAMWriteHeightThreshold = 128;
  uint8_t DumpTexturePages = 0;
  uint8_t DumpFullTexturePages = 0;
  uint8_t DumpTextureForceAlphaChannel = 0;
  uint8_t DumpVRAMWriteForceAlphaChannel = 1;
  uint8_t DumpC16Textures = 0;
  uint8_t ReducePaletteRange = 1;
  uint8_t ConvertCopiesToWrites = 0;
  uint8_t ReplacementScaleLinearFilter = 0;
};

struct TextureCacheStats {
  const char* root = "";
  const char* message = "";
  uint64_t entries = 0, ambiguous = 0, ignored = 0, dumps_queued = 0, pending_dump_sources = 0,
           pending_palette_records = 0, snapshot_bytes = 0, loaded = 0, evicted = 0, replacement_bytes = 0;
};

// One way a draw used a snapshot, waiting to be dumped.
struct PaletteRecord {
  int32_t x = 0, y = 0, w = 0, h = 0;  // relative to the snapshot's rectangle
  uint16_t palette[256] = {};
  uint64_t palette_hash = 0;
  uint16_t palette_size = 0;
  uint16_t clut_x = 0, clut_y = 0;
  uint16_t page_x = 0, page_y = 0;
  uint8_t mode = 0;
  uint8_t semi = 0;
};

// Dump names already queued, oldest first; shared by a cache and its
// same-root successor.
struct DumpHistory {
  std::unordered_set<std::string> names;
  std::deque<std::string> order;
};

// A copy of a VRAM rectangle with the hash of its pixels.
struct Source {
  uint32_t x = 0;
  int32_t y = 0;
  uint32_t w = 0, h = 0;
  uint64_t hash = 0;
  std::vector<uint16_t> pixels;
  std::vector<PaletteRecord> palette_records;
  TextureCache* owner = nullptr;
  uint8_t kind = 0;  // 0 upload, 1 texture page
  uint8_t used = 0;
  uint8_t dump_pending = 0;
};

struct TrackedUpload {
  std::shared_ptr<Source> source;
  uint32_t x = 0, y = 0, w = 0, h = 0;  // the part of VRAM still holding the source's pixels
  uint32_t splits = 0;
};

struct PageSnapshot {
  std::shared_ptr<Source> source;
  uint8_t mode = 0;
  uint16_t clut_x = 0;
  int16_t clut_y = 0;
};

struct PendingCopy {
  uint32_t sx = 0, sy = 0, sw = 0, sh = 0;
  uint32_t x = 0, y = 0, w = 0, h = 0;
  uint32_t splits = 0;
};

struct PageCandidate {
  ReplacementName name;
  uint64_t entry = 0;  // catalogue index + 1
  const char* path = nullptr;
  int32_t u_origin = 0, v_origin = 0;
  uint16_t u_span = 0, v_span = 0;
  int32_t x = 0, y = 0;
  uint16_t w = 0, h = 0;
};

struct HashCacheEntry {
  uint32_t x = 0, y = 0, w = 0, h = 0;
  uint64_t hash = 0;
  const uint16_t* vram = nullptr;
};

struct CandidateMemo {
  HdDrawKey key;  // vram / vram_pixels not compared (vram below)
  const uint16_t* vram = nullptr;
  int32_t semi = 0;
  int32_t result = 0;
  std::vector<PageCandidate> candidates;
};

struct TexpageNode {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  std::unordered_map<uint64_t, std::vector<uint32_t>> by_hash;
};

struct Image {
  std::vector<uint8_t> rgba;
  uint32_t width = 0, height = 0;
};

struct ReplacementSlot {
  uint32_t state = 0;  // 0 queued, 1 loading, 2 ready, 3 failed
  std::string path;
  std::shared_ptr<Image> image;
  uint64_t stamp = 0;
};

struct DumpJob {
  std::filesystem::path path;
  std::shared_ptr<Image> image;
};

// A view of a ready replacement image; holder keeps the pixels alive.
struct TexcacheImage {
  const uint8_t* pixels = nullptr;
  uint32_t width = 0, height = 0, stride = 0;
  void* holder = nullptr;
};

struct TextureCache {
  // catalogue
  std::string root;
  std::string diagnostics;
  std::string stats_message;
  std::filesystem::path replacements_dir;
  std::filesystem::path dumps_dir;
  std::vector<ReplacementEntry> entries;
  std::unordered_map<uint64_t, std::vector<uint32_t>> texupload_index[3];
  std::unordered_map<uint64_t, TexpageNode> texpage_index[3];
  std::unordered_map<std::string, uint32_t> name_index;
  TextureCacheOptions options;
  uint64_t max_hash_cache_vram_usage = 67108864;
  uint64_t max_hash_cache_entries = 256;
  uint64_t generation = 1;
  std::string message;
  uint64_t ignored_count = 0;
  uint64_t ambiguous_count = 0;
  uint64_t max_replacement_cache_vram_usage = 67108864;

  // tracking
  std::vector<TrackedUpload> uploads;
  std::vector<PageSnapshot> pages;
  std::deque<std::shared_ptr<Source>> pending_sources;
  uint64_t snapshot_bytes = 0;
  uint64_t palette_record_count = 0;
  std::vector<PendingCopy> pending_copies;
  uint32_t copy_rect[4] = {};
  uint8_t copy_pending = 0;

  // candidates
  std::vector<HashCacheEntry> hash_cache;
  std::deque<CandidateMemo> candidate_memo;
  uint8_t candidate_budget_warned = 0;

  // dumping
  std::shared_ptr<DumpHistory> history;
  uint64_t dumps_queued = 0;
  int32_t checkpoint_calls = 0;
  int64_t checkpoint_deadline = 0;

  // worker (guarded by worker_lock)
  std::mutex worker_lock;
  std::condition_variable worker_wake;
  std::unordered_map<uint64_t, ReplacementSlot> slots;
  std::deque<uint64_t> load_queue;
  std::deque<DumpJob> dump_jobs;
  std::thread worker;
  uint64_t replacement_bytes = 0;
  uint64_t queued_dump_bytes = 0;
  uint64_t use_counter = 0;
  uint64_t loaded_count = 0;
  uint64_t evicted_count = 0;
  uint8_t stop = 0;
  uint8_t writing = 0;
  std::string worker_error;
};

// --- catalogue ---
int texcache_scan_root(const char* root, TextureCache** out, char* error, size_t error_size);
// Throws std::runtime_error("texture replacement entry limit (262144) exceeded").
void texcache_add_entry(TextureCache* cache, const ReplacementName& name, const std::string& path);
void texcache_add_diagnostic(TextureCache* cache, const std::string& message);
// Reads root/config.yaml into the options, limits and aliases.
void texcache_read_config(TextureCache* cache);
void texcache_stats(TextureCache* cache, TextureCacheStats* out);
int texcache_finalize_dumps(TextureCache* cache, char* error, size_t error_size);
void texcache_construct(TextureCache* cache);
void texcache_destruct(TextureCache* cache);
void texcache_destroy(TextureCache* cache);
bool texcache_linear_filter(const TextureCache* cache);
void texcache_copy_error(char* error, size_t error_size, const char* text);
void texcache_get_options(const TextureCache* cache, TextureCacheOptions* out);
uint64_t texcache_generation(const TextureCache* cache);

// --- tracking ---
void texcache_note_vram_write(TextureCache* cache, uint16_t x, uint16_t y, uint16_t w, uint16_t h);
void texcache_reset(TextureCache* cache);
int texcache_note_upload(TextureCache* cache, uint16_t x, uint16_t y, uint16_t w, uint16_t h, const uint16_t* vram,
                         uint64_t vram_pixels);
int texcache_note_copy(TextureCache* cache, uint16_t sx, uint16_t sy, uint16_t dx, uint16_t dy, uint16_t w,
                       uint16_t h, const uint16_t* vram, uint64_t vram_pixels);
int texcache_finish_copy(TextureCache* cache, const uint16_t* vram, uint64_t vram_pixels);
int texcache_adopt_tracking(TextureCache* next, TextureCache* old);
std::shared_ptr<Source> texcache_snapshot(TextureCache* cache, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                          const uint16_t* vram, uint64_t vram_pixels, uint8_t kind);
std::shared_ptr<Source> texcache_clone_source(const Source& source, TextureCache* owner);
void texcache_flush_unreferenced(TextureCache* cache);

// --- dumping ---
// Records how a textured draw used the tracked snapshots: 1 when a palette
// record was added or changed, 0 when nothing changed or the draw is not
// dumped, -1 with a text on failure.
int texcache_dump_draw(TextureCache* cache, const HdDrawKey* key, int semi, char* error, size_t error_size);
// Region x, y, w, h in VRAM pixels; 1 when a record was added or changed.
int texcache_record_palette(TextureCache* cache, Source* source, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                            const HdDrawKey* key, int semi);
// Queues the dumps of a snapshot's palette records; 1 when all were queued or
// skipped.
int texcache_flush_dump_source(TextureCache* cache, Source* source, bool keep_records);
// Flushes every pending snapshot whose records changed, keeping the records.
int texcache_checkpoint_dumps(TextureCache* cache, char* error, size_t error_size);
// Finishes pending dumps and starts a new, empty dump history.
void texcache_reset_dump_history(TextureCache* cache);

// --- page candidates ---
int texcache_draw_rect(const HdDrawKey* key, uint32_t rect[4]);
int texcache_page_candidates(TextureCache* cache, const HdDrawKey* key, int semi, PageCandidate* out,
                             size_t capacity, uint64_t* count);
void texcache_sort_candidates(PageCandidate* first, PageCandidate* last);
int texcache_single_candidate(TextureCache* cache, const HdDrawKey* key, PageCandidate* out);
int texcache_single_candidate_st(TextureCache* cache, const HdDrawKey* key, int semi, PageCandidate* out);

// --- loading and the worker ---
int texcache_request_replacement(TextureCache* cache, uint64_t entry);
int texcache_take_replacement(TextureCache* cache, uint64_t entry, TexcacheImage* out);
void texcache_release_replacement(TexcacheImage* image);
void texcache_set_replacement_budget(TextureCache* cache, uint64_t bytes);
// Throws std::runtime_error("thread constructor failed").
void texcache_start_worker(std::thread* thread, TextureCache* cache);
void texcache_worker(TextureCache* cache);
void texcache_png_chunk(std::FILE* file, const char type[4], const uint8_t* data, size_t len);
// Writes image as an RGBA PNG at path via path.partial-N, never replacing an
// existing file. Empty on success (also when path already existed), else the
// error text.
std::string texcache_write_dump(const std::filesystem::path& path, const Image& image);
