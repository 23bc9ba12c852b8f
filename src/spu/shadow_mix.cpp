// Float shadow mix and its verification.
//
// The comparator follows |x| of each channel with a one-pole envelope
// (coefficient 0.0075), keeps every 64th envelope value and, over 1024 kept
// values (65,536 frames, about 1.5 s), measures the level ratio of the float
// mix to the canonical mix and their best Pearson correlation over lags of
// 0..54 kept values. Three net bad windows revert to the canonical mix; each
// fall-back doubles the good windows needed to come back (at most 16).
#include "spu/shadow_mix.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "spu/spu_internal.h"

namespace spu_detail {
// A copy of the decision that the capture and check paths test cheaply; psx_spu_shadow_enabled
// must run before it reflects the setting.
bool g_shadow_on = false;
PsxSpuShadowRecord* g_shadow_rec = nullptr;
}  // namespace spu_detail

using namespace spu_detail;

namespace {

constexpr uint32_t kHist = 1024;
constexpr uint32_t kDecimate = 64;
constexpr uint32_t kSkip = 56;  // first entry compared; lags reach back to 0
constexpr uint32_t kMaxLag = 54;
constexpr float kEnvCoeff = 0.0075f;

struct ShadowStats {
  uint8_t enabled, active;
  uint64_t degrade_count;
  float last_corr, last_ratio, gain;
  char reason[160];
};

struct ShadowState {
  // -1 means not decided yet, 0 off, 1 on.
  int8_t decision = -1;
  uint8_t default_on = 0;
  PsxSpuShadowRecord* capture = nullptr;  // 2048 records, allocated on first use
  uint32_t capture_count = 0;
  ShadowComparator* comparator = nullptr;
  ShadowStats stats{};
  // The float mix of one pass, left and right interleaved.
  float frames[2048 * 2];
};
ShadowState g_sh;

// Created on first use and reset at once, because a usable comparator needs gain and required_good
// at 1, not 0.
ShadowComparator& comparator() {
  if (!g_sh.comparator) {
    g_sh.comparator = new ShadowComparator;
    g_sh.comparator->reset();
  }
  return *g_sh.comparator;
}

void refresh_stats() {
  const ShadowComparator& c = comparator();
  g_sh.stats.enabled = g_sh.decision == 1;
  g_sh.stats.active = c.active;
  g_sh.stats.degrade_count = c.degrade_count;
  g_sh.stats.last_corr = c.last_corr;
  g_sh.stats.last_ratio = c.last_ratio;
  g_sh.stats.gain = c.gain;
}

// Interpolates between p[1] and p[2]: t = 0 returns p[1], t = 1 returns p[2], and the outer two
// points shape the slope.
inline float catmull_rom(const int16_t* p, float t) {
  const float p0 = p[0], p1 = p[1], p2 = p[2], p3 = p[3];
  return p1 + t * (0.5f * (p2 - p0) +
                   t * ((p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3) + t * (1.5f * p1 - 0.5f * p0 - 1.5f * p2 + 0.5f * p3)));
}

}  // namespace

// Clearing everything also clears active, so after a reset the canonical mix plays until the float
// mix has earned a good window.
void ShadowComparator::reset() {
  std::memset(this, 0, sizeof *this);
  gain = 1.0f;
  required_good = 1;
}

// When the canonical level is too low to judge, only level_ok is written; the caller must preset
// the other two outputs.
void ShadowComparator::evaluate(float* corr_out, float* ratio_out, bool* level_ok) const {
  double mean[4] = {0, 0, 0, 0};
  for (uint32_t i = 0; i < kHist; ++i) {
    mean[0] += canon_hist[i][0];
    mean[1] += canon_hist[i][1];
    mean[2] += shadow_hist[i][0];
    mean[3] += shadow_hist[i][1];
  }
  for (double& m : mean) m /= kHist;
  const double level = (mean[0] + mean[1]) / 2;
  *level_ok = level >= 0.002;
  if (!*level_ok) return;
  *ratio_out = static_cast<float>(((mean[2] + mean[3]) / 2) / level);

  double var = 0;
  for (uint32_t i = 0; i < kHist; ++i)
    for (int c = 0; c < 2; ++c) var += (canon_hist[i][c] - mean[c]) * (canon_hist[i][c] - mean[c]);
  var /= kHist;
  // A steady canonical envelope has no shape to correlate, so it passes as 1 and the level ratio
  // alone decides.
  if (var <= 1e-10) {
    *corr_out = 1.0f;
    return;
  }
  double best = 0;
  bool any = false;
  const uint32_t pairs = kHist - kSkip;
  // Shifts the float envelope later to match a canonical mix that trails it. Lag 54 is 54 * 64 =
  // 3456 frames, about 78 ms at 44.1 kHz; i starts at 56, so the index stays at 2 or more.
  for (uint32_t lag = 0; lag <= kMaxLag; lag += 2) {
    double sum = 0;
    int usable = 0;
    for (int c = 0; c < 2; ++c) {
      double ma = 0, mb = 0;
      for (uint32_t i = kSkip; i < kHist; ++i) {
        ma += canon_hist[i][c];
        mb += shadow_hist[i - lag][c];
      }
      ma /= pairs;
      mb /= pairs;
      double sab = 0, saa = 0, sbb = 0;
      for (uint32_t i = kSkip; i < kHist; ++i) {
        const double a = canon_hist[i][c] - ma, b = shadow_hist[i - lag][c] - mb;
        sab += a * b;
        saa += a * a;
        sbb += b * b;
      }
      // A channel with a flat envelope is left out of the average, since its divisor would be near
      // zero.
      if (saa > 1e-12 && sbb > 1e-12) {
        sum += sab / std::sqrt(saa * sbb);
        ++usable;
      }
    }
    if (usable) {
      const double v = sum / usable;
      // The flag is needed because correlations can be negative: starting from best = 0 would hide
      // that every lag was bad.
      if (!any || v > best) best = v;
      any = true;
    }
  }
  *corr_out = any ? static_cast<float>(best) : 0.0f;
}

