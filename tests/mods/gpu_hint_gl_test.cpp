// Shaded textured triangles in a mod's GPU hint region, delivered by a DMA
// linked list over the real bus to the GPU and drawn by the OpenGL renderer
// (hidden context, scale 2): the triangle samples its texture bank, takes
// the hint record's exact positions (with the draw offset) and perspective
// factors, and the bank is deselected after it. Without the OpenGL
// renderer, or with a bank that cannot be selected, nothing is drawn.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "../core/bus_fixture.h"
#include "../gl/gl_harness.h"
#include "bus/dma.h"
#include "bus/mod_arena.h"
#include "gl/gl_settings.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "mods/mod_services.h"
#include "mods/mod_texbank.h"

namespace {

constexpr uint32_t kDpcr = 0x1F8010F0u, kMadr2 = 0x1F8010A0u, kBcr2 = 0x1F8010A4u, kChcr2 = 0x1F8010A8u;
constexpr uint32_t kSetup = 0x80001000u;  // draw area and offset node
constexpr uint32_t kPlain = 0x80002000u;  // a packet node outside every hint region
constexpr uint32_t kBank = 0x0102;
constexpr uint16_t kGreen = 0x03E0;
constexpr int32_t kOffX = 8, kOffY = 4;
constexpr uint32_t kTag = 0x48545031u;
// The hint record's positions: the upper right half of the square whose
// upper left half the integer vertices give (the renderer keeps a precise
// triangle within the integer one's bounds).
constexpr float kHint[6] = {100.5f, 100.0f, 160.0f, 100.0f, 160.0f, 160.0f};

// What the renderer was asked, recorded around the table it wraps.
struct Seen {
  int draws = 0;
  unsigned bank_at_draw = 0;
  int32_t precise[7] = {};
  float persp[4] = {};
};
Seen g_seen;
RendererOps g_base;

const RendererOps* recording(const RendererOps& base) {
  static RendererOps rec;
  g_base = base;
  rec = base;
  rec.set_precise_vertices = [](int32_t e, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    const int32_t v[7] = {e, x0, y0, x1, y1, x2, y2};
    std::memcpy(g_seen.precise, v, sizeof v);
    if (g_base.set_precise_vertices) g_base.set_precise_vertices(e, x0, y0, x1, y1, x2, y2);
  };
  rec.set_texture_perspective = [](int32_t e, float w0, float w1, float w2) {
    g_seen.persp[0] = float(e);
    g_seen.persp[1] = w0;
    g_seen.persp[2] = w1;
    g_seen.persp[3] = w2;
    if (g_base.set_texture_perspective) g_base.set_texture_perspective(e, w0, w1, w2);
  };
  rec.draw_triangle_shaded_textured = [](int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1,
                                         int32_t y1, int32_t u1, int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                         int32_t u2, int32_t v2, uint32_t c2, uint16_t cx, uint16_t cy, uint16_t tp,
                                         int32_t raw) {
    ++g_seen.draws;
    g_seen.bank_at_draw = gl_selected_bank_texture();
    g_base.draw_triangle_shaded_textured(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, cx, cy, tp, raw);
  };
  return &rec;
}

class GpuHintGl : public coretest::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    psx_sched_reset();
    psx_irq_set_registers(0, 0);
    psx_dma_reset();
    psx_mem_mod_reset();
    mod_gpu_hint_regions_reset();
    mod_texbank_reset();
  }
  void TearDown() override {
    renderer_use_table(nullptr, RENDERER_SOFTWARE);
    if (const RendererOps* gl = gl_get_ops_table()) gl->init(nullptr);
    mod_gpu_hint_regions_reset();
    mod_texbank_reset();
    BusFixture::TearDown();
  }

  // Writes a packet node at node (9 words: op 0x35, the bank number in the
  // top bytes of words 3 and 6) whose list ends after it.
  void put_packet(uint32_t node, uint32_t bank = kBank) {
    const uint32_t w[10] = {
        0x09FFFFFFu,
        0x35808080u,
        (100u << 16) | 100u,
        0x00000000u,                                // uv (0, 0), CLUT 0
        ((bank & 0xFFu) << 24) | 0x808080u,         // c1
        (100u << 16) | 160u,
        (0x100u << 16) | 60u,                       // uv (60, 0), 15-bit page 0
        ((bank >> 8) << 24) | 0x808080u,            // c2
        (160u << 16) | 100u,
        60u << 8,                                   // uv (0, 60)
    };
    for (uint32_t i = 0; i < 10; ++i) poke(node + 4 * i, w[i]);
  }
  void put_record(uint32_t packet, uint32_t tag) {
    poke(packet + 36, tag);
    const float factors[3] = {1.0f, 1.0f, 1.0f};
    for (uint32_t k = 0; k < 3; ++k) poke_float(packet + 40 + 4 * k, factors[k]);
    for (uint32_t k = 0; k < 6; ++k) poke_float(packet + 52 + 4 * k, kHint[k]);
  }
  void poke_float(uint32_t address, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    poke(address, bits);
  }
  // Draw area, offset, then the packet node, through DMA channel 2.
  void run_list(uint32_t packet_node) {
    const uint32_t setup[4] = {(3u << 24) | (packet_node & 0xFFFFFFu), 0xE3000000u, 0xE4000000u | (511u << 10) | 1023u,
                               0xE5000000u | (uint32_t(kOffY) << 11) | uint32_t(kOffX)};
    for (uint32_t i = 0; i < 4; ++i) poke(kSetup + 4 * i, setup[i]);
    g_seen = Seen{};
    psx_dma_write_reg32(kDpcr, 0x0FFFFFFFu);
    psx_dma_write_reg32(kMadr2, kSetup);
    psx_dma_write_reg32(kBcr2, 0);
    psx_dma_write_reg32(kChcr2, 0x01000401u);
    ASSERT_EQ(psx_dma_read_reg(kChcr2) & 0x01000000u, 0u) << "the list was delivered";
  }
  void use(const RendererOps& base, int type) {
    renderer_use_table(recording(base), type);
    psx_gpu_init();
  }
};

