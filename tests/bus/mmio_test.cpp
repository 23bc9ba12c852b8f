// I/O window: interrupt registers of every width, byte-lane merging into
// word registers, device routing and the unmapped-access counters.
#include "bus/bus.h"
#include "core/bus_links.h"
#include "bus/dma.h"
#include "bus/mdec.h"
#include "bus/sio.h"
#include "bus/timers.h"
#include "core/sched.h"
#include "bus_fixture.h"
#include "cdrom/cdrom_diag.h"
#include "gpu/gpu.h"
#include "psx_runtime.h"
#include "spu/spu.h"

#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

using bus_test::BusTest;

namespace {

int g_cause_updates = 0;
void count_cause_update() { ++g_cause_updates; }

class MmioTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    g_cause_updates = 0;
    psx_bus_links.irq_update_cause = count_cause_update;
  }
};

// ---- I_STAT acknowledge ------------------------------------------------------------

struct AckCase {
  const char* name;
  int width;
  uint32_t address, value;
  uint32_t stat_before, stat_after;
  uint64_t vblank_acks;
};
class IstatAck : public MmioTest, public ::testing::WithParamInterface<AckCase> {};
TEST_P(IstatAck, ZeroBitsInWrittenLanesClearPendingBits) {
  const AckCase c = GetParam();
  psx_irq_set_registers(c.stat_before, 0);
  const uint64_t acks = psx_bus_counters().vblank_acks;
  if (c.width == 4)
    psx_bus_write32(c.address, c.value);
  else if (c.width == 2)
    psx_bus_write16(c.address, c.value);
  else
    psx_bus_write8(c.address, c.value);
  EXPECT_EQ(psx_irq_stat(), c.stat_after) << c.name;
  EXPECT_EQ(psx_bus_counters().vblank_acks - acks, c.vblank_acks) << c.name;
  EXPECT_EQ(g_cause_updates, 1) << c.name;
}
INSTANTIATE_TEST_SUITE_P(
    Widths, IstatAck,
    ::testing::Values(AckCase{"word clears bit 0", 4, 0x1F801070u, 0xFFFFFFFEu, 0x005u, 0x004u, 1},
                      AckCase{"all ones keeps all", 4, 0x1F801070u, 0xFFFFFFFFu, 0x7FFu, 0x7FFu, 0},
                      AckCase{"word zero clears all", 4, 0x1F801070u, 0, 0x7FFu, 0, 1},
                      AckCase{"byte 1 clears 8..10", 1, 0x1F801071u, 0, 0x7FFu, 0x0FFu, 0},
                      AckCase{"byte 0 clears 0..7", 1, 0x1F801070u, 0x01u, 0x7FFu, 0x701u, 0},
                      AckCase{"half at 0x72 touches nothing", 2, 0x1F801072u, 0, 0x7FFu, 0x7FFu, 0},
                      AckCase{"half at 0x70", 2, 0x1F801070u, 0xFBFEu, 0x7FFu, 0x3FEu, 1}));

TEST_F(MmioTest, IstatReadsInEveryWidth) {
  psx_irq_set_registers(0x5A5u, 0x0F0u);
  EXPECT_EQ(psx_bus_read32(0x1F801070u), 0x5A5u);
  EXPECT_EQ(psx_bus_read16(0x1F801070u), 0x5A5u);
  EXPECT_EQ(psx_bus_read8(0x1F801071u), 0x05u);
  EXPECT_EQ(psx_bus_read32(0x1F801074u), 0x0F0u);
  EXPECT_EQ(psx_bus_read16(0x1F801074u), 0x0F0u);
  EXPECT_EQ(psx_bus_read8(0x1F801074u), 0xF0u);
  EXPECT_EQ(psx_irq_line(), 1);
  psx_irq_set_registers(0x00Fu, 0x0F0u);
  EXPECT_EQ(psx_irq_line(), 0);
}

TEST_F(MmioTest, RaiseAccessorSetsOnlyInterruptBits) {
  psx_irq_stat_set_bits(0xFFFF0004u);
  EXPECT_EQ(psx_irq_stat(), 0x004u);
}