// Takes one stereo frame of each mix. It returns kNone until a full window has been judged, then
// kGood or kBad; near-silent and calibration windows also return kNone.
int ShadowComparator::feed(float cl, float cr, float sl, float sr) {
  const float in[4] = {cl, cr, sl, sr};
  for (int i = 0; i < 4; ++i) env[i] += (std::fabs(in[i]) - env[i]) * kEnvCoeff;
  if (++decimation < kDecimate) return kNone;
  decimation = 0;
  canon_hist[hist_count][0] = env[0];
  canon_hist[hist_count][1] = env[1];
  shadow_hist[hist_count][0] = env[2];
  shadow_hist[hist_count][1] = env[3];
  if (++hist_count < kHist) return kNone;
  // Windows do not overlap; the next one overwrites the history from the start.
  hist_count = 0;

  float corr = 0, ratio = 0;
  bool level_ok = false;
  evaluate(&corr, &ratio, &level_ok);
  // Near silence counts neither for nor against the float mix.
  if (!level_ok) return kNone;

  // A mix with the right shape but a constant level offset is corrected instead of punished. At
  // most six windows are used for this, and only until a gain has been found.
  if (!calibrated && cal_count < 6 && corr >= 0.7f && ratio >= 0.2f && ratio <= 5.0f &&
      (ratio < 0.85f || ratio > 1.15f)) {
    // The last three ratios are kept in a ring, so a fourth window replaces the first.
    cal_ratio[cal_count % 3] = ratio;
    cal_count += 1;
    if (cal_count >= 3) {
      const float m = (cal_ratio[0] + cal_ratio[1] + cal_ratio[2]) / 3.0f;
      bool close = true;
      for (float r : cal_ratio) close = close && std::fabs(r - m) <= 0.1f * m;
      if (close) {
        // Ratios 1.9, 2.0 and 2.1 average 2.0 and each lies within 0.2 of it, so a gain of 1
        // becomes 0.5.
        gain = std::clamp(gain / m, 0.25f, 4.0f);
        calibrated = 1;
        strikes = 0;
      }
    }
    // Calibration windows are not judged, even when their ratio lies outside the accepted range.
    return kNone;
  }

  const bool good = corr >= 0.5f && ratio >= 0.55f && ratio <= 1.6f;
  if (active) {
    if (good) {
      // A good window takes back one strike: bad, bad, good, bad counts 1, 2, 1, 2, and the next
      // bad one falls back.
      if (strikes) strikes -= 1;
    } else if (++strikes >= 3) {
      std::snprintf(message, sizeof message,
                    "shadow/canon correlation %.2f, level ratio %.2f (driver variant or unsupported feature)", corr,
                    ratio);
      active = 0;
      good_count = 0;
      strikes = 0;
      // Goes 1, 2, 4, 8, 16 over successive fall-backs and is lowered only by reset; 16 windows
      // last about 24 s.
      required_good = std::min<uint32_t>(2 * required_good, 16);
      degrade_count += 1;
    }
  } else if (good) {
    if (++good_count >= required_good) {
      active = 1;
      strikes = 0;
    }
  } else {
    good_count = 0;
  }
  last_corr = corr;
  last_ratio = ratio;
  // Marks a window whose level fits while its shape does not.
  low_corr = corr < 0.5f && ratio >= 0.55f && ratio <= 1.6f;
  return good ? kGood : kBad;
}

namespace spu_detail {

// Hands out the record for frame n of the pass, or null when shadowing is off, n is too large or
// memory is short; callers must handle null.
PsxSpuShadowRecord* shadow_record(uint32_t n) {
  if (!g_shadow_on || n >= kPassMax) return nullptr;
  if (!g_sh.capture) {
    g_sh.capture = static_cast<PsxSpuShadowRecord*>(std::calloc(kPassMax, sizeof(PsxSpuShadowRecord)));
    if (!g_sh.capture) return nullptr;
  }
  PsxSpuShadowRecord* r = &g_sh.capture[n];
  // Records are reused from pass to pass, so stale voices must be marked invalid before the mixer
  // fills in the sounding ones.
  for (PsxSpuShadowVoice& v : r->voices) v.valid = 0;
  // The count follows the latest n, so frames must be requested in rising order from 0.
  g_sh.capture_count = n + 1;
  return r;
}

void shadow_begin_pass() { g_sh.capture_count = 0; }

}  // namespace spu_detail

