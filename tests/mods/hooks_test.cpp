// Mod hooks on guest code run by the BIOS dispatch loop, the dispatcher and
// the interpreter over the real bus: a caller that makes a JAL into a small
// function, with call hooks, overrides, return requests, own-view observers,
// instruction-site hooks and a guest call made from inside a hook.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "../core/bus_fixture.h"
#include "core/dispatch.h"
#include "core/interp.h"
#include "core/sched.h"
#include "mods/mod_hooks.h"
#include "mods/mod_launch.h"
#include "mods/mod_plan.h"
#include "mods/mod_registry.h"
#include "mods/mod_runtime_state.h"
#include "mods/mod_services.h"

using namespace TarnwheelV4;

namespace {

// Registers hook rows, activates the features that own them, runs a small MIPS program poked into
// guest RAM, then compares guest registers and a log with what the rows should have done. Tests
// and hooks share one global Script: a test sets its switches, run_caller starts the guest, and
// the hooks write back what they saw. Feature rows must be registered before activate(), which
// builds the tables from them; game-filter rows are added directly and need no feature. The
// registry, hook tables and mode flags outlive a test, so SetUp and TearDown both clear them.
void set_own_view(bool on) { mod_runtime_state().own_view = on; }

constexpr uint32_t kCaller = 0x80030000u;  // jal kFn ; addiu t3,t3,1 ; addiu t0,t0,1 ; (stop)
// The t0 increment sits at kCaller + 8, the JAL's return address, so t0 == 1 at this stop shows
// that control came back from kFn.
constexpr uint32_t kStop = kCaller + 12;
constexpr uint32_t kSlotSite = kCaller + 4;  // the JAL's delay slot
constexpr uint32_t kSlotWord = 0x256B0001u;  // addiu t3,t3,1
constexpr uint32_t kFn = 0x80031000u;  // addiu v0,zero,7 ; addiu t1,t1,1 ; jr ra ; nop
constexpr uint32_t kFnSite = kFn + 4;
constexpr uint32_t kFnSiteWord = 0x25290001u;  // addiu t1,t1,1
constexpr uint32_t kAdd = 0x80032000u;  // a 20000-round loop, then addu v0,a0,a1 ; jr ra ; nop
constexpr uint32_t kAddReturn = 0x80033000u;   // never executed: the guest call stops there
constexpr uint32_t kProbe = 0x80040000u;       // a RAM word the own-view test stores to
constexpr uint32_t kSp = 0x801FFF00u;

// A JAL holds only bits 2 to 27 of its target; the top four come from the delay slot's address, so
// caller and target must share a 256 MB region. For kFn, 0x80031000 >> 2 masked gives 0xC400, and
// the word is 0x0C00C400.
uint32_t jal(uint32_t target) { return 0x0C000000u | ((target >> 2) & 0x03FFFFFFu); }

// What the hooks saw and are told to do.
struct Script {
  // Names in the order the hooks ran; the tests compare the whole list, so a missing, extra or
  // reordered call fails.
  std::vector<std::string> log;
  // 1 takes the call and skips the function body; 0 declines and lets the later rows and the
  // function run.
  int32_t override_result = 1;
  bool request_return = false;
  uint32_t budget = 0;
  uint32_t call_result = 0;
  // Starts at -1 so that a 0 or 1 found later must have been written by the guest call.
  int exhausted = -1;
  uint64_t cycles = 0;
  uint64_t time_before = 0, time_after = 0;
  uint32_t a0_after_call = 0;
  // request_inside starts at -1 to tell "never asked" from a refused request, which gives 0.
  int32_t active_inside = 0, own_view_inside = 0, request_inside = -1;
  uint32_t read_inside = 0;
  bool move_pc = false;
  // Starts at a value the guest never puts in t3 here, so reading 0 proves that the slot hook ran.
  uint32_t t3_at_slot = 0xFFFFFFFFu;
};
// Global because hooks are plain functions that receive only the context and an address.
Script g;

// The only hook besides the observer that obeys request_return; here the request is granted and
// ends the function before its body.
void hook_a(PsxCpuContext* ctx, uint32_t) {
  g.log.push_back("hook_a");
  g.active_inside = mod_hook_active();
  if (g.request_return) g.request_inside = mod_hook_request_return(ctx);
}
// Sets v0 to 42 even when it declines. The function body then overwrites it with 7, so v0 tells
// which of the two had the last word.
int32_t override_b(PsxCpuContext* ctx, uint32_t) {
  g.log.push_back("override_b");
  ctx->gpr[2] = 42;
  return g.override_result;
}
void hook_c(PsxCpuContext*, uint32_t) { g.log.push_back("hook_c"); }
int32_t filter_override(PsxCpuContext*, uint32_t) {
  g.log.push_back("filter");
  return 0;
}

// Observer (own-view mode): stores through the copy's callbacks and changes
// the copy's registers.
void observer(PsxCpuContext* ctx, uint32_t) {
  g.log.push_back("observer");
  g.own_view_inside = mod_own_view_only();
  g.read_inside = ctx->read32(kProbe);
  ctx->write32(kProbe, 0xDEADBEEFu);
  ctx->gpr[8] = 0x1234;
  if (g.request_return) g.request_inside = mod_hook_request_return(ctx);
}

// A guest call of kAdd(5, 6) from inside the hook.
void caller_hook(PsxCpuContext* ctx, uint32_t) {
  g.log.push_back("guest_call");
  g.time_before = psx_sched_now();
  g.call_result = mod_call_guest_budgeted(ctx, kAdd, kAddReturn, 5, 6, 0, 0, g.budget, &g.exhausted, &g.cycles);
  g.time_after = psx_sched_now();
  g.a0_after_call = ctx->gpr[4];
}

// Asks for a return, which a site hook is refused, and writes t2 and the zero register to show
// which changes survive the dispatch.
void site_hook(PsxCpuContext* ctx, uint32_t pc) {
  g.log.push_back("site");
  g.request_inside = mod_hook_request_return(ctx);
  ctx->gpr[10] = pc;
  ctx->gpr[0] = 99;  // put back to 0 by the dispatch
  if (g.move_pc) ctx->pc = 0x80050000u;
}

// At the JAL's delay slot: the branch has run, the slot not yet.
void slot_hook(PsxCpuContext* ctx, uint32_t pc) {
  g.log.push_back(pc == kSlotSite ? "slot" : "slot at another pc");
  g.t3_at_slot = ctx->gpr[11];
}

// Package and feature names become "pkg-<id>/main", the form the disable message prints.
// host_output marks the feature whose call hooks may still observe in own-view mode.
ModActiveFeature feature(const char* id, bool host_output = false) {
  ModActiveFeature f;
  f.id = id;
  f.package = std::string("pkg-") + id;
  f.feature = "main";
  f.netplay_host_output = host_output;
  return f;
}

// Puts the three guest routines in RAM and drives them with known register values, so that a
// register's final value tells which code ran.
class ModHooks : public coretest::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    psx_interp_init();
    psx_dispatch_init();
    mod_registry_clear();
    mod_hooks_reset();
    set_own_view(false);
    unsetenv("PSX_GAME_FILTER_OFFLINE_PROBE");
    g = Script{};
    const uint32_t caller[] = {jal(kFn), kSlotWord, 0x25080001u, 0};
    const uint32_t fn[] = {0x24020007u, kFnSiteWord, 0x03E00008u, 0};
    // ori t2,zero,20000 ; addiu t2,t2,-1 ; bne t2,zero,-2 ; nop ; addu v0,a0,a1 ; jr ra ; nop
    const uint32_t add[] = {0x340A4E20u, 0x254AFFFFu, 0x1540FFFEu, 0, 0x00851021u, 0x03E00008u, 0};
    for (uint32_t i = 0; i < 4; ++i) poke(kCaller + 4 * i, caller[i]);
    for (uint32_t i = 0; i < 4; ++i) poke(kFn + 4 * i, fn[i]);
    for (uint32_t i = 0; i < 7; ++i) poke(kAdd + 4 * i, add[i]);
  }
  // Undoes the mod state before the bus fixture goes away. The probe variable belongs to the
  // process and would switch the game filter on in later tests.
  void TearDown() override {
    mod_hooks_reset();
    mod_registry_clear();
    mod_runtime_state().catalog_open = false;
    mod_runtime_state().active_plan = ModPlan{};
    set_own_view(false);
    unsetenv("PSX_GAME_FILTER_OFFLINE_PROBE");
    BusFixture::TearDown();
  }
  // Activates a plan of features_ (in this order): the runtime builds the
  // hook tables from their registrations.
  void activate() {
    // Writes the plan straight into the runtime state, without opening a catalog or resolving
    // packages.
    ModRuntimeState& s = mod_runtime_state();
    s.catalog_open = true;
    s.active_plan = ModPlan{};
    s.active_plan.ok = true;
    s.active_plan.active_features = features_;
    mod_runtime_activate();
  }
  // Runs the caller to kStop through the BIOS dispatch loop.
  void run_caller() {
    // Clears the counters and v0 so that repeated runs in one test start alike. a0 gets the marker
    // 0x44, which the guest-call test looks for after its hook has passed 5 in that register.
    ctx.gpr[8] = ctx.gpr[9] = ctx.gpr[10] = ctx.gpr[11] = 0;
    ctx.gpr[2] = 0;
    ctx.gpr[4] = 0x44;
    ctx.gpr[29] = kSp;
    ctx.gpr[31] = 0;
    psx_bios_run_until(&ctx, kCaller, kStop);
  }
  std::vector<ModActiveFeature> features_;
};

