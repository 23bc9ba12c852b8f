// Dispatch diagnostics: the crossing probe's watch list, trips and rings,
// the per-frame site counters, the call/return watch and the host profile.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/host_frame.h"
#include "core/dispatch_diag.h"
#include "core/sched.h"
#include "diag/diag.h"

namespace {

// Carries the halt text out of the crash path as an exception, so a case can catch a trip and go
// on to inspect the state it left.
struct Halted : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Installed as the halt hook by SetUp. Throwing unwinds through the probe call back into the test
// body.
[[noreturn]] void throw_halt(const char* text) { throw Halted(text); }

// A crossing made with 64 KiB more of the host stack in use.
__attribute__((noinline)) int32_t note_deep(PsxCpuContext* ctx, uint32_t target) {
  volatile char pad[64 * 1024];
  pad[0] = 1;
  pad[sizeof pad - 1] = 1;
  // The array's address leaves the function, so it stays whole on the stack
  // (clang otherwise keeps only the two bytes used).
  __asm__ volatile("" : : "r"(pad) : "memory");
  // pad[0] is 1, so the added term is zero and the probe's result comes back unchanged. Reading
  // pad after the call also keeps the array in use while the probe measures the stack.
  return psx_dispatch_xprobe_note(ctx, target, 0, 0) + pad[0] - 1;
}

// Settings the probe reads from the environment. They are removed before and after each case, so
// neither the caller's shell nor an earlier case can arm the probe.
const char* const kEnv[] = {"PSX_XPROBE_WATCH", "PSX_XPROBE_FRAME_TRIP", "PSX_XPROBE_STK_KB", "PSX_XPROBE_WARMUP"};

// Starts each case with empty diagnostics, frame 0 and a halt hook that throws. After
// psx_dispatch_diag_reset the next use of the probe reads the environment again, so a case can set
// its variables at any point before its first crossing or list query.
class DispatchDiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* e : kEnv) unsetenv(e);
    psx_dispatch_diag_reset();
    psx_sched_reset();
    host_frame_number = 0;
    crash_set_halt_hook(throw_halt);
    std::memset(&ctx, 0, sizeof ctx);
  }
  void TearDown() override {
    crash_set_halt_hook(nullptr);
    for (const char* e : kEnv) unsetenv(e);
    psx_dispatch_diag_reset();
    host_frame_number = 0;
  }
  // Reads the list back through the public count and get calls. After a reset this can itself be
  // the first use that loads the environment's list.
  std::vector<uint32_t> watch_list() {
    std::vector<uint32_t> v;
    for (int32_t i = 0; i < psx_dispatch_xprobe_watch_count(); ++i) {
      uint32_t pc = 0;
      EXPECT_EQ(psx_dispatch_xprobe_watch_get(i, &pc), 1);
      v.push_back(pc);
    }
    return v;
  }
  // The buffer is trimmed to the length the writer returned. The 1 MiB default leaves room for
  // full rings, and a case passes a small size to test truncation.
  std::string xprobe_json(size_t size = 1 << 20) {
    std::string buf(size, '\0');
    int32_t n = psx_dispatch_xprobe_json(buf.data(), size);
    buf.resize(n);
    return buf;
  }
  static size_t count_of(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
  }
  PsxCpuContext ctx;
};

TEST_F(DispatchDiagTest, WatchListParsing) {
  struct Case {
    const char* text;
    std::vector<uint32_t> expected;
  };
  // The last row below keeps a pointer into this string, so it must be complete before the table
  // is built and stay unchanged while the table is used.
  std::string many;
  std::vector<uint32_t> first32;
  for (uint32_t i = 1; i <= 33; ++i) {
    many += std::to_string(i) + " ";
    if (i <= 32) first32.push_back(i);
  }
  // Addresses are stored without their segment bits, so 0x8001A954 becomes 0x0001A954. Numbers
  // follow C prefixes, which makes 0777 octal, or 511. Spaces, tabs, commas and semicolons all
  // separate entries.
  const Case cases[] = {
      {"0x8001A954, 1234;0777\t16", {0x0001A954u, 1234, 0777, 16}},
      {"  ;, 0x80046264 zz 5", {0x00046264u}},  // stops at the first non-number
      {"", {}},
      {"abc 1", {}},
      {many.c_str(), first32},  // a 33rd pc is ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    psx_dispatch_xprobe_watch_set(c.text);
    EXPECT_EQ(watch_list(), c.expected);
  }
  // From the environment on first use.
  psx_dispatch_diag_reset();
  setenv("PSX_XPROBE_WATCH", many.c_str(), 1);
  EXPECT_EQ(watch_list(), first32);
  // A list set by the debug server is not replaced by the environment.
  psx_dispatch_xprobe_watch_set("7");
  EXPECT_EQ(watch_list(), std::vector<uint32_t>{7});
}

