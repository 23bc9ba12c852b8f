// The runtime's kernel-call hooks against the boot ROM's kernel: with HLE
// event calls on (the DeliverEvent anchor being the return point of the
// kernel's callback routine), the services program's event calls are
// carried out natively on the kernel's own event control blocks and still
// pass; the call ring names the calling thread from the kernel's process
// control block, the main thread's and the second thread's TCB alike.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

#include "../support/debug_client.h"
#include "app/debug/debug_commands.h"
#include "app/launch/diag_rings_wiring.h"
#include "app/machine.h"
#include "bus/bus.h"
#include "core/bios_backend.h"
#include "core/bios_hooks.h"
#include "core/cpu_run.h"
#include "diag/debug_server_internal.h"
#include "diag/debug_tables.h"
#include "diag/diag_links.h"
#include "diag/trace_rings.h"
#include "system_test_support.h"

namespace {

// Return point of the routine through which the boot ROM's DeliverEvent
// calls an event's function (written to low RAM at kernel set-up).
constexpr uint32_t kDeliverEventAnchor = 0x80000510u;

std::string g_tty;
bool g_done = false;
size_t g_tty_from = 0;  // the TTY record's length when this run began (it outlives a power-on)

// With the call hook installed the kernel's character output goes straight
// to the bus's TTY record (not through the debug port), so the run watches
// that record.
void frame_hook() {
  static char text[1 << 16];
  const size_t len = psx_bus_tty_dump(text, sizeof text, nullptr);
  g_tty.assign(text, len < sizeof text ? len : sizeof text);
  g_done = g_tty.find("guest done", g_tty_from) != std::string::npos;
  if (g_done || machine_frame_count() >= 3000) psx_cpu_request_stop();
}

// A run watches the TTY output from here on.
void start_run() {
  static char text[1 << 16];
  g_tty_from = std::min(psx_bus_tty_dump(text, sizeof text, nullptr), sizeof text);
  g_done = false;
}

// The machine the kernel services program runs on, its TTY watched by the
// frame hook.
Machine& kservices_machine() {
  static Machine machine;
  machine.set_tty_listener(nullptr);
  machine.set_frame_hook(frame_hook);
  return machine;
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
  Machine& machine = kservices_machine();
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

  start_run();
  machine.run();
  ASSERT_TRUE(g_done) << g_tty;
  EXPECT_NE(g_tty.find(" ok, 0 bad", g_tty_from), std::string::npos) << g_tty;
  EXPECT_EQ(g_tty.find("FAIL", g_tty_from), std::string::npos) << g_tty;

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

// The program's DeliverEvent calls (through the B0h vector, the kernel's
// own code running them) reach the event-control-block walk ring of the
// debug server's trace rings: an entry and an exit record for each, with
// the class and spec the program delivered.
TEST_F(KernelHle, DeliverEventCallsFillTheEvcbWalkRing) {
  systest::TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  Machine& machine = kservices_machine();
  char error[512] = "";
  ASSERT_TRUE(machine.power_on(TW_BOOTROM, TW_KSERVICES_CUE, error, sizeof error)) << error;
  // As every launch configures it: the calls stay the kernel's, and the
  // call vectors reach the dispatcher.
  psx_bios_hle_configure(0, 0);
  app_debug_register_commands();
  launch_install_diag_ring_links();
  debug_tables_reset();
  debug_arm_after_threads();
  start_run();
  machine.run();
  debug_rings_set_armed(0);
  ASSERT_TRUE(g_done) << g_tty;
  const nlohmann::json r = tw_test::ask(R"({"cmd":"evcb_walk_dump","count":4096})");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_GT(r["entry_count"].get<uint64_t>(), 0u);
  EXPECT_EQ(r["exit_count"], r["entry_count"]);
  EXPECT_EQ(r["shown"], r["snapshots"].size());
  bool program_event = false;
  for (const nlohmann::json& e : r["snapshots"])
    program_event |= e["kind"] == "entry" && e["addr"] == "0xF2000002" && e["value"] == "0x00000002";
  EXPECT_TRUE(program_event) << r.dump();
  debug_tables_reset();
  diag_set_ring_links(nullptr);
}

}  // namespace
