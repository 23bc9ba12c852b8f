// SPU mixer: turns elapsed guest time into 44.1 kHz stereo samples (one per
// 768 cycles of the 33.8688 MHz clock) in passes of at most 2048, and keeps
// the 16384-frame output FIFO that the audio output drains.
//
// Per sample: main-volume sweeps, voice sweeps, the voices (sum into the dry
// mix and, per EON bit, the reverb send), CD audio from its input ring, the
// capture buffers in the first 4 KiB of sound RAM (CD left/right, voice 1,
// voice 3), noise, reverb every second sample, main volume.
#include <algorithm>

#include "core/sched.h"
#include "spu/shadow_mix.h"
#include "spu/spu_internal.h"

using namespace spu_detail;

namespace {

inline int16_t main_volume(int ch) { return effective_volume(g_spu.regs[kMainL + ch], g_spu.main_sweep[ch]); }

inline void capture_write(uint32_t a, int32_t v) {
  irq_check(a, 2);
  ram_write16(a, static_cast<int16_t>(v));
}

inline uint16_t abs16(int16_t v) { return static_cast<uint16_t>(v < 0 ? -static_cast<int32_t>(v) : v); }

void fifo_push(uint32_t frame) {
  if (g_spu.fifo_count == kFifoFrames) {
    g_spu.fifo_read = (g_spu.fifo_read + 1) % kFifoFrames;
    g_spu.fifo_count -= 1;
    g_spu.fifo_overflows += 1;
  }
  g_spu.fifo[(g_spu.fifo_read + g_spu.fifo_count) % kFifoFrames] = frame;
  g_spu.fifo_count += 1;
}

// Whether voice v sends to the reverb unit.
inline bool reverb_send(int v, uint32_t eon) {
  return v < kGuestVoices ? ((eon >> v) & 1) : (g_spu.host_mode[v - kGuestVoices] & 2);
}

// Whether no voice in live can read, in a pass of c samples, a block of
// sound RAM the pass itself writes (the capture buffers in the first 4 KiB,
// the reverb work area while reverb writes are on): such a voice must see
// the writes of the samples before its read. The blocks a voice can fetch
// in the pass (at most k) are followed as the voice would, by their flags:
// every block before the first one in a written area is as the pass found it.
bool voices_read_safely(uint32_t c, uint64_t live, uint16_t cnt) {
  const uint32_t reverb_base = (cnt & 0x80) ? static_cast<uint32_t>(g_spu.regs[kRvbBase]) * 8 : kRamSize;
  for (uint64_t m = live; m; m &= m - 1) {
    const int v = __builtin_ctzll(m);
    const PsxSpuVoice& vc = g_spu.voices[v];
    if (vc.bank != 0) continue;  // host banks are not sound RAM
    const uint64_t pitch = voice_regs(v)[kPitch] & 0x3FFF;
    const uint64_t k = (vc.sample_idx + ((vc.phase + c * pitch) >> 12)) / 28 + 2;
    uint32_t cur = vc.cur_addr, rep = vc.repeat_addr;
    uint8_t flags = vc.flags;
    for (uint64_t i = 0; i < k; ++i) {
      uint32_t addr = ((flags & 1) ? rep : cur) & kRamMask;
      if (addr >= 0x7FFF1) addr = 0;
      if (addr < 0x1000 || addr + 16 > reverb_base) return false;
      flags = g_spu.ram[addr + 1];
      if (flags & 4) rep = addr;
      cur = (addr + 16) & kRamMask;
    }
  }
  return true;
}

// The voices of a pass of c samples, one voice at a time, into the pass
// sums; the noise generator's values are read ahead and its state put back
// for the mixer to step it again.
void render_voices(uint32_t c, uint64_t live, uint64_t sweeping, int voice_count) {
  std::fill_n(g_spu.pass_dry, 2 * c, 0);
  std::fill_n(g_spu.pass_wet, 2 * c, 0);
  std::fill_n(g_spu.pass_out1, c, 0);
  std::fill_n(g_spu.pass_out3, c, 0);
  const uint32_t eon = g_spu.regs[kEonLo] | static_cast<uint32_t>(g_spu.regs[kEonHi]) << 16;
  const uint32_t non = g_spu.regs[kNonLo] | static_cast<uint32_t>(g_spu.regs[kNonHi]) << 16;
  bool noise = (non & live & 0xFFFFFF) != 0;
  for (int v = kGuestVoices; v < voice_count; ++v)
    if (((live >> v) & 1) && (g_spu.host_mode[v - kGuestVoices] & 1)) noise = true;
  if (noise) {
    const uint16_t lfsr = g_spu.noise_lfsr;
    const int32_t timer = g_spu.noise_timer;
    for (uint32_t n = 0; n < c; ++n) {
      g_spu.pass_noise[n] = g_spu.noise_lfsr;
      noise_step();
    }
    g_spu.noise_lfsr = lfsr;
    g_spu.noise_timer = timer;
  }
  for (uint64_t m = live; m; m &= m - 1) {
    const int v = __builtin_ctzll(m);
    int32_t* out = v == 1 ? g_spu.pass_out1 : (v == 3 ? g_spu.pass_out3 : nullptr);
    voice_render_run(v, c, g_spu.pass_noise, reverb_send(v, eon), g_spu.pass_dry, g_spu.pass_wet, out);
  }
  // Voices that do not play still sweep their volumes.
  for (uint64_t m = sweeping & ~live; m; m &= m - 1) {
    const int v = __builtin_ctzll(m);
    const uint16_t* regs = voice_regs(v);
    for (uint32_t n = 0; n < c; ++n) {
      if (regs[kVolL] & 0x8000) psx_spu_volume_sweep_step(&g_spu.voice_sweep[v][0], regs[kVolL]);
      if (regs[kVolR] & 0x8000) psx_spu_volume_sweep_step(&g_spu.voice_sweep[v][1], regs[kVolR]);
    }
  }
  voice_events_flush();
}

void run_pass(uint32_t c, bool queue) {
  const uint16_t cnt = ctrl();
  const bool on = cnt & 0x8000;
  const int voice_count = g_spu.host_voices_enabled ? kAllVoices : kGuestVoices;
  // The voices that play and the voices whose volume sweeps, as the pass
  // starts: no voice is keyed on during a pass (register writes catch the
  // mixer up first), one that ends in it drops out of `live`.
  uint64_t live = 0, sweeping = 0;
  for (int v = 0; v < voice_count; ++v) {
    const uint16_t* regs = voice_regs(v);
    if ((regs[kVolL] | regs[kVolR]) & 0x8000) sweeping |= uint64_t(1) << v;
    if (g_spu.voices[v].active) live |= uint64_t(1) << v;
  }
  const bool any_active = on && live != 0;
  // Voice by voice when nothing in the pass can raise the IRQ (no check
  // armed, or the flag already up), no voice reads what the pass writes and
  // no shadow mix records each sample:
  // the voices are independent then, and one voice's run of samples costs
  // far less than as many single samples.
  const bool by_voice =
      any_active && !g_shadow_on && (!(cnt & 0x40) || g_spu.irq_flag) && voices_read_safely(c, live, cnt);
  if (by_voice) render_voices(c, live, sweeping, voice_count);
  const int32_t cd_l = static_cast<int16_t>(g_spu.regs[kCdVolL]);
  const int32_t cd_r = static_cast<int16_t>(g_spu.regs[kCdVolR]);
  const uint32_t eon = g_spu.regs[kEonLo] | static_cast<uint32_t>(g_spu.regs[kEonHi]) << 16;
  int32_t pass_peak = 0;

  shadow_begin_pass();
  for (uint32_t n = 0; n < c; ++n) {
    int16_t* frame = g_spu.chunk + 2 * n;
    g_shadow_rec = g_shadow_on ? shadow_record(n) : nullptr;
    if (!on) {
      frame[0] = frame[1] = 0;
      if (g_shadow_rec) g_shadow_rec->spu_enabled = 0;
      continue;
    }
    const int32_t main_l = main_volume(0), main_r = main_volume(1);
    if (g_shadow_rec) {
      g_shadow_rec->main_l = static_cast<int16_t>(main_l >> 1);
      g_shadow_rec->main_r = static_cast<int16_t>(main_r >> 1);
      g_shadow_rec->spu_enabled = 1;
    }
    if (g_spu.regs[kMainL] & 0x8000) psx_spu_volume_sweep_step(&g_spu.main_sweep[0], g_spu.regs[kMainL]);
    if (g_spu.regs[kMainR] & 0x8000) psx_spu_volume_sweep_step(&g_spu.main_sweep[1], g_spu.regs[kMainR]);

    int32_t dry_l = 0, dry_r = 0, send_l = 0, send_r = 0, out1 = 0, out3 = 0;
    if (by_voice) {
      dry_l = g_spu.pass_dry[2 * n];
      dry_r = g_spu.pass_dry[2 * n + 1];
      send_l = g_spu.pass_wet[2 * n];
      send_r = g_spu.pass_wet[2 * n + 1];
      out1 = g_spu.pass_out1[n];
      out3 = g_spu.pass_out3[n];
    } else if (any_active) {
      for (uint64_t m = sweeping; m; m &= m - 1) {
        const int v = __builtin_ctzll(m);
        const uint16_t* regs = voice_regs(v);
        if (regs[kVolL] & 0x8000) psx_spu_volume_sweep_step(&g_spu.voice_sweep[v][0], regs[kVolL]);
        if (regs[kVolR] & 0x8000) psx_spu_volume_sweep_step(&g_spu.voice_sweep[v][1], regs[kVolR]);
      }
      // The shadow record holds every voice's volumes, active or not.
      if (g_shadow_rec) {
        for (int v = 0; v < voice_count; ++v) {
          const uint16_t* regs = voice_regs(v);
          g_shadow_rec->voices[v].vol_l = static_cast<int16_t>(effective_volume(regs[kVolL], g_spu.voice_sweep[v][0]) >> 1);
          g_shadow_rec->voices[v].vol_r = static_cast<int16_t>(effective_volume(regs[kVolR], g_spu.voice_sweep[v][1]) >> 1);
        }
      }
      for (uint64_t m = live; m; m &= m - 1) {
        const int v = __builtin_ctzll(m);
        if (!g_spu.voices[v].active) {
          live &= ~(uint64_t(1) << v);
          continue;
        }
        const int32_t o = voice_render(v);
        if (v == 1) out1 = o;
        if (v == 3) out3 = o;
        const uint16_t* regs = voice_regs(v);
        if (o == 0) continue;
        const int32_t l = (o * effective_volume(regs[kVolL], g_spu.voice_sweep[v][0])) >> 15;
        const int32_t r = (o * effective_volume(regs[kVolR], g_spu.voice_sweep[v][1])) >> 15;
        dry_l += l;
        dry_r += r;
        if (reverb_send(v, eon)) {
          send_l += l;
          send_r += r;
        }
      }
    }
    g_spu.voice_mix[2 * n] = static_cast<int16_t>(clamp16(dry_l));
    g_spu.voice_mix[2 * n + 1] = static_cast<int16_t>(clamp16(dry_r));

    int32_t raw_l = 0, raw_r = 0;
    if (g_spu.cd_fill) {
      const uint32_t f = g_spu.cd_ring[g_spu.cd_read];
      g_spu.cd_read = (g_spu.cd_read + 1) % kCdRingFrames;
      g_spu.cd_fill -= 1;
      raw_l = static_cast<int16_t>(f & 0xFFFF);
      raw_r = static_cast<int16_t>(f >> 16);
    } else if ((cnt & 1) && g_spu.cd_pushed) {
      g_spu.cd_underflow += 1;
    }
    if (cnt & 1) {
      const int32_t l = (raw_l * cd_l) >> 15, r = (raw_r * cd_r) >> 15;
      dry_l += l;
      dry_r += r;
      if (cnt & 4) {
        send_l += l;
        send_r += r;
      }
    }

    const uint32_t a = g_spu.capture_pos;
    capture_write(a, raw_l);
    capture_write(0x400 + a, raw_r);
    capture_write(0x800 + a, out1);
    capture_write(0xC00 + a, out3);
    g_spu.capture_pos = (a + 2) & 0x3FF;

    noise_step();

    int32_t wet_l, wet_r;
    if (g_spu.reverb_toggle) {
      const int32_t in_l = clamp16((send_l + g_spu.held_in[0]) >> 1);
      const int32_t in_r = clamp16((send_r + g_spu.held_in[1]) >> 1);
      const int32_t old_l = g_spu.reverb_out[0], old_r = g_spu.reverb_out[1];
      psx_spu_reverb_step(in_l, in_r, cnt & 0x80);
      wet_l = (old_l + g_spu.reverb_out[0]) >> 1;
      wet_r = (old_r + g_spu.reverb_out[1]) >> 1;
      g_spu.reverb_toggle = 0;
    } else {
      g_spu.held_in[0] = send_l;
      g_spu.held_in[1] = send_r;
      wet_l = g_spu.reverb_out[0];
      wet_r = g_spu.reverb_out[1];
      g_spu.reverb_toggle = 1;
    }

    const int32_t l = std::min((clamp16(dry_l + wet_l) * main_l) >> 15, 32767);
    const int32_t r = std::min((clamp16(dry_r + wet_r) * main_r) >> 15, 32767);
    frame[0] = static_cast<int16_t>(l);
    frame[1] = static_cast<int16_t>(r);
    const int32_t m = std::max(abs16(frame[0]), abs16(frame[1]));
    if (m) g_spu.nonzero_frames += 1;
    pass_peak = std::max(pass_peak, m);
  }

  if (g_shadow_on) {
    g_shadow_rec = nullptr;
    psx_spu_shadow_check(g_spu.chunk, c);
  }
  if (on) tap_feed(3, g_spu.voice_mix, static_cast<int>(c));
  g_spu.render_frames += c;
  g_spu.last_peak = pass_peak;
  g_spu.peak = std::max(g_spu.peak, pass_peak);
  tap_feed(0, g_spu.chunk, static_cast<int>(c));
  if (queue)
    for (uint32_t n = 0; n < c; ++n)
      fifo_push(static_cast<uint16_t>(g_spu.chunk[2 * n]) |
                static_cast<uint32_t>(static_cast<uint16_t>(g_spu.chunk[2 * n + 1])) << 16);
}

}  // namespace

