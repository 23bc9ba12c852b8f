/*
 * Stubs for a build without texture packs: opening a session fails with a text in the caller's
 * buffer, both queries answer no, and the upload, copy and draw hooks do nothing.
 */
#include "hd/hd_textures.h"

#include <cstdio>

namespace {
uint16_t* g_vram = nullptr;
}

extern "C" {
bool hd_session_active(void) { return false; }
bool hd_dump_enabled(void) { return false; }
void hd_attach_vram(uint16_t* vram) { g_vram = vram; }
void hd_note_vram_write(int, int, int, int) {}
void hd_note_upload_begin(int, int, int, int) {}
void hd_note_upload(int, int, int, int) {}
void hd_note_vram_copy(int, int, int, int, int, int) {}
void hd_flush_vram_copy(void) {}
void hd_dump_textured_draw(uint16_t, int, int, const int32_t*, uint32_t, int) {}
}

extern "C" {
bool hd_session_open(const char*, bool, bool, char* error, int error_len) {
  if (error && error_len > 0) std::snprintf(error, static_cast<size_t>(error_len), "%s", "texture packs are not supported by this build");
  return false;
}
void hd_diag(HdDiag* out) {
  // The named zeros and the members left out both end up zero, so root and diagnostic are null.
  if (out) *out = HdDiag{0, 0, 0, 0};
}
}
