// The HD texture session's own state: the active session, its compositions
// of several catalogue pieces, and the draw key. Used by the session's files
// and by tests; the renderers use hd_textures.h.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "hd/hd_texcache.h"
#include "hd/hd_textures.h"
#include "hd/texture_pack.h"

inline constexpr size_t HD_MAX_COMPOSITIONS = 256;
inline constexpr uint64_t HD_COMPOSITION_BUDGET = 67108864;  // 64 MiB of RGBA
inline constexpr int32_t HD_COMPOSITION_MAX_SIDE = 8192;
inline constexpr size_t HD_MAX_MATCHED_UPLOADS = 256;
inline constexpr uint64_t HD_MATCHED_UPLOAD_PIXELS = 524288;

// One image composed for a draw from the ready catalogue pieces over the
// draw's own VRAM texels. Never changes after its build.
struct Composition {
  std::vector<uint64_t> key;
  std::vector<uint8_t> pixels;  // RGBA8, width * height * 4
  int32_t width = 0, height = 0;
  uint64_t id = 0;  // bit 63 set
  uint64_t stamp = 0;
  uint64_t ready_mask = 0;
};

// Keeps a handed-out replacement's pixels alive.
struct HdReplacementOwner {
  TexPackImage pack_image{};
  TexcacheImage cache_image{};
  std::shared_ptr<Composition> composition;
};

struct HdTextureSession {
  std::string root;
  std::unique_ptr<TexturePack> pack;
  TextureCache* cache = nullptr;
  uint8_t replace = 0;
  uint8_t dump = 0;
  uint8_t dump_failed = 0;
  uint8_t copy_pending = 0;
  std::vector<std::shared_ptr<Composition>> compositions;  // oldest first
  uint64_t composition_bytes = 0;
  uint64_t composition_clock = 0;
  std::string message;
  std::deque<std::string> message_log;  // entries stay while the session lives
  std::vector<uint64_t> matched_uploads;  // x | y << 16 | w << 32 | h << 48, oldest first
  HdSessionCounters counters{};
};

// Module state.
extern HdTextureSession* hd_session;
extern uint64_t hd_generation;
extern uint16_t* hd_vram;
extern bool hd_dump_suppressed;

// Stores next in *slot, then destroys the session that was there.
void hd_session_reset(HdTextureSession** slot, HdTextureSession* next);
// The shared reset step: GL replacement textures, compositions, copy state
// and both back ends' tracking.
void hd_drop_tracking(HdTextureSession* session);
// The renderer's texture bank holds (key, generation): 1 with its size.
int hd_renderer_bank_find(uint64_t key, uint64_t generation, int* width, int* height);
// Hands a draw to the cache's dumper; a failure stops dumping.
void hd_request_dump(HdTextureSession* session, const HdDrawKey& key, int semi);
// The key of a textured draw over hd_vram; false when the draw gets none.
bool hd_make_draw_key(int texpage, int clut_x, int clut_y, const int32_t* bounds, uint32_t texture_window,
                      HdDrawKey* out);

// --- compositions ---
// Key words of a composition for the draw and its candidates; palette gets
// the draw's CLUT (16 or 256 entries, none for 15-bit).
void hd_composition_key(std::vector<uint64_t>* key, const HdDrawKey& draw, const PageCandidate* candidates,
                        size_t count, uint16_t palette[256]);
// A listed composition with equal key words and ready mask (counted as a hit
// and stamped), else empty.
void hd_find_composition(HdTextureSession* session, std::shared_ptr<Composition>* out,
                         const std::vector<uint64_t>& key, uint64_t mask);
// A composition of the ready pieces (image slots with pixels), found or
// built; empty when none can be made.
void hd_build_composition(HdTextureSession* session, std::shared_ptr<Composition>* out, const HdDrawKey& draw,
                          const PageCandidate* candidates, const TexcacheImage* images, size_t count,
                          std::vector<uint64_t>&& key, const uint16_t* palette);
