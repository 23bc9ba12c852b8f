// Render-thread statistics report.
#include "gl/rt_stats.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Fields not set here stay zero through the value initialisation. The times are in nanoseconds,
// picked so that they print exactly at three decimals: 2500000 becomes 2.500 ms.
RtStatsSnapshot busy_snapshot() {
  RtStatsSnapshot s{};
  s.active = 1;
  s.max_frames = 2;
  s.records = 1234;
  s.backpressure_ns = 2500000;
  s.render_busy_ns = 1000;
  s.present_active = 1;
  s.present_slots = 3;
  s.present_presents = 4;
  // The average divides this total by present_presents: 10000000 ns over 4 presents gives 2.500
  // ms.
  s.present_swap_ns_total = 10000000;
  s.present_swap_ns_max = 4000000;
  return s;
}

TEST(RtStats, BeforeTheThreadEverRan) {
  char buf[2048];
  gl_rt_stats_set_source(nullptr);
  const int n = gl_render_thread_json(buf, sizeof buf);
  // The whole text is compared, so key order and decimal counts matter. It is a fragment without
  // outer braces; the final brace closes present_thread.
  const std::string want =
      "\"active\":0,\"held\":0,\"max_frames\":0,\"records\":0,\"bytes\":0,\"frames_produced\":0,"
      "\"frames_consumed\":0,\"presents\":0,\"presents_stale\":0,\"acquires\":0,\"releases\":0,\"oversize\":0,"
      "\"backpressure_waits\":0,\"backpressure_ms\":0.000,\"ring_full_waits\":0,\"ring_full_ms\":0.000,"
      "\"acquire_ms\":0.000,\"render_busy_ms\":0.000,\"render_idle_ms\":0.000,\"ring_high_water\":0,"
      "\"recent_acquires\":[],\"present_thread\":{\"active\":0,\"slots\":0,\"submits\":0,\"presents\":0,"
      "\"waits\":0,\"wait_ms\":0.000,\"swap_ms_avg\":0.000,\"swap_ms_max\":0.000,\"queued_high\":0}";
  EXPECT_EQ(std::string(buf), want);
  EXPECT_EQ(n, static_cast<int>(want.size()));
}

TEST(RtStats, SixteenNewestAcquiresAndTheSwapAverage) {
  // The ring keeps 64 entries and hands over 16, newest first: frames 19..4 of 20.
  RtStatsSnapshot s = busy_snapshot();
  s.log_count = 16;
  // Index 0 is the newest entry: i = 0 gives frame 19 and i = 15 gives frame 4. The wait of 1500
  // ns prints as 1.5 us.
  for (int i = 0; i < 16; ++i) s.log[i] = {static_cast<uint64_t>(19 - i), 1500, i == 0 ? "present" : "dyn_step"};
  char buf[4096];
  const int n = gl_render_thread_json_from(s, buf, sizeof buf);
  const std::string t(buf);
  EXPECT_EQ(n, static_cast<int>(t.size()));
  EXPECT_NE(t.find("\"recent_acquires\":[{\"frame\":19,\"wait_us\":1.5,\"reason\":\"present\"},{\"frame\":18,"),
            std::string::npos);
  // The bracket right after frame 4 shows that it is the last entry in the list.
  EXPECT_NE(t.find("{\"frame\":4,\"wait_us\":1.5,\"reason\":\"dyn_step\"}],\"present_thread\""), std::string::npos);
  EXPECT_EQ(t.find("\"frame\":3,"), std::string::npos);
  EXPECT_NE(t.find("\"backpressure_ms\":2.500"), std::string::npos);
  EXPECT_NE(t.find("\"swap_ms_avg\":2.500,\"swap_ms_max\":4.000"), std::string::npos);
  EXPECT_NE(t.find("\"render_busy_ms\":0.001"), std::string::npos);
}

TEST(RtStats, SmallBufferKeepsThePrefixAndReportsTheLength) {
  RtStatsSnapshot s = busy_snapshot();
  s.log_count = 3;
  for (int i = 0; i < 3; ++i) s.log[i] = {7, 10, "present"};
  char full[4096];
  const int whole = gl_render_thread_json_from(s, full, sizeof full);
  char small[64];
  // Filling with a non-zero byte means the strlen check below passes only if the call itself
  // writes the terminator at index 63.
  std::memset(small, 'x', sizeof small);
  const int n = gl_render_thread_json_from(s, small, sizeof small);
  // A result above the buffer size signals the cut, but it is not the size needed for the full
  // text.
  EXPECT_GT(n, 64);
  EXPECT_LT(n, whole);  // the later pieces are not counted once the text is cut
  EXPECT_EQ(std::strlen(small), 63u);
  EXPECT_EQ(std::string(small), std::string(full, 63));
}

}  // namespace
