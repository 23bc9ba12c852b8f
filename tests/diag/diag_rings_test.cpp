// The diagnostic rings: the guest event ring (wrap, names, tail limits, clear,
// its JSON file), the parity and device traces, the timing rings (gcp
// sampler, latency statistics, present thumbnails, GPU timeline), the phase
// sampler's buckets and hot-PC tables, the capture mark and the per-frame
// hook's frame history, display ring and fingerprints.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "diag/crash.h"
#include "diag/device_trace.h"
#include "diag/diag.h"
#include "diag/debug_server.h"
#include "diag/diag_capture.h"
#include "diag/diag_links.h"
#include "diag/event_ring.h"
#include "diag/frame_hook.h"
#include "diag/phase_sampler.h"
#include "diag/timing_ring.h"
#include "psx_runtime.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

namespace {

using nlohmann::json;

// The rings are run against a fake guest whose clock, registers, display, RAM and VRAM live in one
// global. Link functions read that global whenever a ring asks, so a test changes a field, pushes
// or samples, then reads back through getters, JSON, CSV or PNG. The fixture installs a fresh fake
// before each test and unlinks it afterwards. Ring contents belong to the process and outlive a
// test, so tests clear them, count from a starting value, or undo arming and freezing. The
// frame-hook fixture adds a CPU context and resets the hook's history.
struct Fake {
  uint64_t frame = 0, cycle = 0;
  uint32_t ovl = 0, native = 0, phase = 0;
  int32_t dispatch = 0, exc = 0;
  DiagDisplayInfo display{};
  // Full VRAM size, 1024 by 512 halfwords, indexed as y * 1024 + x.
  std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512);
  uint8_t ram[0x1000] = {};
};
Fake g;

// Gives a test a zeroed guest and links the rings to it. Links not filled in here are added by the
// tests that need them, by copying the current set and changing a few fields.
void install_fake() {
  g = Fake{};
  DiagRingLinks l{};
  l.frame = [] { return g.frame; };
  l.cycle = [] { return g.cycle; };
  // This fixed value comes back as the pc of recorded events.
  l.last_store_pc = [] { return 0x80012340u; };
  l.current_func = [] { return 0x80010000u; };
  l.overlay_call_pc = [] { return g.ovl; };
  l.overlay_native_pc = [] { return g.native; };
  l.i_stat = [] { return 0x1u; };
  l.i_mask = [] { return 0xDu; };
  l.dispatch_active = [] { return g.dispatch; };
  l.dispatch_phase = [] { return g.phase; };
  l.exc_in_handler = [] { return g.exc; };
  l.display_info = [](DiagDisplayInfo* d) { *d = g.display; };
  // The mask repeats the 4 KB of RAM through the address space, so no guest address can index
  // outside the array.
  l.read8 = [](uint32_t a) { return static_cast<uint32_t>(g.ram[a & 0xFFF]); };
  // The buffer is looked up at each call, because assigning a new Fake replaces the vector's
  // storage.
  l.vram = [] { return static_cast<const uint16_t*>(g.vram.data()); };
  diag_set_ring_links(&l);
}

// A missing or malformed file makes the parser throw, which fails the calling test.
json read_json(const std::filesystem::path& p) {
  std::ifstream in(p);
  return json::parse(in);
}

class Rings : public ::testing::Test {
 protected:
  void SetUp() override { install_fake(); }
  void TearDown() override { diag_set_ring_links(nullptr); }
  // The test framework builds a new fixture object for each test, so output files of different
  // tests do not meet.
  tw_test::TempDir dir_{"tw-diagrings-"};
};

// ---- guest event ring ----

TEST_F(Rings, EventRingDumpAfterWrapStartsAt4464) {
  trace_event_clear();
  // The ring holds 65536 records, so 70000 pushes lose the first 70000 - 65536 = 4464. Sequence
  // number, cycle and detail all derive from i and must agree on the oldest survivor.
  for (int i = 0; i < 70000; ++i) {
    g.cycle = 1000 + i;
    trace_event_push(static_cast<uint16_t>(1 + i % 10), 3, static_cast<uint32_t>(i));
  }
  const auto path = dir_.path() / "event_ring.json";
  EXPECT_EQ(trace_event_dump_file(path.c_str()), 65536);
  const json j = read_json(path);
  ASSERT_EQ(j.size(), 65536u);
  EXPECT_EQ(j.front()["seq"], 4464);
  EXPECT_EQ(j.front()["cycle"], 1000 + 4464);
  EXPECT_EQ(j.front()["detail"], 4464);
  EXPECT_EQ(j.back()["seq"], 69999);
  EXPECT_EQ(j.front()["kind"], "DMA_KICK");  // 4464 % 10 = 4 -> kind 5
  EXPECT_EQ(j.front()["pc"], "0x80012340");
  EXPECT_EQ(j.front()["istat"], "0x00000001");
  EXPECT_EQ(j.front()["aux"], "0x00000003");
  EXPECT_EQ(j.front()["mode"], "STATIC");
  // A path in a folder that does not exist gives -1, distinct from the 0 returned for an empty
  // ring.
  EXPECT_EQ(trace_event_dump_file((dir_.path() / "no" / "such.json").c_str()), -1);
}

