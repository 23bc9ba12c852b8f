// PSX_POLLHACK_VBLANK: a guest that spins on GPUSTAT without a VBlank
// interrupt sees the field bit change once per 1000 status reads, with
// IRQ 0 raised each time. Its own program: the switch is read once.
#include <cstdlib>

#include "gpu_test_support.h"

namespace {

TEST(PollHack, FiresEveryThousandStatusReads) {
  setenv("PSX_POLLHACK_VBLANK", "1", 1);
  renderer_use_table(nullptr, RENDERER_SOFTWARE);
  psx_gpu_init();
  irq_clear();
  uint32_t field = psx_gpu_read_status() >> 31;
  for (int i = 2; i <= 999; ++i) psx_gpu_read_status();
  EXPECT_EQ(irq_raised(), 0u);
  EXPECT_EQ(psx_gpu_read_status() >> 31, field ^ 1u);  // the 1000th read
  EXPECT_EQ(irq_raised(), 1u << 0);
  // A VBlank restarts the count.
  for (int i = 0; i < 500; ++i) psx_gpu_read_status();
  psx_gpu_vblank();
  irq_clear();
  for (int i = 0; i < 999; ++i) psx_gpu_read_status();
  EXPECT_EQ(irq_raised(), 0u);
}

}  // namespace
