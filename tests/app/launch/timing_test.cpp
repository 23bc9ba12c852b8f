// Launch timing scopes (nesting per thread and ring, the ring's wrap) and
// the per-frame hook list.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "app/launch/timing.h"
#include "mods/mod_launch.h"

TEST(LaunchTiming, ScopesNestPerThreadAndRing) {
  auto ring = std::make_unique<LaunchTimingRing>();
  auto other = std::make_unique<LaunchTimingRing>();
  uint64_t outer_id = 0;
  {
    StartupTraceScope outer(*ring, 12);
    outer_id = outer.payload().id;
    EXPECT_EQ(outer.payload().parent, 0u);
    {
      StartupTraceScope inner(*ring, 1);
      EXPECT_EQ(inner.payload().parent, outer_id);
      // A scope of another ring does not take this ring's scope as parent.
      StartupTraceScope foreign(*other, 3);
      EXPECT_EQ(foreign.payload().parent, 0u);
      foreign.record();
      inner.set_status(1);
      inner.record();
    }
    // After the inner scope ended the outer one is current again.
    StartupTraceScope sibling(*ring, 2);
    EXPECT_EQ(sibling.payload().parent, outer_id);
    // Another thread starts with no current scope.
    uint64_t thread_parent = 99;
    std::thread([&] {
      StartupTraceScope t(*ring, 11);
      thread_parent = t.payload().parent;
    }).join();
    EXPECT_EQ(thread_parent, 0u);
  }
  // Records: inner, thread, sibling, outer (in the order they ended).
  EXPECT_EQ(ring->records_written, 4u);
  EXPECT_EQ(ring->slots[0].seq, 1u);
  EXPECT_EQ(ring->slots[0].payload.phase, 1u);
  EXPECT_EQ(ring->slots[0].payload.status, 1u);
  EXPECT_EQ(ring->slots[3].payload.id, outer_id);
  EXPECT_EQ(ring->slots[3].payload.status, 0u);
  EXPECT_GE(ring->slots[3].payload.duration_us, 0);
  EXPECT_STREQ(mod_launch_phase_name(ring->slots[3].payload.phase), "overlay_join");
  EXPECT_STREQ(mod_launch_phase_name(16), "unknown");
}

TEST(LaunchTiming, AScopeEndedByAnExceptionStillRecords) {
  auto ring = std::make_unique<LaunchTimingRing>();
  try {
    StartupTraceScope s(*ring, 1);
    throw std::runtime_error("phase failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ring->records_written, 1u);
  StartupTraceScope after(*ring, 2);
  EXPECT_EQ(after.payload().parent, 0u);  // the thread's current scope was restored
}

TEST(LaunchTiming, TheRingOverwritesItsOldestRecord) {
  auto ring = std::make_unique<LaunchTimingRing>();
  for (int i = 0; i < 257; ++i) StartupTraceScope(*ring, static_cast<uint32_t>(i % 16)).record();
  EXPECT_EQ(ring->records_written, 257u);
  EXPECT_EQ(ring->slots[0].seq, 257u);
  EXPECT_EQ(ring->slots[0].payload.id, 257u);
  EXPECT_EQ(ring->slots[1].seq, 2u);
}

namespace {
std::string g_calls;
void hook_a() { g_calls += "a"; }
void hook_b() { g_calls += "b"; }
}  // namespace

TEST(LaunchFrameHooks, RunInRegistrationOrderAndNullIsIgnored) {
  app_frame_hooks_clear();
  app_frame_hook_add(hook_b);
  app_frame_hook_add(nullptr);
  app_frame_hook_add(hook_a);
  app_frame_hooks_run();
  app_frame_hooks_run();
  EXPECT_EQ(g_calls, "baba");
  app_frame_hooks_clear();
}
