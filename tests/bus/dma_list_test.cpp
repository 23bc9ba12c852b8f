// Linked-list walk of DMA channel 2: the walker alone with recording hooks
// (node timing, budgets split anywhere, the node limit, optional hooks), and
// through the registers: the CPU held until the list is delivered, the
// self-linked list stopped by the node limit, a second start dropped and a
// cancelled walk that raises nothing; the look-ahead of a held walk and a
// held walk over an interrupt request in steps and word by word.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "bus/bus.h"
#include "bus/dma.h"
#include "bus/dma_diag.h"
#include "bus/dma_list.h"
#include "bus_fixture.h"
#include "core/irq.h"
#include "core/sched.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "psx_runtime.h"

namespace {

// ---- Walker alone ------------------------------------------------------------------
struct Recorder {
  std::map<uint32_t, uint32_t> mem;
  std::vector<uint32_t> words;     // delivered payload words
  std::vector<uint32_t> headers;   // node hook calls
  int done_calls = 0, done_stopped = -1;
  bool refuse_packets = false;
};

uint32_t rd(void* c, uint32_t a) { return static_cast<Recorder*>(c)->mem[a]; }
void node(void* c, uint32_t, uint32_t h) { static_cast<Recorder*>(c)->headers.push_back(h); }
int packet(void* c, uint32_t, uint32_t) { return static_cast<Recorder*>(c)->refuse_packets ? 0 : 1; }
void word(void* c, uint32_t, uint32_t w) { static_cast<Recorder*>(c)->words.push_back(w); }
void done(void* c, int stopped) {
  auto* r = static_cast<Recorder*>(c);
  ++r->done_calls;
  r->done_stopped = stopped;
}
const PsxDmaHooks kAll = {nullptr, rd, node, packet, word, done};

// Cycles from begin until the done hook, stepping `chunk` cycles at a time.
uint32_t walk(Recorder& r, PsxGpuListWalker& w, uint32_t start, uint32_t chunk, const PsxDmaHooks& h = kAll) {
  psx_dma_gpu_list_begin(&w, start, 0x40000);
  uint32_t cycles = 0;
  while (w.active && cycles < 10'000'000) {
    psx_dma_gpu_list_step(&w, chunk, &h, &r);
    cycles += chunk;
  }
  return cycles;
}

TEST(GpuListWalker, NodeTimingAndBudgets) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> mem;
    uint32_t want_cycles, want_steps, want_nodes, want_empty;
    std::vector<uint32_t> want_words;
  } cases[] = {
      {"single end node", {{0x100, 0x00FFFFFF}}, 1, 1, 1, 0, {}},
      {"two nodes of 3 words",
       {{0x100, 0x03000200}, {0x104, 1}, {0x108, 2}, {0x10C, 3}, {0x200, 0x03FFFFFF}, {0x204, 4}, {0x208, 5}, {0x20C, 6}},
       8, 8, 2, 0xFFFFFFFF, {1, 2, 3, 4, 5, 6}},
      {"empty nodes cost a cycle each",
       {{0x100, 0x00000110}, {0x110, 0x00000120}, {0x120, 0x00FFFFFF}}, 3, 3, 3, 2, {}},
      {"empty node then a 1-word node", {{0x100, 0x00000300}, {0x300, 0x01FFFFFF}, {0x304, 9}}, 3, 3, 2, 0, {9}},
      // Any link with bit 23 set lies past the 8 MiB the controller
      // addresses: it ends the list as 0x00FFFFFF does.
      {"a link past 8 MiB ends it", {{0x100, 0x00000110}, {0x110, 0x01800000}, {0x114, 7}}, 3, 3, 2, 0, {7}},
      {"an empty node's link past 8 MiB", {{0x100, 0x00C00000}}, 1, 1, 1, 0, {}},
  };
  for (const auto& c : cases) {
    for (uint32_t chunk : {1u, 2u, 3u, 1000u}) {
      SCOPED_TRACE(testing::Message() << c.what << ", chunk " << chunk);
      Recorder r;
      for (auto [a, v] : c.mem) r.mem[a] = v;
      PsxGpuListWalker w;
      const uint32_t cycles = walk(r, w, 0x100, chunk);
      if (chunk == 1) {
        EXPECT_EQ(cycles, c.want_cycles);
      }
      EXPECT_EQ(w.steps, c.want_steps);
      EXPECT_EQ(w.nodes, c.want_nodes);
      EXPECT_EQ(w.empty_nodes, c.want_empty);
      EXPECT_EQ(r.words, c.want_words);
      EXPECT_EQ(r.done_calls, 1);
      EXPECT_EQ(r.done_stopped, 0);
      EXPECT_EQ(w.active, 0);
    }
  }
}

