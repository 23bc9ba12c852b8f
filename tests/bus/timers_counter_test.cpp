// Root counters: clock sources, target and wrap interrupts, pulse and toggle
// lines, one-shot and repeat, mode reads, scheduler queries and the state
// arrays. Expected values follow the counter rules: a step ends at the
// target or at the 0xFFFF wrap, whichever comes first; on the CPU clock a
// mode or counter write holds the count for one cycle, and a reset at the
// target shows the target for a cycle, then 0 for two.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "bus/bus.h"
#include "bus/bus_devices.h"
#include "bus/timers.h"
#include "core/irq.h"
#include "core/sched.h"
#include "psx_runtime.h"

namespace {

constexpr uint32_t kT0 = 0x1F801100u;
uint32_t reg(uint32_t i, uint32_t off) { return kT0 + 16 * i + off; }

class Timers : public ::testing::Test {
 protected:
  void SetUp() override {
    psx_irq_set_registers(0, 0);
    psx_timer_reset();
  }
  // Counts the IRQ raises of timer i by acknowledging I_STAT after each step.
  uint32_t irq_bit(uint32_t i) { return (psx_irq_stat() >> (4 + i)) & 1u; }
  void ack() { psx_irq_set_registers(0, 0); }
  void setup(uint32_t i, uint32_t mode, uint16_t target, uint16_t counter = 0) {
    psx_timer_write_reg(reg(i, 8), target);
    psx_timer_write_reg(reg(i, 4), mode);
    psx_timer_write_reg(reg(i, 0), counter);
  }
  uint64_t irqs(uint32_t i) {
    uint64_t n = 0;
    psx_timer_get(i, nullptr, nullptr, nullptr, &n);
    return n;
  }
  uint32_t mode(uint32_t i) {
    uint32_t m = 0;
    psx_timer_get(i, nullptr, nullptr, &m, nullptr);
    return m;
  }
  uint16_t counter(uint32_t i) {
    uint16_t c = 0;
    psx_timer_get(i, &c, nullptr, nullptr, nullptr);
    return c;
  }
};

struct TargetCase {
  const char* name;
  uint32_t mode;
  uint16_t target, start;
  uint32_t advance;
  uint64_t want_irqs;
  uint16_t want_counter;
  uint32_t want_mode_bits;  // bits 3..12 of the mode after the run
};

TEST_F(Timers, TargetAndWrapTable) {
  const TargetCase cases[] = {
      // hold, 100 ticks to the target, reset + hold, 100 more, 47 past it
      {"reset+irq at target, repeat", 0x58, 100, 0, 250, 2, 45, 0x58 | 0x400 | 0x800},
      {"reset shows the target for a cycle", 0x58, 100, 0, 101, 1, 100, 0x58 | 0x400 | 0x800},
      {"then 0 for two cycles", 0x58, 100, 0, 103, 1, 0, 0x58 | 0x400 | 0x800},
      {"then counts again", 0x58, 100, 0, 104, 1, 1, 0x58 | 0x400 | 0x800},
      {"one-shot fires once, mode bits kept", 0x18, 100, 0, 250, 1, 45, 0x18 | 0x400 | 0x800},
      {"no reset: counter runs past target", 0x50, 100, 0, 250, 1, 249, 0x50 | 0x400 | 0x800},
      {"target == counter waits a full lap", 0x50, 5, 5, 65536, 0, 4, 0x50 | 0x400 | 0x1000},
      {"target == counter, full lap", 0x50, 5, 5, 65537, 1, 5, 0x50 | 0x400 | 0x1800},
      {"target 0, irq on both, repeat", 0x70, 0, 0xFFF0, 0x11, 2, 0, 0x70 | 0x400 | 0x1800},
      {"target 0, irq on both, one-shot", 0x30, 0, 0xFFF0, 0x11, 1, 0, 0x30 | 0x400 | 0x1800},
      {"wrap irq only", 0x60, 0x8000, 0xFFFE, 3, 1, 0, 0x60 | 0x400 | 0x1000},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.name);
    psx_timer_reset();
    ack();
    setup(0, c.mode, c.target, c.start);
    psx_timer_advance(c.advance);
    EXPECT_EQ(irqs(0), c.want_irqs);
    EXPECT_EQ(counter(0), c.want_counter);
    EXPECT_EQ(mode(0) & 0x1FF8u, c.want_mode_bits);
    EXPECT_EQ(irq_bit(0), c.want_irqs ? 1u : 0u);
  }
}

