// The render-thread command ring with fake callbacks (no GL): record
// layout and padding, the half-ring limit, back-pressure, fences while
// held, stop while held or with records queued, the acquire log, the timer
// and the start refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "gl/gl_rt_ring.h"

namespace {

struct Seen {
  int16_t opcode;
  uint16_t flags;
  uint32_t size, payload_bytes, sequence;
  const uint8_t* payload;
  uint32_t first_word;
};

struct ContextCall {
  bool render_thread;
  int on;
};

struct Fake {
  std::mutex m;
  std::vector<Seen> seen;
  std::vector<ContextCall> context;
  std::atomic<bool> gate{true};  // execute blocks while false
  std::atomic<int> executed{0};
  std::atomic<int> timer_runs{0};
  int16_t schedule_on = -1;  // opcode whose execution schedules the timer
};

void fake_execute(void* user, const RingRecordHeader* h, void* payload) {
  auto* f = static_cast<Fake*>(user);
  while (!f->gate.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  uint32_t first = 0;
  if (h->payload_bytes >= 4) std::memcpy(&first, payload, 4);
  {
    std::lock_guard<std::mutex> g(f->m);
    f->seen.push_back(Seen{h->opcode, h->flags, h->size, h->payload_bytes, h->sequence,
                           static_cast<const uint8_t*>(payload), first});
  }
  if (h->opcode == f->schedule_on) render_thread_schedule_timer(render_thread_clock_ns() + 1000000);
  f->executed.fetch_add(1);
}

void fake_context(void* user, int on) {
  auto* f = static_cast<Fake*>(user);
  std::lock_guard<std::mutex> g(f->m);
  f->context.push_back(ContextCall{render_thread_is_current() != 0, on});
}

uint64_t fake_timer(void* user, uint64_t) {
  static_cast<Fake*>(user)->timer_runs.fetch_add(1);
  return 0;
}

RenderThreadConfig config(Fake* f, uint64_t ring = 1048576, int max_frames = 2) {
  return RenderThreadConfig{ring, max_frames, fake_execute, fake_context, f, fake_timer};
}

void put(int16_t op, uint32_t payload, uint32_t word = 0, uint16_t flags = 0) {
  auto* p = static_cast<uint8_t*>(render_thread_ring_alloc(op, flags, payload));
  ASSERT_NE(p, nullptr);
  if (payload >= 4) std::memcpy(p, &word, 4);
  render_thread_ring_commit();
}

struct RingTest : ::testing::Test {
  Fake f;
  void TearDown() override { render_thread_stop(); }
};

TEST_F(RingTest, RecordSizesHeadersAndSequences) {
  auto cfg = config(&f);
  ASSERT_EQ(render_thread_start(&cfg), 1);
  const struct {
    uint32_t payload, size;
  } cases[] = {{0, 16}, {1, 32}, {16, 32}, {17, 48}, {216, 240}};
  uint32_t word = 100;
  for (auto c : cases) put(7, c.payload, word++, 0x1234);
  render_thread_frame_fence();
  render_thread_drain();
  std::lock_guard<std::mutex> g(f.m);
  ASSERT_EQ(f.seen.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(f.seen[i].size, cases[i].size) << i;
    EXPECT_EQ(f.seen[i].payload_bytes, cases[i].payload);
    EXPECT_EQ(f.seen[i].opcode, 7);
    EXPECT_EQ(f.seen[i].flags, 0x1234);
    EXPECT_EQ(f.seen[i].sequence, i);
    if (cases[i].payload >= 4) EXPECT_EQ(f.seen[i].first_word, 100 + i);
    // Every record starts 16-aligned, one after the other.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f.seen[i].payload) % 16, 0u);
    if (i > 0) EXPECT_EQ(f.seen[i].payload - f.seen[i - 1].payload, f.seen[i - 1].size);
  }
  RenderThreadStats s;
  render_thread_get_stats(&s);
  EXPECT_EQ(s.records, 5u);
  EXPECT_EQ(s.bytes, 16u + 32 + 32 + 48 + 240);
  EXPECT_EQ(s.frames_produced, 1u);
}

TEST_F(RingTest, OpcodeZeroAndOpenReservationsAreRefused) {
  EXPECT_EQ(render_thread_ring_alloc(1, 0, 4), nullptr);  // not running
  auto cfg = config(&f);
  ASSERT_EQ(render_thread_start(&cfg), 1);
  EXPECT_EQ(render_thread_ring_alloc(0, 0, 4), nullptr);
  ASSERT_NE(render_thread_ring_alloc(1, 0, 4), nullptr);
  EXPECT_EQ(render_thread_ring_alloc(1, 0, 4), nullptr);  // still open
  render_thread_ring_commit();
  render_thread_ring_commit();  // nothing open: nothing happens
  render_thread_drain();
  EXPECT_EQ(f.executed.load(), 1);
  RenderThreadStats s;
  render_thread_get_stats(&s);
  EXPECT_EQ(s.records, 1u);
  EXPECT_EQ(s.oversize, 0u);
}

TEST_F(RingTest, HalfRingLimitEndOfBlockAndPadding) {
  const uint64_t n = 1048576;
  auto cfg = config(&f, n);
  ASSERT_EQ(render_thread_start(&cfg), 1);
  EXPECT_EQ(render_thread_ring_alloc(1, 0, static_cast<uint32_t>(n / 2 - 16 + 1)), nullptr);
  RenderThreadStats s;
  render_thread_get_stats(&s);
  EXPECT_EQ(s.oversize, 1u);
  put(1, static_cast<uint32_t>(n / 2 - 16));  // exactly half: offset 0
  put(2, static_cast<uint32_t>(n / 2 - 48));  // offset n/2, ends at n - 32
  put(3, 0);                                  // ends at n - 16
  put(4, 0);                                  // ends exactly at n: no padding
  put(5, 16);                                 // offset 0
  put(6, static_cast<uint32_t>(n / 2 - 16));  // offset 32, ends n/2 + 32
  put(7, static_cast<uint32_t>(n / 2 - 32));  // would cross the end: padding, offset 0
  render_thread_drain();
  std::lock_guard<std::mutex> g(f.m);
  ASSERT_EQ(f.seen.size(), 7u);
  const uint8_t* base = f.seen[0].payload - 16;
  const uint64_t expect[] = {0, n / 2, n - 32, n - 16, 0, 32, 0};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(static_cast<uint64_t>(f.seen[i].payload - 16 - base), expect[i]) << i;
  // Padding never reaches the executor and does not count as bytes, but
  // the sequence numbers run on without it.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(f.seen[i].sequence, static_cast<uint32_t>(i));
  render_thread_get_stats(&s);
  EXPECT_EQ(s.bytes, n / 2 + (n / 2 - 32) + 16 + 16 + 32 + n / 2 + (n / 2 - 16));
}

TEST_F(RingTest, ConfiguredFrameLimitsBelowTwoBecomeOne) {
  for (int mf : {0, -3, 1}) {
    auto cfg = config(&f, 1048576, mf);
    ASSERT_EQ(render_thread_start(&cfg), 1);
    RenderThreadStats s;
    render_thread_get_stats(&s);
    EXPECT_EQ(s.max_frames, 1) << mf;
    render_thread_stop();
  }
}

TEST_F(RingTest, BackPressureHoldsTheProducerAtTheFrameLimit) {
  auto cfg = config(&f, 1048576, 1);
  ASSERT_EQ(render_thread_start(&cfg), 1);
  f.gate = false;  // the render thread stalls on the first record
  put(1, 4);
  render_thread_frame_fence();  // one frame outstanding: allowed
  std::atomic<bool> opened{false};
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    opened = true;
    f.gate = true;
  });
  put(1, 4);
  render_thread_frame_fence();  // two outstanding: waits for the render thread
  EXPECT_TRUE(opened.load());
  RenderThreadStats s;
  render_thread_get_stats(&s);
  EXPECT_LE(s.frames_produced - s.frames_consumed, 1u);
  EXPECT_EQ(s.backpressure_waits, 1u);
  EXPECT_GT(s.backpressure_ns, 0u);
  EXPECT_EQ(render_thread_wait_count(), 1u);
  opener.join();
}

