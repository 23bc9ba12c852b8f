// Minimal GPU ports; the command processor grows here.
#include "gpu/gpu.h"
#include <cstring>

namespace {
uint16_t g_vram[1024 * 512];
uint32_t g_latch;
uint64_t g_gp0_words;
uint32_t g_status = 0x14800000u;
}

extern "C" {
void psx_gpu_init(void) { psx_gpu_reset(1); }
void psx_gpu_reset(int clear_vram) {
  if (clear_vram) std::memset(g_vram, 0, sizeof g_vram);
  g_latch = 0;
  g_status = 0x14800000u;
}
void psx_gpu_set_pal(int) {}
uint16_t* psx_gpu_vram(void) { return g_vram; }
void psx_gpu_gp0_write(uint32_t) { ++g_gp0_words; }
void psx_gpu_gp1_write(uint32_t word) {
  if (((word >> 24) & 0x3F) == 0) psx_gpu_reset(0);
}
uint32_t psx_gpu_read_data(void) { return g_latch; }
uint32_t psx_gpu_read_status(void) { return g_status; }
void psx_gpu_set_gp0_next_source_addr(uint32_t) {}
uint64_t psx_gpu_gp0_write_count(void) { return g_gp0_words; }
}
