// Draw-distance clamp sites applied by the interpreter: the source register
// is limited before the instruction at a matching site in the game's text runs.
#include <gtest/gtest.h>

#include "core/cpu_run.h"
#include "core/draw_clamp.h"
#include "interp_harness.h"

namespace {

TEST(DrawClampInterp, InterpreterClampsBeforeTheInstructionRuns) {
  using namespace mips;
  constexpr uint32_t kCode = 0x80010000u;
  const uint32_t kSlt = slt(v0, a0, a1);  // distance test: v0 = a0 < a1
  struct Case {
    const char* name;
    int32_t enabled;
    uint32_t expected_word;
    uint32_t text_lo, text_hi;
    uint32_t v0, a0;
  };
  const Case cases[] = {
      {"clamped", 1, kSlt, kCode, kCode + 0x1000, 1, 100},
      {"switched off", 0, kSlt, kCode, kCode + 0x1000, 0, 5000},
      {"code changed", 1, kSlt + 1, kCode, kCode + 0x1000, 0, 5000},
      {"outside the game's text", 1, kSlt, kCode + 0x2000, kCode + 0x3000, 0, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InterpHarness h;
    h.place(kCode, {addiu(t0, zero, 1), kSlt, nop, nop});
    psx_dispatch_set_game_text(c.text_lo, c.text_hi);
    const PsxDrawDistSite site{kCode + 4, c.expected_word, a0, 100};
    ASSERT_EQ(psx_interp_drawdist_set_sites(&site, 1), 1u);
    psx_interp_drawdist_enable(c.enabled);
    h.ctx.gpr[a0] = 5000;
    h.ctx.gpr[a1] = 200;
    psx_interp_run(&h.ctx, kCode, kCode + 12, 100);
    EXPECT_EQ(h.ctx.gpr[v0], c.v0);
    EXPECT_EQ(h.ctx.gpr[a0], c.a0);
  }
  psx_interp_drawdist_set_sites(nullptr, 0);
  psx_interp_drawdist_enable(0);
  psx_dispatch_set_game_text(0, 0);
}

}  // namespace
