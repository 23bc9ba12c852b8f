/*
 * Wraps the platform's nanosecond clock and sleep in coarser units.
 */
#include "util/host_time.h"

#include "platform/clock.h"

extern "C" uint64_t host_time_ms(void) { return platform_clock_ns() / 1000000u; }

extern "C" void host_time_sleep_us(uint32_t us) {
  if (us == 0) return;
  platform_sleep_ns(uint64_t{us} * 1000u);
}

extern "C" void host_time_sleep_ms(uint32_t ms) {
  if (ms == 0) return;
  // The cap keeps the product at most 1,000,000,000, within 32 bits.
  const uint32_t capped = ms < 1000000u ? ms : 1000000u;
  host_time_sleep_us(capped * 1000u);
}
