// Host wall-clock time and precise sleeps for frame pacing and the present
// thread. Callers use these instead of the platform's timer calls.
#pragma once
#include <cstdint>

extern "C" {
// Monotonic milliseconds since an arbitrary point; never goes back.
uint64_t host_time_ms(void);
// Sleeps at least us microseconds (never returns early); 0 returns at once.
// Safe to call from several threads at the same time: each thread sleeps on
// its own deadline.
void host_time_sleep_us(uint32_t us);
// Sleeps min(ms, 1,000,000) milliseconds (at most 1,000 s); 0 returns at once.
void host_time_sleep_ms(uint32_t ms);
}
