// Sound diagnostics: tap counters, the audio and SPU event rings (allocated
// on first use, read by sequence number) and the snapshot copies.
#include "spu/spu_debug.h"

#include <cstdlib>
#include <cstring>

#include "core/host_frame.h"
#include "spu/spu_internal.h"

// Counts what passes through the sound taps, keeps a history of audio and SPU events, and copies
// these and the live SPU state out for diagnosis. Producers push through audio_tap_feed,
// audio_event_push and spu_event_push, which update the shared g_dbg. Readers take the newest
// events through ring_tail, or a snapshot filled from g_dbg or g_spu. Both histories are rings
// indexed by a growing sequence number, so old events are overwritten once a ring is full.
// Resetting a sequence number to 0 hides the earlier events from readers.
static_assert(sizeof(AudioStatsSnapshot) == 168);
// The fixed sizes make a changed snapshot field stop the build. Here padding counts too:
// key_on_count and cd_frames are each followed by 4 unused bytes that align the next 64-bit field.
static_assert(sizeof(PsxSpuStatusSnapshot) == 80);
static_assert(sizeof(PsxSpuRegSnapshot) == 72);
static_assert(sizeof(PsxSpuVoiceSnapshot) == 40);

using namespace spu_detail;

namespace {

// Ring sizes must stay powers of two, because slots are found by masking with size - 1.
constexpr uint32_t kAudioRing = 0x80000;
constexpr uint32_t kSpuRing = 0x100000;
constexpr uint32_t kDefaultRate = 44100;

// Running totals of one tap. The peak is 32 bits wide because the magnitude of sample -32768 does
// not fit in int16_t.
struct Tap {
  uint64_t frames, nonzero, audible;
  int32_t peak;
};

struct DebugState {
  Tap taps[4];
  uint32_t rates[4] = {kDefaultRate, kDefaultRate, kDefaultRate, kDefaultRate};
  AudioEvent* audio_ring;  // allocated on first push
  uint64_t audio_seq;
  uint32_t event_frame;
  uint64_t pump_calls, pump_skips, underruns, mutes, unmutes;
  // The low mark starts at the largest value so that the first reported level replaces it;
  // audio_taps_snapshot shows that start value as 0.
  uint32_t queue_hiwater, queue_lowater = 0xFFFFFFFFu;
  PsxSpuEvent* spu_ring;  // allocated on first push
  // Moves in step with spu_seq and is cleared with it, so it equals spu_seq modulo the ring size.
  // ring_tail relies on this, as it finds slots from the sequence number alone.
  uint32_t spu_write;
  uint64_t spu_seq;
};
DebugState g_dbg;

// Copies the newest events, oldest first, limited to what was pushed and to what the ring still
// holds. With size 0x80000, seq 0x80002 and n 3, it copies events 0x7FFFF, 0x80000 and 0x80001
// from slots 0x7FFFF, 0 and 1.
template <typename T>
uint32_t ring_tail(const T* ring, uint32_t size, uint64_t seq, T* dst, uint32_t n) {
  if (!dst || n == 0) return 0;
  uint64_t c = n;
  if (c > seq) c = seq;
  if (c > size) c = size;
  if (c && !ring) return 0;
  for (uint64_t i = 0; i < c; ++i) dst[i] = ring[(seq - c + i) & (size - 1)];
  return static_cast<uint32_t>(c);
}

// SPU event records carry the low 32 bits of the frame counter, the same
// stamp the interrupt and DMA traces use.
uint32_t frame_now() { return static_cast<uint32_t>(host_frame_number); }

}  // namespace

