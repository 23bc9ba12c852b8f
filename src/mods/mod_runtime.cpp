#include "mods/mod_runtime.h"

namespace {
ModHookContext g_hook_context = {};
}

extern "C" {
int32_t mod_entry_hooks_installed = 0;
int32_t mod_call_hooks_present = 0;
int32_t mod_site_hooks_present = 0;

int32_t mod_hook_function_entry(PsxCpuContext*, uint32_t) { return 0; }
int32_t mod_hook_call_target(PsxCpuContext*, uint32_t) { return 0; }
void mod_hook_instruction_site(PsxCpuContext*, uint32_t, uint32_t) {}
void mod_hook_context_save(ModHookContext* out) {
  if (out) *out = g_hook_context;
}
void mod_hook_context_restore(const ModHookContext* saved) {
  g_hook_context = saved ? *saved : ModHookContext{};
}
int32_t mod_hook_active(void) { return 0; }
int32_t mod_own_view_only(void) { return 0; }
}
