// XA-ADPCM audio sectors and the CD audio output stage: decoding of the
// 4-bit sound groups, linear resampling to 44100 Hz and the CD volume matrix.
// Pure functions over caller buffers; the drive side is in
// cdrom_controller_audio.cpp.
#pragma once
#include <cstdint>

namespace cdrom {

constexpr int kXaGroups = 18;          // sound groups of 128 bytes in a sector
constexpr int kXaDataBytes = 18 * 128;  // 2304 bytes of mode-2 user data
constexpr int kXaMaxDecoded = 4032;     // mono: 18 groups x 8 units x 28 samples
constexpr int kXaMaxOutput = 9408;      // mono 18900 Hz resampled to 44100 Hz
constexpr int kCdRate = 44100;

// Last and second-last decoded samples per channel (mono uses left).
struct XaHistory {
  int32_t left_prev1, left_prev2, right_prev1, right_prev2;
};

// Input rate of a coding byte: 37800 or 18900; 0 when the coding cannot be
// decoded here (reserved rate, 8-bit samples).
int32_t xa_coding_rate(uint8_t coding);

// Decodes 2304 bytes of sound groups (4-bit samples; coding bit 0 = stereo)
// into interleaved left/right frames; returns the frame count (2016 stereo,
// 4032 mono). out holds at least kXaMaxDecoded frames.
int xa_decode_sector(const uint8_t* data, uint8_t coding, XaHistory& h, int16_t* out);

// Linear resampling of n frames at rate Hz to 44100 Hz; returns the frames
// written (at most kXaMaxOutput).
int xa_resample(const int16_t* in, int n, int32_t rate, int16_t* out);

// The CD volume matrix (LL, LR, RL, RR; 0x80 = unity) applied in place with
// saturation. The unity matrix leaves the samples alone.
void cd_volume_apply(int16_t* frames, int n, const uint8_t volume[4]);

}  // namespace cdrom
