// The mod runtime over the machine's real RAM: an installed plan's guarded
// executable writes land whole at the entry address (entered through KSEG0
// or KSEG1) or not at all, a restore re-applies them behind its own guard,
// guest access for mod code obeys own view, activation builds the hook
// tables in plan order, and the named counters overflow past 128 names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/bus.h"
#include "mods/mod_launch.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "support/guest_harness.h"

using namespace TarnwheelV4;

namespace {

constexpr const char* kFp = "9f0e6b2a7d1c4e5f8a3b2c1d0e9f8a7b6c5d4e3f2a1b0c9d8e7f6a5b4c3d2e1f";

ModPlanWrite exe_write(uint32_t address, std::vector<uint8_t> expected, std::vector<uint8_t> replacement) {
  ModPlanWrite w;
  w.target = ModWriteTarget::main_exe;
  w.address = address;
  w.expected = std::move(expected);
  w.replacement = std::move(replacement);
  return w;
}

std::vector<uint8_t> ram(uint32_t address, size_t n) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(psx_bus_read8(address + uint32_t(i))));
  return out;
}

void poke(uint32_t address, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) psx_bus_host_write8(address + uint32_t(i), bytes[i]);
}

int g_restore_calls = 0;
std::string g_restore_feature;
void on_restore() {
  ++g_restore_calls;
  const ModActiveFeature* f = mod_runtime_state().current_feature;
  g_restore_feature = f ? f->feature : "(none)";
}

// RAM from the bus, and a plan of three executable writes (a whole one, a
// sparse one with two fields, one more whole one) and one disc write,
// installed as the launch installs it, for a game entered at 0x80010000.
class ModRuntimeApply : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tw_test::power_on_bus());
    ModRuntimeState& s = mod_runtime_state();
    s.catalog_open = true;
    s.entry_address = 0x00010000u;
    s.entry_applied = s.entry_rejected = s.own_view = false;
    ModPlan plan;
    plan.ok = true;
    plan.fingerprint = kFp;
    plan.writes.push_back(exe_write(0x80010100u, {0x11, 0x22, 0x33, 0x44}, {0xA1, 0xA2, 0xA3, 0xA4}));
    ModPlanWrite sparse = exe_write(0x80010200u, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, {});
    sparse.sparse_fields = {{1, {0xB1}}, {4, {0xB4, 0xB5}}};
    plan.writes.push_back(sparse);
    plan.writes.push_back(exe_write(0x80010300u, {0x77, 0x88}, {0xC7, 0xC8}));
    ModPlanWrite disc = exe_write(0x9300, {0, 0}, {1, 1});
    disc.target = ModWriteTarget::disc_raw;
    plan.writes.push_back(disc);
    ModActiveFeature f;
    f.id = "test.restore";
    f.package = "pkg";
    f.feature = "feat";
    plan.active_features.push_back(f);
    s.active_plan = plan;
    mod_registry_register_restore_hook("test.restore", on_restore);
    g_restore_calls = 0;
    poke_stock();
  }

  static void poke_stock() {
    poke(0x80010100u, {0x11, 0x22, 0x33, 0x44});
    poke(0x80010200u, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
    poke(0x80010300u, {0x77, 0x88});
  }
  static void poke_modified() {
    poke(0x80010100u, {0xA1, 0xA2, 0xA3, 0xA4});
    poke(0x80010200u, {0x01, 0xB1, 0x03, 0x04, 0xB4, 0xB5});
    poke(0x80010300u, {0xC7, 0xC8});
  }
  static bool ram_is_stock() {
    return ram(0x80010100u, 4) == std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44} &&
           ram(0x80010200u, 6) == std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04, 0x05, 0x06} &&
           ram(0x80010300u, 2) == std::vector<uint8_t>{0x77, 0x88};
  }
  static bool ram_is_modified() {
    return ram(0x80010100u, 4) == std::vector<uint8_t>{0xA1, 0xA2, 0xA3, 0xA4} &&
           ram(0x80010200u, 6) == std::vector<uint8_t>{0x01, 0xB1, 0x03, 0x04, 0xB4, 0xB5} &&
           ram(0x80010300u, 2) == std::vector<uint8_t>{0xC7, 0xC8};
  }
};

