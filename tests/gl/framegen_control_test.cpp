// Frame-generation control without a GL context: switches, notices, rates,
// the camera-data record and the status report.
#include "gl/framegen_control.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "gl/dynres_hooks.h"

namespace {

// Time stands still unless a test moves it, so hold deadlines can be compared to the nanosecond.
uint64_t g_now = 0;
uint64_t clock_ns() { return g_now; }

// The control keeps its state outside the fixture, so SetUp initialises it and installs the
// scripted clock, and TearDown switches generation, method, hooks and the environment variable
// back. Only the clock hook is set here; the others stay null, which the control takes as having
// no render thread.
class Framegen : public ::testing::Test {
 protected:
  void SetUp() override {
    framegen_control_init();
    g_now = 5000000000ull;
    DynresThreadHooks h{};
    h.clock_ns = clock_ns;
    dynres_set_thread_hooks(&h);
  }
  void TearDown() override {
    frame_generation(0);
    frame_generation_method(0);
    dynres_set_thread_hooks(nullptr);
    ::unsetenv("PSX_FRAME_GEN_FORCE");
  }
};

TEST_F(Framegen, NoticesPauseOnlyWhileOn) {
  frame_generation(0);
  // Taken as the reference instead of assuming 0, since the point is only that notices leave the
  // hold alone while generation is off.
  const uint64_t before = framegen_hold_until_ns();
  framegen_dynres_notice(0, 0.25);
  framegen_dynres_notice(1, 0.1);
  EXPECT_EQ(framegen_hold_until_ns(), before);

  frame_generation(1);
  framegen_dynres_notice(1, 0.1);
  EXPECT_EQ(framegen_hold_until_ns(), g_now + 100000000ull);
  EXPECT_STREQ(framegen_hold_reason(), "dynres over budget");
  framegen_dynres_notice(0, 0.25);
  // Kind 0 asks for 0.25 s, which moves the deadline from 5.1 s to 5.25 s on the scripted clock
  // and replaces the reason.
  EXPECT_EQ(framegen_hold_until_ns(), g_now + 250000000ull);
  EXPECT_STREQ(framegen_hold_reason(), "dynres stepped down");
  // The default would end at 5.1 s, earlier than the 5.25 s already held, so the deadline stays.
  framegen_dynres_notice(1, 0.0);  // 0.1 s default; the hold is only raised
  EXPECT_EQ(framegen_hold_until_ns(), g_now + 250000000ull);

  // Depth reprojection: over-budget ignored, stepped-down capped at 50 ms.
  g_now += 1000000000ull;
  frame_generation_method(1);
  framegen_dynres_notice(1, 0.1);
  // The clock now reads 6 s and the old deadline is still 5.25 s, hence 0.75 s in the past: the
  // over-budget notice changed nothing.
  EXPECT_EQ(framegen_hold_until_ns(), g_now - 750000000ull);
  // The 0.25 s asked for is cut to 0.05 s, so the hold ends at 6.05 s.
  framegen_dynres_notice(0, 0.25);
  EXPECT_EQ(framegen_hold_until_ns(), g_now + 50000000ull);
}

TEST_F(Framegen, RatesForceAndMeasuringFlag) {
  // The refresh rate follows the last call, but guest rates of 1.0 and 0.0 are not taken, so 59.94
  // from the first call survives.
  framegen_set_rates(144.0, 59.94);
  framegen_set_rates(120.0, 1.0);
  framegen_set_rates(120.0, 0.0);
  double refresh = 0, guest = 0;
  framegen_rates(&refresh, &guest);
  EXPECT_EQ(refresh, 120.0);
  EXPECT_EQ(guest, 59.94);
  for (const char* v : {"1", "1yes", "0", "yes", ""}) {
    ::setenv("PSX_FRAME_GEN_FORCE", v, 1);
    frame_generation(1);
    // Only the first character counts: "1yes" forces, while "yes" and the empty string, whose
    // first character is the terminator, do not.
    EXPECT_EQ(framegen_forced(), v[0] == '1') << v;
  }
  ::unsetenv("PSX_FRAME_GEN_FORCE");
  frame_generation(1);
  EXPECT_EQ(framegen_forced(), 0);
  // The setter returns the previous mode, so the second call both proves that the first took
  // effect and restores 0 for later tests.
  EXPECT_EQ(dynres_set_render_thread_mode(1), 0);
  EXPECT_EQ(dynres_set_render_thread_mode(0), 1);
}

TEST_F(Framegen, CameraRecordLayout) {
  // Each input gets its own range of byte values, and none contains the 0xEE fill, so a byte left
  // unwritten or copied from the wrong input fails a comparison.
  uint8_t ha[12], hb[12], prim[36], va[12], vb[12];
  for (int i = 0; i < 12; ++i) {
    ha[i] = static_cast<uint8_t>(0x10 + i);
    hb[i] = static_cast<uint8_t>(0x20 + i);
    va[i] = static_cast<uint8_t>(0x40 + i);
    vb[i] = static_cast<uint8_t>(0x50 + i);
  }
  for (int i = 0; i < 36; ++i) prim[i] = static_cast<uint8_t>(0x80 + i);
  uint8_t out[kFramegenCameraBytes];
  std::memset(out, 0xEE, sizeof out);
  framegen_pack_camera_data(out, ha, prim, hb, va, vb);
  EXPECT_EQ(0, std::memcmp(out, ha, 12));
  // The two vertex arrays are interleaved in 4-byte steps, A before B, and the primitive block and
  // second header follow at 36 and 72. The checks cover bytes 0 to 83 without a gap.
  EXPECT_EQ(0, std::memcmp(out + 12, va, 4));      // A0
  EXPECT_EQ(0, std::memcmp(out + 16, vb, 4));      // B0
  EXPECT_EQ(0, std::memcmp(out + 20, va + 4, 4));  // A1
  EXPECT_EQ(0, std::memcmp(out + 24, vb + 4, 4));  // B1
  EXPECT_EQ(0, std::memcmp(out + 28, va + 8, 4));
  EXPECT_EQ(0, std::memcmp(out + 32, vb + 8, 4));
  EXPECT_EQ(0, std::memcmp(out + 36, prim, 36));
  EXPECT_EQ(0, std::memcmp(out + 72, hb, 12));
}

uint8_t g_ring[128];
int g_allocs = 0, g_commits = 0;
int running() { return 1; }
void* ring_alloc(int16_t opcode, uint16_t, uint32_t bytes) {
  // Counts the call before looking at its arguments, so a request with a wrong opcode or size is
  // still seen, but gets null instead of the buffer.
  ++g_allocs;
  return opcode == kFramegenCameraOpcode && bytes == kFramegenCameraBytes ? g_ring : nullptr;
}
void ring_commit() { ++g_commits; }

TEST_F(Framegen, CameraRecordsGoToTheRingOnlyWhileOnAndThreaded) {
  uint8_t blank[36] = {};
  frame_generation(1);
  // The fixture's hooks have no running function, so the record is dropped before any ring space
  // is requested.
  framegen_queue_camera_data(blank, blank, blank, blank, blank);
  EXPECT_EQ(g_allocs, 0);  // no render thread
  DynresThreadHooks h{};
  h.clock_ns = clock_ns;
  h.running = running;
  h.ring_alloc = ring_alloc;
  h.ring_commit = ring_commit;
  dynres_set_thread_hooks(&h);
  framegen_queue_camera_data(blank, blank, blank, blank, blank);
  EXPECT_EQ(g_allocs, 1);
  EXPECT_EQ(g_commits, 1);
  // The hooks stay installed, so the unchanged count comes from the switch alone.
  frame_generation(0);
  framegen_queue_camera_data(blank, blank, blank, blank, blank);
  EXPECT_EQ(g_allocs, 1);
}

TEST_F(Framegen, StatusJson) {
  frame_generation(1);
  framegen_dynres_notice(0, 0.25);
  // 3000000 ns over 2 generated frames is the 1.500 ms expected as gen_gpu_ms below.
  framegen_add_gpu_timer(2, 2, 3000000);
  framegen_count_frame(1);
  framegen_count_frame(0);
  framegen_count_frame(0);
  uint64_t g = 0, m = 0, ns = 0;
  EXPECT_EQ(framegen_gpu_timer_totals(&g, &m, &ns), 3000000u);
  EXPECT_EQ(g, 2u);
  char buf[4096];
  const int n = framegen_status_json(buf, sizeof buf);
  const std::string t(buf);
  EXPECT_EQ(n, static_cast<int>(t.size()));
  // A match at position 0 means the text begins with its first member and no opening brace, so a
  // caller has to supply the braces.
  EXPECT_EQ(t.rfind("\"enabled\":1,\"active\":0,\"forced\":0,", 0), 0u) << t;
  EXPECT_NE(t.find("\"held_s\":0.250,\"last_hold\":\"dynres stepped down\""), std::string::npos) << t;
  EXPECT_NE(t.find("\"gen_gpu_ms\":1.500"), std::string::npos);
  EXPECT_NE(t.find("\"cam_angle_deg\":180.000"), std::string::npos);  // no solved rotation yet (w = 0)
  EXPECT_NE(t.find("\"rp_ms\":[0,0.000,0.000]"), std::string::npos);
  EXPECT_NE(t.find("\"np\":[0,0,0,0],\"end_ahead\":0,\"end_bp\":0,\"end_phase\":0.000"), std::string::npos);
  // These keys are checked for presence only, whatever their values.
  for (const char* key : {"flips", "dups", "flushed", "not_planned", "last_n", "slots", "flip_vblanks",
                          "refresh_hz", "real_ms", "gen_ms", "gen_cpu_ms", "swap_ms", "match_ms", "prims", "views",
                          "pairs", "inliers", "src_triangles", "breaker_s", "trips", "last_trip", "swaps",
                          "gen_samples", "gen_cold", "gen_probes", "ignored_late", "ignored_bp", "real_cpu_ms",
                          "real_gpu_ms", "ceiling", "trips_late", "trips_backed_up", "trips_behind",
                          "place_camera", "place_object", "place_neighbour", "place_unchanged", "cam_shift",
                          "clamped", "guessed", "verdict_ok", "rejected", "reject_why", "noplan_why", "rp_zn",
                          "reprojected", "reproject_fallback", "reproject"})
    EXPECT_NE(t.find(std::string("\"") + key + "\":"), std::string::npos) << key;
  char small[16];
  // As with snprintf, the result is the full length even when the text is cut; the 16-byte buffer
  // then holds 15 characters and the terminator.
  EXPECT_EQ(framegen_status_json(small, sizeof small), n);
  EXPECT_EQ(std::strlen(small), 15u);
}

}  // namespace