TEST_F(ModHooks, HooksAndOverridesOnAnInterpretedCall) {
  struct Case {
    const char* what;
    int32_t override_result;
    bool request_return;
    std::vector<std::string> log;
    uint32_t v0;    // the caller's v0 after the call
    uint32_t t1;    // 1 when the function body ran
  } const cases[] = {
      {"the override takes the call: the later row does not run", 1, false, {"hook_a", "override_b"}, 42, 0},
      {"the override declines: the function runs", 0, false, {"hook_a", "override_b", "hook_c"}, 7, 1},
      {"the hook asks for a return: no override, no filter", 1, true, {"hook_a"}, 0, 0},
  };
  ASSERT_TRUE(mod_registry_add_call_hook("feat.a", kFn, hook_a));
  // 0xA0031000 is the uncached alias of kFn, so this row must be matched by physical address to
  // fire on a call to 0x80031000.
  ASSERT_TRUE(mod_registry_add_call_override("feat.b", kFn | 0xA0000000u, override_b));
  ASSERT_TRUE(mod_registry_add_call_hook("feat.c", kFn, hook_c));
  features_ = {feature("feat.a"), feature("feat.b"), feature("feat.c")};
  activate();
  setenv("PSX_GAME_FILTER_OFFLINE_PROBE", "1", 1);
  ASSERT_EQ(mod_game_filter_add_override(kFn, filter_override), 1);
  // The filter override just added is kept in a table of its own, so only the three feature rows
  // count here.
  ASSERT_EQ(mod_runtime_module().call_hook_table.size(), 3u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g = Script{};
    g.override_result = c.override_result;
    g.request_return = c.request_return;
    run_caller();
    std::vector<std::string> expected = c.log;
    // t1 is 1 only when the body ran, and the filter is consulted only when no earlier row took
    // the call or asked for a return.
    if (c.t1) expected.push_back("filter");  // the probe follows rows that kept the function
    EXPECT_EQ(g.log, expected);
    EXPECT_EQ(ctx.gpr[2], c.v0);
    EXPECT_EQ(ctx.gpr[9], c.t1);
    EXPECT_EQ(ctx.gpr[8], 1u) << "the caller went on at its return address";
    EXPECT_EQ(g.active_inside, 1) << "a call hook is running";
    if (c.request_return) EXPECT_EQ(g.request_inside, 1);
    EXPECT_EQ(mod_hook_active(), 0);
  }
  EXPECT_EQ(mod_hook_request_return(&ctx), 0) << "no hook runs";
}

