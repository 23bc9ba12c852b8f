// Warm routes, read bursts and the post-load boost.
//
// Notes:
// - A route is armed by a Setloc to its arm LBA and becomes active when the
//   next Setloc targets its first entry; each later Setloc must name the
//   next entry (a repeat of the last one is ignored), anything else disarms.
// - While a route is active the data-read period is one frame divided by
//   the route's rate; the read stops while the guest has not taken the last
//   sector (cdrom_controller_read.cpp).
// - A burst groups data sectors whose host frames are no more than 30 apart.
// - After a save state is loaded, outstanding delays are capped at 4096
//   cycles for 180 frames so that an interrupted load resumes promptly.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom.h"
#include "cdrom/cdrom_controller_state.h"
#include "cdrom/cdrom_neighbours.h"
#include "cdrom/cdrom_warm.h"

namespace cdrom {

namespace {

constexpr int32_t kBoostFrames = 180;
constexpr uint64_t kDelayCap = 4096;

// Steady clock, so the burst stamps never jump with wall-clock changes; only differences between
// them mean anything.
uint64_t host_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// active_route is -1 after a disarm, so this has to pass before active_route indexes routes_table.
bool active_index_valid() { return g_cd.active_route >= 0 && g_cd.active_route < g_cd.routes; }

}  // namespace

// Drops both stages of a match, armed and active, but keeps the route table, the enabled switch
// and the counters. Matching then starts over with a Setloc to an arm LBA.
void warm_disarm() {
  g_cd.armed = 0;
  g_cd.armed_lba = -1;
  g_cd.active = 0;
  g_cd.active_route = -1;
  g_cd.next_entry = 0;
  g_cd.route_last_lba = -1;
}

bool warm_route_active() { return g_cd.active != 0; }

// Integer division with a floor of 500 cycles: rate 32, also the fallback without a valid route,
// gives 564480 / 32 = 17640, while 4096 would give 137 and is raised to 500. Rates above 1128
// therefore all run at the floor.
int64_t warm_period() {
  const int32_t rate = active_index_valid() ? g_cd.routes_table[g_cd.active_route].rate : 32;
  const int64_t p = kFrameCycles / (rate > 0 ? rate : 1);
  return p < 500 ? 500 : p;
}

void warm_setloc(int32_t g) {
  if (g_cd.configured != 1 || !g_cd.enabled) return;
  // Arm LBAs are tested before anything else, so such a Setloc restarts matching even in the
  // middle of an active route, and no mismatch is counted.
  for (int r = 0; r < g_cd.routes; ++r) {
    if (g_cd.routes_table[r].arm_lba == g) {
      warm_disarm();
      g_cd.armed = 1;
      g_cd.armed_lba = g;
      g_cd.route_last_lba = g;
      return;
    }
  }
  if (g_cd.active) {
    if (g == g_cd.route_last_lba) return;
    if (active_index_valid()) {
      const CdromWarmRoute& route = g_cd.routes_table[g_cd.active_route];
      // After the last entry next_entry equals route_entries, and the bound keeps the lookup
      // inside the route. With arm 50 and entries 100, 200: Setloc 50 arms, 100 activates with
      // next_entry 1, 200 makes it 2. The route stays active until a different LBA, say 300,
      // disarms it and counts a mismatch.
      if (g_cd.next_entry < route.route_entries && route.entries[g_cd.next_entry] == g) {
        g_cd.route_last_lba = g;
        ++g_cd.next_entry;
        return;
      }
    }
    warm_disarm();
    ++g_cd.mismatches;
    return;
  }
  if (g_cd.armed) {
    for (int r = 0; r < g_cd.routes; ++r) {
      const CdromWarmRoute& route = g_cd.routes_table[r];
      // Several routes may share an arm LBA; the first entry decides between them, and the
      // earliest added wins a tie.
      if (route.arm_lba == g_cd.armed_lba && route.entries[0] == g) {
        g_cd.armed = 0;
        g_cd.armed_lba = -1;
        g_cd.active = 1;
        g_cd.active_route = r;
        g_cd.next_entry = 1;
        g_cd.route_last_lba = g;
        ++g_cd.matches;
        return;
      }
    }
    g_cd.armed = 0;
    g_cd.armed_lba = -1;
    ++g_cd.mismatches;
  }
}

void burst_note_sector() {
  if (g_cd.active) ++g_cd.sectors;
  const uint32_t f = nb_frame();
  const uint64_t t = host_ms();
  CdromBurst* b = g_cd.burst_count ? &g_cd.bursts[(g_cd.burst_count - 1) % kBurstRing] : nullptr;
  // Widened to 64 bits so that adding 30 cannot wrap. With end_frame 100, a sector at frame 130
  // joins the burst and one at 131 opens a new one.
  if (b && static_cast<uint64_t>(b->end_frame) + 30 >= f) {
    ++b->sectors;
  } else {
    b = &g_cd.bursts[g_cd.burst_count % kBurstRing];
    ++g_cd.burst_count;
    b->start_frame = f;
    b->start_ms = t;
    b->sectors = 1;
  }
  b->end_frame = f;
  b->end_ms = t;
  const bool route = g_cd.active && active_index_valid();
  // Rewritten for each sector, so a burst shows the speed settings of its latest sector. Divisor 0
  // marks one read under an active route.
  b->rate = static_cast<uint32_t>(route ? g_cd.routes_table[g_cd.active_route].rate : g_cd.instant_max_per_frame);
  b->divisor = g_cd.active ? 0u : static_cast<uint32_t>(g_cd.disc_divisor);
}

}  // namespace cdrom

