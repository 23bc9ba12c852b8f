// Root counters.
//
// Notes:
// - Counters tick on the CPU clock or an alternate one: timer 0 the dot
//   clock (the video clock, CPU x 11/7, over the display mode's clocks per
//   dot), timer 1 the start of each horizontal blank, timer 2 CPU / 8. The
//   dot clock and CPU / 8 keep a remainder of clock parts not yet turned
//   into ticks. Timer 1's remainder is the position in the current line
//   instead, which moves with every step whatever the clock and is never
//   reset: it places the horizontal blank for timer 1's clock and timer 0's
//   sync.
// - A line is the video standard's cycles per line; its last kHblankCycles
//   are the horizontal blank (853 of the 3413 video clocks of a line). The
//   vertical blank is the first kVblankLines lines after the VBlank
//   interrupt (the frame accumulator's position).
// - Sync modes (mode bit 0 on, bits 1..2): timer 0 against the horizontal
//   blank, timer 1 against the vertical blank: 0 pauses inside the blank,
//   1 resets the counter at each blank start, 2 counts only inside the
//   blank, from 0 at its start, and reads 0 outside it (timer 0: the
//   counter falls back to 0 at the blank's end), 3 pauses until the first
//   blank start and then runs free. Timer 2: 0 and 3 stop the counter, 1
//   and 2 run free.
// - Mode bits: 3 reset at target, 4 IRQ at target, 5 IRQ at 0xFFFF wrap,
//   6 repeat, 7 toggle, 8..9 clock, 10 IRQ line (1 = idle), 11 target
//   reached, 12 wrap reached; 10..12 are read-only and 11..12 clear on read.
//   A one-shot counter keeps its mode bits after its interrupt and fires no
//   more until the mode is written again.
// - On the CPU clock the counter holds its value for one cycle more after a
//   mode write (0), a counter write (the written value) and a reset at the
//   target (0): with a reset at target T it shows 0 for two cycles and 1..T
//   for one each, a period of T + 2. On an alternate clock the reset comes
//   within the tick that reaches the target (a period of T ticks), and no
//   write holds. A wrap at 0xFFFF has no hold.
// - The latch word of the state arrays carries the hidden flags: bit 0 the
//   toggle line, bit 1 one-shot spent, bit 2 target shown (the reset comes
//   at the next tick), bit 3 the hold, bit 4 sync mode 3 released.
#include "bus/timers.h"

#include "bus/bus_devices.h"
#include "core/irq.h"
#include "core/sched.h"
#include "diag/diag.h"