TEST_F(ModRuntimeApply, AppliesOnceAtTheEntryThroughKseg0OrKseg1) {
  for (uint32_t entry : {0x80010000u, 0xA0010000u, 0x00010000u}) {
    SCOPED_TRACE(entry);
    mod_runtime_state().entry_applied = false;
    poke_stock();
    EXPECT_EQ(mod_plan_apply_at_entry(0x80010004u), 0);  // another function: nothing yet
    EXPECT_TRUE(ram_is_stock());
    testing::internal::CaptureStdout();
    EXPECT_EQ(mod_plan_apply_at_entry(entry), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("tarnwheel: applied mod plan ") + kFp + "\n");
    // Sparse fields write only their bytes; the bytes between keep theirs.
    EXPECT_TRUE(ram_is_modified());
    // One shot: restoring stock bytes and entering again changes nothing.
    poke_stock();
    EXPECT_EQ(mod_plan_apply_at_entry(entry), 0);
    EXPECT_TRUE(ram_is_stock());
  }
}

TEST_F(ModRuntimeApply, GuardMismatchPrintsTheAddressAndLeavesRamUnchanged) {
  // The last write's second byte differs: the writes before it, whose
  // guards passed, stay out too.
  psx_bus_host_write8(0x80010301u, 0x99);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(mod_plan_apply_at_entry(0x80010000u), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("tarnwheel: mod plan ") + kFp +
                " rejected at 0x80010301 (expected-byte guard failed; booting unmodified)\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(ram(0x80010100u, 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(ram(0x80010200u, 6), (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}));
  EXPECT_EQ(ram(0x80010300u, 2), (std::vector<uint8_t>{0x77, 0x99}));
  EXPECT_TRUE(mod_runtime_state().entry_applied);
  EXPECT_EQ(mod_plan_apply_at_entry(0x80010000u), 0);  // reported once
}

TEST_F(ModRuntimeApply, RestoreAcceptsThePlansBytesBeforeTheEntry) {
  // A state saved after the plan was applied, loaded before the entry.
  poke_modified();
  testing::internal::CaptureStdout();
  mod_plan_reapply_after_restore();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            std::string("tarnwheel: reapplied mod plan ") + kFp + " after savestate restore\n");
  EXPECT_TRUE(ram_is_modified());
  EXPECT_EQ(g_restore_calls, 1);
  EXPECT_EQ(g_restore_feature, "feat");
  EXPECT_EQ(mod_runtime_state().current_feature, nullptr);
  // The restore consumed the one-shot application.
  EXPECT_TRUE(mod_runtime_state().entry_applied);
  poke_stock();
  EXPECT_EQ(mod_plan_apply_at_entry(0x80010000u), 0);
  EXPECT_TRUE(ram_is_stock());
  // Once applied, a later restore writes without a guard.
  psx_bus_host_write8(0x80010101u, 0x5A);
  testing::internal::CaptureStdout();
  mod_plan_reapply_after_restore();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ram_is_modified());
}

