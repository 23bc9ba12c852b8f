// HD texture replacement: what the GPU front tells the texture layer about
// VRAM writes, uploads, copies and textured draws. The numeric-PNG pack back
// end lives in texture_pack.h; the session that would open packs and route
// these notes to them is not built yet, so no session ever exists: the
// queries answer false and the notes change nothing beyond the attached VRAM.
#pragma once
#include <cstddef>
#include <cstdint>

#include "hd/hd_draw_key.h"


extern "C" {
// True while a session replaces or dumps textures (never: no session).
bool hd_session_active(void);
// True while a session dumps textures.
bool hd_dump_enabled(void);
// Records VRAM (1024 x 512 16-bit pixels) as the source for hashing.
void hd_attach_vram(uint16_t* vram);
// A VRAM rectangle was overwritten by a fill, a draw or a poke.
void hd_note_vram_write(int x, int y, int w, int h);
// A CPU-to-VRAM transfer starts / finished.
void hd_note_upload_begin(int x, int y, int w, int h);
void hd_note_upload(int x, int y, int w, int h);
// Announced before a VRAM-to-VRAM copy; completed by hd_flush_vram_copy.
void hd_note_vram_copy(int sx, int sy, int dx, int dy, int w, int h);
void hd_flush_vram_copy(void);
// Opens a texture-pack session at root (replacements and/or dumping). No
// pack loader exists in this build: false with the reason in error.
bool hd_session_open(const char* root, bool replacements, bool dump, char* error, int error_len);
// The session's state for the launch report.
struct HdDiag {
  int32_t active, replacements, dump;
  size_t replacement_count;
};
void hd_diag(HdDiag* out);
// Hands a textured draw's key (texpage, CLUT, UV bounds u_min, v_min, u_max,
// v_max, texture window GP0(E2h), semi-transparency) to the dumper.
void hd_dump_textured_draw(uint16_t texpage, int clut_x, int clut_y, const int32_t* bounds,
                           uint32_t texture_window, int semi_trans);
// The numeric-PNG pack's VRAM tracking as a blob for a save-state slot:
// 1 with a heap blob (the caller frees it) and its size; 0, null and 0
// without a session (always here).
int hd_residency_save(void** out, size_t* out_size);
// Replaces the tracking with a saved blob; 1 when accepted (never here).
int hd_residency_restore(const void* blob, size_t size);
}
