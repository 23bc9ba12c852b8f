// SPU register file and SPU RAM (512 KiB). Registers are halfwords at
// 0x1F801C00..0x1F801DFF; the transfer address register (0x1F801DA6) holds
// the address in 8-byte units and sets the DMA position. SPUSTAT follows
// SPUCNT (mode bits 0-5, DMA request bits 7-9) and carries the IRQ9 flag,
// which a data-port access at the IRQ address raises while SPUCNT bit 6
// enables it. Voices, envelopes and reverb are not modelled here yet.
#include "spu/spu.h"

#include "core/irq.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr uint32_t kRamSize = 512 * 1024;
constexpr uint32_t kRegTransferAddr = 0x1F801DA6u;
constexpr uint32_t kRegControl = 0x1F801DAAu;
constexpr uint32_t kRegStatus = 0x1F801DAEu;
constexpr uint32_t kRegIrqAddr = 0x1F801DA4u;
constexpr uint16_t kIrqFlag = 0x40;  // SPUSTAT bit 6, enabled by SPUCNT bit 6

struct SpuState {
  uint16_t regs[0x200 / 2 + 0x60 / 2];  // 0x1C00..0x1DFF, then 0x1E00..0x1E5F
  uint32_t transfer_pos;                // byte address in SPU RAM
  uint8_t* ram;                         // allocated on first use
  uint16_t irq_flag;                    // SPUSTAT bit 6
};
SpuState g_spu;

int reg_index(uint32_t address) {
  if (address >= 0x1F801C00u && address <= 0x1F801DFFu) return static_cast<int>((address - 0x1F801C00u) >> 1);
  if (address >= 0x1F801E00u && address <= 0x1F801E5Fu) return static_cast<int>(0x100 + ((address - 0x1F801E00u) >> 1));
  return -1;
}

// SPUSTAT: the current mode (SPUCNT bits 0-5), the IRQ9 flag, and the DMA
// request bits of the transfer mode (SPUCNT bits 4-5: 2 DMA write, 3 DMA read).
uint16_t status() {
  const uint16_t cnt = g_spu.regs[reg_index(kRegControl)];
  const uint16_t mode = (cnt >> 4) & 3;
  uint16_t st = (cnt & 0x3F) | g_spu.irq_flag;
  if (cnt & 0x20) st |= 0x80;
  if (mode == 2) st |= 0x100;
  if (mode == 3) st |= 0x200;
  return st;
}

// A data-port access of the word at byte address p hits the IRQ address.
void irq_check(uint32_t p) {
  const uint16_t cnt = g_spu.regs[reg_index(kRegControl)];
  if (!(cnt & 0x40) || g_spu.irq_flag) return;
  const uint32_t irq = (static_cast<uint32_t>(g_spu.regs[reg_index(kRegIrqAddr)]) << 3) & (kRamSize - 1);
  if (irq >= p && irq < p + 4) {
    g_spu.irq_flag = kIrqFlag;
    psx_irq_raise(9, 0);
  }
}

uint8_t* ram() {
  if (!g_spu.ram) g_spu.ram = static_cast<uint8_t*>(std::calloc(kRamSize, 1));
  return g_spu.ram;
}
}  // namespace

extern "C" {
void psx_spu_init(void) {
  std::memset(g_spu.regs, 0, sizeof g_spu.regs);
  g_spu.transfer_pos = 0;
  g_spu.irq_flag = 0;
  if (g_spu.ram) std::memset(g_spu.ram, 0, kRamSize);
}

uint32_t psx_spu_read_reg(uint32_t address) {
  int i = reg_index(address);
  if (i < 0) return 0;
  if ((address & ~1u) == kRegStatus) return status();
  return g_spu.regs[i];
}

void psx_spu_write_reg(uint32_t address, uint32_t value) {
  if (address < 0x1F801C00u || address > 0x1F801DFFu) return;
  uint16_t v = static_cast<uint16_t>(value);
  g_spu.regs[reg_index(address)] = v;
  if ((address & ~1u) == kRegTransferAddr) g_spu.transfer_pos = (static_cast<uint32_t>(v) << 3) & (kRamSize - 1);
  if ((address & ~1u) == kRegControl && !(v & 0x40)) g_spu.irq_flag = 0;  // acknowledge
}

uint32_t psx_spu_control(void) { return g_spu.regs[reg_index(kRegControl)]; }

void psx_spu_dma_write(uint32_t word) {
  uint8_t* r = ram();
  if (!r) return;
  uint32_t p = g_spu.transfer_pos & (kRamSize - 4);
  irq_check(p);
  std::memcpy(r + p, &word, 4);
  g_spu.transfer_pos = (p + 4) & (kRamSize - 1);
}

uint32_t psx_spu_dma_read(void) {
  uint8_t* r = ram();
  uint32_t p = g_spu.transfer_pos & (kRamSize - 4);
  irq_check(p);
  uint32_t word = 0;
  if (r) std::memcpy(&word, r + p, 4);
  g_spu.transfer_pos = (p + 4) & (kRamSize - 1);
  return word;
}
}
