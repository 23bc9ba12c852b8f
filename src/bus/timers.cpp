// Root counters.
//
// Notes:
// - Counters tick on the CPU clock or an alternate one: timer 0 the dot
//   clock (taken as CPU / 5), timer 1 the horizontal blank (CPU / cycles per
//   line), timer 2 CPU / 8. Alternate clocks keep a remainder of CPU cycles
//   not yet turned into ticks.
// - Sync modes (mode bits 0..2) are stored but change nothing.
// - Mode bits: 3 reset at target, 4 IRQ at target, 5 IRQ at 0xFFFF wrap,
//   6 repeat, 7 toggle, 8..9 clock, 10 IRQ line (1 = idle), 11 target
//   reached, 12 wrap reached; 10..12 are read-only and 11..12 clear on read.
#include "bus/timers.h"

#include "core/irq.h"
#include "core/sched.h"
#include "diag/diag.h"

namespace {
constexpr uint32_t kBase = 0x1F801100u;
constexpr uint32_t kEnd = 0x1F80112Fu;

struct PsxTimer {
  uint16_t counter;
  uint32_t mode;
  uint16_t target;
  uint32_t latch;      // interrupt line state in toggle mode, 0 or 1
  uint32_t remainder;  // CPU cycles not yet turned into ticks
  uint64_t irq_count;
};

struct TimerState {
  PsxTimer t[3];
};
TimerState g_timers;

// 1 for the CPU clock, else the alternate clock's divisor.
uint32_t divisor(uint32_t i) {
  const uint32_t mode = g_timers.t[i].mode;
  if (i == 0) return (mode & 0x100u) ? 5u : 1u;
  if (i == 1) {
    if (!(mode & 0x100u)) return 1u;
    uint32_t line = psx_irq_vblank_cycles_per_line();
    return line ? line : 1u;
  }
  return (mode & 0x200u) ? 8u : 1u;
}

void fire(uint32_t i) {
  PsxTimer& t = g_timers.t[i];
  if (!(t.mode & 0x80u)) {
    t.mode &= ~0x400u;
    psx_irq_raise(4 + static_cast<int>(i), static_cast<int>(i));
    t.mode |= 0x400u;
  } else {
    t.latch ^= 1u;
    if (t.latch) {
      t.mode &= ~0x400u;
      psx_irq_raise(4 + static_cast<int>(i), static_cast<int>(i));
    } else {
      t.mode |= 0x400u;
    }
  }
  if (!(t.mode & 0x40u)) t.mode &= ~0x70u;  // one-shot: fires once until the mode is written again
}

inline uint32_t dist_target(const PsxTimer& t) {
  uint32_t d = (static_cast<uint32_t>(t.target) - t.counter) & 0xFFFFu;
  return d ? d : 0x10000u;
}
inline uint32_t dist_wrap(const PsxTimer& t) { return 0x10000u - t.counter; }

void count(uint32_t i, uint32_t ticks) {
  PsxTimer& t = g_timers.t[i];
  while (ticks > 0) {
    const uint32_t d = dist_target(t), w = dist_wrap(t);
    uint32_t step = ticks < d ? ticks : d;
    if (w < step) step = w;
    const uint32_t old = t.counter;
    t.counter = static_cast<uint16_t>(old + step);
    ticks -= step;
    if (step == d) {
      t.mode |= 0x800u;
      if (t.mode & 0x10u) {
        ++t.irq_count;
        fire(i);
        trace_event_push(10, 0x18 + static_cast<int>(i), t.counter);
      }
      if (t.mode & 0x08u) t.counter = 0;
    }
    if (old + step >= 0x10000u) {
      t.mode |= 0x1000u;
      if (t.mode & 0x20u) {
        ++t.irq_count;
        fire(i);
        trace_event_push(10, 0x18 + static_cast<int>(i), t.counter);
      }
    }
  }
}

uint32_t sched_query(uint32_t irq_mask) {
  return psx_timer_cycles_to_irq(irq_mask == 0xFFFFFFFFu ? 0x70u : irq_mask);
}
}  // namespace

