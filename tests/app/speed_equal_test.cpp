// The interpreter's and scheduler's speed paths change nothing the guest
// sees: every guest program booted by the boot ROM ends alike with each
// path on and off -- the same TTY, instructions executed, cycle count, RAM,
// VRAM, I_STAT, CPU registers and CD-ROM register trace. Paths:
//   quiet syncs   polled status reads (I_STAT, GPUSTAT, CD-ROM status, ...)
//                 leave the devices where they are while no event can be due
//   idle rounds   skipped rounds of an idle loop pass interrupt polls with
//                 nothing to do and the scheduler's deadline cap
//   byte stores   RAM byte stores through the machine's TTY-intercepting
//                 callback stay in the interpreter's fast state
//   blocks        the fast path runs decoded blocks instead of decoding each
//                 word as it runs
//   I/O polls     rounds of a loop polling quiet status registers (I_STAT,
//                 GPUSTAT, ...) pass in one step, their reads counted
//   held walks    while the CPU is held for a display list, the list words
//                 up to the next one seen beyond the GPU are one event
// and the fast path itself with draw-distance clamp sites, mod
// instruction-site hooks and widescreen sites armed at words the demo runs
// (only those words leave it) and with precise geometry tracking on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/machine.h"
#include "bus/bus.h"
#include "bus/dma_diag.h"
#include "bus/dma_list.h"
#include "cdrom/cdrom_diag.h"
#include "core/cpu_run.h"
#include "core/draw_clamp.h"
#include "core/interp.h"
#include "core/interp_blocks.h"
#include "core/interp_loops.h"
#include "core/irq.h"
#include "core/sched.h"
#include "gpu/gpu.h"
#include "gte/pgxp.h"
#include "gte/widescreen.h"
#include "../support/mod_site_hooks.h"
#include "system_test_support.h"