// ---- I_MASK ----------------------------------------------------------------------

struct MaskCase {
  const char* name;
  int width;
  uint32_t address, value;
  uint32_t mask_before, mask_after;
  uint8_t b7s, b7c;
};
class ImaskWrite : public MmioTest, public ::testing::WithParamInterface<MaskCase> {};
TEST_P(ImaskWrite, ReplacesWrittenLanesAndRecordsTheChange) {
  const MaskCase c = GetParam();
  psx_irq_set_registers(0, c.mask_before);
  uint32_t head0 = 0, total0 = 0;
  psx_mmio_imask_ring(&head0, &total0);
  const uint32_t s0 = psx_mmio_imask_sio_enable_count(), c0 = psx_mmio_imask_sio_disable_count();
  psx_current_func = 0x80012000u;
  psx_last_store_pc = 0x80012008u;
  if (c.width == 4)
    psx_bus_write32(c.address, c.value);
  else if (c.width == 2)
    psx_bus_write16(c.address, c.value);
  else
    psx_bus_write8(c.address, c.value);
  psx_current_func = psx_last_store_pc = 0;
  EXPECT_EQ(psx_irq_mask(), c.mask_after) << c.name;
  uint32_t head = 0, total = 0;
  const PsxImaskChange* ring = psx_mmio_imask_ring(&head, &total);
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(total, total0 + 1);
  EXPECT_EQ(head, (head0 + 1) % 4096);
  const PsxImaskChange& r = ring[head0];
  EXPECT_EQ(r.old_mask, c.mask_before) << c.name;
  EXPECT_EQ(r.new_mask, c.mask_after) << c.name;
  EXPECT_EQ(r.w, c.width * 8) << c.name;
  EXPECT_EQ(r.func, 0x80012000u);
  EXPECT_EQ(r.pc, 0x80012008u);
  EXPECT_EQ(r.b7s, c.b7s) << c.name;
  EXPECT_EQ(r.b7c, c.b7c) << c.name;
  EXPECT_EQ(psx_mmio_imask_sio_enable_count() - s0, c.b7s);
  EXPECT_EQ(psx_mmio_imask_sio_disable_count() - c0, c.b7c);
  EXPECT_EQ(g_cause_updates, 1);
}
INSTANTIATE_TEST_SUITE_P(
    Widths, ImaskWrite,
    ::testing::Values(MaskCase{"half replaces low half", 2, 0x1F801074u, 0x0080u, 0x0005u, 0x0080u, 1, 0},
                      MaskCase{"word keeps 11 bits", 4, 0x1F801074u, 0xFFFFFFFFu, 0, 0x7FFu, 1, 0},
                      MaskCase{"byte 0 turns bit 7 off", 1, 0x1F801074u, 0x01u, 0x7FFu, 0x701u, 0, 1},
                      MaskCase{"byte 1 leaves bit 7", 1, 0x1F801075u, 0x00u, 0x7FFu, 0x0FFu, 0, 0},
                      MaskCase{"half at 0x76 changes nothing", 2, 0x1F801076u, 0xFFFFu, 0x123u, 0x123u, 0, 0}));

// ---- Word registers the dispatcher keeps -----------------------------------------

TEST_F(MmioTest, MemoryControlAndRamSizeMergePartialWrites) {
  psx_bus_write32(0x1F801008u, 0x0013243Fu);
  psx_bus_write16(0x1F80100Au, 0xABCDu);
  psx_bus_write8(0x1F801008u, 0x11u);
  EXPECT_EQ(psx_bus_read32(0x1F801008u), 0xABCD2411u);
  EXPECT_EQ(psx_bus_read16(0x1F80100Au), 0xABCDu);
  EXPECT_EQ(psx_bus_read8(0x1F801009u), 0x24u);
  psx_bus_write32(0x1F801060u, 0x00000B88u);
  psx_bus_write8(0x1F801062u, 0x77u);
  EXPECT_EQ(psx_bus_read32(0x1F801060u), 0x00770B88u);
  EXPECT_EQ(psx_bus_read16(0x1F801062u), 0x0077u);
}

