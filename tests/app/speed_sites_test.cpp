// The interpreter's fast path with draw-distance clamp sites, mod
// instruction-site hooks and widescreen sites armed at words the demo runs
// (only those words leave it) and with precise geometry tracking on: the
// demo ends as with the fast path off (speed_paths.h).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "core/draw_clamp.h"
#include "gte/pgxp.h"
#include "gte/widescreen.h"
#include "../support/mod_site_hooks.h"
#include "speed_paths.h"

using namespace speed_paths;

namespace {

uint64_t g_site_calls = 0;
void count_site(PsxCpuContext*, uint32_t) { g_site_calls++; }

// Clamp sites (that never lower their register) and mod site hooks at every
// 16th word the demo runs outside the kernel's first 64 KiB: the demo ends
// as with the fast path off, the hooks run as often, and the words without
// one stay on the fast path (blocks decoded, loop rounds passed).
TEST(SpeedPaths, SiteHooksLeaveTheDemoAsWithTheFastPathOff) {
  systest::TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const uint64_t frames = 150;
  run_machine(TW_DEMO_CUE, frames, kFastPath, true);
  const uint32_t* bits = psx_interp_exec_word_bits();
  ASSERT_NE(bits, nullptr);
  std::vector<tw_test::ModSite> sites;
  std::vector<PsxDrawDistSite> clamps;
  uint32_t seen = 0;
  for (uint32_t a = 0x10000; a < 0x200000 && clamps.size() < PSX_DRAWDIST_MAX_SITES; a += 4) {
    if (!(bits[a >> 7] & (1u << ((a >> 2) & 31))) || seen++ % 16 != 0) continue;
    uint32_t w;
    std::memcpy(&w, psx_mem_ram() + a, 4);
    sites.push_back({a, w});
    clamps.push_back({a, w, 2, 0x7FFFFFFF});
  }
  ASSERT_GT(sites.size(), 20u);
  ASSERT_TRUE(tw_test::arm_mod_site_hooks(sites, count_site));
  psx_interp_drawdist_set_sites(clamps.data(), (int32_t)clamps.size());
  psx_interp_drawdist_enable(1);
  g_site_calls = 0;
  const RunEnd off = run_machine(TW_DEMO_CUE, frames, kFastPath, false);
  const uint64_t off_calls = g_site_calls;
  g_site_calls = 0;
  const RunEnd on = run_machine(TW_DEMO_CUE, frames, kFastPath, true);
  const uint64_t on_calls = g_site_calls;
  psx_interp_drawdist_set_sites(nullptr, 0);
  psx_interp_drawdist_enable(0);
  tw_test::disarm_mods();
  expect_same("demo with site hooks", off, on);
  EXPECT_GT(off_calls, 1000u);
  EXPECT_EQ(on_calls, off_calls) << "the hooks ran as often";
  EXPECT_EQ(off.blocks_built, 0u);
  EXPECT_GT(on.blocks_built, 0u);
  EXPECT_EQ(off.skipped_insns, 0u);
  EXPECT_GT(on.skipped_insns, 0u);
}

// The words the demo ran (outside the kernel's first 64 KiB), every `step`th
// of those whose opcode `keep` accepts.
std::vector<uint32_t> demo_words(uint32_t step, bool (*keep)(uint32_t w), size_t cap) {
  const uint32_t* bits = psx_interp_exec_word_bits();
  std::vector<uint32_t> out;
  if (!bits) return out;
  uint32_t seen = 0;
  for (uint32_t a = 0x10000; a < 0x200000 && out.size() < cap; a += 4) {
    if (!(bits[a >> 7] & (1u << ((a >> 2) & 31)))) continue;
    uint32_t w;
    std::memcpy(&w, psx_mem_ram() + a, 4);
    if (keep(w) && seen++ % step == 0) out.push_back(0x80000000u | a);
  }
  return out;
}

// The precise records of r0 .. r31, HI and LO that are current (the others
// as zeros, the generation as 1).
std::vector<PgxpValue> pgxp_registers() {
  std::vector<PgxpValue> out;
  for (uint32_t i = 0; i < 34; i++) {
    const PgxpValue* r = pgxp_reg_record(i);
    out.push_back(r->generation == pgxp_generation() ? *r : PgxpValue{});
    if (r->generation == pgxp_generation()) out.back().generation = 1;
  }
  return out;
}

// The precise records of guest RAM that are current (their place, word and
// precise halves) in one digest, the stores the tracking logged so far (the
// last one's sequence number, plus one) and the last 4096 of them in another.
struct ShadowEnd {
  uint64_t digest = 0, current = 0, logged = 0, log_digest = 0;
};
ShadowEnd pgxp_shadow_end() {
  ShadowEnd e;
  const PgxpStoreLogEntry* log = nullptr;
  uint32_t cap = 0;
  pgxp_store_log(&log, &cap);
  for (uint32_t i = 0; i < cap; i++)
    if (log[i].seq + 1 > e.logged && (log[i].seq != 0 || log[i].addr != 0)) e.logged = log[i].seq + 1;
  for (uint64_t q = e.logged > 4096 ? e.logged - 4096 : 0; q < e.logged; q++) {
    const PgxpStoreLogEntry& l = log[q % cap];
    const uint64_t v[] = {l.seq == q, l.pc, l.addr, l.value, l.op, l.reg, l.src_live, l.src_flags, l.dst_flags,
                          (uint32_t)l.x16, (uint32_t)l.y16};
    for (uint64_t x : v) e.log_digest = (e.log_digest ^ x) * 0x100000001B3ull;
  }
  const uint32_t gen = pgxp_generation();
  for (uint32_t a = 0x80000000u; a < 0x80200000u; a += 4) {
    const PgxpValue* r = pgxp_shadow_lookup(a);
    if (!r || r->generation != gen) continue;
    e.current++;
    const uint64_t v[] = {a, r->raw, r->flags, (uint32_t)r->x, (uint32_t)r->y, (uint16_t)r->z};
    for (uint64_t x : v) e.digest = (e.digest ^ x) * 0x100000001B3ull;
  }
  return e;
}

struct WsLists {
  std::vector<uint32_t> slti, range, clip, bltz, bgez, backdrop;
};
void list_ws_sites(const WsLists& l) {
  auto n = [](const std::vector<uint32_t>& v) { return (int32_t)v.size(); };
  ws_set_bias_slti_range_sites(nullptr, 0, l.slti.data(), n(l.slti), l.range.data(), n(l.range));
  ws_set_clip_edge_x_load_sites(l.clip.data(), n(l.clip), 320);
  ws_set_branch_sites(l.bltz.data(), n(l.bltz), l.bgez.data(), n(l.bgez), nullptr, 0);
  ws_set_backdrop_x_sites(l.backdrop.data(), n(l.backdrop));
}

// Widescreen sites at 16:9 (so they act) on words the demo runs (compares,
// halfword and word loads, sign branches and halfword stores), precise
// geometry tracking, and both: the demo ends as with the fast path off, with
// the same precise records of the registers, and the words without a site
// stay on it (blocks decoded, loop rounds passed).
TEST(SpeedPaths, WidescreenSitesAndPreciseGeometryLeaveTheDemoAsWithTheFastPathOff) {
  systest::TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const uint64_t frames = 150;
  run_machine(TW_DEMO_CUE, frames, kFastPath, true);
  WsLists l;
  l.slti = demo_words(2, [](uint32_t w) { return (w >> 26) == 0x0A; }, 64);
  l.range = demo_words(2, [](uint32_t w) { return (w >> 26) == 0x0B; }, 64);
  l.clip = demo_words(3, [](uint32_t w) { return (w >> 26) == 0x21 || (w >> 26) == 0x23 || (w >> 26) == 0x25; }, 200);
  l.bltz = demo_words(2, [](uint32_t w) { return (w & 0xFC1F0000u) == 0x04000000u; }, 64);
  l.bgez = demo_words(2, [](uint32_t w) { return (w & 0xFC1F0000u) == 0x04010000u; }, 64);
  l.backdrop = demo_words(4, [](uint32_t w) { return (w >> 26) == 0x29; }, 16);
  ASSERT_GT(l.clip.size(), 20u) << "loads listed";
  ASSERT_GT(l.slti.size() + l.range.size(), 2u);
  struct Case {
    const char* name;
    bool sites, pgxp;
  };
  for (const Case& c : {Case{"widescreen sites", true, false}, Case{"precise geometry", false, true},
                        Case{"widescreen sites and precise geometry", true, true}}) {
    SCOPED_TRACE(c.name);
    if (c.sites) {
      ws_set_full_2d(1);
      ws_set_mode(16, 9, 0, 0, 1);
      list_ws_sites(l);
      ASSERT_NE(ws_interp_sites_installed, 0);
      ASSERT_GT(ws_cull_margin(), 0);
    }
    pgxp_set_memory_tracking(c.pgxp ? 1 : 0);
    // Each run starts with no record current (the last run's are left).
    pgxp_bump_generation();
    const ShadowEnd start = pgxp_shadow_end();
    const RunEnd off = run_machine(TW_DEMO_CUE, frames, kFastPath, false);
    const std::vector<PgxpValue> off_records = pgxp_registers();
    const ShadowEnd off_shadow = pgxp_shadow_end();
    pgxp_bump_generation();
    const uint64_t hops = psx_interp_chain_hops();
    const RunEnd on = run_machine(TW_DEMO_CUE, frames, kFastPath, true);
    const uint64_t on_hops = psx_interp_chain_hops() - hops;
    const std::vector<PgxpValue> on_records = pgxp_registers();
    const ShadowEnd on_shadow = pgxp_shadow_end();
    if (c.pgxp) {
      // Segments of the fast path report their loads and stores too (chains
      // of them ran).
      EXPECT_GT(on_hops, 1000u);
      EXPECT_GT(off_shadow.current, 1000u);
      EXPECT_GT(off_shadow.logged - start.logged, 10000u);
      EXPECT_EQ(on_shadow.current, off_shadow.current) << "current records of RAM";
      EXPECT_EQ(on_shadow.digest, off_shadow.digest) << "records of RAM";
      EXPECT_EQ(on_shadow.logged - off_shadow.logged, off_shadow.logged - start.logged) << "stores logged";
      EXPECT_EQ(on_shadow.log_digest, off_shadow.log_digest) << "the last stores logged";
    }
    EXPECT_EQ(pgxp_tracking_active() != 0, c.pgxp);
    pgxp_set_memory_tracking(0);
    list_ws_sites({});
    EXPECT_EQ(ws_interp_sites_installed, 0) << "empty tables arm nothing";
    ws_set_mode(4, 3, 0, 0, 0);
    ws_set_full_2d(0);
    expect_same(c.name, off, on);
    EXPECT_EQ(std::memcmp(on_records.data(), off_records.data(), on_records.size() * sizeof(PgxpValue)), 0)
        << "precise records of the registers";
    EXPECT_EQ(off.blocks_built, 0u);
    EXPECT_GT(on.blocks_built, 0u);
    EXPECT_EQ(off.skipped_insns, 0u);
    EXPECT_GT(on.skipped_insns, 1000000u);
  }
}

}  // namespace