TEST_F(DispatchDiagTest, EmptyWatchListRecordsAndTripsNothing) {
  // With thresholds this low a single recorded crossing could trip, so the silence below comes
  // from the empty list and not from a high limit.
  psx_dispatch_xprobe_arm(1, 1, 0);
  host_frame_number = 5;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(psx_dispatch_xprobe_note(&ctx, 0x8001A954u, 0x80010000u, i & 1), 0);
  EXPECT_EQ(psx_dispatch_xprobe_tripped(), 0);
  const std::string j = xprobe_json();
  EXPECT_NE(j.find("\"watched\":[]"), std::string::npos) << j;
  EXPECT_NE(j.find("\"summary\":[]"), std::string::npos) << j;
  EXPECT_NE(j.find("\"detail\":[]"), std::string::npos) << j;
}

TEST_F(DispatchDiagTest, FrameTripOnTheEleventhCrossingAfterWarmup) {
  setenv("PSX_XPROBE_WATCH", "0x8001A954", 1);
  setenv("PSX_XPROBE_FRAME_TRIP", "10", 1);
  setenv("PSX_XPROBE_WARMUP", "5", 1);
  // During the warm-up any number of crossings is allowed.
  host_frame_number = 5;
  for (int i = 0; i < 30; ++i) ASSERT_EQ(psx_dispatch_xprobe_note(&ctx, 0x8001A954u, 0x80010000u + i, 0), 1);
  // Frame 6 is the first one past the warm-up of 5. Its count starts from zero, so the 30
  // crossings of frame 5 do not carry over.
  host_frame_number = 6;
  ctx.gpr[4] = 0x44;
  ctx.gpr[29] = 0x801FFF00u;
  // Ten crossings only equal the threshold. The trip needs more than ten, so it falls on the
  // eleventh, inside the try block.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(psx_dispatch_xprobe_note(&ctx, 0x8001A954u, 0x80020000u + i, 0), 1);
  EXPECT_EQ(psx_dispatch_xprobe_tripped(), 0);
  try {
    psx_dispatch_xprobe_note(&ctx, 0x8001A954u, 0x80020010u, 0);
    FAIL() << "no trip";
  } catch (const Halted& h) {
    EXPECT_STREQ(h.what(),
                 "xprobe: interp<->compiled boundary onset trip (per-frame crossings/host-stack over armed "
                 "threshold \xE2\x80\x94 see xprobe rings)");
  }
  EXPECT_EQ(psx_dispatch_xprobe_tripped(), 1);
  // Tripped once: later crossings record but do not halt again.
  EXPECT_EQ(psx_dispatch_xprobe_note(&ctx, 0x8001A954u, 0x80020014u, 1), 1);

  const std::string j = xprobe_json();
  EXPECT_NE(j.find("\"tripped\":1,\"trip_frame\":6,"), std::string::npos) << j;
  EXPECT_NE(j.find("\"frame_trip\":10,\"stk_kb_trip\":0,\"warmup\":5"), std::string::npos) << j;
  EXPECT_NE(j.find("{\"f\":5,\"cr\":30,\"a954\":30,"), std::string::npos) << j;
  // Twelve are counted: ten allowed, the one that tripped, and the one after it. The tripping
  // crossing is therefore recorded before the halt is raised.
  EXPECT_NE(j.find("{\"f\":6,\"cr\":12,\"a954\":12,"), std::string::npos) << j;
  // The record takes ds from r4 and sp from r29, both set above before frame 6's first crossing.
  EXPECT_NE(j.find("\"src\":\"0x80020000\",\"tgt\":\"0x8001A954\",\"ds\":\"0x00000044\",\"sp\":\"0x801FFF00\""),
            std::string::npos)
      << j;
  // Detail: 24 records before frame 6's first, then frame 6's 12.
  const std::string detail = j.substr(j.find("\"detail\""));
  EXPECT_EQ(count_of(detail, "{\"f\":5,"), 24u);
  EXPECT_EQ(count_of(detail, "{\"f\":6,"), 12u);
  EXPECT_NE(detail.find("\"ist\":\"0x"), std::string::npos);
  EXPECT_NE(detail.find("\"op\":\"RES\",\"site\":21"), std::string::npos);
}

