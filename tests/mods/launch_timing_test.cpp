// The launch timing ring: scopes nest per thread and ring, every scope is
// recorded once (also when an exception ends it), labels are cut at 63
// characters, and the snapshot returns the newest entries oldest first.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mods/mod_launch_timing.h"

namespace {

std::vector<ModLaunchTiming> snapshot(ModLaunchTimingRing& ring, size_t capacity, uint64_t* total,
                                      uint64_t* overwritten) {
  std::vector<ModLaunchTiming> out(capacity);
  out.resize(mod_launch_timings_snapshot_of(ring, out.data(), capacity, total, overwritten));
  return out;
}

TEST(LaunchTiming, ScopesNestPerThreadAndRing) {
  auto ring = std::make_unique<ModLaunchTimingRing>();
  auto other = std::make_unique<ModLaunchTimingRing>();
  uint64_t outer_id = 0;
  {
    StartupTraceScope outer(*ring, kModStageOverlayJoin);
    outer_id = outer.entry().scope_id;
    EXPECT_EQ(outer.entry().parent_id, 0u);
    {
      StartupTraceScope inner(*ring, kModStageRuntimeCommit);
      EXPECT_EQ(inner.entry().parent_id, outer_id);
      // A scope of another ring does not take this ring's scope as parent.
      StartupTraceScope foreign(*other, kModStageDiscHash);
      EXPECT_EQ(foreign.entry().parent_id, 0u);
      foreign.record();
      inner.set_ok(true);
      inner.record();
    }
    // After the inner scope ended the outer one is current again.
    StartupTraceScope sibling(*ring, kModStageCommit);
    EXPECT_EQ(sibling.entry().parent_id, outer_id);
    // Another thread starts with no current scope, and nests its own.
    uint64_t thread_parent = 99, nested_parent = 0, thread_outer = 0;
    std::thread([&] {
      StartupTraceScope t(*ring, kModStageOverlayWorker);
      thread_parent = t.entry().parent_id;
      thread_outer = t.entry().scope_id;
      StartupTraceScope nested(*ring, kModStageMediaProvider);
      nested_parent = nested.entry().parent_id;
    }).join();
    EXPECT_EQ(thread_parent, 0u);
    EXPECT_EQ(nested_parent, thread_outer);
  }
  // Entries in the order the scopes ended: inner, nested, thread, sibling, outer.
  uint64_t total = 0;
  const std::vector<ModLaunchTiming> all = snapshot(*ring, 256, &total, nullptr);
  ASSERT_EQ(total, 5u);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].seq, 1u);
  EXPECT_EQ(all[0].stage, kModStageRuntimeCommit);
  EXPECT_EQ(all[0].ok, 1u);
  EXPECT_EQ(all[4].scope_id, outer_id);
  EXPECT_EQ(all[4].ok, 0u);
  // A parent's duration includes its children's.
  EXPECT_GE(all[4].duration_us, all[0].duration_us);
  EXPECT_STREQ(mod_launch_phase_name(all[4].stage), "overlay_join");
  EXPECT_STREQ(mod_launch_phase_name(14), "plugin_callback");
  EXPECT_STREQ(mod_launch_phase_name(15), "provider_netplay_commit");
  EXPECT_STREQ(mod_launch_phase_name(16), "unknown");
}

TEST(LaunchTiming, AScopeEndedByAnExceptionStillRecordsOnce) {
  auto ring = std::make_unique<ModLaunchTimingRing>();
  try {
    StartupTraceScope s(*ring, kModStageRuntimeCommit);
    throw std::runtime_error("phase failed");
  } catch (const std::runtime_error&) {
  }
  {
    StartupTraceScope twice(*ring, kModStageCommit);
    twice.record();
  }  // the destructor does not append it again
  uint64_t total = 0;
  mod_launch_timings_snapshot_of(*ring, nullptr, 0, &total, nullptr);
  EXPECT_EQ(total, 2u);
  StartupTraceScope after(*ring, kModStageCommit);
  EXPECT_EQ(after.entry().parent_id, 0u);  // the thread's current scope was restored
}

TEST(LaunchTiming, SnapshotKeepsTheNewestEntriesOldestFirst) {
  auto ring = std::make_unique<ModLaunchTimingRing>();
  for (int i = 0; i < 3; ++i) StartupTraceScope(*ring, kModStageResolve).record();
  uint64_t total = 0, overwritten = 99;
  EXPECT_EQ(snapshot(*ring, 10, &total, &overwritten).size(), 3u);
  EXPECT_EQ(overwritten, 0u);
  // No destination: the counts only.
  EXPECT_EQ(mod_launch_timings_snapshot_of(*ring, nullptr, 10, &total, nullptr), 0u);
  EXPECT_EQ(total, 3u);

  for (int i = 3; i < 300; ++i) StartupTraceScope(*ring, static_cast<uint32_t>(i % 16)).record();
  const std::vector<ModLaunchTiming> all = snapshot(*ring, 256, &total, &overwritten);
  ASSERT_EQ(all.size(), 256u);
  EXPECT_EQ(all.front().seq, 45u);
  EXPECT_EQ(all.back().seq, 300u);
  EXPECT_EQ(all.back().scope_id, 300u);
  EXPECT_EQ(total, 300u);
  EXPECT_EQ(overwritten, 44u);
  const std::vector<ModLaunchTiming> newest = snapshot(*ring, 2, nullptr, nullptr);
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0].seq, 299u);
  EXPECT_EQ(newest[1].seq, 300u);
}

TEST(LaunchTiming, LabelsAreCutAt63Characters) {
  auto ring = std::make_unique<ModLaunchTimingRing>();
  const std::string p63(63, 'p'), p64(64, 'q');
  struct Case {
    std::string package, feature, stored_package;
    uint32_t truncated;
  };
  const Case cases[] = {
      {p63, "f", p63, 0},
      {p64, "f", std::string(63, 'q'), 1},
      {"pkg", p64, "pkg", 1},
  };
  for (const Case& c : cases) {
    StartupTraceScope s(*ring, kModStagePluginCallback);
    s.set_labels(c.package, c.feature);
    EXPECT_EQ(std::string(s.entry().package), c.stored_package);
    EXPECT_EQ(std::string(s.entry().feature), c.feature.substr(0, 63));
    EXPECT_EQ(s.entry().labels_truncated, c.truncated) << c.package.size() << " " << c.feature.size();
  }
}

}  // namespace
