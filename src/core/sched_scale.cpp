// Guest cycle scale: instructions charge 1/N of their cycles while devices
// keep real time. Two gates can hold the scale at 1: RAM predicates that
// must all hold in guest memory, and a gate that a mod opens and closes.
#include <cstdio>
#include <cstdlib>

#include "core/core_mod_links.h"
#include "core/sched.h"

extern "C" {
uint32_t psx_cycle_scale = 0x10000;
uint16_t psx_cycle_scale_rem = 0;
}

namespace {

struct RamGate {
  uint32_t address, size, mask, expected;
};

struct ScaleState {
  uint32_t configured = 1;
  uint32_t effective = 1;
  int32_t mod_gate_armed = 0;
  int32_t mod_gate_open = 0;
  PsxSchedRamReader reader = nullptr;
  uint32_t gate_count = 0;
  int32_t gate_matching = 0;
  RamGate gates[8] = {};
};

ScaleState g_scale;

uint32_t scale_value(uint32_t effective) {
  if (effective < 2) return 0x10000;
  uint32_t e = effective < 64 ? effective : 64;
  return (0x10000 + e / 2) / e;
}

void apply_rule() {
  uint32_t eff;
  if (g_scale.mod_gate_armed && !g_scale.mod_gate_open)
    eff = 1;
  else if (g_scale.gate_count > 0 && !g_scale.gate_matching)
    eff = 1;
  else
    eff = g_scale.configured;
  if (eff != g_scale.effective) {
    g_scale.effective = eff;
    psx_cycle_scale = scale_value(eff);
    psx_cycle_scale_rem = 0;
  }
}

}  // namespace

extern "C" {

void psx_sched_scale_reset(void) {
  g_scale = ScaleState{};
  psx_cycle_scale = 0x10000;
  psx_cycle_scale_rem = 0;
}

void psx_sched_set_guest_cycle_scale(uint32_t n) {
  if (n == 0) n = 1;
  if (n > 64) n = 64;
  g_scale.configured = n;
  apply_rule();
}

uint32_t psx_sched_guest_cycle_scale(void) { return g_scale.configured; }
uint32_t psx_sched_effective_scale(void) { return g_scale.effective; }

void psx_sched_log_guest_cycle_scale(void) {
  if (g_scale.configured == 1) return;
  std::fprintf(stderr,
               "[timing] guest_cycle_scale %u%s%s (instructions charge 1/%u of their guest cycles; "
               "VBlank/timers/CD/SPU/DMA unchanged)\n",
               g_scale.configured, g_scale.gate_count ? ", RAM gate" : "",
               g_scale.mod_gate_armed ? ", mod gate" : "", g_scale.configured);
}

void psx_sched_set_mod_gate_armed(int32_t flag) {
  g_scale.mod_gate_armed = flag ? 1 : 0;
  apply_rule();
}

uint32_t psx_sched_set_mod_gate_open(int32_t flag) {
  g_scale.mod_gate_open = flag ? 1 : 0;
  apply_rule();
  return g_scale.effective;
}

uint32_t psx_sched_mod_set_gate_open(int32_t flag) {
  if (psx_core_mod_links.own_view_only()) return g_scale.effective;
  return psx_sched_set_mod_gate_open(flag);
}

void psx_sched_set_ram_gate_reader(PsxSchedRamReader reader) { g_scale.reader = reader; }

int32_t psx_sched_add_ram_gate(uint32_t address, uint32_t size, uint32_t mask, uint32_t value) {
  if (g_scale.gate_count >= 8) return 0;
  if (size != 1 && size != 2 && size != 4) return 0;
  uint32_t phys = address & 0x1FFFFFFFu;
  if ((phys & (size - 1)) != 0 || (phys & 0x1F800000u) != 0) return 0;
  if (size == 1) mask &= 0xFFu;
  if (size == 2) mask &= 0xFFFFu;
  g_scale.gates[g_scale.gate_count++] = RamGate{phys, size, mask, mask & value};
  g_scale.gate_matching = 0;
  g_scale.effective = 1;
  psx_cycle_scale = 0x10000;
  psx_cycle_scale_rem = 0;
  return 1;
}

void psx_sched_clear_ram_gates(void) {
  g_scale.gate_count = 0;
  g_scale.gate_matching = 0;
  apply_rule();
}

void psx_sched_ram_gate_check(void) {
  if (g_scale.gate_count == 0 || !g_scale.reader) return;
  int32_t match = 1;
  for (uint32_t i = 0; i < g_scale.gate_count; ++i) {
    const RamGate& g = g_scale.gates[i];
    if ((g_scale.reader(g.address, g.size) & g.mask) != g.expected) {
      match = 0;
      break;
    }
  }
  if (match != g_scale.gate_matching) {
    g_scale.gate_matching = match;
    apply_rule();
  }
}

void psx_sched_scale_save(PsxSchedScaleRecord* record) {
  record->scale_rem = psx_cycle_scale_rem;
  record->mod_gate_open = static_cast<uint32_t>(g_scale.mod_gate_open);
  record->ram_gate_matching = static_cast<uint32_t>(g_scale.gate_matching);
}

uint32_t psx_sched_scale_restore(const PsxSchedScaleRecord* record) {
  g_scale.mod_gate_open = record->mod_gate_open ? 1 : 0;
  g_scale.gate_matching = record->ram_gate_matching ? 1 : 0;
  apply_rule();
  psx_cycle_scale_rem = psx_cycle_scale != 0x10000 ? static_cast<uint16_t>(record->scale_rem) : 0;
  return g_scale.effective;
}

}  // extern "C"

extern "C" uint32_t psx_sched_cycle_scale_from_env(uint32_t configured) {
  const char* v = std::getenv("PSX_GUEST_CYCLE_SCALE");
  if (!v || !*v) return configured;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (end == v || n <= 0) return configured;
  return static_cast<uint32_t>(n > 0xFFFFFFFFL ? 0xFFFFFFFFL : n);
}