TEST_F(ModHooks, OwnViewObserversRunOnACopy) {
  ASSERT_TRUE(mod_registry_add_call_hook("feat.local", kFn, hook_c));
  ASSERT_TRUE(mod_registry_add_call_hook("feat.host", kFn, observer));
  ASSERT_TRUE(mod_registry_add_call_override("feat.over", kFn, override_b));
  // feat.over is marked for host output as well, so its silence in own-view mode is due to its
  // being an override.
  features_ = {feature("feat.local"), feature("feat.host", true), feature("feat.over", true)};
  activate();
  poke(kProbe, 0x11223344u);
  set_own_view(true);
  g.request_return = true;
  run_caller();
  EXPECT_EQ(g.log, std::vector<std::string>{"observer"}) << "only host-output hooks observe; no overrides";
  EXPECT_EQ(g.own_view_inside, 1);
  EXPECT_EQ(g.read_inside, 0x11223344u) << "the copy reads guest memory";
  EXPECT_EQ(peek(kProbe), 0x11223344u) << "its store went nowhere";
  EXPECT_EQ(g.request_inside, 0) << "an observer cannot end the function";
  EXPECT_EQ(ctx.gpr[2], 7u) << "the function ran";
  // The caller adds 1 to t0 after the call; a leaked 0x1234 would show here as 0x1235.
  EXPECT_EQ(ctx.gpr[8], 1u) << "the observer's register change stayed in the copy";
  // The mode is still on at this point: the query answers 1 only while an observer is running.
  EXPECT_EQ(mod_own_view_only(), 0);

  // Outside own-view mode the same table runs every row.
  set_own_view(false);
  // The reset also drops request_return. Left on, it would let the observer end the function
  // before override_b's turn.
  g = Script{};
  run_caller();
  EXPECT_EQ(g.log, (std::vector<std::string>{"hook_c", "observer", "override_b"}));
  EXPECT_EQ(peek(kProbe), 0xDEADBEEFu) << "a normal hook stores through the bus";
}