// ---- Device routing ------------------------------------------------------------------

TEST_F(MmioTest, SerialPortByteReadTakesTheLowByteOfTheAlignedWord) {
  psx_sio_reset();
  psx_bus_write32(0x1F801044u, 0xA1B2C3D4u);
  const uint32_t word = psx_sio_read_reg(0x1F801044u);
  EXPECT_EQ(psx_bus_read8(0x1F801045u), word & 0xFFu);
  EXPECT_EQ(psx_bus_read8(0x1F801047u), word & 0xFFu);
}

TEST_F(MmioTest, SpuWordAccessesAreTwoHalfwordAccesses) {
  // The SPU sits on a 16-bit bus: a word write lands in the addressed
  // register and its neighbour, a word read returns both.
  psx_spu_init();
  psx_bus_write32(0x1F801D80u, 0x55554444u);
  EXPECT_EQ(psx_bus_read16(0x1F801D80u), 0x4444u);
  EXPECT_EQ(psx_bus_read16(0x1F801D82u), 0x5555u);
  EXPECT_EQ(psx_bus_read32(0x1F801D80u), 0x55554444u);
  psx_bus_write32(0x1F801C04u, 0x02001000u);  // voice 0 pitch and start address
  EXPECT_EQ(psx_bus_read16(0x1F801C04u), 0x1000u);
  EXPECT_EQ(psx_bus_read16(0x1F801C06u), 0x0200u);
  psx_bus_write16(0x1F801DAAu, 0xC040u);
  EXPECT_EQ(psx_spu_control(), 0xC040u);
}

