/*
 * Fills both link tables with functions that do nothing or return 0, so the GPU can call through
 * any slot before a layer attaches, without a null test.
 */
#include "gpu/gpu_feature_links.h"

namespace {
int no_hint(uint32_t, float*, uint32_t*) { return 0; }
int no_texbank(uint32_t, const uint32_t*, int32_t) { return 0; }
void no_rect(int, int, int, int) {}
void no_call(void) {}
void no_vram(uint16_t*) {}
void no_copy(int, int, int, int, int, int) {}
int no_flag(void) { return 0; }
void no_dump(uint16_t, int, int, const int32_t*, uint32_t, int) {}
}  // namespace

PsxGpuModLinks psx_gpu_mod_links = {no_hint, no_texbank, no_rect, no_call};
PsxGpuHdLinks psx_gpu_hd_links = {no_vram, no_rect, no_rect, no_rect, no_copy, no_call, no_flag, no_flag, no_dump};