namespace {

struct Program {
  const char* name;
  const char* cue;
};
const Program kTablePrograms[] = {
#include "guest_programs.inc"
};

uint64_t g_frames = 0;
std::string g_tty;

void frame_hook() {
  if (machine_frame_count() >= g_frames) psx_cpu_request_stop();
}
void tty_line(const char* line) {
  g_tty += line;
  g_tty += '\n';
}

struct RunEnd {
  std::string tty;
  uint64_t insns = 0, cycles = 0, quiet = 0, idle_polls = 0, idle_skips = 0;
  uint32_t istat = 0;
  std::vector<uint32_t> regs;  // gpr, hi, lo, pc
  uint64_t blocks_built = 0;
  uint64_t mmio_accesses = 0, skipped_insns = 0;
  std::vector<uint8_t> ram;
  std::vector<uint16_t> vram;
  std::vector<CdromTraceEntry> cd_trace;
  uint64_t cd_trace_total = 0;
  uint64_t hold_words = 0, hold_passes = 0;
};

enum Path { kQuietSync, kIdleRounds, kByteStores, kBlocks, kIoPolls, kHeldWalks, kFastPath };

void set_path(Path p, bool on) {
  switch (p) {
    case kQuietSync:
      psx_sched_lazy_sync_enabled = on ? 1 : 0;
      break;
    case kIdleRounds:
      psx_interp_loop_idle_enabled = on ? 1 : 0;
      break;
    case kByteStores:  // power_on names the machine's callback
      if (!on) psx_interp_write8_bus_alias = nullptr;
      break;
    case kBlocks:
      psx_interp_blocks_enabled = on ? 1 : 0;
      break;
    case kIoPolls:
      psx_interp_loop_io_enabled = on ? 1 : 0;
      break;
    case kHeldWalks:
      psx_dma_held_walk_batches = on ? 1 : 0;
      break;
    case kFastPath:
      psx_interp_fast_enabled = on ? 1 : 0;
      break;
  }
}

RunEnd run_machine(const char* cue, uint64_t frames, Path path, bool on) {
  static Machine machine;
  machine.set_tty_listener(tty_line);
  machine.set_frame_hook(frame_hook);
  g_tty.clear();
  g_frames = frames;
  set_path(path, on);
  RunEnd r;
  char error[512] = "";
  if (!machine.power_on(TW_BOOTROM, cue, error, sizeof error)) {
    ADD_FAILURE() << error;
    set_path(path, true);
    return r;
  }
  set_path(path, on);
  const uint64_t insns = psx_interp_insn_count();
  const uint64_t idle_polls = psx_irq_idle_service_count();
  const uint64_t idle_skips = psx_interp_loop_stats().idle_skips;
  const uint64_t built = psx_interp_block_stats().built;
  const uint64_t accesses = psx_bus_counters().mmio_accesses;
  const uint64_t skipped = psx_interp_loop_stats().insns;
  PsxDmaHoldTotals hold0;
  psx_dma_hold_stats(&hold0, nullptr);
  machine.run();
  PsxDmaHoldTotals hold1;
  psx_dma_hold_stats(&hold1, nullptr);
  r.hold_words = hold1.words - hold0.words;
  r.hold_passes = hold1.steps - hold0.steps;
  r.mmio_accesses = psx_bus_counters().mmio_accesses - accesses;
  r.skipped_insns = psx_interp_loop_stats().insns - skipped;
  r.blocks_built = psx_interp_block_stats().built - built;
  const PsxCpuContext& ctx = machine.context();
  r.regs.assign(ctx.gpr, ctx.gpr + 32);
  r.regs.insert(r.regs.end(), {ctx.hi, ctx.lo, ctx.pc});
  r.idle_skips = psx_interp_loop_stats().idle_skips - idle_skips;
  r.idle_polls = psx_irq_idle_service_count() - idle_polls;
  r.tty = g_tty;
  r.insns = psx_interp_insn_count() - insns;
  r.cycles = psx_sched_now();
  r.quiet = psx_sched_cache_stats().quiet_syncs;
  r.istat = psx_irq_stat();
  r.ram.assign(psx_mem_ram(), psx_mem_ram() + 0x200000);
  r.vram.assign(psx_gpu_vram(), psx_gpu_vram() + 1024 * 512);
  r.cd_trace.resize(kCdromTraceCapacity);
  r.cd_trace_total = psx_cdrom_trace_ring(r.cd_trace.data());
  set_path(path, true);
  return r;
}

void expect_same(const char* name, const RunEnd& off, const RunEnd& on) {
  EXPECT_EQ(on.tty, off.tty) << name;
  EXPECT_EQ(on.insns, off.insns) << name;
  EXPECT_EQ(on.cycles, off.cycles) << name;
  EXPECT_EQ(on.istat, off.istat) << name;
  EXPECT_EQ(on.regs, off.regs) << name << ": CPU registers";
  EXPECT_EQ(on.idle_polls, off.idle_polls) << name << ": interrupt polls that found nothing to do";
  EXPECT_EQ(on.mmio_accesses, off.mmio_accesses) << name << ": I/O accesses";
  EXPECT_TRUE(on.ram == off.ram) << name << ": RAM";
  EXPECT_TRUE(on.vram == off.vram) << name << ": VRAM";
  EXPECT_EQ(on.cd_trace_total, off.cd_trace_total) << name << ": CD-ROM trace entries";
  EXPECT_EQ(std::memcmp(on.cd_trace.data(), off.cd_trace.data(), on.cd_trace.size() * sizeof(CdromTraceEntry)), 0)
      << name << ": CD-ROM trace";
}

std::vector<Program> all_programs() {
  std::vector<Program> programs(std::begin(kTablePrograms), std::end(kTablePrograms));
  programs.push_back({"demo", TW_DEMO_CUE});
  programs.push_back({"idleloop", TW_IDLELOOP_CUE});
  programs.push_back({"cpuload", TW_CPULOAD_CUE});
  return programs;
}

uint64_t frames_of(const Program& p) { return std::strcmp(p.name, "demo") == 0 ? 150 : 110; }

// Every program with the path off and on: the ends must be the same; check
// sees each pair for what the path itself must show.
template <typename Check>
void each_program_off_and_on(Path path, Check check) {
  systest::TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  for (const Program& p : all_programs()) {
    const RunEnd off = run_machine(p.cue, frames_of(p), path, false);
    const RunEnd on = run_machine(p.cue, frames_of(p), path, true);
    EXPECT_NE(off.tty.size(), 0u) << p.name;
    expect_same(p.name, off, on);
    check(p, off, on);
  }
}

TEST(SpeedPaths, QuietSyncsLeaveEveryGuestProgramAsFullSyncs) {
  uint64_t quiet_total = 0;
  each_program_off_and_on(kQuietSync, [&](const Program& p, const RunEnd& off, const RunEnd& on) {
    EXPECT_EQ(off.quiet, 0u) << p.name;
    quiet_total += on.quiet;
  });
  // The programs poll status registers: the quiet path was taken.
  EXPECT_GT(quiet_total, 1000u);
}

TEST(SpeedPaths, IdleRoundsPastPollsAndTheCapLeaveEveryGuestProgramAsBefore) {
  each_program_off_and_on(kIdleRounds, [](const Program& p, const RunEnd& off, const RunEnd& on) {
    EXPECT_EQ(off.idle_skips, 0u) << p.name;
    if (std::strcmp(p.name, "idleloop") == 0) {
      // The branch to itself (the last 50 of 110 frames) passes polls and
      // the cap up to about each VBlank.
      EXPECT_GE(on.idle_skips, 30u) << p.name;
      EXPECT_GT(on.idle_polls, 1000u) << p.name;
    }
    if (std::strcmp(p.name, "demo") == 0) {
      // Its VBlank wait reads a counter the handler moves and gives up
      // after a count of rounds: two branches a round, the polls falling
      // at either.
      EXPECT_GE(on.idle_skips, 150u) << p.name;
      EXPECT_GT(on.idle_polls, 3000u) << p.name;
    }
  });
}

TEST(SpeedPaths, ByteStoresInTheFastStateLeaveEveryGuestProgramAsBefore) {
  each_program_off_and_on(kByteStores, [](const Program&, const RunEnd&, const RunEnd&) {});
}

TEST(SpeedPaths, DecodedBlocksLeaveEveryGuestProgramAsWordByWord) {
  each_program_off_and_on(kBlocks, [](const Program& p, const RunEnd& off, const RunEnd& on) {
    EXPECT_EQ(off.blocks_built, 0u) << p.name;
    EXPECT_GT(on.blocks_built, 0u) << p.name;
  });
}

// Nothing armed: every program ends as with every word through the general
// executor, its instruction count included (the count each word sees, as an
// interrupt service after a COP0 write takes it, is the same on both paths).
TEST(SpeedPaths, TheFastPathLeavesEveryGuestProgramAsTheGeneralExecutor) {
  each_program_off_and_on(kFastPath, [](const Program& p, const RunEnd& off, const RunEnd& on) {
    EXPECT_EQ(off.blocks_built, 0u) << p.name;
  });
}

uint64_t g_site_calls = 0;
void count_site(PsxCpuContext*, uint32_t) { g_site_calls++; }

// Clamp sites (that never lower their register) and mod site hooks at every
// 16th word the demo runs outside the kernel's first 64 KiB: the demo ends
// as with the fast path off, the hooks run as often, and the words without
// one stay on the fast path (blocks decoded, loop rounds passed).
TEST(SpeedPaths, SiteHooksLeaveTheDemoAsWithTheFastPathOff) {
  systest::TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const uint64_t frames = 150;
  run_machine(TW_DEMO_CUE, frames, kFastPath, true);
  const uint32_t* bits = psx_interp_exec_word_bits();
  ASSERT_NE(bits, nullptr);
  std::vector<tw_test::ModSite> sites;
  std::vector<PsxDrawDistSite> clamps;
  uint32_t seen = 0;
  for (uint32_t a = 0x10000; a < 0x200000 && clamps.size() < PSX_DRAWDIST_MAX_SITES; a += 4) {
    if (!(bits[a >> 7] & (1u << ((a >> 2) & 31))) || seen++ % 16 != 0) continue;
    uint32_t w;
    std::memcpy(&w, psx_mem_ram() + a, 4);
    sites.push_back({a, w});
    clamps.push_back({a, w, 2, 0x7FFFFFFF});
  }
  ASSERT_GT(sites.size(), 20u);
  ASSERT_TRUE(tw_test::arm_mod_site_hooks(sites, count_site));
  psx_interp_drawdist_set_sites(clamps.data(), (int32_t)clamps.size());
  psx_interp_drawdist_enable(1);
  g_site_calls = 0;
  const RunEnd off = run_machine(TW_DEMO_CUE, frames, kFastPath, false);
  const uint64_t off_calls = g_site_calls;
  g_site_calls = 0;
  const RunEnd on = run_machine(TW_DEMO_CUE, frames, kFastPath, true);
  const uint64_t on_calls = g_site_calls;
  psx_interp_drawdist_set_sites(nullptr, 0);
  psx_interp_drawdist_enable(0);
  tw_test::disarm_mods();
  expect_same("demo with site hooks", off, on);
  EXPECT_GT(off_calls, 1000u);
  EXPECT_EQ(on_calls, off_calls) << "the hooks ran as often";
  EXPECT_EQ(off.blocks_built, 0u);
  EXPECT_GT(on.blocks_built, 0u);
  EXPECT_EQ(off.skipped_insns, 0u);
  EXPECT_GT(on.skipped_insns, 0u);
}

// The words the demo ran (outside the kernel's first 64 KiB), every `step`th
// of those whose opcode `keep` accepts.
std::vector<uint32_t> demo_words(uint32_t step, bool (*keep)(uint32_t w), size_t cap) {
  const uint32_t* bits = psx_interp_exec_word_bits();
  std::vector<uint32_t> out;
  if (!bits) return out;
  uint32_t seen = 0;
  for (uint32_t a = 0x10000; a < 0x200000 && out.size() < cap; a += 4) {
    if (!(bits[a >> 7] & (1u << ((a >> 2) & 31)))) continue;
    uint32_t w;
    std::memcpy(&w, psx_mem_ram() + a, 4);
    if (keep(w) && seen++ % step == 0) out.push_back(0x80000000u | a);
  }
  return out;
}

// The precise records of r0 .. r31, HI and LO.
std::vector<PgxpValue> pgxp_registers() {
  std::vector<PgxpValue> out;
  for (uint32_t i = 0; i < 34; i++) out.push_back(*pgxp_reg_record(i));
  return out;
}

struct WsLists {
  std::vector<uint32_t> slti, range, clip, bltz, bgez, backdrop;
};
void list_ws_sites(const WsLists& l) {
  auto n = [](const std::vector<uint32_t>& v) { return (int32_t)v.size(); };
  ws_set_bias_slti_range_sites(nullptr, 0, l.slti.data(), n(l.slti), l.range.data(), n(l.range));
  ws_set_clip_edge_x_load_sites(l.clip.data(), n(l.clip), 320);
  ws_set_branch_sites(l.bltz.data(), n(l.bltz), l.bgez.data(), n(l.bgez), nullptr, 0);
  ws_set_backdrop_x_sites(l.backdrop.data(), n(l.backdrop));
}

// Widescreen sites at 16:9 (so they act) on words the demo runs (compares,
// halfword and word loads, sign branches and halfword stores), precise
// geometry tracking, and both: the demo ends as with the fast path off, with
// the same precise records of the registers, and the words without a site
// stay on it (blocks decoded, loop rounds passed).
TEST(SpeedPaths, WidescreenSitesAndPreciseGeometryLeaveTheDemoAsWithTheFastPathOff) {
  systest::TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const uint64_t frames = 150;
  run_machine(TW_DEMO_CUE, frames, kFastPath, true);
  WsLists l;
  l.slti = demo_words(2, [](uint32_t w) { return (w >> 26) == 0x0A; }, 64);
  l.range = demo_words(2, [](uint32_t w) { return (w >> 26) == 0x0B; }, 64);
  l.clip = demo_words(3, [](uint32_t w) { return (w >> 26) == 0x21 || (w >> 26) == 0x23 || (w >> 26) == 0x25; }, 200);
  l.bltz = demo_words(2, [](uint32_t w) { return (w & 0xFC1F0000u) == 0x04000000u; }, 64);
  l.bgez = demo_words(2, [](uint32_t w) { return (w & 0xFC1F0000u) == 0x04010000u; }, 64);
  l.backdrop = demo_words(4, [](uint32_t w) { return (w >> 26) == 0x29; }, 16);
  ASSERT_GT(l.clip.size(), 20u) << "loads listed";
  ASSERT_GT(l.slti.size() + l.range.size(), 2u);
  struct Case {
    const char* name;
    bool sites, pgxp;
  };
  for (const Case& c : {Case{"widescreen sites", true, false}, Case{"precise geometry", false, true},
                        Case{"widescreen sites and precise geometry", true, true}}) {
    SCOPED_TRACE(c.name);
    if (c.sites) {
      ws_set_full_2d(1);
      ws_set_mode(16, 9, 0, 0, 1);
      list_ws_sites(l);
      ASSERT_NE(ws_interp_sites_installed, 0);
      ASSERT_GT(ws_cull_margin(), 0);
    }
    pgxp_set_memory_tracking(c.pgxp ? 1 : 0);
    const RunEnd off = run_machine(TW_DEMO_CUE, frames, kFastPath, false);
    const std::vector<PgxpValue> off_records = pgxp_registers();
    const RunEnd on = run_machine(TW_DEMO_CUE, frames, kFastPath, true);
    const std::vector<PgxpValue> on_records = pgxp_registers();
    EXPECT_EQ(pgxp_tracking_active() != 0, c.pgxp);
    pgxp_set_memory_tracking(0);
    list_ws_sites({});
    EXPECT_EQ(ws_interp_sites_installed, 0) << "empty tables arm nothing";
    ws_set_mode(4, 3, 0, 0, 0);
    ws_set_full_2d(0);
    expect_same(c.name, off, on);
    EXPECT_EQ(std::memcmp(on_records.data(), off_records.data(), on_records.size() * sizeof(PgxpValue)), 0)
        << "precise records of the registers";
    EXPECT_EQ(off.blocks_built, 0u);
    EXPECT_GT(on.blocks_built, 0u);
    EXPECT_EQ(off.skipped_insns, 0u);
    EXPECT_GT(on.skipped_insns, 1000000u);
  }
}

TEST(SpeedPaths, PassedIoPollsLeaveEveryGuestProgramAsBefore) {
  each_program_off_and_on(kIoPolls, [](const Program& p, const RunEnd& off, const RunEnd& on) {
    if (std::strcmp(p.name, "iopoll") == 0) {
      // Its I_STAT, GPUSTAT and CD-ROM status waits are passed for most of
      // their rounds.
      EXPECT_GT(on.skipped_insns, off.skipped_insns + 1000000u) << p.name;
    }
  });
}

}  // namespace

TEST(SpeedPaths, HeldListWalksInStepsLeaveEveryGuestProgramAsWordByWord) {
  each_program_off_and_on(kHeldWalks, [](const Program& p, const RunEnd& off, const RunEnd& on) {
    EXPECT_EQ(on.hold_words, off.hold_words) << p.name;
    EXPECT_GE(off.hold_passes, off.hold_words) << p.name << ": a pass a word";
    if (std::strcmp(p.name, "demo") == 0) {
      // Its ordering-table lists go out in a few passes each.
      EXPECT_GT(off.hold_words, 10000u) << p.name;
      EXPECT_LT(on.hold_passes * 10, on.hold_words) << p.name;
    }
  });
}

