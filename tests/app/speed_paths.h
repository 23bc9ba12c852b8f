// The harness of the speed-path tests: every guest program booted by the
// boot ROM runs in this process with one speed path off and then on, and the
// two ends are compared -- the TTY, instructions executed, cycle count, RAM,
// VRAM, I_STAT, CPU registers and CD-ROM register trace. The cases are
// split over a few test executables by the paths they cover, so that each
// executable run whole stays short.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/machine.h"
#include "bus/bus.h"
#include "bus/dma_diag.h"
#include "bus/dma_list.h"
#include "bus/pad.h"
#include "cdrom/cdrom_diag.h"
#include "core/cpu_run.h"
#include "core/interp.h"
#include "core/interp_blocks.h"
#include "core/interp_loops.h"
#include "core/irq.h"
#include "core/sched.h"
#include "gpu/gpu.h"
#include "system_test_support.h"

namespace speed_paths {

// The table entries come from guest_programs.inc and the rest from all_programs. An entry with
// only a name and a cue leaves pad1 false, so run_machine makes no connect call for it.
struct Program {
  const char* name;
  const char* cue;
  bool pad1 = false;  // a digital pad in port 1 (port 2 empty), no button held
};
inline const Program kTablePrograms[] = {
#include "guest_programs.inc"
};

// The two hooks below are plain functions with no context argument, so the frame limit and the
// collected TTY text live here. run_machine sets both anew before each power_on.
inline uint64_t g_frames = 0;
inline std::string g_tty;

// Asks the CPU to stop once the frame count reaches the limit. The test is >= and not ==, so a
// count that has gone past the limit still ends the run.
inline void frame_hook() {
  if (machine_frame_count() >= g_frames) psx_cpu_request_stop();
}
inline void tty_line(const char* line) {
  g_tty += line;
  g_tty += '\n';
}

// What one run leaves behind, copied out because the next run uses the same machine. Some counters
// are the growth during the run; cycles, quiet and istat are the values read at its end.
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

enum Path { kQuietSync, kIdleRounds, kByteStores, kBlocks, kIoPolls, kHeldWalks, kFastPath, kChains };

// Each path is a process-wide switch, so it outlasts a run. Callers must turn a path back on after
// an off run, or every later comparison would run with it off.
inline void set_path(Path p, bool on) {
  switch (p) {
    case kQuietSync:
      psx_sched_lazy_sync_enabled = on ? 1 : 0;
      break;
    case kIdleRounds:
      psx_interp_loop_idle_enabled = on ? 1 : 0;
      break;
    case kByteStores:  // power_on names the machine's callback
      // Turning this path on changes nothing here. After an off run the pointer stays null until
      // the next power_on names the callback again.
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
    case kChains:
      psx_interp_chain_enabled = on ? 1 : 0;
      break;
  }
}

// Boots the cue on the one static machine, runs it for the given number of frames with the path on
// or off, and gathers the end state. The path is switched on again before either return.
inline RunEnd run_machine(const char* cue, uint64_t frames, Path path, bool on, bool pad1 = false) {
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
  // Set a second time because power_on names the byte-store callback, which would undo the off
  // setting made before it.
  set_path(path, on);
  if (pad1) psx_pad_set_connected(0, 1);
  // These counters run on for the whole process, so their values are noted after power_on and
  // subtracted after the run. Work done before this point does not count.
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
  // 35 values: the 32 general registers, then hi, lo and pc.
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
  // The vector gets the ring's full capacity before its data pointer is handed over. The total is
  // kept apart, so a difference in the number of entries shows up as well.
  r.cd_trace.resize(kCdromTraceCapacity);
  r.cd_trace_total = psx_cdrom_trace_ring(r.cd_trace.data());
  set_path(path, true);
  return r;
}

// The off run is the expected side. The counters that depend on the path itself (quiet,
// idle_skips, blocks_built, skipped_insns, hold_words, hold_passes) are left out here; the tests'
// own checks look at those.
inline void expect_same(const char* name, const RunEnd& off, const RunEnd& on) {
  EXPECT_EQ(on.tty, off.tty) << name;
  EXPECT_EQ(on.insns, off.insns) << name;
  EXPECT_EQ(on.cycles, off.cycles) << name;
  EXPECT_EQ(on.istat, off.istat) << name;
  EXPECT_EQ(on.regs, off.regs) << name << ": CPU registers";
  EXPECT_EQ(on.idle_polls, off.idle_polls) << name << ": interrupt polls that found nothing to do";
  EXPECT_EQ(on.mmio_accesses, off.mmio_accesses) << name << ": I/O accesses";
  // Compared as a bool so that a failure prints one line and not 2 MiB of bytes.
  EXPECT_TRUE(on.ram == off.ram) << name << ": RAM";
  EXPECT_TRUE(on.vram == off.vram) << name << ": VRAM";
  EXPECT_EQ(on.cd_trace_total, off.cd_trace_total) << name << ": CD-ROM trace entries";
  EXPECT_EQ(std::memcmp(on.cd_trace.data(), off.cd_trace.data(), on.cd_trace.size() * sizeof(CdromTraceEntry)), 0)
      << name << ": CD-ROM trace";
}

inline std::vector<Program> all_programs() {
  std::vector<Program> programs(std::begin(kTablePrograms), std::end(kTablePrograms));
  programs.push_back({"demo", TW_DEMO_CUE});
  programs.push_back({"idleloop", TW_IDLELOOP_CUE});
  programs.push_back({"cpuload", TW_CPULOAD_CUE});
  programs.push_back({"padpoll", TW_PADPOLL_CUE, true});
  programs.push_back({"gpupoll", TW_GPUPOLL_CUE});
  programs.push_back({"rcntpoll", TW_RCNTPOLL_CUE});
  programs.push_back({"spupoll", TW_SPUPOLL_CUE});
  return programs;
}

// Checks in the tests count on these lengths: rcntpoll, for example, must show more than 110 x
// 3000 = 330000 quiet syncs.
inline uint64_t frames_of(const Program& p) { return std::strcmp(p.name, "demo") == 0 ? 150 : 110; }

// Every program with the path off and on: the ends must be the same; check
// sees each pair for what the path itself must show.
template <typename Check>
void each_program_off_and_on(Path path, Check check) {
  // ASSERT_EQ returns from this function only, not from the test that called it, and needs the
  // function to return void.
  systest::TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  for (const Program& p : all_programs()) {
    const RunEnd off = run_machine(p.cue, frames_of(p), path, false, p.pad1);
    const RunEnd on = run_machine(p.cue, frames_of(p), path, true, p.pad1);
    // Two runs that printed nothing would compare equal, so the off run must have written some TTY
    // text.
    EXPECT_NE(off.tty.size(), 0u) << p.name;
    expect_same(p.name, off, on);
    check(p, off, on);
  }
}

}  // namespace speed_paths
