// The audio pump: once per host frame (and at every sample tick while the
// guest has the SPU interrupt enabled) it catches the SPU up, drains at most
// 2048 frames of its output FIFO, applies the fade-in and the master volume,
// and feeds the resampler or the device queue.
#include "spu/audio_output.h"
#include "core/core_links.h"

#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "spu/master_volume.h"
#include "core/irq.h"
#include "spu/spu.h"
#include "spu/spu_debug.h"

extern "C" {
int32_t audio_mode = kAudioNormal;
int32_t audio_fade_in_frames = 0;
uint8_t audio_flush_requested = 0;
static uint64_t g_flushes = 0;
uint64_t audio_flush_count(void) { return g_flushes; }
}

namespace {

constexpr uint32_t kDrainMax = 2048;
constexpr int kFadeFrames = 1764;
constexpr uint32_t kLegacySkipBytes = 35281;  // over 200 ms of 44.1 kHz stereo
// The frame pacing follows the device's clock: the next frame period is
// stretched or shortened by kPacingGain times the relative fill error (at
// most kPacingLimit), and a frame waits while the buffer holds more than the
// target plus kHoldSlackMs (a device slower than the frames).
constexpr double kPacingGain = 0.1, kPacingLimit = 0.03, kHoldSlackMs = 25.0;
enum { kEvRender = 2, kEvSkip = 3, kEvUnderrun = 4, kEvSinkDrop = 10 };

struct AudioOutput {
  int32_t legacy = -1;
  uint32_t device = 0;
  uint8_t resampler_ready = 0;
  uint32_t underrun_resync = 0;
  uint64_t underrun_baseline = 0;
  uint8_t stream_fed = 0;
  uint64_t legacy_underruns = 0;
  uint64_t discarded = 0;
  int32_t host_rate = 0;
  double pacing_error = 0;
  uint32_t mix[kDrainMax];
};
AudioOutput g_out;
Resampler g_resampler;

int16_t scale(int16_t s, float f) { return static_cast<int16_t>(static_cast<float>(s) * f); }

void apply_fade_and_volume(uint32_t* frames, uint32_t n) {
  int16_t* s = reinterpret_cast<int16_t*>(frames);
  const int32_t f = audio_fade_in_frames;
  if (f > 0 && n > 0) {
    const uint32_t m = static_cast<uint32_t>(f) < n ? static_cast<uint32_t>(f) : n;
    float g = 1.0f - static_cast<float>(f) / kFadeFrames;
    for (uint32_t i = 0; i < m; ++i, g += 1.0f / kFadeFrames) {
      s[2 * i] = scale(s[2 * i], g);
      s[2 * i + 1] = scale(s[2 * i + 1], g);
    }
    audio_fade_in_frames = f - static_cast<int32_t>(m);
  }
  const int v = host_ui_volume();
  if (v < 100 && n > 0) {
    const float g = static_cast<float>(v) / 100.0f;
    for (uint32_t i = 0; i < 2 * n; ++i) s[i] = scale(s[i], g);
  }
}

}  // namespace

