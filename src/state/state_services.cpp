#include "state/state_services.h"

#include <cstdio>

namespace {
// The per-disc part of the save-state slot names ("" for a single disc).
char g_disc_token[16];
}  // namespace

extern "C" {
void savestate_write_boot_state(PsxCpuContext*) {}
int32_t rb_run_restart_pc(PsxCpuContext*, uint32_t*) { return 0; }
int32_t netplay_active(void) { return 0; }
int32_t rb_selfcheck_enabled(void) { return 0; }
void savestate_execute_pending(PsxCpuContext*, uint32_t) {}
void rb_selfcheck_safe_point(PsxCpuContext*, uint32_t) {}
int32_t savestate_resume_pc_ok(uint32_t pc) { return pc != 0 && pc != 0x80000048u; }
uint32_t rb_safe_point_pc(void) { return 0; }
void savestate_set_disc_index(int index) {
  if (index > 0)
    std::snprintf(g_disc_token, sizeof g_disc_token, "_disc%d", index);
  else
    g_disc_token[0] = '\0';
}
bool savestate_request_load(int32_t) { return false; }
void savestate_bios_isolate(const char*, uint32_t, uint32_t, const char*, uint32_t) {}
void savestate_set_mode_blocked(int32_t) {}
void rewind_set_title_blocked(int32_t) {}
void rb_selfcheck_init(PsxCpuContext*, uint32_t, uint32_t) {}
}
