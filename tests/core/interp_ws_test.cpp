// Widescreen screen-edge sites in interpreted code: guest instructions at
// listed addresses, run through the dispatcher (fast path on and off), give
// the widened results of the widescreen engine at 16:9 (cull margin 53), the
// game's own results at 4:3, and code at unlisted addresses is untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/core_links.h"
#include "core/interp_blocks.h"
#include "core/sched.h"
#include "gte/widescreen.h"
#include "interp_harness.h"
#include "interp_links.h"

using namespace mips;

namespace {

constexpr uint32_t kCode = 0x80010000;
constexpr uint32_t kData = 0x80020000;
constexpr uint32_t kElsewhere = 0x80030000;

enum class Kind {
  Bias, BiasLower, Slti, SltiLower, Range, Negsub, Vxrange, Depth, PlaneNx, XclipLoad, ClipEdge,
  Bltz, Bgez, Keep, SignedX, Backdrop, MaskedReject, CullKeep, CullScale, CullAngle, A1, ScreenX, None,
};

// Empties every site table, then lists addr under kind (None: nothing).
void configure(Kind kind, uint32_t addr, uint32_t word) {
  const uint32_t a[1] = {addr};
  auto one = [&](Kind k) { return kind == k ? a : nullptr; };
  auto n = [&](Kind k) { return kind == k ? 1 : 0; };
  ws_set_bias_slti_range_sites(one(Kind::Bias), n(Kind::Bias), one(Kind::Slti), n(Kind::Slti), one(Kind::Range),
                               n(Kind::Range));
  ws_set_bias_lower_sites(one(Kind::BiasLower), n(Kind::BiasLower));
  ws_set_slti_lower_sites(one(Kind::SltiLower), n(Kind::SltiLower));
  ws_set_negsub_sites(one(Kind::Negsub), n(Kind::Negsub));
  ws_set_vxrange_sites(one(Kind::Vxrange), n(Kind::Vxrange));
  ws_set_depth_sites(one(Kind::Depth), n(Kind::Depth));
  ws_set_plane_nx_sites(one(Kind::PlaneNx), n(Kind::PlaneNx));
  ws_set_xclip_load_sites(one(Kind::XclipLoad), n(Kind::XclipLoad));
  ws_set_clip_edge_x_load_sites(one(Kind::ClipEdge), n(Kind::ClipEdge), 320);
  ws_set_branch_sites(one(Kind::Bltz), n(Kind::Bltz), one(Kind::Bgez), n(Kind::Bgez), one(Kind::Keep),
                      n(Kind::Keep));
  const uint32_t w[1] = {word};
  ws_set_signed_x_bounds(one(Kind::SignedX), w, n(Kind::SignedX));
  ws_set_backdrop_x_sites(one(Kind::Backdrop), n(Kind::Backdrop));
  ws_set_a1_screen_x_sites(one(Kind::A1), n(Kind::A1), one(Kind::ScreenX), n(Kind::ScreenX));
  // Cull sites: reject unless bit 0 is set; keep forced to 1; the right
  // operand scaled as a 160-pixel half-extent; a widened view angle.
  const uint32_t mask[1] = {1}, forced[1] = {1};
  const uint8_t operand[1] = {1};
  const int32_t half[1] = {160};
  ws_set_masked_reject_sites(one(Kind::MaskedReject), w, mask, n(Kind::MaskedReject));
  ws_set_cull_keep_sites(one(Kind::CullKeep), w, forced, n(Kind::CullKeep));
  ws_set_cull_scale_sites(one(Kind::CullScale), w, operand, half, n(Kind::CullScale));
  ws_set_cull_angle_sites(one(Kind::CullAngle), w, n(Kind::CullAngle));
}

// 16:9 projection widening, or 4:3.
void set_aspect(bool wide) {
  ws_init();
  ws_set_full_2d(1);
  if (wide)
    ws_set_mode(16, 9, 0, 0, 1);
  else
    ws_set_mode(4, 3, 0, 0, 1);
}

struct SiteCase {
  const char* name;
  Kind kind;
  std::vector<uint32_t> code;  // the site is the first word
  uint32_t in;                 // t0 and the word at kData (t3 = 100)
  uint32_t plain;              // t2 as the game computes it
  std::function<uint32_t()> wide;  // t2 from the engine's functions at 16:9
};

// t2 = 1 when the branch at the first word falls through, else 0.
std::vector<uint32_t> branch_probe(uint32_t br) { return {br, ori(t2, zero, 0), ori(t2, zero, 1), nop}; }

uint32_t run_site(const SiteCase& c, uint32_t site_addr) {
  psx_sched_reset();
  psx_sched_conservative = 0;
  psx_cycle_count = 1000;
  InterpHarness h;
  // No event due and no cache refills, so the run loop's fast path takes
  // every instruction it covers.
  psx_sched_deadline = ~0ull;
  psx_icache_switch = 0;
  std::vector<uint32_t> code = c.code;
  code.push_back(jr(ra));
  code.push_back(nop);
  h.place(kCode, code);
  h.wr32(kData, c.in);
  configure(c.kind, site_addr, c.code[0]);
  h.ctx.gpr[t0] = c.in;
  h.ctx.gpr[t1] = kData;
  h.ctx.gpr[t3] = 100;
  h.ctx.gpr[t2] = 0xDEADBEEF;
  EXPECT_TRUE(h.run(kCode)) << c.name;
  return c.kind == Kind::Backdrop || c.kind == Kind::ScreenX ? h.rd16(kData + 4) : h.ctx.gpr[t2];
}

TEST(InterpWidescreen, SitesWidenAtSixteenNineOnly) {
  const std::vector<SiteCase> cases = {
      {"slti right edge", Kind::Slti, {slti(t2, t0, 320)}, 330, 0,
       [] { return (uint32_t)ws_slti_widened(330, 320); }},
      {"slti lower edge", Kind::SltiLower, {slti(t2, t0, 0)}, (uint32_t)-10, 1,
       [] { return (uint32_t)ws_slti_lower_widened(-10, slti(t2, t0, 0)); }},
      {"slti depth bound", Kind::Depth, {slti(t2, t0, 100)}, 120, 0,
       [] { return (uint32_t)(120 < ws_depth_bound(100)); }},
      {"sltiu range", Kind::Range, {sltiu(t2, t0, 320)}, 330, 0,
       [] { return (uint32_t)(330u < (uint32_t)(320 + 2 * ws_bias_value())); }},
      {"sltiu vertex range", Kind::Vxrange, {sltiu(t2, t0, 320)}, 330, 0,
       [] { return (uint32_t)ws_vxrange_test(330, sltiu(t2, t0, 320)); }},
      {"addiu bias", Kind::Bias, {addiu(t2, t0, 10)}, 100, 110, [] { return 110u + ws_bias_value(); }},
      {"addiu bias lower", Kind::BiasLower, {addiu(t2, t0, 10)}, 100, 110, [] { return 110u - ws_bias_value(); }},
      {"addi bias", Kind::Bias, {addi(t2, t0, 10)}, 100, 110, [] { return 110u + ws_bias_value(); }},
      {"addiu signed bound", Kind::SignedX, {addiu(t2, zero, -160)}, 0, (uint32_t)-160,
       [] { return (uint32_t)ws_widen_signed_x_imm(-160); }},
      {"ori signed bound", Kind::SignedX, {ori(t2, zero, 160)}, 0, 160,
       [] { return (uint32_t)ws_widen_signed_x_imm(160); }},
      {"lui signed bound", Kind::SignedX, {lui(t2, 0x00A0)}, 0, 0x00A00000,
       [] { return (uint32_t)ws_widen_signed_x_upper(0x00A00000); }},
      {"subu negate", Kind::Negsub, {subu(t2, zero, t0)}, 160, (uint32_t)-160,
       [] { return (uint32_t)(-160 - ws_cull_margin()); }},
      {"sub negate", Kind::Negsub, {sub(t2, zero, t0)}, 160, (uint32_t)-160,
       [] { return (uint32_t)(-160 - ws_cull_margin()); }},
      {"lw plane normal", Kind::PlaneNx, {lw(t2, 0, t1), nop}, 4096, 4096,
       [] { return (uint32_t)ws_scale_plane_nx(4096); }},
      {"lw x clip", Kind::XclipLoad, {lw(t2, 0, t1), nop}, 300, 300,
       [] { return (uint32_t)ws_xclip_load_value(300); }},
      {"lw right clip edge", Kind::ClipEdge, {lw(t2, 0, t1), nop}, 320, 320,
       [] { return 320u + ws_cull_margin(); }},
      {"lh left clip edge", Kind::ClipEdge, {lh(t2, 0, t1), nop}, 0, 0,
       [] { return (uint32_t)-ws_cull_margin(); }},
      {"lhu right clip edge", Kind::ClipEdge, {lhu(t2, 0, t1), nop}, 320, 320,
       [] { return 320u + ws_cull_margin(); }},
      {"bltz off the left edge", Kind::Bltz, branch_probe(bltz(t0, 2)), (uint32_t)-20, 0,
       [] { return ws_bltz_widened(-20) ? 0u : 1u; }},
      {"bgez just off the left edge", Kind::Bgez, branch_probe(bgez(t0, 2)), (uint32_t)-20, 1,
       [] { return ws_bgez_widened(-20) ? 0u : 1u; }},
      {"beq kept", Kind::Keep, branch_probe(beq(t0, t0, 2)), 0, 0, [] { return 1u; }},
      {"bne kept", Kind::Keep, branch_probe(bne(t0, zero, 2)), 5, 0, [] { return 1u; }},
      {"bgtz kept", Kind::Keep, branch_probe(bgtz(t0, 2)), 5, 0, [] { return 1u; }},
      {"blez kept", Kind::Keep, branch_probe(blez(t0, 2)), (uint32_t)-5, 0, [] { return 1u; }},
      {"bne masked reject", Kind::MaskedReject, branch_probe(bne(t0, zero, 2)), 0x10, 0, [] { return 1u; }},
      {"slti cull keep", Kind::CullKeep, {slti(t2, t0, 100)}, 200, 0, [] { return 1u; }},
      {"slt cull scale", Kind::CullScale, {slt(t2, t0, t3)}, 110, 0,
       [] { return 110 < ws_cull_scale_value(100, 160) ? 1u : 0u; }},
      {"sltu cull scale", Kind::CullScale, {sltu(t2, t0, t3)}, 110, 0,
       [] { return 110 < ws_cull_scale_value(100, 160) ? 1u : 0u; }},
      {"addiu cull angle", Kind::CullAngle, {addiu(t2, zero, 500)}, 0, 500,
       [] { return (uint32_t)psx_gpu_ws_widen_angle(500, 53); }},
      {"sh backdrop x", Kind::Backdrop, {sh(t0, 4, t1)}, 300, 300,
       [] { return (uint32_t)ws_map_x_to_wide(300) & 0xFFFF; }},
      {"sh screen x", Kind::ScreenX, {sh(t0, 4, t1)}, 300, 300,
       [] { return (uint32_t)ws_map_x_to_wide(300) & 0xFFFF; }},
      {"addiu a1 screen x", Kind::A1, {addiu(a1, t0, 10), addu(t2, a1, zero)}, 100, 110,
       [] { return (uint32_t)ws_map_x_to_wide(110); }},
      {"lh a1 screen x", Kind::A1, {lh(a1, 0, t1), nop, addu(t2, a1, zero)}, 300, 300,
       [] { return (uint32_t)ws_map_x_to_wide(300); }},
      {"addiu t2 at an a1 site", Kind::A1, {addiu(t2, t0, 10)}, 100, 110, [] { return 110u; }},
  };
  for (int fast = 0; fast <= 1; ++fast) {
    psx_interp_fast_enabled = fast;
    for (const auto& c : cases) {
      const std::string what = std::string(c.name) + (fast ? " (fast)" : " (general)");
      set_aspect(false);
      EXPECT_EQ(run_site(c, kCode), c.plain) << what << " at 4:3";
      set_aspect(true);
      ASSERT_EQ(ws_cull_margin(), 53);
      const uint32_t want = c.wide();
      if (c.kind != Kind::Backdrop && std::string(c.name) != "addiu t2 at an a1 site")
        EXPECT_NE(want, c.plain) << what << ": the case does not widen";
      EXPECT_EQ(run_site(c, kCode), want) << what << " at 16:9";
      EXPECT_EQ(run_site(c, kElsewhere), c.plain) << what << " unlisted at 16:9";
    }
  }
  psx_interp_fast_enabled = 1;
  configure(Kind::Bias, 0, 0);
  ws_init();
}

// Empty tables (as a game.toml without sites sets them) arm nothing; a listed
// site sends only its own word, and the transfer whose delay slot it is, to
// the general executor; every other word keeps its fast handler.
TEST(InterpWidescreen, OnlyListedWordsLeaveTheFastPath) {
  ws_init();
  InterpHarness h;
  // slti, addiu, lw, bne (slot: sltiu), sltiu
  h.place(kCode, {slti(t2, t0, 320), addiu(t3, t3, 1), lw(t4, 0, t1), bne(t4, zero, -4), sltiu(t5, t0, 320)});
  struct Step {
    const char* what;
    Kind kind;
    uint32_t at;  // word index
    std::vector<uint32_t> general;
  };
  const Step steps[] = {
      {"every table empty", Kind::None, 0, {}},
      {"an SLTI listed", Kind::Slti, 0, {0}},
      {"a load listed", Kind::ClipEdge, 2, {2}},
      {"a delay slot listed", Kind::Range, 4, {3, 4}},
      {"a cull table entry", Kind::CullKeep, 1, {1}},
      {"the tables emptied again", Kind::None, 0, {}},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    const uint32_t gen = ws_interp_sites_generation;
    configure(st.kind, kCode + 4 * st.at, 0);
    EXPECT_NE(ws_interp_sites_generation, gen) << "decoded blocks are dropped";
    EXPECT_EQ(ws_interp_sites_installed != 0, st.kind != Kind::None);
    const PsxBlock* b = psx_interp_block_build(kCode);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->n, 5u);
    for (uint32_t i = 0; i < b->n; i++) {
      const bool general = std::find(st.general.begin(), st.general.end(), i) != st.general.end();
      EXPECT_EQ(b->insns[i].kind1 == kInsnGeneral, general) << "word " << i;
    }
  }
  psx_interp_blocks_flush();
  ws_init();
}

