// SPU core: the register file, key on/off, sound-RAM transfers (data port and
// DMA channel 4), the IRQ address check, the CD-audio input ring and reset.
//
// Notes:
// - Sound RAM is 512 KiB, byte-addressed with 19 bits; registers hold
//   addresses in 8-byte units.
// - The IRQ fires (interrupt line 9) when any access touches the 8-byte unit
//   of the IRQ address while SPUCNT bit 6 is set; it fires once and stays
//   flagged (SPUSTAT bit 6) until the guest writes SPUCNT with bit 6 clear.
// - Every register access, DMA word and CD-audio push first brings the mixer
//   up to the current guest cycle, so all state is current at the access.
#include <cstring>

#include "core/irq.h"
#include "core/core_links.h"
#include "cdrom/cdrom.h"
#include "spu/spu_debug.h"
#include "bus/bus_devices.h"
#include "core/sched.h"
#include "spu/host_bank.h"
#include "spu/shadow_mix.h"
#include "spu/spu_debug.h"
#include "spu/spu_internal.h"
#include "util/static_clear.h"

namespace spu_detail {

SpuState g_spu;

void irq_check_slow(uint32_t a, uint32_t n) {
  if (g_spu.irq_flag) return;
  a &= kRamMask;
  const uint32_t target = g_spu.regs[kIrqAddr];
  for (uint32_t u = a >> 3, last = (a + n - 1) >> 3; u <= last; ++u) {
    if (u == target) {
      g_spu.irq_flag = 1;
      psx_irq_raise(9, static_cast<int>(u << 3));
      spu_event_push(kEvIrq, 0xFF, u << 3);
      return;
    }
  }
}

}  // namespace spu_detail

using namespace spu_detail;

namespace {

bool in_regs(uint32_t a) { return a >= 0x1F801C00u && a <= 0x1F801DFFu; }

// SPUSTAT. Bits 7-9 are the transfer requests of the mode in SPUCNT bits
// 4-5: bit 7 for either DMA mode, bit 8 for DMA write, bit 9 for DMA read.
// Transfers reach sound RAM at once here, so the busy bit (10) reads 0 and a
// program waiting for a request or for the end of a transfer sees it at once.
uint16_t status_value() {
  const uint16_t c = ctrl();
  uint16_t st = c & 0x3F;
  if (g_spu.irq_flag) st |= 0x40;
  switch ((c >> 4) & 3) {
    case 2:
      st |= 0x180;
      break;
    case 3:
      st |= 0x280;
      break;
    default:
      break;
  }
  if (g_spu.capture_pos & 0x200) st |= 0x800;
  return st;
}

void key_on_bits(uint32_t bits, int first) {
  for (int i = 0; bits; ++i, bits >>= 1)
    if (bits & 1) voice_key_on(first + i);
}
void key_off_bits(uint32_t bits, int first) {
  for (int i = 0; bits; ++i, bits >>= 1)
    if ((bits & 1) && g_spu.voices[first + i].active) voice_key_off(first + i);
}

void fifo_write(uint16_t value) {
  const uint32_t a = g_spu.transfer_addr;
  irq_check(a, 2);
  if (a + 1 <= kRamMask) {
    g_spu.ram[a] = static_cast<uint8_t>(value);
    g_spu.ram[a + 1] = static_cast<uint8_t>(value >> 8);
  }
  g_spu.transfer_addr = (a + 2) & kRamMask;
}

}  // namespace

