// Loop skipping through the whole machine: the demo disc and the idle
// program booted by the boot ROM, once with the interpreter passing the
// repeating rounds of side-effect-free loops in one step and once running
// every round, end alike: the same instructions executed, cycle count, TTY,
// RAM and VRAM. The skipping run must actually have skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/machine.h"
#include "bus/bus.h"
#include "core/cpu_run.h"
#include "core/interp.h"
#include "core/sched.h"
#include "gpu/gpu.h"
#include "system_test_support.h"

namespace {

constexpr uint64_t kFrames = 110;
std::string g_tty;

void frame_hook() {
  if (machine_frame_count() >= kFrames) psx_cpu_request_stop();
}
void tty_line(const char* line) {
  g_tty += line;
  g_tty += '\n';
}

struct RunEnd {
  std::string tty;
  uint64_t insns = 0, cycles = 0, skipped = 0;
  std::vector<uint8_t> ram;
  std::vector<uint16_t> vram;
};

RunEnd run_machine(const char* cue, bool skip) {
  static Machine machine;
  machine.set_tty_listener(tty_line);
  machine.set_frame_hook(frame_hook);
  g_tty.clear();
  psx_interp_loop_skip_enabled = skip ? 1 : 0;
  RunEnd r;
  char error[512] = "";
  if (!machine.power_on(TW_BOOTROM, cue, error, sizeof error)) {
    ADD_FAILURE() << error;
    return r;
  }
  const uint64_t insns = psx_interp_insn_count();
  const uint64_t skipped = psx_interp_loop_stats().insns;
  machine.run();
  r.tty = g_tty;
  r.insns = psx_interp_insn_count() - insns;
  r.skipped = psx_interp_loop_stats().insns - skipped;
  r.cycles = psx_sched_now();
  r.ram.assign(psx_mem_ram(), psx_mem_ram() + 0x200000);
  r.vram.assign(psx_gpu_vram(), psx_gpu_vram() + 1024 * 512);
  psx_interp_loop_skip_enabled = 1;
  return r;
}

TEST(LoopSkip, MachineRunsEndAsWithEveryRoundRun) {
  systest::TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const struct {
    const char* name;
    const char* cue;
    const char* tty;  // a line the program prints once it waits
  } programs[] = {
      {"demo", TW_DEMO_CUE, "demo: frame 0"},
      {"idle program", TW_IDLELOOP_CUE, "branch to itself"},
  };
  for (const auto& p : programs) {
    const RunEnd every = run_machine(p.cue, false);
    const RunEnd skipping = run_machine(p.cue, true);
    EXPECT_NE(every.tty.find(p.tty), std::string::npos) << p.name << "\n" << every.tty;
    EXPECT_EQ(skipping.tty, every.tty) << p.name;
    EXPECT_EQ(skipping.insns, every.insns) << p.name;
    EXPECT_EQ(skipping.cycles, every.cycles) << p.name;
    EXPECT_TRUE(skipping.ram == every.ram) << p.name << ": RAM";
    EXPECT_TRUE(skipping.vram == every.vram) << p.name << ": VRAM";
    EXPECT_EQ(every.skipped, 0u) << p.name;
    // Most of the idle program's instructions are passed over.
    EXPECT_GT(skipping.skipped, p.cue == TW_IDLELOOP_CUE ? every.insns / 2 : 0u) << p.name;
  }
}

}  // namespace
