// Instruction-cache timing model of the R3000's 4 KiB I-cache: 256 lines of
// four words. Only the cost of fetches is modelled (hits free, refills 4..7
// cycles, uncached fetches 4 cycles); the fetched words always come from
// memory.
#pragma once
#include <cstdint>

#include "psx_runtime.h"

extern "C" {
// Tag entry of word w of line l: exactly the word's guest address when
// valid; with bit 1 set (address + 2) when invalid. A fetch of address a
// hits when psx_icache_tags[(a >> 2) & 0x3FF] == a. Read by the interpreter
// on every instruction.
extern uint32_t psx_icache_tags[1024];
// Cached PSX_ICACHE switch; -1 until read.
extern int32_t psx_icache_switch;
// Moves on with every change of the tags, and of the interpreter's filter of
// words it found executed: what the fast path found of a word's fetch holds
// while it stays.
extern uint32_t psx_icache_gen;
// The tags were replaced wholesale (a state load).
void psx_icache_tags_replaced(void);

void psx_icache_init(void);
int32_t psx_icache_enabled(void);
void psx_icache_fetch(PsxCpuContext* ctx, uint32_t pc);
void psx_icache_fetch_callback(PsxCpuContext* ctx, uint32_t pc);
// A store while SR bit 16 (isolate cache) is set; returns the line base.
uint32_t psx_icache_isolated_store(uint32_t cache_control, uint32_t address, uint32_t value);

// Shadow runs (overlay tier): save the tags, run on the saved copy, put the
// live tags back. Each refuses in the wrong state.
int32_t psx_icache_shadow_save(void);
int32_t psx_icache_shadow_enter(void);
void psx_icache_shadow_leave(void);
void psx_icache_shadow_reset(void);
}
