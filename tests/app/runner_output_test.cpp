// The headless runner's sound and VRAM outputs: guest/spunote keys one
// voice on (a looping one-period square wave at a known pitch) and leaves
// two marks in VRAM; the WAV file must hold that note at its pitch and the
// VRAM dump the marks. guest/spusong plays two notes from samples it
// uploads through the data port and DMA, its registers written in pairs as
// 32-bit words: each note at its pitch, in both channels, with its
// envelope. Outputs that cannot be written fail the run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "system_test_support.h"
#include "util/sha256.h"

namespace {

using systest::contains;
using systest::run_runner;
using systest::TempDir;

std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

uint32_t le(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint32_t(b[at + i]) << (8 * i);
  return v;
}

// 0x480 / 4096 of 44.1 kHz through a 28-sample period.
constexpr double kNoteHz = 0x480 / 4096.0 * 44100.0 / 28.0;

TEST(RunnerOutputs, WavHoldsTheNoteAndVramDumpTheMarks) {
  TempDir dir;
  const auto r = run_runner({"--rom", TW_BOOTROM, "--exe", TW_SPUNOTE_EXE, "--frames", "60", "--wav",
                             "note.wav", "--vram", "vram.bin"},
                            dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "tty: spunote: note on")) << r.out;

  const auto wav = read_bytes(dir.path() / "note.wav");
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(le(wav, 4, 4), wav.size() - 8);
  EXPECT_EQ(le(wav, 20, 2), 1u);      // PCM
  EXPECT_EQ(le(wav, 22, 2), 2u);      // stereo
  EXPECT_EQ(le(wav, 24, 4), 44100u);  // rate
  EXPECT_EQ(le(wav, 34, 2), 16u);     // bits
  EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
  const uint32_t data = le(wav, 40, 4);
  ASSERT_EQ(data, wav.size() - 44);
  const size_t frames = data / 4;
  // 60 NTSC frames: about one second of sound.
  EXPECT_NEAR(double(frames), 44100.0, 1500.0);

  // Left channel after the first tenth of a second: the note's pitch from
  // its sign changes, and both channels carry it.
  std::vector<int16_t> left, right;
  for (size_t i = 4410; i < frames; ++i) {
    left.push_back(int16_t(le(wav, 44 + 4 * i, 2)));
    right.push_back(int16_t(le(wav, 46 + 4 * i, 2)));
  }
  ASSERT_GT(left.size(), 22050u);
  int crossings = 0, peak = 0;
  for (size_t i = 1; i < left.size(); ++i) {
    crossings += (left[i - 1] < 0) != (left[i] < 0);
    peak = std::max(peak, std::abs(int(left[i])));
  }
  const double hz = crossings / 2.0 / (double(left.size()) / 44100.0);
  EXPECT_NEAR(hz, kNoteHz, 2.0) << crossings << " sign changes";
  EXPECT_GT(peak, 8000);
  EXPECT_EQ(left, right);

  const auto vram = read_bytes(dir.path() / "vram.bin");
  ASSERT_EQ(vram.size(), 1024u * 512 * 2);
  auto px = [&](int x, int y) { return le(vram, 2 * (size_t(y) * 1024 + size_t(x)), 2); };
  EXPECT_EQ(px(16, 32), 0x03E0u);
  EXPECT_EQ(px(31, 39), 0x03E0u);
  EXPECT_NE(px(15, 32), 0x03E0u);
  EXPECT_EQ(px(100, 200), 0x1234u);
  EXPECT_EQ(px(101, 200), 0x5678u);
  // Only the two outputs are left in the folder (no temporary files).
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 2);
}

// Sign changes per second of the left channel over frames [a, b), and its
// peak there.
struct Tone {
  double hz;
  int peak;
};
Tone tone(const std::vector<int16_t>& left, size_t a, size_t b) {
  int crossings = 0, peak = 0;
  for (size_t i = a + 1; i < b; ++i) {
    crossings += (left[i - 1] < 0) != (left[i] < 0);
    peak = std::max(peak, std::abs(int(left[i])));
  }
  return Tone{crossings / 2.0 / (double(b - a) / 44100.0), peak};
}

