// A front end can always end a run: psx_cpu_request_stop, called from a host
// callback (the frame callback or the scheduler's periodic callback), ends
// psx_cpu_run even while interpreted guest code runs without end inside a
// nested exception dispatch (a system call's handler, or an interrupt
// handler inside its exception frame, or a guest thread on its own host
// fiber). The stop leaves no frame open: a later run starts from a clean
// state. While the guest stays inside an interrupt handler no VBlank fires
// (it waits for the frame to close), so the frame callback does not run
// there: those shapes are bounded by guest time through the periodic
// callback, as a front end has to bound them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "app/machine.h"
#include "bus/bus.h"
#include "core/cpu_run.h"
#include "core/interp.h"
#include "core/irq.h"
#include "core/sched.h"
#include "gpu/gpu.h"
#include "interp_harness.h"

namespace {

using namespace mips;

constexpr uint32_t kMain = 0x80010000u;
constexpr uint32_t kHandler = 0x80002000u;
constexpr uint32_t kCounter = 0x80003000u;  // the looping code counts its rounds here
constexpr uint32_t kIMask = 0x1F801074u;

// How the endless code is reached.
enum class Shape {
  SyscallHandlerLoops,      // the system call's handler itself never returns
  SyscallReturnsIntoLoop,   // the handler returns (RFE) into code that loops
  InterruptHandlerLoops,    // the VBlank interrupt's handler never returns
  SyscallInsideInterrupt,   // an interrupt handler makes a system call whose handler loops
  GuestThreadLoops,         // ChangeThread to a guest thread (its own host fiber) that loops
};

enum class StopFrom { FrameCallback, Periodic };

struct Case {
  const char* name;
  Shape shape;
  StopFrom from;
};

int g_frames = 0;
int g_stop_at = 0;
bool g_periodic_stop = false;
constexpr uint64_t kPeriodicStop = 120;  // periods of 16384 cycles: over three frames
uint64_t g_periodic_calls = 0;

void request_stop_after_frames() {
  ++g_frames;
  if (g_frames == g_stop_at) psx_cpu_request_stop();
  // A stop that was not honoured would leave the test running forever.
  if (g_frames > g_stop_at + 200) {
    std::fprintf(stderr, "stop request ignored: the run went on for 200 more frames\n");
    std::abort();
  }
}

void request_stop_periodic(uint64_t, uint32_t) {
  ++g_periodic_calls;
  if (g_periodic_stop && g_periodic_calls == kPeriodicStop) psx_cpu_request_stop();
  if (g_periodic_calls > 40000) {
    std::fprintf(stderr, "stop request ignored: the run went on\n");
    std::abort();
  }
}

class StopRequest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // A blank BIOS image of the right size in a private temporary file.
    char path[] = "/tmp/tw-stop-bios-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    bios_ = path;
    const std::string blank(512 * 1024, '\0');
    ASSERT_EQ(write(fd, blank.data(), blank.size()), (ssize_t)blank.size());
    close(fd);
    char error[256] = {};
    ASSERT_TRUE(machine_.power_on(bios_.c_str(), nullptr, error, sizeof error)) << error;
    g_frames = 0;
    g_stop_at = 0;
    g_periodic_stop = false;
    g_periodic_calls = 0;
  }
  void TearDown() override {
    if (!bios_.empty()) unlink(bios_.c_str());
    machine_.set_frame_hook(nullptr);
    psx_sched_set_periodic(0, nullptr);
  }

  void put(uint32_t addr, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
      psx_bus_host_write32(addr, w);
      addr += 4;
    }
  }
  uint32_t peek(uint32_t addr) {
    uint32_t w = 0;
    psx_mem_peek32(addr, &w);
    return w;
  }

  // The general exception vector in the kernel's LUI/ADDIU/JR form, which
  // the interrupt service also reads to find the handler.
  void vector_to(uint32_t handler) {
    put(0x80000080u, {lui(k0, (uint16_t)(handler >> 16)), addiu(k0, k0, (int16_t)(handler & 0xFFFF)), jr(k0), nop});
  }

  // Code at addr that counts its rounds at kCounter and never ends.
  void endless_loop(uint32_t addr) {
    put(addr, {lui(t7, 0x8000),
               lw(t6, 0x3000, t7),  // loop:
               nop,
               addiu(t6, t6, 1),
               sw(t6, 0x3000, t7),
               j(addr + 4),
               nop});
  }

  void build(Shape shape) {
    PsxCpuContext& c = machine_.context();
    vector_to(kHandler);
    c.cop0[PSX_COP0_SR] = 0;  // RAM vectors, interrupts off
    c.gpr[a0] = 0x10;         // a system call the kernel does not handle itself
    switch (shape) {
      case Shape::SyscallHandlerLoops:
        put(kMain, {syscall_(), nop, jr(zero), nop});
        endless_loop(kHandler);
        break;
      case Shape::SyscallReturnsIntoLoop:
        // The handler resumes after the SYSCALL, where the loop starts.
        put(kHandler, {mfc0(k0, 14), nop, addiu(k0, k0, 4), jr(k0), rfe});
        put(kMain, {syscall_()});
        endless_loop(kMain + 4);
        break;
      case Shape::InterruptHandlerLoops:
        put(kMain, {j(kMain + 8), nop, j(kMain + 8), nop});
        endless_loop(kHandler);
        psx_bus_write32(kIMask, 1);           // VBlank
        c.cop0[PSX_COP0_SR] = 0x401;          // IEc, IM2
        break;
      case Shape::SyscallInsideInterrupt:
        // The interrupt handler raises a system call; the general vector
        // then tells the two apart by Cause.ExcCode.
        put(kMain, {j(kMain + 8), nop, j(kMain + 8), nop});
        put(kHandler, {mfc0(k0, 13), nop, andi(k0, k0, 0x7C), addiu(k1, zero, 0x20),
                       beq(k0, k1, 4), nop,  // system call: to the loop
                       syscall_(), nop, nop});
        endless_loop(kHandler + 0x24);
        psx_bus_write32(kIMask, 1);
        c.cop0[PSX_COP0_SR] = 0x401;
        break;
      case Shape::GuestThreadLoops: {
        // The kernel's thread table: two control blocks of 192 bytes, the
        // first current and the second ready to run the loop.
        constexpr uint32_t kTcbs = 0x80004000u, kCell = 0x80004400u, kTcb1 = kTcbs + 192;
        put(0x80000108u, {kCell});
        put(0x80000110u, {kTcbs, 2 * 192});
        put(kCell, {kTcbs});
        put(kTcbs, {0x4000});
        put(kTcbs + 136, {kMain});  // the run starts from the current thread's block
        put(kTcb1, {0x4000});
        put(kTcb1 + 136, {kHandler});  // resume pc
        put(kMain, {addiu(a0, zero, 3), lui(a1, 0x8000), ori(a1, a1, kTcb1 & 0xFFFF), syscall_(), nop,
                    jr(zero), nop});
        endless_loop(kHandler);
        break;
      }
    }
    c.pc = kMain;
  }

  std::string bios_;
  Machine machine_;
};

