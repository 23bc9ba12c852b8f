// Services of subsystems that are not built yet (the GPU display-list
// classifier, the overlay tier's capture, the audio event ring), referenced
// weakly so the DMA links and runs without them. This file includes none of
// their headers on purpose: when an owner declares its service, nothing
// here has to agree with it at compile time, and the call starts working.
#include <cstdint>

#include "bus/dma_internal.h"

extern "C" {
void psx_gpu_dma_list_prescan(uint32_t address) __attribute__((weak));
void psx_gpu_dma_list_invalidate(uint32_t address, uint32_t header) __attribute__((weak));
void psx_gpu_dma_list_check_packet(uint32_t address, uint32_t word_count) __attribute__((weak));
void overlay_capture_preserve_outgoing(uint32_t address, uint32_t length) __attribute__((weak));
void overlay_capture_note_load(uint32_t address, uint32_t length, const void* host) __attribute__((weak));
void audio_event_push(int type, uint32_t value, uint32_t max) __attribute__((weak));
}

namespace dma_detail {
void nb_gpu_list_prescan(uint32_t a) {
  if (psx_gpu_dma_list_prescan) psx_gpu_dma_list_prescan(a);
}
void nb_gpu_list_invalidate(uint32_t a, uint32_t h) {
  if (psx_gpu_dma_list_invalidate) psx_gpu_dma_list_invalidate(a, h);
}
void nb_gpu_list_check_packet(uint32_t a, uint32_t n) {
  if (psx_gpu_dma_list_check_packet) psx_gpu_dma_list_check_packet(a, n);
}
void nb_overlay_preserve_outgoing(uint32_t a, uint32_t n) {
  if (overlay_capture_preserve_outgoing) overlay_capture_preserve_outgoing(a, n);
}
void nb_overlay_note_load(uint32_t a, uint32_t n, const void* host) {
  if (overlay_capture_note_load) overlay_capture_note_load(a, n, host);
}
void nb_audio_event(int kind, uint32_t count, uint32_t address) {
  if (audio_event_push) audio_event_push(kind, count, address);
}
}  // namespace dma_detail
