// Host services for mods over the real bus: guest RAM writes at the edge of
// RAM, VRAM uploads as the GPU is fed (and the picture they leave), SPU RAM
// uploads, GPU hint regions and records, the refusals inside an own-view
// observer, and the texture banks (numbering, budget, populate callback and
// their publication to a reader thread).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "../core/bus_fixture.h"
#include "bus/mod_arena.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "mods/mod_console_links.h"
#include "mods/mod_host_links.h"
#include "mods/mod_runtime_state.h"
#include "mods/mod_services.h"
#include "mods/mod_texbank.h"
#include "spu/spu.h"

using namespace TarnwheelV4;

namespace {

// ---- Texture banks (no machine needed) -------------------------------------------------

class Texbank : public ::testing::Test {
 protected:
  void TearDown() override { mod_texbank_reset(); }
};

TEST_F(Texbank, NumbersSizesAndRepeatedStores) {
  mod_texbank_reset();
  const std::vector<uint16_t> a(4 * 2, 0x1111), b(4 * 2, 0x2222);
  struct Case {
    const char* what;
    uint32_t bank, w, h;
    const uint16_t* px;
    int result;
  } const cases[] = {
      {"bank 0x10000 is bank 0", 0x10000, 4, 2, a.data(), 0},
      {"no pixels", 2, 4, 2, nullptr, 0},
      {"width 0", 2, 0, 2, a.data(), 0},
      {"width 1025", 2, 1025, 1, a.data(), 0},
      {"height 513", 2, 1, 513, a.data(), 0},
      {"bank 0x10001 fills bank 1", 0x10001, 4, 2, a.data(), 1},
      {"the same pixels again", 1, 4, 2, a.data(), 1},
      {"other pixels", 1, 4, 2, b.data(), 0},
      {"another size", 1, 2, 4, a.data(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mod_texbank_store(c.bank, c.w, c.h, c.px), c.result);
  }
  EXPECT_EQ(mod_texbank_total_bytes(), 16u) << "one bank counted once";
  uint32_t w = 9, h = 9;
  const uint16_t* px = mod_texbank_lookup(0x20001, &w, &h);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 4u);
  EXPECT_EQ(h, 2u);
  EXPECT_EQ(px[7], 0x1111);
  EXPECT_EQ(mod_texbank_lookup(3, &w, &h), nullptr);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(mod_texbank_lookup(1, nullptr, &h), nullptr);
  EXPECT_EQ(mod_texbank_lookup(0x10000, &w, &h), nullptr);
}

TEST_F(Texbank, BudgetEdge) {
  const std::vector<uint16_t> px(4, 7);
  mod_texbank_reset(8);
  EXPECT_EQ(mod_texbank_store(1, 2, 2, px.data()), 1) << "exactly the budget";
  EXPECT_EQ(mod_texbank_store(2, 1, 1, px.data()), 0) << "past it";
  uint32_t w = 0, h = 0;
  EXPECT_EQ(mod_texbank_lookup(2, &w, &h), nullptr) << "the refused bank stays empty";
  mod_texbank_reset(7);
  EXPECT_EQ(mod_texbank_store(1, 2, 2, px.data()), 0) << "one byte short";
  EXPECT_EQ(mod_texbank_total_bytes(), 0u);
}

int g_populate_calls = 0;
const uint16_t* g_nested = reinterpret_cast<const uint16_t*>(1);
void populate(uint32_t bank, uint32_t* w, uint32_t* h) {
  ++g_populate_calls;
  g_nested = mod_texbank_lookup(bank, w, h);  // asks again from inside: gets the empty bank
  const std::vector<uint16_t> px(3 * 3, static_cast<uint16_t>(bank));
  if (bank == 5) mod_texbank_store(bank, 3, 3, px.data());
}

TEST_F(Texbank, PopulateCallbackFillsAnEmptyBankOnce) {
  mod_texbank_reset();
  mod_texbank_set_populate_callback(populate);
  uint32_t w = 0, h = 0;
  const uint16_t* px = mod_texbank_lookup(5, &w, &h);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 3u);
  EXPECT_EQ(px[8], 5);
  EXPECT_EQ(g_populate_calls, 1);
  EXPECT_EQ(g_nested, nullptr);
  mod_texbank_lookup(5, &w, &h);
  EXPECT_EQ(g_populate_calls, 1) << "a filled bank needs no callback";
  EXPECT_EQ(mod_texbank_lookup(6, &w, &h), nullptr);
  EXPECT_EQ(g_populate_calls, 2);
  mod_texbank_set_populate_callback(nullptr);
}

