// The bus's group of the mod host links: the RAM size, host DMA writes, and
// the execution core's guest calls and cycle budgets (guest loads, stores
// and the mod arenas reach the mods through ModGuestLinks, memory.cpp).
#include "bus/bus.h"
#include "bus/dma.h"
#include "core/core_links.h"
#include "core/cpu_run.h"
#include "core/guest_memory.h"
#include "core/irq.h"
#include "core/sched.h"
#include "mods/mod_host_links.h"

namespace {

// One budget at a time: begin refuses while one is armed.
PsxSchedSnapshot g_budget_snapshot;

}  // namespace

void psx_bus_attach_mods(void) {
  static const TarnwheelV4::ModBusLinks kLinks = {
      psx_mem_ram_size,
      psx_dma_host_block_write,
      psx_bios_run_until,
      psx_cpu_host_call_enter,
      psx_cpu_host_call_leave,
      [](uint64_t limit) { return psx_sched_budget_begin(&g_budget_snapshot, limit); },
      psx_sched_budget_used,
      [] { return psx_sched_budget_end(&g_budget_snapshot); },
      [] { return psx_core_links.state.netplay_active(); },
  };
  TarnwheelV4::mod_host_attach_bus(&kLinks);
}
