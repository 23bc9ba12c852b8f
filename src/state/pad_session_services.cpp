/*
 * Writes two optional traces of the Start button to the error stream, so that offline and online
 * runs can be compared. One prints a line when Start changes on a port as the game sees it, the
 * other a line per sample with the values at several stages. Environment switches are read on
 * first use and cached until the traces are initialised again. Both traces share one time origin,
 * which moves when either is switched on.
 */
#include "state/pad_session_services.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// Stricter than the netplay flags: "true", "10" or "1 " leave a trace off.
bool env_exactly_one(const char* name) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, "1") == 0;
}

Clock::time_point g_trace_start = Clock::now();
uint32_t wall_ms() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_trace_start).count());
}

// Samples count simulation steps and lines count printed output, so gaps between sample numbers
// show how long a state lasted.
uint32_t g_consumer_sample = 0;
uint32_t g_consumer_lines = 0;
struct ConsumerPort {
  bool seen = false;
  bool start = false;
} g_consumer[3];
uint32_t g_bisect_lines = 0;
// The switches as first read (-1: not read yet).
int g_consumer_on = -1, g_bisect_on = -1, g_spin_on = -1;

}  // namespace

extern "C" {

void netplay_start_traces_init(void) {
  g_trace_start = Clock::now();
  g_consumer_sample = 0;
  g_consumer_lines = 0;
  for (ConsumerPort& p : g_consumer) p = ConsumerPort{};
  g_bisect_lines = 0;
  // Back to -1 makes the next query read the environment and print the banner again.
  g_consumer_on = g_bisect_on = g_spin_on = -1;
}

int netplay_start_consumer_enabled(void) {
  if (g_consumer_on >= 0) return g_consumer_on;
  // The lambda runs at once and its result is cached, so the banner and the new time origin happen
  // on the first query alone.
  g_consumer_on = [] {
    if (!env_exactly_one("PSX_START_CONSUMER")) return 0;
    g_trace_start = Clock::now();
    std::fprintf(stderr,
                 "tarnwheel: start-consumer ON (PSX_START_CONSUMER=1 \xE2\x80\x94 per-sim Start bit at SIO apply; hold "
                 "Start offline + online; compare game-visible timelines)\n");
    return 1;
  }();
  return g_consumer_on;
}

// The first sample is 1, so 0 can mean that the trace is off.
uint32_t netplay_start_consumer_next_sim(void) { return netplay_start_consumer_enabled() ? ++g_consumer_sample : 0; }

void netplay_start_consumer_note(int port, uint32_t sample, uint16_t buttons) {
  if (!netplay_start_consumer_enabled() || port < 0 || port > 2) return;
  ConsumerPort& p = g_consumer[port];
  // Active low: 0xFFF7 has the bit clear and means pressed, 0xFFFF means released.
  const bool start = (buttons & 0x0008) == 0;
  // For 0xFFFF, 0xFFFF, 0xFFF7 on one port, the first prints with edge "-", the second prints
  // nothing and the third prints the down arrow.
  if (p.seen && p.start == start) return;
  const char* edge = !p.seen ? "-" : start ? "\xE2\x86\x93" : "\xE2\x86\x91";
  std::fprintf(stderr,
               "tarnwheel: start-consumer n=%u mode=%s sim=%u slot=%d start=%d edge=%s buttons=%04x wall_ms=%u "
               "resim=%d\n",
               g_consumer_lines++, netplay_active() ? "online" : "offline", sample, port, start ? 1 : 0, edge, buttons,
               wall_ms(), netplay_resimulating() ? 1 : 0);
  p.seen = true;
  p.start = start;
}

int netplay_start_bisect_enabled(void) {
  if (g_bisect_on >= 0) return g_bisect_on;
  g_bisect_on = [] {
    if (!env_exactly_one("PSX_START_BISECT")) return 0;
    g_trace_start = Clock::now();
    std::fprintf(stderr,
                 "tarnwheel: start-bisect ON (PSX_START_BISECT=1 \xE2\x80\x94 every SDL/cap/stage/sio Start sample; "
                 "hold Start 1s offline + online; compare streams)\n");
    // These four switches are read for the banner alone; no result is stored.
    if (env_exactly_one("PSX_START_BISECT_NO_GC_UPDATE_IN_ADMIT"))
      std::fprintf(stderr, "tarnwheel: start-bisect NO GameControllerUpdate in admit spin\n");
    if (env_exactly_one("PSX_START_BISECT_NO_TIPHOLD_CAPTURE"))
      std::fprintf(stderr, "tarnwheel: start-bisect NO TipHold capture refresh\n");
    if (env_exactly_one("PSX_START_BISECT_NO_CATCHUP"))
      std::fprintf(stderr, "tarnwheel: start-bisect NO catch-up budget\n");
    if (env_exactly_one("PSX_START_BISECT_NO_REPLAY_PRODUCE"))
      std::fprintf(stderr, "tarnwheel: start-bisect NO Replay tip produce\n");
    return 1;
  }();
  return g_bisect_on;
}

int netplay_start_bisect_spin_enabled(void) {
  // Needs the main bisect switch as well; when that is off, the spin variable is not even read.
  if (g_spin_on < 0) g_spin_on = netplay_start_bisect_enabled() && env_exactly_one("PSX_START_BISECT_SPIN");
  return g_spin_on;
}

void netplay_start_bisect_log_path(const char* mode, const char* path, uint32_t sample, uint32_t sdl, uint32_t cap,
                                   uint32_t deb, uint32_t sio, int latch, int tip_hold, int resim) {
  if (!netplay_start_bisect_enabled()) return;
  // The line number rises with each printed line across all paths, so the order of mixed entries
  // stays visible.
  std::fprintf(stderr,
               "tarnwheel: start-bisect n=%u mode=%s path=%s wall_ms=%u sim=%u sdl=%u cap=%u deb=%u sio=%u latch=%d "
               "tip_hold=%d resim=%d\n",
               g_bisect_lines++, mode ? mode : "", path ? path : "", wall_ms(), sample, sdl, cap, deb, sio, latch,
               tip_hold, resim);
}

void netplay_start_bisect_log(const char* mode, uint32_t sample, uint32_t v0, uint32_t v1, uint32_t v2, uint32_t v3,
                              int f0, int f1, int f2) {
  // The offline pad path samples at the local pad capture.
  netplay_start_bisect_log_path(mode, "cap", sample, v0, v1, v2, v3, f0, f1, f2);
}
}
