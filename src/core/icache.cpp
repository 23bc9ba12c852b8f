// Instruction-cache timing.
//
// Notes (documented R3000 behaviour, simplified to cost only):
// - The cache holds 256 lines of 16 bytes; a line refill on a miss loads the
//   missed word and the rest of its line: 7, 6, 5 or 4 cycles for a fetch
//   at word 0..3, leaving only the words from the missed one to the end of
//   the line valid.
// - KSEG1 (0xA0000000 and up) is uncached: every fetch costs 4 cycles and
//   the tags are not touched.
// - The BIOS flushes the cache by isolating it (SR bit 16) and storing to
//   each line; with the tag-test mode (cache control bit 2) the stored value
//   chooses which words stay valid.
#include "core/icache.h"

#include <cstdlib>
#include <cstring>

#include "core/bus_links.h"

extern "C" {
uint32_t psx_icache_tags[1024];
int32_t psx_icache_switch = -1;
uint32_t psx_icache_gen;
}

namespace {

struct IcacheState {
  int32_t hot_switch;          // copy of the switch used on the hot path
  uint32_t shadow[1024];       // tags saved for a shadow run
  uint32_t live_saved[1024];   // live tags set aside during a shadow run
  int32_t shadow_state;        // 0 none, 1 saved, 2 shadow run active
};

IcacheState g = {-1, {}, {}, 0};

int32_t read_switch() {
  const char* v = std::getenv("PSX_ICACHE");
  return (v && v[0] == '0') ? 0 : 1;
}

int32_t cache_on() {
  if (g.hot_switch < 0) {
    psx_icache_switch = read_switch();
    g.hot_switch = psx_icache_switch;
  }
  return g.hot_switch;
}

void bus_isolated_store(uint32_t ctl, uint32_t address, uint32_t value) {
  psx_icache_isolated_store(ctl, address, value);
}

// Charges a fetch cost like the scheduler's add: scaled when the guest cycle
// scale is not 1.0, the pending batch folded in, events run when due.
void charge(uint32_t n) {
  if (psx_cycle_scale != 0x10000) {
    psx_cpu_add_cycles_scaled(n);
    return;
  }
  psx_cpu_commit_cycles(n);
}

}  // namespace

extern "C" {

void psx_icache_init(void) {
  psx_icache_switch = read_switch();
  g.hot_switch = psx_icache_switch;
  for (uint32_t& t : psx_icache_tags) t = 1;  // odd: no fetch address equals it
  psx_icache_gen++;
  g.shadow_state = 0;
  psx_bus_links.icache_isolated_store = bus_isolated_store;
}

int32_t psx_icache_enabled(void) { return cache_on(); }

void psx_icache_fetch(PsxCpuContext* ctx, uint32_t pc) {
  if (psx_dispatch_replay_mode && g.shadow_state != 2) return;
  if (!cache_on()) return;
  uint32_t& entry = psx_icache_tags[(pc >> 2) & 0x3FF];
  if (entry == pc) return;
  // A miss stalls the pipeline: a load still in flight hides nothing more.
  ctx->load_overlap[ctx->overlap_index] = 0;
  ctx->overlap_index = 0;
  if (pc > 0x9FFFFFFFu) {
    charge(4);
    return;
  }
  uint32_t base = pc & ~0xFu;
  uint32_t* line = &psx_icache_tags[(pc >> 2) & 0x3FC];
  uint32_t first = (pc >> 2) & 3;
  for (uint32_t w = 0; w < 4; w++) line[w] = base + 4 * w + (w >= first ? 0 : 2);
  psx_icache_gen++;
  charge(7 - first);
}

void psx_icache_fetch_hook(PsxCpuContext* ctx, uint32_t pc) { psx_icache_fetch(ctx, pc); }
void psx_icache_fetch_callback(PsxCpuContext* ctx, uint32_t pc) { psx_icache_fetch(ctx, pc); }

uint32_t psx_icache_isolated_store(uint32_t ctl, uint32_t a, uint32_t v) {
  uint32_t base = a & ~0xFu;
  if (psx_dispatch_replay_mode && g.shadow_state != 2) return base;
  if ((ctl & 7) == 0) return base;
  if ((ctl & 0x800) && cache_on()) {
    uint32_t valid = (ctl & 4) ? (v << (8 * (a & 3))) : 0;
    uint32_t* line = &psx_icache_tags[(a >> 2) & 0x3FC];
    for (uint32_t w = 0; w < 4; w++) line[w] = base + 4 * w + (((valid >> w) & 1) ? 0 : 2);
    psx_icache_gen++;
  }
  return base;
}

int32_t psx_icache_shadow_save(void) {
  if (g.shadow_state != 0) return 0;
  std::memcpy(g.shadow, psx_icache_tags, sizeof g.shadow);
  g.shadow_state = 1;
  return 1;
}

int32_t psx_icache_shadow_enter(void) {
  if (g.shadow_state != 1) return 0;
  std::memcpy(g.live_saved, psx_icache_tags, sizeof g.live_saved);
  std::memcpy(psx_icache_tags, g.shadow, sizeof g.shadow);
  psx_icache_gen++;
  g.shadow_state = 2;
  return 1;
}

void psx_icache_shadow_leave(void) {
  if (g.shadow_state != 2) return;
  std::memcpy(psx_icache_tags, g.live_saved, sizeof g.live_saved);
  psx_icache_gen++;
  g.shadow_state = 0;
}

void psx_icache_shadow_reset(void) {
  if (g.shadow_state == 2) std::memcpy(psx_icache_tags, g.live_saved, sizeof g.live_saved);
  psx_icache_gen++;
  g.shadow_state = 0;
}

void psx_icache_tags_replaced(void) { psx_icache_gen++; }

}  // extern "C"
