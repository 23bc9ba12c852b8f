// SPU voice engine: ADPCM block fetch and decode, 4-point interpolation with
// the console's table, the ADSR envelope, the pitch counter, the rate rule
// shared by envelopes and volume sweeps, and the noise generator.
//
// ADPCM blocks are 16 bytes: a header byte (low nibble shift 0..12, high
// nibble filter 0..4), a flag byte (bit 0 end, bit 1 repeat, bit 2 loop
// start) and 14 data bytes holding 28 4-bit samples, low nibble first.
#include <algorithm>
#include <vector>

#include "spu/host_bank.h"
#include "spu/shadow_mix.h"
#include "spu/spu_internal.h"

using namespace spu_detail;

namespace {

// PlayStation ADPCM prediction filters (coefficients / 64).
constexpr int32_t kFilter[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};

// The rate rule. r is 0..127; level is the current magnitude. never is the
// rate that never steps (127 for most users, 124 for release). Returns true
// with the signed step in *step when the counter overflowed.
// Step and counter increment of each rate before the exponential rule:
// kRateBase[decreasing][r].
struct RateBase {
  int32_t step[2][128], inc[128];
  constexpr RateBase() : step{}, inc{} {
    for (int r = 0; r < 128; ++r) {
      for (int d = 0; d < 2; ++d) {
        int32_t s = d ? (r & 3) - 8 : 7 - (r & 3);
        if (r < 44) s *= 1 << (11 - (r >> 2));
        step[d][r] = s;
      }
      inc[r] = r < 48 ? 0x8000 : (0x8000 >> ((r >> 2) - 11));
    }
  }
};
constexpr RateBase kRateBase;

inline bool rate_tick(int32_t& counter, int r, bool decreasing, bool exponential, int32_t level, int never,
                      int32_t* step) {
  int32_t s = kRateBase.step[decreasing][r];
  int32_t inc = kRateBase.inc[r];
  if (exponential) {
    if (decreasing) {
      s = (s * level) >> 15;
    } else if (level >= 0x6000) {
      if (r < 40) {
        s >>= 2;
      } else if (r < 44) {
        s >>= 1;
        inc = 0x4000;
      } else {
        inc >>= 2;
      }
    }
  }
  if (inc == 0) {
    if (r == never) return false;
    inc = 1;
  }
  counter += inc;
  if (!(counter & 0x8000)) return false;
  counter = 0;
  *step = s;
  return true;
}

const uint8_t kSilentBlock[16] = {0x00, 0x01};  // end without repeat

// Block events of a pass rendered voice by voice, held with the sample they
// belong to and pushed in the order a sample-by-sample pass makes them.
struct HeldEvent {
  uint32_t n;
  uint8_t kind, voice;
  uint32_t address;
};
std::vector<HeldEvent> g_held;
bool g_holding = false;
uint32_t g_hold_n = 0;

void block_event(uint8_t kind, int v, uint32_t address) {
  if (g_holding)
    g_held.push_back(HeldEvent{g_hold_n, kind, static_cast<uint8_t>(v), address});
  else
    spu_event_push(kind, v, address);
}

// The interpolation weights regrouped per index i, in the order of the four
// samples they scale (oldest first): one contiguous load per output sample.
struct GaussRows {
  int16_t w[256][4];
  GaussRows() {
    for (int i = 0; i < 256; ++i) {
      w[i][0] = kGaussTable[0xFF - i];
      w[i][1] = kGaussTable[0x1FF - i];
      w[i][2] = kGaussTable[0x100 + i];
      w[i][3] = kGaussTable[i];
    }
  }
};
const GaussRows kGaussRows;

void fetch_block(int v, PsxSpuVoice& vc) {
  uint32_t addr;
  if (vc.flags & 1) {
    addr = vc.repeat_addr & kRamMask;
    vc.cur_addr = addr;
    if (!(vc.flags & 2)) {
      block_event(kEvEndStop, v, addr);
      vc.env_phase = kRelease;
      vc.env_counter = 0;
      vc.env = 0;
    } else {
      block_event(kEvEndLoop, v, vc.repeat_addr);
    }
  } else {
    addr = vc.cur_addr & kRamMask;
  }
  if (addr >= 0x7FFF1) addr = 0;

  const uint8_t* src;
  if (vc.bank == 0) {
    irq_check(addr, 16);
    src = g_spu.ram + addr;
  } else {
    // Host sample bank: outside its data the voice plays a silent end block.
    src = host_bank_block(vc.bank, addr);
    if (!src) src = kSilentBlock;
  }

  vc.samples[0] = vc.samples[28];
  vc.samples[1] = vc.samples[29];
  vc.samples[2] = vc.samples[30];

  const uint8_t header = src[0];
  int shift = header & 0xF;
  if (shift > 12) shift = 12;
  const int filter = header >= 0x50 ? 0 : header >> 4;
  const int32_t c0 = kFilter[filter][0], c1 = kFilter[filter][1];
  int32_t s1 = vc.s1, s2 = vc.s2;
  int16_t* out = vc.samples + 3;
  for (int i = 0; i < 14; ++i) {
    const uint8_t b = src[2 + i];
    for (int k = 0; k < 2; ++k) {
      const int32_t nib = (k ? b >> 4 : b) & 0xF;
      const int32_t n = static_cast<int16_t>(nib << 12) >> shift;
      int32_t s = n + ((c0 * s1 + c1 * s2 + 32) >> 6);
      s = clamp16(s);
      s2 = s1;
      s1 = s;
      *out++ = static_cast<int16_t>(s);
    }
  }
  vc.s1 = static_cast<int16_t>(s1);
  vc.s2 = static_cast<int16_t>(s2);

  const uint8_t flag = src[1];
  if (flag & 4) {
    vc.repeat_addr = addr;
    if (v < kGuestVoices) g_spu.regs[v * kVoiceRegs + kLoop] = static_cast<uint16_t>(addr >> 3);
  }
  vc.flags = flag;
  vc.sample_idx = 0;
  vc.cur_addr = (addr + 16) & kRamMask;
  if (v < kGuestVoices && (flag & 1)) g_spu.endx |= 1u << v;
}

inline void envelope_step(PsxSpuVoice& vc, const uint16_t* regs) {
  const uint16_t lo = regs[kAdsrLo], hi = regs[kAdsrHi];
  int32_t env = vc.env, step = 0;
  switch (vc.env_phase) {
    case kAttack:
      if (env != 0x7FFF) {
        if (rate_tick(vc.env_counter, (lo >> 8) & 0x7F, false, lo & 0x8000, env, 127, &step)) {
          env += step;
          if (env > 0x7FFF) env = 0x7FFF;
        }
        break;
      }
      vc.env_phase = kDecay;
      [[fallthrough]];
    case kDecay:
      if (rate_tick(vc.env_counter, 4 * ((lo >> 4) & 0xF), true, true, env, -1, &step)) {
        const int32_t before = env;
        env += step;
        if (env < 0) env = 0;
        if (env != before && static_cast<uint32_t>(env) < ((lo & 0xFu) + 1) * 0x800u) vc.env_phase = kSustain;
      }
      break;
    case kSustain: {
      const bool dec = hi & 0x4000;
      if (rate_tick(vc.env_counter, (hi >> 6) & 0x7F, dec, hi & 0x8000, env, 127, &step)) {
        env += step;
        if (dec && env < 0) env = 0;
        if (!dec && env > 0x7FFF) env = 0x7FFF;
      }
      break;
    }
    default:
      if (rate_tick(vc.env_counter, 4 * (hi & 0x1F), true, hi & 0x20, env, 124, &step)) {
        env += step;
        if (env < 0) env = 0;
      }
      break;
  }
  vc.env = static_cast<int16_t>(env);
  if (vc.env_phase == kRelease && env == 0) vc.active = 0;
}

// The output of sample value `value` at the voice's envelope, then the
// envelope and pitch steps.
inline int32_t voice_finish(PsxSpuVoice& vc, const uint16_t* regs, int32_t value) {
  const int32_t out = clamp16((value * vc.env) >> 15);

  envelope_step(vc, regs);

  vc.phase += regs[kPitch] & 0x3FFF;
  uint32_t adv = vc.phase >> 12;
  const uint32_t room = static_cast<uint32_t>(28 - vc.sample_idx);
  if (adv > room) adv = room;
  vc.sample_idx += static_cast<int32_t>(adv);
  vc.phase -= adv << 12;
  return out;
}

inline int32_t gauss_value(const PsxSpuVoice& vc) {
  const uint32_t i = (vc.phase >> 4) & 0xFF;
  const int16_t* s = vc.samples + vc.sample_idx;  // s[0..3] = oldest .. newest
  const int16_t* g = kGaussRows.w[i];
  return static_cast<int16_t>((g[0] * s[0] + g[1] * s[1] + g[2] * s[2] + g[3] * s[3]) >> 15);
}

inline bool voice_noise(int v) {
  return v < kGuestVoices ? ((g_spu.regs[kNonLo] | g_spu.regs[kNonHi] << 16) >> v) & 1
                          : g_spu.host_mode[v - kGuestVoices] & 1;
}

}  // namespace

