// The scheduler's speed paths change nothing the guest sees: every guest
// program ends alike with each path on and off (speed_paths.h). Paths:
//   quiet syncs   polled status reads (I_STAT, GPUSTAT, CD-ROM status,
//                 SPUSTAT, ...) leave the devices where they are while no
//                 event can be due; root counter reads work the count out
//                 in place
//   idle rounds   skipped rounds of an idle loop pass interrupt polls with
//                 nothing to do and the scheduler's deadline cap
//   held walks    while the CPU is held for a display list, the list words
//                 up to the next one seen beyond the GPU are one event
#include <gtest/gtest.h>

#include <cstring>

#include "speed_paths.h"

using namespace speed_paths;

namespace {

TEST(SpeedPaths, QuietSyncsLeaveEveryGuestProgramAsFullSyncs) {
  uint64_t quiet_total = 0;
  each_program_off_and_on(kQuietSync, [&](const Program& p, const RunEnd& off, const RunEnd& on) {
    EXPECT_EQ(off.quiet, 0u) << p.name;
    quiet_total += on.quiet;
    if (std::strcmp(p.name, "rcntpoll") == 0 || std::strcmp(p.name, "spupoll") == 0) {
      // Its root counter or SPUSTAT waits: thousands of reads a frame.
      EXPECT_GT(on.quiet, 110u * 3000u) << p.name;
    }
  });
  // The programs poll status registers: the quiet path was taken.
  EXPECT_GT(quiet_total, 1000u);
}

TEST(SpeedPaths, IdleRoundsPastPollsAndTheCapLeaveEveryGuestProgramAsBefore) {
  each_program_off_and_on(kIdleRounds, [](const Program& p, const RunEnd& off, const RunEnd& on) {
    EXPECT_EQ(off.idle_skips, 0u) << p.name;
    if (std::strcmp(p.name, "idleloop") == 0) {
      // The branch to itself (the last 50 of 110 frames) passes polls and
      // the cap up to about each VBlank.
      EXPECT_GE(on.idle_skips, 30u) << p.name;
      EXPECT_GT(on.idle_polls, 1000u) << p.name;
    }
    if (std::strcmp(p.name, "demo") == 0) {
      // Its VBlank wait reads a counter the handler moves and gives up
      // after a count of rounds: two branches a round, the polls falling
      // at either.
      EXPECT_GE(on.idle_skips, 150u) << p.name;
      EXPECT_GT(on.idle_polls, 3000u) << p.name;
    }
  });
}

TEST(SpeedPaths, HeldListWalksInStepsLeaveEveryGuestProgramAsWordByWord) {
  each_program_off_and_on(kHeldWalks, [](const Program& p, const RunEnd& off, const RunEnd& on) {
    EXPECT_EQ(on.hold_words, off.hold_words) << p.name;
    EXPECT_GE(off.hold_passes, off.hold_words) << p.name << ": a pass a word";
    if (std::strcmp(p.name, "demo") == 0) {
      // Its ordering-table lists go out in a few passes each.
      EXPECT_GT(off.hold_words, 10000u) << p.name;
      EXPECT_LT(on.hold_passes * 10, on.hold_words) << p.name;
    }
  });
}

}  // namespace