namespace spu_detail {

void mixer_reset() {
  g_spu.render_frames = g_spu.nonzero_frames = 0;
  g_spu.last_peak = g_spu.peak = 0;
  g_spu.reverb_toggle = 0;
  g_spu.held_in[0] = g_spu.held_in[1] = 0;
  g_spu.capture_pos = 0;
  g_spu.started = 0;
  g_spu.busy = 0;
  g_spu.last_cycle = 0;
  g_spu.fifo_read = g_spu.fifo_count = 0;
}

}  // namespace spu_detail

extern "C" {

void psx_spu_catch_up(void) {
  const uint64_t now = psx_sched_now();
  if (!g_spu.started) {
    g_spu.last_cycle = now;
    g_spu.started = 1;
  }
  if (now < g_spu.last_cycle) {
    g_spu.last_cycle = now;
    return;
  }
  if (now - g_spu.last_cycle < kCyclesPerSample || g_spu.busy) return;
  uint64_t n = (now - g_spu.last_cycle) / kCyclesPerSample;
  g_spu.last_cycle += n * kCyclesPerSample;
  g_spu.busy = 1;
  const bool queue = !g_spu.mix_hook || g_spu.mix_hook() == 0;
  while (n > 0) {
    const uint32_t c = n < kPassMax ? static_cast<uint32_t>(n) : kPassMax;
    run_pass(c, queue);
    n -= c;
  }
  g_spu.busy = 0;
}

void psx_spu_set_mix_hook(PsxSpuMixHook hook) { g_spu.mix_hook = hook; }

uint32_t psx_spu_output_available(void) { return g_spu.fifo_count; }

uint32_t psx_spu_output_read(uint32_t* dst, uint32_t n) {
  if (!dst) return 0;
  const uint32_t c = std::min(n, g_spu.fifo_count);
  for (uint32_t i = 0; i < c; ++i) dst[i] = g_spu.fifo[(g_spu.fifo_read + i) % kFifoFrames];
  g_spu.fifo_read = (g_spu.fifo_read + c) % kFifoFrames;
  g_spu.fifo_count -= c;
  return c;
}

void psx_spu_output_skip(uint32_t n) {
  const uint32_t c = std::min(n, g_spu.fifo_count);
  g_spu.fifo_read = (g_spu.fifo_read + c) % kFifoFrames;
  g_spu.fifo_count -= c;
}

void psx_spu_output_reset(void) { g_spu.fifo_read = g_spu.fifo_count = 0; }

uint64_t psx_spu_output_overflows(void) { return g_spu.fifo_overflows; }

}  // extern "C"
