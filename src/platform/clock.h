// Monotonic host clock and precise relative sleeps.
#pragma once
#include <cstdint>

// Nanoseconds of CLOCK_MONOTONIC (arbitrary epoch, never goes back).
uint64_t platform_clock_ns();

// Sleeps at least ns nanoseconds of the monotonic clock, resuming after
// signal interruptions against the same absolute deadline, so it never
// returns early. The first call on a thread lowers that thread's timer slack
// to 1 ns, which keeps wake-ups within tens of microseconds of the deadline
// instead of the default 50 us slack.
void platform_sleep_ns(uint64_t ns);
