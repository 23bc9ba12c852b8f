// Fills the overlay tier's view of the execution core (overlay_core, the
// core's runtime-table slots and the tier's memory observers). The bus calls
// it whenever it attaches to the core.
#pragma once

void psx_core_attach_overlay(void);
