// Services of other modules that the execution core calls. They are
// referenced weakly so that a build (or a test) without the owning module
// still links; a missing service behaves as absent: no interrupt registers
// (nothing pending), no code-page tracking (translated code counts as
// intact), no runtime dispatcher, no GPU VBlank step, no fibers.
// The declarations come from the owners' headers; this file only marks them
// weak and wraps them.
#pragma once
#include <cstdint>

#include "bus/bus.h"
#include "bus/bus_links.h"
#include "bus/code_pages.h"
#include "gpu/gpu.h"
#include "spu/spu.h"
#include "util/fiber.h"

#pragma weak psx_ram_base
#pragma weak psx_ram_mask
#pragma weak psx_bus_links
#pragma weak psx_irq_stat
#pragma weak psx_irq_mask
#pragma weak psx_irq_stat_set_bits
#pragma weak psx_irq_set_registers
#pragma weak psx_gpu_frame_callback_reset
#pragma weak psx_bus_host_write32
#pragma weak psx_bus_counters
#pragma weak psx_mem_code_dirty
#pragma weak psx_mem_kbless_check
#pragma weak psx_mem_text_native_ok
#pragma weak psx_mem_text_ranges_match
#pragma weak psx_mem_text_ranges_verify
#pragma weak psx_gpu_vblank
#pragma weak psx_spu_control
#pragma weak psx_fiber_convert_thread
#pragma weak psx_fiber_current
#pragma weak psx_fiber_create
#pragma weak psx_fiber_switch
#pragma weak psx_fiber_delete

extern "C" {
// Runtime dispatcher (interpreter side of the core): false when pc cannot be
// executed; else ctx->pc says where to continue (0 = returned).
bool psx_dispatch(PsxCpuContext* ctx, uint32_t pc, uint32_t stop_pc) __attribute__((weak));
int32_t psx_dispatch_active_flag(void) __attribute__((weak));
// Serial port activity for the VBlank hold during memory-card traffic.
uint64_t psx_sio_trace_total(void) __attribute__((weak));
int psx_sio_card_active(void) __attribute__((weak));
// Debug server poll at safe points.
void debug_server_poll(void) __attribute__((weak));
}

inline uint32_t psx_ram_mask_or_default() { return &psx_ram_mask ? psx_ram_mask : 0x1FFFFFu; }
inline const uint8_t* nb_ram() { return &psx_ram_base ? psx_ram_base : nullptr; }

inline uint32_t nb_irq_stat() { return psx_irq_stat ? psx_irq_stat() & 0x7FF : 0; }
inline uint32_t nb_irq_mask() { return psx_irq_mask ? psx_irq_mask() & 0x7FF : 0; }
inline uint32_t nb_irq_pending() { return nb_irq_stat() & nb_irq_mask(); }

inline void nb_after_state_load() {}

inline void nb_debug_server_poll() {
  if (debug_server_poll) debug_server_poll();
}
