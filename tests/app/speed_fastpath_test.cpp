// The interpreter's fast path changes nothing the guest sees: every guest
// program ends alike with it on and off (speed_paths.h), off being every
// word through the general executor (the longest of the speed-path runs,
// in an executable of its own).
#include <gtest/gtest.h>

#include "speed_paths.h"

using namespace speed_paths;

namespace {

// Nothing armed: every program ends as with every word through the general
// executor, its instruction count included (the count each word sees, as an
// interrupt service after a COP0 write takes it, is the same on both paths).
TEST(SpeedPaths, TheFastPathLeavesEveryGuestProgramAsTheGeneralExecutor) {
  each_program_off_and_on(kFastPath, [](const Program& p, const RunEnd& off, const RunEnd& on) {
    EXPECT_EQ(off.blocks_built, 0u) << p.name;
  });
}

}  // namespace