namespace spu_detail {

void tap_feed(int tap, const int16_t* frames, int n) { audio_tap_feed(tap, frames, n); }

void spu_event_push(uint8_t kind, int voice, uint32_t address) {
  if (!g_dbg.spu_ring) {
    g_dbg.spu_ring = static_cast<PsxSpuEvent*>(std::calloc(kSpuRing, sizeof(PsxSpuEvent)));
    // Without memory the event is dropped and the sequence number stays put; the next push tries
    // again.
    if (!g_dbg.spu_ring) return;
  }
  PsxSpuEvent& e = g_dbg.spu_ring[g_dbg.spu_write & (kSpuRing - 1)];
  // The slot may hold an older event after a wrap. Clearing it makes the pitch, ADSR and volume
  // fields of an IRQ event read 0.
  e = PsxSpuEvent{};
  e.seq = g_dbg.spu_seq;
  e.frame = frame_now();
  e.kind = kind;
  e.voice = static_cast<uint8_t>(voice);
  e.address = address;
  // An IRQ event comes with voice 0xFF, which has no registers to look up.
  if (kind != kEvIrq) {
    const uint16_t* r = voice_regs(voice);
    e.pitch = r[kPitch];
    e.adsr_lo = r[kAdsrLo];
    e.adsr_hi = r[kAdsrHi];
    e.vol_l = r[kVolL];
    e.vol_r = r[kVolR];
  }
  g_dbg.spu_write = (g_dbg.spu_write + 1) & (kSpuRing - 1);
  g_dbg.spu_seq += 1;
}

void spu_events_clear() {
  // Dropping the ring returns its pages; the next push starts from zeroed memory.
  std::free(g_dbg.spu_ring);
  // The null pointer makes the next push allocate again instead of writing into the freed block.
  g_dbg.spu_ring = nullptr;
  g_dbg.spu_write = 0;
  g_dbg.spu_seq = 0;
}

}  // namespace spu_detail

