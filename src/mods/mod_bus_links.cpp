// The bus's group of the mod host links: the RAM size, host DMA writes, and
// the execution core's guest calls and cycle budgets; the runtime's guest
// loads, stores and mod arenas (ModGuestLinks) and the text translation's
// view of guest memory.
#include "bus/bus.h"
#include "bus/dma.h"
#include "bus/mod_arena.h"
#include "core/code_pages.h"
#include "core/core_links.h"
#include "core/cpu_run.h"
#include "core/dispatch_miss.h"
#include "core/guest_memory.h"
#include "core/host_frame.h"
#include "core/irq.h"
#include "core/sched.h"
#include "mods/mod_console_links.h"
#include "mods/mod_host_links.h"
#include "mods/mod_runtime_state.h"
#include "mods/mod_translate.h"

namespace {

// One budget at a time: begin refuses while one is armed.
PsxSchedSnapshot g_budget_snapshot;

}  // namespace

void mod_attach_bus(void) {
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
  static const ModGuestLinks kModGuest = {
      psx_bus_read8,         psx_bus_read16,         psx_bus_read32,         psx_bus_host_write8,
      psx_bus_host_write16,  psx_bus_host_write32,   psx_mem_peek32,         psx_mem_mark_dirty,
      psx_mem_mod_alloc_exp1, psx_mem_mod_alloc_ext, psx_mem_ram_8mb_reset,  psx_dispatch_game_entered};
  mod_guest_attach(&kModGuest);
  static const TarnwheelV4::XlateMemoryLinks kXlateMemory = {
      psx_mem_ram, [] { return psx_ram_mask; }, psx_mem_text_image_patch,
      [] { return static_cast<uint32_t>(host_frame_number); }};
  TarnwheelV4::xlate_attach_memory(&kXlateMemory);
}
