// Post-load probe (PSX_POST_LOAD_PROBE=1): for 300 VBlanks after a slot load
// it watches whether the GPU still receives GP0 words, and when it does not
// it records where the guest is (the interrupt resume pc, the current
// function), so that a state that loads but leaves the game stuck can be
// located.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus/bus.h"
#include "core/irq.h"
#include "core/sched.h"
#include "gpu/gpu.h"
#include "state/savestate_slots.h"

namespace {

constexpr int kVblanks = 300;
constexpr int kListSize = 8;

// A packed table of distinct addresses in order of first sight. A pc of 0 marks a free slot, so
// both the search and the printout stop at the first zero.
struct PcList {
  uint32_t pc[kListSize];
  uint32_t hits[kListSize];
  void clear() { std::memset(this, 0, sizeof *this); }
  void add(uint32_t p) {
    // Address 0 cannot be stored, because it is the free-slot marker. Once eight distinct
    // addresses are held, a ninth is dropped silently, while the known ones go on counting up to
    // the 32-bit limit.
    if (p == 0) return;
    for (int i = 0; i < kListSize; ++i) {
      if (pc[i] == p) {
        if (hits[i] != 0xFFFFFFFFu) ++hits[i];
        return;
      }
      if (pc[i] == 0) {
        pc[i] = p;
        hits[i] = 1;
        return;
      }
    }
  }
  void print(const char* name, const char* label) const {
    std::string line = "post_load_probe " + std::string(name) + " (" + label + "):";
    for (int i = 0; i < kListSize && pc[i]; ++i) {
      char item[40];
      std::snprintf(item, sizeof item, " 0x%08X×%u", pc[i], hits[i]);
      line += item;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
  }
};

struct Probe {
  // The countdown holds the VBlanks left and doubles as the armed flag. The tick counts up from 1,
  // and stall_start keeps the tick at which the open stall began.
  int countdown = 0, tick = 0, stalled = 0, stall_start = 0;
  bool stall_open = false;
  // These hold the counter values seen at the previous tick, so that each tick can report
  // differences.
  uint64_t gp0 = 0, deliveries = 0, services = 0;
  uint64_t gp0_total = 0;
  PcList stall_pcs{}, live_pcs{};
} g;

// Read at each load (a run of this process may set it for its own loads).
bool wanted() {
  const char* v = std::getenv("PSX_POST_LOAD_PROBE");
  return v && v[0] == '1';
}

uint64_t deliveries_now() {
  PsxIrqDeliveryStats d{};
  psx_irq_get_delivery_stats(&d);
  return d.deliveries;
}

}  // namespace

extern "C" {

void savestate_post_load_probe_arm(void) {
  if (!wanted()) return;
  // Arming again during a run drops the old one. The baselines are read right after, so the first
  // tick counts only what happened since the load.
  g = Probe{};
  g.countdown = kVblanks;
  g.gp0 = psx_gpu_gp0_write_count();
  g.deliveries = deliveries_now();
  g.services = psx_irq_service_count();
  std::fprintf(stderr,
               "savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)\n");
}

int32_t savestate_post_load_probe_active(void) { return g.countdown > 0; }

void savestate_post_load_probe_tick(int turbo, int reached) {
  if (g.countdown <= 0) return;
  --g.countdown;
  ++g.tick;
  const uint64_t gp0 = psx_gpu_gp0_write_count(), deliveries = deliveries_now(), services = psx_irq_service_count();
  const uint64_t d_gp0 = gp0 - g.gp0, d_irq = deliveries - g.deliveries, d_srv = services - g.services;
  g.gp0 = gp0, g.deliveries = deliveries, g.services = services;
  g.gp0_total += d_gp0;
  // A resume pc of 0 counts as none, and the hint stands in for it.
  const uint32_t irq_pc = psx_irq_last_resume_pc() ? psx_irq_last_resume_pc() : psx_irq_resume_hint();
  const bool stalled = d_gp0 == 0;
  if (stalled) {
    ++g.stalled;
    if (!g.stall_open) g.stall_start = g.tick;
    g.stall_open = true;
    // The interrupt pc and the current function share one list, so a stalled VBlank can add two
    // hits to it.
    g.stall_pcs.add(irq_pc);
    g.stall_pcs.add(psx_current_func);
    g.live_pcs.add(psx_irq_poll_site_pc());
  } else if (g.stall_open) {
    // The length excludes the present tick, which did receive words: a stall opened at tick 10 and
    // ended at tick 13 lasted 3 VBlanks.
    std::fprintf(stderr,
                 "post_load_probe STALL_END at #%d after %d vblanks (irq_pc=0x%08X resume=0x%08X func=0x%08X "
                 "live=0x%08X ra=0x%08X unit=%d disp=%d)\n",
                 g.tick, g.tick - g.stall_start, psx_irq_last_resume_pc(), psx_irq_resume_hint(), psx_current_func,
                 psx_irq_poll_site_pc(), 0u, 0, psx_gpu_display_is_24bit());
    g.stall_pcs.print("stall_pcs", "end");
    g.live_pcs.print("live_pcs", "end");
    g.stall_pcs.clear();
    g.live_pcs.clear();
    g.stall_open = false;
  }
  // Ticks 1 to 32 are all printed, then each stalled one and each multiple of 15 (45, 60, up to
  // 300), which keeps a healthy run short.
  if (g.tick <= 32 || stalled || g.tick % 15 == 0)
    std::fprintf(stderr,
                 "post_load_probe #%d: live=0x%08X ret=0x%08X irq=0x%08X resume=0x%08X turbo=%d reached=%d "
                 "gp0=%llu istat=%03X imask=%03X d_irq=%llu d_srv=%llu cyc=%llu%s\n",
                 g.tick, psx_irq_poll_site_pc(), psx_current_func, irq_pc, psx_irq_resume_hint(), turbo, reached,
                 static_cast<unsigned long long>(d_gp0), psx_irq_stat(), psx_irq_mask(),
                 static_cast<unsigned long long>(d_irq), static_cast<unsigned long long>(d_srv),
                 static_cast<unsigned long long>(psx_cycle_count), stalled ? " STALL" : "");
  if (g.countdown == 0) {
    // A stall still open at the last tick has had no STALL_END line, so its lists are printed
    // here.
    if (g.stall_open) {
      g.stall_pcs.print("stall_pcs", "done-still-stalled");
      g.live_pcs.print("live_pcs", "done-still-stalled");
    }
    std::fprintf(stderr, "post_load_probe DONE: n=%d swap_tot=%llu skip_tot=%llu dirty_tot=%llu gp0_tot=%llu\n",
                 g.tick, 0ull, 0ull, 0ull, static_cast<unsigned long long>(g.gp0_total));
  }
}

}  // extern "C"