TEST_F(Timers, IrqRaisedOncePerEventInBatches) {
  setup(1, 0x58, 10);  // a period of 12 cycles after the first 11
  for (int k = 1; k <= 5; ++k) {
    ack();
    psx_timer_advance(k == 1 ? 11 : 12);
    EXPECT_EQ(irq_bit(1), 1u) << k;
    EXPECT_EQ(irqs(1), uint64_t(k));
  }
  ack();
  psx_timer_advance(11);
  EXPECT_EQ(irq_bit(1), 0u);
}

TEST_F(Timers, ToggleModeAlternatesLine) {
  setup(2, 0xD8, 4);  // toggle, repeat, irq at target, reset at target
  const struct {
    uint32_t raised, line;
  } want[] = {{1, 0}, {0, 1}, {1, 0}, {0, 1}};
  for (const auto& w : want) {
    ack();
    psx_timer_advance(&w == want ? 5 : 6);
    EXPECT_EQ(irq_bit(2), w.raised);
    EXPECT_EQ((mode(2) >> 10) & 1u, w.line);
  }
  EXPECT_EQ(irqs(2), 4u);  // counted per target event, raised or not
}

TEST_F(Timers, PulseModeLeavesLineIdle) {
  setup(0, 0x58, 3);
  psx_timer_advance(4);
  EXPECT_EQ(irq_bit(0), 1u);
  EXPECT_EQ(mode(0) & 0x400u, 0x400u);
}

struct ClockCase {
  uint32_t timer, mode_clock;
  uint32_t steps[3];
  uint16_t want_counter;
};

TEST_F(Timers, ClockSourcesAndRemainders) {
  const uint32_t line = psx_irq_vblank_cycles_per_line();
  const uint32_t off = line - line * 853 / 3413;  // where the horizontal blank starts
  const ClockCase cases[] = {
      {0, 0x000, {3, 3, 0}, 5},               // CPU clock (after the one-cycle hold)
      {0, 0x100, {28, 28, 0}, 11},            // dot clock at 320 dots: CPU x 11 / 56
      {0, 0x100, {28, 27, 1}, 11},            // the remainder carries
      {0, 0x100, {5, 0, 0}, 0},               // no hold on the dot clock, 55 / 56
      {0, 0x200, {8, 0, 0}, 7},               // bit 9 means nothing on timer 0
      {1, 0x100, {off, 1, line}, 2},          // a tick at each horizontal blank start
      {1, 0x100, {off, 0, 0}, 0},             // (not yet at its first cycle)
      {1, 0x200, {16, 0, 0}, 15},             // bit 9 means nothing on timer 1
      {2, 0x200, {7, 1, 15}, 2},              // CPU / 8
      {2, 0x100, {7, 1, 15}, 22},             // bit 8 means nothing on timer 2
  };
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "timer " << c.timer << " mode " << std::hex << c.mode_clock);
    psx_timer_reset();
    setup(c.timer, c.mode_clock, 0xFFFF);
    for (uint32_t s : c.steps) psx_timer_advance(s);
    EXPECT_EQ(counter(c.timer), c.want_counter);
  }
  // A mode write restarts the prescaler.
  psx_timer_reset();
  setup(0, 0x100, 0xFFFF);
  psx_timer_advance(4);
  psx_timer_write_reg(reg(0, 4), 0x100);
  psx_timer_advance(4);
  EXPECT_EQ(counter(0), 0u);
}

TEST_F(Timers, RegisterReadsAndWrites) {
  psx_timer_write_reg(reg(0, 4), 0xFFFF);
  EXPECT_EQ(psx_timer_read_reg(reg(0, 4)), 0x07FFu);
  setup(1, 0x00, 2);
  psx_timer_advance(0x10001);  // reaches the target (bit 11) and wraps (bit 12)
  EXPECT_EQ(psx_timer_read_reg(reg(1, 4)) & 0x1800u, 0x1800u);
  EXPECT_EQ(psx_timer_read_reg(reg(1, 4)) & 0x1800u, 0u);
  psx_timer_write_reg(reg(2, 0), 0x12345);
  psx_timer_write_reg(reg(2, 8), 0xABCDE);
  EXPECT_EQ(psx_timer_read_reg(reg(2, 0)), 0x2345u);
  EXPECT_EQ(psx_timer_read_reg(reg(2, 8)), 0xBCDEu);
  EXPECT_EQ(psx_timer_read_reg(reg(2, 12)), 0u);
  EXPECT_EQ(psx_timer_read_reg(0x1F801130u), 0u);
  psx_timer_write_reg(reg(2, 12), 0x55);  // ignored
  EXPECT_EQ(psx_timer_read_reg(reg(2, 0)), 0x2345u);
  // A mode write zeroes the counter.
  psx_timer_write_reg(reg(2, 4), 0);
  EXPECT_EQ(psx_timer_read_reg(reg(2, 0)), 0u);
}

