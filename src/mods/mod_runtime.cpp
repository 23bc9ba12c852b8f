/*
 * Hooks that do nothing; the entry application always reports 0.
 */
#include "mods/mod_runtime.h"

extern "C" {
int32_t mod_plan_apply_at_entry(uint32_t) { return 0; }
void mod_runtime_frame_tick(void) {}
}