TEST(RunnerOutputs, UploadedSamplesPlayAtTheirPitchAndEnvelope) {
  TempDir dir;
  const auto r = run_runner({"--rom", TW_BOOTROM, "--exe", TW_SPUSONG_EXE, "--frames", "120", "--wav",
                             "song.wav"},
                            dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "tty: spusong: voice 1 off")) << r.out;
  const auto wav = read_bytes(dir.path() / "song.wav");
  ASSERT_GE(wav.size(), 44u);
  const size_t frames = le(wav, 40, 4) / 4;
  ASSERT_GT(frames, 44100u * 3 / 2);
  std::vector<int16_t> left(frames), right(frames);
  for (size_t i = 0; i < frames; ++i) {
    left[i] = int16_t(le(wav, 44 + 4 * i, 2));
    right[i] = int16_t(le(wav, 46 + 4 * i, 2));
  }
  EXPECT_EQ(left, right);
  // The one-shot note: 7168 samples from its key-on near the start.
  size_t on = 0;
  while (on < frames && left[on] == 0) ++on;
  ASSERT_LT(on, 4410u) << "no sound in the first tenth of a second";
  const Tone one_shot = tone(left, on + 441, on + 6615);
  EXPECT_NEAR(one_shot.hz, 393.75, 3.0);
  EXPECT_GT(one_shot.peak, 8000);
  // Then silence: the sample's end block without repeat stops the voice.
  EXPECT_EQ(tone(left, on + 7168, on + 20000).peak, 0);
  // The looping note from half a second on: its linear attack rises
  // steadily, from quiet to louder, at its own pitch.
  const Tone early = tone(left, on + 23000, on + 27410), late = tone(left, on + 58000, on + 62410);
  EXPECT_NEAR(early.hz, 787.5, 6.0);
  EXPECT_NEAR(late.hz, 787.5, 6.0);
  EXPECT_GT(early.peak, 0);
  EXPECT_GT(late.peak, 2 * early.peak);
}

// The mixed output sample for sample: the demo's two-voice tune (ADPCM
// loops, envelopes, key-offs, idle voices and an unused reverb around them)
// and guest/spusong's uploaded samples. A deliberate change of what the
// mixer or these programs produce updates the digests here.
TEST(RunnerOutputs, WavOfGuestProgramsMatchesItsDigest) {
  const struct {
    const char* what;
    const char* image_option;
    const char* image;
    const char* frames;
    const char* sha256;
  } cases[] = {
      {"demo", "--disc", TW_DEMO_CUE, "240", "133736ad8325f03264eaf5627db2cc0d76e16982a15f49235b25912b6d2816d1"},
      {"spusong", "--exe", TW_SPUSONG_EXE, "120", "1b0d5076aab977a65adfd4ad5a50483b75473a6f5b3d401eef5c840ef9b8e506"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto r = run_runner({"--rom", TW_BOOTROM, c.image_option, c.image, "--frames", c.frames, "--wav", "out.wav"},
                              dir.path());
    ASSERT_EQ(r.exit_code, 0) << c.what << ": " << r.out;
    uint8_t sum[32];
    ASSERT_EQ(sha256_file((dir.path() / "out.wav").c_str(), sum), 0) << c.what;
    std::string hex;
    for (uint8_t b : sum) {
      static const char kDigits[] = "0123456789abcdef";
      hex += kDigits[b >> 4];
      hex += kDigits[b & 15];
    }
    EXPECT_EQ(hex, c.sha256) << c.what;
  }
}

TEST(RunnerOutputs, UnwritableOutputsFailTheRun) {
  const struct {
    const char* option;
    int exit_code;  // the WAV file is created before the run, the VRAM dump after it
  } cases[] = {{"--wav", 2}, {"--vram", 1}};
  for (const auto& c : cases) {
    TempDir dir;
    const auto r = run_runner({"--rom", TW_BOOTROM, "--exe", TW_SPUNOTE_EXE, "--frames", "5", c.option,
                               "missing/out.bin"},
                              dir.path());
    EXPECT_EQ(r.exit_code, c.exit_code) << c.option << ": " << r.out;
    EXPECT_TRUE(contains(r.out, "runner: cannot write missing/out.bin")) << c.option << ": " << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing")) << c.option;
  }
}

}  // namespace
