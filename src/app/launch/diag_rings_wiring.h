// What the diagnostic rings read of the running console (the guest
// position, interrupt state, display, VRAM and wide compositor) and the
// scheduler's sampler slot they fill.
#pragma once

// Installs the ring links (before the CPU context is attached, which
// installs the guest-cycle sampler through them).
void launch_install_diag_ring_links(void);