TEST(GpuListWalker, FirstHeaderOneCycleAfterStartAndWaitQuery) {
  Recorder r;
  r.mem[0x100] = 0x02FFFFFF;
  PsxGpuListWalker w;
  psx_dma_gpu_list_begin(&w, 0x100, 0x40000);
  EXPECT_EQ(psx_dma_gpu_list_wait(&w), 1u);
  psx_dma_gpu_list_step(&w, 1, &kAll, &r);
  EXPECT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.words.size(), 0u);  // the packet step costs nothing, the first word one cycle
  EXPECT_EQ(psx_dma_gpu_list_wait(&w), 1u);
  psx_dma_gpu_list_step(&w, 2, &kAll, &r);
  EXPECT_EQ(r.words.size(), 2u);
  EXPECT_EQ(psx_dma_gpu_list_wait(&w), 0xFFFFFFFFu);
}

TEST(GpuListWalker, SelfLinkStopsAtTheNodeLimit) {
  Recorder r;
  r.mem[0x400] = 0x00000400;  // links to itself
  PsxGpuListWalker w;
  walk(r, w, 0x400, 0x1000);
  EXPECT_EQ(w.nodes, 0x40000u);
  EXPECT_EQ(w.ended, 1);
  EXPECT_EQ(r.done_stopped, 1);
  EXPECT_EQ(w.current_address, 0x400u);
}

TEST(GpuListWalker, OptionalHooks) {
  Recorder r;
  r.mem[0x100] = 0x02FFFFFF, r.mem[0x104] = 7, r.mem[0x108] = 8;
  PsxGpuListWalker w;
  // A refused packet skips its words but still costs its cycles.
  r.refuse_packets = true;
  EXPECT_EQ(walk(r, w, 0x100, 1), 3u);
  EXPECT_TRUE(r.words.empty());
  // No packet slot delivers everything; an empty read slot does nothing.
  const PsxDmaHooks no_packet = {nullptr, rd, nullptr, nullptr, word, done};
  Recorder r2 = r;
  r2.words.clear();
  walk(r2, w, 0x100, 5, no_packet);
  EXPECT_EQ(r2.words, (std::vector<uint32_t>{7, 8}));
  const PsxDmaHooks no_read = {nullptr, nullptr, node, packet, word, done};
  psx_dma_gpu_list_begin(&w, 0x100, 0x40000);
  psx_dma_gpu_list_step(&w, 100, &no_read, &r2);
  EXPECT_EQ(w.active, 1);
  EXPECT_EQ(w.steps, 0u);
}

// ---- Through the registers ----------------------------------------------------------
constexpr uint32_t kDpcr = 0x1F8010F0u, kDicr = 0x1F8010F4u;
constexpr uint32_t kMadr2 = 0x1F8010A0u, kBcr2 = 0x1F8010A4u, kChcr2 = 0x1F8010A8u;

class GpuList : public bus_test::BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    psx_sched_reset();
    psx_irq_set_registers(0, 0);
    renderer_use_table(nullptr, RENDERER_SOFTWARE);
    psx_gpu_init();
    psx_dma_reset();
    psx_dma_write_reg32(kDpcr, 0x0FFFFFFFu);
    psx_dma_write_reg32(kDicr, 0x00840000u);
  }
  // Two 3-word NOP packets and the end of the list.
  void build_list() {
    psx_bus_write32(0x1000, 0x03001100u);
    for (int i = 1; i <= 3; ++i) psx_bus_write32(0x1000 + 4 * i, 0);
    psx_bus_write32(0x1100, 0x03FFFFFFu);
    for (int i = 1; i <= 3; ++i) psx_bus_write32(0x1100 + 4 * i, 0);
  }
  static PsxDmaListStats stats() {
    PsxDmaStateInfo info;
    psx_dma_state_fill(&info);
    return info.gpu_ot;
  }
};

