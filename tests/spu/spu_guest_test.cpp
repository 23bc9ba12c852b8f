// The sputest guest program (guest/sputest) run through the MIPS
// interpreter, the memory bus, DMA channel 4 and the SPU, with guest time
// moving as the interpreter charges cycles. Its verdict comes back through
// the kernel's character-output calls, served by a stub in low RAM.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "bus/dma.h"
#include "bus/timers.h"
#include "psx_runtime.h"
#include "spu/spu.h"
#include "spu/spu_debug.h"
#include "support/guest_harness.h"

namespace {

std::string exe_path() { return std::string(TW_BINARY_DIR) + "/guest/sputest/sputest.exe"; }

TEST(SpuGuestProgram, TransfersVoicesAndIrqAsTheGuestSeesThem) {
  std::ifstream probe(exe_path());
  if (!probe) GTEST_SKIP() << "guest programs not built (TW_BUILD_GUEST off): " << exe_path();

  ASSERT_TRUE(tw_test::power_on_bus());
  psx_spu_init();
  psx_timer_reset();
  psx_dma_reset();
  psx_irq_set_registers(0, 0);

  tw_test::GuestRun g;
  uint32_t entry = 0;
  ASSERT_TRUE(g.load(exe_path(), &entry)) << exe_path();
  g.install_tty_stub();
  g.run(entry, 20'000'000);

  TW_EXPECT_GUEST_PASSED(g.out);

  // The host side saw the same story: both voices keyed on, voice 0 stopped
  // at its end block, and the DMA transfers were logged as audio events.
  std::vector<PsxSpuEvent> ev(256);
  ev.resize(psx_spu_events_tail(ev.data(), 256));
  int keyons = 0, end_stop0 = 0, irqs = 0;
  for (const PsxSpuEvent& e : ev) {
    keyons += e.kind == 1;
    end_stop0 += e.kind == 3 && e.voice == 0;
    irqs += e.kind == 5;
  }
  EXPECT_GE(keyons, 4);
  EXPECT_EQ(end_stop0, 1);
  EXPECT_EQ(irqs, 2);
  std::vector<AudioEvent> aev(4096);
  aev.resize(audio_events_tail(aev.data(), 4096));
  int dma_in = 0, dma_out = 0;
  for (const AudioEvent& e : aev) {
    dma_in += e.kind == 8;
    dma_out += e.kind == 11;
  }
  EXPECT_EQ(dma_in, 1);
  EXPECT_EQ(dma_out, 2);
}

}  // namespace