TEST_F(RingTest, RingFullBlocksUntilSpaceIsFreed) {
  auto cfg = config(&f, 1048576, 8);
  ASSERT_EQ(render_thread_start(&cfg), 1);
  f.gate = false;
  put(1, 400000);
  put(1, 400000);
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    f.gate = true;
  });
  put(1, 400000);  // 3 x 400 KiB do not fit in 1 MiB
  opener.join();
  render_thread_drain();
  RenderThreadStats s;
  render_thread_get_stats(&s);
  EXPECT_EQ(s.ring_full_waits, 1u);
  EXPECT_GT(s.ring_full_ns, 0u);
  EXPECT_LE(s.ring_high_water, 1048576u);
  EXPECT_EQ(f.executed.load(), 3);
}

TEST_F(RingTest, FencesWhileHeldCompleteAtOnceAndWriteNothing) {
  auto cfg = config(&f);
  ASSERT_EQ(render_thread_start(&cfg), 1);
  put(1, 4);
  render_thread_frame_fence();
  render_thread_sync("test");
  EXPECT_EQ(render_thread_sync_held(), 1);
  RenderThreadStats before, after;
  render_thread_get_stats(&before);
  const int64_t behind = render_thread_frames_behind();
  for (int i = 0; i < 5; ++i) render_thread_frame_fence();
  render_thread_get_stats(&after);
  EXPECT_EQ(after.frames_produced, before.frames_produced + 5);
  EXPECT_EQ(after.frames_consumed, before.frames_consumed + 5);
  EXPECT_EQ(render_thread_frames_behind(), behind);
  EXPECT_EQ(after.records, before.records);
  render_thread_release();
  EXPECT_EQ(render_thread_sync_held(), 0);
  put(2, 4);
  render_thread_drain();
  EXPECT_EQ(f.executed.load(), 2);
}