TEST_F(GpuList, CpuHeldUntilTheListIsDelivered) {
  build_list();
  const uint64_t gp0 = psx_gpu_gp0_write_count();
  const uint64_t cycle0 = psx_cycle_count;
  psx_dma_write_reg32(kMadr2, 0x80001000u);
  psx_dma_write_reg32(kBcr2, 0);
  psx_dma_write_reg32(kChcr2, 0x01000401u);
  // The store returns with the list delivered and the channel complete.
  EXPECT_EQ(psx_dma_read_reg(kChcr2) & 0x01000000u, 0u);
  EXPECT_EQ(psx_gpu_gp0_write_count() - gp0, 6u);
  EXPECT_EQ(psx_dma_read_reg(kMadr2), 0x00FFFFFFu);
  EXPECT_EQ(psx_dma_read_reg(kDicr), 0x84840000u);
  EXPECT_EQ((psx_irq_stat() >> 3) & 1u, 1u);
  EXPECT_EQ(psx_cycle_count - cycle0, 8u);  // 1 + 3, then 1 + 3
  const PsxDmaListStats s = stats();
  EXPECT_EQ(s.starts, 1u);
  EXPECT_EQ(s.completes, 1u);
  EXPECT_EQ(s.nodes_last, 2u);
  EXPECT_EQ(s.words_last, 8u);
  EXPECT_EQ(s.cycles_last, 8u);
  PsxDmaHoldTotals hold;
  psx_dma_hold_stats(&hold, nullptr);
  EXPECT_EQ(hold.count, 1u);
  EXPECT_EQ(hold.held_cycles, 8u);
  EXPECT_FALSE(psx_dma_gpu_list_active());
}

// A list that loops (one node linking to itself, or two to each other) never
// finishes: the channel stays busy and raises nothing, and the CPU runs on,
// each of its RAM loads waiting for the bus the list keeps (11 cycles more,
// the execution core's share included), I/O loads as before; the program's
// own stop ends it, and the waits with it.
TEST_F(GpuList, LoopingListNeverFinishes) {
  struct Case {
    const char* name;
    uint32_t link_2000, link_2100;
  } const cases[] = {{"self", 0x00002000u, 0x00FFFFFFu}, {"pair", 0x00002100u, 0x00002000u}};
  const auto saved_switch = psx_cpu_load_delay_switch;
  psx_cpu_load_delay_switch = 1;
  auto load_cost = [](uint32_t address) {
    PsxCpuContext ctx{};
    ctx.pending_load_reg = 32;
    ctx.last_load_reg = 32;
    const uint64_t t0 = psx_sched_now();
    psx_bus_load32_timed(&ctx, address, 8, 0);
    return psx_sched_now() - t0;
  };
  const uint64_t ram0 = load_cost(0x3000), io0 = load_cost(0x1F801814u);
  const int32_t core0 = psx_cpu_poll_proof_cycles;
  for (const Case& c : cases) {
    psx_bus_write32(0x2000, c.link_2000);
    psx_bus_write32(0x2100, c.link_2100);
    psx_dma_write_reg32(kDicr, 0x00840000u);  // channel 2's interrupt enabled
    psx_dma_write_reg32(kMadr2, 0x2000);
    psx_dma_write_reg32(kChcr2, 0x01000401u);
    EXPECT_EQ(psx_dma_read_reg(kChcr2) & 0x01000000u, 0x01000000u) << c.name;
    EXPECT_EQ(psx_dma_read_reg(kDicr) & 0x84000000u, 0u) << c.name;
    EXPECT_EQ((psx_irq_stat() >> 3) & 1u, 0u) << c.name;
    EXPECT_EQ(stats().nodes_last, 0x40000u) << c.name;
    EXPECT_EQ(stats().completes, 0u) << c.name;
    psx_sched_add_cycles(100000);
    psx_sched_sync();
    EXPECT_EQ(psx_dma_read_reg(kChcr2) & 0x01000000u, 0x01000000u) << c.name;
    EXPECT_EQ(load_cost(0x3000), ram0 + 11) << c.name;
    EXPECT_EQ(load_cost(0x1F801814u), io0) << c.name;
    EXPECT_EQ(psx_cpu_poll_proof_cycles, core0 + 11) << c.name;
    psx_dma_write_reg32(kChcr2, 0x00000401u);  // stopped by the program
    EXPECT_EQ(psx_dma_read_reg(kChcr2) & 0x01000000u, 0u) << c.name;
    EXPECT_EQ(psx_dma_read_reg(kDicr) & 0x84000000u, 0u) << c.name;
    EXPECT_EQ(load_cost(0x3000), ram0) << c.name;
    EXPECT_EQ(psx_cpu_poll_proof_cycles, core0) << c.name;
  }
  // A list that ends takes no such wait.
  psx_bus_write32(0x2000, 0x00FFFFFFu);
  psx_dma_write_reg32(kMadr2, 0x2000);
  psx_dma_write_reg32(kChcr2, 0x01000401u);
  EXPECT_EQ(psx_dma_read_reg(kChcr2) & 0x01000000u, 0u);
  EXPECT_EQ(load_cost(0x3000), ram0);
  psx_cpu_load_delay_switch = saved_switch;
}

