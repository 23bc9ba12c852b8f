// Pass planning and phase arithmetic, the VRAM write journal and the dump
// folder of the render-pass service.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "gl/passes/pass_journal.h"
#include "gl/passes/pass_plan.h"
#include "gl/render_pass_service.h"

namespace {

// One guest frame at 60 Hz in ticks of a 1 MHz counter.
constexpr double kFrame = 1e6 / 60;

struct PlanCase {
  const char* name;
  double slot_offset;  // next slot relative to the interval start (frames)
  double period;       // present period (frames)
  double cost, budget; // ticks; budget < 0: no budget limit
  uint32_t max_passes;
  std::vector<uint32_t> phases;
  uint32_t wanted;
};

TEST(PassPlan, PhasesByTable) {
  const PlanCase cases[] = {
      // 240 Hz presents over one 60 Hz frame: slots at 1/4, 1/2, 3/4.
      {"quarters", 0.25, 0.25, 0, -1, 16, {0x4000, 0x8000, 0xC000}, 3},
      // The slot on the real frame and one within 1/64 of it are skipped.
      {"near the real frame", 1.0 / 128, 0.5, 0, -1, 16, {0x8200}, 1},
      // Cost 5, budget 12: two of three, indices floor(0.5 x 3/2) = 0 and
      // floor(1.5 x 3/2) = 2.
      {"budget thins", 0.25, 0.25, 5, 12, 16, {0x4000, 0xC000}, 3},
      // No cost estimate yet and a positive budget: exactly one pass.
      {"no estimate", 0.25, 0.25, 0, 1, 16, {0x8000}, 3},
      {"no credit", 0.25, 0.25, 0, 0, 16, {}, 3},
      {"slot cap", 0.25, 0.25, 0, -1, 1, {0x8000}, 3},
      // A slot before the interval is moved to the first one after it.
      {"slot before start", -0.75, 0.25, 0, -1, 16, {0x4000, 0x8000, 0xC000}, 3},
      {"no slot inside", 1.5, 0.25, 0, -1, 16, {}, 0},
  };
  for (const PlanCase& c : cases) {
    PassPlanInput in{};
    in.start = 1000;
    in.span = kFrame;
    in.next_slot = in.start + c.slot_offset * kFrame;
    in.period = c.period * kFrame;
    in.cost = c.cost;
    in.budget = c.budget;
    in.max_passes = c.max_passes;
    uint32_t out[16] = {}, wanted = 99;
    const uint32_t n = pass_phase_plan(&in, out, &wanted);
    EXPECT_EQ(std::vector<uint32_t>(out, out + n), c.phases) << c.name;
    EXPECT_EQ(wanted, c.wanted) << c.name;
  }
  PassPlanInput bad{};
  bad.span = kFrame;
  bad.period = NAN;
  bad.max_passes = 4;
  uint32_t out[16], wanted = 5;
  EXPECT_EQ(pass_phase_plan(&bad, out, &wanted), 0u);
  EXPECT_EQ(wanted, 0u);
}

TEST(PassPlan, BudgetPercentAndSlots) {
  const struct {
    const char* text;
    int percent;
  } env[] = {{nullptr, 80}, {"", 80}, {"101", 80}, {"4", 80}, {"5", 5}, {"100", 100}, {"50x", 80}, {"-50", 80}};
  for (const auto& e : env) EXPECT_EQ(pass_budget_percent_from(e.text), e.percent) << (e.text ? e.text : "unset");
  EXPECT_EQ(pass_generation_slots(1280, 960), 17u);  // 18 by the formula: capped
  EXPECT_EQ(pass_generation_slots(2560, 1920), 4u);
  EXPECT_EQ(pass_generation_slots(0, 0), 17u);
  EXPECT_DOUBLE_EQ(pass_budget(3, 2, 100, 0.8), 4);
  EXPECT_DOUBLE_EQ(pass_budget(300, 200, 100, 2), 100);
  EXPECT_DOUBLE_EQ(pass_budget(-5, -5, 100, 1), 0);
  EXPECT_DOUBLE_EQ(pass_budget(3, 2, 0, 1), 0);
  EXPECT_DOUBLE_EQ(pass_reserve_average(0, 8), 8);
  EXPECT_DOUBLE_EQ(pass_reserve_average(8, 4), 7);
  EXPECT_DOUBLE_EQ(pass_reserve_average(8, -1), 8);
  EXPECT_DOUBLE_EQ(pass_reserve_average(8, NAN), 8);
}

TEST(PassPlan, PhaseLookup) {
  const uint32_t phases[] = {0, 0x4000, 0x8000, 0xC000};
  uint32_t lo = 9, hi = 9;
  double t = -1;
  ASSERT_EQ(pass_phase_lookup(phases, 4, 0.375, 0, &lo, &hi, &t), 1);
  EXPECT_EQ(lo, 1u);
  EXPECT_EQ(hi, 2u);
  EXPECT_DOUBLE_EQ(t, 0.5);
  ASSERT_EQ(pass_phase_lookup(phases, 4, 0.375, 1, &lo, &hi, &t), 1);  // hold
  EXPECT_EQ(hi, 1u);
  EXPECT_DOUBLE_EQ(t, 0);
  // Within 1/256 of an image: that image alone.
  ASSERT_EQ(pass_phase_lookup(phases, 4, 0.25 + 0.25 / 512, 0, &lo, &hi, &t), 1);
  EXPECT_EQ(lo, 1u);
  EXPECT_EQ(hi, 1u);
  // Past the last image: the last one; before the first: the first.
  ASSERT_EQ(pass_phase_lookup(phases, 4, 1.5, 0, &lo, &hi, &t), 1);
  EXPECT_EQ(lo, 3u);
  ASSERT_EQ(pass_phase_lookup(phases, 4, -1, 0, &lo, &hi, &t), 1);
  EXPECT_EQ(lo, 0u);
  // An expired generation and nothing to look at.
  EXPECT_EQ(pass_phase_lookup(phases, 4, 4.5, 0, &lo, &hi, &t), 0);
  EXPECT_EQ(pass_phase_lookup(phases, 4, NAN, 0, &lo, &hi, &t), 0);
  EXPECT_EQ(pass_phase_lookup(phases, 0, 0.5, 0, &lo, &hi, &t), 0);
  EXPECT_EQ(pass_phase_lookup_unbounded(phases, 4, 4.5, &lo, &hi, &t), 1);
  EXPECT_EQ(pass_phase_lookup_bounded(phases, 4, 4.5, &lo, &hi, &t), 0);
}

TEST(PassPlan, PicksAndGenerationMatch) {
  const uint64_t v[] = {5, 3, 9, 3};
  EXPECT_EQ(pass_pick_oldest(0b1111, v, 4), 1);  // first on ties
  EXPECT_EQ(pass_pick_oldest(0b0101, v, 4), 0);
  EXPECT_EQ(pass_pick_oldest(0, v, 4), -1);
  EXPECT_EQ(pass_pick_slot(0, 0b1011, v, 4), 2);  // the first clear one
  EXPECT_EQ(pass_pick_slot(1, 0b1111, v, 4), 3);  // none clear: smallest other
  EXPECT_EQ(pass_pick_slot(0, 0, v, 0), -1);
  // Same size and wide flag; moved (flag) exactly when the origin differs.
  EXPECT_EQ(pass_generation_matches(0, 1, 2, 3, 4, 5, 1, 2, 3, 4, 5), 1);
  EXPECT_EQ(pass_generation_matches(1, 1, 2, 3, 4, 5, 1, 2, 3, 4, 5), 0);
  EXPECT_EQ(pass_generation_matches(1, 1, 2, 3, 4, 5, 7, 2, 3, 4, 5), 1);
  EXPECT_EQ(pass_generation_matches(0, 1, 2, 3, 4, 5, 1, 2, 3, 4, 6), 0);
}

// The cost estimate: the median of three samples, then a running average;
// cold samples are skipped (up to eight in a row); every 30 plans the
// estimate is re-measured, and the interval doubles while the fresh median
// is not clearly lower.
TEST(PassPlan, CostTrackerAndRewarm) {
  PassCostTracker t;
  pass_cost_push(&t, 10, 0);
  pass_cost_push(&t, -1, 0);
  pass_cost_push(&t, NAN, 0);
  pass_cost_push(&t, 30, 0);
  EXPECT_DOUBLE_EQ(pass_cost_estimate(&t), 0);
  for (int i = 0; i < 8; ++i) pass_cost_push(&t, 1000, 1);  // cold: skipped
  EXPECT_EQ(t.count, 2u);
  pass_cost_push(&t, 20, 0);
  EXPECT_DOUBLE_EQ(pass_cost_estimate(&t), 20);
  for (int i = 0; i < 8; ++i) pass_cost_push(&t, 1000, 1);
  EXPECT_DOUBLE_EQ(pass_cost_estimate(&t), 20);
  pass_cost_push(&t, 1000, 1);  // the ninth cold sample in a row counts
  EXPECT_DOUBLE_EQ(pass_cost_estimate(&t), 0.25 * 1000 + 0.75 * 20);
  PassCostTracker r;
  for (double x : {10.0, 10.0, 10.0}) pass_cost_push(&r, x, 0);
  int due_at = 0;
  for (int i = 1; i <= 40 && !due_at; ++i)
    if (pass_cost_rewarm_due(&r)) due_at = i;
  EXPECT_EQ(due_at, 30);
  EXPECT_DOUBLE_EQ(pass_cost_estimate(&r), 0);
  for (double x : {10.0, 10.0, 10.0}) pass_cost_push(&r, x, 0);
  EXPECT_EQ(r.rewarm_interval, 60u);  // not lower: re-measure less often
  for (int i = 0; i < 60; ++i) pass_cost_rewarm_due(&r);
  for (double x : {10.0, 10.0, 10.0}) pass_cost_push(&r, x, 0);
  EXPECT_EQ(r.rewarm_interval, 120u);
  for (int i = 0; i < 120; ++i) pass_cost_rewarm_due(&r);
  for (double x : {5.0, 5.0, 5.0}) pass_cost_push(&r, x, 0);
  EXPECT_EQ(r.rewarm_interval, 0u);  // clearly lower: back to every 30
}

// The admission step: the budget from the idle and present time and the
// passes before, the slot cap of the capture size, and the refusals.
TEST(PassPlan, Admission) {
  PassPlanSources src{};
  src.ready = 1;
  src.blended_presents = 2;
  src.frame = 77;
  src.frequency = 1e6;
  src.guest_rate = 60;
  src.frame_end = 5000;
  src.next_slot = 5000 + kFrame / 4;
  src.period = kFrame / 4;
  src.capture_w = 320;
  src.capture_h = 240;
  src.idle = 6000;
  src.present = 1000;
  src.present_reserve = 500;
  src.prior_pass = 0;
  src.budget_percent = 80;
  PassCostTracker t;
  for (double x : {2000.0, 2000.0, 2000.0}) pass_cost_push(&t, x, 0);
  uint32_t phases[16], wanted = 0;
  PassAdmission adm{};
  uint64_t rewarms = 0;
  // spare = 6000 + 1000 - 1000 = 6000; budget 4800 buys two passes of 2000.
  EXPECT_EQ(pass_plan_admit(&src, &t, 1, 1, 0, phases, 16, &wanted, &adm, &rewarms), 2u);
  EXPECT_EQ(wanted, 3u);
  EXPECT_EQ(phases[0], 0x4000u);
  EXPECT_EQ(phases[1], 0xC000u);
  EXPECT_EQ(adm.plans, 1u);
  EXPECT_EQ(adm.frame, 77u);
  EXPECT_DOUBLE_EQ(adm.budget_ms, 4.8);
  EXPECT_DOUBLE_EQ(adm.cost_ms, 2.0);
  // Offset one frame on: the interval starts a frame later.
  src.next_slot = 5000 + kFrame + kFrame / 4;
  EXPECT_EQ(pass_plan_admit(&src, &t, 0, 1, 1, phases, 16, &wanted, &adm, &rewarms), 1u);  // no estimate: one
  EXPECT_EQ(phases[0], 0x8000u);
  // No spare time at all: a zero-credit refusal.
  src.next_slot = 5000 + kFrame / 4;
  src.idle = src.present = 0;
  EXPECT_EQ(pass_plan_admit(&src, &t, 1, 1, 0, phases, 16, &wanted, &adm, &rewarms), 0u);
  EXPECT_EQ(adm.zero_credit_refusals, 1u);
  // Not ready, no blended present, a capture too large for two slots.
  PassPlanSources s2 = src;
  s2.ready = 0;
  EXPECT_EQ(pass_plan_admit(&s2, &t, 1, 1, 0, phases, 16, &wanted, &adm, &rewarms), 0u);
  s2 = src;
  s2.blended_presents = 0;
  EXPECT_EQ(pass_plan_admit(&s2, &t, 1, 1, 0, phases, 16, &wanted, &adm, &rewarms), 0u);
  s2 = src;
  s2.idle = 1e9;
  s2.capture_w = 8192;
  s2.capture_h = 4096;  // one slot: image 0 only
  EXPECT_EQ(pass_plan_admit(&s2, &t, 1, 1, 0, phases, 16, &wanted, &adm, &rewarms), 0u);
  EXPECT_EQ(adm.plans, 3u);
}

TEST(PassJournal, FillsToTheWholeVramThenRefuses) {
  static uint16_t vram[1024 * 512];
  for (int i = 0; i < 1024 * 512; ++i) vram[i] = static_cast<uint16_t>(i * 7);
  PassJournal j;
  const int32_t pass[4] = {0, 0, 320, 240};
  int32_t x = 500, y = 300, w = 8, h = 8;
  EXPECT_EQ(pass_journal_check(&j, pass, 1024, 512, 0, &x, &y, &w, &h), 2);  // journaling not allowed
  x = 10, y = 10, w = 4, h = 4;
  EXPECT_EQ(pass_journal_check(&j, pass, 1024, 512, 1, &x, &y, &w, &h), 0);  // inside the pass
  x = -4, y = 600, w = 8, h = 8;
  EXPECT_EQ(pass_journal_check(&j, pass, 1024, 512, 1, &x, &y, &w, &h), 0);  // nothing left after clipping
  x = 1020, y = 500, w = 8, h = 20;
  ASSERT_EQ(pass_journal_check(&j, pass, 1024, 512, 1, &x, &y, &w, &h), 1);
  EXPECT_EQ(w, 4);
  EXPECT_EQ(h, 12);
  for (int i = 0; i < 63; ++i) {
    int32_t ex = 400 + i * 4, ey = 300, ew = 2, eh = 2;
    ASSERT_EQ(pass_journal_check(&j, pass, 1024, 512, 1, &ex, &ey, &ew, &eh), 1) << i;
    ASSERT_EQ(pass_journal_append(&j, vram, 1024, ex, ey, ew, eh), i);
  }
  int32_t ex = 0, ey = 400, ew = 2, eh = 2;
  ASSERT_EQ(pass_journal_check(&j, pass, 1024, 512, 1, &ex, &ey, &ew, &eh), 1);
  EXPECT_EQ(ex, 0);
  EXPECT_EQ(ey, 0);
  EXPECT_EQ(ew, 1024);  // the 64th entry backs up everything
  EXPECT_EQ(eh, 512);
  ASSERT_EQ(pass_journal_append(&j, vram, 1024, ex, ey, ew, eh), 63);
  ex = 0, ey = 400, ew = 2, eh = 2;
  EXPECT_EQ(pass_journal_check(&j, pass, 1024, 512, 1, &ex, &ey, &ew, &eh), 0);  // inside the last entry
  PassJournal full = j;
  full.count = 64;
  full.w[63] = 1;  // pretend the last entry is small: a 65th write is refused
  full.h[63] = 1;
  ex = 900, ey = 100, ew = 2, eh = 2;
  EXPECT_EQ(pass_journal_check(&full, pass, 1024, 512, 1, &ex, &ey, &ew, &eh), 2);
  // Restore: newest first, so the whole-VRAM entry is overwritten by the
  // older, smaller ones with what they held when they were taken.
  const uint16_t original = vram[300 * 1024 + 400];
  for (int i = 0; i < 1024 * 512; ++i) vram[i] = 0xFFFF;
  pass_journal_restore(&j, vram, 1024);
  EXPECT_EQ(j.count, 0);
  EXPECT_EQ(vram[300 * 1024 + 400], original);
  EXPECT_EQ(vram[5 * 1024 + 7], static_cast<uint16_t>((5 * 1024 + 7) * 7));
  pass_journal_free(&j);
  EXPECT_EQ(j.pixels[0], nullptr);
}

// A debug client arms the image dump with a folder inside the diagnostics
// folder only.
TEST(PassService, DumpFolderStaysInsideTheDiagnosticsFolder) {
  crash_set_report_dir("/tmp/tw-diag");
  EXPECT_EQ(pass_dump_arm("passes/run1", 3), 3);
  EXPECT_EQ(std::string(pass_dump_folder()), "/tmp/tw-diag/passes/run1");
  EXPECT_EQ(pass_dump_count(), 3);
  for (const char* bad : {"/etc", "../elsewhere", "a/../../b", "", "a/.."}) {
    EXPECT_EQ(pass_dump_arm(bad, 2), 0) << bad;
    EXPECT_EQ(std::string(pass_dump_folder()), "/tmp/tw-diag/passes/run1") << bad;
  }
  EXPECT_EQ(pass_dump_arm(nullptr, 2), 0);
  EXPECT_EQ(pass_dump_arm("ok", 0), 0);
  EXPECT_EQ(pass_dump_arm(std::string(500, 'a').c_str(), 1), 0);
  crash_set_report_dir("");
}

}  // namespace