namespace {
constexpr uint32_t kBase = 0x1F801100u;
constexpr uint32_t kEnd = 0x1F80112Fu;

constexpr uint32_t kLatchLine = 1u, kLatchSpent = 2u, kLatchShown = 4u, kLatchHold = 8u, kLatchFree = 16u;
constexpr uint32_t kLatchAll = 31u;

// Horizontal blank of a line in CPU cycles (853 / 3413 of the line), and
// the lines of the vertical blank (263 - 240 NTSC; PAL's 314 - 288 = 26
// is close enough for the sync modes).
constexpr uint32_t kHblankNum = 853, kHblankDen = 3413;
constexpr uint32_t kVblankLines = 23;

struct PsxTimer {
  uint16_t counter;
  uint32_t mode;
  uint16_t target;
  uint32_t latch;      // kLatch* flags
  uint32_t remainder;  // clock parts not yet turned into ticks (timer 1: line position)
  uint64_t irq_count;
};

struct TimerState {
  PsxTimer t[3];
  uint32_t last_frame_pos;  // timer 1's vertical sync: the previous step's frame position
};
TimerState g_timers;

uint32_t line_cycles() {
  const uint32_t line = psx_irq_vblank_cycles_per_line();
  return line ? line : 1u;
}
uint32_t hblank_cycles(uint32_t line) { return static_cast<uint32_t>(uint64_t(line) * kHblankNum / kHblankDen); }

uint32_t dot_divider() {
  const uint32_t d = psx_bus_devices.gpu.dot_clock_divider ? psx_bus_devices.gpu.dot_clock_divider() : 0u;
  return d ? d : 8u;
}

// Clock of timer i: a tick every den / num cycles, with a remainder in
// parts of 1 / num cycle; den 0 means the horizontal blank.
struct Rate {
  uint32_t num, den;
};
Rate rate(uint32_t i) {
  const uint32_t mode = g_timers.t[i].mode;
  if (i == 0) return (mode & 0x100u) ? Rate{11u, 7u * dot_divider()} : Rate{1u, 1u};
  if (i == 1) return (mode & 0x100u) ? Rate{1u, 0u} : Rate{1u, 1u};
  return (mode & 0x200u) ? Rate{1u, 8u} : Rate{1u, 1u};
}

// The line position at the start of a step, as a cycle base for the
// position arithmetic below (a position is the base's value modulo a line).
uint64_t line_pos() {
  const uint32_t pos = g_timers.t[1].remainder, line = line_cycles();
  return pos < line ? pos : pos % line;
}

// Horizontal blank starts in the cycles [start, start + n).
uint64_t hblank_starts(uint64_t start, uint64_t n) {
  const uint64_t line = line_cycles();
  const uint64_t off = line - hblank_cycles(static_cast<uint32_t>(line));
  // Starts at the cycles off + k * line: those below c.
  auto below = [&](uint64_t c) { return c > off ? (c - off + line - 1) / line : 0; };
  return below(start + n) - below(start);
}

// Ticks of timer i's clock over the cycles [start, start + n). The
// remainder moves on past them, but for a read ahead of the step (kAhead),
// which leaves it as it is.
template <bool kAhead = false>
uint64_t clock_ticks(uint32_t i, uint64_t start, uint64_t n) {
  PsxTimer& t = g_timers.t[i];
  const Rate r = rate(i);
  if (r.den == 0) return hblank_starts(start, n);
  if (r.den == 1) return n;
  const uint64_t acc = t.remainder + n * r.num;
  if (!kAhead) t.remainder = static_cast<uint32_t>(acc % r.den);
  return acc / r.den;
}

void fire(uint32_t i) {
  PsxTimer& t = g_timers.t[i];
  if (!(t.mode & 0x40u)) {
    if (t.latch & kLatchSpent) return;
    t.latch |= kLatchSpent;
  }
  ++t.irq_count;
  trace_event_push(10, 0x18 + static_cast<int>(i), t.counter);
  if (!(t.mode & 0x80u)) {
    psx_irq_raise(4 + static_cast<int>(i), static_cast<int>(i));
    t.mode |= 0x400u;
  } else {
    t.latch ^= kLatchLine;
    if (t.latch & kLatchLine) {
      t.mode &= ~0x400u;
      psx_irq_raise(4 + static_cast<int>(i), static_cast<int>(i));
    } else {
      t.mode |= 0x400u;
    }
  }
}

inline uint32_t dist_target(const PsxTimer& t) {
  uint32_t d = (static_cast<uint32_t>(t.target) - t.counter) & 0xFFFFu;
  return d ? d : 0x10000u;
}
inline uint32_t dist_wrap(const PsxTimer& t) { return 0x10000u - t.counter; }

bool cpu_clock(uint32_t i) { return rate(i).den == 1; }

void count(uint32_t i, uint64_t ticks) {
  PsxTimer& t = g_timers.t[i];
  while (ticks > 0) {
    if (t.latch & kLatchHold) {
      t.latch &= ~kLatchHold;
      --ticks;
      continue;
    }
    if (t.latch & kLatchShown) {
      // The tick after the target: back to 0, held for one tick more.
      t.latch &= ~kLatchShown;
      t.counter = 0;
      t.latch |= kLatchHold;
      --ticks;
      continue;
    }
    const uint32_t d = dist_target(t), w = dist_wrap(t);
    uint32_t step = ticks < d ? static_cast<uint32_t>(ticks) : d;
    if (w < step) step = w;
    const uint32_t old = t.counter;
    t.counter = static_cast<uint16_t>(old + step);
    ticks -= step;
    if (step == d) {
      t.mode |= 0x800u;
      if (t.mode & 0x10u) fire(i);
      // On the CPU clock the target shows for a tick; an alternate clock
      // falls back to 0 within the tick that reaches it.
      if (t.mode & 0x08u) {
        if (cpu_clock(i))
          t.latch |= kLatchShown;
        else
          t.counter = 0;
      }
    }
    if (old + step >= 0x10000u) {
      t.mode |= 0x1000u;
      if (t.mode & 0x20u) fire(i);
    }
  }
}

// Ticks from now to the next target or wrap event, or 0 when neither is
// armed; a hold and a pending reset come first.
uint64_t ticks_to_irq(const PsxTimer& t) {
  const uint32_t mode = t.mode;
  if (!(mode & 0x30u)) return 0;
  if (!(mode & 0x40u) && (t.latch & kLatchSpent)) return 0;
  uint64_t lead = (t.latch & kLatchHold) ? 1u : 0u;
  uint32_t d, w;
  if (t.latch & kLatchShown) {
    lead += 2;  // the reset tick and its hold
    d = t.target ? t.target : 0x10000u;
    w = 0x10000u;
  } else {
    d = dist_target(t);
    w = dist_wrap(t);
  }
  uint64_t k;
  if ((mode & 0x30u) == 0x30u)
    k = d < w ? d : w;
  else
    k = (mode & 0x10u) ? d : w;
  return lead + k;
}

// Cycles from the line position `now` until timer i's clock has ticked k
// times.
uint64_t cycles_for_ticks(uint32_t i, uint64_t now, uint64_t k) {
  const PsxTimer& t = g_timers.t[i];
  const Rate r = rate(i);
  if (r.den == 1) return k;
  if (r.den == 0) {
    const uint64_t line = line_cycles();
    const uint64_t off = line - hblank_cycles(static_cast<uint32_t>(line));
    const uint64_t pos = now % line;
    const uint64_t first = pos <= off ? off - pos : line - pos + off;
    return first + (k - 1) * line + 1;
  }
  const uint64_t need = k * r.den;
  return need > t.remainder ? (need - t.remainder + r.num - 1) / r.num : 0;
}

bool sync_on(uint32_t i) { return (g_timers.t[i].mode & 1u) != 0; }

// A sync reset: the count restarts at 0 with no hold or pending reset.
void sync_reset(PsxTimer& t) {
  t.counter = 0;
  t.latch &= ~(kLatchShown | kLatchHold);
}

// Whether sync mode sm lets the counter count, inside or outside the blank.
bool sync_counts(uint32_t sm, bool in_blank, const PsxTimer& t) {
  return sm == 0 ? !in_blank : sm == 1 ? true : sm == 2 ? in_blank : (t.latch & kLatchFree) != 0;
}

// Timer 0 with its sync mode over [start, start + n): split at the
// horizontal blank's edges.
void step_hsync(uint64_t start, uint64_t n) {
  PsxTimer& t = g_timers.t[0];
  const uint32_t sm = (t.mode >> 1) & 3u;
  const uint64_t line = line_cycles();
  const uint64_t off = line - hblank_cycles(static_cast<uint32_t>(line));
  uint64_t c = start;
  const uint64_t end = start + n;
  while (c < end) {
    const uint64_t pos = c % line;
    const bool in_blank = pos >= off;
    if (in_blank && pos == off) {  // a blank starts here
      if (sm == 1 || sm == 2) sync_reset(t);
      if (sm == 3) t.latch |= kLatchFree;
    }
    if (pos == 0 && sm == 2) sync_reset(t);  // a blank ends here: mode 2 reads 0 outside it
    const uint64_t edge = c - pos + (in_blank ? line : off);
    const uint64_t seg = (edge < end ? edge : end) - c;
    if (sync_counts(sm, in_blank, t)) count(0, clock_ticks(0, c, seg));
    c += seg;
  }
}

// Timer 1 with its sync mode over one step: the frame position comes from
// the VBlank accumulator (the scheduler ends a step where a frame ends).
void step_vsync(uint64_t start, uint64_t n) {
  PsxTimer& t = g_timers.t[1];
  const uint32_t sm = (t.mode >> 1) & 3u;
  const uint32_t period = psx_irq_vblank_frame_period();
  uint32_t pos = psx_irq_vblank_accum_get();
  if (period && pos >= period) pos -= period;
  const bool frame_began = pos < g_timers.last_frame_pos;
  if (frame_began && (sm == 1 || sm == 2)) sync_reset(t);
  if (frame_began && sm == 3) t.latch |= kLatchFree;
  const uint64_t vlen = uint64_t(kVblankLines) * line_cycles();
  uint64_t c = 0;
  while (c < n) {
    const uint64_t p = pos + c;
    const bool in_blank = p < vlen;
    const uint64_t seg = in_blank && vlen - p < n - c ? vlen - p : n - c;
    if (!in_blank && sm == 2) sync_reset(t);
    if (sync_counts(sm, in_blank, t)) count(1, clock_ticks(1, start + c, seg));
    c += seg;
  }
  g_timers.last_frame_pos = static_cast<uint32_t>(pos + n);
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
  g_timers.last_frame_pos = 0;
  psx_sched_register_device(PSX_SCHED_SLOT_TIMERS, sched_query, psx_timer_advance);
  // The counters move with time alone between register writes and loads
  // (both report it), so an answer holds until its cycle; a video standard
  // switch (timer 1's hblank clock) is reported by the VBlank pacing, a
  // display mode switch (timer 0's dot clock) by the GPU. Sync modes refuse
  // to have their answers kept.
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

int psx_timer_read_ahead(uint32_t address, uint32_t cycles, uint32_t* value) {
  const uint32_t reg = address & 0xFu;
  if (cycles == 0 || address < kBase || address > kEnd || reg > 4) {
    *value = psx_timer_read_reg(address);  // the target and unused words move with no time
    return 1;
  }
  // The count the step over these cycles would leave, worked out without
  // stepping: only while it moves the count alone (psx_timer_advance's short
  // path). Timer 0's and 1's sync modes, a hold or a pending reset, and a
  // step that reaches the target or the wrap are left to the real step.
  const uint32_t i = (address - kBase) >> 4;
  PsxTimer& t = g_timers.t[i];
  uint64_t ticks = 0;
  if (!sync_on(i) || (i == 2 && !(t.mode & 2u) != !(t.mode & 4u)))
    ticks = clock_ticks<true>(i, line_pos(), cycles);
  else if (i != 2)
    return 0;
  if (ticks != 0 && ((t.latch & (kLatchHold | kLatchShown)) || ticks >= dist_target(t) || ticks >= dist_wrap(t)))
    return 0;
  if (reg == 0) {
    *value = static_cast<uint16_t>(t.counter + ticks);
    return 1;
  }
  // The step raises no reached flag: clearing them now or after it is alike.
  *value = psx_timer_read_reg(address);
  return 1;
}

void psx_timer_write_reg(uint32_t address, uint32_t value) {
  if (address < kBase || address > kEnd) return;
  const uint32_t i = (address - kBase) >> 4;
  PsxTimer& t = g_timers.t[i];
  psx_sched_device_changed(PSX_SCHED_SLOT_TIMERS);
  switch (address & 0xFu) {
    case 0:
      t.counter = static_cast<uint16_t>(value);
      t.latch &= ~(kLatchShown | kLatchHold);
      if (cpu_clock(i)) t.latch |= kLatchHold;
      break;
    case 4:
      t.mode = (value & 0x3FFu) | 0x400u;
      t.counter = 0;
      t.latch = cpu_clock(i) ? kLatchHold : 0u;
      if (i != 1) t.remainder = 0;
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
  const uint64_t start = line_pos();
  for (uint32_t i = 0; i < 3; ++i) {
    PsxTimer& t = g_timers.t[i];
    if (sync_on(i)) {
      if (i == 0) {
        step_hsync(start, n);
        continue;
      }
      if (i == 1) {
        step_vsync(start, n);
        continue;
      }
      if (!(t.mode & 2u) == !(t.mode & 4u)) continue;  // timer 2, modes 0 and 3: stopped
    }
    const uint64_t ticks = clock_ticks(i, start, n);
    if (ticks == 0) continue;
    // Short of both the target and the wrap: only the count moves.
    if (!(t.latch & (kLatchHold | kLatchShown)) && ticks < dist_target(t) && ticks < dist_wrap(t)) {
      t.counter = static_cast<uint16_t>(t.counter + ticks);
      continue;
    }
    count(i, ticks);
  }
  const uint64_t line = line_cycles(), end = start + n;
  g_timers.t[1].remainder = static_cast<uint32_t>(end < line ? end : end < 2 * line ? end - line : end % line);
  if (!sync_on(1)) {
    const uint32_t period = psx_irq_vblank_frame_period();
    uint32_t pos = psx_irq_vblank_accum_get();
    if (period && pos >= period) pos -= period;
    g_timers.last_frame_pos = pos + n;
  }
}

uint32_t psx_timer_cycles_to_irq(uint32_t mask) {
  // Timers whose interrupt is both asked for and armed (target or wrap);
  // counters that only count have no event.
  const uint32_t live = mask >> 4;
  uint64_t best = ~0ull;
  const uint64_t now = line_pos();
  for (uint32_t i = 0; i < 3; ++i) {
    if (!(live & (1u << i))) continue;
    const PsxTimer& t = g_timers.t[i];
    const uint64_t k = ticks_to_irq(t);
    if (k == 0) continue;
    const uint32_t mode = t.mode;
    // Wrap interrupt only, reset at the target: the count can fall back at
    // the target with no event, so this answer does not follow time.
    if ((mode & 0x38u) == 0x28u) psx_sched_device_changed(PSX_SCHED_SLOT_TIMERS);
    uint64_t c = cycles_for_ticks(i, now, k);
    if (sync_on(i)) {
      if (i == 2) {
        if (!(mode & 2u) == !(mode & 4u)) continue;  // stopped
      } else {
        // Pauses and resets move the event: answer no later than the next
        // blank edge, and afresh each time.
        psx_sched_device_changed(PSX_SCHED_SLOT_TIMERS);
        const uint64_t line = line_cycles();
        if (i == 0) {
          const uint64_t off = line - hblank_cycles(static_cast<uint32_t>(line));
          const uint64_t pos = now % line;
          const uint64_t edge = pos < off ? off - pos : line - pos;
          if (edge < c) c = edge;
        } else {
          const uint64_t vlen = uint64_t(kVblankLines) * line;
          const uint32_t pos = psx_irq_vblank_accum_get();
          if (pos < vlen && vlen - pos < c) c = vlen - pos;
        }
      }
    }
    if (c == 0) c = 1;
    if (c < best) best = c;
  }
  if (best == ~0ull) return 0xFFFFFFFFu;
  return best > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<uint32_t>(best);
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
    if (latches[i] > kLatchAll || modes[i] > 0x1FFFu) return 0;
  psx_sched_device_changed(PSX_SCHED_SLOT_TIMERS);
  for (uint32_t i = 0; i < 3; ++i) {
    PsxTimer& t = g_timers.t[i];
    t.counter = counters[i];
    t.mode = modes[i];
    t.target = targets[i];
    t.latch = latches[i];
    t.remainder = remainders[i];
  }
  g_timers.last_frame_pos = psx_irq_vblank_accum_get();
  return 1;
}
}
