// Draw-distance clamp site table: at most 256 entries sorted by physical
// address for a binary search by pc.
#include "core/draw_clamp.h"

#include <algorithm>
#include <cstdio>

namespace {

// Lowers a guest register to a configured maximum just before a chosen instruction runs.
// psx_interp_drawdist_set_sites fills and sorts the table, update_active derives the quick on/off
// word and moves the generation on, and psx_interp_drawdist_apply finds the site for a pc and
// clamps its register. Sites are keyed by physical address, so a pc in any segment finds the same
// one, and the search relies on the table staying sorted.
struct DrawClamp {
  PsxDrawDistSite sites[PSX_DRAWDIST_MAX_SITES];
  uint32_t count;
  int32_t enabled;
};

DrawClamp g_clamp;

void update_active() {
  psx_interp_drawdist_active = (g_clamp.enabled && g_clamp.count > 0) ? 1 : 0;
  psx_interp_drawdist_generation++;
}

const PsxDrawDistSite* first_at(uint32_t phys) {
  const PsxDrawDistSite* begin = g_clamp.sites;
  const PsxDrawDistSite* end = begin + g_clamp.count;
  // Lands on the first of several entries at one address, so the one given first is used.
  const PsxDrawDistSite* it = std::lower_bound(
      begin, end, phys, [](const PsxDrawDistSite& s, uint32_t a) { return s.address < a; });
  return it != end && it->address == phys ? it : nullptr;
}

}  // namespace

extern "C" {

int32_t psx_interp_drawdist_active = 0;
uint32_t psx_interp_drawdist_generation = 0;

uint32_t psx_interp_drawdist_set_sites(const PsxDrawDistSite* list, int32_t count) {
  // A null or empty list therefore leaves an empty table and turns the clamp off.
  g_clamp.count = 0;
  if (list && count > 0) {
    int32_t keep = count;
    if (count > PSX_DRAWDIST_MAX_SITES) {
      std::fprintf(stderr, "tarnwheel: [[draw_distance.clamp]] lists %d sites; keeping the first %d\n", count,
                   PSX_DRAWDIST_MAX_SITES);
      keep = PSX_DRAWDIST_MAX_SITES;
    }
    for (int32_t i = 0; i < keep; ++i) {
      PsxDrawDistSite s = list[i];
      s.address &= 0x1FFFFFFFu;
      g_clamp.sites[i] = s;
    }
    g_clamp.count = static_cast<uint32_t>(keep);
    // Stable, so that entries at one address keep their given order.
    std::stable_sort(g_clamp.sites, g_clamp.sites + keep,
                     [](const PsxDrawDistSite& a, const PsxDrawDistSite& b) { return a.address < b.address; });
  }
  update_active();
  return g_clamp.count;
}

void psx_interp_drawdist_enable(int32_t flag) {
  // An unchanged switch must not move the generation, which would force decoded code to be decoded
  // again.
  if (g_clamp.enabled == (flag ? 1 : 0)) return;
  g_clamp.enabled = flag ? 1 : 0;
  update_active();
}

int32_t psx_interp_drawdist_enabled(void) { return g_clamp.enabled; }
uint32_t psx_interp_drawdist_count(void) { return g_clamp.count; }

const PsxDrawDistSite* psx_interp_drawdist_find(uint32_t pc, uint32_t word) {
  const PsxDrawDistSite* s = first_at(pc & 0x1FFFFFFFu);
  return s && s->expected == word ? s : nullptr;
}

int32_t psx_interp_drawdist_site_at(uint32_t pc) {
  return psx_interp_drawdist_active && first_at(pc & 0x1FFFFFFFu) ? 1 : 0;
}

int32_t psx_interp_drawdist_apply(uint32_t* gpr, uint32_t pc, uint32_t word) {
  if (!psx_interp_drawdist_active || !gpr) return 0;
  const PsxDrawDistSite* s = psx_interp_drawdist_find(pc, word);
  // Register 0 is fixed at zero on this CPU, and a number above 31 would index past gpr.
  if (!s || s->reg == 0 || s->reg > 31) return 0;
  // With max 100, a value of 101 becomes 100, while 0xFFFFFFF0 is -16 and stays.
  if (static_cast<int32_t>(gpr[s->reg]) <= s->max) return 0;
  gpr[s->reg] = static_cast<uint32_t>(s->max);
  return 1;
}

uint32_t psx_interp_drawdist_alias(uint32_t pc, int32_t (*pred)(uint32_t address)) {
  if (!pred) return 0;
  const uint32_t phys = pc & 0x1FFFFFFFu;
  if (pc > 0x1FFFFFFFu && pred(phys)) return phys;
  if (pred(phys | 0x80000000u)) return phys | 0x80000000u;
  if (pred(phys | 0xA0000000u)) return phys | 0xA0000000u;
  return 0;
}

}  // extern "C"