TEST_F(ModHooks, SiteHooksRunBeforeTheirInstruction) {
  ASSERT_TRUE(mod_registry_add_site_hook("feat.site", kFnSite, kFnSiteWord, site_hook));
  // Same address as the row above but expecting addiu v0,zero,8, which is not the word in memory.
  // Both rows share site_hook, so a wrong match would log "site" twice.
  ASSERT_TRUE(mod_registry_add_site_hook("feat.stale", kFnSite, 0x24020008u, site_hook));
  ASSERT_TRUE(mod_registry_add_site_hook("feat.slot", kSlotSite, kSlotWord, slot_hook));
  features_ = {feature("feat.site"), feature("feat.stale"), feature("feat.slot")};
  activate();
  run_caller();
  // The delay slot executes before the first instruction of kFn, hence "slot" comes first.
  EXPECT_EQ(g.log, (std::vector<std::string>{"slot", "site"}))
      << "the delay slot's hook runs too; the row expecting another word stays quiet";
  EXPECT_EQ(g.t3_at_slot, 0u) << "before the slot's instruction";
  EXPECT_EQ(ctx.gpr[11], 1u);
  EXPECT_EQ(ctx.gpr[10], kFnSite);
  EXPECT_EQ(ctx.gpr[0], 0u);
  EXPECT_EQ(g.request_inside, 0) << "a site hook cannot end its function";
  EXPECT_EQ(ctx.gpr[9], 1u);

  // The guest rewrote its code: the fetched word still matches the row but
  // memory does not.
  g = Script{};
  poke(kFnSite, 0);
  // Called directly with the old word, as if it had been fetched before the poke, because a normal
  // run would fetch the new 0.
  mod_hook_instruction_site(&ctx, kFnSite, kFnSiteWord);
  EXPECT_TRUE(g.log.empty());
}

TEST_F(ModHooks, ASiteHookThatMovesThePcLosesItsFeature) {
  ASSERT_TRUE(mod_registry_add_site_hook("feat.site", kFnSite, kFnSiteWord, site_hook));
  features_ = {feature("feat.site")};
  activate();
  g.move_pc = true;
  testing::internal::CaptureStderr();
  run_caller();
  // The second run shows that the feature stays off, and the capture spans both runs, so the
  // message must appear exactly once.
  run_caller();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(g.log, std::vector<std::string>{"site"}) << "switched off after the first run";
  EXPECT_EQ(err,
            "tarnwheel: mod feature pkg-feat.site/main disabled: its instruction-site hook at 0x80031004 changed "
            "the resume pc\n");
  EXPECT_TRUE(mod_feature_disabled(&features_[0]));
  EXPECT_EQ(ctx.gpr[9], 1u) << "the guest went on as if nothing happened";
  EXPECT_EQ(ctx.gpr[2], 7u);
}

TEST_F(ModHooks, AGuestCallFromAHookWithinItsBudgetCostsNoTime) {
  ASSERT_TRUE(mod_registry_add_call_hook("feat.call", kFn, caller_hook));
  features_ = {feature("feat.call")};
  activate();
  // Far above the cost of kAdd, whose 20000 rounds of three instructions come to about 60000
  // instructions.
  g.budget = 10000000;
  run_caller();
  EXPECT_EQ(g.call_result, 11u) << "kAdd(5, 6)";
  EXPECT_EQ(g.exhausted, 0);
  EXPECT_GT(g.cycles, 0u);
  EXPECT_EQ(g.time_after, g.time_before) << "the budget held: the time is given back";
  EXPECT_EQ(g.a0_after_call, 0x44u) << "the caller's registers are put back";
  EXPECT_EQ(ctx.gpr[2], 7u) << "the hooked function then ran";
  EXPECT_EQ(psx_cpu_host_call_depth(), 0);

  // Guards the second half: the 1000 budget below has to end well inside the loop for exhaustion
  // to be noticed.
  ASSERT_GT(g.cycles, 20000u) << "long enough for the scheduler to see a small budget run out";
  g = Script{};
  g.budget = 1000;
  run_caller();
  EXPECT_EQ(g.call_result, 11u) << "the call still finishes";
  EXPECT_EQ(g.exhausted, 1);
  EXPECT_GT(g.time_after, g.time_before) << "an exhausted budget keeps the time spent";
}

