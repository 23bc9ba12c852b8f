// The SPU sample tick's distance and firing at arbitrary counter positions,
// including time moving backwards (a speculative run rolled back, a state
// loaded, a reset), and the scheduler's view of a VBlank that is due.
#include <cstdlib>

#include "bus_fixture.h"

namespace {

int g_ticks = 0;
void count_tick() { ++g_ticks; }

class VBlankTick : public coretest::BusFixture {
 protected:
  void SetUp() override {
    unsetenv("PSX_SPU_SAMPLE_EVENTS");
    BusFixture::SetUp();
    g_ticks = 0;
  }
  void TearDown() override {
    psx_irq_set_sample_callback(nullptr);
    BusFixture::TearDown();
  }
  // Puts the committed counter at c with nothing pending.
  static void at(uint64_t c) {
    psx_sched_flush_pending();
    psx_cycle_count = c;
  }
};

TEST_F(VBlankTick, DistanceAndFiringFollowTheCounterWhereverItMoves) {
  psx_irq_set_sample_callback(count_tick);
  psx_bus_write16(0x1F801DAAu, 0xC040u);  // SPUCNT: enabled, IRQ enable (bit 6)
  const uint64_t big = (uint64_t{1} << 40) + 5;
  // Forward in small and large steps, then backwards by less than a tick,
  // by exactly one, and by a great deal.
  const uint64_t positions[] = {0,    1,     767,  768,   769,  1535, 1536, 4608,  4609, 4607, 3840, 3839,
                                3841, 100,   767,  768,   big,  big - 5, big + 763, big - 6, 2,   768 * 1000,
                                768 * 1000 - 1, 768 * 999, 768 * 1000 + 767};
  for (uint64_t c : positions) {
    at(c);
    const int before = g_ticks;
    EXPECT_EQ(psx_irq_sample_tick_cycles(), 768u - static_cast<uint32_t>(c % 768)) << "at " << c;
    psx_irq_sample_tick();
    EXPECT_EQ(g_ticks - before, c % 768 == 0 ? 1 : 0) << "at " << c;
  }
}

TEST_F(VBlankTick, OffWithoutCallbackOrSpuInterrupt) {
  psx_bus_write16(0x1F801DAAu, 0xC040u);
  at(768);
  EXPECT_EQ(psx_irq_sample_tick_cycles(), PSX_SCHED_NO_EVENT) << "no callback";
  psx_irq_set_sample_callback(count_tick);
  psx_bus_write16(0x1F801DAAu, 0xC000u);  // SPU interrupt off (the write first catches up to 768: one tick)
  g_ticks = 0;
  EXPECT_EQ(psx_irq_sample_tick_cycles(), PSX_SCHED_NO_EVENT);
  psx_irq_sample_tick();
  EXPECT_EQ(g_ticks, 0);
  EXPECT_EQ(psx_sched_next_event_distance(1u << 9), psx_sched_next_event_distance(0)) << "the tick adds nothing";
}

// Through the scheduler: one tick per 768 cycles however the time arrives.
TEST_F(VBlankTick, SchedulerStepsLandOnEveryTick) {
  psx_irq_set_sample_callback(count_tick);
  psx_bus_write16(0x1F801DAAu, 0xC040u);
  psx_irq_set_registers(0, 1u << 9);
  psx_sched_sync();
  const uint64_t start = psx_sched_now();
  const uint64_t first = (start / 768 + 1) * 768;
  const uint32_t charges[] = {1, 767, 5000, 3, 768, 100000, 13};
  uint64_t now = start;
  for (uint32_t n : charges) {
    psx_sched_add_cycles(n);
    now += n;
  }
  psx_sched_sync();
  ASSERT_EQ(psx_sched_now(), now);
  EXPECT_EQ(static_cast<uint64_t>(g_ticks), now < first ? 0 : (now - first) / 768 + 1);
}

// A due VBlank counts as an event at distance 0, except for the scheduler's
// own unfiltered ask while a guest handler holds it; then the other devices
// set the distance.
TEST_F(VBlankTick, DueVBlankDistance) {
  psx_irq_vblank_accum_set(psx_irq_vblank_frame_period() - 10);
  EXPECT_EQ(psx_sched_next_event_distance(0xFFFFFFFFu), 10u);
  psx_irq_vblank_accum_set(psx_irq_vblank_frame_period());
  EXPECT_EQ(psx_irq_vblank_cycles_left(), 0u);
  EXPECT_EQ(psx_sched_next_event_distance(0xFFFFFFFFu), 0u) << "due, nothing holds it";
  EXPECT_EQ(psx_sched_next_event_distance(1u), 0u);
}

}  // namespace