TEST_F(GpuList, WalkWithoutHoldSecondStartDroppedAndCancel) {
  build_list();
  // Inside the scheduler's event run the CPU is not held: the walk goes on
  // through device steps.
  psx_sched_in_events = 1;
  psx_dma_write_reg32(kMadr2, 0x1000);
  psx_dma_write_reg32(kChcr2, 0x01000401u);
  psx_dma_write_reg32(kChcr2, 0x01000401u);
  psx_sched_in_events = 0;
  EXPECT_TRUE(psx_dma_gpu_list_active());
  EXPECT_EQ(stats().starts, 1u);
  EXPECT_EQ(stats().starts_dropped, 1u);
  EXPECT_EQ(psx_dma_cycles_to_step(), 1u);
  // CHCR2 polls while it runs are counted.
  psx_dma_read_reg(kChcr2);
  EXPECT_EQ(stats().reads_in_walk, 1u);
  psx_sched_add_cycles(3);
  psx_sched_sync();
  EXPECT_TRUE(psx_dma_gpu_list_active());
  // Cancel mid-walk: no flag, no IRQ, MADR2 unchanged.
  psx_irq_set_registers(0, 0);
  psx_dma_write_reg32(kChcr2, 0x00000401u);
  EXPECT_FALSE(psx_dma_gpu_list_active());
  EXPECT_EQ(psx_dma_read_reg(kDicr), 0x00840000u);
  EXPECT_EQ(psx_irq_stat(), 0u);
  EXPECT_EQ(psx_dma_read_reg(kMadr2), 0x1000u);
  const PsxDmaListStats s = stats();
  EXPECT_EQ(s.cancels, 1u);
  EXPECT_EQ(s.cancel_ring_count, 1u);
  EXPECT_EQ(s.cancel_ring[0].nodes, 1u);
  EXPECT_EQ(s.cancel_ring[0].polls, 1u);
  psx_sched_add_cycles(100);
  psx_sched_sync();
  EXPECT_EQ(psx_irq_stat(), 0u);
}

TEST_F(GpuList, CheckpointResumesAWalk) {
  build_list();
  psx_sched_in_events = 1;
  psx_dma_write_reg32(kMadr2, 0x1000);
  psx_dma_write_reg32(kChcr2, 0x01000401u);
  psx_sched_in_events = 0;
  psx_sched_add_cycles(2);
  psx_sched_sync();
  std::vector<uint8_t> blob(psx_dma_state_size());
  psx_dma_state_save(blob.data());
  psx_dma_reset();
  ASSERT_TRUE(psx_dma_state_load(blob.data(), blob.size()));
  EXPECT_TRUE(psx_dma_gpu_list_active());
  psx_sched_add_cycles(6);
  psx_sched_sync();
  EXPECT_FALSE(psx_dma_gpu_list_active());
  EXPECT_EQ(psx_dma_read_reg(kMadr2), 0x00FFFFFFu);
}

uint32_t ram_rd(void*, uint32_t a) { return psx_bus_read32(a); }
const PsxDmaHooks kRam = {nullptr, ram_rd, nullptr, nullptr, nullptr, nullptr};

