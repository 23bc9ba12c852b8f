// Start-up switches the launch reads: the BIOS HLE options, the guest cycle
// scale and the profile sampler's period (the function-trace list has its
// own test in bios_dispatch_miss_test).
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/bios_hooks.h"
#include "core/sched.h"
#include "diag/diag.h"

namespace {
// nullptr: unset.
void set(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}
}  // namespace

TEST(StartSwitches, BiosHleFlags) {
  const struct {
    const char* value;
    int32_t current, want;
  } cases[] = {{nullptr, 1, 1}, {nullptr, 0, 0}, {"", 1, 0},     {"0", 1, 0},
               {"0yes", 1, 0},  {"1", 0, 1},     {"yes", 0, 1}, {"false", 0, 1}};
  for (const char* name : {"PSX_BIOS_HLE", "PSX_BIOS_HLE_KEEP_INTRO"})
    for (const auto& c : cases) {
      set(name, c.value);
      EXPECT_EQ(psx_bios_hle_env_flag(name, c.current), c.want) << name << "=" << (c.value ? c.value : "(unset)");
      unsetenv(name);
    }
}

TEST(StartSwitches, GuestCycleScale) {
  const struct {
    const char* value;
    uint32_t want;
  } cases[] = {{nullptr, 3}, {"", 3}, {"0", 3}, {"-2", 3}, {"x", 3}, {"4", 4}, {"2x", 2}, {"1", 1}};
  for (const auto& c : cases) {
    set("PSX_GUEST_CYCLE_SCALE", c.value);
    EXPECT_EQ(psx_sched_cycle_scale_from_env(3), c.want) << (c.value ? c.value : "(unset)");
  }
  unsetenv("PSX_GUEST_CYCLE_SCALE");
}

TEST(StartSwitches, ProfileSamplerPeriod) {
  const struct {
    const char* value;
    uint32_t want;
  } cases[] = {{nullptr, 4096}, {"", 4096}, {"0", 0}, {"0x100", 256}, {"010", 8}, {"2000", 2000}};
  for (const auto& c : cases) {
    set("PSX_GCP_PERIOD", c.value);
    EXPECT_EQ(trace_gcp_period_from_env(), c.want) << (c.value ? c.value : "(unset)");
  }
  setenv("PSX_GCP_PERIOD", "0x40", 1);
  trace_attach_cpu_context(nullptr);  // start-up reads the period here
  EXPECT_EQ(trace_gcp_period(), 64u);
  unsetenv("PSX_GCP_PERIOD");
}
