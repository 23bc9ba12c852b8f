#include "state/pad_session_services.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int env_exactly_one(const char* name, const char* banner) {
  const char* v = std::getenv(name);
  const int on = v && std::strcmp(v, "1") == 0;
  if (on) std::fprintf(stderr, "%s\n", banner);
  return on;
}

uint32_t g_consumer_sample = 0;
struct ConsumerPort {
  bool seen = false;
  uint32_t sample = 0;
  bool start = false;
} g_consumer[3];


}  // namespace

extern "C" {

int netplay_start_consumer_enabled(void) {
  static const int on = env_exactly_one("PSX_START_CONSUMER", "tarnwheel: start-consumer trace on");
  return on;
}

uint32_t netplay_start_consumer_next_sim(void) { return netplay_start_consumer_enabled() ? ++g_consumer_sample : 0; }

void netplay_start_consumer_note(int port, uint32_t sample, uint16_t buttons) {
  if (!netplay_start_consumer_enabled() || port < 0 || port > 2) return;
  ConsumerPort& p = g_consumer[port];
  const bool start = (buttons & 0x0008) == 0;
  if (!p.seen || p.sample != sample || p.start != start)
    std::fprintf(stderr, "start-consumer port=%d sample=%u start=%d buttons=0x%04x\n", port, sample, start ? 1 : 0,
                 buttons);
  p.seen = true;
  p.sample = sample;
  p.start = start;
}

int netplay_start_bisect_enabled(void) {
  static const int on = env_exactly_one("PSX_START_BISECT", "tarnwheel: start-bisect trace on");
  return on;
}

void netplay_start_bisect_log(const char* mode, uint32_t sample, uint32_t v0, uint32_t v1, uint32_t v2, uint32_t v3,
                              int f0, int f1, int f2) {
  if (!netplay_start_bisect_enabled()) return;
  std::fprintf(stderr, "start-bisect mode=%s sample=%u device=%u report=%u report2=%u port0=%u flags=%d,%d,%d\n",
               mode ? mode : "", sample, v0, v1, v2, v3, f0, f1, f2);
}
}
