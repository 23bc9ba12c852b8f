// Float shadow mix: while on, the mixer records per sample each voice's four
// source samples, fraction, envelope and volumes; this re-mixes them in single
// precision with Catmull-Rom interpolation (no reverb, no CD audio, noise
// voices from their ADPCM samples). A comparator watches envelopes of the
// canonical and the float mix and lets the float mix replace the canonical
// frames only while the two stay strongly correlated and of similar level.
#pragma once
#include <cstdint>

struct PsxSpuShadowVoice {
  uint8_t valid;
  int16_t p[4];   // oldest .. newest around the play position
  float t;        // fraction between p[1] and p[2]
  int16_t env;
  int16_t vol_l, vol_r;  // effective volume >> 1
};

struct PsxSpuShadowRecord {
  PsxSpuShadowVoice voices[48];
  int16_t main_l, main_r;  // effective main volume >> 1
  uint32_t spu_enabled;
};

// Verdicts on envelopes decimated by 64, one per 1024 history entries.
class ShadowComparator {
 public:
  enum Verdict { kNone = 0, kGood = 1, kBad = 2 };
  void reset();
  // Samples at full scale 1.0.
  int feed(float canon_l, float canon_r, float shadow_l, float shadow_r);

  float env[4];  // canon L, canon R, shadow L, shadow R
  float canon_hist[1024][2];
  float shadow_hist[1024][2];
  uint32_t hist_count;
  uint32_t decimation;
  uint32_t strikes;
  float gain;
  uint8_t calibrated;
  float cal_ratio[3];
  uint32_t cal_count;
  uint8_t active;
  uint32_t required_good;
  uint32_t good_count;
  uint64_t degrade_count;
  char message[160];
  float last_corr;
  float last_ratio;
  uint8_t low_corr;

 private:
  void evaluate(float* corr, float* ratio, bool* level_ok) const;
};

extern "C" {
// Default from the configuration; forgets the cached decision.
void psx_spu_shadow_set_default(int flag);
// PSX_AUDIO_SHADOW (first character O, T, Y, o, t, y or 1: on, except a
// value beginning "of"/"OF" such as "off"; anything else: off) over the
// default; cached.
bool psx_spu_shadow_enabled(void);
// Resets the comparator and the statistics; returns the decision.
bool psx_spu_shadow_reset(void);
// Compares a pass's canonical frames with the float mix of its capture and
// replaces them while the float mix is verified.
void psx_spu_shadow_check(int16_t* frames, uint32_t n);
const PsxSpuShadowRecord* psx_spu_shadow_capture(void);
uint32_t psx_spu_shadow_capture_count(void);
// The comparator of the running SPU.
const ShadowComparator* psx_spu_shadow_comparator(void);
}

namespace spu_detail {
// Mixer side: the record for sample n of the current pass, or null while the
// shadow mix is off (n below 2048).
PsxSpuShadowRecord* shadow_record(uint32_t n);
// Start of a pass: capture count back to 0.
void shadow_begin_pass();
extern bool g_shadow_on;
// The record of the sample being mixed (null while off); the voice engine
// notes each rendered voice's sources into it.
extern PsxSpuShadowRecord* g_shadow_rec;
}  // namespace spu_detail
