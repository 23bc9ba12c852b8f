// BIOS call hooks: the entry hook of the BIOS dispatch loop that logs every
// call through the kernel's A0h, B0h and C0h vectors, carries out the event
// control block functions of the B0h table natively (HLE kernel calls),
// skips the shell's intro once (boot skip), and sends the kernel's character
// output (A0h:3Ch, B0h:3Dh) to the guest TTY.
#pragma once
#include <cstdint>

#include "core/core_mod_links.h"
#include "psx_runtime.h"

extern "C" {
// One logged kernel call (72 bytes).
struct PsxHleCallRecord {
  uint64_t seq;
  uint64_t cycle;       // psx_sched_now when first logged
  uint64_t cycle_last;  // psx_sched_now at the last repeat
  uint32_t vec;         // 0xA0, 0xB0, 0xC0, or the shell anchor for a boot skip
  uint32_t fn;          // function number (t1)
  uint32_t a0, a1, a2, a3;
  uint32_t ra;
  uint32_t v0;      // result set by the hook (0 when not handled)
  uint32_t repeat;  // identical consecutive calls merged into this record
  uint32_t tcb;     // current thread control block, 0 when none
  uint8_t route;    // 0 run by the BIOS, 1 handled here, 2 boot skip
  uint8_t exc;      // 1 when logged inside the guest's exception handler
  uint8_t pad[6];
};
static_assert(sizeof(PsxHleCallRecord) == 72, "call record layout");

enum { PSX_HLE_ROUTE_BIOS = 0, PSX_HLE_ROUTE_HLE = 1, PSX_HLE_ROUTE_BOOT_SKIP = 2 };

// in: HLE calls requested, keep intro, boot skip requested, DeliverEvent
// anchor present, shell anchor present, boot skip permitted. out: HLE calls
// on, boot skip on, HLE calls unavailable, boot skip unavailable.
void psx_bios_hle_resolve_options(int32_t out[4], const int32_t in[6]);
// A start-up switch of the HLE options (PSX_BIOS_HLE, PSX_BIOS_HLE_KEEP_INTRO):
// unset gives current; set, it is on unless its first character is "0" or
// the text is empty.
int32_t psx_bios_hle_env_flag(const char* name, int32_t current);
// Applies the options against the active descriptor's anchors and installs
// the entry hook. The hook stays installed with both off: it still logs the
// calls and carries the character output.
void psx_bios_hle_configure(int32_t hle_calls, int32_t boot_skip);
// The entry hook: 1 = the call is finished and the loop continues at ra.
int psx_bios_hle_call_hook(PsxCpuContext* ctx, uint32_t phys_pc);
const char* psx_bios_mode_name(void);
int32_t psx_bios_boot_skip_enabled(void);
int32_t psx_bios_boot_skip_pending(void);
int32_t psx_bios_hle_calls_enabled(void);
uint64_t psx_bios_hle_log_count(void);
// The record for seq while it is still in the ring; 0 otherwise.
int32_t psx_bios_hle_log_get(uint64_t seq, PsxHleCallRecord* out);

// Control transfers the BIOS dispatch loop must see even while the
// interpreter runs straight through code: the call vectors while the entry
// hook is installed, the shell anchor while a boot skip is pending, and the
// game's entry point while it is watched. psx_bios_stop_armed is 0 when none
// applies, so the interpreter tests one word per transfer.
extern int32_t psx_bios_stop_armed;
extern int32_t psx_bios_stop_vectors;   // 1: stop at the call vectors
extern uint32_t psx_bios_stop_pcs[2];   // physical pcs; 0xFFFFFFFF = none
// Recomputes the stop set (after the hook, a boot skip or the entry watch
// changed).
void psx_bios_stop_refresh(void);
}

// Also stops at the targets of mod call hooks, so that the dispatcher runs
// them (callers test psx_bios_stop_armed | mod_call_hooks_present first).
inline int32_t psx_bios_stop_wanted(uint32_t pc) {
  const uint32_t phys = pc & 0x1FFFFFFFu;
  if (phys == psx_bios_stop_pcs[0] || phys == psx_bios_stop_pcs[1]) return 1;
  if (mod_call_hooks_present != 0 && psx_core_mod_links.call_wanted(pc)) return 1;
  return psx_bios_stop_vectors && (phys == 0xA0u || phys == 0xB0u || phys == 0xC0u) ? 1 : 0;
}