extern "C" {
void psx_timer_reset(void) {
  for (PsxTimer& t : g_timers.t) {
    t.counter = 0;
    t.mode = 0;
    t.target = 0;
    t.latch = 0;
    t.remainder = 0;
    t.irq_count = 0;
  }
  psx_sched_register_device(PSX_SCHED_SLOT_TIMERS, sched_query, psx_timer_advance);
  // The counters move with time alone between register writes and loads
  // (both report it), so an answer holds until its cycle; a video standard
  // switch (timer 1's hblank clock) is reported by the VBlank pacing.
  psx_sched_set_device_cache(PSX_SCHED_SLOT_TIMERS, PSX_SCHED_CACHE_ALL);
}

uint32_t psx_timer_read_reg(uint32_t address) {
  if (address < kBase || address > kEnd) return 0;
  PsxTimer& t = g_timers.t[(address - kBase) >> 4];
  switch (address & 0xFu) {
    case 0:
      return t.counter;
    case 4: {
      const uint32_t m = t.mode;
      t.mode &= ~0x1800u;
      return m;
    }
    case 8:
      return t.target;
    default:
      return 0;
  }
}

void psx_timer_write_reg(uint32_t address, uint32_t value) {
  if (address < kBase || address > kEnd) return;
  const uint32_t i = (address - kBase) >> 4;
  PsxTimer& t = g_timers.t[i];
  psx_sched_device_changed(PSX_SCHED_SLOT_TIMERS);
  switch (address & 0xFu) {
    case 0:
      t.counter = static_cast<uint16_t>(value);
      break;
    case 4:
      t.mode = (value & 0x3FFu) | 0x400u;
      t.counter = 0;
      t.latch = 0;
      t.remainder = 0;
      trace_event_push(9, 0x18 + static_cast<int>(i), t.target);
      break;
    case 8:
      t.target = static_cast<uint16_t>(value);
      break;
    default:
      break;
  }
}

void psx_timer_advance(uint32_t n) {
  if (n == 0) return;
  // Timers 0 and 2 have fixed alternate dividers; only timer 1's hblank
  // clock asks the video timing.
  auto step = [n](uint32_t i, uint32_t div) {
    PsxTimer& t = g_timers.t[i];
    uint32_t ticks = n;
    if (div != 1) {
      const uint32_t r32 = t.remainder + n;
      if (r32 >= n) {  // no carry: the 32-bit sum is exact
        ticks = r32 / div;
        t.remainder = r32 % div;
      } else {
        const uint64_t r = static_cast<uint64_t>(t.remainder) + n;
        ticks = static_cast<uint32_t>(r / div);
        t.remainder = static_cast<uint32_t>(r % div);
      }
      if (ticks == 0) return;
    }
    // Short of both the target and the wrap: only the count moves.
    if (ticks < dist_target(t) && ticks < dist_wrap(t)) {
      t.counter = static_cast<uint16_t>(t.counter + ticks);
      return;
    }
    count(i, ticks);
  };
  step(0, (g_timers.t[0].mode & 0x100u) ? 5u : 1u);
  step(1, (g_timers.t[1].mode & 0x100u) ? divisor(1) : 1u);
  step(2, (g_timers.t[2].mode & 0x200u) ? 8u : 1u);
}

uint32_t psx_timer_cycles_to_irq(uint32_t mask) {
  // Timers whose interrupt is both asked for and armed (target or wrap);
  // counters that only count have no event.
  const uint32_t armed = ((g_timers.t[0].mode & 0x30u) ? 1u : 0u) | ((g_timers.t[1].mode & 0x30u) ? 2u : 0u) |
                         ((g_timers.t[2].mode & 0x30u) ? 4u : 0u);
  const uint32_t live = armed & (mask >> 4);
  if (live == 0) return 0xFFFFFFFFu;
  uint32_t best = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < 3; ++i) {
    if (!(live & (1u << i))) continue;
    const PsxTimer& t = g_timers.t[i];
    const uint32_t mode = t.mode;
    // Wrap interrupt only, reset at the target: the count can fall back at
    // the target with no event, so this answer does not follow time.
    if ((mode & 0x38u) == 0x28u) psx_sched_device_changed(PSX_SCHED_SLOT_TIMERS);
    const uint32_t d = dist_target(t), w = dist_wrap(t);
    uint32_t k;
    if ((mode & 0x30u) == 0x30u)
      k = d < w ? d : w;
    else
      k = (mode & 0x10u) ? d : w;
    const uint32_t div = i == 0 ? ((mode & 0x100u) ? 5u : 1u) : i == 2 ? ((mode & 0x200u) ? 8u : 1u) : divisor(1);
    const uint64_t cycles = static_cast<uint64_t>(k) * div;
    const uint64_t c = cycles > t.remainder ? cycles - t.remainder : 0;
    const uint32_t c32 = c > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<uint32_t>(c);
    if (c32 < best) best = c32;
  }
  return best;
}

void psx_timer_get(uint32_t i, uint16_t* counter, uint16_t* target, uint32_t* mode, uint64_t* irq_count) {
  if (i > 2) return;
  const PsxTimer& t = g_timers.t[i];
  if (counter) *counter = t.counter;
  if (target) *target = t.target;
  if (mode) *mode = t.mode;
  if (irq_count) *irq_count = t.irq_count;
}

void psx_timer_state_save(uint16_t counters[3], uint32_t modes[3], uint16_t targets[3], uint32_t latches[3],
                          uint32_t remainders[3]) {
  for (uint32_t i = 0; i < 3; ++i) {
    const PsxTimer& t = g_timers.t[i];
    counters[i] = t.counter;
    modes[i] = t.mode;
    targets[i] = t.target;
    latches[i] = t.latch;
    remainders[i] = t.remainder;
  }
}

int psx_timer_state_load(const uint16_t counters[3], const uint32_t modes[3], const uint16_t targets[3],
                         const uint32_t latches[3], const uint32_t remainders[3]) {
  for (uint32_t i = 0; i < 3; ++i)
    if (latches[i] > 1u || modes[i] > 0x1FFFu) return 0;
  psx_sched_device_changed(PSX_SCHED_SLOT_TIMERS);
  for (uint32_t i = 0; i < 3; ++i) {
    PsxTimer& t = g_timers.t[i];
    t.counter = counters[i];
    t.mode = modes[i];
    t.target = targets[i];
    t.latch = latches[i];
    t.remainder = remainders[i];
  }
  return 1;
}
}