TEST_F(ModHooks, GameFilterAndRegistrationRules) {
  EXPECT_EQ(mod_game_filter_add(0, hook_c, nullptr), 0);
  EXPECT_EQ(mod_game_filter_add(kFn, nullptr, nullptr), 0);
  EXPECT_EQ(mod_game_filter_add_hook(kFn, nullptr), 0);
  EXPECT_EQ(mod_game_filter_add(kFn, hook_c, nullptr), 1);
  // kFn already has bit 31 set, so the OR changes nothing. Adding a duplicate reports success, yet
  // the table keeps one row.
  EXPECT_EQ(mod_game_filter_add(kFn | 0x80000000u, hook_c, nullptr), 1) << "the same row again";
  EXPECT_EQ(mod_runtime_module().filter_hook_table.size(), 1u);
  EXPECT_EQ(mod_call_hooks_present, 1);
  // The filter runs in netplay or with the probe switch exactly "1".
  for (const char* value : {"1 ", "11", ""}) {
    SCOPED_TRACE(value);
    // The reset drops the filter rows too, so each round adds its hook again.
    mod_hooks_reset();
    ASSERT_EQ(mod_game_filter_add_hook(kFn, hook_c), 1);
    setenv("PSX_GAME_FILTER_OFFLINE_PROBE", value, 1);
    g = Script{};
    run_caller();
    EXPECT_TRUE(g.log.empty());
  }
  mod_hooks_reset();
  ASSERT_EQ(mod_game_filter_add_hook(kFn, hook_c), 1);
  setenv("PSX_GAME_FILTER_OFFLINE_PROBE", "1", 1);
  g = Script{};
  run_caller();
  EXPECT_EQ(g.log, std::vector<std::string>{"hook_c"});

  EXPECT_EQ(mod_api_add_call_hook(nullptr, kFn, hook_c), 0);
  EXPECT_EQ(mod_api_add_call_hook("feat.x", 0, hook_c), 0);
  EXPECT_EQ(mod_api_add_call_override("feat.x", kFn, nullptr), 0);
  EXPECT_EQ(mod_api_add_call_hook("feat.x", kFn, hook_c), 1);
  // The alias names the address that feat.x already hooks, so hooks and overrides count against
  // the same limit.
  EXPECT_EQ(mod_api_add_call_override("feat.x", kFn | 0xA0000000u, override_b), 0) << "one row per address";
  EXPECT_EQ(mod_api_add_site_hook("feat.x", kFnSite + 2, 0, site_hook), 0) << "not word aligned";
  EXPECT_EQ(mod_api_add_entry_hook("feat.x", kFn, hook_c), 0) << "entry hooks take 0x0F000000.. only";
  EXPECT_EQ(mod_hook_function_entry(&ctx, 0xC0000000u), 0);
}

TEST_F(ModHooks, TheHookContextIsSavedAndRestored) {
  ModRuntimeState& s = mod_runtime_state();
  mod_runtime_module().call_hook_depth = 2;
  // An arbitrary non-null pointer; the test never reads through it.
  s.current_feature = reinterpret_cast<const ModActiveFeature*>(&s);
  s.hook_context = &ctx;
  s.return_requested = true;
  ModHookContext saved{};
  mod_hook_context_save(&saved);
  // Restoring from null clears the live context, while the copy in saved stays usable for the
  // restore that follows.
  mod_hook_context_restore(nullptr);
  EXPECT_EQ(mod_hook_active(), 0);
  EXPECT_EQ(s.hook_context, nullptr);
  mod_hook_context_restore(&saved);
  EXPECT_EQ(mod_runtime_module().call_hook_depth, 2);
  EXPECT_EQ(s.hook_context, &ctx);
  EXPECT_TRUE(s.return_requested);
  EXPECT_EQ(saved.return_requested, 1);
  // Leaves no hook marked as running and drops the pointer to ctx before teardown.
  mod_hook_context_restore(nullptr);
}

}  // namespace
