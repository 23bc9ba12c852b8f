// System calls, traps and the guest kernel's threads. psx_exc_syscall,
// psx_exc_break, psx_exc_overflow and psx_exc_address_error are declared in
// psx_runtime.h (translated code calls them).
#pragma once
#include <cstdint>

#include "psx_runtime.h"

extern "C" {
void save_context_to_tcb(PsxCpuContext* ctx, uint32_t tcb, uint32_t resume_pc);
uint32_t restore_context_from_tcb(PsxCpuContext* ctx, uint32_t tcb);
void psx_hle_save_thread_context(PsxCpuContext* ctx, uint32_t tcb, uint32_t resume_pc);
int32_t psx_hle_scheduler_enabled(void);
void psx_hle_set_scheduler_default(int32_t flag);
// Writes text and a newline to "psx_crash.txt" in the report folder
// (crash_report_dir) and ends the run through
// crash_fatal_halt.
[[noreturn]] void psx_cpu_fatal(const char* text);
// Forgets the guest-thread fibers and re-reads the environment (tests,
// start-up).
void psx_hle_threads_reset(void);

// The ring of guest thread context switches: one record per save into a
// thread control block and per restore from one, in slot seq % 256.
struct PsxThreadCtxRecord {
  uint32_t seq;    // the total at the time of writing
  uint32_t frame;  // host frame counter
  uint8_t op;      // 0 save, 1 restore
  uint32_t tcb, resume_pc, sp, ra, sr, epc;
};
enum { PSX_THREAD_CTX_RING = 256 };
uint64_t psx_thread_ctx_total(void);
const PsxThreadCtxRecord* psx_thread_ctx_ring(void);
void psx_thread_ctx_reset(void);
}
