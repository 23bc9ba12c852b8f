// Services of other modules that the GTE calls: the execution core's cycle
// accounting and last-store pc, the overlay tier's shadow-run query and the
// netplay session state. The declarations come from their owners' headers;
// here they are only marked weak so that the GTE library links (and its tests
// run) without those modules. A missing service behaves as absent: no cycles
// are charged, no store pc is known, no shadow run and no netplay session.
#pragma once
#include <cstdint>

#include "core/sched.h"
#include "overlay/overlay_services.h"
#include "psx_runtime.h"
#include "state/state_services.h"

#pragma weak psx_cpu_gte_op_cycles
#pragma weak psx_cpu_gte_start
#pragma weak psx_last_store_pc
#pragma weak overlay_in_shadow_run
#pragma weak netplay_active