TEST_F(Texbank, ApplyRule) {
  mod_texbank_reset();
  EXPECT_EQ(mod_texbank_applies(1, 0, 0), 0) << "switch off";
  mod_texbank_set_enabled(1);
  struct Case {
    int selected, state;
    uint32_t mode;
    int result;
  } const cases[] = {{1, 0, 0, 1}, {1, 0, 1, 1}, {1, 0, 3, 1}, {1, 0, 2, 0}, {0, 0, 0, 0}, {1, 1, 0, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(mod_texbank_applies(c.selected, c.state, c.mode), c.result)
        << c.selected << " " << c.state << " " << c.mode;
}

// A reader thread (the render thread's look-up) sees each bank either empty
// or whole while the emulation thread stores banks.
TEST_F(Texbank, ABankIsPublishedWhole) {
  mod_texbank_reset();
  constexpr uint32_t kBanks = 400, kW = 64, kH = 32;
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> torn{0}, seen{0};
  std::thread reader([&] {
    while (!stop.load()) {
      for (uint32_t b = 1; b <= kBanks; ++b) {
        uint32_t w = 0, h = 0;
        const uint16_t* px = mod_texbank_lookup(b, &w, &h);
        if (!px) continue;
        seen++;
        if (w != kW || h != kH || px[0] != b || px[kW * kH - 1] != b) torn++;
      }
    }
  });
  std::vector<uint16_t> px(kW * kH);
  for (uint32_t b = 1; b <= kBanks; ++b) {
    std::fill(px.begin(), px.end(), static_cast<uint16_t>(b));
    ASSERT_EQ(mod_texbank_store(b, kW, kH, px.data()), 1);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0u);
}

// ---- Services over the machine ---------------------------------------------------------

void set_own_view(bool on) { mod_runtime_state().own_view = on; }

class ModServices : public coretest::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    psx_mem_mod_reset();
    mod_gpu_hint_regions_reset();
    set_own_view(false);
  }
  void TearDown() override {
    mod_runtime_module().observer_depth = 0;
    set_own_view(false);
    mod_gpu_hint_regions_reset();
    mod_attach_gpu();
    BusFixture::TearDown();
  }
  // Inside an own-view observer hook.
  void observe() {
    set_own_view(true);
    mod_runtime_module().observer_depth = 1;
  }
};

// The GPU as a recorder: every GP0 and GP1 word in order.
struct GpuLog {
  std::vector<uint32_t> gp0, gp1, sources;
};
GpuLog g_gpu;
const ModVideoLinks* recording_links() {
  static ModVideoLinks links = *mod_host_video();
  links.gp0_write = [](uint32_t w) { g_gpu.gp0.push_back(w); };
  links.gp1_write = [](uint32_t w) { g_gpu.gp1.push_back(w); };
  links.set_gp0_source = [](uint32_t a) { g_gpu.sources.push_back(a); };
  return &links;
}

