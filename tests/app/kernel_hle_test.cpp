// The runtime's kernel-call hooks against the boot ROM's kernel: with HLE
// event calls on (the DeliverEvent anchor being the return point of the
// kernel's callback routine), the services program's event calls are
// carried out natively on the kernel's own event control blocks and still
// pass; the call ring names the calling thread from the kernel's process
// control block, the main thread's and the second thread's TCB alike.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

#include "app/machine.h"
#include "bus/bus.h"
#include "core/bios_backend.h"
#include "core/bios_hooks.h"
#include "core/cpu_run.h"
#include "system_test_support.h"

namespace {

// Return point of the routine through which the boot ROM's DeliverEvent
// calls an event's function (written to low RAM at kernel set-up).
constexpr uint32_t kDeliverEventAnchor = 0x80000510u;

std::string g_tty;
bool g_done = false;

// With the call hook installed the kernel's character output goes straight
// to the bus's TTY record (not through the debug port), so the run watches
// that record.
void frame_hook() {
  static char text[1 << 16];
  const size_t len = psx_bus_tty_dump(text, sizeof text, nullptr);
  g_tty.assign(text, len < sizeof text ? len : sizeof text);
  g_done = g_tty.find("guest done") != std::string::npos;
  if (g_done || machine_frame_count() >= 3000) psx_cpu_request_stop();
}

class KernelHle : public ::testing::Test {
 protected:
  void TearDown() override {
    psx_bios_backend_registry_reset();
    psx_bios_entry_hook = nullptr;
    psx_bios_stop_refresh();
  }
};

TEST_F(KernelHle, EventCallsRunNativelyOnTheKernelsBlocks) {
  systest::TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  static Machine machine;
  machine.set_tty_listener(nullptr);
  machine.set_frame_hook(frame_hook);
  char error[512] = "";
  ASSERT_TRUE(machine.power_on(TW_BOOTROM, TW_KSERVICES_CUE, error, sizeof error)) << error;

  static PsxBiosDescriptor desc;
  static PsxBiosBackend backend;
  desc = *psx_bios_builtin_backend()->descriptor;
  desc.deliver_event_ret = kDeliverEventAnchor;
  backend = *psx_bios_builtin_backend();
  backend.descriptor = &desc;
  psx_bios_backend_registry_reset();
  ASSERT_TRUE(psx_bios_backend_register(&backend));
  ASSERT_TRUE(psx_bios_backend_activate(&backend));
  psx_bios_hle_configure(1, 0);
  ASSERT_TRUE(psx_bios_hle_calls_enabled());

  machine.run();
  ASSERT_TRUE(g_done) << g_tty;
  EXPECT_NE(g_tty.find(" ok, 0 bad"), std::string::npos) << g_tty;
  EXPECT_EQ(g_tty.find("FAIL"), std::string::npos) << g_tty;

  PsxCpuContext& ctx = machine.context();
  const uint32_t tcbs = ctx.read32(0x80000110u);
  std::set<uint32_t> hle_fns, bios_fns, change_thread_tcbs;
  uint32_t opened = 0;
  const uint64_t n = psx_bios_hle_log_count();
  const uint64_t first = n > 16384 ? n - 16384 : 0;
  for (uint64_t seq = first; seq < n; ++seq) {
    PsxHleCallRecord r{};
    if (!psx_bios_hle_log_get(seq, &r) || r.vec != 0xB0) continue;
    (r.route == PSX_HLE_ROUTE_HLE ? hle_fns : bios_fns).insert(r.fn);
    if (r.fn == 0x08 && r.route == PSX_HLE_ROUTE_HLE && (r.v0 & 0xFFFF0000u) == 0xF1000000u) ++opened;
    if (r.fn == 0x10) change_thread_tcbs.insert(r.tcb);
  }
  // DeliverEvent, OpenEvent, CloseEvent, TestEvent, EnableEvent, DisableEvent
  // natively; WaitEvent and the thread calls in the kernel.
  for (uint32_t fn : {0x07u, 0x08u, 0x09u, 0x0Bu, 0x0Cu, 0x0Du})
    EXPECT_TRUE(hle_fns.count(fn)) << std::hex << fn;
  for (uint32_t fn : {0x0Au, 0x0Eu, 0x10u}) EXPECT_TRUE(bios_fns.count(fn)) << std::hex << fn;
  EXPECT_GE(opened, 16u);  // the program fills the whole table once
  EXPECT_TRUE(change_thread_tcbs.count(tcbs)) << "main thread";
  EXPECT_EQ(change_thread_tcbs.size(), 2u);
  for (uint32_t t : change_thread_tcbs) EXPECT_EQ((t - tcbs) % 192, 0u) << std::hex << t;
}

}  // namespace
