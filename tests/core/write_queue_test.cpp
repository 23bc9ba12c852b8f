// The CPU's write queue, measured on the cycle counter through the real bus
// with the general executor and with the fast path: the words after a store
// run while the bus retires it, a load from the bus waits for the queue to
// drain (an on-die register's load only up to the last store outside RAM),
// a full queue (4 stores) holds the next store, and scratchpad stores never
// enter it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bus/bus.h"
#include "core/interp.h"
#include "core/sched.h"
#include "interp_harness.h"

using namespace mips;

namespace {

constexpr uint32_t kCode = 0x80010000;
uint8_t* const kBusRam = psx_ram_base;  // the bus's own RAM (the harness points psx_ram_base elsewhere)

// Cycles of `body` (then jr ra; nop) from a drained queue, with a0 at RAM
// 0x80100000, a1 at the scratchpad and a2 at I_MASK; fast: the run loop's
// fast path, else the general executor.
uint64_t cycles_of(std::vector<uint32_t> body, bool fast) {
  reset_run_modes();
  InterpHarness h;
  psx_interp_fast_enabled = fast ? 1 : 0;
  psx_icache_switch = 0;  // fetches free: only the words' own timing counts
  psx_ram_base = kBusRam;
  psx_ram_mask = 0x1FFFFF;
  std::memset(kBusRam, 0, 0x200000);
  psx_bus_attach_context(&h.ctx);
  psx_bus_write32(0x1F801074, 0);  // I_MASK
  body.push_back(jr(ra));
  body.push_back(nop);
  for (uint32_t i = 0; i < body.size(); i++) psx_bus_write32(kCode + 4 * i, body[i]);
  h.ctx.gpr[a0] = 0x80100000;
  h.ctx.gpr[a1] = 0x1F800000;
  h.ctx.gpr[a2] = 0x1F801074;
  psx_sched_deadline = ~0ull;
  psx_cycle_count = 1000;
  psx_cpu_wq_ready = psx_cpu_wq_dev_ready = 0;
  EXPECT_TRUE(h.run(kCode));
  psx_cpu_flush_cycles();
  const uint64_t c = psx_cycle_count - 1000;
  psx_bus_set_sr_ptr(nullptr);
  psx_interp_fast_enabled = 1;
  psx_icache_init();
  return c;
}

std::vector<uint32_t> nops(int n) { return std::vector<uint32_t>(n, nop); }
std::vector<uint32_t> cat(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Gap {
  const char* name;
  uint32_t store;      // the store word
  int gap;             // words between it and the RAM load
  uint32_t hidden;     // of those, the ones that run while the bus retires the store
};
class StoreThenLoad : public ::testing::TestWithParam<Gap> {};

// A load k words behind a store costs what it costs right behind it while
// those k words fit in the store's bus time less the load's 2-cycle bus
// set-up, which a load right behind the store makes while it waits (they
// run in the store's shadow); each word past that adds its cycle. Both
// executors agree.
TEST_P(StoreThenLoad, WordsInTheStoresShadowAreFree) {
  const Gap c = GetParam();
  for (bool fast : {false, true}) {
    const uint64_t back_to_back = cycles_of({c.store, lw(t1, 4, a0)}, fast);
    const uint64_t spaced = cycles_of(cat(cat({c.store}, nops(c.gap)), {lw(t1, 4, a0)}), fast);
    const uint64_t free_words = c.gap < (int)c.hidden ? (uint64_t)c.gap : c.hidden;
    EXPECT_EQ(spaced, back_to_back + (uint64_t)c.gap - free_words) << c.name << (fast ? " (fast)" : " (general)");
  }
}
INSTANTIATE_TEST_SUITE_P(
    Stores, StoreThenLoad,
    ::testing::Values(Gap{"ram word, 2 between", sw(t0, 0, a0), 2, 5}, Gap{"ram word, 5 between", sw(t0, 0, a0), 5, 5},
                      Gap{"ram word, 7 between", sw(t0, 0, a0), 7, 5}, Gap{"ram byte, 6 between", sb(t0, 1, a0), 6, 5},
                      Gap{"i_mask, 5 between", sw(t0, 0, a2), 5, 2},
                      Gap{"scratchpad: no queue", sw(t0, 0, a1), 4, 0}));

// Four stores fit in the queue; each one past them waits for an entry, so a
// run of stores settles at the bus's rate (7 cycles a RAM store).
TEST(WriteQueue, AFullQueueHoldsTheNextStore) {
  const struct {
    int stores;
    uint64_t held;  // cycles the stores waited in all
  } cases[] = {{1, 0}, {4, 0}, {5, 3}, {6, 9}, {8, 21}};
  for (bool fast : {false, true}) {
    const uint64_t base = cycles_of({}, fast);
    for (const auto& c : cases) {
      std::vector<uint32_t> body;
      for (int i = 0; i < c.stores; i++) body.push_back(sw(t0, (int16_t)(4 * i), a0));
      EXPECT_EQ(cycles_of(body, fast), base + (uint64_t)c.stores + c.held)
          << c.stores << " stores" << (fast ? " (fast)" : " (general)");
    }
    // Scratchpad stores never fill it.
    EXPECT_EQ(cycles_of(std::vector<uint32_t>(8, sw(t0, 0, a1)), fast), base + 8) << (fast ? "fast" : "general");
  }
}

// A load of an on-die register (I_MASK) passes the RAM stores queued after
// the last store outside RAM, and waits for that one and those before it.
TEST(WriteQueue, AnOnDieLoadWaitsOnlyUpToTheLastStoreOutsideRam) {
  for (bool fast : {false, true}) {
    const char* how = fast ? " (fast)" : " (general)";
    EXPECT_EQ(cycles_of({sw(t0, 0, a0), sw(t0, 4, a0), lw(t1, 0, a2)}, fast), cycles_of({nop, nop, lw(t1, 0, a2)}, fast))
        << "behind RAM stores" << how;
    EXPECT_EQ(cycles_of({sw(t0, 0, a2), sw(t0, 0, a0), lw(t1, 0, a2)}, fast),
              cycles_of({sw(t0, 0, a2), nop, lw(t1, 0, a2)}, fast))
        << "an I_MASK store, then a RAM store" << how;
    // A RAM store before the I_MASK store: its 7 cycles come first.
    EXPECT_EQ(cycles_of({sw(t0, 0, a0), sw(t0, 0, a2), lw(t1, 0, a2)}, fast),
              cycles_of({nop, sw(t0, 0, a2), lw(t1, 0, a2)}, fast) + 6)
        << "a RAM store, then an I_MASK store" << how;
    // A RAM load still waits for them all.
    EXPECT_GT(cycles_of({sw(t0, 0, a2), sw(t0, 0, a0), lw(t1, 4, a0)}, fast),
              cycles_of({sw(t0, 0, a2), nop, lw(t1, 4, a0)}, fast))
        << "a RAM load" << how;
  }
}

// The same words in a loop: every round's load waits for the store of the
// round before (dma/chain-looping's work loop: 16 cycles a round on the
// console), and the fast path's rounds (segments, remembered timings) agree
// with the general executor's.
TEST(WriteQueue, ALoopsLoadWaitsForTheStoreOfTheRoundBefore) {
  const std::vector<uint32_t> loop = {
      addiu(t5, zero, 100),
      lw(t0, 0, a0),  // loop:
      nop,
      addu(t0, t3, t0),
      addiu(t3, t3, 1),
      sw(t0, 0, a0),
      bne(t3, t5, -6),
      nop,
  };
  const uint64_t general = cycles_of(loop, false);
  EXPECT_EQ(cycles_of(loop, true), general);
  std::vector<uint32_t> spaced = loop;
  spaced[5] = sw(t0, 0, a1);  // the store into the scratchpad instead: no wait
  EXPECT_EQ(cycles_of(spaced, true), cycles_of(spaced, false));
  // 3 cycles a round after the first: the load comes 2 words after the
  // 7-cycle store and waits 5 cycles, 2 of them its own bus set-up.
  EXPECT_EQ(general, cycles_of(spaced, false) + 99 * 3);
}

}  // namespace