extern "C" {

void psx_spu_shadow_set_default(int flag) {
  g_sh.default_on = flag ? 1 : 0;
  // Drops the cached decision, so the next psx_spu_shadow_enabled reads the environment again; a
  // set variable still beats this default.
  g_sh.decision = -1;
}

bool psx_spu_shadow_enabled(void) {
  if (g_sh.decision < 0) {
    const char* v = std::getenv("PSX_AUDIO_SHADOW");
    if (v) {
      // "on", "true", "yes", "1" and their capitalised forms; "off" starts
      // with the same letter as "on" but means off.
      const bool off_word = (v[0] == 'o' || v[0] == 'O') && (v[1] == 'f' || v[1] == 'F');
      // The test of v[0] is needed because strchr also finds the string's terminating null.
      g_sh.decision = v[0] && std::strchr("OTYoty1", v[0]) && !off_word ? 1 : 0;
    } else
      g_sh.decision = g_sh.default_on;
  }
  g_shadow_on = g_sh.decision == 1;
  return g_shadow_on;
}

bool psx_spu_shadow_reset(void) {
  comparator().reset();
  g_sh.stats = ShadowStats{};
  g_sh.capture_count = 0;
  return psx_spu_shadow_enabled();
}

// Rebuilds the captured frames as a float mix, feeds both mixes to the comparator, and overwrites
// the canonical frames in place when the comparator is active.
void psx_spu_shadow_check(int16_t* frames, uint32_t n) {
  if (!g_shadow_on || !frames || n < 1 || !g_sh.capture) return;
  // Frames beyond the captured ones are neither compared nor replaced.
  const uint32_t k = std::min(g_sh.capture_count, n);
  if (k == 0) return;
  ShadowComparator& c = comparator();
  for (uint32_t i = 0; i < k; ++i) {
    const PsxSpuShadowRecord& r = g_sh.capture[i];
    float l = 0, rr = 0;
    if (r.spu_enabled) {
      for (const PsxSpuShadowVoice& v : r.voices) {
        if (!v.valid) continue;
        // The envelope is scaled by 32768 and volumes by 16384, so a volume of 0x4000 is unity and
        // 0x2000 halves the voice.
        const float m = catmull_rom(v.p, v.t) * static_cast<float>(v.env) * (1.0f / 32768.0f);
        l += m * static_cast<float>(v.vol_l) * (1.0f / 16384.0f);
        rr += m * static_cast<float>(v.vol_r) * (1.0f / 16384.0f);
      }
      // The calibrated gain is applied before the comparison, so later windows measure the
      // corrected level.
      l *= static_cast<float>(r.main_l) * (1.0f / 16384.0f) * c.gain;
      rr *= static_cast<float>(r.main_r) * (1.0f / 16384.0f) * c.gain;
      // Into full scale 1.0 like the canonical frames below.
      l *= 1.0f / 32768.0f;
      rr *= 1.0f / 32768.0f;
    }
    g_sh.frames[2 * i] = l;
    g_sh.frames[2 * i + 1] = rr;
  }
  // The whole pass is fed before any output is written: the comparator needs the untouched
  // canonical samples, and a switch then applies to the entire pass.
  const bool was_active = c.active;
  for (uint32_t i = 0; i < k; ++i)
    c.feed(frames[2 * i] / 32768.0f, frames[2 * i + 1] / 32768.0f, g_sh.frames[2 * i], g_sh.frames[2 * i + 1]);
  if (was_active && !c.active && c.message[0]) {
    std::fprintf(stderr, "[spu_shadow] DEGRADED: reverting to canon SPU mix \xE2\x80\x94 %s\n", c.message);
    std::snprintf(g_sh.stats.reason, sizeof g_sh.stats.reason, "%s", c.message);
    // Emptied after reporting, so one fall-back is printed once.
    c.message[0] = '\0';
  }
  if (c.active)
    for (uint32_t i = 0; i < 2 * k; ++i)
      frames[i] = static_cast<int16_t>(std::clamp(g_sh.frames[i] * 32768.0f, -32768.0f, 32767.0f));
  refresh_stats();
}

// The buffer stays owned here and is null until the first record is requested; the count tells how
// many entries belong to the current pass.
const PsxSpuShadowRecord* psx_spu_shadow_capture(void) { return g_sh.capture; }
uint32_t psx_spu_shadow_capture_count(void) { return g_sh.capture_count; }
const ShadowComparator* psx_spu_shadow_comparator(void) { return &comparator(); }

}  // extern "C"
