// Guest and host accesses at arbitrary addresses, widths and alignments,
// aimed at the ends of every region, never leave the host buffers (run under
// a sanitizer to see it) and never end the program. Deterministic PRNG.
#include <cstring>

#include "bus/bus.h"
#include "core/code_pages.h"
#include "bus/mod_arena.h"
#include "bus_fixture.h"

using bus_test::BusTest;

namespace {

struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint32_t>(s >> 16);
  }
};

// Region edges a stray access is most likely to break.
constexpr uint32_t kEdges[] = {
    0x00000000u, 0x001FFFFCu, 0x00200000u, 0x007FFFFCu, 0x00800000u, 0x00FFFFFCu, 0x01000000u,
    0x1EFFFFFCu, 0x1F000000u, 0x1F0FFFFCu, 0x1F100000u, 0x1F7FFFFCu, 0x1F800000u, 0x1F8003FCu,
    0x1F800400u, 0x1F801000u, 0x1F801070u, 0x1F8010F0u, 0x1F801800u, 0x1F801C00u, 0x1F801FFCu,
    0x1F802000u, 0x1F803FFCu, 0x1F804000u, 0x1FBFFFFCu, 0x1FC00000u, 0x1FC7FFFCu, 0x1FC80000u,
    0x1FFFFFFCu, 0xFFFE0130u, 0xFFFFFFFCu};
constexpr uint32_t kSegments[] = {0x00000000u, 0x80000000u, 0xA0000000u};

TEST_F(BusTest, ArbitraryAccessesStayInsideTheirBuffers) {
  psx_mem_mod_reset();
  ASSERT_NE(psx_mem_mod_alloc_exp1(0x1000, 4), 0u);
  ASSERT_NE(psx_mem_mod_alloc_ext(0x2000, 4), 0u);
  uint32_t sr = 0;
  psx_bus_set_sr_ptr(&sr);
  Rng rng;
  uint32_t sink = 0;
  for (int i = 0; i < 200000; ++i) {
    const uint32_t r = rng.next();
    uint32_t a = kEdges[r % (sizeof kEdges / sizeof kEdges[0])];
    if (a < 0xC0000000u) a |= kSegments[(r >> 8) % 3];
    a += (rng.next() % 9) - 4;  // -4 .. +4 around the edge, any alignment
    if (a >= 0x1F801000u && a < 0x1F804000u && (r & 0x100)) continue;  // keep device state sane
    const uint32_t v = rng.next();
    switch ((r >> 12) % 12) {
      case 0: sink += psx_bus_read32(a); break;
      case 1: sink += psx_bus_read16(a); break;
      case 2: sink += psx_bus_read8(a); break;
      case 3: psx_bus_write32(a, v); break;
      case 4: psx_bus_write16(a, v); break;
      case 5: psx_bus_write8(a, v); break;
      case 6: psx_bus_host_write32(a, v); break;
      case 7: psx_bus_host_write16(a, v); break;
      case 8: {
        uint32_t w = 0;
        sink += psx_mem_peek32(a, &w) + w;
        break;
      }
      case 9: psx_bus_write_sandboxed(a, v, 1 + (r >> 20) % 4); break;
      case 10: sink += psx_mem_word_addr(a) + psx_mem_dma_word_addr(a) + psx_mem_code_dirty(a); break;
      case 11: sr = (r & 0x10000u); break;  // toggles cache isolation
    }
  }
  psx_bus_set_sr_ptr(nullptr);
  psx_mem_mod_journal_undo();
  EXPECT_NE(sink, 1u);  // keeps the reads
}

TEST_F(BusTest, BookkeepingCallsAcceptAnyRange) {
  static uint8_t image[0x3000];
  psx_mem_text_guard_arm(0x1FF000u, image, sizeof image);  // clipped at the RAM end
  const uint32_t odd[][2] = {{0xFFFFFFFFu, 0xFFFFFFFFu}, {0x1FF000u, 0xFFFFFFFFu}, {0x1FFFFFu, 2},
                             {0, 0},                     {0x7FFFFFu, 0x10},        {0x1FF000u, 0x1000u}};
  for (const auto& p : odd) {
    psx_mem_mark_dirty(p[0], p[1]);
    psx_mem_mark_code_pages(p[0], p[1]);
    (void)psx_mem_page_gen_sum(p[0], p[1]);
    psx_mem_kbless_invalidate(p[0], p[1]);
    psx_mem_text_image_patch(p[0], image, p[1] < sizeof image ? p[1] : sizeof image);
    (void)psx_mem_text_ranges_match(p, 1);
    psx_mem_text_note_write(p[0], 0xFFFFFFFFu, 4);
    (void)psx_mem_text_native_ok(p[0]);
    (void)psx_mem_mod_ext_range_ok(p[0], p[1]);
    (void)psx_mem_dirty_word(p[0]);
    psx_mem_code_note_write(p[0], 4);
  }
  psx_mem_invalidate_code_tracking();
  EXPECT_EQ(psx_mem_text_guard_armed(), 1);
}

}  // namespace
