// Services of the overlay tier that the console core and the bus use: the
// native tier's runtime table, guarded dispatch and shadow diff. The capture
// store, data shards and the compile job have headers of their own.
#pragma once
#include <cstdint>

#include "overlay/overlay_api.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_shadow.h"
#include "psx_runtime.h"  // datashard_recording, tested by the load fast paths
