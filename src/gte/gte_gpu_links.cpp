/*
 * Holds the link table with its do-nothing defaults, and returns the linked GPU state or, while
 * that is null, one GpuModule built on first use.
 */
#include "gte/gte_gpu_links.h"

#include "gpu/gpu_internal.h"

namespace {
int no_words(uint32_t) { return 1; }
void no_deselect(void) {}
void no_select(int32_t) {}
void no_display(int32_t, int32_t, int32_t, int32_t) {}
void no_size(int32_t, int32_t) {}
}  // namespace

PsxGteGpuLinks psx_gte_gpu_links = {nullptr, no_words, no_deselect, no_select, no_display, no_size};

const GpuModule& psx_gte_gpu(void) {
  if (psx_gte_gpu_links.gpu) return *psx_gte_gpu_links.gpu;
  static const GpuModule* const power_on = new GpuModule{};
  return *power_on;
}