using namespace cdrom;

extern "C" {

int psx_cdrom_add_warm_route(int32_t arm_lba, const int32_t* entries, int32_t count, int32_t rate) {
  if (g_cd.routes >= kMaxRoutes || count < 1 || count > kRouteEntries || arm_lba < 0 || !entries) return 0;
  CdromWarmRoute& r = g_cd.routes_table[g_cd.routes];
  std::memset(&r, 0, sizeof r);
  r.arm_lba = arm_lba;
  std::memcpy(r.entries, entries, static_cast<size_t>(count) * sizeof(int32_t));
  r.route_entries = count;
  // Clamped to 1..4096; zero and negative rates become 1.
  r.rate = rate < 2 ? 1 : rate > 4096 ? 4096 : rate;
  ++g_cd.routes;
  g_cd.configured = 1;
  // Adding a route also turns matching back on if it had been switched off, and the disarm below
  // abandons a match in progress.
  g_cd.enabled = 1;
  warm_disarm();
  nb_sched_changed();
  return 1;
}

int psx_cdrom_enable_warm_routes(int flag) {
  nb_sched_changed();
  g_cd.enabled = flag != 0;
  if (!g_cd.enabled) warm_disarm();
  return g_cd.enabled;
}

void psx_cdrom_warm_route_json(char* buffer, size_t length) {
  if (!buffer || length < 1) return;
  int32_t arm = -1, entries = 0, rate = 0;
  // Shows the active route, else the first in the table, else the defaults above. The active_route
  // member is still -1 when none is active, which tells the first two cases apart.
  const int shown = g_cd.active && active_index_valid() ? g_cd.active_route : g_cd.routes > 0 ? 0 : -1;
  if (shown >= 0) {
    arm = g_cd.routes_table[shown].arm_lba;
    entries = g_cd.routes_table[shown].route_entries;
    rate = g_cd.routes_table[shown].rate;
  }
  std::snprintf(buffer, length,
                "\"configured\":%d,\"enabled\":%d,\"armed\":%d,\"active\":%d,\"routes\":%d,\"active_route\":%d,"
                "\"arm_lba\":%d,\"route_entries\":%d,\"next_entry\":%d,\"rate\":%d,\"matches\":%" PRIu64
                ",\"mismatches\":%" PRIu64 ",\"sectors\":%" PRIu64 ",\"consumer_waits\":%" PRIu64
                ",\"consumer_wait_cycles\":%" PRIu64,
                g_cd.configured, g_cd.enabled, g_cd.armed, g_cd.active, g_cd.routes, g_cd.active ? g_cd.active_route : -1,
                arm, entries, g_cd.next_entry, rate, g_cd.matches, g_cd.mismatches, g_cd.sectors,
                g_cd.consumer_waits, g_cd.consumer_wait_cycles);
}

int psx_cdrom_bursts(CdromBurst* out, int max) {
  if (!out || max < 1) return 0;
  if (max > kBurstRing) max = kBurstRing;
  const uint32_t have = g_cd.burst_count < static_cast<uint32_t>(kBurstRing) ? g_cd.burst_count : kBurstRing;
  int n = 0;
  // Newest first. burst_count keeps growing past the ring size: at 130, k = 0 reads slot 1 and k =
  // 127 reads slot 2, the oldest one kept.
  for (uint32_t k = 0; k < have && n < max; ++k) out[n++] = g_cd.bursts[(g_cd.burst_count - 1 - k) % kBurstRing];
  return n;
}

uint32_t psx_cdrom_burst_count(void) { return g_cd.burst_count; }

// Only pulls deadlines nearer, never later, so repeated calls are harmless to delays already under
// the cap. The scheduler is told first because its kept answer may now be too late.
void psx_cdrom_clamp_delays(int log) {
  nb_sched_changed();
  const uint64_t t = now();
  if (g_cd.pending_active && g_cd.pending_due > t + kDelayCap) {
    if (log)
      std::fprintf(stderr, "cdrom: savestate clamped pending cmd=0x%02X delay %d -> %d\n", g_cd.pending_cmd,
                   static_cast<int>(cap31(g_cd.pending_due - t)), static_cast<int>(kDelayCap));
    g_cd.pending_due = t + kDelayCap;
  }
  // XA streams are left out and keep their own pace. read_delay and read_due change together so
  // that both describe the same deadline.
  if (g_cd.reading && !g_cd.xa_stream_active && g_cd.read_delay > static_cast<int32_t>(kDelayCap)) {
    if (log)
      std::fprintf(stderr, "cdrom: savestate clamped read_delay %d -> %d\n", g_cd.read_delay,
                   static_cast<int>(kDelayCap));
    g_cd.read_delay = static_cast<int32_t>(kDelayCap);
    g_cd.read_due = t + kDelayCap;
  }
  // An irq_due of 0, meaning no interrupt is scheduled, fails this test and stays 0.
  if (g_cd.irq_due > t + kDelayCap) g_cd.irq_due = t + kDelayCap;
}

void psx_cdrom_arm_savestate_boost(void) {
  g_cd.boost_frames = kBoostFrames;
  // Read once: unset or "0" is off; a first character '1' also logs each clamp.
  static const char probe = [] {
    const char* v = std::getenv("PSX_POST_LOAD_PROBE");
    return v && v[0] != '\0' && v[0] != '0' ? v[0] : '\0';
  }();
  // The variable governs only the messages; the boost is armed and the first clamp made whatever
  // its value.
  const bool set = probe != '\0';
  psx_cdrom_clamp_delays(probe == '1');
  if (set)
    std::fprintf(stderr, "cdrom: savestate boost armed for %d vblanks (delay cap %d)\n", kBoostFrames,
                 static_cast<int>(kDelayCap));
}

void psx_cdrom_savestate_boost_tick(void) {
  if (g_cd.boost_frames <= 0) return;
  // Clamps again on each tick, since commands and reads begun after the load set new, longer
  // delays.
  psx_cdrom_clamp_delays(0);
  --g_cd.boost_frames;
}

int psx_cdrom_savestate_boost_pending(void) {
  if (g_cd.boost_frames <= 0) return 0;
  // A second response that is already due no longer counts as waiting, whereas a data read counts
  // for as long as it runs.
  const bool second = g_cd.pending_active && g_cd.pending_due > now();
  const bool data_read = g_cd.reading && !g_cd.xa_stream_active;
  return second || data_read ? 1 : 0;
}

int psx_cdrom_savestate_boost_frames(void) { return g_cd.boost_frames; }

}  // extern "C"
