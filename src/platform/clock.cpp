/*
 * Reads and sleeps on CLOCK_MONOTONIC, with times held as 64-bit nanosecond counts.
 */
#include "platform/clock.h"

#include <sys/prctl.h>

#include <cerrno>
#include <ctime>

namespace {
constexpr uint64_t kNsPerSec = 1000000000ull;

thread_local bool t_slack_set = false;

uint64_t to_ns(const timespec& ts) {
  return static_cast<uint64_t>(ts.tv_sec) * kNsPerSec + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

uint64_t platform_clock_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return to_ns(ts);
}

void platform_sleep_ns(uint64_t ns) {
  if (ns == 0) return;
  // Timer slack belongs to the thread, so the thread_local flag limits the prctl() call to one per
  // thread.
  if (!t_slack_set) {
    t_slack_set = true;
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // refusal only costs precision
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t deadline = to_ns(now) + ns;
  timespec until{};
  until.tv_sec = static_cast<time_t>(deadline / kNsPerSec);
  until.tv_nsec = static_cast<long>(deadline % kNsPerSec);
  // clock_nanosleep() returns its error instead of setting errno; as the deadline is absolute, a
  // retry reuses it unchanged.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}
