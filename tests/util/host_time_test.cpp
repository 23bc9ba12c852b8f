#include "util/host_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int64_t elapsed_us(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since).count();
}

TEST(HostTime, MillisecondsFollowTheMonotonicClock) {
  // [t0, t1] lies inside [a, b], so b - a covers the measured interval
  // (less one millisecond of rounding at each end) however the test is scheduled.
  const uint64_t a = host_time_ms();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int64_t real_ms = elapsed_us(t0) / 1000;
  const uint64_t b = host_time_ms();
  ASSERT_GE(b, a);
  EXPECT_GE(static_cast<int64_t>(b - a), real_ms - 1);
  EXPECT_GE(b - a, 19u);
}

TEST(HostTime, SleepsNeverReturnEarly) {
  for (uint32_t us : {1u, 10u, 100u, 500u, 999u, 1000u, 1500u, 4000u, 16667u}) {
    for (int rep = 0; rep < 3; ++rep) {
      const auto t0 = Clock::now();
      host_time_sleep_us(us);
      EXPECT_GE(elapsed_us(t0), static_cast<int64_t>(us)) << us << " us";
    }
  }
  for (uint32_t ms : {1u, 3u}) {
    const auto t0 = Clock::now();
    host_time_sleep_ms(ms);
    EXPECT_GE(elapsed_us(t0), static_cast<int64_t>(ms) * 1000) << ms << " ms";
  }
}

TEST(HostTime, ThreadsSleepingAtOnceEachGetTheirFullTime) {
  // Two pacing threads (emulation and presentation) sleep concurrently; one
  // thread's sleep must not cut the other's short.
  std::vector<std::thread> threads;
  std::vector<int64_t> shortfall(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &shortfall] {
      const uint32_t us = 300u + 700u * static_cast<uint32_t>(t);
      for (int rep = 0; rep < 20; ++rep) {
        const auto t0 = Clock::now();
        host_time_sleep_us(us);
        const int64_t got = elapsed_us(t0);
        if (got < us) shortfall[t] = static_cast<int64_t>(us) - got;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(shortfall[t], 0) << "thread " << t;
}

}  // namespace
