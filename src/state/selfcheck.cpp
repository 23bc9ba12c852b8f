/*
 * Tests that loading a state and running the same frames again gives the same machine. A window
 * takes an in-memory snapshot at a safe point, records digests and pads for a span of frames, then
 * restores the snapshot several times and replays those pads. The global g carries it all, with
 * state 0 off, 1 between windows, 2 waiting to snapshot, 3 recording, 4 waiting to restore and 5
 * replaying. The per-frame call moves 1, 3 and 5 on and times out 2 and 4; the safe-point and
 * present calls do the snapshot and the restores. Until rb_selfcheck_init arms it, the other calls
 * do nothing.
 */
#include "state/selfcheck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "bus/pad.h"
#include "core/cpu_run.h"
#include "core/dispatch_miss.h"
#include "core/exc.h"
#include "core/host_frame.h"
#include "core/irq.h"
#include "core/sched.h"
#include "gpu/gpu.h"
#include "spu/spu.h"
#include "state/netplay_interfaces.h"
#include "state/savestate.h"
#include "state/savestate_slots.h"
#include "state/state_digest.h"

namespace {

// Pads are recorded for this many ports; a replay feeds back ports 0 and 1.
constexpr uint32_t kPorts = 8;
constexpr uint32_t kFirstWindow = 900;
// Frames a window may wait in state 2 or 4. The test is frame > deadline, so a wait begun at frame
// 900 is given up at frame 911.
constexpr uint32_t kDeadline = 10;

// One port's input in one frame. valid stays 0 when nothing was noted for the port, and the replay
// then leaves that port alone.
struct PadSample {
  uint16_t buttons;
  uint8_t analog[4];
  uint8_t type;
  uint8_t valid;
};

// The digests of one frame plus the pads that went into it. The pads are input for the replays and
// are not compared.
struct Record {
  PadSample pads[kPorts];
  uint32_t cpu, clk, tim, ram, dirty, profile, core;
  uint32_t av, aux, cd, spad, dma;
  uint32_t sio[5];
};

// What the latest stored counted pass left at one frame index. Only r is compared; the cycle,
// accumulator, pc and registers are there to explain a difference in the log.
struct Reference {
  Record r;
  uint64_t cycle;
  uint32_t accum, pc;
  uint32_t gpr[32];
};

struct Check {
  RbSelfcheckSettings set{};
  int state = 0;
  PsxCpuContext* ctx = nullptr;
  uint32_t bios_id = 0, entry = 0;
  // frame counts the calls of rb_selfcheck_frame, replayed frames included, and a restore does not
  // rewind it. Deadlines and next_window therefore keep running forward while the guest goes back.
  uint32_t frame = 0, next_window = 0, window = 0, snap_frame = 0, deadline = 0;
  uint32_t prime_left = 0;
  bool priming = false, restore_pending = false;
  // The counted pass, 1 to 3; 0 while priming and until the first counted restore.
  int replay = 0;
  uint32_t idx = 0;
  void* snap = nullptr;
  uint64_t snap_len = 0;
  uint32_t snap_accum = 0;
  uint64_t snap_host_frame = 0;
  PadSample pads[kPorts]{};
  std::vector<Record> rec;
  std::vector<Reference> ref;
  // The machine right after the load of counted pass 1. Passes 2 and 3 compare their own load with
  // it, which separates a bad restore from a divergence that arises while running.
  Record post_load{};
  uint32_t post_gpr[32]{};
  uint32_t post_pc = 0;
  uint64_t post_cycle = 0, post_host_frame = 0;
  // Frames that differ, and the first such index: drift is the recording against pass 1, cold is
  // pass 1 against 2, warm is pass 2 against 3.
  uint32_t drift = 0, drift_idx = 0, cold = 0, cold_idx = 0, warm = 0, warm_idx = 0;
  char drift_parts[129] = "";
  uint32_t passes = 0, fails = 0;
  // mash
  uint16_t mash_buttons = 0xFFFF;
  // mash_last starts at a value frame does not have at the outset, so the very first call already
  // draws an input.
  uint32_t mash_hold = 0, mash_last = 0xFFFFFFFFu, mash_seed = 1, mash_edges = 0;
} g;

// The fallback covers only an unset or empty variable. Text that is no number parses as 0, so a
// span of "abc" becomes 0 and is then raised to 4 by the caller's clamp.
uint32_t env_u32(const char* name, uint32_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
}

void free_snap() {
  std::free(g.snap);
  g.snap = nullptr;
  g.snap_len = 0;
}

// Drops the window without counting it as a pass or a fail, and starts the interval afresh from
// the current frame.
void abort_window(const char* why) {
  std::fprintf(stderr, "tarnwheel: selfcheck win#%u aborted (%s)\n", g.window, why);
  free_snap();
  g.restore_pending = false;
  g.priming = false;
  g.state = 1;
  g.next_window = g.frame + g.set.interval;
}

Record fresh() {
  Record r{};
  PsxCpuContext copy = *g.ctx;
  // The pc is zeroed in a copy so that it cannot affect the digests; differing pcs are logged
  // separately as raw_pc.
  copy.pc = 0;
  RbCoreDigests c{};
  rb_digest_core(&copy, &c);
  r.cpu = c.cpu, r.clk = c.clk, r.tim = c.tim, r.ram = c.ram, r.dirty = c.dirty, r.profile = c.profile,
  r.core = c.core;
  r.av = rb_digest_gpu();
  r.aux = rb_digest_aux();
  r.cd = rb_digest_cd();
  r.spad = rb_digest_scratchpad();
  r.dma = rb_digest_dma();
  rb_digest_sio_parts(r.sio);
  return r;
}

// The names of the parts that differ, joined by ","; empty when none.
std::string diff_parts(const Record& a, const Record& b) {
  // These parts alone decide whether two frames match. core, profile and sio[4] are recorded but
  // left out, so a difference in just those passes.
  const struct {
    const char* name;
    uint32_t x, y;
  } parts[] = {{"cpu", a.cpu, b.cpu},       {"clk", a.clk, b.clk},       {"tim", a.tim, b.tim},
               {"ram", a.ram, b.ram},       {"dirty", a.dirty, b.dirty}, {"av", a.av, b.av},
               {"aux", a.aux, b.aux},       {"cd", a.cd, b.cd},          {"spad", a.spad, b.spad},
               {"dma", a.dma, b.dma},       {"sioR", a.sio[0], b.sio[0]}, {"sioP", a.sio[1], b.sio[1]},
               {"sioM", a.sio[2], b.sio[2]}, {"sioT", a.sio[3], b.sio[3]}};
  std::string out;
  for (const auto& p : parts)
    if (p.x != p.y) {
      // Keeps the result within drift_parts, 128 characters and the terminator. All 14 names with
      // their commas come to 60, so the present list fits whole.
      if (out.size() + std::strlen(p.name) + 1 > 128) break;
      if (!out.empty()) out += ',';
      out += p.name;
    }
  return out;
}

void print_gpr_diff(const char* label, const uint32_t* stored, const uint32_t* live) {
  std::string list;
  int n = 0;
  for (int r = 0; r < 32; ++r)
    if (stored[r] != live[r]) {
      ++n;
      // Lists the first 12 registers but counts them all; with 15 differing, n=15 is printed and
      // the list ends in " ...".
      if (n <= 12) {
        char item[40];
        std::snprintf(item, sizeof item, "%sr%d=%08x/%08x", list.empty() ? "" : " ", r, stored[r], live[r]);
        list += item;
      }
    }
  std::fprintf(stderr, "tarnwheel: selfcheck %s gpr_diff n=%d %s%s\n", label, n, n ? list.c_str() : "(none)",
               n > 12 ? " ..." : "");
}

// Accepts a word-aligned address that is no exception vector and lies in the BIOS window at
// 0xBFC00000 or in RAM from physical 0x1000 up. 0x80010000 maps to 0x10000 and passes, while
// 0x80000400 maps to 0x400 and is refused.
bool pc_candidate_ok(uint32_t pc) {
  if ((pc & 3) != 0 || !savestate_resume_pc_ok(pc) || pc == 0xBFC00180u || pc == 0x80000000u || pc == 0x80000080u)
    return false;
  if (pc >= 0xBFC00000u && pc < 0xBFD00000u) return true;
  const uint32_t phys = pc & 0x1FFFFFFFu;
  return phys >= 0x1000u && phys < psx_mem_ram_size();
}

void take_snapshot(PsxCpuContext* ctx, uint32_t resume_pc) {
  // In order of preference: the caller's pc comes first, and the log says "(picked)" when another
  // had to stand in.
  const uint32_t cands[] = {resume_pc, psx_irq_last_resume_pc(), psx_irq_resume_hint(), ctx->gpr[31], ctx->pc};
  uint32_t pc = 0;
  for (uint32_t c : cands)
    if (pc_candidate_ok(c)) {
      pc = c;
      break;
    }
  // The state stays 2, so the next safe point tries again until the deadline ends the window.
  if (!pc) return;
  // The chosen pc goes into a copy, which leaves the running guest's context untouched.
  PsxCpuContext copy = *ctx;
  copy.pc = pc;
  free_snap();
  if (!savestate_write_raw_blob(&copy, g.bios_id, g.entry, &g.snap, &g.snap_len)) {
    abort_window("snap save failed");
    return;
  }
  // The next rb_selfcheck_frame call sees f0 equal to this value and so fills record index 0.
  g.snap_frame = g.frame;
  g.snap_accum = psx_irq_vblank_accum_get();
  g.snap_host_frame = host_frame_number;
  g.state = 3;
  std::fprintf(stderr,
               "tarnwheel: selfcheck win#%u snap boundary=%u pc=0x%08x bytes=%zu span=%u csv=%u host_f=%llu%s\n",
               g.window, g.frame, pc, static_cast<size_t>(g.snap_len), g.set.span, g.snap_accum,
               static_cast<unsigned long long>(g.snap_host_frame), pc != resume_pc ? " (picked)" : "");
}

// Rewinds the guest to the snapshot and starts the next pass, priming or counted. The failure
// exits leave through abort_window, which puts the state back to 1.
void restore_compare(const char* via) {
  if (!g.ctx) return abort_window("load with null cpu");
  if (!g.snap) return abort_window("no snap blob");
  g.restore_pending = false;
  std::fprintf(stderr,
               "tarnwheel: selfcheck win#%u load ambient pre pass=%d via=%s dirty_resume=%08x irq_resume=%08x "
               "irq_chk_pc=%08x irq_chk_cyc=%llu tot_chk=%llu fast_m=%u code_gen=%u stores=%llu irqctx=%llu "
               "ls_sup=%d ls_mode=%d idle_skip=%d ovl=%d txt_div=%u kb_clean=%llu kb_mism=%llu\n",
               g.window, g.priming ? 0 : g.replay + 1, via, psx_irq_resume_hint(), psx_irq_last_resume_pc(),
               psx_irq_poll_site_pc(), static_cast<unsigned long long>(psx_irq_last_service_cycle()),
               static_cast<unsigned long long>(psx_irq_service_count()), 0u, 0u,
               static_cast<unsigned long long>(psx_bus_counters().stores), 0ull, 0, 0,
               psx_sched_idle_skip_enabled(), 0, 0u, 0ull, 0ull);
  if (!savestate_load(g.snap, g.snap_len, g.bios_id, g.entry, g.ctx)) return abort_window("snap load failed");
  savestate_resync_after_load(g.ctx);
  psx_irq_reset_service_state();
  // The accumulator and the host frame number were saved beside the blob, so they are put back by
  // hand; otherwise each pass would begin with different values.
  psx_irq_vblank_accum_set(g.snap_accum);
  host_frame_number = g.snap_host_frame;
  psx_spu_cd_ring_reset();
  savestate_post_load_restage();
  psx_gpu_frame_callback_clear_running();
  psx_gpu_frame_callback_reset();
  g.idx = 0;
  g.state = 5;
  if (g.priming) {
    std::fprintf(stderr, "tarnwheel: selfcheck win#%u ambient-prime begin pc=0x%08x span=%u via=%s\n", g.window,
                 g.ctx->pc, g.set.span, via);
  } else {
    // The counters belong to one window and are cleared only before pass 1, because report needs
    // the results of all three passes together.
    if (g.replay == 0) g.drift = g.cold = g.warm = 0, g.drift_parts[0] = '\0';
    ++g.replay;
    const Record r = fresh();
    if (g.replay == 1) {
      g.post_load = r;
      std::memcpy(g.post_gpr, g.ctx->gpr, sizeof g.post_gpr);
      g.post_pc = g.ctx->pc;
      g.post_cycle = psx_cycle_count;
      g.post_host_frame = host_frame_number;
      std::fprintf(stderr,
                   "tarnwheel: selfcheck win#%u replay#1 begin pc=0x%08x span=%u post_load core=%08x ram=%08x "
                   "cpu=%08x clk=%08x cyc=%llu host_f=%llu ovl=%d freeze=%d\n",
                   g.window, g.ctx->pc, g.set.span, r.core, r.ram, r.cpu, r.clk,
                   static_cast<unsigned long long>(psx_cycle_count),
                   static_cast<unsigned long long>(host_frame_number), 0, 0);
    } else {
      const std::string parts = diff_parts(g.post_load, r);
      std::fprintf(stderr,
                   "tarnwheel: selfcheck win#%u replay#%d begin pc=0x%08x span=%u post_load %s parts=%s "
                   "core=%08x/%08x ram=%08x/%08x cpu=%08x/%08x clk=%08x/%08x cyc=%llu/%llu host_f=%llu/%llu "
                   "ovl=%d freeze=%d\n",
                   g.window, g.replay, g.ctx->pc, g.set.span, parts.empty() ? "MATCH" : "MISMATCH",
                   parts.empty() ? "-" : parts.c_str(), g.post_load.core, r.core, g.post_load.ram, r.ram,
                   g.post_load.cpu, r.cpu, g.post_load.clk, r.clk, static_cast<unsigned long long>(g.post_cycle),
                   static_cast<unsigned long long>(psx_cycle_count),
                   static_cast<unsigned long long>(g.post_host_frame),
                   static_cast<unsigned long long>(host_frame_number), 0, 0);
      char label[48];
      if (!parts.empty()) {
        std::snprintf(label, sizeof label, "win#%u post_load", g.window);
        print_gpr_diff(label, g.post_gpr, g.ctx->gpr);
      } else if (std::memcmp(g.post_gpr, g.ctx->gpr, sizeof g.post_gpr) != 0) {
        std::snprintf(label, sizeof label, "win#%u post_load_gpr", g.window);
        print_gpr_diff(label, g.post_gpr, g.ctx->gpr);
      }
      if (g.ctx->pc != g.post_pc)
        std::fprintf(stderr, "tarnwheel: selfcheck win#%u post_load PC 0x%08x vs 0x%08x\n", g.window, g.ctx->pc,
                     g.post_pc);
    }
  }
  // The guest continues from here by a rewind, so the state, index and pass number must all be set
  // before this call.
  psx_cpu_resume_at(g.ctx->pc);
}

// Only asks for a restore; the next safe point or present carries it out, whichever comes first.
void restore_again() {
  g.state = 4;
  g.restore_pending = true;
  g.deadline = g.frame + kDeadline;
}

void store_reference(uint32_t i, const Record& r) {
  Reference& ref = g.ref[i];
  ref.r = r;
  ref.cycle = psx_cycle_count;
  ref.accum = psx_irq_vblank_accum_get();
  ref.pc = g.ctx->pc;
  std::memcpy(ref.gpr, g.ctx->gpr, sizeof ref.gpr);
}

// Warm mismatches alone decide the verdict. Drift and cold differences are printed for
// information, so a window with cold mismatches can still pass.
void report() {
  char drift[200];
  if (g.drift)
    std::snprintf(drift, sizeof drift, "restore-drift %u/%u (first idx=%u parts=%s)", g.drift, g.set.span,
                  g.drift_idx, g.drift_parts);
  else
    std::snprintf(drift, sizeof drift, "restore-drift 0/%u", g.set.span);
  if (g.warm) {
    // Counted before printing, so the totals in the line include this window.
    ++g.fails;
    std::fprintf(stderr,
                 "tarnwheel: selfcheck win#%u FAIL warm-resim(#2vs#3) mismatched=%u/%u first_idx=%u; "
                 "cold(#1vs#2) mismatched=%u/%u first_idx=%u; %s (pass=%u fail=%u)",
                 g.window, g.warm, g.set.span, g.warm_idx, g.cold, g.set.span, g.cold_idx, drift, g.passes, g.fails);
  } else {
    ++g.passes;
    std::fprintf(stderr,
                 "tarnwheel: selfcheck win#%u PASS warm-resim(#2vs#3) %u/%u; cold(#1vs#2) mismatched=%u/%u; %s "
                 "(pass=%u fail=%u)",
                 g.window, g.set.span, g.set.span, g.cold, g.set.span, drift, g.passes, g.fails);
  }
  if (g.set.mash) std::fprintf(stderr, " mash_edges=%u", g.mash_edges);
  std::fprintf(stderr, "\n");
}

// Handles one replayed frame: feeds the recorded pads, digests the machine and compares it with
// the pass before. With a span of 32 and one priming pass, a window takes 32 recorded and 4 x 32
// replayed frames, 160 in all, besides the waits.
void replay_frame() {
  const uint32_t i = g.idx;
  if (i >= g.set.span) {
    g.state = 1;
    g.next_window = g.frame + g.set.interval;
    return;
  }
  for (uint32_t p = 0; p < 2; ++p)
    if (g.rec[i].pads[p].valid) {
      psx_pad_set_buttons(static_cast<int>(p), g.rec[i].pads[p].buttons);
      psx_pad_set_sticks(static_cast<int>(p), g.rec[i].pads[p].analog);
    }
  Record r = fresh();
  ++g.idx;
  // Priming passes run the span without comparing anything; only their last frame matters, where
  // either another priming pass or counted pass 1 is requested.
  if (g.priming) {
    if (g.idx == g.set.span) {
      if (g.prime_left > 0) --g.prime_left;
      if (g.prime_left > 0) {
        std::fprintf(stderr, "tarnwheel: selfcheck win#%u ambient-prime pass done (%u left)\n", g.window,
                     g.prime_left);
      } else {
        std::fprintf(stderr, "tarnwheel: selfcheck win#%u ambient-prime done — starting counted resims\n", g.window);
        g.priming = false;
        g.replay = 0;
      }
      restore_again();
    }
    return;
  }
  std::memcpy(r.pads, g.rec[i].pads, sizeof r.pads);
  const Reference before = g.ref[i];
  char label[48];
  if (g.replay == 1) {
    store_reference(i, r);
    const std::string parts = diff_parts(g.rec[i], r);
    // Only the first differing frame sets the index and the part names. Differences at 5 and 9
    // give drift 2 with drift_idx 5.
    if (!parts.empty() && g.drift++ == 0) {
      g.drift_idx = i;
      std::snprintf(g.drift_parts, sizeof g.drift_parts, "%s", parts.c_str());
    }
  } else if (g.replay == 2) {
    const std::string parts = diff_parts(before.r, r);
    if (!parts.empty() && g.cold++ == 0) {
      g.cold_idx = i;
      std::fprintf(stderr, "tarnwheel: selfcheck win#%u COLD idx=%u parts=%s raw_pc=%08x/%08x\n", g.window, i,
                   parts.c_str(), before.pc, g.ctx->pc);
      std::snprintf(label, sizeof label, "win#%u cold idx=%u", g.window, i);
      print_gpr_diff(label, before.gpr, g.ctx->gpr);
      psx_irq_ctx_ring_print(label);
    }
    // Pass 2 replaces the reference, so pass 3 is measured against pass 2 and not against pass 1.
    store_reference(i, r);
  } else {
    const std::string parts = diff_parts(before.r, r);
    if (!parts.empty()) {
      const uint32_t sio_now = r.sio[3], sio_then = before.r.sio[3];
      std::fprintf(stderr,
                   "tarnwheel: selfcheck win#%u DIVERGE idx=%u parts=%s core=%08x/%08x ram=%08x/%08x cpu=%08x/%08x "
                   "clk=%08x/%08x av=%08x/%08x cd=%08x/%08x sioT=%08x/%08x cyc=%llu/%llu d_cyc=%lld csv=%u/%u "
                   "host_f=%llu raw_pc=%08x/%08x\n",
                   g.window, i, parts.c_str(), before.r.core, r.core, before.r.ram, r.ram, before.r.cpu, r.cpu,
                   before.r.clk, r.clk, before.r.av, r.av, before.r.cd, r.cd, sio_then, sio_now,
                   static_cast<unsigned long long>(before.cycle), static_cast<unsigned long long>(psx_cycle_count),
                   static_cast<long long>(psx_cycle_count - before.cycle), before.accum, psx_irq_vblank_accum_get(),
                   static_cast<unsigned long long>(host_frame_number), before.pc, g.ctx->pc);
      // Every differing frame gets its DIVERGE line, but the registers and the context ring are
      // printed for the first one only, as later ones mostly follow from it.
      if (g.warm++ == 0) {
        g.warm_idx = i;
        std::snprintf(label, sizeof label, "win#%u idx=%u", g.window, i);
        print_gpr_diff(label, before.gpr, g.ctx->gpr);
        psx_irq_ctx_ring_print(label);
      }
    }
  }
  if (g.idx < g.set.span) return;
  if (g.replay == 1 && g.set.fault) {
    g.ref[g.set.span / 2].r.ram ^= 1u;
    std::fprintf(stderr, "tarnwheel: selfcheck win#%u fault injected idx=%u\n", g.window, g.set.span / 2);
  }
  if (g.replay < 3) {
    restore_again();
    return;
  }
  report();
  free_snap();
  g.state = 1;
  g.next_window = g.frame + g.set.interval;
}

// Pseudo-random step for the mash input. A zero would map to itself for good, so it is replaced by
// a fixed non-zero value.
uint32_t xorshift(uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x ? x : 0xA5A5A5A5u;
}

}  // namespace

