// SPU save-state payloads.
//
// State (offsets in bytes):
//   0     256 register halfwords from 0x1F801C00
//   512   24 voice records of 114 bytes (guest voices)
//   3248  transfer address, key-on count, ENDX, last KON, last KOFF (u32 each)
//   3268  IRQ flag (u8), noise LFSR (u16), noise timer (s32), reverb position
//         (u32), reverb toggle (u8), held reverb input L/R, reverb output L/R
//         (s32 each), capture position (u32), main sweeps L/R (s16 level,
//         s32 counter)
//   3312  only with host voices: 24 x (8 register halfwords, mode byte,
//         voice record)
//   end   cycle phase (u32), absent in the two shorter accepted sizes
// Voice record: active, current address, repeat address, bank, pending bank
// (u32 each), 28 decoded samples, 3 history samples, sample index (s32),
// pitch phase (u32), ADPCM s1, s2, flags (u8), envelope (s16), envelope
// counter (s32), envelope phase (u8), left and right sweep (s16, s32).
//
// Loading parses the whole payload into a scratch copy of the state and
// checks every field that indexes or sizes something before anything is
// committed, so a refused payload changes nothing.
#include "spu/spu_state.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/sched.h"
#include "spu/spu_internal.h"
#include "util/crc32.h"

using namespace spu_detail;

namespace {

constexpr uint32_t kVoiceRecord = 114;
constexpr uint32_t kHostEntry = 16 + 1 + kVoiceRecord;
constexpr uint32_t kBaseBody = 3312;
constexpr uint32_t kHostBody = kBaseBody + kGuestVoices * kHostEntry;  // 6456
constexpr uint32_t kPhaseBytes = 4;

struct Writer {
  uint8_t* p;
  void u8(uint8_t v) { *p++ = v; }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v));
    u8(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v));
    u16(static_cast<uint16_t>(v >> 16));
  }
  void s16(int16_t v) { u16(static_cast<uint16_t>(v)); }
  void s32(int32_t v) { u32(static_cast<uint32_t>(v)); }
};

struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  bool ok = true;
  uint8_t u8() {
    if (p >= end) {
      ok = false;
      return 0;
    }
    return *p++;
  }
  uint16_t u16() {
    const uint16_t lo = u8();
    return static_cast<uint16_t>(lo | u8() << 8);
  }
  uint32_t u32() {
    const uint32_t lo = u16();
    return lo | static_cast<uint32_t>(u16()) << 16;
  }
  int16_t s16() { return static_cast<int16_t>(u16()); }
  int32_t s32() { return static_cast<int32_t>(u32()); }
};

void psx_spu_state_save_voice(Writer& w, const PsxSpuVoice& v, const PsxSpuSweep (&sw)[2]) {
  w.u32(static_cast<uint32_t>(v.active));
  w.u32(v.cur_addr);
  w.u32(v.repeat_addr);
  w.u32(v.bank);
  w.u32(v.pending_bank);
  for (int i = 0; i < 28; ++i) w.s16(v.samples[3 + i]);
  for (int i = 0; i < 3; ++i) w.s16(v.samples[i]);
  w.s32(v.sample_idx);
  w.u32(v.phase);
  w.s16(v.s1);
  w.s16(v.s2);
  w.u8(v.flags);
  w.s16(v.env);
  w.s32(v.env_counter);
  w.u8(v.env_phase);
  for (const PsxSpuSweep& s : sw) {
    w.s16(s.level);
    w.s32(s.counter);
  }
}

// Reads one record; false when a field is out of the range the voice engine
// can index with (bank numbers, sample index, envelope phase and level,
// flag bits, addresses).
bool psx_spu_state_load_voice(Reader& r, PsxSpuVoice& v, PsxSpuSweep (&sw)[2]) {
  v.active = static_cast<int32_t>(r.u32());
  v.cur_addr = r.u32();
  v.repeat_addr = r.u32();
  v.bank = r.u32();
  v.pending_bank = r.u32();
  for (int i = 0; i < 28; ++i) v.samples[3 + i] = r.s16();
  for (int i = 0; i < 3; ++i) v.samples[i] = r.s16();
  v.sample_idx = r.s32();
  v.phase = r.u32();
  v.s1 = r.s16();
  v.s2 = r.s16();
  v.flags = r.u8();
  v.env = r.s16();
  v.env_counter = r.s32();
  v.env_phase = r.u8();
  for (PsxSpuSweep& s : sw) {
    s.level = r.s16();
    s.counter = r.s32();
  }
  return r.ok && (v.active == 0 || v.active == 1) && v.cur_addr < kRamSize && v.repeat_addr < kRamSize &&
         v.bank <= 31 && v.pending_bank <= 31 && v.sample_idx >= 0 && v.sample_idx <= 28 && v.phase <= 0xFFFF &&
         v.flags <= 7 && v.env >= 0 && v.env_phase <= kRelease;
}