// The DMA registers sit inside the CPU's package: a byte or halfword store
// latches the whole source register the CPU drives, shifted to the lane
// (the corpus's cpu/io-access-bitwidth); MADR keeps 24 bits.
TEST_F(MmioTest, DmaRegistersLatchTheWholeWordTheCpuDrives) {
  struct Case {
    const char* name;
    int width;
    uint32_t address, source, want;
    uint32_t reg;
  };
  const Case cases[] = {
      {"sb +0 to DPCR", 1, 0x1F8010F0u, 0xAABBCCDDu, 0xAABBCCDDu, 0x1F8010F0u},
      {"sb +1 to DPCR", 1, 0x1F8010F1u, 0xAABBCCDDu, 0xBBCCDD00u, 0x1F8010F0u},
      {"sh +2 to DPCR", 2, 0x1F8010F2u, 0xAABBCCDDu, 0xCCDD0000u, 0x1F8010F0u},
      {"sh +0 to MADR", 2, 0x1F8010A0u, 0x12345678u, 0x00345678u, 0x1F8010A0u},
      {"sb +0 to DICR: bits 0..5 and the enables", 1, 0x1F8010F4u, 0x12345678u, 0x00340038u, 0x1F8010F4u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    psx_dma_reset();
    psx_last_store_addr = c.address;  // as the CPU's store notes it
    psx_last_store_word = c.source;
    if (c.width == 1)
      psx_bus_write8(c.address, c.source & 0xFFu);
    else
      psx_bus_write16(c.address, c.source & 0xFFFFu);
    EXPECT_EQ(psx_bus_read32(c.reg), c.want);
  }
  // Writes that are no CPU store (the host's) merge their lane.
  psx_dma_reset();
  psx_last_store_addr = 0;
  psx_bus_write32(0x1F8010A0u, 0x000F0000u);  // channel 2 MADR
  psx_bus_write16(0x1F8010A2u, 0x0001u);
  psx_bus_write8(0x1F8010A0u, 0x44u);
  EXPECT_EQ(psx_bus_read32(0x1F8010A0u), 0x00010044u);
  EXPECT_EQ(psx_bus_read16(0x1F8010A2u), 0x0001u);
  EXPECT_EQ(psx_bus_read8(0x1F8010A0u), 0x44u);
  EXPECT_EQ(psx_bus_read32(0x1F8010F0u), 0x07654321u);  // DPCR at reset
}

TEST_F(MmioTest, MdecHalfAndByteReadsAreLanesOfTheStatusWord) {
  psx_mdec_init();
  // A control word without the reset bit or the DMA enables, at any width,
  // leaves the reset status: empty output, block 4, no parameter count.
  psx_bus_write8(0x1F801824u, 0x78u);
  psx_bus_write16(0x1F801824u, 0x5678u);
  psx_bus_write32(0x1F801824u, 0x12345678u);
  const uint32_t status = psx_mdec_read_reg(0x1F801824u);
  EXPECT_EQ(status, 0x80040000u);
  EXPECT_EQ(psx_bus_read32(0x1F801824u), status);
  EXPECT_EQ(psx_bus_read16(0x1F801826u), status >> 16);
  EXPECT_EQ(psx_bus_read8(0x1F801827u), status >> 24);
}

TEST_F(MmioTest, TimerByteWritesMergeIntoTheRegister) {
  psx_timer_reset();
  psx_bus_write16(0x1F801118u, 0x1234u);
  psx_bus_write8(0x1F801119u, 0xABu);
  EXPECT_EQ(psx_bus_read16(0x1F801118u), 0xAB34u);
}

TEST_F(MmioTest, AWriteThatBringsAnEventNearerMovesTheDeadlineAtOnce) {
  // The deadline set before a write knows nothing of the event the write
  // arms: with no I/O access after it, a CPU-bound stretch would run on to
  // the old deadline and take the interrupt late.
  psx_sched_reset();
  psx_timer_reset();
  psx_sched_add_cycles(1);
  ASSERT_EQ(psx_sched_deadline - psx_cycle_count, PSX_SCHED_DEADLINE_CAP) << "no event yet";
  psx_bus_write32(0x1F801128u, 1000);   // timer 2 target
  psx_bus_write32(0x1F801124u, 0x258);  // CPU / 8, interrupt at the target, repeat
  EXPECT_LE(psx_sched_deadline - psx_cycle_count, 8001u) << "the interrupt's cycle bounds the deadline";
  uint64_t raised_at = 0;
  for (int i = 0; i < 2000 && !raised_at; ++i) {
    psx_sched_add_cycles(7);  // charges alone, no access
    if ((psx_irq_stat() >> 6) & 1u) raised_at = psx_cycle_count;
  }
  EXPECT_NE(raised_at, 0u);
  EXPECT_LT(raised_at, 8020u) << "raised on time, not at the deadline set before the write";
}

TEST_F(MmioTest, GpuPortsAreWordOnlyButGpustatReadsInHalves) {
  const uint64_t words = psx_gpu_gp0_write_count();
  psx_bus_write32(0x1F801810u, 0x00000000u);  // GP0 NOP
  EXPECT_EQ(psx_gpu_gp0_write_count(), words + 1);
  const PsxBusCounters before = psx_bus_counters();
  const uint32_t status = psx_gpu_read_status();
  EXPECT_EQ(psx_bus_read16(0x1F801814u), status & 0xFFFFu);
  EXPECT_EQ(psx_bus_read16(0x1F801816u) & 0x1F00u, (status >> 16) & 0x1F00u);  // display bits
  psx_bus_write16(0x1F801810u, 0u);
  EXPECT_EQ(psx_gpu_gp0_write_count(), words + 1);
  const PsxBusCounters after = psx_bus_counters();
  EXPECT_EQ(after.unmapped_reads - before.unmapped_reads, 0u);
  EXPECT_EQ(after.unmapped_writes - before.unmapped_writes, 1u);
}

// The CPU's byte stores (the corpus's cpu/io-access-bitwidth): timers and
// I_MASK latch the word the CPU drives; the SPU takes an even byte as the
// halfword on its bus and drops an odd one; byte reads of the SPU are
// lanes of its halfwords.
TEST_F(MmioTest, CpuByteStoresToOnDieRegistersAndTheSpu) {
  psx_timer_reset();
  psx_spu_init();
  auto cpu_sb = [](uint32_t a, uint32_t source) {
    psx_last_store_addr = a;
    psx_last_store_word = source;
    psx_bus_write8(a, source & 0xFFu);
  };
  cpu_sb(0x1F801108u, 0x12345678u);  // timer 0 target
  EXPECT_EQ(psx_bus_read16(0x1F801108u), 0x5678u);
  EXPECT_EQ(psx_bus_read8(0x1F801108u), 0x78u);
  psx_irq_set_registers(0, 0);
  cpu_sb(0x1F801074u, 0x12345678u);
  EXPECT_EQ(psx_bus_read16(0x1F801074u), 0x0678u);
  EXPECT_EQ(psx_irq_mask(), 0x0678u) << "11 interrupt bits";
  EXPECT_EQ(psx_bus_read32(0x1F801074u), 0x12340678u) << "the upper half reads back as stored";
  EXPECT_EQ(psx_bus_read16(0x1F801076u), 0x1234u);
  cpu_sb(0x1F801DAAu, 0x0000C0F0u);  // SPU control
  EXPECT_EQ(psx_spu_control(), 0xC0F0u);
  EXPECT_EQ(psx_bus_read8(0x1F801DABu), 0xC0u);
  cpu_sb(0x1F801DABu, 0x00000000u);  // high byte alone: dropped
  EXPECT_EQ(psx_spu_control(), 0xC0F0u);
}

// The serial port's mode byte reads back in every width; halfword and word
// writes of the CD-ROM are byte writes of the same register, low byte first
// (the index register keeps the last one's bits 0-1), as its reads are.
TEST_F(MmioTest, SerialModeByteAndCdromWideWrites) {
  psx_bus_write16(0x1F801058u, 0x5678u);
  EXPECT_EQ(psx_bus_read32(0x1F801058u), 0x78u);
  EXPECT_EQ(psx_bus_read16(0x1F801058u), 0x78u);
  EXPECT_EQ(psx_bus_read8(0x1F801058u), 0x78u);
  psx_bus_write8(0x1F801800u, 0x00u);
  EXPECT_EQ(psx_bus_read8(0x1F801800u) & 3u, 0u);
  psx_bus_write16(0x1F801800u, 0x5678u);
  EXPECT_EQ(psx_bus_read16(0x1F801800u) & 0x0303u, 0x0202u) << "index 2 from 0x56";
  psx_bus_write32(0x1F801800u, 0x12345679u);
  EXPECT_EQ(psx_bus_read32(0x1F801800u) & 0x03030303u, 0x02020202u) << "index 2 from 0x12";
  psx_bus_write8(0x1F801800u, 0x00u);
}

// The serial port's internal register reads C0C0h from reset (5-bit
// characters), so a word read across SIO_CTRL and it, as cpu/io-access-
// bitwidth makes, reads C0C00000h; a written value comes back rotated by 8
// with five bits of each byte.
TEST_F(MmioTest, SerialPortInternalRegisterReadsRotatedWithTheTopBitsSet) {
  psx_sio_reset();
  EXPECT_EQ(psx_bus_read16(0x1F80105Cu), 0xC0C0u);
  EXPECT_EQ((psx_bus_read32(0x1F80105Cu) & 0xFFFFu) << 16 | psx_bus_read32(0x1F801058u) >> 16, 0xC0C00000u);
  psx_bus_write16(0x1F80105Cu, 0x1234u);
  EXPECT_EQ(psx_bus_read16(0x1F80105Cu), 0xD4D2u);  // 3412h & 1F1Fh | C0C0h
  // A byte store to SIO_CTRL stays in its halfword: the mode keeps 5-bit
  // characters and the internal register its top bits.
  psx_bus_write8(0x1F80105Au, 0x78u);
  EXPECT_EQ(psx_bus_read16(0x1F801058u), 0u);
  EXPECT_EQ(psx_bus_read16(0x1F80105Cu), 0xD4D2u);
  psx_bus_write8(0x1F80105Du, 0x56u);
  EXPECT_EQ(psx_bus_read16(0x1F80105Cu), 0xC0D6u);  // 5600h: 0056h & 1F1Fh | C0C0h
  psx_sio_reset();
  EXPECT_EQ(psx_bus_read16(0x1F80105Cu), 0xC0C0u);
}

// ---- Reads a poll loop passes over --------------------------------------------------------

struct PassCase {
  const char* name;
  uint32_t address, size;
  bool passable;
};
// Cases print as their names: the listing CTest reads stays the same from
// one build to the next.
inline void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }
class PassedReads : public MmioTest, public ::testing::WithParamInterface<PassCase> {};
// The CD-ROM trace entries from the newest back: n of them, sequence
// numbers left out.
std::vector<CdromTraceEntry> newest_cd_entries(uint32_t n) {
  std::vector<CdromTraceEntry> ring(kCdromTraceCapacity), out;
  const uint64_t total = psx_cdrom_trace_ring(ring.data());
  for (uint64_t i = 0; i < n && i < total; ++i) {
    CdromTraceEntry e = ring[(total - 1 - i) % kCdromTraceCapacity];
    e.seq = 0;
    out.push_back(e);
  }
  return out;
}