extern "C" {

// Reads the settings from the environment and clamps them, so the rest of the code can rely on a
// span of 4 to 120 and a mash rate of 1 to 100.
RbSelfcheckSettings rb_selfcheck_read_settings(void) {
  RbSelfcheckSettings s{};
  const char* on = std::getenv("PSX_RB_SELFCHECK");
  // Looks at the first character only: "0" and "01" are off, "yes" is on.
  s.on = on && *on && on[0] != '0';
  s.interval = env_u32("PSX_RB_SELFCHECK_INTERVAL", 600);
  if (s.interval < 120) s.interval = 120;
  if (s.interval > 1000000) s.interval = 1000000;
  s.span = env_u32("PSX_RB_SELFCHECK_SPAN", 32);
  if (s.span < 4) s.span = 4;
  if (s.span > 120) s.span = 120;
  s.fault = env_u32("PSX_RB_SELFCHECK_FAULT", 0) != 0;
  s.prime = env_u32("PSX_RB_SELFCHECK_PRIME", 1);
  if (s.prime > 4) s.prime = 4;
  s.mash = env_u32("PSX_RB_SELFCHECK_MASH", 0) != 0;
  s.mash_rate = env_u32("PSX_RB_SELFCHECK_MASH_RATE", 75);
  if (s.mash_rate < 1) s.mash_rate = 1;
  if (s.mash_rate > 100) s.mash_rate = 100;
  s.mash_seed = env_u32("PSX_RB_SELFCHECK_MASH_SEED", 12648430);
  if (s.mash_seed == 0) s.mash_seed = 1;
  return s;
}

void rb_selfcheck_init(PsxCpuContext* ctx, uint32_t bios_word_sum, uint32_t entry) {
  savestate_attach_core();
  // The blob must go before g is overwritten, or its only pointer would be lost.
  free_snap();
  g = Check{};
  g.set = rb_selfcheck_read_settings();
  if (!g.set.on) return;
  // Returning here leaves the state at 0, which keeps every later call idle.
  if (!psx_hle_scheduler_enabled()) {
    std::fprintf(stderr, "tarnwheel: selfcheck disabled — requires the HLE scheduler (rewind longjmp)\n");
    return;
  }
  g.ctx = ctx;
  g.bios_id = bios_word_sum;
  g.entry = entry;
  g.mash_seed = g.set.mash_seed;
  // Sized once to the span; recording and replay index these arrays directly and rely on the index
  // staying below it.
  g.rec.assign(g.set.span, Record{});
  g.ref.assign(g.set.span, Reference{});
  g.state = 1;
  g.next_window = kFirstWindow;
  if (psx_sched_idle_skip_enabled()) {
    psx_sched_set_idle_skip(0);
    std::fprintf(stderr, "tarnwheel: selfcheck — idle_skip forced off\n");
  }
  g.state = 1;
  std::fprintf(stderr, "tarnwheel: selfcheck enabled interval=%u span=%u fault=%d prime=%u mash=%d rate=%u seed=%u\n",
               g.set.interval, g.set.span, g.set.fault ? 1 : 0, g.set.prime, g.set.mash ? 1 : 0, g.set.mash_rate,
               g.set.mash_seed);
}

int32_t rb_selfcheck_enabled(void) { return g.state != 0; }
// The wait for a snapshot, state 2, does not count as an active window.
int rb_selfcheck_window_active(void) { return g.state >= 3 && g.state <= 5; }
int rb_selfcheck_window_open(void) { return rb_selfcheck_window_active(); }
int rb_selfcheck_replaying(void) { return g.state == 4 || g.state == 5; }
uint32_t rb_selfcheck_passes(void) { return g.passes; }
uint32_t rb_selfcheck_fails(void) { return g.fails; }

// State 2 is accepted too, because the input of the first recorded frame can arrive before the
// snapshot is taken. A later note for the same port in the same frame replaces the earlier one.
void rb_selfcheck_note_pad(int port, uint16_t buttons, uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3, uint8_t type) {
  if ((g.state != 2 && g.state != 3) || port < 0 || port >= static_cast<int>(kPorts)) return;
  g.pads[port] = PadSample{buttons, {a0, a1, a2, a3}, type, 1};
}

// Supplies random buttons between windows and while recording, but not in replays, which must use
// the recorded pads. Returns 0 and leaves *buttons alone when it has nothing to supply.
int rb_selfcheck_mash_input(uint16_t* buttons) {
  if (!g.set.mash || g.state < 1 || g.state > 3 || !buttons) return 0;
  // Further calls within one frame skip both branches and return the same buttons, so every reader
  // sees one input per frame.
  if (g.frame != g.mash_last && g.mash_hold == 0) {
    static const uint16_t kTable[12] = {16, 64, 128, 32, 4096, 8192, 16384, 32768, 1024, 2048, 256, 512};
    const uint32_t d = xorshift(g.mash_seed), s = xorshift(d);
    uint16_t next;
    if (d % 100 < g.set.mash_rate) {
      uint32_t x = xorshift(s);
      uint16_t bits = kTable[x % 12];
      // Adds up to two more draws, which may repeat a button, so one to three table buttons are
      // held.
      for (uint32_t k = 0; k < s % 3; ++k) {
        x = xorshift(x);
        bits |= kTable[x % 12];
      }
      const uint32_t o = xorshift(x);
      if (o % 100 <= 7) bits |= 8;
      // A press lasts the frame it is drawn in plus the hold count of 1 to 3, thus 2 to 4 frames;
      // a release lasts 1 to 3.
      g.mash_hold = xorshift(o) % 3 + 1;
      g.mash_seed = xorshift(o);
      // A cleared bit means pressed. A single draw of 128 gives 0xFF7F, and 0xFFFF is no button at
      // all.
      next = static_cast<uint16_t>(~bits);
    } else {
      next = 0xFFFF;
      g.mash_hold = s % 3;
      g.mash_seed = s;
    }
    if (next != g.mash_buttons) ++g.mash_edges;
    g.mash_buttons = next;
  } else if (g.frame != g.mash_last && g.mash_hold > 0) {
    --g.mash_hold;
  }
  g.mash_last = g.frame;
  *buttons = g.mash_buttons;
  return 1;
}

void rb_selfcheck_frame(int hold) {
  if (g.state == 0) return;
  // Netplay turns the self-check off until the next rb_selfcheck_init, not just for this window.
  if (netplay_active()) {
    std::fprintf(stderr, "tarnwheel: selfcheck off (netplay active)\n");
    free_snap();
    g.state = 0;
    return;
  }
  if (g.state == 5) psx_cpu_clear_resume_pending();
  // f0 is the number of the frame just finished, which makes f0 - snap_frame its index in the
  // recording.
  const uint32_t f0 = g.frame++;
  switch (g.state) {
    case 1:
      // hold only keeps a new window from opening; one already under way goes on.
      if (g.frame >= g.next_window && psx_dispatch_game_entered() && !psx_gpu_display_is_24bit() &&
          !savestate_request_pending() && !hold) {
        ++g.window;
        std::memset(g.pads, 0, sizeof g.pads);
        g.deadline = g.frame + kDeadline;
        g.state = 2;
      }
      break;
    case 2:
    case 4:
      // Throws away the pads of frames that passed without a snapshot, so that index 0 gets only
      // those of its own frame.
      if (g.state == 2) std::memset(g.pads, 0, sizeof g.pads);
      if (g.frame > g.deadline)
        abort_window(g.state == 2 ? "no BB-edge save opportunity" : "no BB-edge load opportunity");
      break;
    case 3:
      // The player's own save or load takes precedence, as it would disturb the sequence being
      // recorded.
      if (savestate_request_pending()) {
        abort_window("user savestate during record");
        break;
      }
      if (f0 - g.snap_frame < g.set.span) {
        Record r = fresh();
        std::memcpy(r.pads, g.pads, sizeof r.pads);
        g.rec[f0 - g.snap_frame] = r;
      }
      std::memset(g.pads, 0, sizeof g.pads);
      if (g.frame - g.snap_frame >= g.set.span) {
        g.prime_left = g.set.prime;
        // With a prime setting of 0 the first restore already begins counted pass 1.
        g.priming = g.set.prime > 0;
        g.replay = 0;
        restore_again();
      }
      break;
    case 5:
      if (savestate_request_pending()) {
        abort_window("user savestate during replay");
        break;
      }
      replay_frame();
      break;
    default: break;
  }
}

// The snapshot is taken only here, because it needs a pc the guest can resume at.
void rb_selfcheck_safe_point(PsxCpuContext* ctx, uint32_t resume_pc) {
  if (g.state == 2 && ctx && !netplay_active()) {
    take_snapshot(ctx, resume_pc);
  } else if (g.state == 4 && g.restore_pending) {
    restore_compare("poll");
  }
}

// A second way to the restore, which replaces the guest's state and so needs no resumable pc from
// the present one.
void rb_selfcheck_on_present(void) {
  if (g.state == 4 && g.restore_pending && !netplay_active()) restore_compare("present");
}

}  // extern "C"
