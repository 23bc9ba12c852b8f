// Root counter register file: counter, mode and target of counters 0..2,
// stored and read back. Counting, targets and interrupts are not modelled
// here yet.
#include "bus/timers.h"

namespace {
struct TimerState {
  uint32_t regs[12];  // counter n: [n*4 + 0] value, [n*4 + 1] mode, [n*4 + 2] target
};
TimerState g_timers;
}  // namespace

extern "C" {
void psx_timer_reset(void) {
  for (uint32_t& r : g_timers.regs) r = 0;
}

uint32_t psx_timer_read_reg(uint32_t address) {
  if (address < 0x1F801100u || address > 0x1F80112Fu) return 0;
  return g_timers.regs[(address - 0x1F801100u) >> 2];
}

void psx_timer_write_reg(uint32_t address, uint32_t value) {
  if (address < 0x1F801100u || address > 0x1F80112Fu) return;
  g_timers.regs[(address - 0x1F801100u) >> 2] = value & 0xFFFFu;  // 16-bit registers
}
}