// A quiet register's reads passed over leave the bus counters, the GPU (its
// status read count wraps past 999) and the CD-ROM trace (an entry a read)
// as made reads do; any other read is refused.
TEST_P(PassedReads, CountAsMadeReadsOrAreRefused) {
  const PassCase c = GetParam();
  ASSERT_EQ(psx_mmio_reads_passed(c.address, c.size, 0), c.passable ? 1 : 0) << c.name;
  if (!c.passable) return;
  constexpr uint32_t kReads = 2503;
  ASSERT_EQ(psx_gpu_checkpoint_capture(), 1) << c.name;
  const uint64_t start = psx_bus_counters().mmio_accesses;
  const uint64_t cd_start = psx_cdrom_trace_ring(nullptr);
  for (uint32_t i = 0; i < kReads; i++) {
    if (c.size == 4)
      psx_bus_read32(c.address);
    else if (c.size == 2)
      psx_bus_read16(c.address);
    else
      psx_bus_read8(c.address);
  }
  const uint64_t made = psx_bus_counters().mmio_accesses - start;
  const uint64_t gpu_made = psx_gpu_state_hash();
  const uint64_t cd_made_total = psx_cdrom_trace_ring(nullptr);
  const std::vector<CdromTraceEntry> cd_made = newest_cd_entries(kReads);
  ASSERT_EQ(psx_gpu_checkpoint_restore(), 1) << c.name;
  EXPECT_EQ(psx_mmio_reads_passed(c.address, c.size, kReads), 1) << c.name;
  EXPECT_EQ(psx_bus_counters().mmio_accesses - start - made, made) << c.name;
  EXPECT_EQ(psx_gpu_state_hash(), gpu_made) << c.name;
  const std::vector<CdromTraceEntry> cd_passed = newest_cd_entries(kReads);
  ASSERT_EQ(psx_cdrom_trace_ring(nullptr) - cd_made_total, cd_made_total - cd_start) << c.name;
  EXPECT_EQ(std::memcmp(cd_passed.data(), cd_made.data(), cd_passed.size() * sizeof(CdromTraceEntry)), 0) << c.name;
}
INSTANTIATE_TEST_SUITE_P(
    Registers, PassedReads,
    ::testing::Values(PassCase{"I_STAT word", 0x1F801070u, 4, true}, PassCase{"I_STAT byte", 0xBF801071u, 1, true},
                      PassCase{"I_MASK halfword", 0x1F801074u, 2, true},
                      PassCase{"GPUSTAT", 0xBF801814u, 4, true},
                      PassCase{"memory control byte", 0x1F801008u, 1, true},
                      PassCase{"RAM_SIZE word", 0x1F801060u, 4, true},
                      PassCase{"GPUSTAT halfword (unmapped)", 0x1F801814u, 2, false},
                      PassCase{"GPUREAD", 0x1F801810u, 4, false}, PassCase{"timer counter", 0x1F801100u, 4, false},
                      PassCase{"CD-ROM status", 0x1F801800u, 1, true},
                      PassCase{"CD-ROM interrupt flags", 0xBF801803u, 1, true},
                      PassCase{"CD-ROM response", 0x1F801801u, 1, false},
                      PassCase{"CD-ROM status halfword", 0x1F801800u, 2, false},
                      PassCase{"JOY_STAT", 0x1F801044u, 2, true}, PassCase{"JOY_DATA", 0x1F801040u, 1, false},
                      PassCase{"DMA control", 0x1F8010F0u, 4, false},
                      PassCase{"misaligned", 0x1F801072u, 4, false}, PassCase{"KSEG2", 0xFFFE0130u, 4, false}),
    [](const ::testing::TestParamInfo<PassCase>& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// ---- Unmapped accesses ------------------------------------------------------------------

struct UnmappedCase {
  const char* name;
  int width;
  bool write;
  uint32_t address;
  bool counted;
  uint32_t value = 0;  // what a read answers
};
// Nothing answers on expansion 2 but the TTY's serial channel (nothing
// received): elsewhere its bus floats high, every byte reads FFh.
class Unmapped : public MmioTest, public ::testing::WithParamInterface<UnmappedCase> {};
TEST_P(Unmapped, AnswerZeroOrFloatAndAreCountedExceptExpansion2) {
  const UnmappedCase c = GetParam();
  const PsxBusCounters before = psx_bus_counters();
  uint32_t v = 0;
  if (c.write) {
    if (c.width == 4) psx_bus_write32(c.address, 0xFFFFFFFFu);
    if (c.width == 2) psx_bus_write16(c.address, 0xFFFFu);
    if (c.width == 1) psx_bus_write8(c.address, 0xFFu);
  } else {
    v = c.width == 4 ? psx_bus_read32(c.address) : c.width == 2 ? psx_bus_read16(c.address) : psx_bus_read8(c.address);
  }
  EXPECT_EQ(v, c.value) << c.name;
  const PsxBusCounters after = psx_bus_counters();
  const uint64_t n = c.write ? after.unmapped_writes - before.unmapped_writes : after.unmapped_reads - before.unmapped_reads;
  EXPECT_EQ(n, c.counted ? 1u : 0u) << c.name;
  EXPECT_EQ(after.mmio_accesses - before.mmio_accesses, 1u) << c.name;
}
INSTANTIATE_TEST_SUITE_P(
    Addresses, Unmapped,
    ::testing::Values(UnmappedCase{"word read exp2", 4, false, 0x1F802041u, false, 0xFFFFFFFFu},
                      UnmappedCase{"byte read exp2", 1, false, 0x1F802041u, false, 0xFFu},
                      UnmappedCase{"half read exp2", 2, false, 0x1F802040u, true, 0xFFFFu},
                      UnmappedCase{"byte read of the TTY channel's status", 1, false, 0x1F802021u, false, 0},
                      UnmappedCase{"word write exp2", 4, true, 0x1F802041u, false},
                      UnmappedCase{"half write exp2", 2, true, 0x1F802040u, true},
                      UnmappedCase{"word read hole", 4, false, 0x1F801064u, true},
                      UnmappedCase{"byte write hole", 1, true, 0x1F801064u, true},
                      UnmappedCase{"word read 0x1F803000", 4, false, 0x1F803000u, true}));

TEST_F(MmioTest, RenderPassReadOfAGuardedDeviceAnswersZeroWithoutAccess) {
  // Only consulted while a speculative run is armed; outside one the
  // device answers normally.
  psx_bus_links.render_pass_device_read = [](uint32_t, int) { return 0; };
  psx_irq_set_registers(0x1u, 0);
  EXPECT_EQ(psx_bus_read32(0x1F801070u), 0x1u);
}

}  // namespace