int32_t fixed(float v, int32_t offset) { return int32_t(std::lround((double(v) + offset) * 65536.0)); }

TEST_F(GpuHintGl, BankTrianglesDrawFromTheBankAtTheHintedPositions) {
  GLT_START_OR_SKIP(2);
  const RendererOps* gl = gl_get_ops_table();
  ASSERT_NE(gl, nullptr);
  const uint32_t region = mod_api_add_gpu_hint_region(96, 4);
  ASSERT_NE(region, 0u);
  const uint32_t packet = region + 4;
  put_packet(region);
  put_record(packet, kTag);
  const std::vector<uint16_t> texels(64 * 64, kGreen);
  ASSERT_EQ(mod_texbank_store(kBank, 64, 64, texels.data()), 1);

  use(*gl, RENDERER_OPENGL);
  run_list(region);
  ASSERT_EQ(g_seen.draws, 1);
  EXPECT_NE(g_seen.bank_at_draw, 0u) << "drawn from the bank";
  EXPECT_EQ(gl_selected_bank_texture(), 0u) << "deselected after the draw";
  const int32_t want[7] = {1,
                           fixed(kHint[0], kOffX), fixed(kHint[1], kOffY), fixed(kHint[2], kOffX),
                           fixed(kHint[3], kOffY), fixed(kHint[4], kOffX), fixed(kHint[5], kOffY)};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(g_seen.precise[i], want[i]) << "precise value " << i;
  EXPECT_EQ(g_seen.precise[1], (108 << 16) + 0x8000) << "16.16 with the draw offset";
  EXPECT_EQ(g_seen.persp[0], 1.0f);
  EXPECT_EQ(g_seen.persp[1], 1.0f);
  // The picture: bank texels where the hint puts the triangle, nothing
  // where only the integer vertices are.
  glt::Vram out(1024 * 512);
  gl_read_back_vram(out.data());
  EXPECT_EQ(out[(kOffY + 120) * 1024 + kOffX + 155], kGreen) << "inside the hinted triangle only";
  EXPECT_EQ(out[(kOffY + 140) * 1024 + kOffX + 105], 0u) << "inside the integer triangle only";

  struct Case {
    const char* what;
    uint32_t node;  // the packet's node
    uint32_t tag;
    uint32_t bank;  // named by the packet (only kBank is stored)
    int draws;
    bool from_bank;
    int32_t precise_on;
  } const cases[] = {
      {"a record with another tag: the bank at the integer positions", region, kTag + 1, kBank, 1, true, 0},
      {"an empty bank cannot be selected: nothing is drawn", region, kTag, 0x0203, 0, false, 0},
      {"outside every hint region: an ordinary triangle", kPlain, kTag, kBank, 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_packet(c.node, c.bank);
    put_record(c.node + 4, c.tag);
    use(*gl_get_ops_table(), RENDERER_OPENGL);
    run_list(c.node);
    EXPECT_EQ(g_seen.draws, c.draws);
    if (c.draws) EXPECT_EQ(g_seen.bank_at_draw != 0, c.from_bank);
    if (c.draws) EXPECT_EQ(g_seen.precise[0], c.precise_on);
    EXPECT_EQ(gl_selected_bank_texture(), 0u);
  }

  // The software renderer draws no bank triangle.
  put_packet(region);
  use(*renderer_software_ops(), RENDERER_SOFTWARE);
  run_list(region);
  EXPECT_EQ(g_seen.draws, 0);
  EXPECT_EQ(psx_gpu_vram()[(kOffY + 140) * 1024 + kOffX + 105], 0u);
}

}  // namespace
