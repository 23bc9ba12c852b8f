// Host sample banks (owned copies, never replaced once registered) and the
// host voices' entry points. Host voice v is voice record 24 + v; its
// register block and mode live beside the guest register file.
#include "spu/host_bank.h"

#include <cstdlib>
#include <cstring>

#include "spu/spu_debug.h"
#include "spu/spu_internal.h"

using namespace spu_detail;

namespace {

// Slot 0 exists in the array but is never filled: bank number 0 means sound RAM, so 1..31 are
// usable.
constexpr uint32_t kBanks = 32;
constexpr uint32_t kMaxBankBytes = 0x80000;

struct Bank {
  uint8_t* data;
  uint32_t length;
};
Bank g_banks[kBanks];

// The range test runs before the array access, so callers may pass an unchecked bank number.
bool has_data(uint32_t bank) { return bank > 0 && bank < kBanks && g_banks[bank].data; }

// With bit 15 clear the low 15 bits are doubled and bit 14 becomes the sign: 0x3000 gives 0x6000,
// 0x4000 gives -32768. With bit 15 set the current level stays and only the counter restarts.
void set_level(PsxSpuSweep& s, uint16_t reg) {
  if (!(reg & 0x8000)) s.level = static_cast<int16_t>(reg << 1);
  s.counter = 0;
}

}  // namespace

namespace spu_detail {

const uint8_t* host_bank_block(uint32_t bank, uint32_t addr) {
  if (!has_data(bank)) return nullptr;
  const Bank& b = g_banks[bank];
  // The length test comes first because b.length - 16 is unsigned and would wrap on a short or
  // empty bank. A 32-byte bank accepts offsets 0..16.
  if (b.length < 16 || addr > b.length - 16) return nullptr;
  return b.data + addr;
}

void host_banks_reset() {
  // Blocks handed out by host_bank_block dangle after this. Clearing the slot lets the same number
  // be registered again.
  for (Bank& b : g_banks) {
    std::free(b.data);
    b = Bank{};
  }
}

}  // namespace spu_detail

extern "C" {

int psx_spu_sample_bank_register(uint32_t bank, const void* data, uint32_t length) {
  if (bank == 0 || bank >= kBanks || !data || length == 0 || (length & 15) || length > kMaxBankBytes) return 0;
  Bank& b = g_banks[bank];
  // Registering the same bytes twice succeeds without a new copy; different data is refused, so
  // pointers into a filled slot stay valid until the reset.
  if (b.data) return b.length == length && std::memcmp(b.data, data, length) == 0 ? 1 : 0;
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(length));
  if (!copy) return 0;
  std::memcpy(copy, data, length);
  b.data = copy;
  b.length = length;
  return 1;
}

int psx_spu_host_voice_bind_bank(uint32_t voice, uint32_t bank) {
  // Bank 0 needs no data, since it returns the voice to sound RAM.
  if (voice >= static_cast<uint32_t>(kGuestVoices) || bank >= kBanks || (bank != 0 && !has_data(bank))) return 0;
  g_spu.voices[voice].pending_bank = bank;
  return 1;
}

int psx_spu_host_voice_start(uint32_t voice, uint32_t bank, const uint16_t* regs, uint32_t mode) {
  // All arguments are checked before any state changes, so a refused start leaves a sounding voice
  // alone.
  if (!has_data(bank) || voice >= static_cast<uint32_t>(kGuestVoices) || mode > 3 || !regs) return 0;
  const int v = kGuestVoices + static_cast<int>(voice);
  g_spu.host_voices_enabled = 1;
  g_spu.host_mode[voice] = static_cast<uint8_t>(mode);
  std::memcpy(g_spu.host_regs[voice], regs, sizeof g_spu.host_regs[voice]);
  PsxSpuVoice& vc = g_spu.voices[v];
  // The whole record is cleared first, so nothing of the previous sound survives; the fields below
  // must be set after it.
  vc = PsxSpuVoice{};
  vc.bank = bank;
  vc.active = 1;
  // Addresses are in units of 8 bytes and bit 0 is dropped, which keeps them on 16-byte blocks:
  // 0x0003 becomes 2 << 3 = 16.
  vc.cur_addr = static_cast<uint32_t>(regs[kStart] & 0xFFFE) << 3;
  vc.repeat_addr = static_cast<uint32_t>(regs[kLoop] & 0xFFFE) << 3;
  // One past the last index (0..27) of a 28-sample ADPCM block.
  vc.sample_idx = 28;
  vc.env_phase = kAttack;
  set_level(g_spu.voice_sweep[v][0], regs[kVolL]);
  set_level(g_spu.voice_sweep[v][1], regs[kVolR]);
  g_spu.key_on_count += 1;
  spu_event_push(kEvKeyOn, v, vc.cur_addr);
  return 1;
}

uint32_t psx_spu_host_voice_key_off(uint32_t mask) {
  for (int h = 0; h < kGuestVoices; ++h) {
    if (!((mask >> h) & 1)) continue;
    const int v = kGuestVoices + h;
    PsxSpuVoice& vc = g_spu.voices[v];
    // Inactive voices are skipped, so they log no event and their envelope is untouched.
    if (!vc.active) continue;
    spu_event_push(kEvKeyOff, v, vc.cur_addr);
    // The voice stays active while it releases; this function does not clear the flag.
    vc.env_phase = kRelease;
    vc.env_counter = 0;
  }
  return static_cast<uint32_t>(psx_spu_event_count());
}

int psx_spu_host_voice_set_volume(uint32_t voice, uint16_t left, uint16_t right) {
  if (voice >= static_cast<uint32_t>(kGuestVoices)) return 0;
  const int v = kGuestVoices + static_cast<int>(voice);
  // Works on an idle voice too, but the next start overwrites these registers with its own block.
  g_spu.host_regs[voice][kVolL] = left;
  g_spu.host_regs[voice][kVolR] = right;
  set_level(g_spu.voice_sweep[v][0], left);
  set_level(g_spu.voice_sweep[v][1], right);
  return 1;
}

uint32_t psx_spu_host_voice_activity(void) {
  uint32_t m = 0;
  for (int h = 0; h < kGuestVoices; ++h)
    if (g_spu.voices[kGuestVoices + h].active) m |= 1u << h;
  return m;
}

}  // extern "C"
