// The execution core's links to the feature layers above the console (the
// mod runtime and the overlay native tier), with the answers of absent
// layers, and the flags those layers keep for the core's fast paths.
#include "core/core_mod_links.h"
#include "core/core_overlay_links.h"
#include "psx_runtime.h"

extern "C" {
int32_t mod_entry_hooks_installed = 0;
int32_t mod_call_hooks_present = 0;
int32_t mod_site_hooks_present = 0;
uint32_t mod_site_hooks_generation = 0;
int32_t overlay_native_depth = 0;
int32_t datashard_recording = 0;
}

namespace {
int32_t no_hook(PsxCpuContext*, uint32_t) { return 0; }
int32_t no_address(uint32_t) { return 0; }
void no_site(PsxCpuContext*, uint32_t, uint32_t) {}
void no_save(ModHookContext* out) { *out = ModHookContext{}; }
void no_restore(const ModHookContext*) {}
int32_t no_flag(void) { return 0; }
uint32_t no_pending(void) { return 0xFFFFFFFFu; }
void no_text_call(PsxCpuContext*, uint32_t) {}

void no_unwind(uint64_t) {}
void no_call(void) {}
bool no_shadow_run(void) { return false; }
void no_capture(OverlayFpSnapshot*, const PsxCpuContext*) {}
uint32_t no_record(uint32_t, const OverlayFpSnapshot*, const PsxCpuContext*, int) { return 0; }
const void* no_api(void) { return nullptr; }
}  // namespace

PsxCoreModLinks psx_core_mod_links = {no_hook,    no_address,  no_hook,     no_address, no_address,
                                      no_site,    no_save,     no_restore,  no_flag,    no_flag,
                                      no_address, no_pending,  no_text_call, no_flag};

PsxCoreOverlayLinks psx_core_overlay_links = {no_hook,       no_hook,  no_address, no_flag,   no_flag,
                                              no_unwind,     no_call,  no_shadow_run, no_address, no_capture,
                                              no_record,     no_call,  no_api};
