// The store filter of a render pass, by table: what lands in RAM and the
// scratchpad, which I/O stores are passed on to the devices, and the class
// each refused store is counted in.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gl/passes/render_pass.h"

namespace {

struct Passed {
  uint32_t address, value;
  int width;
};
std::vector<Passed> g_passed;
void record_mmio(uint32_t address, uint32_t value, int width) { g_passed.push_back({address, value, width}); }

TEST(PassAccess, StoreFilterByTable) {
  static uint8_t ram[0x200000];
  static uint8_t scratch[1024];
  PsxBusView view{ram, sizeof ram, scratch, sizeof scratch, 0, record_mmio};
  const struct {
    uint32_t address, value;
    int width;
    int32_t result;  // -1 handled, else the class
    bool passed;     // reached the MMIO write
  } cases[] = {
      {0x80001000u, 0x11223344u, 4, -1, false},
      {0x00201000u, 0x55u, 1, -1, false},  // 2 MiB above: the mirror of 0x1000
      {0x1F800010u, 0xAABBu, 2, -1, false},
      {0x1F8003FEu, 0xCCDDEEFFu, 4, -1, false},  // the two bytes that fit
      {0xC0000000u, 1, 4, RENDER_PASS_DROP_OTHER, false},  // KSEG2
      {0x1F000000u, 1, 4, RENDER_PASS_DROP_OTHER, false},  // expansion region
      {0x1F810000u, 1, 4, RENDER_PASS_DROP_OTHER, false},  // past the I/O window
      {0x1F801810u, 0xE1000000u, 4, -1, true},           // GP0 word
      {0x1F801810u, 0x1234u, 2, RENDER_PASS_DROP_GPU, false},  // GP0 halfword
      {0x1F801814u, 0x10000007u, 4, -1, true},           // GP1 0x10 GPU information
      {0x1F801814u, 0x04000002u, 4, -1, true},           // GP1 0x04 DMA direction
      {0x1F801814u, 0x01000000u, 4, RENDER_PASS_DROP_GPU, false},
      {0x1F8010A0u, 0x80100000u, 4, -1, true},           // DMA 2 MADR
      {0x1F8010E8u, 0x11000002u, 4, -1, true},           // DMA 6 CHCR
      {0x1F8010C8u, 0x01000201u, 4, RENDER_PASS_DROP_DMA, false},  // DMA 4 CHCR
      {0x1F8010F4u, 0x00800000u, 4, -1, true},           // DICR
      {0x1F801070u, 0xFFFFFFFEu, 4, -1, true},           // I_STAT
      {0x1F801D80u, 0x3FFFu, 2, RENDER_PASS_DROP_SPU, false},
      {0x1F801801u, 0x01u, 1, RENDER_PASS_DROP_CD, false},
      {0x1F801104u, 0u, 2, RENDER_PASS_DROP_TIMER, false},
      {0x1F801040u, 0x01u, 1, RENDER_PASS_DROP_OTHER, false},  // serial port
  };
  render_pass_reset();
  for (const auto& c : cases) {
    g_passed.clear();
    EXPECT_EQ(render_pass_filter_store(&view, c.address, c.value, c.width), c.result) << std::hex << c.address;
    EXPECT_EQ(g_passed.size(), c.passed ? 1u : 0u) << std::hex << c.address;
    if (c.passed && !g_passed.empty()) {
      EXPECT_EQ(g_passed[0].value, c.value);
      EXPECT_EQ(g_passed[0].width, c.width);
    }
  }
  uint32_t word;
  std::memcpy(&word, ram + 0x1000, 4);
  EXPECT_EQ(word, 0x11223355u);
  EXPECT_EQ(scratch[0x10], 0xBB);
  EXPECT_EQ(scratch[0x11], 0xAA);
  EXPECT_EQ(scratch[0x3FE], 0xFF);
  EXPECT_EQ(scratch[0x3FF], 0xEE);
  RenderPassStats s;
  render_pass_stats_get(&s);
  EXPECT_EQ(s.dropped[RENDER_PASS_DROP_SPU], 1u);
  EXPECT_EQ(s.dropped[RENDER_PASS_DROP_CD], 1u);
  EXPECT_EQ(s.dropped[RENDER_PASS_DROP_TIMER], 1u);
  EXPECT_EQ(s.dropped[RENDER_PASS_DROP_DMA], 1u);
  EXPECT_EQ(s.dropped[RENDER_PASS_DROP_GPU], 2u);
  EXPECT_EQ(s.dropped[RENDER_PASS_DROP_OTHER], 4u);

  // Under cache isolation the bus has already routed the store.
  view.cache_isolated = 1;
  std::memset(ram, 0, 8);
  EXPECT_EQ(render_pass_filter_store(&view, 0x80000000u, 0xFFFFFFFFu, 4), -1);
  EXPECT_EQ(ram[0], 0);
  // The I/O class alone, without a store.
  g_passed.clear();
  EXPECT_EQ(render_pass_mmio_class(0x1F801814u, 0x01000000u, 4), RENDER_PASS_DROP_GPU);
  EXPECT_EQ(render_pass_mmio_class(0x1F8010AFu, 0, 1), -1);
  EXPECT_EQ(render_pass_mmio_class(0x1F8010B0u, 0, 4), RENDER_PASS_DROP_DMA);
  EXPECT_TRUE(g_passed.empty());
}

// Outside a pass the callback operations refuse and the device-read hook
// allows everything.
TEST(PassAccess, CallbackOperationsNeedAPass) {
  render_pass_reset();
  EXPECT_EQ(render_pass_device_read(0x1F801801u, 1), 1);
  EXPECT_EQ(render_pass_set_eye_offset(1, 2, 3), 0);
  RenderPassViewOverride v{};
  v.size = 76;
  EXPECT_EQ(render_pass_set_view_override(&v), 0);
  EXPECT_EQ(render_pass_run_span(nullptr, 0x80010000u, 0x80010010u), 0);
  EXPECT_EQ(render_pass_local_view_active(), 0);
  EXPECT_EQ(render_pass_set_flip_shown(2), 0);
  EXPECT_EQ(render_pass_set_flip_shown(1), 1);
  EXPECT_EQ(render_pass_set_netplay_allowed(5), 1);
  EXPECT_EQ(render_pass_netplay_allowed(), 1);
  render_pass_reset();
  EXPECT_EQ(render_pass_netplay_allowed(), 0);
}

}  // namespace