TEST_F(GpuList, QuietCyclesStopAtTheInterruptRequestTheEndAndTheLimit) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> mem;
    uint32_t limit, max_steps, stepped;  // stepped: cycles walked before the look-ahead
    uint32_t want;
  };
  const Case cases[] = {
      // Header 1, words 2..4, header 5, words 6..8: the last word ends it.
      {"two packets", {{0x1000, 0x03001100u}, {0x1100, 0x03FFFFFFu}}, 0x40000, 1024, 0, 8},
      {"two packets, 3 cycles in", {{0x1000, 0x03001100u}, {0x1100, 0x03FFFFFFu}}, 0x40000, 1024, 3, 5},
      {"interrupt request, second word",
       {{0x1000, 0x03001100u}, {0x1008, 0x1F000000u}, {0x1100, 0x03FFFFFFu}}, 0x40000, 1024, 0, 3},
      {"interrupt request, next packet",
       {{0x1000, 0x03001100u}, {0x1100, 0x03FFFFFFu}, {0x1104, 0x1F000000u}}, 0x40000, 1024, 2, 4},
      {"empty nodes", {{0x1000, 0x00001100u}, {0x1100, 0x00001200u}, {0x1200, 0x00FFFFFFu}}, 0x40000, 1024, 0, 3},
      {"node limit", {{0x2000, 0x00002000u}}, 3, 1024, 0, 4},
      {"look-ahead of 4 steps", {{0x1000, 0x03001100u}, {0x1100, 0x03FFFFFFu}}, 0x40000, 4, 0, 4},
  };
  for (const Case& c : cases) {
    for (uint32_t a = 0x1000; a < 0x1200; a += 4) psx_bus_write32(a, 0);
    for (const auto& [a, v] : c.mem) psx_bus_write32(a, v);
    PsxGpuListWalker w;
    psx_dma_gpu_list_begin(&w, c.mem[0].first, c.limit);
    if (c.stepped) psx_dma_gpu_list_step(&w, c.stepped, &kRam, nullptr);
    EXPECT_EQ(psx_dma_gpu_list_quiet_cycles(&w, c.max_steps), c.want) << c.what;
    // Not active: the wait.
    psx_dma_gpu_list_clear(&w);
    EXPECT_EQ(psx_dma_gpu_list_quiet_cycles(&w, c.max_steps), 0xFFFFFFFFu) << c.what;
  }
}

TEST_F(GpuList, HeldWalkOverAnInterruptRequestEndsAlikeInStepsAndWordByWord) {
  struct End {
    uint64_t cycles;
    uint32_t istat, gpustat, madr;
    PsxDmaHoldTotals hold;
  };
  auto run = [&](int32_t batches) {
    psx_sched_reset();
    psx_irq_set_registers(0, 0);
    psx_gpu_init();
    psx_dma_reset();
    psx_dma_write_reg32(kDpcr, 0x0FFFFFFFu);
    psx_dma_write_reg32(kDicr, 0x00840000u);
    // 40 NOP packets of 3 words, the 20th with the interrupt request.
    for (uint32_t i = 0; i < 40; ++i) {
      const uint32_t a = 0x1000 + 16 * i;
      psx_bus_write32(a, 0x03000000u | (i == 39 ? 0xFFFFFFu : a + 16));
      for (uint32_t k = 1; k <= 3; ++k) psx_bus_write32(a + 4 * k, i == 19 && k == 2 ? 0x1F000000u : 0);
    }
    psx_dma_held_walk_batches = batches;
    PsxDmaHoldTotals hold0;
    psx_dma_hold_stats(&hold0, nullptr);
    const uint64_t cycle0 = psx_cycle_count;
    psx_dma_write_reg32(kMadr2, 0x1000);
    psx_dma_write_reg32(kChcr2, 0x01000401u);
    psx_dma_held_walk_batches = 1;
    End e{psx_cycle_count - cycle0, psx_irq_stat(), psx_gpu_read_status(), psx_dma_read_reg(kMadr2), {}};
    psx_dma_hold_stats(&e.hold, nullptr);
    e.hold.words -= hold0.words;
    e.hold.steps -= hold0.steps;
    return e;
  };
  const End one = run(0), steps = run(1);
  EXPECT_EQ(one.cycles, 160u);
  EXPECT_EQ(steps.cycles, one.cycles);
  EXPECT_EQ(steps.istat, one.istat);
  EXPECT_EQ(steps.istat & 0x0Au, 0x0Au);  // GPU and DMA interrupts
  EXPECT_EQ(steps.gpustat >> 24 & 1u, 1u);
  EXPECT_EQ(steps.madr, 0x00FFFFFFu);
  EXPECT_EQ(steps.hold.words, 160u);
  EXPECT_EQ(one.hold.words, 160u);
  EXPECT_GE(one.hold.steps, 160u);
  EXPECT_LT(steps.hold.steps, 10u);
}

}  // namespace