TEST_F(Rings, EventRingNamesModesAndClear) {
  trace_event_clear();
  // Kinds 0 and 11 sit on either side of the ten named ones and both print as NONE.
  trace_event_push(0, 0, 0);
  g.dispatch = 1;
  trace_event_push(11, 0, 0);
  // Dispatch is still active here, so the third event also shows that a set overlay pc takes
  // precedence over INTERP.
  g.ovl = 0x80100000u;
  trace_event_push_short(7, 1);
  char buf[8192];
  // A count of 0 does not mean none: all three events come back.
  trace_event_tail_json(buf, sizeof buf, 0);
  const json t = json::parse(buf);
  ASSERT_EQ(t["events"].size(), 3u);
  EXPECT_EQ(t["events"][0]["kind"], "NONE");
  EXPECT_EQ(t["events"][1]["kind"], "NONE");
  EXPECT_EQ(t["events"][0]["mode"], "STATIC");
  EXPECT_EQ(t["events"][1]["mode"], "INTERP");
  EXPECT_EQ(t["events"][2]["mode"], "NATIVE_OVERLAY");
  EXPECT_EQ(t["events"][2]["ovl"], "0x80100000");
  EXPECT_STREQ(trace_event_mode_name(0), "UNKNOWN");

  trace_event_clear();
  const auto path = dir_.path() / "empty.json";
  EXPECT_EQ(trace_event_dump_file(path.c_str()), 0);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An empty ring still writes a valid JSON array.
  EXPECT_EQ(text, "[]\n");
  trace_event_push_short(1, 0);
  TraceEventRecord r{};
  ASSERT_EQ(trace_event_get(0, &r), 1);
  // Clearing restarts the sequence numbers as well as emptying the ring.
  EXPECT_EQ(r.seq, 0u);
  EXPECT_EQ(trace_event_get(1, &r), 0);
}

TEST_F(Rings, EventRingTailLimits) {
  trace_event_clear();
  for (int i = 0; i < 5; ++i) trace_event_push(9, 0x10, i);
  char big[65536];
  // Asking for ten when five are held returns the five, oldest first.
  trace_event_tail_json(big, sizeof big, 10);
  json t = json::parse(big);
  EXPECT_EQ(t["total"], 5);
  ASSERT_EQ(t["events"].size(), 5u);
  EXPECT_EQ(t["events"][0]["seq"], 0);
  EXPECT_EQ(t["events"][4]["seq"], 4);

  // A 1000-byte buffer: records stop once the text reaches 400 bytes, and
  // the object is still closed.
  char small[1000];
  const int n = trace_event_tail_json(small, sizeof small, 5);
  EXPECT_LT(n, 1000);
  // The string is built from the returned length, so parsing it checks both that length and the
  // closing brackets.
  t = json::parse(std::string(small, static_cast<size_t>(n)));
  EXPECT_GE(t["events"].size(), 1u);
  EXPECT_LT(t["events"].size(), 5u);
}

// ---- parity and device traces ----

uint32_t guest_word(PsxCpuContext*, uint32_t a) {
  // Two reads lead to the current TCB: 0x108 gives 0x200, and 0x200 gives the byte in g.ram[0].
  // Any other address returns itself XORed with a pattern, so a recorded value reveals which
  // address was read.
  if (a == 0x108) return 0x200;
  if (a == 0x200) return g.ram[0];  // TCB pointer chosen by the test
  return a ^ 0xA5A5A5A5u;
}

