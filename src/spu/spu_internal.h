// Shared between the SPU files only: the module's one state record and the
// per-unit steps (voices, reverb, mixer, diagnostics) that the others call.
#pragma once
#include <cstdint>

#include "spu/spu.h"

// Volume state of one channel: the effective level (signed 16-bit) and the
// rate counter of its sweep.
struct PsxSpuSweep {
  int16_t level;
  int32_t counter;
};

// One voice. The decoded block is kept behind the last three samples of the
// previous block so that interpolation reads four neighbours from one array:
// samples[0..2] = history, samples[3..30] = the 28 decoded samples.
struct PsxSpuVoice {
  int32_t active;
  uint32_t cur_addr;     // next ADPCM block, byte address (19 bits)
  uint32_t repeat_addr;  // where a block with the end flag jumps to
  uint32_t bank;         // 0 = sound RAM, 1..31 = host sample bank
  uint32_t pending_bank;
  int16_t samples[31];
  int32_t sample_idx;  // 0..28; 28 = fetch the next block
  uint32_t phase;      // pitch counter, 12 fractional bits
  int16_t s1, s2;      // ADPCM decoder history, newest first
  uint8_t flags;       // bit 0 end, bit 1 repeat, bit 2 loop start
  int16_t env;         // 0..0x7FFF
  int32_t env_counter;
  uint8_t env_phase;  // EnvPhase
};

extern "C" void psx_spu_volume_sweep_step(PsxSpuSweep* sweep, uint16_t reg);

namespace spu_detail {

constexpr uint32_t kRamSize = 0x80000;
constexpr uint32_t kRamMask = kRamSize - 1;
constexpr int kGuestVoices = 24;
constexpr int kAllVoices = 48;
constexpr uint32_t kCdRingFrames = 352800;  // 8 s at 44.1 kHz
constexpr uint32_t kFifoFrames = 16384;
constexpr uint32_t kPassMax = 2048;
constexpr uint32_t kCyclesPerSample = 768;

enum EnvPhase : uint8_t { kAttack = 0, kDecay = 1, kSustain = 2, kRelease = 3 };

// Register file indexes (halfwords from 0x1F801C00).
constexpr uint32_t kRegBase = 0x1F801C00u;
constexpr int kVoiceRegs = 8;  // per voice
enum VoiceReg { kVolL = 0, kVolR = 1, kPitch = 2, kStart = 3, kAdsrLo = 4, kAdsrHi = 5, kEnvReg = 6, kLoop = 7 };
enum GlobalReg {
  kMainL = 0xC0, kMainR, kRvbOutL, kRvbOutR, kKonLo, kKonHi, kKoffLo, kKoffHi,
  kPmonLo, kPmonHi, kNonLo, kNonHi, kEonLo, kEonHi, kEndxLo, kEndxHi,
  kUnusedDa0, kRvbBase, kIrqAddr, kXferAddr, kXferFifo, kCtrl, kXferCtrl, kStatus,
  kCdVolL, kCdVolR, kExtVolL, kExtVolR, kCurMainL, kCurMainR, kUnknownDbc, kUnknownDbe,
  kRvbFirst = 0xE0,
};

struct SpuState {
  uint8_t ram[kRamSize];
  uint16_t regs[256];
  PsxSpuVoice voices[kAllVoices];
  PsxSpuSweep voice_sweep[kAllVoices][2];
  PsxSpuSweep main_sweep[2];
  uint16_t host_regs[kGuestVoices][kVoiceRegs];  // host voices' own register blocks
  uint8_t host_mode[kGuestVoices];                // bit 0 noise, bit 1 reverb send
  uint8_t host_voices_enabled;

  uint32_t endx;  // 24 bits
  uint16_t kon[2], koff[2];
  uint32_t key_on_count;
  uint8_t irq_flag;
  uint16_t noise_lfsr;
  int32_t noise_timer;
  uint32_t transfer_addr;  // byte address

  // Reverb unit.
  uint32_t reverb_cur;
  int32_t reverb_out[2];