TEST_F(ModRuntimeApply, RestoreRejectsForeignBytes) {
  psx_bus_host_write8(0x80010202u, 0x42);  // neither the expected nor the plan's byte
  testing::internal::CaptureStderr();
  mod_plan_reapply_after_restore();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("tarnwheel: mod plan ") + kFp +
                " rejected after savestate restore at 0x80010202 (expected-byte guard failed)\n");
  EXPECT_EQ(ram(0x80010100u, 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
  EXPECT_FALSE(mod_runtime_state().entry_applied);
  EXPECT_EQ(g_restore_calls, 0);
}

// After the entry rejected the plan, a restore checks the guard again
// instead of writing over the bytes that failed it.
TEST_F(ModRuntimeApply, RestoreAfterAnEntryRejectionKeepsTheGuard) {
  psx_bus_host_write8(0x80010100u, 0x10);
  testing::internal::CaptureStderr();
  EXPECT_EQ(mod_plan_apply_at_entry(0x80010000u), 0);
  testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  mod_plan_reapply_after_restore();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("tarnwheel: mod plan ") + kFp +
                " rejected after savestate restore at 0x80010100 (expected-byte guard failed)\n");
  EXPECT_EQ(ram(0x80010100u, 4), (std::vector<uint8_t>{0x10, 0x22, 0x33, 0x44}));
  EXPECT_EQ(g_restore_calls, 0);
  // A restored state that does hold the expected bytes takes the plan.
  poke_stock();
  testing::internal::CaptureStdout();
  mod_plan_reapply_after_restore();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ram_is_modified());
  EXPECT_EQ(g_restore_calls, 1);
}

TEST_F(ModRuntimeApply, RestoreDoesNothingInOwnViewOrWithoutAPlan) {
  mod_runtime_state().own_view = true;
  mod_plan_reapply_after_restore();
  mod_runtime_state().own_view = false;
  mod_runtime_state().active_plan.ok = false;
  mod_plan_reapply_after_restore();
  EXPECT_TRUE(ram_is_stock());
  EXPECT_EQ(g_restore_calls, 0);
}

TEST_F(ModRuntimeApply, DiscOnlyPlanAnnouncesAndWritesNoRam) {
  ModPlan& plan = mod_runtime_state().active_plan;
  plan.writes.erase(plan.writes.begin(), plan.writes.begin() + 3);
  testing::internal::CaptureStdout();
  EXPECT_EQ(mod_plan_apply_at_entry(0x80010000u), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("tarnwheel: applied mod plan ") + kFp + "\n");
  EXPECT_TRUE(ram_is_stock());
}

// Own view: inside an observer hook reads are raw and writes are dropped;
// outside hooks only a host_output feature is refused.
TEST_F(ModRuntimeApply, GuestAccessFollowsOwnView) {
  psx_bus_write32(0x80000000u, 0xA1B2C3D4u);
  ModRuntimeState& s = mod_runtime_state();
  ModRuntimeModule& m = mod_runtime_module();
  s.own_view = true;
  m.observer_depth = 1;
  EXPECT_EQ(mod_guest_read8(0x80000003u) & 0xFF, 0xA1u);
  EXPECT_EQ(mod_guest_read16(0x80000002u) & 0xFFFF, 0xA1B2u);
  EXPECT_EQ(mod_guest_read32(0x80000000u), 0xA1B2C3D4u);
  EXPECT_TRUE(mod_guest_writes_blocked());
  mod_guest_write32(0x80000000u, 1);
  mod_guest_write8(0x80000000u, 1);
  EXPECT_EQ(psx_bus_read32(0x80000000u), 0xA1B2C3D4u);
  EXPECT_EQ(mod_api_alloc_exp1(16, 4), 0u);
  m.observer_depth = 0;

  ModActiveFeature host, local;
  host.netplay_host_output = true;
  local.netplay_local_view = true;
  s.current_feature = &host;
  mod_guest_write16(0x80000000u, 0x1111);
  EXPECT_EQ(psx_bus_read32(0x80000000u), 0xA1B2C3D4u);
  s.current_feature = &local;
  mod_guest_write16(0x80000000u, 0x2222);
  EXPECT_EQ(psx_bus_read32(0x80000000u), 0xA1B22222u);
  s.current_feature = nullptr;
  s.own_view = false;
  mod_guest_write32_code(0x80000004u, 0x0BADF00Du);
  EXPECT_EQ(mod_guest_read32(0x80000004u), 0x0BADF00Du);
}

