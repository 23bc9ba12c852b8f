// Resampler from the SPU's 44.1 kHz to the audio device's rate: a float ring
// filled by the emulation thread, emptied by the audio thread through a
// polyphase windowed-sinc filter. The conversion ratio is nudged by a
// filtered proportional-integral controller so that the buffered input stays
// near a target fill while the two clocks drift. Not thread-safe by itself:
// the caller serialises push and pull (the audio device lock).
#pragma once
#include <cstdint>

struct ResamplerConfig {
  int32_t channels;
  double input_rate;   // Hz
  double output_rate;  // Hz
  int32_t taps;
  int32_t phases;
  double target_fill_ms;
  double min_ring_ms;
  double kp;                 // proportional gain
  double ki;                 // integral gain, per second
  double max_adjust;         // fraction of the ratio
  double error_smoothing_ms; // time constant of the error filter
  double slew_pct_per_s;     // adjustment slew, percent per second
  double deadband_ms;
  double reserved_a, reserved_b;  // stored only
};

struct ResamplerStats {
  uint64_t pushed_frames;
  uint64_t pulled_frames;
  uint64_t underruns;
  uint64_t overflow_drops;
  double fill_ms;
  double correction;
};

struct Resampler {
  ResamplerConfig config;
  int32_t half_taps;
  float* table;  // phases x taps
  float* ring;   // ring_frames x channels
  uint64_t ring_frames;
  uint64_t write_pos;  // input frames written since init
  double read_pos;     // input frames
  double ratio;        // input frames per output frame
  double filtered_error;
  double adjustment;
  double integral;
  double fade_gain;
  int32_t started;
  float last_out[2];
  ResamplerStats stats;
};

enum ResamplerError {
  kResamplerOk = 0,
  kResamplerNullArg = 1,
  kResamplerBadChannels = 2,
  kResamplerBadTaps = 3,
  kResamplerBadPhases = 4,
  kResamplerBadRate = 5,
  kResamplerNoTable = 6,
  kResamplerNoRing = 7,
};

extern "C" {
void resampler_defaults(ResamplerConfig* config);
int resampler_init(Resampler* rs, const ResamplerConfig* config);
void resampler_free(Resampler* rs);
double resampler_buffered_ms(const Resampler* rs);
int resampler_push(Resampler* rs, const int16_t* frames, int n);
int resampler_pull(Resampler* rs, int16_t* out, int n);
void resampler_stats(const Resampler* rs, ResamplerStats* dst);
}
