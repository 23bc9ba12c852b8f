// The feature layers the GPU calls into: the mod runtime (packet hints,
// text-translation VRAM patches, the per-VBlank frame callbacks) and the HD
// texture layer (VRAM events and the texture dump). Both sit above the
// console and fill their table when they attach (mod_attach_console,
// hd_attach_console); until then the slots answer as the absent layer would:
// no hint, no session, nothing to dump.
#pragma once
#include <cstdint>

struct PsxGpuModLinks {
  // 1 when a valid hint record follows the packet; the factors and the
  // values are then filled.
  int (*hint_read)(uint32_t packet_address, float factors[3], uint32_t values[6]);
  // The texture bank a hint record after the packet names (0: none).
  int (*hint_texbank)(uint32_t packet_address, const uint32_t* words, int32_t word_count);
  // After each finished CPU-to-VRAM rectangle: the text-translation VRAM
  // patches that lie inside it.
  void (*vram_upload)(int x, int y, int w, int h);
  // Per VBlank: frame callbacks of the active mod features.
  void (*frame_tick)(void);
};

struct PsxGpuHdLinks {
  // The VRAM the renderer draws into (null detaches).
  void (*attach_vram)(uint16_t* vram);
  void (*note_vram_write)(int x, int y, int w, int h);
  void (*note_upload)(int x, int y, int w, int h);
  void (*note_upload_begin)(int x, int y, int w, int h);
  void (*note_vram_copy)(int sx, int sy, int dx, int dy, int w, int h);
  void (*flush_vram_copy)(void);
  // 1 while an HD texture session runs (the VRAM events matter).
  int (*session_active)(void);
  // 1 while textured draws are dumped.
  int (*dump_enabled)(void);
  void (*dump_textured_draw)(uint16_t texpage, int clut_x, int clut_y, const int32_t* bounds,
                             uint32_t texture_window, int semi_enable);
};

extern PsxGpuModLinks psx_gpu_mod_links;
extern PsxGpuHdLinks psx_gpu_hd_links;
