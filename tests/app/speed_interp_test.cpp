// The interpreter's speed paths change nothing the guest sees: every guest
// program ends alike with each path on and off (speed_paths.h; the fast
// path as a whole against the general executor is in
// speed_fastpath_test.cpp). Paths:
//   byte stores   RAM byte stores through the machine's TTY-intercepting
//                 callback stay in the interpreter's fast state
//   blocks        the fast path runs decoded blocks instead of decoding each
//                 word as it runs
//   I/O polls     rounds of a loop polling quiet status registers (I_STAT,
//                 GPUSTAT, ...) pass in one step, their reads counted
//   chains        a decoded block's transfer goes straight into the block it
//                 reached before, without the run loop's block entry
#include <gtest/gtest.h>

#include <cstring>

#include "speed_paths.h"

using namespace speed_paths;

namespace {

TEST(SpeedPaths, ByteStoresInTheFastStateLeaveEveryGuestProgramAsBefore) {
  each_program_off_and_on(kByteStores, [](const Program&, const RunEnd&, const RunEnd&) {});
}

TEST(SpeedPaths, DecodedBlocksLeaveEveryGuestProgramAsWordByWord) {
  each_program_off_and_on(kBlocks, [](const Program& p, const RunEnd& off, const RunEnd& on) {
    EXPECT_EQ(off.blocks_built, 0u) << p.name;
    EXPECT_GT(on.blocks_built, 0u) << p.name;
  });
}

// Interrupts, events and code loads land between chained blocks as between
// blocks entered one by one.
TEST(SpeedPaths, ChainedBlocksLeaveEveryGuestProgramAsBlockByBlock) {
  uint64_t hops = psx_interp_chain_hops();
  each_program_off_and_on(kChains, [&hops](const Program& p, const RunEnd&, const RunEnd&) {
    if (std::strcmp(p.name, "cpuload") == 0) {
      EXPECT_GT(psx_interp_chain_hops(), hops) << p.name;
    }
    hops = psx_interp_chain_hops();
  });
}

TEST(SpeedPaths, PassedIoPollsLeaveEveryGuestProgramAsBefore) {
  each_program_off_and_on(kIoPolls, [](const Program& p, const RunEnd& off, const RunEnd& on) {
    if (std::strcmp(p.name, "iopoll") == 0) {
      // Its I_STAT, GPUSTAT and CD-ROM status waits are passed for most of
      // their rounds.
      EXPECT_GT(on.skipped_insns, off.skipped_insns + 1000000u) << p.name;
    }
    if (std::strcmp(p.name, "padpoll") == 0) {
      // Its JOY_STAT waits, each with its count in RAM, are passed for most
      // of their rounds: two /ACK waits run out every frame (2000 rounds of
      // 16 words each).
      EXPECT_GT(on.skipped_insns, off.skipped_insns + 100u * 2u * 1500u * 16u) << p.name;
    }
    if (std::strcmp(p.name, "gpupoll") == 0) {
      // Its GPUSTAT wait while the backdrop's fill draws (no event ends
      // it) is passed up to the drawing's end: more than 100 rounds of 14
      // words a frame.
      EXPECT_GT(on.skipped_insns, off.skipped_insns + 100u * 100u * 14u) << p.name;
    }
  });
}

}  // namespace