TEST_F(Rings, ParityConfigureFilterTriggerAndWatch) {
  const uint32_t nine[9] = {0x80001000, 0x80001010, 0x80001020, 0x80001030, 0x80001040, 0x80001050, 7, 8, 9};
  trace_parity_clear();
  // A filter of 0 records every thread, and 0x80009000 is the trigger pc, which the transition
  // below avoids.
  trace_parity_configure(0, 0x80009000, 0, 0, nine, 9);
  trace_parity_set_armed(1);
  g.ram[0] = 0x40;
  trace_parity_transition(0, 0x80002000, 1, 2, 0x80002000, guest_word, nullptr);
  TraceParityRecord r[10];
  ASSERT_EQ(trace_parity_copy_recent(r, 10), 1u);  // 10 asked, 1 held
  // Index 5 is the sixth watch address, 0x80001050, passed through the pattern of guest_word.
  EXPECT_EQ(r[0].watch_value[5], 0x80001050u ^ 0xA5A5A5A5u);
  EXPECT_EQ(r[0].tcb, 0x40u);
  EXPECT_EQ(r[0].tcb_word_a, 0u);  // no filter

  // Count 0 clears every watch slot.
  trace_parity_configure(0, 0, 0, 0, nine, 0);
  trace_parity_transition(0, 0x80002000, 1, 2, 0x80002000, guest_word, nullptr);
  trace_parity_copy_recent(r, 1);
  for (uint32_t v : r[0].watch_value) EXPECT_EQ(v, 0u);

  // Filter: another thread's transition is not recorded, but it sets the
  // TCB the watched writes are stamped with.
  trace_parity_clear();
  const uint32_t watch[1] = {0x80001000};
  // Now just TCB 0x40 is recorded, and the word at offset 136 in it is read as well: 0x40 + 136 =
  // 200.
  trace_parity_configure(0x40, 0x80009000, 136, 0, watch, 1);
  g.ram[0] = 0x55;
  trace_parity_transition(0, 0x80003000, 0, 0, 0x80003000, guest_word, nullptr);
  EXPECT_EQ(trace_parity_count(), 0u);
  g.cycle = 777;
  // The watch was given as 0x80001000 and the write as physical 0x1002, so the two are compared
  // without segment bits.
  trace_parity_watch_write(0x00001002, 1, 0x80004444);  // third byte of the word
  // The four bytes 0x0FFC to 0x0FFF miss the watched word. A hit would replace the pc checked
  // below.
  trace_parity_watch_write(0x00000FFC, 4, 0x80005555);  // ends just before it
  g.ram[0] = 0x40;
  // Write details are kept per watch slot and copied into the next recorded transition, so this
  // one carries the write made while 0x55 was current.
  trace_parity_transition(0, 0x80003000, 0, 0, 0x80003000, guest_word, nullptr);
  ASSERT_EQ(trace_parity_copy_recent(r, 3), 1u);
  EXPECT_EQ(r[0].last_write_pc[0], 0x80004444u);
  EXPECT_EQ(r[0].last_write_cycle[0], 777u);
  EXPECT_EQ(r[0].last_write_tcb[0], 0x55u);
  EXPECT_EQ(r[0].tcb_word_a, (0x40u + 136) ^ 0xA5A5A5A5u);

  // The trigger: kind 6, then frozen (no transitions, no writes).
  trace_parity_transition(0, 0x80009000, 0, 0, 0x80009000, guest_word, nullptr);
  // The trigger transition is itself recorded before the freeze, which gives two records in total.
  EXPECT_EQ(trace_parity_frozen(), 1);
  trace_parity_watch_write(0x00001000, 4, 0x80006666);
  trace_parity_transition(0, 0x80003000, 0, 0, 0x80003000, guest_word, nullptr);
  ASSERT_EQ(trace_parity_count(), 2u);
  ASSERT_EQ(trace_parity_copy_recent(r, 10), 2u);
  EXPECT_EQ(r[1].kind, 6u);
  EXPECT_STREQ(trace_parity_kind_name(r[1].kind), "trigger");
  trace_parity_clear();
  EXPECT_EQ(trace_parity_frozen(), 0);
  // Recording resumes without arming again, so a clear lifts the freeze but keeps the trace armed.
  // It also forgets the last writes.
  trace_parity_transition(0, 0x80003000, 0, 0, 0x80003000, guest_word, nullptr);
  ASSERT_EQ(trace_parity_copy_recent(r, 1), 1u);
  EXPECT_EQ(r[0].last_write_pc[0], 0u);
  // Arming outlives the test, so it is switched off here.
  trace_parity_set_armed(0);

  char buf[16384];
  EXPECT_NO_THROW(json::parse(std::string(buf, static_cast<size_t>(trace_parity_json(buf, sizeof buf, 8)))));
}

TEST_F(Rings, DeviceTraceRecordsOnlyWhenArmed) {
  trace_dev_clear();
  trace_dev_set_armed(0);
  // This event comes before arming and must leave no record.
  trace_dev_irq_event(2, 3);
  EXPECT_EQ(trace_dev_count(), 0u);
  trace_dev_set_armed(1);
  g.frame = 12;
  g.cycle = 99;
  trace_dev_irq_event(2, 3);
  // Source 11 has no name but is still recorded; it prints as a question mark.
  trace_dev_irq_event(11, 0);
  TraceDevRecord r[10];
  ASSERT_EQ(trace_dev_copy_recent(r, 10), 2u);
  EXPECT_EQ(r[0].cycle, 99u);
  EXPECT_EQ(r[0].frame, 12u);
  EXPECT_STREQ(trace_dev_source_name(r[0].source), "cdrom");
  EXPECT_STREQ(trace_dev_source_name(r[1].source), "?");
  char buf[4096];
  // A limit of 0 returns both records.
  const json j = json::parse(std::string(buf, static_cast<size_t>(trace_dev_json(buf, sizeof buf, 0))));
  EXPECT_EQ(j.size(), 2u);
  trace_dev_set_armed(0);
}

// ---- timing rings ----

