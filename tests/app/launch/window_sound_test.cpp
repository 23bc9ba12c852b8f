// The window's sound: the program in a hidden window plays guest/spunote's
// held note (a square wave of 442.97 Hz from one looping voice) into SDL's
// disk audio driver, and the file it writes must hold that note at its
// pitch, without a single broken half-wave. The disk device is slowed to
// half of real time: the frames follow the device's clock, so the sound
// must come out the same whatever speed the device and the machine run at.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/launch/timing.h"
#include "core/cpu_run.h"
#include "core/host_frame.h"
#include "launch_test_util.h"

namespace {

constexpr double kNoteHz = 0x480 / 4096.0 * 44100.0 / 28.0;
constexpr double kRate = 44100.0;
constexpr uint64_t kFrames = 120;

void stop_at_the_end() {
  if (host_frame_number >= kFrames) psx_cpu_request_stop();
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
