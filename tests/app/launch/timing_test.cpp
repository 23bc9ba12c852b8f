// The per-frame hook list.
#include <gtest/gtest.h>

#include <string>

#include "app/launch/timing.h"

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
  // Each run appends b and then a, so two runs give "baba"; sorted order would give "abab", and
  // the null entry adds nothing.
  EXPECT_EQ(g_calls, "baba");
  app_frame_hooks_clear();
}