TEST_F(Timers, CyclesToIrq) {
  EXPECT_EQ(psx_timer_cycles_to_irq(0x70), 0xFFFFFFFFu);
  setup(0, 0x50, 100, 40);
  setup(2, 0x220, 0, 0xFFF0);  // CPU / 8, wrap irq only: 16 ticks
  EXPECT_EQ(psx_timer_cycles_to_irq(0x70), 61u);  // the hold, then 60 ticks
  EXPECT_EQ(psx_timer_cycles_to_irq(0x40), 128u);
  EXPECT_EQ(psx_timer_cycles_to_irq(0x20), 0xFFFFFFFFu);  // timer 1 off
  psx_timer_advance(5);  // remainder 5 on timer 2
  EXPECT_EQ(psx_timer_cycles_to_irq(0x40), 123u);
  // The query agrees with the interrupt's arrival.
  psx_timer_advance(55);
  EXPECT_EQ(irqs(0), 0u);
  psx_timer_advance(1);
  EXPECT_EQ(irqs(0), 1u);
}

// Sync modes. The line position starts at 0 on reset; the horizontal blank
// is the last 853 / 3413 of a line.
struct SyncCase {
  const char* name;
  uint32_t timer, mode;
  uint32_t steps[3];
  uint16_t want_counter;
};

TEST_F(Timers, SyncModes) {
  const uint32_t line = psx_irq_vblank_cycles_per_line();
  const uint32_t off = line - line * 853 / 3413;
  const SyncCase cases[] = {
      {"t0 free run", 0x000, 0, {line, 0, 0}, static_cast<uint16_t>(line - 1)},
      {"t0 0: pauses inside the blank", 0, 0x001, {line, 100, 0}, static_cast<uint16_t>(off - 1 + 100)},
      {"t0 1: resets at the blank start", 0, 0x003, {off + 90, 0, 0}, 90},
      {"t0 1: and again at the next one", 0, 0x003, {off + 90, line, 0}, 90},
      {"t0 2: counts only inside the blank", 0, 0x005, {off + 90, line - off - 90, 0},
       static_cast<uint16_t>(line - off)},
      {"t0 2: reads 0 after it", 0, 0x005, {off + 90, line - off - 90 + 10, 0}, 0},
      {"t0 2: from 0 again at the next blank", 0, 0x005, {off + 90, line + 5, 0}, 95},
      {"t0 3: paused until the first blank", 0, 0x007, {off, 0, 0}, 0},
      {"t0 3: then free", 0, 0x007, {off, 100, line}, static_cast<uint16_t>(99 + line)},
      {"t2 0: stopped", 2, 0x001, {100, 0, 0}, 0},
      {"t2 1: free", 2, 0x003, {100, 0, 0}, 99},
      {"t2 2: free", 2, 0x005, {100, 0, 0}, 99},
      {"t2 3: stopped", 2, 0x007, {100, 0, 0}, 0},
  };
  for (const SyncCase& c : cases) {
    SCOPED_TRACE(c.name);
    psx_timer_reset();
    setup(c.timer, c.mode, 0xFFFF);
    for (uint32_t st : c.steps) psx_timer_advance(st);
    EXPECT_EQ(counter(c.timer), c.want_counter);
  }
  // The same runs split into single cycles end alike.
  for (const SyncCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << ", cycle by cycle");
    psx_timer_reset();
    setup(c.timer, c.mode, 0xFFFF);
    for (uint32_t st : c.steps)
      for (uint32_t k = 0; k < st; ++k) psx_timer_advance(1);
    EXPECT_EQ(counter(c.timer), c.want_counter);
  }
}