namespace spu_detail {

void voice_key_on(int v) {
  PsxSpuVoice& vc = g_spu.voices[v];
  const uint16_t* regs = voice_regs(v);
  vc.bank = vc.pending_bank;
  vc.pending_bank = 0;
  for (int16_t& s : vc.samples) s = 0;
  vc.phase = 0;
  vc.s1 = vc.s2 = 0;
  vc.flags = 0;
  vc.env = 0;
  vc.env_counter = 0;
  vc.env_phase = kAttack;
  vc.active = 1;
  vc.cur_addr = static_cast<uint32_t>(regs[kStart] & 0xFFFE) << 3;
  vc.repeat_addr = static_cast<uint32_t>(regs[kLoop] & 0xFFFE) << 3;
  vc.sample_idx = 28;
  g_spu.key_on_count += 1;
  if (v < kGuestVoices) g_spu.endx &= ~(1u << v);
  spu_event_push(kEvKeyOn, v, vc.cur_addr);
}

void voice_key_off(int v) {
  PsxSpuVoice& vc = g_spu.voices[v];
  spu_event_push(kEvKeyOff, v, vc.cur_addr);
  vc.env_phase = kRelease;
  vc.env_counter = 0;
}

int32_t voice_render(int v) {
  PsxSpuVoice& vc = g_spu.voices[v];
  const uint16_t* regs = voice_regs(v);
  if (vc.sample_idx >= 28) fetch_block(v, vc);

  if (g_shadow_rec) {
    // The decoded samples around the play position (the previous, the
    // current and the next two, held inside the block), for the cubic
    // interpolation of the shadow mix: not the Gaussian window, which
    // trails three samples behind.
    PsxSpuShadowVoice& e = g_shadow_rec->voices[v];
    const int16_t* decoded = vc.samples + 3;
    const int32_t i = vc.sample_idx;
    e.valid = 1;
    e.p[0] = decoded[std::max(i, 1) - 1];
    e.p[1] = decoded[i];
    e.p[2] = decoded[std::min(i, 26) + 1];
    e.p[3] = decoded[std::min(i, 25) + 2];
    e.t = static_cast<float>(vc.phase) * (1.0f / 4096.0f);
    e.env = vc.env;
  }

  const int32_t value = voice_noise(v) ? static_cast<int16_t>(g_spu.noise_lfsr) : gauss_value(vc);
  return voice_finish(vc, regs, value);
}

void voice_render_run(int v, uint32_t c, const uint16_t* noise, bool send, int32_t* dry, int32_t* wet,
                      int32_t* out) {
  PsxSpuVoice& vc = g_spu.voices[v];
  const uint16_t* regs = voice_regs(v);
  PsxSpuSweep* sweep = g_spu.voice_sweep[v];
  const uint16_t reg_l = regs[kVolL], reg_r = regs[kVolR];
  const bool sweep_l = reg_l & 0x8000, sweep_r = reg_r & 0x8000;
  const bool is_noise = voice_noise(v);
  g_holding = true;
  uint32_t n = 0;
  for (; n < c && vc.active; ++n) {
    if (sweep_l) psx_spu_volume_sweep_step(&sweep[0], reg_l);
    if (sweep_r) psx_spu_volume_sweep_step(&sweep[1], reg_r);
    if (vc.sample_idx >= 28) {
      g_hold_n = n;
      fetch_block(v, vc);
    }
    const int32_t o = voice_finish(vc, regs, is_noise ? static_cast<int16_t>(noise[n]) : gauss_value(vc));
    if (out) out[n] = o;
    if (o == 0) continue;
    const int32_t l = (o * effective_volume(reg_l, sweep[0])) >> 15;
    const int32_t r = (o * effective_volume(reg_r, sweep[1])) >> 15;
    dry[2 * n] += l;
    dry[2 * n + 1] += r;
    if (send) {
      wet[2 * n] += l;
      wet[2 * n + 1] += r;
    }
  }
  g_holding = false;
  for (; n < c; ++n) {
    if (sweep_l) psx_spu_volume_sweep_step(&sweep[0], reg_l);
    if (sweep_r) psx_spu_volume_sweep_step(&sweep[1], reg_r);
  }
}

void voice_events_flush() {
  if (g_held.empty()) return;
  std::stable_sort(g_held.begin(), g_held.end(), [](const HeldEvent& a, const HeldEvent& b) { return a.n < b.n; });
  for (const HeldEvent& e : g_held) spu_event_push(e.kind, e.voice, e.address);
  g_held.clear();
}

void noise_step() {
  const uint16_t c = ctrl();
  g_spu.noise_timer -= 4 + ((c >> 8) & 3);
  if (g_spu.noise_timer < 0) {
    const uint16_t l = g_spu.noise_lfsr;
    const uint16_t fb = 1u ^ (((l >> 15) ^ (l >> 12) ^ (l >> 11) ^ (l >> 10)) & 1u);
    g_spu.noise_lfsr = static_cast<uint16_t>((l << 1) | fb);
    const int32_t period = 0x20000 >> ((c >> 10) & 0xF);
    g_spu.noise_timer += period;
    if (g_spu.noise_timer < 0) g_spu.noise_timer += period;
  }
}

}  // namespace spu_detail

extern "C" void psx_spu_volume_sweep_step(PsxSpuSweep* sweep, uint16_t reg) {
  if (!(reg & 0x8000)) return;
  const bool neg = reg & 0x1000;
  int32_t level = neg ? -sweep->level : sweep->level;
  if (level < 0) level = 0;
  if (level > 0x7FFF) level = 0x7FFF;
  int32_t step = 0;
  if (rate_tick(sweep->counter, reg & 0x7F, reg & 0x2000, reg & 0x4000, level, 127, &step)) {
    level += step;
    if (level < 0) level = 0;
    if (level > 0x7FFF) level = 0x7FFF;
    sweep->level = static_cast<int16_t>(neg ? -level : level);
  }
}