// The parts of the state the payload carries.
struct Image {
  uint16_t regs[256];
  PsxSpuVoice voices[kAllVoices];
  PsxSpuSweep voice_sweep[kAllVoices][2];
  PsxSpuSweep main_sweep[2];
  uint16_t host_regs[kGuestVoices][kVoiceRegs];
  uint8_t host_mode[kGuestVoices];
  uint8_t host_voices_enabled;
  uint32_t transfer_addr, key_on_count, endx;
  uint16_t kon[2], koff[2];
  uint8_t irq_flag;
  uint16_t noise_lfsr;
  int32_t noise_timer;
  uint32_t reverb_cur;
  uint8_t reverb_toggle;
  int32_t held_in[2], reverb_out[2];
  uint32_t capture_pos;
};

void write_state(uint8_t* dst, uint32_t phase) {
  Writer w{dst};
  for (uint16_t r : g_spu.regs) w.u16(r);
  for (int v = 0; v < kGuestVoices; ++v) psx_spu_state_save_voice(w, g_spu.voices[v], g_spu.voice_sweep[v]);
  w.u32(g_spu.transfer_addr);
  w.u32(g_spu.key_on_count);
  w.u32(g_spu.endx);
  w.u32(g_spu.kon[0] | static_cast<uint32_t>(g_spu.kon[1]) << 16);
  w.u32(g_spu.koff[0] | static_cast<uint32_t>(g_spu.koff[1]) << 16);
  w.u8(g_spu.irq_flag);
  w.u16(g_spu.noise_lfsr);
  w.s32(g_spu.noise_timer);
  w.u32(g_spu.reverb_cur);
  w.u8(g_spu.reverb_toggle);
  w.s32(g_spu.held_in[0]);
  w.s32(g_spu.held_in[1]);
  w.s32(g_spu.reverb_out[0]);
  w.s32(g_spu.reverb_out[1]);
  w.u32(g_spu.capture_pos);
  for (const PsxSpuSweep& s : g_spu.main_sweep) {
    w.s16(s.level);
    w.s32(s.counter);
  }
  if (g_spu.host_voices_enabled) {
    for (int h = 0; h < kGuestVoices; ++h) {
      for (uint16_t r : g_spu.host_regs[h]) w.u16(r);
      w.u8(g_spu.host_mode[h]);
      psx_spu_state_save_voice(w, g_spu.voices[kGuestVoices + h], g_spu.voice_sweep[kGuestVoices + h]);
    }
  }
  w.u32(phase);
}

uint32_t current_phase() {
  const uint64_t now = psx_sched_now();
  return now >= g_spu.last_cycle ? static_cast<uint32_t>(now - g_spu.last_cycle) : 0;
}

}  // namespace

