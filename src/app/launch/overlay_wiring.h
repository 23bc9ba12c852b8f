// Hands the overlay tier (capture store, data shards) what it reads of the
// guest machine and the host frame, and points the bus's data-shard hooks at
// the recorder.
#pragma once

void launch_install_overlay_links(void);