TEST_F(Rings, GcpPeriodFromEnvironmentAndCsv) {
  setenv("PSX_GCP_PERIOD", "0", 1);
  // Starting at 1 shows that a period of 0 still reaches the installer, together with a null
  // callback.
  uint32_t installed = 1;
  void (*cb)(uint64_t, uint32_t) = nullptr;
  // The lambda below has no captures, so it reaches the test's locals through these static
  // pointers.
  static uint32_t* s_installed;
  static void (**s_cb)(uint64_t, uint32_t);
  s_installed = &installed;
  s_cb = &cb;
  // Starting from the current links keeps the fake guest connected while one entry is added.
  DiagRingLinks l = diag_ring_links();
  l.install_sampler = [](uint32_t p, void (*c)(uint64_t, uint32_t)) { *s_installed = p, *s_cb = c; };
  diag_set_ring_links(&l);
  EXPECT_EQ(trace_gcp_init(), 0u);
  EXPECT_EQ(installed, 0u);
  EXPECT_EQ(cb, nullptr);
  unsetenv("PSX_GCP_PERIOD");
  // Without the variable the period falls back to 4096 cycles.
  EXPECT_EQ(trace_gcp_init(), 4096u);
  ASSERT_EQ(cb, &trace_gcp_sample);

  trace_gcp_reset();
  g.frame = 5;
  g.phase = 2;
  g.native = 0x80200000u;
  // The caller supplies cycle and weight; frame, phase and native pc are read through the links at
  // that moment.
  cb(20000, 3);
  g.frame = 9;
  cb(24096, 1);
  TraceGcpRecord r{};
  ASSERT_EQ(trace_gcp_get(0, &r), 1);
  EXPECT_EQ(r.weight, 3u);
  EXPECT_EQ(r.phase, 2u);
  EXPECT_EQ(r.native, 0x80200000u);
  uint64_t rows = 0, weight = 0;
  const auto path = dir_.path() / "gcp.csv";
  // The bounds are frame numbers: 0 to 6 takes the sample of frame 5 and leaves out the one of
  // frame 9.
  ASSERT_EQ(trace_gcp_write_csv(path.c_str(), 0, 6, &rows, &weight), 1);
  EXPECT_EQ(rows, 1u);
  EXPECT_EQ(weight, 3u);
  std::ifstream in(path);
  std::string head, line;
  std::getline(in, head);
  std::getline(in, line);
  EXPECT_EQ(head, "seq,cycle,frame,weight,phase,flags,block,fn,ra,native,disp");
  EXPECT_EQ(line, "0,20000,5,3,2,0,00000000,00000000,00000000,80200000,80010000");
  // An unopenable path returns 0, and the weight output may be null.
  EXPECT_EQ(trace_gcp_write_csv((dir_.path() / "x" / "y.csv").c_str(), 0, 9, &rows, nullptr), 0);
}

// The latency tests advance this clock by hand, one tick per microsecond.
uint64_t g_clock_now = 0;

json latency_summary() {
  char buf[4096];
  const int n = trace_latency_summary_json(buf, sizeof buf, 0);
  return json::parse(std::string(buf, static_cast<size_t>(n)));
}

TEST_F(Rings, LatencyStatistics) {
  trace_latency_set_clock([] { return g_clock_now; }, 1000000);  // microsecond ticks
  trace_latency_set_backend("opengl-with-a-long-name");
  trace_latency_set_present_mode(1);
  g_clock_now = 1000;
  trace_latency_begin_frame();
  g_clock_now = 1250;
  // Stamp 2 marks the start of the swap: 1250 - 1000 = 250 microseconds after the frame began.
  trace_latency_stamp(2);
  json s = latency_summary();
  EXPECT_EQ(s["backend"], "opengl-with-a-l");  // 15 characters at most
  EXPECT_EQ(s["frames"], 1);
  // One frame has no predecessor to measure a period from, so the count is 0 and the percentile
  // prints 0.0.
  EXPECT_EQ(s["frame_period"]["n"], 0);
  EXPECT_EQ(s["frame_period"]["p95_us"], 0.0);
  // One sample: every statistic equals it.
  for (const char* k : {"mean_us", "min_us", "max_us", "p50_us", "p95_us"}) EXPECT_EQ(s["input_to_swap"][k], 250.0);

  // A frame without swap stamps prints -1.0 for them.
  g_clock_now = 2000;
  trace_latency_begin_frame();
  char buf[4096];
  const json f = json::parse(std::string(buf, static_cast<size_t>(trace_latency_frames_json(buf, sizeof buf, 0))));
  ASSERT_EQ(f.size(), 2u);
  // Times are relative to the first listed frame's start, so the second frame, begun at 2000,
  // shows 1000.
  EXPECT_EQ(f[0]["input"], 0.0);
  EXPECT_EQ(f[0]["swap_begin"], 250.0);
  EXPECT_EQ(f[1]["input"], 1000.0);
  EXPECT_EQ(f[1]["paced"], -1.0);
  EXPECT_EQ(f[1]["swap_begin"], -1.0);
  EXPECT_EQ(f[1]["swap_end"], -1.0);

  // Twenty samples 10, 20, ..., 200: p95 is the largest, p50 the 11th.
  trace_latency_set_clock([] { return g_clock_now; }, 1000000);
  for (int i = 1; i <= 20; ++i) {
    g_clock_now = 100000u * i;
    trace_latency_begin_frame();
    // 7 and 20 share no factor, so i * 7 % 20 takes each value from 0 to 19 once. For i = 1 the
    // delay is 10 * 8 = 80.
    g_clock_now += 10u * ((i * 7) % 20 + 1);  // the twenty values, shuffled
    trace_latency_stamp(1);
  }
  s = latency_summary();
  EXPECT_EQ(s["input_to_paced"]["n"], 20);
  EXPECT_EQ(s["input_to_paced"]["p95_us"], 200.0);
  EXPECT_EQ(s["input_to_paced"]["max_us"], 200.0);
  EXPECT_EQ(s["input_to_paced"]["min_us"], 10.0);
  // In sorted order, position 10 counted from zero holds 110. The mean is 2100 / 20 = 105.
  EXPECT_EQ(s["input_to_paced"]["p50_us"], 110.0);
  EXPECT_EQ(s["input_to_paced"]["mean_us"], 105.0);
  // Twenty frames have nineteen gaps. The two earlier frames would add to this, so setting the
  // clock again must have dropped them.
  EXPECT_EQ(s["frame_period"]["n"], 19);
  trace_latency_set_clock(nullptr, 0);
}

