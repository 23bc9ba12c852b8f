// HD texture replacement: the one texture-pack session and the hooks through
// which the renderers talk to it. The renderer front reports VRAM writes,
// uploads and copies; the OpenGL renderer asks, for every textured draw,
// whether a replacement image is ready for the texels the draw samples and
// where it lies in the draw's texel space. Behind the session stand the
// numeric-PNG pack (texture_pack.h) and the replacement catalogue with its
// texture cache (hd_texcache.h), which also dumps textures.
//
// The session has no lock. Its hooks run on the thread that executes the
// renderer's operations (the emulation thread, or the OpenGL render thread
// for queued events and draws); session open, close, hd_set_dump and hd_diag
// park the render thread first through the renderer links below.
#pragma once
#include <cstddef>
#include <cstdint>

#include "hd/hd_draw_key.h"

struct HdReplacementOwner;
struct HdTextureSession;

// A ready replacement image for one draw.
struct HdReplacement {
  const uint8_t* pixels;  // RGBA8 rows; null when the renderer's texture bank holds the image
  int32_t width, height;
  int32_t stride;         // width * 4
  uint64_t key;           // pack: texture hash << 32 | palette hash; catalogue: entry number; composition: id
  uint64_t generation;    // hd_generation at lookup
  int32_t u_origin, v_origin;  // draw texel at the image's left and top edges
  int32_t u_span, v_span;      // draw texels covered by the image's full width and height
  int32_t kind;  // 1 pack image, 2 catalogue image, 3 semi-transparent catalogue image, 4 composition
  HdReplacementOwner* owner;
};

// The session's state for the debug command and the start-up report.
struct HdDiag {
  const char* root;
  int32_t active, replacements, dump, format;  // format 1 numeric-PNG pack, 2 catalogue
  uint64_t draw_queries, matched_draws, ready_draws, applied_draws, dumped_textures, replacement_count;
  const char* diagnostic;
  uint64_t pending_dump_sources, composition_hits, composition_builds, composition_pixels, gl_uploads,
      gl_evictions, decoded_images, decode_evictions, decoded_bytes;
};
// The session's own counters share the record's layout.
using HdSessionCounters = HdDiag;

// What the session needs of the renderer above it, registered by that
// renderer: its HD texture mode, dropping its replacement textures, parking
// its render thread (label) and finding a replacement texture it holds.
// Absent entries are skipped.
struct HdRendererLinks {
  void (*set_hd_texture_mode)(int mode);
  void (*clear_hd_texture_cache)(void);
  void (*sync_for_read)(const char* label);
  int (*texture_bank_find)(uint64_t key, uint64_t generation, int* width, int* height);
};
void hd_set_renderer_links(const HdRendererLinks* links);

extern "C" {
// --- session life cycle (texts go into error with "%s") ---
int hd_session_open(const char* root, int replace, int dump, char* error, size_t error_size);
int hd_session_reload(char* error, size_t error_size);
void hd_session_close(void);
void hd_session_atexit(void);
// Switches dumping; the session (null when none).
HdTextureSession* hd_set_dump(int on);
int hd_dump_enabled(void);
int hd_replace_enabled(void);
// 1 when replacing, else the dump flag; 0 without a session.
int hd_session_active(void);
void hd_session_drop_tracking(void);
void hd_diag(HdDiag* out);

// --- renderer side ---
void hd_attach_vram(uint16_t* vram);
void hd_set_vram_source(uint16_t* vram);
void hd_set_dump_suppressed(int flag);
void hd_note_vram_write(int x, int y, int w, int h);
void hd_note_upload(int x, int y, int w, int h);
void hd_note_upload_begin(int x, int y, int w, int h);
void hd_note_vram_copy(int sx, int sy, int dx, int dy, int w, int h);
void hd_flush_vram_copy(void);
void hd_replay_upload_rects(void);
// bounds: u_min, v_min, u_max, v_max; texture_window: GP0(E2h) bits 0-19.
int hd_lookup_replacement(int texpage, int clut_x, int clut_y, const int32_t* bounds, uint32_t texture_window,
                          int semi_enable, HdReplacement* out);
int hd_lookup_replacement_plain(int texpage, int clut_x, int clut_y, const int32_t* bounds,
                                uint32_t texture_window, int semi_enable, HdReplacement* out);
int hd_lookup_replacement_core(int texpage, int clut_x, int clut_y, const int32_t* bounds,
                               uint32_t texture_window, int semi_enable, HdReplacement* out, int allow_bank);
void hd_replacement_release(HdReplacement* replacement);
void hd_dump_textured_draw(uint16_t texpage, int clut_x, int clut_y, const int32_t* bounds,
                           uint32_t texture_window, int semi_enable);
void hd_count_applied_draw(void);
void hd_count_gl_upload(int evicted);

// --- residency of save-state slots ---
// 1 with a heap blob (the caller frees it with free) and its size; 0, null
// and 0 without a session, a numeric-PNG pack or VRAM.
int hd_residency_save(void** out, size_t* out_size);
// 1 when the blob was accepted and the pack's tracking replaced.
int hd_residency_restore(const void* blob, size_t size);
}
