// Sound diagnostics: four audio taps, the audio event ring, the SPU event ring
// and plain snapshots of the SPU for the debug server and reports.
#pragma once
#include <cstdint>

extern "C" {

// ---- Audio taps (0 spu_out, 1 cd_in, 2 host, 3 SPU voices alone) ----------
uint32_t audio_taps_reset(void);  // returns the previous event frame number
void audio_tap_set_rate(int tap, uint32_t rate);
uint32_t audio_tap_rate(int tap);
void audio_tap_feed(int tap, const int16_t* frames, int n);  // stereo frames
uint64_t audio_tap_frames(int tap);
int audio_tap_capture(int tap, const char* path, int count);  // -1: not in this build
// A receiver of every frame fed to one tap from now on (the headless
// runner's sound capture), called on the feeding thread; a null sink stops.
typedef void (*AudioTapSink)(const int16_t* frames, int n, void* user);
void audio_tap_set_sink(int tap, AudioTapSink sink, void* user);

// ---- Audio event ring (524288 entries) --------------------------------------
struct AudioEvent {
  uint64_t seq;
  uint64_t tap0_frames;
  uint32_t frame;
  uint16_t kind;  // 1 REG, 2 RENDER, 3 SKIP, 4 UNDERRUN, 5 MUTE, 6 UNMUTE, 7 CD_PUSH, 8 DMA, 9 XA_ZERO, 10 SINK_DROP, 11 DMA out
  uint32_t a;
  uint32_t b;
};
void audio_set_event_frame(uint32_t frame);
void audio_event_push(int kind, uint32_t a, uint32_t b);
uint64_t audio_event_count(void);
uint32_t audio_events_tail(AudioEvent* dst, uint32_t n);  // newest n, oldest first

struct AudioStatsSnapshot {
  uint64_t frames[4];
  uint64_t nonzero[4];
  uint64_t audible[4];
  int32_t peak[4];
  uint64_t pump_calls, pump_skips, underruns;
  uint32_t queue_hiwater, queue_lowater;
  uint64_t mutes, unmutes, events_total;
};
void audio_taps_snapshot(AudioStatsSnapshot* dst);

// ---- SPU event ring (1048576 entries) ---------------------------------------
struct PsxSpuEvent {
  uint64_t seq;
  uint32_t frame;
  uint8_t kind;   // 1 KEYON, 2 KEYOFF, 3 END_STOP, 4 END_LOOP, 5 IRQ
  uint8_t voice;  // 0..47, 0xFF for IRQ
  uint16_t pitch;
  uint32_t address;
  uint16_t adsr_lo, adsr_hi, vol_l, vol_r;
};
uint64_t psx_spu_event_count(void);
uint32_t psx_spu_events_tail(PsxSpuEvent* dst, uint32_t n);
void psx_spu_events_clear(void);

// ---- Snapshots (never catch the SPU up) --------------------------------------
struct PsxSpuStatusSnapshot {
  uint32_t ctrl, active_mask;
  int16_t main_l, main_r;  // effective volume >> 1
  int16_t cd_l, cd_r;
  uint32_t key_on_count;
  uint64_t render_frames, nonzero_frames;
  int32_t last_peak, peak;
  uint32_t cd_frames;
  uint64_t cd_push_frames, cd_overflow_frames, cd_underflow_frames;
};
struct PsxSpuRegSnapshot {
  uint16_t ctrl, main_l, main_r;
  uint32_t kon, koff, pmon, non, eon, endx, active_mask;
  uint16_t irq_flag, reverb_on;
  uint32_t irq_addr, reverb_mbase, reverb_cur, capture_pos;
  uint16_t noise_lfsr;
  uint32_t sweep_l_mask, sweep_r_mask, sweep_main;
};
struct PsxSpuVoiceSnapshot {
  uint32_t active;
  uint16_t vol_l, vol_r, pitch, start, adsr_lo, adsr_hi, loop;
  uint32_t cur_addr, repeat_addr;
  uint8_t flags, sample_idx;
  uint16_t phase, env;
  uint8_t env_phase;
  int16_t vol_cur_l, vol_cur_r;
};
void psx_spu_debug_status(PsxSpuStatusSnapshot* dst);
void psx_spu_debug_voices(PsxSpuRegSnapshot* dst);
void psx_spu_debug_voice(int voice, PsxSpuVoiceSnapshot* dst);
uint32_t psx_spu_ram_read(uint32_t offset, void* dst, uint32_t length);
}
