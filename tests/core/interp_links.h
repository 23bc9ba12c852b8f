// Weak stand-ins for the services of other modules that the interpreter
// tests reach. A linked module's own definition takes precedence; these only
// let the tests link while a module is absent, and behave as "nothing
// happens": no interrupt pending, no translated code, RAM-only memory.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "psx_runtime.h"

#define TW_WEAK __attribute__((weak))

extern "C" {
TW_WEAK int32_t psx_sched_nest_depth = 0;
TW_WEAK uint64_t psx_cycle_count = 0;
TW_WEAK uint64_t psx_sched_deadline = 0;
TW_WEAK uint32_t psx_sched_pending = 0;
TW_WEAK uint32_t psx_sched_pending_limit = 0;
TW_WEAK uint32_t* psx_sched_countdown = nullptr;
TW_WEAK int32_t psx_sched_in_events = 0;
TW_WEAK int32_t psx_sched_conservative = 0;
TW_WEAK uint32_t psx_cycle_scale = 0x10000;
TW_WEAK uint16_t psx_cycle_scale_rem = 0;
TW_WEAK int32_t psx_dispatch_replay_mode = 0;
TW_WEAK int32_t psx_dispatch_trace_state = 0;
TW_WEAK uint32_t psx_current_func = 0;
TW_WEAK uint32_t psx_last_store_pc = 0;
TW_WEAK int32_t psx_cpu_load_delay_switch = -1;
TW_WEAK uint8_t* psx_ram_base = nullptr;
// One less than the size psx_mem_ram_size reports; the two must agree. Masking 0x80200010 gives
// 0x10.
TW_WEAK uint32_t psx_ram_mask = 0x1FFFFF;
TW_WEAK int32_t datashard_recording = 0;
TW_WEAK int32_t psx_dispatch_escape = 0;
TW_WEAK int32_t psx_bios_dispatch_depth = 0;

// Counts from the current cycle, not the old deadline, so a late call still leaves the deadline
// ahead: at cycle 1000 it becomes 17384.
TW_WEAK void psx_sched_run_events(void) { psx_sched_deadline = psx_cycle_count + 0x4000; }
TW_WEAK void psx_sched_step_cycles(uint32_t n) { psx_cycle_count += n; }
TW_WEAK uint32_t psx_cpu_mult_latency(int32_t) { return 7; }
TW_WEAK uint32_t psx_cpu_multu_latency(uint32_t) { return 7; }
// Records the finishing cycle in the context and returns it: cycle 1000 with n = 7 gives 1007. The
// wait below does not advance the clock to it.
TW_WEAK uint64_t psx_cpu_muldiv_start(PsxCpuContext* ctx, uint32_t n) {
  return ctx->hilo_ready_cycle = psx_cycle_count + n;
}
TW_WEAK void psx_cpu_muldiv_wait(PsxCpuContext*) {}
TW_WEAK void psx_cpu_gte_wait(PsxCpuContext*) {}
TW_WEAK void psx_cpu_gte_wait_result(PsxCpuContext*, uint8_t) {}
TW_WEAK uint32_t psx_gte_command(PsxCpuContext*, uint32_t) { return 0; }
// The mask keeps the index within 0 to 31, so 33 selects entry 1.
TW_WEAK uint32_t psx_gte_read_data(PsxCpuContext* ctx, uint32_t n) { return ctx->gte_data[n & 31]; }
TW_WEAK void psx_gte_write_data(PsxCpuContext* ctx, uint32_t n, uint32_t v) { ctx->gte_data[n & 31] = v; }
TW_WEAK uint32_t psx_gte_read_control(PsxCpuContext* ctx, uint32_t n) { return ctx->gte_ctrl[n & 31]; }
TW_WEAK void psx_gte_write_control(PsxCpuContext* ctx, uint32_t n, uint32_t v) { ctx->gte_ctrl[n & 31] = v; }

TW_WEAK uint32_t psx_bus_load32_timed(PsxCpuContext* ctx, uint32_t a, uint32_t, uint32_t) { return ctx->read32(a); }
TW_WEAK uint32_t psx_bus_load16_timed(PsxCpuContext* ctx, uint32_t a, uint32_t, uint32_t) { return ctx->read16(a); }
TW_WEAK uint32_t psx_bus_load8_timed(PsxCpuContext* ctx, uint32_t a, uint32_t, uint32_t) { return ctx->read8(a); }
TW_WEAK uint32_t psx_bus_load32_waited(PsxCpuContext* ctx, uint32_t a) { return ctx->read32(a); }
TW_WEAK int32_t psx_bus_load_delay_enabled(void) { return 1; }
TW_WEAK const uint8_t* psx_mem_bios(void) { return nullptr; }
// The buffer is static, so its contents carry over between tests in one process.
TW_WEAK uint8_t* psx_mem_scratchpad(void) {
  static uint8_t pad[1024];
  return pad;
}
// Reports 0 without writing the output word, so the caller's variable keeps its earlier value.
TW_WEAK int psx_mem_peek32(uint32_t, uint32_t*) { return 0; }
TW_WEAK uint32_t psx_mem_ram_size(void) { return 0x200000; }
TW_WEAK int psx_mem_code_dirty(uint32_t) { return 0; }
TW_WEAK uint32_t psx_irq_stat(void) { return 0; }
TW_WEAK uint32_t psx_irq_mask(void) { return 0; }

TW_WEAK void psx_irq_service(PsxCpuContext*) {}
TW_WEAK void psx_irq_poll(PsxCpuContext*, uint32_t) {}
TW_WEAK int32_t psx_irq_polled_here(uint32_t) { return 0; }
TW_WEAK void psx_irq_set_poll_site(uint32_t, uint32_t) {}
// The largest 32-bit value, so taking a minimum with it leaves the other bound in force.
TW_WEAK uint32_t psx_irq_cycles_to_next(void) { return 0xFFFFFFFFu; }
TW_WEAK uint32_t psx_irq_last_resume_pc(void) { return 0; }
TW_WEAK int32_t psx_exc_in_handler(void) { return 0; }
TW_WEAK void psx_exc_mark_return(PsxCpuContext*) {}
TW_WEAK void psx_exc_return_if_marked(PsxCpuContext*) {}
// Ends the process instead of returning to the caller.
TW_WEAK void psx_exc_unwind(void) { std::abort(); }
TW_WEAK int32_t psx_exc_syscall(PsxCpuContext* ctx) {
  ctx->pc = 0;
  return 0;
}
TW_WEAK void psx_bios_run_until(PsxCpuContext*, uint32_t, uint32_t) {}
TW_WEAK int32_t psx_dispatch_game_native_ok(uint32_t) { return 0; }
TW_WEAK int32_t psx_dispatch_game_has_entry(uint32_t) { return 0; }
TW_WEAK int32_t psx_dispatch_game_call(PsxCpuContext*, uint32_t) { return 0; }
TW_WEAK int32_t psx_dispatch_in_game_text(uint32_t) { return 0; }
}

#include "core/bus_links.h"
// Defined after the include because the type must be complete here; the braces value-initialise
// it.
TW_WEAK PsxBusLinks psx_bus_links{};
