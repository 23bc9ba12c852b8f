// The window's sound: the program in a hidden window plays guest/spunote's
// held note (a square wave of 442.97 Hz from one looping voice) into SDL's
// disk audio driver, and the file it writes must hold that note at its
// pitch, without a single broken half-wave. The disk device is slowed to
// half of real time: the frames follow the device's clock, so the sound
// must come out the same whatever speed the device and the machine run at.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <thread>
#include <iterator>
#include <string>
#include <vector>

#include "app/launch/timing.h"
#include "core/cpu_run.h"
#include "core/host_frame.h"
#include "launch_test_util.h"
#include "spu/audio_output.h"

namespace {

constexpr double kNoteHz = 0x480 / 4096.0 * 44100.0 / 28.0;
constexpr double kRate = 44100.0;
constexpr uint64_t kFrames = 120;

void stop_at_the_end() {
  if (host_frame_number >= kFrames) psx_cpu_request_stop();
}

// The emulation thread stalls for 900 ms at frame 40, far longer than the
// 180 ms the resampler holds (about 360 ms of the half-speed device): the
// device runs dry. The underrun's length in output frames is read before
// the run ends.
constexpr uint64_t kStallFrames = 150;
uint64_t g_underrun_frames = 0;
void stall_once() {
  if (host_frame_number == 40) std::this_thread::sleep_for(std::chrono::milliseconds(900));
  if (host_frame_number >= kStallFrames) {
    audio_stats_query(nullptr, nullptr, &g_underrun_frames, nullptr, nullptr, nullptr, nullptr);
    psx_cpu_request_stop();
  }
}

std::vector<int16_t> left_channel(const std::filesystem::path& file) {
  std::ifstream f(file, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> left;
  for (size_t i = 0; i + 3 < bytes.size(); i += 4)
    left.push_back(static_cast<int16_t>(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8));
  return left;
}

class WindowSoundTest : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    use_hidden_window();
    setenv("SDL_AUDIODRIVER", "disk", 1);  // the sound is written to a file
    setenv("SDL_DISKAUDIOFILE", (tmp_.path() / "sound.raw").c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "46", 1);  // 1024 frames each 46 ms
  }
  void TearDown() override {
    unsetenv("SDL_AUDIODRIVER");
    unsetenv("SDL_DISKAUDIOFILE");
    unsetenv("SDL_DISKAUDIODELAY");
    LaunchTest::TearDown();
  }
};

}  // namespace

TEST_F(WindowSoundTest, HeldNoteKeepsItsPitchWithoutBrokenHalfWaves) {
#ifndef TW_SPUNOTE_CUE
  GTEST_SKIP() << "guest programs are not built";
#else
  app_frame_hooks_clear();
  app_frame_hook_add(stop_at_the_end);
  const LaunchRun r = run_app({"--hidden-window", "--renderer", "software", "--disc", TW_SPUNOTE_CUE, TW_BOOTROM});
  app_frame_hooks_clear();
  ASSERT_EQ(r.code, 0) << r.out << r.err;

  std::ifstream f(tmp_.path() / "sound.raw", std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> left, right;
  for (size_t i = 0; i + 3 < bytes.size(); i += 4) {
    left.push_back(static_cast<int16_t>(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8));
    right.push_back(static_cast<int16_t>(uint8_t(bytes[i + 2]) | uint8_t(bytes[i + 3]) << 8));
  }
  // The note from where it has reached full level to where it last does
  // (the run's end leaves the buffered rest unplayed).
  size_t first = 0, last = left.size();
  while (first < left.size() && std::abs(left[first]) < 8000) ++first;
  while (last > first && std::abs(left[last - 1]) < 8000) --last;
  first += 441;  // past the fade-in
  ASSERT_GT(last, first + 22050) << "less than half a second of the note in " << left.size() << " frames";

  // Sign changes of the left channel: each half-wave is 49.8 frames long.
  std::vector<size_t> at;
  for (size_t i = first + 1; i < last; ++i)
    if ((left[i - 1] < 0) != (left[i] < 0)) at.push_back(i);
  ASSERT_GT(at.size(), 400u);
  int broken = 0;
  size_t first_broken = 0;
  for (size_t k = 1; k < at.size(); ++k) {
    const size_t len = at[k] - at[k - 1];
    if (len < 47 || len > 53) {
      if (broken++ == 0) first_broken = at[k - 1];
    }
  }
  EXPECT_EQ(broken, 0) << "first at frame " << first_broken << " of " << left.size();
  const double hz = (at.size() - 1) / 2.0 / (double(at.back() - at.front()) / kRate);
  EXPECT_NEAR(hz, kNoteHz, 0.2) << at.size() << " sign changes";
  EXPECT_EQ(std::vector<int16_t>(left.begin() + first, left.begin() + last),
            std::vector<int16_t>(right.begin() + first, right.begin() + last));
#endif
}

// No sound device: the program says so once, with the reason, and the
// sound library's own lines stay out of the player's way. (ALSA asked for a
// device that does not exist, so the case holds on a machine with a card.)
TEST_F(WindowSoundTest, NoSoundDeviceIsToldOnceInThePlayersWords) {
  setenv("SDL_AUDIODRIVER", "alsa", 1);
  setenv("AUDIODEV", "tw_no_such_device", 1);
  app_frame_hooks_clear();
  app_frame_hook_add(stop_at_the_end);
  const LaunchRun r = run_app({"--hidden-window", "--renderer", "software", "--disc", TW_DEMO_CUE, TW_BOOTROM});
  app_frame_hooks_clear();
  unsetenv("AUDIODEV");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string line = "tarnwheel: no sound device could be opened (";
  const size_t at = r.err.find(line);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("); the game runs without sound\n", at), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("ALSA lib "), std::string::npos) << r.err;
}