TEST_F(RingTest, ContextMovesBetweenThreadsOnSyncReleaseAndStop) {
  auto cfg = config(&f);
  ASSERT_EQ(render_thread_start(&cfg), 1);
  render_thread_sync("a");
  render_thread_sync("b");  // already held: nothing
  render_thread_release();
  render_thread_release();  // not held: nothing
  render_thread_stop();
  std::lock_guard<std::mutex> g(f.m);
  // caller gives it up, render thread takes it, parks (gives it up), the
  // caller takes it, gives it back, the render thread takes it again, and at
  // the stop the render thread gives it up and the caller takes it.
  const std::vector<std::pair<bool, int>> want = {{false, 0}, {true, 1}, {true, 0}, {false, 1},
                                                   {false, 0}, {true, 1}, {true, 0}, {false, 1}};
  ASSERT_EQ(f.context.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(f.context[i].render_thread, want[i].first) << i;
    EXPECT_EQ(f.context[i].on, want[i].second) << i;
  }
  RenderThreadStats s;
  render_thread_get_stats(&s);
  EXPECT_EQ(s.acquires, 1u);
  EXPECT_EQ(s.releases, 1u);
}

TEST_F(RingTest, StopWhileHeldDoesNotDrainAndTheCallerKeepsTheContext) {
  auto cfg = config(&f);
  ASSERT_EQ(render_thread_start(&cfg), 1);
  render_thread_sync("held");
  const size_t calls = f.context.size();
  render_thread_stop();
  EXPECT_EQ(render_thread_active(), 0);
  EXPECT_EQ(render_thread_sync_held(), 0);
  std::lock_guard<std::mutex> g(f.m);
  EXPECT_EQ(f.context.size(), calls);  // the parked thread exits without the context
}

TEST_F(RingTest, StopRunsEveryQueuedRecordFirst) {
  auto cfg = config(&f);
  ASSERT_EQ(render_thread_start(&cfg), 1);
  f.gate = false;
  for (int i = 0; i < 100; ++i) put(3, 8, static_cast<uint32_t>(i));
  f.gate = true;
  render_thread_stop();
  EXPECT_EQ(f.executed.load(), 100);
  EXPECT_EQ(f.seen.back().first_word, 99u);
}

TEST_F(RingTest, AcquireLogKeepsTheNewest64) {
  auto cfg = config(&f);
  ASSERT_EQ(render_thread_start(&cfg), 1);
  static const char* const kReasons[] = {"r0", "r1", "r2"};
  for (int i = 0; i < 70; ++i) {
    render_thread_sync(i == 69 ? nullptr : kReasons[i % 3]);
    render_thread_sync("again");  // held: no entry
    render_thread_frame_fence();
    render_thread_release();
  }
  RenderThreadSyncEntry log[100];
  ASSERT_EQ(render_thread_sync_log(log, 100), 64);
  EXPECT_STREQ(log[0].reason, "?");
  EXPECT_EQ(log[0].frame, 69u);  // frames produced at the acquire
  EXPECT_STREQ(log[1].reason, kReasons[68 % 3]);
  EXPECT_EQ(log[63].frame, 6u);
  EXPECT_EQ(render_thread_sync_log(log, 2), 2);
  EXPECT_EQ(render_thread_sync_log(log, 0), 0);
  RenderThreadStats s;
  render_thread_get_stats(&s);
  EXPECT_EQ(s.acquires, 70u);
}

TEST_F(RingTest, TimerRunsOnlyWhenScheduledOnTheRenderThread) {
  auto cfg = config(&f);
  f.schedule_on = 9;
  ASSERT_EQ(render_thread_start(&cfg), 1);
  render_thread_schedule_timer(render_thread_clock_ns());  // emulation thread: ignored
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(f.timer_runs.load(), 0);
  put(9, 0);
  render_thread_frame_fence();
  // The run comes however busy the machine is (a ceiling of 30 s).
  for (int i = 0; i < 30000 && f.timer_runs.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(f.timer_runs.load(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(f.timer_runs.load(), 1);  // it returned 0: idle until scheduled again
}

TEST(RingStart, RefusesBadConfigurations) {
  Fake f;
  EXPECT_EQ(render_thread_start(nullptr), 0);
  for (uint64_t n : {1048575ull, 1572864ull, 524288ull}) {
    auto cfg = config(&f, n);
    EXPECT_EQ(render_thread_start(&cfg), 0) << n;
  }
  auto no_exec = config(&f);
  no_exec.execute = nullptr;
  EXPECT_EQ(render_thread_start(&no_exec), 0);
  auto no_ctx = config(&f);
  no_ctx.context = nullptr;
  EXPECT_EQ(render_thread_start(&no_ctx), 0);
  EXPECT_TRUE(f.context.empty());  // refusals leave the context alone
  auto ok = config(&f);
  ASSERT_EQ(render_thread_start(&ok), 1);
  EXPECT_EQ(render_thread_start(&ok), 0);  // already running
  render_thread_stop();
}

}  // namespace
