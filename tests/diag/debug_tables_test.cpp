// The small trace tables, the debug start-up arming from the environment and
// the injected pad input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "diag/crash.h"
#include "diag/debug_server_internal.h"
#include "diag/debug_tables.h"
#include "diag/debug_trace.h"
#include "diag/diag.h"

namespace {

// Each test moves a hand-driven clock, feeds a table, environment variable or input field, and
// checks what the diagnostics code reports. The shared fixture links the clock in and resets the
// tables on both sides of a test, so forced input or an armed trace does not reach the next one.
// Arming tests set variables through env() and then call arm(), which runs both start-up halves in
// order and hands back their printed text. Three aliases give that one fixture separate suite
// names.
uint64_t g_frame = 0;
uint64_t g_cycle = 0;

// The fixture does not rewind the two clocks, so a test that depends on a frame or cycle number
// sets it first.
class Sources : public testing::Test {
 protected:
  void SetUp() override {
    CrashSources s{};
    // The lambda reads the global at call time, so a test can move the clock after set-up.
    s.frame = [] { return g_frame; };
    s.cycle = [] { return g_cycle; };
    crash_set_sources(&s);
    debug_tables_reset();
  }
  void TearDown() override {
    crash_set_sources(nullptr);
    // Variables go before the final reset. Otherwise they would stay in the process and arm traces
    // in a later test.
    for (const char* v : set_) unsetenv(v);
    debug_tables_reset();
  }
  // Only the pointer to the name is kept until TearDown, so pass a string literal. Setting one
  // name twice is harmless, because unsetting an absent variable does nothing.
  void env(const char* name, const char* value) {
    setenv(name, value, 1);
    set_.push_back(name);
  }
  // Runs both halves of the arming; returns stdout + stderr.
  std::string arm() {
    // Both streams are captured before arming starts. The result joins them one after the other,
    // so it does not show how their lines interleaved.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    debug_arm_before_socket();
    debug_arm_after_threads();
    std::string out = testing::internal::GetCapturedStdout();
    return out + testing::internal::GetCapturedStderr();
  }
  std::vector<const char*> set_;
};

using DebugTrace = Sources;
using DebugArming = Sources;
using DebugInput = Sources;

TEST_F(DebugTrace, UnknownTargetCountsRecordsAndOneSlot) {
  // Totals are compared with this starting value, so the test does not need the counter to begin
  // at zero.
  const uint64_t before = trace_unknown_dispatch_total();
  g_frame = 77;
  // The three pushes differ only in ra (0x80010000 to 0x80010002), which lets the record be told
  // apart while the target stays the same.
  for (int i = 0; i < 3; ++i) trace_unknown_dispatch_push(0x80012340u, 0x12340u, 0x80010000u + i, 1, 2);
  ASSERT_EQ(trace_unknown_dispatch_total(), before + 3);
  TraceUnknownDispatchRecord r{};
  trace_unknown_dispatch_get(&r, static_cast<uint16_t>(before + 2));
  EXPECT_EQ(r.seq, before + 2);
  EXPECT_EQ(r.ra, 0x80010002u);
  EXPECT_EQ(r.frame, 77u);
  int slots = 0;
  // The slot is searched for by its physical address, so the test does not depend on where the
  // table places it.
  for (uint32_t i = 0; i < kTraceUnknownSlots; ++i) {
    const TraceDispatchSlot& s = trace_unknown_dispatch_slots()[i];
    if (s.count && s.phys == 0x12340u) {
      ++slots;
      EXPECT_EQ(s.count, 3u);
    }
  }
  EXPECT_EQ(slots, 1);
}

TEST_F(DebugTrace, BailTableTopAndFullProbes) {
  crash_callret_reset();
  uint64_t count = 0;
  // Non-zero starting values show that the call really writes zeros for an empty table. Null skips
  // the outputs not wanted.
  uint32_t ra = 1, used = 1;
  crash_callret_top(&ra, nullptr, nullptr, nullptr, &count, &used);
  EXPECT_EQ(ra, 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(used, 0u);
  // Two keys, five bails each: the lower slot wins the tie.
  const uint32_t home_a = (0x100u * 433u) % 1024u, home_b = (0x101u * 433u) % 1024u;
  // 0x100 * 433 % 1024 is 256 and 0x101 * 433 % 1024 is 689, so 0x100 has the lower slot.
  const uint32_t low = home_a < home_b ? 0x100u : 0x101u;
  for (int i = 0; i < 5; ++i) {
    // 0x101 goes in first, so the tie cannot be won by arrival order, and the first-bail query
    // below has a different answer from the top query.
    crash_callret_mismatch(0x101, 0x10, 0, 0x20);
    crash_callret_mismatch(0x100, 0x10, 0, 0x20);
  }
  crash_callret_top(&ra, nullptr, nullptr, nullptr, &count, &used);
  EXPECT_EQ(ra, low);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(used, 2u);
  uint32_t first_ra = 0;
  EXPECT_EQ(crash_callret_first(&first_ra, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(first_ra, 0x101u);
  // Seventeen keys with one home slot: the seventeenth counts on the home
  // slot's bail.
  crash_callret_reset();
  // Every key is a multiple of 1024, so each one hashes to slot 0. Sixteen fill the probe run; the
  // last finds neither its key nor a free slot and raises the count of key 1024 to 2.
  for (uint32_t k = 1; k <= 17; ++k) crash_callret_mismatch(k * 1024u, 0, 0, 0);
  crash_callret_top(&ra, nullptr, nullptr, nullptr, &count, &used);
  EXPECT_EQ(used, 16u);
  EXPECT_EQ(ra, 1024u);
  EXPECT_EQ(count, 2u);
  crash_callret_reset();
}

TEST_F(DebugTrace, CardReadSummaryStopsAt32) {
  trace_card_read_summary_clear();
  uint8_t data[128];
  for (int i = 0; i < 128; ++i) data[i] = static_cast<uint8_t>(i);
  g_cycle = 1234;
  // The 33rd push is dropped instead of replacing the oldest: entry 31 still holds sector 31 and
  // entry 0 is still the first.
  for (int i = 0; i < 33; ++i) trace_card_read_summary_push(1, 'R', static_cast<uint32_t>(i), 0x5A, 128, data);
  const TraceCardReadSummary* r = nullptr;
  ASSERT_EQ(trace_card_read_summary_get(&r), 32u);
  EXPECT_EQ(r[31].sector, 31);
  EXPECT_EQ(r[31].seq, 31u);
  EXPECT_EQ(r[0].cycle, 1234u);
  EXPECT_EQ(r[0].data[15], 15);
  // The destination lands on the newest record. It shows through the pointer fetched earlier, so
  // that pointer views the live table.
  trace_card_read_summary_set_dest(0x80100000u);
  EXPECT_EQ(r[31].dest, 0x80100000u);
  trace_card_read_summary_clear();
  // Null data is accepted with length 0, and numbering restarts at 0 after a clear.
  trace_card_read_summary_push(0, 'R', 7, 0, 0, nullptr);
  ASSERT_EQ(trace_card_read_summary_get(&r), 1u);
  EXPECT_EQ(r[0].seq, 0u);
}

TEST_F(DebugTrace, CardDataWriteRecordsOnceOnTheArmedByte) {
  trace_card_data_writes_clear();
  trace_card_data_arm(0x5A, 7, 3, 1);
  EXPECT_EQ(trace_card_data_write(0x1000, 0x1234, 4), 0);  // low byte 0x34
  EXPECT_EQ(trace_card_data_armed(), 1);
  // The low byte of 0x775A is 0x5A, so the two-byte write matches. It is recorded with the state,
  // index and slot given when arming, and the match disarms the trap.
  EXPECT_EQ(trace_card_data_write(0x2000, 0x775A, 2), 1);
  EXPECT_EQ(trace_card_data_armed(), 0);
  // This byte matches too, but the trap has already gone off.
  EXPECT_EQ(trace_card_data_write(0x3000, 0x5A, 1), 0);
  const TraceCardDataWrite* ring = nullptr;
  uint64_t total = 0;
  uint32_t index = 0;
  ASSERT_EQ(trace_card_data_writes_get(&ring, &total, &index), 1u);
  EXPECT_EQ(total, 1u);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(ring[0].address, 0x2000u);
  EXPECT_EQ(ring[0].card_state, 7);
  EXPECT_EQ(ring[0].card_index, 3);
  EXPECT_EQ(ring[0].width, 2);
  EXPECT_EQ(ring[0].slot, 1);
  trace_card_data_writes_clear();
}

TEST_F(DebugTrace, StandInsAnswerEmpty) {
  EXPECT_EQ(trace_starv_total(), 0u);
  EXPECT_EQ(trace_dispatch_tail_total(), 0u);
  char buf[512];
  const int n = trace_stack_frames_json(buf, sizeof buf);
  // The whole text is compared, so key order and number format are part of what is checked.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
            "{\"cur_frame\":4294967295,\"cur_entries\":0,\"cur_max_kb\":0,\"trip\":{\"frame\":0,\"kb\":0,"
            "\"base\":\"0x0\",\"dealloc\":\"0x0\",\"sp\":\"0x0\"},\"frames\":[]}");
}

TEST_F(DebugArming, InitialPadType) {
  // One value has trailing text after a number, the other is outside the accepted types. Both must
  // leave the pad type and buttons at -1, meaning nothing is forced.
  for (const char* bad : {"2x", "3"}) {
    env("PSX_DEBUG_INITIAL_PAD_TYPE", bad);
    const std::string out = arm();
    EXPECT_NE(out.find(std::string("invalid PSX_DEBUG_INITIAL_PAD_TYPE='") + bad + "'"), std::string::npos) << out;
    EXPECT_EQ(debug_input_pad_type(), -1);
    EXPECT_EQ(debug_input_state().port0_buttons, -1);
  }
  env("PSX_DEBUG_INITIAL_PAD_TYPE", "0x1");
  EXPECT_NE(arm().find("debug cold-boot pad type=1"), std::string::npos);
  EXPECT_EQ(debug_input_pad_type(), 1);
  uint32_t axes = 0;
  EXPECT_EQ(debug_input_port0_analog(&axes), 1);
  // Each of the four axis bytes is 0x80, the stick's centre.
  EXPECT_EQ(axes, 0x80808080u);
  // Pad bits are active low, so 0xFFFF means no button is held.
  EXPECT_EQ(debug_input_port0_buttons(), 0xFFFF);
  EXPECT_EQ(debug_input_port0_buttons(), 0xFFFF);  // frames left 0: until cleared
}

TEST_F(DebugArming, FunctionFilter) {
  struct Case {
    const char* value;
    // The two valid cases come first, so the later 0 results also show that a bad value switches
    // off a filter left by the previous arming.
    int active;
  } cases[] = {{"0x80010000-0x80020000", 1}, {"0x80010000 ; 0x80020000", 1}, {"5-5", 0}, {"0x80010000", 0}};
  for (const Case& c : cases) {
    env("PSX_FN_FILTER", c.value);
    arm();
    EXPECT_EQ(debug_trace_settings().fn_filter_active, c.active) << c.value;
    if (c.active) {
      EXPECT_EQ(debug_trace_settings().fn_filter_lo, 0x80010000u);
      EXPECT_EQ(debug_trace_settings().fn_filter_hi, 0x80020000u);
    }
  }
}

TEST_F(DebugArming, WriteTraceEnvironmentRanges) {
  env("PSX_WTRACE_BOOT_RANGES", "1000-2000, 3000-2000");
  std::string out = arm();
  EXPECT_STREQ(debug_trace_settings().env_error, "range 2: hi must exceed lo (physical)");
  EXPECT_NE(out.find("PSX_WTRACE_BOOT_RANGES refused (range 2: hi must exceed lo (physical))"), std::string::npos);
  // One bad range refuses the whole list, even though 1000-2000 was valid. The single boot range
  // left does not come from the variable.
  EXPECT_EQ(debug_trace_settings().env_range_count, 0);
  EXPECT_EQ(debug_trace_settings().boot_range_count, 1);
  // Nine ranges, one more than the limit.
  env("PSX_WTRACE_BOOT_RANGES", "1-2,3-4,5-6,7-8,9-a,b-c,d-e,f-10,11-12");
  arm();
  EXPECT_STREQ(debug_trace_settings().env_error, "more than 8 ranges");
  env("PSX_WTRACE_BOOT_RANGES", "1000-2000,x");
  arm();
  EXPECT_STREQ(debug_trace_settings().env_error, "range 2: expected hex lo-hi");
  // Spaces around numbers and commas are allowed. Segment bits are stripped, so A0003000 is stored
  // as 0x3000.
  env("PSX_WTRACE_BOOT_RANGES", " 80001000 - 80002000 ,A0003000-A0004000");
  arm();
  const DebugTraceSettings& t = debug_trace_settings();
  EXPECT_STREQ(t.env_error, "");
  EXPECT_EQ(t.env_range_count, 2);
  // The two ranges from the variable join the one that was there without it.
  EXPECT_EQ(t.boot_range_count, 3);
  EXPECT_EQ(t.trans_range_count, 3);
  EXPECT_EQ(t.env_lo[1], 0x3000u);
  EXPECT_EQ(t.wtrace_count, 22u);
  EXPECT_EQ(t.wtrace_lo[21], 0x7260u);
  EXPECT_EQ(t.rtrace_count, 2u);
}

TEST_F(DebugArming, CycleWatchCapacityAndPcProbes) {
  env("PSX_CYC_WATCH", "0x80012000-0x80013000");
  env("PSX_CYC_WATCH_N", "5000");
  // The requested 5000 is cut to 1024, and the addresses are printed in physical form.
  EXPECT_NE(arm().find("cyc_watch armed from boot pc=0x00012000 end=0x00013000 n=1024"), std::string::npos);
  env("PSX_CYC_WATCH_N", "0");
  arm();
  // A capacity of 0 is raised to 1.
  EXPECT_EQ(debug_trace_settings().cyc_capacity, 1u);
  // Anchor, then end: one record of the cycles between; capacity 1 disarms.
  g_cycle = 100;
  trace_cyc_watch_on_call(0x80012000u, nullptr);
  g_cycle = 350;
  trace_cyc_watch_on_call(0x80013000u, nullptr);
  EXPECT_EQ(debug_trace_settings().cyc_count, 1u);
  // 350 - 100 = 250 cycles from anchor to end.
  EXPECT_EQ(debug_trace_settings().cyc_records[0].cycle, 250u);
  EXPECT_EQ(debug_trace_settings().cyc_armed, 0);

  // An intro probe of 0 without a pc list leaves the table as it was.
  debug_trace_settings().pc_probe_count = 1;
  debug_trace_settings().pc_probe[0] = 0x1234;
  env("PSX_ND_INTRO_PROBE", "0");
  arm();
  EXPECT_EQ(debug_trace_settings().pc_probe_count, 1u);
  env("PSX_ND_INTRO_PROBE", "3");
  // Commas, spaces and tabs all separate entries. The list has four, so the nine probes reported
  // cannot come from it alone.
  env("PSX_PC_PROBE", "0x8006A52C, 0x80099999\t0 0x80099999");
  EXPECT_NE(arm().find("pc_probe armed (9 pcs)"), std::string::npos);
  EXPECT_EQ(debug_trace_settings().pc_probe[8], 0x99999u);
  EXPECT_EQ(debug_trace_settings().pc_probe_armed, 1);
}

TEST_F(DebugArming, ReadLogOnlyInTheRecordFrame) {
  env("PSX_RECORD_FRAME", "5");
  env("PSX_READ_WATCH", "0x1000,0x2000");
  arm();
  g_frame = 4;
  trace_record_frame_read(0x1000, 1);
  g_frame = 5;
  // 0x0FFC lies one word below the watched range and 0x1FFC is its last word, so of these reads
  // just the second is logged.
  trace_record_frame_read(0x0FFC, 2);
  trace_record_frame_read(0x1FFC, 3);
  const DebugTraceSettings& t = debug_trace_settings();
  ASSERT_EQ(t.read_log_count, 1u);
  EXPECT_EQ(debug_read_log()[0].value, 3u);
  EXPECT_EQ(debug_read_log()[0].kind, 4);
  // One entry is already held, so this loop fills the log exactly. The next read raises the
  // overflow counter.
  for (uint32_t i = 1; i < kDebugReadLogMax; ++i) trace_record_frame_read(0x1000, i);
  EXPECT_EQ(t.read_log_count, kDebugReadLogMax);
  EXPECT_EQ(t.read_log_overflow, 0u);
  trace_record_frame_read(0x1000, 0);
  EXPECT_EQ(t.read_log_overflow, 1u);
}

TEST_F(DebugInput, ForcedButtonsCountDownAndTheRouteRunsItsSteps) {
  DebugInputState& s = debug_input_state();
  s.port1_buttons = 0xFFBF;
  // The count falls with each query, not with g_frame: two queries return the forced value and the
  // third returns -1.
  s.port1_frames = 2;
  EXPECT_EQ(debug_input_port1_buttons(), 0xFFBF);
  EXPECT_EQ(debug_input_port1_buttons(), 0xFFBF);
  EXPECT_EQ(debug_input_port1_buttons(), -1);
  s.route_active = 1;
  s.route_count = 2;
  s.route_frames[0] = 2, s.route_buttons[0] = 0xFFF7;
  s.route_frames[1] = 1, s.route_buttons[1] = 0xFFFE;
  // The first step's length is loaded by hand here, because the test writes the fields directly.
  s.route_frames_left = 2;
  s.route_start_frame = 10;
  g_frame = 9;
  // A query before the start frame uses up no step time, so the first step still lasts its full
  // two queries.
  EXPECT_EQ(debug_input_port0_buttons(), -1);  // not started yet
  g_frame = 10;
  EXPECT_EQ(debug_input_port0_buttons(), 0xFFF7);
  EXPECT_EQ(debug_input_port0_buttons(), 0xFFF7);
  EXPECT_EQ(debug_input_port0_buttons(), 0xFFFE);
  // The route switches itself off in the query that uses up its last step.
  EXPECT_EQ(s.route_active, 0);
  EXPECT_EQ(debug_input_port0_buttons(), -1);
  // The value 9 shows that the outputs are left alone while no trigger is set.
  int32_t lt = 9, rt = 9;
  EXPECT_EQ(debug_input_triggers(&lt, &rt), 0);
  EXPECT_EQ(lt, 9);
  s.trigger_set = 1, s.trigger_lt = 200, s.trigger_rt = 3;
  EXPECT_EQ(debug_input_triggers(&lt, &rt), 1);
  EXPECT_EQ(lt, 200);
  EXPECT_EQ(debug_turbo_enabled(), 0);
}

}  // namespace
