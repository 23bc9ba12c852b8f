// Polyphase windowed-sinc resampler with buffer-fill rate control.
//
// The filter: taps input samples around the read position, one row of
// coefficients per fractional phase (Blackman window over a sinc whose cutoff
// sits at 92 % of the lower Nyquist frequency), each row normalised to unity
// gain. The read position starts half a filter behind the first sample so
// that every tap reads a written (initially zero) slot.
#include "spu/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Fills one row of taps per fractional phase. On failure the table stays null and the caller has
// nothing to free.
bool build_table(Resampler* rs) {
  const ResamplerConfig& c = rs->config;
  const int taps = c.taps, phases = c.phases, half = rs->half_taps;
  rs->table = static_cast<float*>(std::calloc(static_cast<size_t>(phases) * taps, sizeof(float)));
  if (!rs->table) return false;
  // The cutoff is relative to the input's Nyquist frequency. Going from 48000 to 44100 Hz gives
  // 0.92 * 0.91875 = 0.845, which keeps out what the lower rate would alias; upsampling uses 0.92.
  const double fc = c.output_rate < c.input_rate ? 0.92 * c.output_rate / c.input_rate : 0.92;
  for (int p = 0; p < phases; ++p) {
    float* row = rs->table + static_cast<size_t>(p) * taps;
    double sum = 0.0;
    for (int k = 0; k < taps; ++k) {
      // Distance of tap k from the read position in input samples. With 32 taps, tap 15 sits at x
      // = 0 for phase 0, and tap 31 at x = 16, where the window is already zero.
      const double x = (k - half + 1) - static_cast<double>(p) / phases;
      const double u = x / half;
      // The shift by one puts the window's peak at u = 0: 0.42 + 0.5 + 0.08 = 1.
      const double w = std::fabs(u) < 1.0 ? 0.42 - 0.5 * std::cos(kPi * (u + 1)) + 0.08 * std::cos(2 * kPi * (u + 1)) : 0.0;
      const double xf = x * fc;
      // The limit of the sinc at zero is 1; dividing there would give NaN.
      const double sinc = std::fabs(xf) < 1e-9 ? 1.0 : std::sin(kPi * xf) / (kPi * xf);
      row[k] = static_cast<float>(w * sinc * fc);
      sum += row[k];
    }
    // Scaling each row to sum 1 keeps the level from rippling as the phase changes.
    if (sum > 1e-12) {
      const float inv = static_cast<float>(1.0 / sum);
      for (int k = 0; k < taps; ++k) row[k] *= inv;
    }
  }
  return true;
}

}  // namespace

