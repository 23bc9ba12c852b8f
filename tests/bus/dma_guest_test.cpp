// The devtest guest program (guest/devtest) run through the MIPS
// interpreter, the memory bus and the devices: root counters, DMA channels
// 0, 1, 2 and 6 and the MDEC driven by the guest's own stores and loads,
// with guest time moving as the interpreter charges cycles. Its verdict
// comes back through the kernel's character-output calls, served by a stub
// in low RAM.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "bus/bus.h"
#include "bus/dma.h"
#include "bus/mdec.h"
#include "bus/timers.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "psx_runtime.h"
#include "spu/spu.h"
#include "support/guest_harness.h"

namespace {

std::string exe_path() { return std::string(TW_BINARY_DIR) + "/guest/devtest/devtest.exe"; }

TEST(DevicesGuestProgram, CountersDmaAndMdecDrivenByGuestCode) {
  std::ifstream probe(exe_path());
  if (!probe) GTEST_SKIP() << "guest programs not built (TW_BUILD_GUEST off): " << exe_path();

  ASSERT_TRUE(tw_test::power_on_bus());
  renderer_use_table(nullptr, RENDERER_SOFTWARE);
  psx_gpu_init();
  psx_spu_init();
  psx_mdec_init();
  psx_timer_reset();
  psx_dma_reset();
  psx_irq_set_registers(0, 0);

  tw_test::GuestRun g;
  uint32_t entry = 0;
  ASSERT_TRUE(g.load(exe_path(), &entry)) << exe_path();
  g.install_tty_stub();
  g.run(entry, 20'000'000);

  TW_EXPECT_GUEST_PASSED(g.out);
  // The list's fill reached VRAM.
  EXPECT_EQ(psx_gpu_vram()[100 * 1024 + 15], 0x001F);
}

}  // namespace