TEST_F(Timers, Timer1VerticalSync) {
  // Mode 2: counts only inside the vertical blank (the frame's first lines
  // after the VBlank interrupt), from 0 at each frame start.
  const uint32_t saved = psx_irq_vblank_accum_get();
  psx_irq_vblank_accum_set(100000);  // past the blank
  setup(1, 0x005, 0xFFFF);
  psx_timer_advance(100);
  EXPECT_EQ(counter(1), 0u);
  psx_irq_vblank_accum_set(0);  // a new frame
  psx_timer_advance(100);
  EXPECT_EQ(counter(1), 100u);
  // Mode 0 pauses there instead.
  psx_irq_vblank_accum_set(100000);
  setup(1, 0x001, 0xFFFF);
  psx_timer_advance(100);
  psx_irq_vblank_accum_set(10);
  psx_timer_advance(100);
  EXPECT_EQ(counter(1), 99u);
  psx_irq_vblank_accum_set(saved);
}

TEST_F(Timers, DotClockFollowsTheDisplayMode) {
  // 11 video clocks per 7 CPU cycles, over 10, 8, 7, 5 or 4 clocks a dot.
  static uint32_t divider = 0;
  const auto saved = psx_bus_devices.gpu.dot_clock_divider;
  psx_bus_devices.gpu.dot_clock_divider = [] { return divider; };
  const struct {
    uint32_t divider, cycles;
    uint16_t want;
  } cases[] = {{10, 700, 110}, {8, 560, 110}, {7, 490, 110}, {5, 350, 110}, {4, 280, 110}, {4, 279, 109}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.divider);
    divider = c.divider;
    psx_timer_reset();
    setup(0, 0x100, 0xFFFF);
    psx_timer_advance(c.cycles);
    EXPECT_EQ(counter(0), c.want);
  }
  psx_bus_devices.gpu.dot_clock_divider = saved;
}

TEST_F(Timers, OneShotKeepsItsModeAndFiresOnce) {
  setup(2, 0x018, 10);  // one-shot, IRQ at target, reset at target
  psx_timer_advance(11);
  EXPECT_EQ(irqs(2), 1u);
  ack();
  psx_timer_advance(1000);
  EXPECT_EQ(irqs(2), 1u);
  EXPECT_EQ(irq_bit(2), 0u);
  EXPECT_EQ(mode(2) & 0x7Fu, 0x18u);
  EXPECT_EQ(psx_timer_cycles_to_irq(0x70), 0xFFFFFFFFu);
  // A mode write arms it again.
  psx_timer_write_reg(reg(2, 4), 0x018);
  EXPECT_EQ(psx_timer_cycles_to_irq(0x70), 11u);
}

TEST_F(Timers, StateArraysRoundTripAndRefuseBadValues) {
  setup(0, 0xD8, 7, 3);
  setup(2, 0x200, 99, 12);
  psx_timer_advance(13);
  uint16_t c[3], t[3];
  uint32_t m[3], l[3], r[3];
  psx_timer_state_save(c, m, t, l, r);
  psx_timer_reset();
  ASSERT_EQ(psx_timer_state_load(c, m, t, l, r), 1);
  uint16_t c2[3], t2[3];
  uint32_t m2[3], l2[3], r2[3];
  psx_timer_state_save(c2, m2, t2, l2, r2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c2[i], c[i]);
    EXPECT_EQ(m2[i], m[i]);
    EXPECT_EQ(t2[i], t[i]);
    EXPECT_EQ(l2[i], l[i]);
    EXPECT_EQ(r2[i], r[i]);
  }
  EXPECT_EQ(r[2], 5u);
  // A latch with an unknown flag or a mode with stray high bits is refused whole.
  uint32_t bad_l[3] = {0, 32, 0};
  psx_timer_reset();
  EXPECT_EQ(psx_timer_state_load(c, m, t, bad_l, r), 0);
  uint32_t bad_m[3] = {m[0], m[1], 0x10000u};
  EXPECT_EQ(psx_timer_state_load(c, bad_m, t, l, r), 0);
  EXPECT_EQ(counter(0), 0u);
  EXPECT_EQ(mode(0), 0u);
}