extern "C" {

bool audio_legacy_mode(void) {
  if (g_out.legacy < 0) {
    const char* v = std::getenv("TARNWHEEL_AUDIO_LEGACY");
    g_out.legacy = (v && v[0] != '\0' && v[0] != '0') ? 1 : 0;
  }
  return g_out.legacy == 1;
}

void audio_legacy_mode_refresh(void) { g_out.legacy = -1; }

Resampler* audio_resampler(void) { return g_out.resampler_ready ? &g_resampler : nullptr; }

uint64_t audio_discarded_spu_frames(void) { return g_out.discarded; }

void audio_stream_pull_callback(void*, uint8_t* dst, int bytes) {
  if (!dst || bytes <= 0) return;
  if (!g_out.resampler_ready) {
    std::memset(dst, 0, static_cast<size_t>(bytes));
    return;
  }
  const int frames = bytes / 4;
  int16_t* out = reinterpret_cast<int16_t*>(dst);
  resampler_pull(&g_resampler, out, frames);
  if (bytes % 4) std::memset(dst + frames * 4, 0, static_cast<size_t>(bytes % 4));
  audio_tap_feed(2, out, frames);
}

void audio_pump(uint64_t arg) {
  const bool discard = (arg & 0xFF) != 0;
  const bool legacy = audio_legacy_mode();
  bool feed = false;
  uint32_t level = 0;
  if (!discard) {
    if (legacy && g_out.device) {
      level = audio_stream_queued_bytes();
      if (level == 0 && g_out.stream_fed) {
        g_out.legacy_underruns += 1;
        audio_event_push(kEvUnderrun, 0, 0);
        feed = true;
      } else {
        feed = true;
        if (level >= kLegacySkipBytes) {
          audio_event_push(kEvSkip, level, 0);
          feed = false;
        }
      }
    } else if (!legacy && g_out.device && g_out.resampler_ready) {
      audio_stream_lock(g_out.device);
      const uint64_t u = g_resampler.stats.underruns;
      const double ms = resampler_buffered_ms(&g_resampler);
      audio_stream_unlock(g_out.device);
      if (g_out.underrun_resync) {
        g_out.underrun_baseline = u;
        g_out.underrun_resync = 0;
      } else if (u > g_out.underrun_baseline) {
        audio_event_push(kEvUnderrun, static_cast<uint32_t>(u - g_out.underrun_baseline), 1);
        g_out.underrun_baseline = u;
      }
      level = static_cast<uint32_t>(ms);
      feed = true;
    }
  }

  psx_spu_catch_up();

  if (audio_flush_requested == 1) {
    psx_spu_output_reset();
    audio_flush_requested = 0;
    ++g_flushes;
    if (legacy && g_out.device)
      audio_stream_clear();
    else
      g_out.underrun_resync = 1;
    return;
  }

  // Everything the SPU made goes on, in pieces of the mix buffer: dropping
  // part of it here would be a jump in the sound.
  for (uint32_t d = psx_spu_output_available(); d > 0; d = psx_spu_output_available()) {
    if (d > kDrainMax) d = kDrainMax;
    audio_event_push(kEvRender, d, level);
    const uint32_t n = psx_spu_output_read(g_out.mix, d);
    if (n == 0) return;
    if (discard) {
      g_out.discarded += n;
      audio_event_push(kEvSinkDrop, n, 0);
      continue;
    }
    if (!feed || !g_out.device) continue;  // no device: the sound is drained, not kept
    apply_fade_and_volume(g_out.mix, n);
    const int16_t* frames = reinterpret_cast<const int16_t*>(g_out.mix);
    if (legacy) {
      audio_tap_feed(2, frames, static_cast<int>(n));
      audio_stream_put(g_out.device, frames, static_cast<int>(n * 4));
      g_out.stream_fed = 1;
    } else {
      audio_stream_lock(g_out.device);
      resampler_push(&g_resampler, frames, static_cast<int>(n));
      audio_stream_unlock(g_out.device);
    }
  }
}

double audio_pacing_factor(void) {
  if (audio_legacy_mode() || !g_out.device || !g_out.resampler_ready || audio_mode != kAudioNormal) return 1.0;
  audio_stream_lock(g_out.device);
  const double fill = resampler_buffered_ms(&g_resampler), target = g_resampler.config.target_fill_ms;
  const bool started = g_resampler.started != 0;
  audio_stream_unlock(g_out.device);
  if (!started || target <= 0) {
    g_out.pacing_error = 0;
    return 1.0;
  }
  // The fill moves in steps of the device's buffer and of each frame's
  // push: smoothed over about half a second of frames.
  const double error = (fill - target) / target;
  g_out.pacing_error += (error - g_out.pacing_error) * 0.05;
  const double f = 1.0 + kPacingGain * g_out.pacing_error;
  return f < 1.0 - kPacingLimit ? 1.0 - kPacingLimit : f > 1.0 + kPacingLimit ? 1.0 + kPacingLimit : f;
}

void audio_pacing_hold(double max_ms) {
  if (audio_legacy_mode() || !g_out.device || !g_out.resampler_ready || audio_mode != kAudioNormal || max_ms <= 0)
    return;
  const uint64_t until = platform_clock_ns() + static_cast<uint64_t>(max_ms * 1e6);
  for (;;) {
    audio_stream_lock(g_out.device);
    const double fill = resampler_buffered_ms(&g_resampler);
    const double limit = g_resampler.config.target_fill_ms + kHoldSlackMs;
    const bool started = g_resampler.started != 0;
    audio_stream_unlock(g_out.device);
    if (!started || fill <= limit || platform_clock_ns() >= until) return;
    platform_sleep_ns(500000);
  }
}

void audio_sample_event_callback(void) {
  if (audio_mode == kAudioMuted) return;
  audio_pump(audio_mode == kAudioDiscard ? 1 : 0);
}

int audio_output_suppressed(void) {
  return psx_core_links.state.netplay_resimulating() || psx_core_links.state.rb_selfcheck_window_active() || audio_mode == kAudioMuted ? 1 : 0;
}

int audio_stats_query(double* fill_ms, double* target_ms, uint64_t* underruns, uint64_t* overflow_drops,
                      double* correction, int* legacy, int* host_rate) {
  const bool leg = audio_legacy_mode();
  if (legacy) *legacy = leg ? 1 : 0;
  if (host_rate) *host_rate = g_out.host_rate;
  if (!leg && g_out.resampler_ready) {
    audio_stream_lock(g_out.device);
    const ResamplerStats st = g_resampler.stats;
    audio_stream_unlock(g_out.device);
    if (fill_ms) *fill_ms = st.fill_ms;
    if (target_ms) *target_ms = g_resampler.config.target_fill_ms;
    if (underruns) *underruns = st.underruns;
    if (overflow_drops) *overflow_drops = st.overflow_drops;
    if (correction) *correction = st.correction;
    return 1;
  }
  if (fill_ms) *fill_ms = g_out.device ? audio_stream_queued_bytes() / 176400.0 * 1000.0 : 0.0;
  if (target_ms) *target_ms = 0;
  if (underruns) *underruns = g_out.legacy_underruns;
  if (overflow_drops) *overflow_drops = 0;
  if (correction) *correction = 0;
  return g_out.device ? 1 : 0;
}

int audio_output_start(const AudioOutputSettings* settings) {
  audio_output_shutdown();  // a second start reopens instead of leaking the open device
  audio_taps_reset();
  const bool legacy = audio_legacy_mode();
  AudioStreamConfig want{};
  want.rate = settings && settings->output_rate > 0 ? settings->output_rate : 44100;
  want.format = 0x8010;
  want.channels = 2;
  want.frames = 1024;
  want.callback = legacy ? 0 : 1;
  want.pull = legacy ? nullptr : audio_stream_pull_callback;
  AudioStreamConfig have{};
  g_out.device = audio_stream_open(&want, &have);
  g_out.stream_fed = 0;
  g_out.underrun_baseline = 0;
  g_out.underrun_resync = 0;
  if (g_out.device) {
    if (!legacy) {
      ResamplerConfig rc;
      resampler_defaults(&rc);
      rc.input_rate = 44100.0;
      rc.output_rate = have.rate;
      rc.target_fill_ms = settings && settings->buffer_ms > 0 ? settings->buffer_ms : 180.0;
      // The frames follow the device (audio_pacing_factor), so the ratio
      // stays the two rates' own and a note keeps its pitch. Only where the
      // frames cannot follow (the fill strays 60 ms from the target) does
      // the ratio move, by at most 0.2 %.
      rc.max_adjust = 0.002;
      rc.deadband_ms = 60.0;
      audio_stream_lock(g_out.device);
      g_out.resampler_ready = resampler_init(&g_resampler, &rc) == 0 ? 1 : 0;
      audio_stream_unlock(g_out.device);
    }
    g_out.host_rate = have.rate;
    audio_tap_set_rate(2, static_cast<uint32_t>(have.rate));
    audio_stream_resume(g_out.device, have.rate);
  }
  psx_irq_set_sample_callback(audio_sample_event_callback);
  psx_spu_set_mix_hook(audio_output_suppressed);
  if (audio_mode != kAudioMuted) audio_pump(0);
  return g_out.device ? 1 : 0;
}

void audio_output_shutdown(void) {
  if (g_out.device) {
    audio_stream_clear();
    audio_stream_close();  // no callback runs after this
    g_out.device = 0;
  }
  if (g_out.resampler_ready) {
    resampler_free(&g_resampler);
    g_out.resampler_ready = 0;
  }
  psx_spu_set_mix_hook(nullptr);
}

}  // extern "C"
