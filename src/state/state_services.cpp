/*
 * Stubs the self-check: reports it off and ignores arming and safe points.
 */
#include "state/state_services.h"

extern "C" {
int32_t rb_selfcheck_enabled(void) { return 0; }
void rb_selfcheck_safe_point(PsxCpuContext*, uint32_t) {}
void rb_selfcheck_init(PsxCpuContext*, uint32_t, uint32_t) {}
}
