// VRAM row-dirty bitmap: which of the 512 VRAM rows were written since the
// save-state mirror was last brought up to date. Off until enabled; while off
// every query answers "all rows dirty".
#pragma once
#include <cstdint>

extern "C" {
int psx_gpu_vram_dirty_enable(int on);
int psx_gpu_vram_dirty_enabled(void);
void psx_gpu_vram_dirty_mark_row(int row);
void psx_gpu_vram_dirty_mark_rows(int first, int count);
void psx_gpu_vram_dirty_mark_all(void);
void psx_gpu_vram_dirty_mark_rect(int x, int y, int w, int h);
void psx_gpu_vram_dirty_clear(void);
int psx_gpu_vram_dirty_any(void);
int psx_gpu_vram_dirty_count(void);
const uint64_t* psx_gpu_vram_dirty_bitmap(void);
int psx_gpu_vram_dirty_verify_enabled(void);
}