// Automatic detection: with no table, a BLTZ or SLTI against the screen width
// is widened only where stores to the screen width and height offsets lie
// within 512 bytes (the branch form also needs the store right after it).
TEST(InterpWidescreen, AutomaticScreenXNeedsTheScreenStoresNearby) {
  struct AutoCase {
    const char* name;
    std::vector<uint32_t> code;  // returns through the appended jr ra
    uint32_t in, plain, wide;
  };
  const std::vector<AutoCase> cases = {
      {"bltz then a width store", {ori(t2, zero, 0), bltz(t0, 2), sh(t0, 320, t1), ori(t2, zero, 1), nop},
       (uint32_t)-20, 0, 1},
      {"slti against the width", {slti(t2, t0, 320)}, 330, 0, 1},
  };
  for (int fast = 0; fast <= 1; ++fast) {
    psx_interp_fast_enabled = fast;
    for (const auto& c : cases) {
      for (int height_store = 0; height_store <= 1; ++height_store) {
        for (int wide = 0; wide <= 1; ++wide) {
          const std::string what = std::string(c.name) + (fast ? " (fast)" : " (general)") +
                                   (height_store ? "" : " without a height store") + (wide ? " at 16:9" : " at 4:3");
          set_aspect(wide != 0);
          configure(Kind::Bias, 0, 0);  // no table lists the code
          ws_set_auto_flags(1, 0);
          psx_sched_reset();
          psx_sched_conservative = 0;
          psx_cycle_count = 1000;
          InterpHarness h;
          psx_sched_deadline = ~0ull;
          psx_icache_switch = 0;
          std::vector<uint32_t> code = c.code;
          code.push_back(jr(ra));
          code.push_back(nop);
          code.push_back(sw(zero, 320, t1));  // never run: only scanned
          if (height_store) code.push_back(sh(zero, 224, t1));
          h.place(kCode, code);
          h.ctx.gpr[t0] = c.in;
          h.ctx.gpr[t1] = kData;
          ASSERT_TRUE(h.run(kCode)) << what;
          EXPECT_EQ(h.ctx.gpr[t2], wide && height_store ? c.wide : c.plain) << what;
        }
      }
    }
  }
  psx_interp_fast_enabled = 1;
  ws_set_auto_flags(0, 0);
  ws_init();
}

}  // namespace