TEST_F(DispatchDiagTest, StackTripAndArmedThresholds) {
  psx_dispatch_xprobe_watch_set("0x80046264");
  psx_dispatch_xprobe_arm(0, 48, 0);  // over 48 KiB of host stack in use
  host_frame_number = 1;
  EXPECT_EQ(psx_dispatch_xprobe_note(&ctx, 0x80046264u, 0, 0), 1);  // shallow: under the threshold
  // The 64 KiB array in note_deep pushes the host stack over the 48 KiB limit, while the shallow
  // call just before stayed under it.
  EXPECT_THROW(note_deep(&ctx, 0x80046264u), Halted) << xprobe_json();
  // Arming again clears the trip; thresholds of 0 disable it.
  psx_dispatch_xprobe_arm(0, 0, 0);
  EXPECT_EQ(psx_dispatch_xprobe_tripped(), 0);
  // The 0xA0046264 alias matches the watched 0x80046264 because both are compared without segment
  // bits.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(psx_dispatch_xprobe_note(&ctx, 0xA0046264u, 0, 0), 1);
}

TEST_F(DispatchDiagTest, JsonArraysStopBeforeTheBufferEnds) {
  psx_dispatch_xprobe_watch_set("0x8001A954");
  for (uint64_t f = 1; f <= 600; ++f) {
    host_frame_number = f;
    psx_dispatch_xprobe_note(&ctx, 0x8001A954u, 0, 0);
  }
  const std::string big = xprobe_json();
  // Only the text between the two keys is searched, so detail records cannot add to the count. Of
  // the 600 frames, 512 summary rows are kept.
  EXPECT_EQ(count_of(big.substr(big.find("\"summary\""), big.find("\"detail\"") - big.find("\"summary\"")), "\"cr\":"),
            512u);
  const std::string small = xprobe_json(4096);
  EXPECT_LT(small.size(), 4096u);
  // A buffer too small for the rings still ends with the closing brace, so the arrays stop early
  // enough to leave room for it.
  EXPECT_EQ(small.substr(small.size() - 2), "\n}") << small;
}