void hook_a(PsxCpuContext*, uint32_t) {}
void hook_b(PsxCpuContext*, uint32_t) {}
int g_frames_seen = 0;
void on_frame() { ++g_frames_seen; }

// Rows at one address keep plan order whatever the registration order, and
// in own view the frame tick counts without running callbacks.
TEST_F(ModRuntimeApply, ActivationBuildsHookTablesInPlanOrder) {
  ASSERT_TRUE(mod_registry_add_call_hook("test.second", 0x80020000u, hook_b));
  ASSERT_TRUE(mod_registry_add_call_hook("test.first", 0xA0020000u, hook_a));
  ASSERT_TRUE(mod_registry_add_call_hook("test.first", 0x80010000u, hook_a));
  ASSERT_TRUE(mod_registry_register_frame_hook("test.first", on_frame));
  ModPlan& plan = mod_runtime_state().active_plan;
  plan.active_features.clear();
  for (const char* id : {"test.first", "test.second"}) {
    ModActiveFeature f;
    f.id = id;
    f.package = id;
    f.feature = "f";
    plan.active_features.push_back(f);
  }
  mod_runtime_activate();
  const ModRuntimeModule& m = mod_runtime_module();
  ASSERT_EQ(m.call_hook_table.size(), 3u);
  EXPECT_EQ(m.call_hook_table[0].address, 0x00010000u);
  EXPECT_EQ(m.call_hook_table[1].address, 0x00020000u);
  EXPECT_EQ(m.call_hook_table[1].feature, &plan.active_features[0]);
  EXPECT_EQ(m.call_hook_table[2].feature, &plan.active_features[1]);
  EXPECT_EQ(m.call_hook_count, 3u);
  EXPECT_EQ(mod_call_hooks_present, 1);
  EXPECT_FALSE(mod_runtime_state().activating);

  const uint64_t frames = m.mod_frame_count;
  mod_runtime_frame_tick();
  EXPECT_EQ(g_frames_seen, 1);
  mod_runtime_state().own_view = true;
  mod_runtime_frame_tick();
  EXPECT_EQ(g_frames_seen, 1);
  EXPECT_EQ(m.mod_frame_count, frames + 2);

  mod_hooks_clear();
  EXPECT_EQ(m.call_hook_count, 0u);
  EXPECT_EQ(mod_call_hooks_present, 0);
}

TEST(ModCounters, FillThenOverflowPast128Names) {
  static std::vector<std::string> names;
  const char* n0[1];
  int32_t used = mod_counters_snapshot(n0, nullptr, nullptr, 0, nullptr);
  for (int i = used; i < kModCounterCapacity; ++i) names.push_back("test.counter." + std::to_string(i));
  for (const std::string& n : names) mod_counter_add(n.c_str(), 1);
  uint64_t overflow = 0;
  ASSERT_EQ(mod_counters_snapshot(nullptr, nullptr, nullptr, 0, &overflow), kModCounterCapacity);
  const uint64_t overflow0 = overflow;
  mod_counter_add("test.counter.129th", 5);
  EXPECT_EQ(mod_counters_snapshot(nullptr, nullptr, nullptr, 0, &overflow), kModCounterCapacity);
  EXPECT_EQ(overflow, overflow0 + 5);
  // A name already counted still counts, also through another pointer to
  // equal text; empty and missing names are ignored.
  const std::string again = names.back();
  mod_counter_add(again.c_str(), 2);
  mod_counter_add("", 1);
  mod_counter_add(nullptr, 1);
  const char* got[kModCounterCapacity];
  uint64_t values[kModCounterCapacity];
  ASSERT_EQ(mod_counters_snapshot(got, values, nullptr, kModCounterCapacity, &overflow), kModCounterCapacity);
  EXPECT_EQ(overflow, overflow0 + 5);
  EXPECT_EQ(std::string(got[kModCounterCapacity - 1]), again);
  EXPECT_EQ(values[kModCounterCapacity - 1], 3u);
}

}  // namespace