TEST_F(Timers, SchedulerStepsTheCountersAndStopsAtTheirInterrupts) {
  // Through the scheduler's timer slot: the counter follows guest time and
  // the event run lands on the interrupt's cycle, whatever the batch sizes.
  psx_sched_reset();
  psx_timer_reset();
  setup(2, 0x258, 1000);  // CPU / 8, IRQ at target 1000, repeat, reset
  EXPECT_EQ(psx_sched_next_event_distance(0xFFFFFFFFu), 8000u);
  EXPECT_EQ(psx_sched_next_event_distance(0x20u), 0xFFFFFFFFu);  // I_MASK without bit 6
  const uint64_t start = psx_cycle_count;
  uint64_t raised_at = 0;
  for (int i = 0; i < 2000 && !raised_at; ++i) {
    psx_sched_add_cycles(7);
    psx_sched_sync();
    if (irq_bit(2)) raised_at = psx_cycle_count - start;
  }
  EXPECT_GE(raised_at, 8000u);
  EXPECT_LT(raised_at, 8007u);
  EXPECT_EQ(irqs(2), 1u);
  EXPECT_EQ(counter(2), (raised_at - 8000) / 8);
}

}  // namespace

// The counters must not depend on how the scheduler batches time: one step
// of n cycles and the same n split into random pieces end in the same
// counter, mode bits, prescaler remainder and interrupt count, across
// targets, wraps, every clock source, and steps large enough to carry the
// remainder sums past 32 bits.
TEST_F(Timers, SplitStepsMatchOneStep) {
  struct SplitCase {
    const char* name;
    uint32_t timer, mode;
    uint16_t target, start;
    uint32_t total, max_piece;
    uint32_t pre = 0;  // a first step both runs take (leaves a remainder)
  } cases[] = {
      {"t0 cpu, reset+irq at target, repeat", 0, 0x58, 100, 0, 100000, 37},
      {"t0 dot clock, irq on wrap", 0, 0x160, 0x8000, 0xFF00, 700000, 61},
      {"t0 dot clock, toggle", 0, 0x1D8, 77, 0, 300000, 23},
      {"t1 cpu, no reset, irq at target and wrap", 1, 0x070, 0x1234, 0, 400000, 50},
      {"t1 horizontal blank, reset at target", 1, 0x158, 3, 0, 900000, 3000},
      {"t2 cpu/8, reset+irq at target, repeat", 2, 0x258, 9, 0, 500000, 29},
      {"t2 cpu/8, one-shot", 2, 0x218, 500, 0, 200000, 19},
      {"t2 cpu, wrap only", 2, 0x060, 0x10, 0xFFF0, 1000000, 97},
      {"t0 dot clock, huge steps", 0, 0x158, 1000, 0, 4000000000u, 900000000u},
      {"t2 cpu/8, huge steps", 2, 0x270, 4321, 0, 4000000000u, 1100000000u},
      {"t2 cpu/8, remainder plus step past 32 bits", 2, 0x270, 4321, 0, 0xFFFFFFFFu, 0x7FFFFFFFu, 5},
      {"t0 dot clock, remainder plus step past 32 bits", 0, 0x170, 999, 0, 0xFFFFFFFEu, 0x7FFFFFFFu, 3},
  };
  struct End {
    uint16_t counters[3], targets[3];
    uint32_t modes[3], latches[3], remainders[3];
    uint64_t irqs;
    uint32_t raised;
  };
  uint32_t seed = 12345;
  auto next = [&]() { return seed = seed * 1103515245u + 12345u; };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&](bool split) {
      psx_timer_reset();
      ack();
      setup(c.timer, c.mode, c.target, c.start);
      if (c.pre) psx_timer_advance(c.pre);
      if (!split) {
        psx_timer_advance(c.total);
      } else {
        for (uint32_t left = c.total; left != 0;) {
          const uint32_t piece = std::min(left, 1 + (next() >> 8) % c.max_piece);
          psx_timer_advance(piece);
          left -= piece;
        }
      }
      End e{};
      psx_timer_state_save(e.counters, e.modes, e.targets, e.latches, e.remainders);
      e.irqs = irqs(c.timer);
      e.raised = irq_bit(c.timer);
      return e;
    };
    const End one = run(false), split = run(true);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(split.counters[i], one.counters[i]) << i;
      EXPECT_EQ(split.modes[i], one.modes[i]) << i;
      EXPECT_EQ(split.latches[i], one.latches[i]) << i;
      EXPECT_EQ(split.remainders[i], one.remainders[i]) << i;
    }
    EXPECT_EQ(split.irqs, one.irqs);
    EXPECT_EQ(split.raised, one.raised);
    EXPECT_GT(one.irqs + one.counters[c.timer], 0u);  // the case did count
  }
}

