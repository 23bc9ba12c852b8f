// Stress run of the render-thread command ring: 10^6 records of mixed sizes
// (some large enough to force padding and ring-full waits in a 1 MiB ring)
// with frame fences and acquires, every payload checked by the consumer.
// Built on its own with ThreadSanitizer (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "gl/gl_rt_ring.h"

namespace {

struct Check {
  uint32_t expect = 0;  // next record index (render thread only)
  std::atomic<uint32_t> bad{0};
  std::atomic<int> context_owner{-1};  // 0 producer, 1 render thread
  std::atomic<uint32_t> owner_faults{0};
  uint64_t timer_runs = 0;  // render thread only
};

uint8_t pattern(uint32_t index, uint32_t i) { return static_cast<uint8_t>(index * 31u + i * 7u); }

void execute(void* user, const RingRecordHeader* h, void* payload) {
  auto* c = static_cast<Check*>(user);
  if (c->context_owner.load() != 1) c->owner_faults.fetch_add(1);
  const auto* p = static_cast<const uint8_t*>(payload);
  uint32_t index = 0;
  std::memcpy(&index, p, 4);
  if (index != c->expect || h->opcode != static_cast<int16_t>(1 + index % 40)) c->bad.fetch_add(1);
  for (uint32_t i = 4; i < h->payload_bytes; i += 13)
    if (p[i] != pattern(index, i)) {
      c->bad.fetch_add(1);
      break;
    }
  c->expect = index + 1;
  if (index % 4096 == 0) render_thread_schedule_timer(render_thread_clock_ns() + 100000);
}

void context(void* user, int on) {
  auto* c = static_cast<Check*>(user);
  const int me = render_thread_is_current() ? 1 : 0;
  if (on) {
    int expected = -1;
    if (!c->context_owner.compare_exchange_strong(expected, me)) c->owner_faults.fetch_add(1);
  } else {
    int expected = me;
    if (!c->context_owner.compare_exchange_strong(expected, -1)) c->owner_faults.fetch_add(1);
  }
}

uint64_t timer(void* user, uint64_t) {
  ++static_cast<Check*>(user)->timer_runs;
  return 0;
}

TEST(RingStress, MillionRecordsWithFencesAndAcquires) {
  Check c;
  c.context_owner = 0;  // the producer holds the context before the start
  RenderThreadConfig cfg{1048576, 2, execute, context, &c, timer};
  ASSERT_EQ(render_thread_start(&cfg), 1);
  uint32_t seed = 12345;
  int acquires = 0;
  for (uint32_t index = 0; index < 1000000; ++index) {
    seed = seed * 1664525u + 1013904223u;
    uint32_t bytes = 4 + (seed >> 24);                          // 4..259
    if ((seed & 0xFFF) == 7) bytes = 100000 + (seed >> 16);     // now and then a large one
    auto* p = static_cast<uint8_t*>(render_thread_ring_alloc(static_cast<int16_t>(1 + index % 40), 0, bytes));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, &index, 4);
    for (uint32_t i = 4; i < bytes; ++i) p[i] = pattern(index, i);
    render_thread_ring_commit();
    if (index % 1000 == 999) render_thread_frame_fence();
    if (index % 50000 == 49999) {
      render_thread_sync("stress");
      ++acquires;
      if (c.context_owner.load() != 0) c.owner_faults.fetch_add(1);
      render_thread_frame_fence();  // completes at once while held
      render_thread_release();
    }
  }
  render_thread_stop();
  EXPECT_EQ(c.expect, 1000000u);
  EXPECT_EQ(c.bad.load(), 0u);
  EXPECT_EQ(c.owner_faults.load(), 0u);
  EXPECT_EQ(c.context_owner.load(), 0);
  RenderThreadStats s;
  render_thread_get_stats(&s);
  EXPECT_EQ(s.records, 1000000u);
  EXPECT_EQ(s.frames_produced, s.frames_consumed);
  EXPECT_EQ(s.acquires, static_cast<uint64_t>(acquires));
  EXPECT_LE(s.ring_high_water, 1048576u);
}

}  // namespace
