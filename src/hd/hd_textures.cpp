#include "hd/hd_textures.h"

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