extern "C" {

uint32_t psx_spu_state_size(void) { return (g_spu.host_voices_enabled ? kHostBody : kBaseBody) + kPhaseBytes; }

int psx_spu_state_check_size(uint32_t size) {
  return size == kBaseBody || size == kBaseBody + kPhaseBytes || size == kHostBody ||
                 size == kHostBody + kPhaseBytes
             ? 1
             : 0;
}

uint32_t psx_spu_state_save(uint8_t* dst) {
  psx_spu_catch_up();
  const uint32_t phase = current_phase();
  if (dst) write_state(dst, phase);
  return phase;
}

int psx_spu_state_load(const uint8_t* payload, uint32_t size) {
  psx_sched_device_changed(PSX_SCHED_SLOT_SAMPLE_TICK);  // the interrupt enable gates the sample tick
  if (!payload || !psx_spu_state_check_size(size)) return 0;
  const bool host = size >= kHostBody;
  const bool has_phase = size == kBaseBody + kPhaseBytes || size == kHostBody + kPhaseBytes;

  auto img = std::make_unique<Image>();
  Image& m = *img;
  std::memset(&m, 0, sizeof m);
  Reader r{payload, payload + size};
  for (uint16_t& reg : m.regs) reg = r.u16();
  for (int v = 0; v < kGuestVoices; ++v)
    if (!psx_spu_state_load_voice(r, m.voices[v], m.voice_sweep[v])) return 0;
  m.transfer_addr = r.u32();
  m.key_on_count = r.u32();
  m.endx = r.u32();
  const uint32_t kon = r.u32(), koff = r.u32();
  m.kon[0] = static_cast<uint16_t>(kon);
  m.kon[1] = static_cast<uint16_t>(kon >> 16);
  m.koff[0] = static_cast<uint16_t>(koff);
  m.koff[1] = static_cast<uint16_t>(koff >> 16);
  m.irq_flag = r.u8();
  m.noise_lfsr = r.u16();
  m.noise_timer = r.s32();
  m.reverb_cur = r.u32();
  m.reverb_toggle = r.u8();
  m.held_in[0] = r.s32();
  m.held_in[1] = r.s32();
  m.reverb_out[0] = r.s32();
  m.reverb_out[1] = r.s32();
  m.capture_pos = r.u32();
  for (PsxSpuSweep& s : m.main_sweep) {
    s.level = r.s16();
    s.counter = r.s32();
  }
  if (!r.ok || m.transfer_addr >= kRamSize || m.endx > 0xFFFFFF || m.irq_flag > 1 || m.reverb_toggle > 1 ||
      m.reverb_cur >= kRamSize || m.capture_pos > 0x3FE || (m.capture_pos & 1))
    return 0;
  if (host) {
    m.host_voices_enabled = 1;
    for (int h = 0; h < kGuestVoices; ++h) {
      for (uint16_t& reg : m.host_regs[h]) reg = r.u16();
      m.host_mode[h] = r.u8();
      if (m.host_mode[h] > 3) return 0;
      if (!psx_spu_state_load_voice(r, m.voices[kGuestVoices + h], m.voice_sweep[kGuestVoices + h])) return 0;
    }
  }
  const uint32_t stored_phase = has_phase ? r.u32() : 0;
  if (!r.ok) return 0;

  // Everything checked: commit.
  std::memcpy(g_spu.regs, m.regs, sizeof m.regs);
  std::memcpy(g_spu.voices, m.voices, sizeof m.voices);
  std::memcpy(g_spu.voice_sweep, m.voice_sweep, sizeof m.voice_sweep);
  std::memcpy(g_spu.main_sweep, m.main_sweep, sizeof m.main_sweep);
  std::memcpy(g_spu.host_regs, m.host_regs, sizeof m.host_regs);
  std::memcpy(g_spu.host_mode, m.host_mode, sizeof m.host_mode);
  g_spu.host_voices_enabled = m.host_voices_enabled;
  g_spu.transfer_addr = m.transfer_addr;
  g_spu.key_on_count = m.key_on_count;
  g_spu.endx = m.endx;
  std::memcpy(g_spu.kon, m.kon, sizeof m.kon);
  std::memcpy(g_spu.koff, m.koff, sizeof m.koff);
  g_spu.irq_flag = m.irq_flag;
  g_spu.noise_lfsr = m.noise_lfsr;
  g_spu.noise_timer = m.noise_timer;
  g_spu.reverb_cur = m.reverb_cur;
  g_spu.reverb_toggle = m.reverb_toggle;
  std::memcpy(g_spu.held_in, m.held_in, sizeof m.held_in);
  std::memcpy(g_spu.reverb_out, m.reverb_out, sizeof m.reverb_out);
  g_spu.capture_pos = m.capture_pos;

  const uint32_t phase = stored_phase % kCyclesPerSample;
  const uint64_t now = psx_sched_now();
  g_spu.last_cycle = now < phase ? now : now - phase;
  g_spu.started = 1;
  psx_spu_output_reset();
  return 1;
}

int psx_spu_ram_state_load(const uint8_t* payload, uint32_t size) {
  if (!payload || size != kRamSize) return 0;
  std::memcpy(g_spu.ram, payload, kRamSize);
  return 1;
}

uint32_t psx_spu_cd_ring_state_size(void) { return 4 + 4 * g_spu.cd_fill; }

void psx_spu_cd_ring_state_save(uint8_t* dst) {
  if (!dst) return;
  Writer w{dst};
  w.u32(g_spu.cd_fill);
  for (uint32_t i = 0; i < g_spu.cd_fill; ++i) w.u32(g_spu.cd_ring[(g_spu.cd_read + i) % kCdRingFrames]);
}

int psx_spu_cd_ring_state_load(const uint8_t* payload, uint32_t size) {
  if (!payload || size < 4) return 0;
  Reader r{payload, payload + size};
  const uint32_t n = r.u32();
  if (n > kCdRingFrames || size != 4 + 4 * n) return 0;
  for (uint32_t i = 0; i < n; ++i) g_spu.cd_ring[i] = r.u32();
  g_spu.cd_read = 0;
  g_spu.cd_write = n % kCdRingFrames;
  g_spu.cd_fill = n;
  return 1;
}

void psx_spu_state_crc(uint32_t* regs_crc, uint32_t* voices_crc, uint32_t* rest_crc) {
  static std::unique_ptr<uint8_t[]> buf;
  static uint32_t cap = 0;
  const uint32_t size = psx_spu_state_size();
  if (cap < size) {
    buf.reset(new (std::nothrow) uint8_t[size]);
    cap = buf ? size : 0;
  }
  if (!buf) return;
  write_state(buf.get(), current_phase());
  auto crc = [&](uint32_t from, uint32_t to) { return ~crc32_update(0xFFFFFFFFu, buf.get() + from, to - from); };
  if (regs_crc) *regs_crc = crc(0, 512);
  if (voices_crc) *voices_crc = crc(512, 3248);
  if (rest_crc) *rest_crc = crc(3248, size);
}

}  // extern "C"
