// Memory-trace mode as the bus and the load fast paths see it. Recording and
// replaying guest accesses is not built yet: both stay off.
#include "psx_runtime.h"

extern "C" {
int32_t psx_dispatch_replay_mode = 0;
int32_t psx_dispatch_trace_state = 0;
}