TEST_P(StopRequest, EndsTheRunAndLeavesNoFrameOpen) {
  const Case& k = GetParam();
  build(k.shape);
  if (k.from == StopFrom::FrameCallback) {
    g_stop_at = 4;
    machine_.set_frame_hook(request_stop_after_frames);
  } else {
    g_periodic_stop = true;
    psx_sched_set_periodic(16384, request_stop_periodic);
  }
  machine_.run();

  // The run ended by the stop, with the guest inside the endless code.
  EXPECT_TRUE(psx_cpu_stop_requested());
  EXPECT_EQ(psx_cpu_escape_reason, (uint32_t)PSX_ESCAPE_STOP);
  EXPECT_EQ(psx_cpu_run_active, 0);
  EXPECT_EQ(psx_cpu_context(), nullptr) << "a context named after its run";
  EXPECT_GT(peek(kCounter), 1000u) << "the endless code did not run";
  if (k.from == StopFrom::FrameCallback)
    EXPECT_EQ(g_frames, g_stop_at);
  else
    EXPECT_EQ(g_periodic_calls, kPeriodicStop);

  // Every host frame of the run is gone.
  EXPECT_EQ(psx_exc_in_handler(), 0);
  EXPECT_EQ(psx_exc_handler_depth(), 0);
  EXPECT_EQ(psx_bios_dispatch_depth, 0);
  EXPECT_EQ(psx_dispatch_escape, 0);
  EXPECT_EQ(psx_sched_in_events, 0);
  EXPECT_EQ(psx_sched_nest_depth, 0);

  // A new run from a clean start runs to its end: code that returns at once.
  machine_.set_frame_hook(nullptr);
  psx_sched_set_periodic(0, nullptr);
  psx_cpu_clear_stop_request();
  psx_gpu_frame_callback_reset();
  PsxCpuContext& c = machine_.context();
  c.cop0[PSX_COP0_SR] = 0;
  psx_bus_write32(kIMask, 0);
  put(0x80000108u, {0});  // no current guest thread to resume
  put(0x80020000u, {addiu(v0, zero, 0x55), jr(zero), nop});
  c.pc = 0x80020000u;
  machine_.run();
  EXPECT_EQ(psx_cpu_escape_reason, (uint32_t)PSX_ESCAPE_DONE);
  EXPECT_EQ(psx_cpu_context(), nullptr);
  EXPECT_FALSE(psx_cpu_stop_requested());
  EXPECT_EQ(c.gpr[v0], 0x55u);
  EXPECT_EQ(psx_exc_in_handler(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    NestedDispatch, StopRequest,
    ::testing::Values(Case{"SyscallHandlerLoops", Shape::SyscallHandlerLoops, StopFrom::FrameCallback},
                      Case{"SyscallReturnsIntoLoop", Shape::SyscallReturnsIntoLoop, StopFrom::FrameCallback},
                      Case{"SyscallReturnsIntoLoopPeriodic", Shape::SyscallReturnsIntoLoop, StopFrom::Periodic},
                      Case{"InterruptHandlerLoops", Shape::InterruptHandlerLoops, StopFrom::Periodic},
                      Case{"SyscallInsideInterrupt", Shape::SyscallInsideInterrupt, StopFrom::Periodic},
                      Case{"GuestThreadLoops", Shape::GuestThreadLoops, StopFrom::FrameCallback},
                      Case{"GuestThreadLoopsPeriodic", Shape::GuestThreadLoops, StopFrom::Periodic}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