extern "C" {

void psx_spu_attach(void) {
  psx_core_links.dev.spu_control = psx_spu_control;
  psx_cdrom_spu_links = PsxCdromSpuLinks{psx_spu_cd_ring_reset, psx_spu_cd_audio_push, audio_event_push};
  psx_bus_devices.spu = PsxBusSpuLinks{psx_spu_read_reg,  psx_spu_write_reg, psx_spu_dma_read,
                                       psx_spu_dma_write, audio_event_push,  psx_spu_irq_armed};
}

void psx_spu_init(void) {
  psx_spu_attach();
  static bool ram_used = false;
  clear_static_buffer(g_spu.ram, sizeof g_spu.ram, &ram_used);
  std::memset(g_spu.regs, 0, sizeof g_spu.regs);
  std::memset(g_spu.voices, 0, sizeof g_spu.voices);
  std::memset(g_spu.voice_sweep, 0, sizeof g_spu.voice_sweep);
  std::memset(g_spu.main_sweep, 0, sizeof g_spu.main_sweep);
  std::memset(g_spu.host_regs, 0, sizeof g_spu.host_regs);
  std::memset(g_spu.host_mode, 0, sizeof g_spu.host_mode);
  g_spu.host_voices_enabled = 0;
  host_banks_reset();
  g_spu.endx = 0;
  g_spu.kon[0] = g_spu.kon[1] = 0;
  g_spu.koff[0] = g_spu.koff[1] = 0;
  g_spu.key_on_count = 0;
  g_spu.irq_flag = 0;
  g_spu.noise_lfsr = 0;
  g_spu.noise_timer = 0;
  g_spu.transfer_addr = 0;
  g_spu.reverb_cur = 0;
  g_spu.reverb_out[0] = g_spu.reverb_out[1] = 0;
  spu_events_clear();
  psx_spu_cd_ring_reset();
  mixer_reset();
  psx_spu_shadow_reset();
}

uint8_t* psx_spu_ram(void) { return g_spu.ram; }
uint32_t psx_spu_ram_size(void) { return kRamSize; }
uint32_t psx_spu_control(void) { return ctrl(); }
int psx_spu_irq_armed(void) { return (ctrl() & 0x40) && !g_spu.irq_flag ? 1 : 0; }

uint32_t psx_spu_read_reg(uint32_t address) {
  const uint32_t a = address & ~1u;
  if (a >= 0x1F801E00u && a <= 0x1F801E5Fu) {
    psx_spu_catch_up();
    const int v = static_cast<int>((a - 0x1F801E00u) >> 2), ch = (a >> 1) & 1;
    return static_cast<uint16_t>(effective_volume(g_spu.regs[v * kVoiceRegs + ch], g_spu.voice_sweep[v][ch]));
  }
  if (!in_regs(a)) return 0;
  psx_spu_catch_up();
  const uint32_t i = (a - kRegBase) >> 1;
  const uint16_t stored = g_spu.regs[i];
  if (i < kGuestVoices * kVoiceRegs) {
    const int v = static_cast<int>(i / kVoiceRegs), r = static_cast<int>(i % kVoiceRegs);
    if (r <= kVolR && (stored & 0x8000)) return static_cast<uint16_t>(g_spu.voice_sweep[v][r].level);
    if (r == kEnvReg) return static_cast<uint16_t>(g_spu.voices[v].env);
    return stored;
  }
  switch (i) {
    case kMainL:
    case kMainR:
      return (stored & 0x8000) ? static_cast<uint16_t>(g_spu.main_sweep[i - kMainL].level) : stored;
    case kCurMainL:
    case kCurMainR:
      return static_cast<uint16_t>(
          effective_volume(g_spu.regs[kMainL + (i - kCurMainL)], g_spu.main_sweep[i - kCurMainL]));
    case kStatus:
      return status_value();
    case kEndxLo:
      return g_spu.endx & 0xFFFF;
    case kEndxHi:
      return (g_spu.endx >> 16) & 0xFF;
    default:
      return stored;
  }
}

void psx_spu_write_reg(uint32_t address, uint32_t value) {
  psx_sched_device_changed(PSX_SCHED_SLOT_SAMPLE_TICK);  // the interrupt enable gates the sample tick
  const uint32_t a = address & ~1u;
  if (!in_regs(a)) return;
  psx_spu_catch_up();
  const uint16_t val = static_cast<uint16_t>(value);
  audio_event_push(kAevReg, a, val);
  const uint32_t i = (a - kRegBase) >> 1;
  g_spu.regs[i] = val;
  if (i < kGuestVoices * kVoiceRegs) {
    const int v = static_cast<int>(i / kVoiceRegs), r = static_cast<int>(i % kVoiceRegs);
    if (r <= kVolR) {
      PsxSpuSweep& s = g_spu.voice_sweep[v][r];
      if (!(val & 0x8000)) s.level = static_cast<int16_t>(val << 1);
      s.counter = 0;
    } else if (r == kLoop) {
      g_spu.voices[v].repeat_addr = (static_cast<uint32_t>(val) << 3) & 0x7FFF0u;
    }
    return;
  }
  switch (i) {
    case kMainL:
    case kMainR: {
      PsxSpuSweep& s = g_spu.main_sweep[i - kMainL];
      if (!(val & 0x8000)) s.level = static_cast<int16_t>(val << 1);
      s.counter = 0;
      break;
    }
    case kKonLo:
      g_spu.kon[0] = val;
      key_on_bits(val, 0);
      break;
    case kKonHi:
      g_spu.kon[1] = val;
      key_on_bits(val & 0xFF, 16);
      break;
    case kKoffLo:
      g_spu.koff[0] = val;
      key_off_bits(val, 0);
      break;
    case kKoffHi:
      g_spu.koff[1] = val;
      key_off_bits(val & 0xFF, 16);
      break;
    case kRvbBase:
      g_spu.reverb_cur = static_cast<uint32_t>(val) << 3;
      break;
    case kIrqAddr:
      irq_check(g_spu.transfer_addr, 2);
      break;
    case kXferAddr:
      g_spu.transfer_addr = static_cast<uint32_t>(val) << 3;
      if ((ctrl() & 0x40) && val == g_spu.regs[kIrqAddr] && !g_spu.irq_flag) {
        g_spu.irq_flag = 1;
        psx_irq_raise(9, static_cast<int>(static_cast<uint32_t>(val) << 3));
        spu_event_push(kEvIrq, 0xFF, static_cast<uint32_t>(val) << 3);
      }
      break;
    case kXferFifo:
      fifo_write(val);
      break;
    case kCtrl:
      if (!(val & 0x40))
        g_spu.irq_flag = 0;
      else
        irq_check_slow(g_spu.transfer_addr, 2);
      break;
    default:
      break;
  }
}

uint32_t psx_spu_dma_write(uint32_t word) {
  psx_spu_catch_up();
  const uint32_t a = g_spu.transfer_addr;
  irq_check(a, 4);
  if (a + 3 <= kRamMask) std::memcpy(g_spu.ram + a, &word, 4);  // little-endian host
  g_spu.transfer_addr = (a + 4) & kRamMask;
  return g_spu.transfer_addr;
}

uint32_t psx_spu_dma_read(void) {
  psx_spu_catch_up();
  const uint32_t a = g_spu.transfer_addr;
  irq_check(a, 4);
  uint32_t word = 0;
  if (a + 3 <= kRamMask) std::memcpy(&word, g_spu.ram + a, 4);
  g_spu.transfer_addr = (a + 4) & kRamMask;
  return word;
}

void psx_spu_cd_audio_push(const uint32_t* frames, int32_t n) {
  psx_spu_catch_up();
  if (!frames || n <= 0) return;
  uint32_t count = static_cast<uint32_t>(n);
  if (count > kCdRingFrames) {
    const uint32_t skip = count - kCdRingFrames;
    g_spu.cd_dropped += skip;
    frames += skip;
    count = kCdRingFrames;
  }
  if (g_spu.cd_fill + count > kCdRingFrames) {
    const uint32_t drop = g_spu.cd_fill + count - kCdRingFrames;
    g_spu.cd_read = (g_spu.cd_read + drop) % kCdRingFrames;
    g_spu.cd_fill -= drop;
    g_spu.cd_dropped += drop;
  }
  uint32_t w = g_spu.cd_write;
  const uint32_t first = count < kCdRingFrames - w ? count : kCdRingFrames - w;
  std::memcpy(g_spu.cd_ring + w, frames, first * sizeof(uint32_t));
  std::memcpy(g_spu.cd_ring, frames + first, (count - first) * sizeof(uint32_t));
  g_spu.cd_write = (w + count) % kCdRingFrames;
  g_spu.cd_fill += count;
  g_spu.cd_pushed += count;
  tap_feed(1, reinterpret_cast<const int16_t*>(frames), static_cast<int>(count));
  audio_event_push(kAevCdPush, static_cast<uint32_t>(psx_sched_now()), g_spu.cd_fill);
}

// Emptying the ring is enough: only the frames between the read and write
// positions are ever read or saved.
void psx_spu_cd_ring_reset(void) {
  g_spu.cd_read = g_spu.cd_write = g_spu.cd_fill = 0;
  g_spu.cd_pushed = g_spu.cd_dropped = g_spu.cd_underflow = 0;
}

}  // extern "C"

// Linked in, the SPU is reachable from the start (psx_spu_init fills the
// links again).
[[maybe_unused]] static const bool g_spu_attached = (psx_spu_attach(), true);