extern "C" {

// Tap rates, the audio ring's memory and the SPU events are left alone. Old audio records stay in
// the ring, but with audio_seq at 0 ring_tail no longer reaches them.
uint32_t audio_taps_reset(void) {
  const uint32_t prev = g_dbg.event_frame;
  std::memset(g_dbg.taps, 0, sizeof g_dbg.taps);
  g_dbg.audio_seq = 0;
  g_dbg.event_frame = 0;
  g_dbg.pump_calls = g_dbg.pump_skips = g_dbg.underruns = g_dbg.mutes = g_dbg.unmutes = 0;
  g_dbg.queue_hiwater = 0;
  g_dbg.queue_lowater = 0xFFFFFFFFu;
  return prev;
}

void audio_tap_set_rate(int tap, uint32_t rate) {
  if (tap < 0 || tap > 3 || rate == 0) return;
  g_dbg.rates[tap] = rate;
}

uint32_t audio_tap_rate(int tap) { return (tap < 0 || tap > 3) ? kDefaultRate : g_dbg.rates[tap]; }

void audio_tap_feed(int tap, const int16_t* frames, int n) {
  if (!frames || tap < 0 || tap > 3 || n <= 0) return;
  Tap& t = g_dbg.taps[tap];
  for (int i = 0; i < n; ++i) {
    // Widened to 32 bits before negating, so -32768 becomes 32768.
    const int32_t l = frames[2 * i], r = frames[2 * i + 1];
    const int32_t al = l < 0 ? -l : l, ar = r < 0 ? -r : r;
    const int32_t m = al > ar ? al : ar;
    // A frame counts once, by its louder channel: (-300, 20) gives 300 and counts as both nonzero
    // and audible, while (256, 0) counts as nonzero only.
    if (m) t.nonzero += 1;
    if (m > 256) t.audible += 1;
    if (m > t.peak) t.peak = m;
  }
  t.frames += static_cast<uint64_t>(n);
}

uint64_t audio_tap_frames(int tap) { return (tap < 0 || tap > 3) ? 0 : g_dbg.taps[tap].frames; }

int audio_tap_capture(int, const char*, int) { return -1; }

// Sets the frame number stamped on later audio events; SPU events take theirs from
// host_frame_number instead.
void audio_set_event_frame(uint32_t frame) { g_dbg.event_frame = frame; }

void audio_event_push(int kind, uint32_t a, uint32_t b) {
  if (!g_dbg.audio_ring) {
    g_dbg.audio_ring = static_cast<AudioEvent*>(std::calloc(kAudioRing, sizeof(AudioEvent)));
    if (!g_dbg.audio_ring) return;
  }
  AudioEvent& e = g_dbg.audio_ring[g_dbg.audio_seq & (kAudioRing - 1)];
  e.seq = g_dbg.audio_seq;
  // Places the event on tap 0's timeline, as the number of frames fed to that tap before it.
  e.tap0_frames = g_dbg.taps[0].frames;
  e.frame = g_dbg.event_frame;
  e.kind = static_cast<uint16_t>(kind);
  e.a = a;
  e.b = b;
  g_dbg.audio_seq += 1;
  switch (kind) {
    case 2:
      g_dbg.pump_calls += 1;
      // For this kind b is taken as the queue level. Levels 900, 400 and 700 after a reset leave a
      // high mark of 900 and a low mark of 400.
      if (b > g_dbg.queue_hiwater) g_dbg.queue_hiwater = b;
      if (b < g_dbg.queue_lowater) g_dbg.queue_lowater = b;
      break;
    case 3:
      g_dbg.pump_skips += 1;
      break;
    case 4:
      g_dbg.underruns += 1;
      break;
    case 5:
      g_dbg.mutes += 1;
      break;
    case 6:
      g_dbg.unmutes += 1;
      break;
    default:
      break;
  }
}

uint64_t audio_event_count(void) { return g_dbg.audio_seq; }

uint32_t audio_events_tail(AudioEvent* dst, uint32_t n) {
  return ring_tail(g_dbg.audio_ring, kAudioRing, g_dbg.audio_seq, dst, n);
}

void audio_taps_snapshot(AudioStatsSnapshot* dst) {
  if (!dst) return;
  std::memset(dst, 0, sizeof *dst);
  for (int i = 0; i < 4; ++i) {
    dst->frames[i] = g_dbg.taps[i].frames;
    dst->nonzero[i] = g_dbg.taps[i].nonzero;
    dst->audible[i] = g_dbg.taps[i].audible;
    dst->peak[i] = g_dbg.taps[i].peak;
  }
  dst->pump_calls = g_dbg.pump_calls;
  dst->pump_skips = g_dbg.pump_skips;
  dst->underruns = g_dbg.underruns;
  dst->queue_hiwater = g_dbg.queue_hiwater;
  dst->queue_lowater = g_dbg.queue_lowater == 0xFFFFFFFFu ? 0 : g_dbg.queue_lowater;
  dst->mutes = g_dbg.mutes;
  dst->unmutes = g_dbg.unmutes;
  // Counts events since the last reset, including those already overwritten in the ring.
  dst->events_total = g_dbg.audio_seq;
}

uint64_t psx_spu_event_count(void) { return g_dbg.spu_seq; }

uint32_t psx_spu_events_tail(PsxSpuEvent* dst, uint32_t n) {
  return ring_tail(g_dbg.spu_ring, kSpuRing, g_dbg.spu_seq, dst, n);
}

void psx_spu_events_clear(void) { spu_events_clear(); }

void psx_spu_debug_status(PsxSpuStatusSnapshot* dst) {
  if (!dst) return;
  std::memset(dst, 0, sizeof *dst);
  dst->ctrl = ctrl();
  for (int v = 0; v < kGuestVoices; ++v)
    if (g_spu.voices[v].active) dst->active_mask |= 1u << v;
  dst->main_l = static_cast<int16_t>(effective_volume(g_spu.regs[kMainL], g_spu.main_sweep[0]) >> 1);
  dst->main_r = static_cast<int16_t>(effective_volume(g_spu.regs[kMainR], g_spu.main_sweep[1]) >> 1);
  dst->cd_l = static_cast<int16_t>(g_spu.regs[kCdVolL]);
  dst->cd_r = static_cast<int16_t>(g_spu.regs[kCdVolR]);
  dst->key_on_count = g_spu.key_on_count;
  dst->render_frames = g_spu.render_frames;
  dst->nonzero_frames = g_spu.nonzero_frames;
  dst->last_peak = g_spu.last_peak;
  dst->peak = g_spu.peak;
  // This is the ring's present fill, whereas the three CD counts below are running totals that
  // psx_spu_cd_ring_reset clears.
  dst->cd_frames = g_spu.cd_fill;
  dst->cd_push_frames = g_spu.cd_pushed;
  dst->cd_overflow_frames = g_spu.cd_dropped;
  dst->cd_underflow_frames = g_spu.cd_underflow;
}

void psx_spu_debug_voices(PsxSpuRegSnapshot* dst) {
  if (!dst) return;
  std::memset(dst, 0, sizeof *dst);
  const uint16_t* r = g_spu.regs;
  dst->ctrl = r[kCtrl];
  dst->main_l = r[kMainL];
  dst->main_r = r[kMainR];
  // Joins two 16-bit halves into one mask with a bit per voice, dropping the unused high byte.
  // Halves 0x0001 and 0x0102 give 0x020001, voices 0 and 17.
  dst->kon = g_spu.kon[0] | static_cast<uint32_t>(g_spu.kon[1] & 0xFF) << 16;
  dst->koff = g_spu.koff[0] | static_cast<uint32_t>(g_spu.koff[1] & 0xFF) << 16;
  dst->pmon = r[kPmonLo] | static_cast<uint32_t>(r[kPmonHi]) << 16;
  dst->non = r[kNonLo] | static_cast<uint32_t>(r[kNonHi]) << 16;
  dst->eon = r[kEonLo] | static_cast<uint32_t>(r[kEonHi]) << 16;
  dst->endx = g_spu.endx & 0xFFFFFF;
  for (int v = 0; v < kGuestVoices; ++v) {
    if (g_spu.voices[v].active) dst->active_mask |= 1u << v;
    // Bit 15 of a volume register selects sweep mode, where the level comes from the sweep state
    // and not from the register.
    if (r[v * kVoiceRegs + kVolL] & 0x8000) dst->sweep_l_mask |= 1u << v;
    if (r[v * kVoiceRegs + kVolR] & 0x8000) dst->sweep_r_mask |= 1u << v;
  }
  dst->irq_flag = g_spu.irq_flag;
  dst->reverb_on = (r[kCtrl] >> 7) & 1;
  // The register counts 8-byte units, so 0x1000 is reported as byte address 0x8000.
  dst->irq_addr = static_cast<uint32_t>(r[kIrqAddr]) * 8;
  dst->reverb_mbase = static_cast<uint32_t>(r[kRvbBase]) * 8;
  dst->reverb_cur = g_spu.reverb_cur;
  dst->capture_pos = g_spu.capture_pos;
  dst->noise_lfsr = g_spu.noise_lfsr;
  // Bit 0 stands for the left main volume and bit 1 for the right.
  dst->sweep_main = ((r[kMainL] >> 15) & 1) | (((r[kMainR] >> 15) & 1) << 1);
}

void psx_spu_debug_voice(int voice, PsxSpuVoiceSnapshot* dst) {
  if (!dst) return;
  std::memset(dst, 0, sizeof *dst);
  // Checked after the clearing, so an out-of-range voice yields an all-zero snapshot and not stale
  // data.
  if (voice < 0 || voice >= kGuestVoices) return;
  const PsxSpuVoice& vc = g_spu.voices[voice];
  const uint16_t* r = voice_regs(voice);
  dst->active = static_cast<uint32_t>(vc.active);
  dst->vol_l = r[kVolL];
  dst->vol_r = r[kVolR];
  dst->pitch = r[kPitch];
  dst->start = r[kStart];
  dst->adsr_lo = r[kAdsrLo];
  dst->adsr_hi = r[kAdsrHi];
  dst->loop = r[kLoop];
  dst->cur_addr = vc.cur_addr;
  dst->repeat_addr = vc.repeat_addr;
  dst->flags = vc.flags;
  dst->sample_idx = static_cast<uint8_t>(vc.sample_idx);
  dst->phase = static_cast<uint16_t>(vc.phase);
  dst->env = static_cast<uint16_t>(vc.env);
  dst->env_phase = vc.env_phase;
  // The current level with any sweep applied, next to the raw register value in vol_l.
  dst->vol_cur_l = effective_volume(r[kVolL], g_spu.voice_sweep[voice][0]);
  dst->vol_cur_r = effective_volume(r[kVolR], g_spu.voice_sweep[voice][1]);
}

uint32_t psx_spu_ram_read(uint32_t offset, void* dst, uint32_t length) {
  if (offset > kRamMask || !dst) return 0;
  // Cuts the copy at the end of sound RAM: offset 0x7FFF0 with length 64 copies 16 bytes.
  // Comparing with the remaining space avoids the overflow that offset + length could cause, and
  // the offset check above keeps the subtraction from wrapping.
  const uint32_t c = length < kRamSize - offset ? length : kRamSize - offset;
  std::memcpy(dst, g_spu.ram + offset, c);
  return c;
}

}  // extern "C"
