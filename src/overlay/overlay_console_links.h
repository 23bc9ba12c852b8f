// The overlay native tier sits above the console. overlay_attach_console
// hands it the console's services (guest memory, scheduler, interrupts,
// dispatcher, the bus's timed loads, the GTE and widescreen slots of the
// shards' runtime table) and fills the console's tables of the tier's
// services (the core's dispatch and shadow hooks, the bus's memory
// observers, DMA's capture notes). The program calls it once at start-up,
// before the console runs; until then the console runs as without the tier.
#pragma once

void overlay_attach_console(void);