// An underrun in the middle of the note: the sound fades out over 3 ms into
// silence and fades back in over 3 ms as soon as the SPU's frames return,
// so the file has one silent gap, no longer than the underrun, with no
// step into or out of it, and the note around it is unbroken.
TEST_F(WindowSoundTest, UnderrunFadesOutAndBackWithoutClicksOrALongerGap) {
#ifndef TW_SPUNOTE_CUE
  GTEST_SKIP() << "guest programs are not built";
#else
  app_frame_hooks_clear();
  app_frame_hook_add(stall_once);
  g_underrun_frames = 0;
  const LaunchRun r = run_app({"--hidden-window", "--renderer", "software", "--disc", TW_SPUNOTE_CUE, TW_BOOTROM});
  app_frame_hooks_clear();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::vector<int16_t> left = left_channel(tmp_.path() / "sound.raw");
  size_t first = 0, last = left.size();
  while (first < left.size() && std::abs(left[first]) < 8000) ++first;
  while (last > first && std::abs(left[last - 1]) < 8000) --last;
  first += 441;  // past the fade-in
  ASSERT_GT(last, first + 22050) << left.size() << " frames";
  int peak = 0;
  for (size_t i = first; i < last; ++i) peak = std::max(peak, std::abs(int{left[i]}));

  // Silent runs inside the note (a zero crossing of the square wave is a
  // few frames long).
  struct Gap {
    size_t from, to;
  };
  std::vector<Gap> gaps;
  for (size_t i = first; i < last;) {
    if (std::abs(left[i]) >= 200) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < last && std::abs(left[j]) < 200) ++j;
    if (j - i >= 16) gaps.push_back({i, j});
    i = j;
  }
  ASSERT_GT(g_underrun_frames, 4410u) << "the stall made no underrun of 100 ms";
  // The stall's gap is the longest; a loaded machine may add short ones,
  // whose underruns are counted too. No gap outlasts the underruns.
  std::string where;
  size_t silent = 0, longest = 0;
  for (size_t k = 0; k < gaps.size(); ++k) {
    where += " " + std::to_string(gaps[k].from) + ".." + std::to_string(gaps[k].to);
    silent += gaps[k].to - gaps[k].from;
    if (gaps[k].to - gaps[k].from > gaps[longest].to - gaps[longest].from) longest = k;
  }
  ASSERT_FALSE(gaps.empty());
  const Gap g = gaps[longest];
  EXPECT_LE(silent, g_underrun_frames) << "gaps" << where << " for " << g_underrun_frames << " underrun frames";
  EXPECT_GE(g.to - g.from, 4410u) << "gaps" << where;

  // Into a gap: the held last value falls to silence over 3 ms (132
  // frames) in small steps; out of it the note rises no faster than 3 ms.
  constexpr int kFade = 132;
  for (const Gap& x : gaps) {
    ASSERT_GT(x.from, first + 2 * kFade);
    ASSERT_LT(x.to + kFade, last);
    for (size_t i = x.from - kFade; i < x.from; ++i)
      EXPECT_LE(std::abs(left[i] - left[i - 1]), peak / 64 + 8) << "a step into the gap at frame " << i;
    for (int k = 0; k < kFade; ++k)
      EXPECT_LE(std::abs(int{left[x.to + k]}), peak * (k + 2) / kFade + 200) << "a step out of the gap at " << k;
  }

  // Outside the gaps and their fades every half-wave is whole.
  auto near_gap = [&](size_t i) {
    for (const Gap& x : gaps)
      if (i + kFade >= x.from && i <= x.to + kFade) return true;
    return false;
  };
  std::vector<size_t> at;
  for (size_t i = first + 1; i < last; ++i)
    if (!near_gap(i) && (left[i - 1] < 0) != (left[i] < 0)) at.push_back(i);
  int broken = 0;
  for (size_t k = 1; k < at.size(); ++k) {
    bool across = false;
    for (const Gap& x : gaps) across = across || (at[k - 1] < x.from && at[k] > x.to);
    if (across) continue;
    const size_t len = at[k] - at[k - 1];
    if (len < 47 || len > 53) ++broken;
  }
  EXPECT_EQ(broken, 0);
#endif
}

