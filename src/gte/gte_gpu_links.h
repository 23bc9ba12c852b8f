// What the widescreen engine reads of the GPU above it: the GPU's state
// (display and drawing areas, the GP0 command being run, recent display
// positions), its command lengths and the wide-surface selection of the
// renderer. psx_gpu_init fills these; until then the engine sees a GPU
// fresh from power-on and the renderer calls do nothing.
#pragma once
#include <cstdint>

struct GpuModule;

struct PsxGteGpuLinks {
  const GpuModule* gpu;  // null until the GPU starts
  int (*gp0_command_words)(uint32_t opcode);
  void (*renderer_deselect_wide)(void);
  void (*renderer_select_wide)(int32_t key);
  void (*renderer_set_wide_display)(int32_t enable, int32_t shift, int32_t lclip, int32_t rclip);
  void (*renderer_set_wide_size)(int32_t width, int32_t margin);
};

extern PsxGteGpuLinks psx_gte_gpu_links;
// The GPU's state as the engine reads it (a power-on GPU until one starts).
const GpuModule& psx_gte_gpu(void);