TEST_F(Rings, PresentImageRing) {
  struct Case {
    int w, h, want;
  };
  // Width is scaled to a height of 120: 640 * 120 / 480 = 160. An 8 by 1 image would give 960 and
  // is capped at 720. A zero or negative side gives 0.
  for (const Case c : {Case{640, 480, 160}, Case{4, 1, 480}, Case{8, 1, 720}, Case{0, 5, 0}, Case{5, -1, 0}})
    EXPECT_EQ(present_image_scaled_width(c.w, c.h), c.want) << c.w << "x" << c.h;

  // A 320 x 240 source: left half red, right half blue, a green bottom row
  // band; thumbnail 160 x 120 from 2 x 2 boxes.
  std::vector<uint32_t> src(320 * 240);
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) src[y * 320 + x] = y >= 200 ? 0x0000FF00u : (x < 160 ? 0x00FF0000u : 0x000000FFu);
  ASSERT_EQ(present_image_ring_ensure(), 1);
  // The last argument is the row length in pixels, not bytes.
  present_image_ring_push_scaled(42, src.data(), 320, 240, 320);
  uint8_t* rgb = nullptr;
  uint32_t w = 0, h = 0;
  ASSERT_EQ(present_image_ring_get_by_frame(42, &rgb, &w, &h), 1);
  EXPECT_EQ(w, 160u);
  EXPECT_EQ(h, 120u);
  // A full 0xFF returns as 0xF8 in red and blue and 0xFC in green, because the stored thumbnail
  // drops their lowest three or two bits.
  EXPECT_EQ(rgb[0], 0xF8);
  EXPECT_EQ(rgb[2], 0);
  EXPECT_EQ(rgb[(10 * 160 + 100) * 3 + 2], 0xF8);
  // Thumbnail row 110 covers source rows 220 and 221, inside the green band that starts at 200.
  EXPECT_EQ(rgb[(110 * 160 + 10) * 3 + 1], 0xFC);
  // The getter hands over an allocated copy, which the caller must free.
  std::free(rgb);

  const auto png = dir_.path() / "thumb.png";
  ASSERT_EQ(present_image_ring_write_png(42, png.c_str()), 1);
  int pw = 0, ph = 0, comp = 0;
  uint8_t* px = stbi_load(png.c_str(), &pw, &ph, &comp, 3);
  ASSERT_NE(px, nullptr) << stbi_failure_reason();
  EXPECT_EQ(pw, 160);
  EXPECT_EQ(ph, 120);
  EXPECT_EQ(px[0], 0xF8);
  EXPECT_EQ(px[(110 * 160 + 10) * 3 + 1], 0xFC);
  stbi_image_free(px);

  // Overwritten after 600 more images; frozen stores nothing.
  std::vector<uint8_t> rgba(8 * 120 * 4, 0xFF);
  // Each source row is 32 bytes, eight pixels of four bytes. The 600 pushes fill the ring and
  // remove frame 42.
  for (int i = 0; i < 600; ++i) present_image_ring_push_rgba(1000 + i, rgba.data(), 8, 32, 0);
  EXPECT_EQ(present_image_ring_get_by_frame(42, &rgb, &w, &h), 0);
  int lo = 0, hi = 0, n = 0;
  EXPECT_EQ(present_image_ring_frame_range(&lo, &hi, &n), 600);
  EXPECT_EQ(lo, 1000);
  EXPECT_EQ(hi, 1599);
  present_image_ring_freeze(1);
  present_image_ring_push_rgba(5000, rgba.data(), 8, 32, 0);
  EXPECT_EQ(present_image_ring_get_by_frame(5000, &rgb, &w, &h), 0);
  // The freeze is process-wide and would block pushes in later tests.
  present_image_ring_freeze(0);
}

