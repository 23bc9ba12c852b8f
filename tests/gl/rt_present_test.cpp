// The generic present thread with fake callbacks: slot counts, the wait
// for a free slot, presents in submission order, kept results, and a stop
// that presents what is queued.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "gl/gl_rt_present.h"

namespace {

struct Fake {
  std::mutex m;
  std::vector<std::pair<int, uint64_t>> presented;  // slot, value
  std::vector<uint64_t> released;
  std::vector<int> inits;
  std::atomic<bool> gate{true};
  std::atomic<int> in_present{0};
  int init_result = 1;
};

int fake_init(void* user, int on) {
  auto* f = static_cast<Fake*>(user);
  std::lock_guard<std::mutex> g(f->m);
  f->inits.push_back(on);
  return on ? f->init_result : 1;
}

uint64_t fake_present(void* user, int slot, uint64_t value) {
  auto* f = static_cast<Fake*>(user);
  f->in_present.fetch_add(1);
  while (!f->gate.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  std::lock_guard<std::mutex> g(f->m);
  f->presented.emplace_back(slot, value);
  return 1000 + value;  // the slot keeps this until it is chosen again
}

void fake_release(void* user, uint64_t result) {
  auto* f = static_cast<Fake*>(user);
  std::lock_guard<std::mutex> g(f->m);
  f->released.push_back(result);
}

PresentThreadConfig config(Fake* f, int slots) {
  return PresentThreadConfig{slots, fake_init, fake_present, fake_release, f};
}

// What the present thread reports before anything in the process started
// it, taken before the first case runs.
struct BeforeAnyStart : testing::Environment {
  void SetUp() override {
    stats.submits = 99;
    present_thread_get_stats(&stats);
    slot = present_thread_current_slot();
    submit = present_thread_submit(1, nullptr, nullptr);
  }
  PresentThreadStats stats{};
  int slot = 0, submit = 0;
};
BeforeAnyStart* const g_before =
    static_cast<BeforeAnyStart*>(testing::AddGlobalTestEnvironment(new BeforeAnyStart));

TEST(PresentThread, StatsBeforeAnyStartAreZero) {
  EXPECT_EQ(g_before->stats.submits, 0u);
  EXPECT_EQ(g_before->stats.slots, 0);
  EXPECT_EQ(g_before->slot, -1);
  EXPECT_EQ(g_before->submit, -1);
}

TEST(PresentThread, SlotCountsOutsideTwoToFourAreRefused) {
  Fake f;
  for (int slots : {1, 5, 0}) {
    auto cfg = config(&f, slots);
    EXPECT_EQ(present_thread_start(&cfg), 0) << slots;
  }
  EXPECT_TRUE(f.inits.empty());
  for (int slots : {2, 3, 4}) {
    auto cfg = config(&f, slots);
    ASSERT_EQ(present_thread_start(&cfg), 1) << slots;
    EXPECT_EQ(present_thread_current_slot(), 0);
    EXPECT_EQ(present_thread_start(&cfg), 0);  // already running
    present_thread_stop();
  }
  EXPECT_EQ(present_thread_current_slot(), -1);
}

TEST(PresentThread, FailedInitEndsTheStart) {
  Fake f;
  f.init_result = 0;
  auto cfg = config(&f, 3);
  EXPECT_EQ(present_thread_start(&cfg), 0);
  EXPECT_EQ(present_thread_active(), 0);
  EXPECT_EQ(f.inits, std::vector<int>({1}));  // no init(0) after a failed init
}

TEST(PresentThread, TwoSlotsWaitWhileTheOtherIsPresenting) {
  Fake f;
  f.gate = false;
  auto cfg = config(&f, 2);
  ASSERT_EQ(present_thread_start(&cfg), 1);
  EXPECT_EQ(present_thread_submit(7, nullptr, nullptr), 1);
  while (f.in_present.load() == 0) std::this_thread::yield();
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    f.gate = true;
  });
  uint64_t old = 0, waited = 0;
  EXPECT_EQ(present_thread_submit(8, &old, &waited), 0);  // slot 0 after its present
  opener.join();
  EXPECT_GT(waited, 0u);
  EXPECT_EQ(old, 1007u);  // slot 0's kept result goes to the caller
  PresentThreadStats s;
  present_thread_get_stats(&s);
  EXPECT_EQ(s.waits, 1u);
  EXPECT_EQ(s.submits, 2u);
  EXPECT_EQ(s.slots, 2);
  present_thread_stop();
  std::lock_guard<std::mutex> g(f.m);
  ASSERT_EQ(f.presented.size(), 2u);
  EXPECT_EQ(f.presented[0], std::make_pair(0, uint64_t{7}));
  EXPECT_EQ(f.presented[1], std::make_pair(1, uint64_t{8}));
  EXPECT_EQ(f.released, std::vector<uint64_t>({1008}));  // slot 1's result at the exit
  EXPECT_EQ(f.inits, std::vector<int>({1, 0}));
}

TEST(PresentThread, StopPresentsEveryQueuedSlotFirst) {
  Fake f;
  f.gate = false;
  auto cfg = config(&f, 3);
  ASSERT_EQ(present_thread_start(&cfg), 1);
  EXPECT_EQ(present_thread_submit(1, nullptr, nullptr), 1);
  EXPECT_EQ(present_thread_submit(2, nullptr, nullptr), 2);
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    f.gate = true;
  });
  present_thread_stop();
  opener.join();
  PresentThreadStats s;
  present_thread_get_stats(&s);
  EXPECT_EQ(s.presents, 2u);
  EXPECT_GE(s.queued_high, 1);
  std::lock_guard<std::mutex> g(f.m);
  ASSERT_EQ(f.presented.size(), 2u);
  EXPECT_EQ(f.presented[0].second, 1u);
  EXPECT_EQ(f.presented[1].second, 2u);
}

TEST(PresentThread, KeptResultsAreReleasedWhenNoOneTakesThem) {
  Fake f;
  auto cfg = config(&f, 2);
  ASSERT_EQ(present_thread_start(&cfg), 1);
  for (uint64_t v = 1; v <= 6; ++v) present_thread_submit(v, nullptr, nullptr);
  present_thread_wait_idle();
  present_thread_stop();
  std::lock_guard<std::mutex> g(f.m);
  EXPECT_EQ(f.presented.size(), 6u);
  // Every present's result is released exactly once: by a later submit that
  // chose its slot, or at the exit.
  std::vector<uint64_t> r = f.released;
  std::sort(r.begin(), r.end());
  EXPECT_EQ(r, std::vector<uint64_t>({1001, 1002, 1003, 1004, 1005, 1006}));
}

}  // namespace
