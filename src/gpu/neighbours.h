// Services of neighbouring modules that the GPU calls. They are referenced
// weakly: a build (or a test) without the owning module links, and a missing
// service behaves as "absent" (no HD session, no OpenGL table, no mods).
// The declarations follow the owners' interfaces.
#pragma once
#include <cstdint>

struct RendererOps;

extern "C" {
// Execution core: interrupt raise and the VBlank pacing's video standard.
void psx_irq_raise(int source, int detail) __attribute__((weak));
int psx_irq_vblank_set_pal(int flag) __attribute__((weak));
int32_t psx_exc_in_handler(void) __attribute__((weak));
// Execution phase seen by the phase sampler (4 while a GP0 word is handled).
extern int32_t psx_dispatch_phase __attribute__((weak));

// HD texture layer.
bool hd_session_active(void) __attribute__((weak));
bool hd_dump_enabled(void) __attribute__((weak));
void hd_attach_vram(uint16_t* vram) __attribute__((weak));
void hd_note_vram_write(int x, int y, int w, int h) __attribute__((weak));
void hd_note_upload_begin(int x, int y, int w, int h) __attribute__((weak));
void hd_note_upload(int x, int y, int w, int h) __attribute__((weak));
void hd_note_vram_copy(int sx, int sy, int dx, int dy, int w, int h) __attribute__((weak));
void hd_flush_vram_copy(void) __attribute__((weak));
void hd_dump_textured_draw(uint16_t texpage, int clut_x, int clut_y, const int32_t* bounds,
                           uint32_t texture_window, int semi_trans) __attribute__((weak));

// OpenGL renderer: its active operations table, or null when unavailable.
const RendererOps* gl_get_ops_table(void) __attribute__((weak));

// Mods and netplay.
void mod_runtime_frame_tick(void) __attribute__((weak));
void xlate_on_vram_upload(int x, int y, int w, int h) __attribute__((weak));
int netplay_active(void) __attribute__((weak));
}

namespace gpu_nb {
inline void irq_raise(int source, int detail) {
  if (psx_irq_raise) psx_irq_raise(source, detail);
}
inline void vblank_set_pal(int flag) {
  if (psx_irq_vblank_set_pal) psx_irq_vblank_set_pal(flag);
}
inline bool hd_active() { return hd_session_active && hd_session_active(); }
inline bool hd_dumping() { return hd_dump_enabled && hd_dump_enabled(); }
}  // namespace gpu_nb
