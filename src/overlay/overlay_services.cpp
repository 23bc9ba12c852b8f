#include "overlay/overlay_services.h"

#include <cstdlib>

extern "C" {
int32_t datashard_recording = 0;

void datashard_poison_thread(void) {}
void datashard_init_dir(const char*, const char*) {}

int32_t overlay_capture_accepts(uint32_t) { return 0; }
void overlay_capture_preserve_outgoing(uint32_t, uint32_t) {}
void overlay_capture_note_load(uint32_t, uint32_t, const void*) {}
}

extern "C" {
void autocompile_shutdown(void) {}
int overlay_compile_active(void) { return 0; }
void overlay_capture_stop_writer(void) {}
void overlay_capture_shutdown_preserve(void) {}
void overlay_capture_dump(const char*) {}
}

void* overlay_tier_setup_thread_proxy(void* context) {
  if (context) static_cast<OverlayTierSetupContext*>(context)->error[0] = '\0';
  return nullptr;
}
