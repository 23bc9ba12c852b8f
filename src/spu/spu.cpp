// SPU register file and SPU RAM (512 KiB). Registers are halfwords at
// 0x1F801C00..0x1F801DFF; the transfer address register (0x1F801DA6) holds
// the address in 8-byte units and sets the DMA position. Voices, envelopes,
// reverb and the IRQ address are not modelled here yet.
#include "spu/spu.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr uint32_t kRamSize = 512 * 1024;
constexpr uint32_t kRegTransferAddr = 0x1F801DA6u;
constexpr uint32_t kRegControl = 0x1F801DAAu;

struct SpuState {
  uint16_t regs[0x200 / 2 + 0x60 / 2];  // 0x1C00..0x1DFF, then 0x1E00..0x1E5F
  uint32_t transfer_pos;                // byte address in SPU RAM
  uint8_t* ram;                         // allocated on first use
};
SpuState g_spu;

int reg_index(uint32_t address) {
  if (address >= 0x1F801C00u && address <= 0x1F801DFFu) return static_cast<int>((address - 0x1F801C00u) >> 1);
  if (address >= 0x1F801E00u && address <= 0x1F801E5Fu) return static_cast<int>(0x100 + ((address - 0x1F801E00u) >> 1));
  return -1;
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
  if (g_spu.ram) std::memset(g_spu.ram, 0, kRamSize);
}

uint32_t psx_spu_read_reg(uint32_t address) {
  int i = reg_index(address);
  return i < 0 ? 0u : g_spu.regs[i];
}

void psx_spu_write_reg(uint32_t address, uint32_t value) {
  if (address < 0x1F801C00u || address > 0x1F801DFFu) return;
  uint16_t v = static_cast<uint16_t>(value);
  g_spu.regs[reg_index(address)] = v;
  if ((address & ~1u) == kRegTransferAddr) g_spu.transfer_pos = (static_cast<uint32_t>(v) << 3) & (kRamSize - 1);
}

uint32_t psx_spu_control(void) { return g_spu.regs[reg_index(kRegControl)]; }

void psx_spu_dma_write(uint32_t word) {
  uint8_t* r = ram();
  if (!r) return;
  uint32_t p = g_spu.transfer_pos & (kRamSize - 4);
  std::memcpy(r + p, &word, 4);
  g_spu.transfer_pos = (p + 4) & (kRamSize - 1);
}

uint32_t psx_spu_dma_read(void) {
  uint8_t* r = ram();
  uint32_t p = g_spu.transfer_pos & (kRamSize - 4);
  uint32_t word = 0;
  if (r) std::memcpy(&word, r + p, 4);
  g_spu.transfer_pos = (p + 4) & (kRamSize - 1);
  return word;
}
}