TEST_F(Rings, GpuTimelineStopsWhileFrozen) {
  // The timeline is not cleared here, so this count serves as both the baseline and the index of
  // the next record.
  const uint64_t before = trace_gpu_timeline_count();
  g.cycle = 5000;
  trace_gpu_timeline(9, 1, 2);
  trace_gpu_timeline_freeze(1);
  // While frozen, a push is neither stored nor counted.
  trace_gpu_timeline(1, 0, 0);
  EXPECT_EQ(trace_gpu_timeline_count(), before + 1);
  trace_gpu_timeline_freeze(0);
  TraceGpuTimelineRecord r{};
  ASSERT_EQ(trace_gpu_timeline_get(before, &r), 1);
  EXPECT_EQ(r.cycle, 5000u);
  EXPECT_STREQ(trace_gpu_timeline_kind_name(r.kind), "fill");
  EXPECT_STREQ(trace_gpu_timeline_kind_name(10), "?");
}

// ---- phase sampler, hot-PC tables, captures ----

TEST_F(Rings, PhaseBucketsAndHotPcOverflow) {
  phase_sampler_reset();
  g.phase = 2;
  g.native = 0x80100000u;
  phase_sampler_sample(1000);
  phase_sampler_sample(1000);
  g.phase = 4;
  g.exc = 1;
  // Phase 4 counts as gpu. The exception flag is counted separately, so one sample can raise both.
  phase_sampler_sample(1001);
  const PhaseBuckets* b = phase_buckets();
  // A bucket is chosen by second modulo 64, so 1000 uses bucket 40 and 1001 uses bucket 41.
  EXPECT_EQ(b->samples[1000 % 64], 2u);
  EXPECT_EQ(b->native[1000 % 64], 2u);
  EXPECT_EQ(b->gpu[1001 % 64], 1u);
  EXPECT_EQ(b->exc[1001 % 64], 1u);
  EXPECT_EQ(b->totals[0], 3u);
  EXPECT_EQ(b->totals[2], 2u);
  // 63 seconds on, the bucket of 1000 is untouched; 64 seconds on it starts over.
  phase_sampler_sample(1063);
  EXPECT_EQ(b->samples[1000 % 64], 2u);
  // 1064 % 64 is 40 again. The bucket sees a different second stored and restarts from zero before
  // counting.
  phase_sampler_sample(1064);
  EXPECT_EQ(b->samples[1000 % 64], 1u);
  EXPECT_EQ(b->second[1000 % 64], 1064u);

  // Seventeen pcs with the same home slot: the 17th only counts as overflow.
  HotPcTable* t = new HotPcTable{};
  // Dividing by 4 gives 1 + i * 4096, so every pc hashes to slot 2481. The first sixteen fill the
  // probe run.
  for (uint32_t i = 0; i < 17; ++i) hot_pc_record(t, 4 * (1 + i * 4096));
  hot_pc_record(t, 4);
  // A pc of 0 is ignored; otherwise it would disturb the counts checked below.
  hot_pc_record(t, 0);
  EXPECT_EQ(t->overflow, 1u);
  const uint32_t home = (1u * 2481u) % 4096u;
  EXPECT_EQ(t->pc[home], 4u);
  EXPECT_EQ(t->count[home], 2u);
  delete t;

  char buf[4096];
  const json j = json::parse(std::string(buf, static_cast<size_t>(phase_hot_json(buf, sizeof buf, 1, 4))));
  EXPECT_EQ(j["pcs"][0]["pc"], "0x80100000");
  // Five samples ran with this native pc set, but the count is 2, matching the two taken in phase
  // 2.
  EXPECT_EQ(j["pcs"][0]["count"], 2);
}

