// Draw-distance clamp sites: guest instructions whose source register is
// limited to a maximum before the instruction runs, so that a game's
// distance test keeps more geometry. Start-up fills the table from the
// game's configuration; the interpreter looks each pc up before it executes.
#pragma once
#include <cstdint>

extern "C" {
#define PSX_DRAWDIST_MAX_SITES 256

struct PsxDrawDistSite {
  uint32_t address;   // physical (top three bits cleared)
  uint32_t expected;  // instruction word the site must still hold
  uint32_t reg;       // 1..31
  int32_t max;        // the register is limited to this signed value
};

// Copies up to 256 sites (more: a message, the first 256 kept), sorted by
// address; returns the stored count.
uint32_t psx_interp_drawdist_set_sites(const PsxDrawDistSite* list, int32_t count);
void psx_interp_drawdist_enable(int32_t flag);
int32_t psx_interp_drawdist_enabled(void);
uint32_t psx_interp_drawdist_count(void);
// Nonzero when the switch is on and sites are stored (the interpreter's fast test).
extern int32_t psx_interp_drawdist_active;
// Moves on whenever the sites or the switch change (code decoded with the
// old table is decoded again).
extern uint32_t psx_interp_drawdist_generation;
// 1 while the clamp is on and a site is stored at pc's physical address,
// whatever word it expects.
int32_t psx_interp_drawdist_site_at(uint32_t pc);
// The site at pc whose expected word equals word, or null.
const PsxDrawDistSite* psx_interp_drawdist_find(uint32_t pc, uint32_t word);
// Limits the site's register in gpr (signed compare) when a site matches;
// 1 when a register was lowered. The interpreter calls this before it runs
// the instruction at pc.
int32_t psx_interp_drawdist_apply(uint32_t* gpr, uint32_t pc, uint32_t word);
// First of pc's physical, KSEG0 and KSEG1 addresses that pred accepts, else 0.
uint32_t psx_interp_drawdist_alias(uint32_t pc, int32_t (*pred)(uint32_t address));
}
