// Audio output: the host frame's pump that drains the SPU output FIFO, the
// audio device (one SDL playback device, signed 16-bit stereo) and the pull
// callback through which SDL's audio thread takes resampled frames.
//
// Two paths: the resampler path (default) pushes 44.1 kHz frames into the
// resampler and SDL pulls them at the device rate, at the fixed ratio of
// the two rates, while the frame loop's pacing keeps the buffer near its
// target; the legacy path (switch TARNWHEEL_AUDIO_LEGACY) queues the frames
// on the device directly.
#pragma once
#include <cstdint>

#include "spu/resampler.h"

typedef void (*AudioPullFn)(void* userdata, uint8_t* dst, int bytes);

struct AudioStreamConfig {
  int32_t rate;
  uint32_t format;    // 0x8010: signed 16-bit little-endian
  uint8_t channels;   // 2
  uint16_t frames;    // buffer hint, 1024
  uint32_t callback;  // 1: pull through `pull`
  AudioPullFn pull;
  void* userdata;
};

// What the start-up sequence hands over.
struct AudioOutputSettings {
  int32_t output_rate;    // 0: 44100
  double buffer_ms;       // resampler target fill; 0: 180
};

enum AudioMode { kAudioNormal = 0, kAudioMuted = 1, kAudioDiscard = 2 };

extern "C" {
// Set by the host frame.
extern int32_t audio_mode;
extern int32_t audio_fade_in_frames;  // armed with 1764 (40 ms)
// Set after a state load; the next pump empties the SPU FIFO.
extern uint8_t audio_flush_requested;
// Flushes the pump has made since start.
uint64_t audio_flush_count(void);

// ---- The device (SDL) --------------------------------------------------------
uint32_t audio_stream_open(const AudioStreamConfig* config, AudioStreamConfig* obtained);
int audio_stream_resume(uint32_t device, int32_t rate);
void audio_stream_close(void);
void audio_stream_clear(void);
uint32_t audio_stream_queued_bytes(void);
int audio_stream_put(uint32_t device, const void* data, int bytes);
void audio_stream_lock(uint32_t device);
void audio_stream_unlock(uint32_t device);
void audio_stream_pull_callback(void* userdata, uint8_t* dst, int bytes);

// ---- Pump and switches -------------------------------------------------------
void audio_pump(uint64_t arg);  // low byte non-zero: discard
int audio_output_suppressed(void);
bool audio_legacy_mode(void);
// Reads TARNWHEEL_AUDIO_LEGACY again (the value is otherwise cached).
void audio_legacy_mode_refresh(void);
int audio_stats_query(double* fill_ms, double* target_ms, uint64_t* underruns, uint64_t* overflow_drops,
                      double* correction, int* legacy, int* host_rate);
uint64_t audio_discarded_spu_frames(void);
// The frame loop's pacing by the device's clock (resampler path, normal
// mode; otherwise 1 and no wait): the factor, near 1, for the next frame
// period from the buffered sound against its target, and a wait of at most
// max_ms while the buffer holds well over its target.
double audio_pacing_factor(void);
void audio_pacing_hold(double max_ms);

// ---- Lifecycle ---------------------------------------------------------------
// Opens the device, builds the resampler, installs the sample-tick callback
// and the mix hook, pumps once. Returns 1 when a device was opened.
int audio_output_start(const AudioOutputSettings* settings);
void audio_output_shutdown(void);
// The global resampler while the resampler path is built (else null).
Resampler* audio_resampler(void);
}