TEST_F(ModServices, VramUploadFeedsTheGpuAsAProgramWould) {
  ASSERT_NE(mod_host_video(), nullptr);
  mod_host_attach_video(recording_links());
  struct Case {
    uint32_t w, h;
    size_t data_words;
    std::vector<uint32_t> gp1;
  } const cases[] = {
      {5, 5, 13, {0x04000000u}},
      {6, 6, 18, {0x04000000u, 0x04000002u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    g_gpu = GpuLog{};
    ASSERT_EQ(mod_api_vram_upload(16, 32, c.w, c.h, 0x80010000u), 1);
    ASSERT_EQ(g_gpu.gp0.size(), 4 + c.data_words);
    EXPECT_EQ(g_gpu.gp0[0], 0x01000000u);
    EXPECT_EQ(g_gpu.gp0[1], 0xA0000000u);
    EXPECT_EQ(g_gpu.gp0[2], 16u | (32u << 16));
    EXPECT_EQ(g_gpu.gp0[3], c.w | (c.h << 16));
    EXPECT_EQ(g_gpu.gp1, c.gp1);
    EXPECT_EQ(g_gpu.sources.back(), 0x80010000u + 4 * (c.data_words - 1));
  }
  struct Refusal {
    const char* what;
    uint32_t x, y, w, h, address;
  } const refusals[] = {
      {"width 1025", 0, 0, 1025, 1, 0x80010000u},  {"x 1024", 1024, 0, 1, 1, 0x80010000u},
      {"width 0", 0, 0, 0, 1, 0x80010000u},        {"height 513", 0, 0, 1, 513, 0x80010000u},
      {"unaligned", 0, 0, 2, 2, 0x80010002u},      {"past RAM", 0, 0, 4, 4, 0x801FFFFCu},
      {"KSEG2", 0, 0, 2, 2, 0xC0000000u},
  };
  for (const Refusal& r : refusals) {
    g_gpu = GpuLog{};
    EXPECT_EQ(mod_api_vram_upload(r.x, r.y, r.w, r.h, r.address), 0) << r.what;
    EXPECT_TRUE(g_gpu.gp0.empty()) << r.what;
  }
  EXPECT_EQ(mod_api_vram_upload(0, 0, 1024, 1, 0x80010000u), 1) << "a full row";
  observe();
  EXPECT_EQ(mod_api_vram_upload(0, 0, 2, 2, 0x80010000u), 0) << "inside an observer";
}

TEST_F(ModServices, VramUploadReachesVram) {
  renderer_use_table(nullptr, RENDERER_SOFTWARE);
  psx_gpu_init();
  for (uint32_t i = 0; i < 18; ++i) poke(0x80010000u + 4 * i, (0x1000u + 2 * i) | ((0x1001u + 2 * i) << 16));
  ASSERT_EQ(mod_api_vram_upload(100, 200, 6, 6, 0x80010000u), 1);
  EXPECT_EQ(renderer_vram_read(100, 200), 0x1000);
  EXPECT_EQ(renderer_vram_read(105, 200), 0x1005);
  EXPECT_EQ(renderer_vram_read(105, 205), 0x1000 + 35);
}

TEST_F(ModServices, GuestRamWritesStayInRam) {
  const uint8_t bytes[7] = {1, 2, 3, 4, 5, 6, 7};
  ASSERT_EQ(mod_api_write_guest_ram(0x80020001u, bytes, 7), 1);
  EXPECT_EQ(peek(0x80020000u), 0x03020100u);
  EXPECT_EQ(peek(0x80020004u), 0x07060504u);
  EXPECT_EQ(mod_api_write_guest_ram(0x801FFFFEu, bytes, 2), 1) << "the last 2 bytes of 2 MB";
  EXPECT_EQ(peek(0x801FFFFCu) >> 16, 0x0201u);
  EXPECT_EQ(mod_api_write_guest_ram(0x801FFFFEu, bytes, 3), 0);
  EXPECT_EQ(mod_api_write_guest_ram(0x80000000u, nullptr, 4), 0);
  EXPECT_EQ(mod_api_write_guest_ram(0x80000000u, nullptr, 0), 1);
  EXPECT_EQ(mod_api_write_guest_ram(0xC0000000u, bytes, 1), 0);
  observe();
  EXPECT_EQ(mod_api_write_guest_ram(0x80020000u, bytes, 4), 0);
  EXPECT_EQ(peek(0x80020000u), 0x03020100u);
  EXPECT_EQ(mod_api_spu_voice_key_off(1), 1u) << "a refused key-off answers 1";
  EXPECT_EQ(mod_call_guest(&ctx, 0x80020000u, 0x80020010u, 0, 0, 0, 0), 0u);
}

TEST_F(ModServices, SpuUploadLandsInSoundRam) {
  psx_spu_init();
  for (uint32_t i = 0; i < 4; ++i) poke(0x80020000u + 4 * i, 0xA0B0C000u + i);
  ASSERT_EQ(mod_api_spu_upload(0x1000, 0x80020000u, 16, 1), 1);
  EXPECT_EQ(psx_spu_control() & 0x30u, 0u) << "the transfer was stopped";
  psx_spu_write_reg(0x1F801DA6u, 0x1000 / 8);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(psx_spu_dma_read(), 0xA0B0C000u + i);
  EXPECT_EQ(mod_api_spu_upload(0x1004, 0x80020000u, 16, 1), 0) << "SPU address not a multiple of 8";
  EXPECT_EQ(mod_api_spu_upload(0x1000, 0x80020002u, 16, 1), 0) << "guest address not a multiple of 4";
  EXPECT_EQ(mod_api_spu_upload(0x1000, 0x80020000u, 0x80004, 1), 0) << "more than 512 KiB";
}

void put_float(uint32_t address, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  psx_bus_host_write32(address, bits);
}

TEST_F(ModServices, GpuHintRegionsAndRecords) {
  uint32_t words[9] = {0x3480FF00u, 0, 0, 0x12000000u, 0, 0, 0x34000000u, 0, 0};
  const uint32_t small = mod_api_add_gpu_hint_region(79, 4);
  ASSERT_NE(small, 0u);
  EXPECT_EQ(mod_gpu_hint_texbank(small, words, 9), 0x3412) << "a bank number from words 6 and 3";
  EXPECT_EQ(mod_gpu_hint_texbank(small + 43, words, 9), 0x3412);
  EXPECT_EQ(mod_gpu_hint_texbank(small + 44, words, 9), 0) << "fewer than 36 bytes left";
  EXPECT_EQ(mod_gpu_hint_texbank(small, words, 8), 0);
  words[0] = 0x38000000u;
  EXPECT_EQ(mod_gpu_hint_texbank(small, words, 9), 0) << "not a textured shaded triangle";
  words[0] = 0x34000000u;
  float factors[3];
  uint32_t values[6];
  EXPECT_EQ(mod_gpu_hint_read(small, factors, values), 0) << "79 bytes never hold a record";

  const uint32_t region = mod_api_add_gpu_hint_region(80, 4);
  ASSERT_NE(region, 0u);
  auto write_record = [&](float factor, float value) {
    psx_bus_host_write32(region + 36, 0x48545031u);
    put_float(region + 40, 0.5f);
    put_float(region + 44, factor);
    put_float(region + 48, 1.0f);
    for (uint32_t k = 0; k < 6; ++k) put_float(region + 52 + 4 * k, k == 5 ? value : -2048.0f);
  };
  struct Case {
    const char* what;
    float factor, value;
    int result;
  } const cases[] = {
      {"factor 1.0 and value 2048", 1.0f, 2048.0f, 1},
      {"factor 0", 0.0f, 1.0f, 0},
      {"factor NaN", std::numeric_limits<float>::quiet_NaN(), 1.0f, 0},
      {"factor 1.0000001", 1.0000001f, 1.0f, 0},
      {"value past 2048", 0.25f, 2048.001f, 0},
      {"value infinite", 0.25f, std::numeric_limits<float>::infinity(), 0},
  };
  for (const Case& c : cases) {
    write_record(c.factor, c.value);
    EXPECT_EQ(mod_gpu_hint_read(region, factors, values), c.result) << c.what;
  }
  write_record(0.75f, 12.5f);
  ASSERT_EQ(mod_gpu_hint_read(region | 0x80000000u, factors, values), 1);
  EXPECT_EQ(factors[1], 0.75f);
  float v5;
  std::memcpy(&v5, &values[5], 4);
  EXPECT_EQ(v5, 12.5f);
  psx_bus_host_write32(region + 36, 0x48545032u);
  EXPECT_EQ(mod_gpu_hint_read(region, factors, values), 0) << "another tag";

  EXPECT_EQ(mod_api_add_gpu_hint_region(39, 4), 0u);
  for (int i = 2; i < 16; ++i) ASSERT_NE(mod_api_add_gpu_hint_region(40, 4), 0u);
  EXPECT_EQ(mod_api_add_gpu_hint_region(40, 4), 0u) << "16 regions at most";
  mod_gpu_hint_regions_reset();
  observe();
  EXPECT_EQ(mod_api_add_gpu_hint_region(40, 4), 0u);
}

}  // namespace