extern "C" {

void resampler_defaults(ResamplerConfig* c) {
  if (!c) return;
  c->channels = 2;
  c->input_rate = 48000.0;
  c->output_rate = 48000.0;
  c->taps = 32;
  c->phases = 512;
  c->target_fill_ms = 180.0;
  c->min_ring_ms = 280.0;
  c->kp = 0.02;
  c->ki = 0.0;
  c->max_adjust = 0.005;
  c->error_smoothing_ms = 75.0;
  c->slew_pct_per_s = 0.75;
  c->deadband_ms = 1.0;
  c->reserved_a = 12.0;
  c->reserved_b = 235.0;
}

int resampler_init(Resampler* rs, const ResamplerConfig* c) {
  if (!rs || !c) return kResamplerNullArg;
  if (c->channels != 1 && c->channels != 2) return kResamplerBadChannels;
  // An even count splits the taps equally around the read position, which half_taps relies on.
  if (c->taps < 4 || (c->taps & 1)) return kResamplerBadTaps;
  if (c->phases < 16) return kResamplerBadPhases;
  // Written as a negated comparison so that NaN is refused as well.
  if (!(c->input_rate > 0) || !(c->output_rate > 0)) return kResamplerBadRate;
  // Old pointers are overwritten, not freed: call resampler_free first when the object was already
  // initialised.
  std::memset(rs, 0, sizeof *rs);
  rs->config = *c;
  rs->half_taps = c->taps / 2;
  if (!build_table(rs)) return kResamplerNoTable;
  const double ring_ms = std::max(c->target_fill_ms + 40.0, c->min_ring_ms);
  // Room for the target plus 40 ms or the minimum, whichever is longer, plus the filter's span.
  // The defaults give 280 ms * 48 + 32 + 2 = 13474 frames.
  rs->ring_frames = static_cast<uint64_t>(ring_ms * c->input_rate / 1000.0) + static_cast<uint64_t>(c->taps) + 2;
  rs->ring = static_cast<float*>(std::calloc(rs->ring_frames * c->channels, sizeof(float)));
  if (!rs->ring) {
    std::free(rs->table);
    rs->table = nullptr;
    return kResamplerNoRing;
  }
  rs->write_pos = 0;
  // With 32 taps this is 15, so the first tap reads frame 15 + 1 - 16 = 0 and the index never goes
  // negative.
  rs->read_pos = rs->half_taps - 1;
  rs->ratio = c->input_rate / c->output_rate;
  return kResamplerOk;
}

// May be called twice, as the pointers are nulled; the Resampler object itself stays the caller's.
void resampler_free(Resampler* rs) {
  if (!rs) return;
  std::free(rs->table);
  std::free(rs->ring);
  rs->table = nullptr;
  rs->ring = nullptr;
}

// Before the first half filter has arrived the read position is ahead of the write position, so
// the difference is clamped to 0.
double resampler_buffered_ms(const Resampler* rs) {
  const double d = static_cast<double>(rs->write_pos) - rs->read_pos;
  return std::max(0.0, d) * 1000.0 / rs->config.input_rate;
}

int resampler_push(Resampler* rs, const int16_t* frames, int n) {
  if (!rs || !rs->ring || !frames || n <= 0) return n < 0 ? 0 : n;
  const int ch = rs->config.channels;
  for (int f = 0; f < n; ++f) {
    // A full ring gives up old input instead of refusing new. The read position moves by a whole
    // frame, so its fractional phase is kept.
    if (static_cast<double>(rs->write_pos) - rs->read_pos >= static_cast<double>(rs->ring_frames - 1)) {
      rs->read_pos += 1.0;  // the oldest input frame is lost
      rs->stats.overflow_drops += 1;
    }
    // Positions are running counts; the modulo is taken only when the ring is indexed.
    float* slot = rs->ring + (rs->write_pos % rs->ring_frames) * ch;
    for (int c = 0; c < ch; ++c) slot[c] = static_cast<float>(frames[f * ch + c]) * (1.0f / 32768.0f);
    rs->write_pos += 1;
  }
  rs->stats.pushed_frames += static_cast<uint64_t>(n);
  return n;
}

int resampler_pull(Resampler* rs, int16_t* out, int n) {
  if (!rs || !out || n <= 0) return n < 0 ? 0 : n;
  const ResamplerConfig& c = rs->config;
  const int ch = c.channels;
  if (!rs->ring || !rs->table) {
    std::memset(out, 0, sizeof(int16_t) * static_cast<size_t>(n) * ch);
    return n;
  }
  // The fill is measured once per call, before any frame is taken, and drives both the start and
  // the rate control.
  const double fill = resampler_buffered_ms(rs);
  rs->stats.fill_ms = fill;
  // Playback waits for the first full target; after that an underrun only
  // fades out and the sound fades back in as soon as input returns.
  if (!rs->started && fill >= c.target_fill_ms) rs->started = 1;

  // Length of this request in ms, the controller's time step: 1024 frames at 48000 Hz are 21.3 ms.
  const double dt = std::clamp(n * 1000.0 / c.output_rate, 0.1, 100.0);
  const double target = c.target_fill_ms;
  double error = 0.0;
  // The error is relative to the target: 198 ms against 180 gives 0.1. Inside the dead band it
  // counts as 0, so small jitter does not move the pitch.
  if (!(fill > target - c.deadband_ms && fill < target + c.deadband_ms) && target > 0) error = (fill - target) / target;
  rs->filtered_error += (error - rs->filtered_error) * dt / (c.error_smoothing_ms + dt);
  const double limit = c.max_adjust;
  const double p = c.kp * rs->filtered_error + rs->integral;
  // The integral changes only while the output is within its limit or the error pulls it back;
  // otherwise it would wind up during a long deviation and overshoot afterwards.
  if ((p >= -limit && p <= limit) || (p > limit && rs->filtered_error < 0) || (p < -limit && rs->filtered_error > 0))
    rs->integral = std::clamp(rs->integral + rs->filtered_error * c.ki * dt / 1000.0, -limit, limit);
  const double wanted = std::clamp(p, -limit, limit);
  // Limits how fast the pitch may move: at 0.75 % per second, a 21.3 ms request changes the
  // adjustment by at most 0.00016.
  const double step = c.slew_pct_per_s / 100.0 * dt / 1000.0;
  rs->adjustment += std::clamp(wanted - rs->adjustment, -step, step);
  // A buffer above target gives a positive adjustment, so more input is used per output frame and
  // the buffer drains.
  rs->ratio = (1.0 + rs->adjustment) * c.input_rate / c.output_rate;
  rs->stats.correction = rs->adjustment;

  // A full fade takes 3 ms, 144 frames at 48000 Hz.
  const double fade_step = 1.0 / (c.output_rate * 0.003);
  const int taps = c.taps, half = rs->half_taps, phases = c.phases;
  for (int f = 0; f < n; ++f) {
    const double fl = std::floor(rs->read_pos);
    const uint64_t i = static_cast<uint64_t>(fl);
    // The last tap reads frame i + half, so that frame must already be written.
    if (rs->started && i + static_cast<uint64_t>(half) < rs->write_pos) {
      const double frac = rs->read_pos - fl;
      // The fraction is cut down to a table row: 0.25 with 512 phases picks row 128.
      const int phase = std::min(static_cast<int>(phases * frac), phases - 1);
      const float* row = rs->table + static_cast<size_t>(phase) * taps;
      const uint64_t first = (i + 1 - static_cast<uint64_t>(half)) % rs->ring_frames;
      if (first + static_cast<uint64_t>(taps) <= rs->ring_frames) {
        // Contiguous taps: the common case.
        const float* src = rs->ring + first * ch;
        if (ch == 2) {
          float l = 0.0f, r = 0.0f;
          for (int k = 0; k < taps; ++k) {
            l += row[k] * src[2 * k];
            r += row[k] * src[2 * k + 1];
          }
          rs->last_out[0] = l;
          rs->last_out[1] = r;
        } else {
          float acc = 0.0f;
          for (int k = 0; k < taps; ++k) acc += row[k] * src[k];
          rs->last_out[0] = acc;
        }
      } else {
        // The taps run past the ring's end, so each index is wrapped by itself. With 13474 frames
        // and 32 taps this happens when first is above 13442.
        for (int cc = 0; cc < ch; ++cc) {
          float acc = 0.0f;
          for (int k = 0; k < taps; ++k) acc += row[k] * rs->ring[((first + k) % rs->ring_frames) * ch + cc];
          rs->last_out[cc] = acc;
        }
      }
      rs->read_pos += rs->ratio;
      rs->fade_gain = std::min(1.0, rs->fade_gain + fade_step);
    } else {
      // The last output is held while the gain falls.
      if (rs->started) rs->stats.underruns += 1;
      // The read position stays put here, so no input is skipped when data returns. Underruns
      // count output frames, not separate gaps.
      rs->fade_gain = std::max(0.0, rs->fade_gain - fade_step);
    }
    for (int cc = 0; cc < ch; ++cc) {
      // Filter overshoot can pass full scale, so the value is clamped before narrowing; otherwise
      // it would wrap to the opposite sign.
      const double v = std::clamp(static_cast<double>(rs->last_out[cc]) * rs->fade_gain * 32768.0, -32768.0, 32767.0);
      out[f * ch + cc] = static_cast<int16_t>(std::lrint(v));
    }
  }
  rs->stats.pulled_frames += static_cast<uint64_t>(n);
  return n;
}

void resampler_stats(const Resampler* rs, ResamplerStats* dst) {
  if (!rs || !dst) return;
  *dst = rs->stats;
}

}  // extern "C"