TEST_F(Rings, WideCaptureRefusalsAndMark) {
  const auto path = dir_.path() / "wide.png";
  // The capture returns a reason on refusal and null on success.
  EXPECT_STREQ(debug_capture_wide_png(path.c_str(), nullptr, nullptr), "active backend has no wide compositor");
  DiagRingLinks l = diag_ring_links();
  l.has_wide_display = [] { return 1; };
  // Having a compositor is not enough: with no extra columns the capture is still refused, and no
  // file is written.
  l.nw_extra_total = [] { return 0; };
  diag_set_ring_links(&l);
  EXPECT_STREQ(debug_capture_wide_png(path.c_str(), nullptr, nullptr),
               "native-wide not engaged (extra=0; need a wide game frame)");
  EXPECT_FALSE(std::filesystem::exists(path));

  // A wide compositor that paints a gradient: the PNG decodes to it.
  l.nw_extra_total = [] { return 64; };
  l.renderer_scale = [] { return 1; };
  l.render_wide_display = [](uint32_t* out, int32_t stride, int32_t, int32_t, int32_t height) {
    // The stride arrives in bytes, so it is divided by 4 to get the width in pixels.
    const int w = stride / 4;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < w; ++x) out[y * w + x] = static_cast<uint32_t>((x & 0xFF) << 16 | (y & 0xFF) << 8 | 0x40);
    return 1;
  };
  diag_set_ring_links(&l);
  g.display = DiagDisplayInfo{0, 0, 320, 240, 240, 0, 0, 0, 0, 0};
  uint32_t w = 0;
  int32_t h = 0;
  EXPECT_EQ(debug_capture_wide_png(path.c_str(), &w, &h), nullptr);
  // 320 display columns plus the 64 extra ones give 384.
  EXPECT_EQ(w, 384u);
  EXPECT_EQ(h, 240);
  int pw = 0, ph = 0, comp = 0;
  uint8_t* px = stbi_load(path.c_str(), &pw, &ph, &comp, 3);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(pw, 384);
  // The gradient puts x in red and y in green, so pixel (200, 100) proves that channel order and
  // row order survive the PNG.
  EXPECT_EQ(px[(100 * 384 + 200) * 3 + 0], 200);
  EXPECT_EQ(px[(100 * 384 + 200) * 3 + 1], 100);
  EXPECT_EQ(px[(100 * 384 + 200) * 3 + 2], 0x40);
  stbi_image_free(px);

  // The mark: named after the frame, freezes the rings; a second mark while
  // frozen changes nothing.
  // The picture goes to the diagnostics folder.
  debug_server_set_folder(dir_.path());
  g.frame = 321;
  debug_capture_mark();
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "capture_mark_321_wide.png"));
  EXPECT_EQ(debug_capture_frozen(), 1);
  EXPECT_EQ(trace_gpu_timeline_frozen(), 1);
  EXPECT_EQ(present_image_ring_frozen(), 1);
  char buf[1024];
  json m = json::parse(std::string(buf, static_cast<size_t>(debug_capture_mark_json(buf, sizeof buf))));
  g.frame = 400;
  // Comparing the two JSON texts shows that the second mark changed neither the count nor the
  // stored frame, although the guest is now at 400.
  debug_capture_mark();
  json m2 = json::parse(std::string(buf, static_cast<size_t>(debug_capture_mark_json(buf, sizeof buf))));
  EXPECT_EQ(m, m2);
  EXPECT_EQ(m["count"], 1);
  EXPECT_EQ(m["wide_ok"], 1);
  // Releasing thaws the rings again, so later tests can record.
  debug_capture_release();
  EXPECT_EQ(trace_gpu_timeline_frozen(), 0);
  debug_server_set_folder({});
}

// ---- per-frame hook ----

class FrameHook : public Rings {
 protected:
  void SetUp() override {
    // The base set-up comes first, because it rebuilds the guest state and links that the hook
    // reads.
    Rings::SetUp();
    debug_frame_hook_reset();
    trace_attach_cpu_context(&ctx_);
  }
  void TearDown() override {
    // The context is a member of this fixture, so it is detached before the object goes away.
    trace_attach_cpu_context(nullptr);
    unsetenv("PSX_DISPLAY_RING");
    unsetenv("PSX_DEBUG_FMV_QUIET");
    Rings::TearDown();
  }
  PsxCpuContext ctx_{};
};

