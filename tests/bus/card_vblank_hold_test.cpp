// A VBlank that comes due during a memory-card transaction waits until the
// card has been quiet for ten frame periods or the transaction closes. While
// it waits, the scheduler must still move time in large steps: the held
// VBlank answers the distance to the end of the quiet time, not "due now",
// and closing the transaction re-arms the deadline so the VBlank fires at
// the next charge.
#include <filesystem>
#include <string>

#include "core/irq.h"
#include "core/sched.h"
#include "sio_fixture.h"

namespace {

using namespace sio_test;
namespace fs = std::filesystem;

uint64_t g_walks = 0;  // event runs seen by the counting slot

uint32_t counting_query(uint32_t) { return PSX_SCHED_NO_EVENT; }
void counting_advance(uint32_t) { g_walks++; }

class CardVBlankHold : public SioTest {
 protected:
  void SetUp() override {
    SioTest::SetUp();
    char tmpl[] = "/tmp/tw_cardhold_XXXXXX";
    dir_ = mkdtemp(tmpl);
    PsxMemcardOptions o{};
    o.enabled[0] = 1;
    psx_memcard_open(dir_.c_str(), &o);
    psx_sched_reset();
    psx_irq_vblank_reset();
    psx_irq_vblank_register();
    psx_sched_register_device(PSX_SCHED_SLOT_SAMPLE_TICK, counting_query, counting_advance);
    psx_sched_add_cycles(1);
    period_ = psx_irq_vblank_frame_period();
  }
  void TearDown() override {
    psx_sio_write_reg(kCtrl, 0);
    psx_irq_vblank_register();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Opens a read command on card 0 and leaves it in the middle.
  void open_transaction() {
    psx_sio_write_reg(kCtrl, 0x1003);
    for (uint8_t b : {0x81, 0x52, 0x00}) xfer(b);
    ASSERT_EQ(psx_sio_card_active(), 1);
    // The bytes went past the scheduler: note them as the event run that
    // completes a byte does.
    psx_irq_vblank_pace();
  }

  // Charges n cycles in batches of step; returns the cycle at which the
  // VBlank was raised, or 0.
  uint64_t charge(uint64_t n, uint32_t step) {
    const uint64_t before = psx_irq_vblank_raise_count();
    for (uint64_t done = 0; done < n; done += step) {
      psx_sched_add_cycles(step);
      if (psx_irq_vblank_raise_count() != before) return psx_sched_now();
    }
    return 0;
  }

  std::string dir_;
  uint32_t period_ = 0;
};

TEST_F(CardVBlankHold, HeldVBlankFiresAtTheNextChargeAfterTheDeselect) {
  psx_irq_vblank_accum_set(period_ - 20000);
  psx_sched_sync();  // the deadline follows the VBlank moved nearer, as a state load's resync does
  open_transaction();
  EXPECT_EQ(charge(30000, 100), 0u) << "the card transaction holds the VBlank";
  ASSERT_EQ(psx_irq_vblank_cycles_left(), 0u);
  // Nothing can end the hold before the quiet time but the deselect.
  EXPECT_GT(psx_sched_next_event_distance(0xFFFFFFFFu), 9u * period_);
  // The idle skip still sees the VBlank as due.
  EXPECT_EQ(psx_sched_next_event_distance(1u), 0u);

  g_walks = 0;
  EXPECT_EQ(charge(400000, 100), 0u);
  // The scheduler's deadline cap still bounds a step; one event run per
  // batch would be 4000 runs.
  EXPECT_LT(g_walks, 4000u / 10) << "one event run per batch while the VBlank is held";

  psx_sio_write_reg(kCtrl, 0);  // the transaction closes
  EXPECT_EQ(psx_sio_card_active(), 0);
  const uint64_t at = psx_sched_now();
  EXPECT_EQ(charge(1, 1), at + 1);
}

TEST_F(CardVBlankHold, QuietCardReleasesTheVBlankAfterTenPeriods) {
  psx_irq_vblank_accum_set(period_ - 20000);
  open_transaction();
  const uint64_t last_traffic = psx_sched_now();
  g_walks = 0;
  const uint64_t fired = charge(11ull * period_, 1000);
  ASSERT_NE(fired, 0u) << "a card silent for ten periods no longer holds the VBlank";
  EXPECT_GE(fired, last_traffic + 10ull * period_);
  EXPECT_LE(fired, last_traffic + 10ull * period_ + 2000);
  EXPECT_LT(g_walks, 11ull * period_ / 1000 / 10);
}

}  // namespace