TEST_F(DispatchDiagTest, SiteCountersKeepPerFrameHistory) {
  const uint32_t per_frame[] = {3, 5, 1};
  for (uint32_t f = 0; f < 3; ++f) {
    host_frame_number = 10 + f;
    for (uint32_t i = 0; i < per_frame[f]; ++i) {
      // The two calls feed separate blocks: this one the dispatch_8001A954 block, the next the
      // reentry_interp_8001A954 block. Equal histories are expected from both.
      psx_dispatch_site_note_entry(0x8001A954u);
      psx_dispatch_site_count(PSX_SITE_REENTRY_INTERP_8001A954);
    }
  }
  psx_dispatch_site_note_entry(0x80010000u);  // not a counted routine
  psx_dispatch_site_count(7);                  // not a block
  char buf[4096];
  const std::string j(buf, psx_dispatch_site_counters_json(buf, sizeof buf));
  // Frame 11 holds the maximum of 5, while the current frame 12 has counted only 1.
  const std::string hist = "\"max_per_frame\":5,\"cur_frame\":12,\"cur_count\":1,\"history\":[{\"f\":10,\"n\":3,";
  EXPECT_NE(j.find("\"reentry_interp_8001A954\":{" + hist), std::string::npos) << j;
  EXPECT_NE(j.find("\"dispatch_8001A954\":{" + hist), std::string::npos) << j;
  // A block that was never counted reports frame -1 and an empty history, which sets it apart from
  // one counted in frame 0.
  EXPECT_NE(j.find("\"dispatch_80046264\":{\"max_per_frame\":0,\"cur_frame\":-1,\"cur_count\":0,\"history\":[]},\n"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find("{\"f\":11,\"n\":5,"), std::string::npos) << j;
}

TEST_F(DispatchDiagTest, CallReturnWatchRecordsRangeOnly) {
  EXPECT_EQ(psx_dispatch_callret_watch_active(), 0);
  // With no range set, begin returns 0xFFFFFFFF in place of a slot number.
  EXPECT_EQ(psx_dispatch_callret_watch_begin(&ctx, 0x80010000u, 0x80020000u), 0xFFFFFFFFu);
  psx_dispatch_callret_watch_set(0x80010000u, 0x80010100u);
  EXPECT_EQ(psx_dispatch_callret_watch_active(), 1);
  EXPECT_EQ(psx_dispatch_callret_watch_begin(&ctx, 0x80010100u, 0), 0xFFFFFFFFu);  // hi is excluded
  ctx.gpr[29] = 0x801FFF00u;
  ctx.gpr[31] = 0x80010008u;
  ctx.gpr[16] = 16;
  ctx.gpr[19] = 19;
  const uint32_t slot = psx_dispatch_callret_watch_begin(&ctx, 0x80010000u, 0x80020000u);
  ASSERT_EQ(slot, 0u);
  // Changed between begin and end, so the record's pc and v0 show that they are taken when the
  // call ends.
  ctx.pc = 0x80010008u;
  ctx.gpr[2] = 0x1234;
  psx_dispatch_callret_watch_flags(slot, 1, 0, 1);
  // 5 + 256 = 261 does not fit in a byte, so the check below shows that the outcome is kept at
  // full width.
  psx_dispatch_callret_watch_end(slot, &ctx, 5 + 256);
  PsxCallRetRecord r{};
  ASSERT_EQ(psx_dispatch_callret_watch_get(0, &r), 1);
  EXPECT_EQ(r.site_pc, 0x80010000u);
  EXPECT_EQ(r.target, 0x80020000u);
  EXPECT_EQ(r.sp, 0x801FFF00u);
  EXPECT_EQ(r.s3, 19u);
  EXPECT_EQ(r.outcome, 261u);
  EXPECT_EQ(r.pc, 0x80010008u);
  EXPECT_EQ(r.v0, 0x1234u);
  EXPECT_EQ(r.unwind, 1);
  EXPECT_EQ(r.irq_flag, 1);
  EXPECT_EQ(r.done, 1);
  // 64 records are kept; completing an evicted record changes nothing.
  for (int i = 0; i < 64; ++i) psx_dispatch_callret_watch_begin(&ctx, 0x80010004u, 0x80030000u + i);
  EXPECT_EQ(psx_dispatch_callret_watch_total(), 65u);
  // The slot belongs to the evicted record. Its late completion must not mark the newer record as
  // done, which the zero done flag below confirms.
  psx_dispatch_callret_watch_end(slot, &ctx, 1);
  ASSERT_EQ(psx_dispatch_callret_watch_get(0, &r), 1);
  EXPECT_EQ(r.target, 0x80030000u);
  EXPECT_EQ(r.done, 0);
  EXPECT_EQ(psx_dispatch_callret_watch_get(64, &r), 0);
}

// The profile calls must stay callable and answer with zeros when there is nothing to report.
TEST_F(DispatchDiagTest, HostProfileHasNoSamples) {
  uint8_t sample[16];
  EXPECT_EQ(psx_dispatch_host_profile_supported(), 0);
  EXPECT_EQ(psx_dispatch_host_profile_period(), 0u);
  EXPECT_EQ(psx_dispatch_host_profile_count(), 0u);
  EXPECT_EQ(psx_dispatch_host_profile_get(0, sample), 0);
}

}  // namespace
