// PSX_LOW_LATENCY_INPUT in a hidden window with a mod's mouse policy
// registered: after the pacer wait the host frame samples the input again
// through the policy, so every frame updates the mouse policy four times
// (twice before the wait, twice in the re-sample) and reads the pads twice.
// The variable is read once per process, so this case has its executable
// to itself.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/input/mouse_policy.h"
#include "gl_demo_run.h"

using namespace gl_demo;

namespace {

int g_clock_reads = 0;
uint64_t clock_now(void*) {
  ++g_clock_reads;
  return 1000000ull * static_cast<uint64_t>(g_clock_reads);  // a fresh sample every read
}
bool focused(void*, SDL_Window*) { return false; }
bool capture(void*, SDL_Window*, bool) { return false; }
int allow(uint32_t) { return 0; }
void event(const MousePolicyEvent*) {}
int analog(uint64_t, MousePolicyAnalog*) { return 0; }

int g_reads_at_20 = 0, g_reads_at_30 = 0;
void count_reads(uint64_t frame) {
  if (frame == 20) g_reads_at_20 = g_clock_reads;
  if (frame == 30) g_reads_at_30 = g_clock_reads;
}

}  // namespace

TEST(LowLatencyInput, ResampleGoesThroughTheMousePolicy) {
  setenv("PSX_LOW_LATENCY_INPUT", "1", 1);
  const MouseHostHooks hooks{nullptr, capture, nullptr, nullptr, focused, clock_now};
  input_mouse_set_host_hooks(&hooks);
  const LocalMousePolicy policy{32, 0, allow, event, analog};
  ASSERT_TRUE(input_mouse_register_policy(&policy));
  g_after_frame = count_reads;
  const Shot s = run_demo(RENDERER_SOFTWARE, 40);
  g_after_frame = nullptr;
  input_mouse_reset();
  input_mouse_set_host_hooks(nullptr);
  unsetenv("PSX_LOW_LATENCY_INPUT");
  ASSERT_EQ(s.renderer, RENDERER_SOFTWARE) << s.why;
  // Per frame: four policy updates and one pad read of port 0 in each of the
  // two pad samplings read the policy's clock once each.
  EXPECT_EQ(g_reads_at_30 - g_reads_at_20, 10 * 6);
}
