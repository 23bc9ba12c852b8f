/*
 * Answers the overlay calls with constants, such as 0 from both native entry points, and looks up
 * one logging switch in the environment.
 */
#include "overlay/overlay_services.h"

#include <cstdlib>

extern "C" {
int32_t overlay_native_depth = 0;

int32_t overlay_shadow_interrupt(void) { return 0; }
void overlay_shadow_on_unwind(uint64_t) {}
void overlay_shadow_abort(void) {}
bool overlay_in_shadow_run(void) { return false; }
const void* overlay_runtime_api_build(void) { return nullptr; }
const char* overlay_native_arch(void) { return "linux-x64"; }
int32_t overlay_native_try_call(PsxCpuContext*, uint32_t) { return 0; }
int32_t overlay_native_dispatch(PsxCpuContext*, uint32_t) { return 0; }

int32_t overlay_fp_log_enabled(void) {
  // -1 means not looked up yet; later calls reuse the answer. Unset, empty or starting with 0
  // gives 0.
  static int32_t cached = -1;
  if (cached < 0) {
    const char* v = std::getenv("PSX_OVERLAY_FP_LOG");
    cached = (v && v[0] && v[0] != '0') ? 1 : 0;
  }
  return cached;
}
}