TEST_F(FrameHook, RecordsFramesSnapshotsAndDisplay) {
  ctx_.gpr[31] = 0x80001234u;
  ctx_.cop0[12] = 0x40000401u;
  g.display = DiagDisplayInfo{0, 0, 320, 240, 240, 0, 0, 0, 0, 0};
  // VRAM pixels are 15-bit with red in the low bits: 0x001F is full red and 0x7C00 full blue.
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) g.vram[y * 1024 + x] = static_cast<uint16_t>(x < 160 ? 0x001F : 0x7C00);
  g.ram[0x10] = 0xAB;
  debug_snapshot_set(0, 0x10, 1);
  debug_snapshot_set(1, 0, 1);  // enabled at address 0: zeros
  // Non-zero bytes at address 0 make sure the zeros expected in the second snapshot do not simply
  // come from empty RAM.
  for (int i = 0; i < 3; ++i) g.ram[i] = 0xEE;
  g.frame = 7;
  g.cycle = 123456;
  debug_frame_hook();
  // The count is the newest frame number plus one, not the number of hook calls: a single call at
  // frame 7 gives 8.
  EXPECT_EQ(debug_frame_history_count(), 8u);
  DebugFrameRecord r{};
  ASSERT_EQ(debug_frame_history_get(7, &r), 1);
  EXPECT_EQ(debug_frame_history_get(6, &r), 0);
  // The record is fetched again, so the checks below do not depend on what the failed lookup left
  // in it.
  ASSERT_EQ(debug_frame_history_get(7, &r), 1);
  EXPECT_EQ(r.gpr[31], 0x80001234u);
  EXPECT_EQ(r.sr, 0x40000401u);
  EXPECT_EQ(r.verify, -1);
  EXPECT_EQ(r.snap[0][0], 0xAB);
  for (uint8_t v : r.snap[1]) EXPECT_EQ(v, 0);
  EXPECT_STREQ(r.last_func, "(no tracking)");
  DebugFingerprintRecord fp{};
  ASSERT_EQ(debug_fingerprint_get(0, &fp), 1);
  // The fingerprint is labelled with the next frame, 7 + 1, while the history record keeps 7.
  EXPECT_EQ(fp.frame, 8u);
  EXPECT_EQ(fp.cycle, 123456u);
  EXPECT_EQ(fp.acc[0], kFingerprintSeed);
  EXPECT_EQ(fp.acc[2], 0u);

  // The display ring holds frame 7; its PNG shows red left, blue right.
  const DebugDisplayEntry* e = debug_display_ring_find(7);
  ASSERT_NE(e, nullptr);
  const auto png = dir_.path() / "display.png";
  ASSERT_EQ(debug_display_ring_write_png(7, png.c_str()), 1);
  int pw = 0, ph = 0, comp = 0;
  uint8_t* px = stbi_load(png.c_str(), &pw, &ph, &comp, 3);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(pw, 320);
  EXPECT_EQ(ph, 240);
  EXPECT_EQ(px[0], 0xF8);
  EXPECT_EQ(px[2], 0);
  EXPECT_EQ(px[(10 * 320 + 300) * 3 + 2], 0xF8);
  stbi_image_free(px);

  // A disabled display stores the frame with valid 0.
  g.display.disabled = 1;
  g.frame = 8;
  debug_frame_hook();
  // The lookup treats an entry with valid 0 as not found.
  EXPECT_EQ(debug_display_ring_find(8), nullptr);

  // The freeze dump's history parses and holds both frames.
  const auto dump = dir_.path() / "history.json";
  FILE* f = std::fopen(dump.c_str(), "w");
  crash_json_frame_history(f, 3600);
  // Closing flushes the text to disk before it is read back.
  std::fclose(f);
  const json j = read_json(dump);
  // Frames 0 to 6 were not recorded, so they are left out instead of being written as empty
  // entries.
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["frame"], 7);
  EXPECT_EQ(j[0]["sr"], "0x40000401");
  EXPECT_EQ(j[0]["last_func"], "(no tracking)");
}

TEST_F(FrameHook, QuietDisplayOffAndWrap) {
  setenv("PSX_DEBUG_FMV_QUIET", "1", 1);
  // With the variable set and a movie reported as playing, the hook records neither history nor
  // fingerprints. Reporting 0 ends this.
  EXPECT_EQ(debug_fmv_quiet_update(1), 1);
  g.frame = 3;
  debug_frame_hook();
  EXPECT_EQ(debug_frame_history_count(), 0u);
  EXPECT_EQ(debug_fingerprint_count(), 0u);
  EXPECT_EQ(debug_fmv_quiet_update(0), 0);

  setenv("PSX_DISPLAY_RING", "0", 1);
  g.display = DiagDisplayInfo{0, 0, 320, 240, 240, 0, 0, 0, 0, 0};
  // The loop makes 36001 records for a history of 36000, so frame 36000 replaces frame 0 and the
  // dump starts at frame 1.
  for (uint64_t i = 0; i <= 36000; ++i) {
    g.frame = i;
    debug_frame_hook();
  }
  EXPECT_EQ(debug_display_ring_find(36000), nullptr);
  // The count keeps rising past the capacity; the dump is limited to what is still held.
  EXPECT_EQ(debug_frame_history_count(), 36001u);
  const auto dump = dir_.path() / "history.json";
  FILE* f = std::fopen(dump.c_str(), "w");
  crash_json_frame_history(f, 100000);
  std::fclose(f);
  const json j = read_json(dump);
  ASSERT_EQ(j.size(), 36000u);
  EXPECT_EQ(j.front()["frame"], 1);
  EXPECT_EQ(j.back()["frame"], 36000);

  // Fingerprint reset on load only when armed.
  debug_fingerprint_reset_if_armed();
  // Without arming, the reset request changes nothing.
  EXPECT_EQ(debug_fingerprint_count(), 36001u);
  debug_fingerprint_arm_reset();
  debug_fingerprint_reset_if_armed();
  EXPECT_EQ(debug_fingerprint_count(), 0u);
}

TEST_F(FrameHook, NothingWithoutContext) {
  // This undoes the fixture's attachment. The hook must return without recording when there are no
  // registers to copy.
  trace_attach_cpu_context(nullptr);
  g.frame = 4;
  debug_frame_hook();
  EXPECT_EQ(debug_frame_history_count(), 0u);
}

}  // namespace