namespace {
// A read ahead either gives what a step over those cycles followed by the
// read gives, its own effect included (the step after it then leaves the
// counters as that step and read would), or refuses and changes nothing.
TEST_F(Timers, ReadAheadIsTheStepAndReadOrNothing) {
  struct Case {
    const char* name;
    uint32_t timer, mode;
    uint16_t target, start;
    uint32_t before, ahead, off;  // cycles stepped before the read; register
    bool read;                    // read ahead, not refused
  };
  const uint32_t line = psx_irq_vblank_cycles_per_line();
  const Case cases[] = {
      {"cpu clock", 0, 0x000, 0, 40, 3, 500, 0, true},
      {"cpu clock, the write's hold", 0, 0x000, 0, 40, 0, 5, 0, false},
      {"a tick short of the target", 0, 0x008, 100, 0, 1, 99, 0, true},
      {"at the target", 0, 0x008, 100, 0, 1, 100, 0, false},
      {"the target shown, its reset pending", 0, 0x008, 100, 0, 101, 1, 0, false},
      {"a tick short of the wrap", 0, 0x000, 0, 0xFFF0, 1, 15, 0, true},
      {"at the wrap", 0, 0x000, 0, 0xFFF0, 1, 16, 0, false},
      {"dot clock", 0, 0x100, 0, 7, 13, 611, 0, true},
      {"hblank clock over lines", 1, 0x100, 0, 2, 5, 3 * line + 17, 0, true},
      {"system clock / 8", 2, 0x200, 0, 9, 5, 1003, 0, true},
      {"system clock / 8, at the wrap", 2, 0x200, 0, 0xFFFF, 3, 8, 0, false},
      {"timer 0 sync", 0, 0x001, 0, 0, 1, 50, 0, false},
      {"timer 1 sync", 1, 0x003, 0, 0, 1, 50, 0, false},
      {"timer 2 stopped by its sync mode", 2, 0x001, 0, 77, 1, 5000, 0, true},
      {"timer 2 free in sync mode 1", 2, 0x003, 0, 77, 1, 5000, 0, true},
      {"mode, nothing reached", 0, 0x018, 100, 0, 1, 50, 4, true},
      {"mode, target reached before", 0, 0x008, 100, 0, 150, 10, 4, true},
      {"mode, wrap reached before", 2, 0x000, 0, 0xFFF0, 40, 40, 4, true},
      {"mode, target reached in the cycles", 0, 0x008, 100, 0, 1, 120, 4, false},
      {"target word across the target", 0, 0x008, 100, 0, 1, 300, 8, true},
      {"no cycles in a sync mode", 0, 0x001, 0, 0, 1, 0, 4, true},
  };
  struct Arrays {
    uint16_t counters[3], targets[3];
    uint32_t modes[3], latches[3], remainders[3];
    void save() { psx_timer_state_save(counters, modes, targets, latches, remainders); }
    void load() const { psx_timer_state_load(counters, modes, targets, latches, remainders); }
    bool operator==(const Arrays& o) const {
      return std::equal(counters, counters + 3, o.counters) && std::equal(targets, targets + 3, o.targets) &&
             std::equal(modes, modes + 3, o.modes) && std::equal(latches, latches + 3, o.latches) &&
             std::equal(remainders, remainders + 3, o.remainders);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    psx_timer_reset();
    setup(c.timer, c.mode, c.target, c.start);
    psx_timer_advance(c.before);
    Arrays at_read, after_read, stepped_then_read, read_then_stepped;
    at_read.save();
    uint32_t v = 0xDEAD;
    const bool read = psx_timer_read_ahead(reg(c.timer, c.off), c.ahead, &v) != 0;
    EXPECT_EQ(read, c.read);
    after_read.save();
    if (!read) {
      EXPECT_TRUE(after_read == at_read);
      continue;
    }
    psx_timer_advance(c.ahead);
    read_then_stepped.save();
    at_read.load();
    psx_timer_advance(c.ahead);
    EXPECT_EQ(v, psx_timer_read_reg(reg(c.timer, c.off)));
    stepped_then_read.save();
    EXPECT_TRUE(read_then_stepped == stepped_then_read);
  }
}
}  // namespace
