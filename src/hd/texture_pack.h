// Numeric-PNG texture packs: a folder of replacement images named
// "<texture CRC-32>-<palette CRC-32>.png" (hexadecimal, 1 to 8 digits each),
// optionally with a "Hashes.ini" of key=value lines.
//
// The texture hash is the CRC-32 of the 16-bit pixels of one CPU-to-VRAM
// upload as they stand in VRAM after the transfer; the palette hash is the
// CRC-32 of the 16 (4-bit) or 256 (8-bit) CLUT entries a draw samples with,
// 0 for 15-bit textures. Both hash 16-bit values as little-endian byte pairs.
//
// One TexturePack carries the index of the pack's files, the tracking of
// VRAM uploads that draws are matched against, and a worker thread that
// decodes images on demand. Results are small integers: -1 unusable request
// or permanent failure, 0 not available (yet), 1 success, 2 ambiguous.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hd/hd_textures.h"

struct TexPackEntry {
  uint64_t key = 0;  // texture hash << 32 | palette hash
  uint32_t texture_hash = 0;
  uint32_t palette_hash = 0;
  std::string path;       // full path of the PNG, opened by the decode worker
  std::string ini_value;  // trimmed "Hashes.ini" value, empty when none
  uint8_t ambiguous = 0;  // a second file names the same key
};

struct TexPackStats {
  const char* root;
  const char* replacement_dir;
  uint64_t png_count;
  uint64_t replacements;  // entries minus ambiguous ones
  uint64_t ambiguous;
  uint64_t hashes_ini_entries;
};

struct TexPackKeyInfo {
  uint32_t texture_hash;
  uint32_t palette_hash;
  const char* path;
  const char* ini_value;
};

// A piece of VRAM (never crossing an edge) still holding upload pixels:
// VRAM pixel (x + i, y + j) holds upload pixel (offset_x + i, offset_y + j).
struct TexPackPart {
  uint32_t x, y, width, height;
  uint32_t offset_x, offset_y;
};

struct TexPackRect {
  uint32_t x, y, width, height;
};

struct TexPackUpload {
  uint64_t id = 0;
  uint32_t crc = 0;
  uint16_t width = 0, height = 0;
  TexPackRect bounds{};  // union of the parts
  std::vector<TexPackPart> parts;
  std::vector<uint16_t> tile_list;  // tiles listing this upload's id
};

struct TexPackMatch {
  uint32_t texture_hash;
  uint32_t palette_hash;
  const char* path;
  const char* ini_value;
  uint64_t upload_id;
  uint16_t upload_width, upload_height;
  uint16_t origin_x, origin_y;  // upload pixel holding the draw's first texel
};

// Decoded RGBA8 pixels, rows top to bottom; immutable once made.
struct DecodedImage {
  std::vector<uint8_t> rgba;
  int32_t width = 0, height = 0;
};

struct TexPackImageHolder;
// The view of a decoded image handed to the session; the holder keeps the
// pixels alive until texpack_release_image.
struct TexPackImage {
  const uint8_t* pixels;
  uint32_t width, height, stride;
  TexPackImageHolder* holder;
};

struct TexPackDecodeJob {
  uint64_t key = 0;
  uint32_t state = 0;  // 0 queued, 1 decoding, 2 ready, 3 failed
  std::string path;
  std::shared_ptr<const DecodedImage> image;
  uint64_t bytes = 0;
  uint64_t last_use = 0;
};

inline constexpr int kTexPackTiles = 512;  // 32 x 16 tiles of 32 x 32 pixels
inline constexpr uint64_t kTexPackDefaultBudget = 64ull << 20;
inline constexpr size_t kTexPackQueueLimit = 32;
inline constexpr uint64_t kTexPackMaxFileBytes = 64ull << 20;

struct TexturePack {
  std::string root;
  std::string replacement_dir;
  std::unordered_map<uint64_t, TexPackEntry> entries;
  std::unordered_set<uint32_t> texture_hashes;
  uint32_t identity = 0;
  uint64_t png_count = 0;
  uint64_t ambiguous_count = 0;
  uint64_t hashes_ini_entries = 0;

  // Upload tracking (owned by the thread that runs the renderer's HD hooks).
  uint64_t next_upload_id = 1;
  std::vector<TexPackUpload> uploads;
  std::vector<uint64_t> tiles[kTexPackTiles];
  std::unordered_map<uint64_t, size_t> id_map;
  TexPackRect bounds{};

