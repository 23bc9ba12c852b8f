// Services the execution core's files share: guest memory, the interrupt
// registers, the diagnostics and fibers below the core, and the links to the
// modules above it (core/core_links.h), with small wrappers.
#pragma once
#include <cstdint>

#include "core/bus_links.h"
#include "core/core_links.h"
#include "core/guest_memory.h"
#include "core/irq.h"
#include "core/code_pages.h"
#include "core/dispatch.h"
#include "core/icache.h"
#include "core/interp.h"
#include "diag/diag.h"
#include "util/fiber.h"

inline uint32_t psx_ram_mask_or_default() { return psx_ram_mask; }
inline const uint8_t* nb_ram() { return psx_ram_base; }

inline uint32_t nb_irq_stat() { return psx_irq_stat() & 0x7FF; }
inline uint32_t nb_irq_mask() { return psx_irq_mask() & 0x7FF; }
inline uint32_t nb_irq_pending() { return nb_irq_stat() & nb_irq_mask(); }

// After a state load: the interpreter's delayed load and the dispatcher's
// interrupt-starvation count start afresh.
inline void nb_after_state_load() {
  psx_interp_load_delay_clear();
  psx_dispatch_resync_starvation();
}

inline void nb_debug_server_poll() { debug_server_poll(); }