  // Mixer.
  uint64_t last_cycle;
  uint8_t started, busy;
  PsxSpuMixHook mix_hook;
  uint64_t render_frames, nonzero_frames;
  int32_t last_peak, peak;
  uint8_t reverb_toggle;
  int32_t held_in[2];
  uint32_t capture_pos;
  int16_t chunk[kPassMax * 2];
  int16_t voice_mix[kPassMax * 2];
  int32_t pass_dry[kPassMax * 2], pass_wet[kPassMax * 2];  // voice sums of a pass rendered voice by voice
  int32_t pass_out1[kPassMax], pass_out3[kPassMax];
  uint16_t pass_noise[kPassMax];
  uint32_t fifo[kFifoFrames];
  uint32_t fifo_read, fifo_count;
  uint64_t fifo_overflows;

  // CD-audio input ring.
  uint32_t cd_ring[kCdRingFrames];
  uint32_t cd_read, cd_write, cd_fill;
  uint64_t cd_pushed, cd_dropped, cd_underflow;
};
extern SpuState g_spu;

extern const int16_t kGaussTable[512];

inline int32_t clamp16(int32_t v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }
inline uint16_t ctrl() { return g_spu.regs[kCtrl]; }

// Register block of voice v (guest voices in the register file, host voices
// in their own blocks).
inline const uint16_t* voice_regs(int v) {
  return v < kGuestVoices ? &g_spu.regs[v * kVoiceRegs] : g_spu.host_regs[v - kGuestVoices];
}
// Effective volume of a volume register and its sweep.
inline int16_t effective_volume(uint16_t reg, const PsxSpuSweep& s) {
  return (reg & 0x8000) ? s.level : static_cast<int16_t>(reg << 1);
}

// IRQ address check for an access of n bytes at byte address a.
void irq_check_slow(uint32_t a, uint32_t n);
inline void irq_check(uint32_t a, uint32_t n) {
  if (ctrl() & 0x40) irq_check_slow(a, n);
}
inline int16_t ram_read16(uint32_t a) {
  a &= kRamMask & ~1u;
  return static_cast<int16_t>(g_spu.ram[a] | g_spu.ram[a + 1] << 8);
}
inline void ram_write16(uint32_t a, int16_t v) {
  a &= kRamMask & ~1u;
  g_spu.ram[a] = static_cast<uint8_t>(v);
  g_spu.ram[a + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
}

// Voice engine (spu_voice.cpp).
void voice_key_on(int v);
void voice_key_off(int v);
// Block fetch, sample value, envelope step and pitch step of an active voice;
// returns its output sample.
int32_t voice_render(int v);
// The same for c samples of voice v at once, each sample's volume sweeps
// first (they go on after the voice ends): the sample values scaled by the
// volumes are added into dry (and wet when send), interleaved left/right,
// and the raw outputs written to out[0..c) when out is not null. noise[n]
// is the noise generator's value at sample n. Block events are held until
// voice_events_flush, which pushes those of all voices in sample order.
// The caller makes sure no IRQ check can fire in the pass.
void voice_render_run(int v, uint32_t c, const uint16_t* noise, bool send, int32_t* dry, int32_t* wet,
                      int32_t* out);
void voice_events_flush();
void noise_step();

// Reverb unit (spu_reverb.cpp).
void psx_spu_reverb_step(int32_t in_l, int32_t in_r, bool write_enable);

// Mixer reset (spu_mixer.cpp).
void mixer_reset();

// Diagnostics (spu_debug.cpp).
enum SpuEventKind : uint8_t { kEvKeyOn = 1, kEvKeyOff = 2, kEvEndStop = 3, kEvEndLoop = 4, kEvIrq = 5 };
void spu_event_push(uint8_t kind, int voice, uint32_t address);
void spu_events_clear();
void tap_feed(int tap, const int16_t* frames, int n);
enum AudioEventKind : uint16_t { kAevReg = 1, kAevCdPush = 7 };

}  // namespace spu_detail