  // Decoder state; every field below lock is guarded by it.
  std::mutex lock;
  std::condition_variable wake;
  std::unordered_map<uint64_t, TexPackDecodeJob> jobs;
  std::deque<uint64_t> queue;
  std::thread worker;
  uint64_t budget = kTexPackDefaultBudget;
  uint64_t used = 0;
  uint64_t image_use_counter = 0;
  bool started = false;
  bool stop = false;

  TexturePack();
  ~TexturePack();  // stops and joins the worker
  TexturePack(const TexturePack&) = delete;
  TexturePack& operator=(const TexturePack&) = delete;
};

// Loading (flat folder, or Hashes.ini beside one "*-texture-replacements").
int texpack_load(const char* root, std::unique_ptr<TexturePack>* out_pack, char* err, size_t err_size);
void texpack_destroy(TexturePack* pack);
void texpack_stats(const TexturePack* pack, TexPackStats* out);
uint32_t texpack_identity(const TexturePack* pack);
int texpack_has_replacement(const TexturePack* pack, uint32_t texture_hash);
int texpack_lookup(const TexturePack* pack, uint32_t texture_hash, uint32_t palette_hash, TexPackKeyInfo* out);
// The "H1-H2" stem grammar and the "H1-H2.png" file-name test.
bool texpack_parse_key(std::string_view stem, uint64_t* key);
bool texpack_is_numeric_png(std::string_view file_name, uint64_t* key = nullptr);
std::string_view texpack_trim(std::string_view s);

// Upload tracking and its "HDT1" saved form.
int texpack_note_upload(TexturePack* pack, uint32_t x, uint32_t y, uint16_t width, uint16_t height,
                        const uint16_t* pixels, size_t count, uint32_t* crc_out);
void texpack_invalidate_rect(TexturePack* pack, uint32_t x, uint32_t y, uint32_t width, uint32_t height);
void texpack_reset_tracking(TexturePack* pack);
uint32_t texpack_vram_crc(const uint16_t* values, size_t count);
int texpack_save_tracking(const TexturePack* pack, uint8_t** bytes_out, size_t* size_out);
int texpack_check_tracking(const uint8_t* bytes, size_t size);
int texpack_restore_tracking(TexturePack* pack, const uint8_t* bytes, size_t size);
size_t texpack_upload_count(const TexturePack* pack);
int texpack_tile_index(uint32_t x, uint32_t y);
// A rectangle cut at the VRAM edges: 1 to 4 parts, offsets inside the rectangle.
int texpack_wrap_parts(uint32_t x, uint32_t y, uint32_t w, uint32_t h, TexPackPart out[4]);
int texpack_wrap_rects(uint32_t x, uint32_t y, uint32_t w, uint32_t h, TexPackRect out[4]);
// Appends what is left of part after removing r (at most 4 pieces).
void texpack_subtract_rect(const TexPackPart& part, const TexPackRect& r, std::vector<TexPackPart>* out);
// Upload ids listed in the tiles the rectangles touch, ascending, unique.
void texpack_collect_candidates(const TexturePack* pack, const TexPackRect* rects, int count,
                                std::vector<uint64_t>* out);

// Matching a textured draw against the tracked uploads.
int texpack_match_draw(const TexturePack* pack, const HdDrawKey* key, TexPackMatch* out);
int texpack_match_texpage(const TexturePack* pack, uint32_t texpage, uint16_t clut_x, uint16_t clut_y,
                          uint8_t u_min, uint8_t u_max, uint8_t v_min, uint8_t v_max, const uint16_t* vram,
                          uint64_t vram_pixels, TexPackMatch* out);
uint32_t texpack_clut_crc(const uint16_t* vram, uint64_t vram_pixels, uint16_t clut_x, uint16_t clut_y,
                          uint8_t mode);

// The decode worker and its budget of decoded bytes.
int texpack_request_decode(TexturePack* pack, uint32_t texture_hash, uint32_t palette_hash);
int texpack_take_image(TexturePack* pack, uint32_t texture_hash, uint32_t palette_hash, TexPackImage* out);
void texpack_release_image(TexPackImage* image);
void texpack_set_decode_budget(TexturePack* pack, uint64_t bytes);
void texpack_decode_worker(TexturePack* pack);
