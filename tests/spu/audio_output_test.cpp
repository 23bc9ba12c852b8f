// Audio output: the legacy switch, the pump's drain limit, discard and flush,
// fade-in and master volume on the frames that reach the resampler, and a
// 1 kHz SPU tone played through SDL's disk audio driver at the device rate.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "spu/master_volume.h"
#include "spu/audio_output.h"
#include "spu_test_support.h"

using namespace spu_test;

namespace {

std::string temp_dir() {
  char tmpl[] = "/tmp/tw_audio_XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "/tmp";
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> data;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + got);
    std::fclose(f);
  }
  return data;
}

// One ADPCM block holding one sine period (28 samples), looping on itself.
void put_sine_block(uint32_t addr) {
  int8_t n[28];
  for (int i = 0; i < 28; ++i) n[i] = static_cast<int8_t>(std::lround(6.0 * std::sin(2 * M_PI * i / 28.0)));
  put(addr, block(0x00, 0x07, n));
}

// CD-audio frames make a constant level in the output FIFO.
void queue_constant(uint32_t n, int16_t value) {
  std::vector<uint32_t> f(n, static_cast<uint16_t>(value) | static_cast<uint32_t>(static_cast<uint16_t>(value)) << 16);
  psx_spu_cd_audio_push(f.data(), static_cast<int32_t>(n));
  run_samples(n);
}

class AudioOutput : public SpuTest {
 protected:
  void SetUp() override {
    SpuTest::SetUp();
    dir_ = temp_dir();
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", (dir_ + "/out.raw").c_str(), 1);
    unsetenv("TARNWHEEL_AUDIO_LEGACY");
    audio_legacy_mode_refresh();
    audio_mode = kAudioNormal;
    audio_fade_in_frames = 0;
    audio_flush_requested = 0;
    host_ui_set_volume(100);
  }
  void TearDown() override {
    audio_output_shutdown();
    unsetenv("TARNWHEEL_AUDIO_LEGACY");
    audio_legacy_mode_refresh();
    host_ui_set_volume(100);
    std::remove((dir_ + "/out.raw").c_str());
    rmdir(dir_.c_str());
    SpuTest::TearDown();
  }
  // Constant CD audio through full CD and main volume.
  static void cd_on() {
    spu_on(0x0001);
    w(kCdVolL, 0x7FFF);
    w(kCdVolR, 0x7FFF);
  }
  // The last n frames pushed into the resampler, back as 16-bit values.
  static std::vector<int16_t> pushed_tail(uint32_t n) {
    Resampler* rs = audio_resampler();
    std::vector<int16_t> v;
    if (!rs) return v;
    for (uint64_t p = rs->write_pos - n; p < rs->write_pos; ++p)
      v.push_back(static_cast<int16_t>(std::lrint(rs->ring[(p % rs->ring_frames) * 2] * 32768.0f)));
    return v;
  }
  std::string dir_;
};

TEST_F(AudioOutput, LegacySwitchLooksAtTheFirstCharacterOnly) {
  const struct {
    const char* value;
    bool legacy;
  } cases[] = {{"0", false}, {"00", false}, {"", false}, {"no", true}, {"1", true}, {nullptr, false}};
  for (const auto& k : cases) {
    if (k.value)
      setenv("TARNWHEEL_AUDIO_LEGACY", k.value, 1);
    else
      unsetenv("TARNWHEEL_AUDIO_LEGACY");
    audio_legacy_mode_refresh();
    EXPECT_EQ(audio_legacy_mode(), k.legacy) << (k.value ? k.value : "(unset)");
    setenv("TARNWHEEL_AUDIO_LEGACY", "1", 1);
    EXPECT_EQ(audio_legacy_mode(), k.legacy) << "cached";
  }
}

TEST_F(AudioOutput, WithoutADevicePumpStillDrainsAndDiscardCounts) {
  cd_on();
  queue_constant(5000, 1000);
  audio_pump(0);
  EXPECT_EQ(psx_spu_output_available(), 0u) << "all 5000 drained, nothing fed";

  queue_constant(5000, 1000);
  const uint64_t before = audio_discarded_spu_frames();
  audio_mode = kAudioDiscard;
  audio_sample_event_callback();
  EXPECT_EQ(audio_discarded_spu_frames() - before, 5000u);
  EXPECT_EQ(psx_spu_output_available(), 0u);

  queue_constant(100, 1000);
  audio_mode = kAudioMuted;
  audio_sample_event_callback();
  EXPECT_EQ(psx_spu_output_available(), 100u) << "muted: the sample tick does nothing";
  EXPECT_EQ(audio_output_suppressed(), 1);
  audio_mode = kAudioNormal;
  EXPECT_EQ(audio_output_suppressed(), 0);

  uint8_t pulled[64];
  std::memset(pulled, 0x55, sizeof pulled);
  audio_stream_pull_callback(nullptr, pulled, 62);
  for (int i = 0; i < 62; ++i) ASSERT_EQ(pulled[i], 0) << "no resampler: silence";
  EXPECT_EQ(pulled[62], 0x55) << "exactly the bytes asked for";

  double fill = -1;
  int legacy = -1, rate = -1;
  EXPECT_EQ(audio_stats_query(&fill, nullptr, nullptr, nullptr, nullptr, &legacy, &rate), 0);
  EXPECT_EQ(fill, 0.0);
}

TEST_F(AudioOutput, ResamplerPathFadeInVolumeDrainLimitAndFlush) {
  AudioOutputSettings s{48000, 180.0};
  ASSERT_EQ(audio_output_start(&s), 1) << "SDL disk audio driver";
  ASSERT_NE(audio_resampler(), nullptr);
  cd_on();
  queue_constant(2000, 10000);
  audio_stream_lock(0);
  const uint64_t base_pushed = audio_resampler()->stats.pushed_frames;
  audio_stream_unlock(0);
  audio_pump(0);
  audio_stream_lock(0);
  const std::vector<int16_t> plain = pushed_tail(100);
  audio_stream_unlock(0);
  const int16_t level = plain[50];
  ASSERT_GT(level, 9000);

  // Fade-in over 1764 frames: 735 + 735 + 294.
  audio_fade_in_frames = 1764;
  std::vector<int16_t> faded;
  for (int pump = 0; pump < 3; ++pump) {
    queue_constant(735, 10000);
    audio_pump(0);
    audio_stream_lock(0);
    const auto t = pushed_tail(735);
    audio_stream_unlock(0);
    faded.insert(faded.end(), t.begin(), t.end());
    EXPECT_EQ(audio_fade_in_frames, pump == 0 ? 1029 : (pump == 1 ? 294 : 0)) << "pump " << pump;
  }
  // Each pump starts its ramp at 1 - f / 1764 and adds 1/1764 per frame.
  for (int pump = 0, f = 1764; pump < 3; ++pump, f -= 735) {
    float g = 1.0f - static_cast<float>(f) / 1764.0f;
    for (int i = 0; i < std::min(f, 735); ++i, g += 1.0f / 1764.0f)
      ASSERT_EQ(faded[pump * 735 + i], static_cast<int16_t>(static_cast<float>(level) * g)) << "pump " << pump << " frame " << i;
  }
  for (int i = 1764; i < 3 * 735; ++i) ASSERT_EQ(faded[i], level);

  // Master volume.
  const struct {
    int volume;
    int16_t in;
    int16_t out;
  } vols[] = {{100, level, level},
              {0, level, 0},
              {50, level, static_cast<int16_t>(static_cast<float>(level) * 0.5f)}};
  for (const auto& v : vols) {
    host_ui_set_volume(v.volume);
    queue_constant(100, 10000);
    audio_pump(0);
    audio_stream_lock(0);
    EXPECT_EQ(pushed_tail(1)[0], v.out) << "volume " << v.volume;
    audio_stream_unlock(0);
  }
  host_ui_set_volume(100);

  // Everything the SPU made is pushed, in pieces of the 2048-frame mix
  // buffer; nothing is skipped (a skip is a jump in the sound).
  audio_stream_lock(0);
  uint64_t pushed = audio_resampler()->stats.pushed_frames;
  audio_stream_unlock(0);
  queue_constant(5000, 10000);
  audio_pump(0);
  audio_stream_lock(0);
  EXPECT_EQ(audio_resampler()->stats.pushed_frames - pushed, 5000u);
  pushed = audio_resampler()->stats.pushed_frames;
  audio_stream_unlock(0);
  EXPECT_EQ(psx_spu_output_available(), 0u);

  // Discard drains and drops; flush after a load plays nothing.
  queue_constant(500, 10000);
  audio_pump(1);
  queue_constant(500, 10000);
  audio_flush_requested = 1;
  audio_pump(0);
  EXPECT_EQ(audio_flush_requested, 0);
  EXPECT_EQ(psx_spu_output_available(), 0u);
  audio_stream_lock(0);
  EXPECT_EQ(audio_resampler()->stats.pushed_frames, pushed);
  audio_stream_unlock(0);
  EXPECT_GT(pushed, base_pushed);

  // Starting again reopens the device at the new rate.
  AudioOutputSettings again{32000, 100.0};
  ASSERT_EQ(audio_output_start(&again), 1);
  ASSERT_NE(audio_resampler(), nullptr);
  EXPECT_EQ(audio_resampler()->config.output_rate, 32000.0);
  EXPECT_EQ(audio_resampler()->stats.pushed_frames, 0u);
  audio_output_shutdown();
  ASSERT_EQ(audio_output_start(&s), 1);

  double target = 0;
  int legacy = -1, rate = 0;
  EXPECT_EQ(audio_stats_query(nullptr, &target, nullptr, nullptr, nullptr, &legacy, &rate), 1);
  EXPECT_EQ(target, 180.0);
  EXPECT_EQ(legacy, 0);
  EXPECT_EQ(rate, 48000);
}

// Median distance between rising zero crossings of the left channel, in
// frames: gaps in the stream do not move it.
double median_period(const int16_t* s, size_t frames) {
  std::vector<size_t> at;
  for (size_t i = 1; i < frames; ++i)
    if (s[2 * (i - 1)] < 0 && s[2 * i] >= 0) at.push_back(i);
  std::vector<double> d;
  for (size_t i = 1; i < at.size(); ++i) d.push_back(static_cast<double>(at[i] - at[i - 1]));
  if (d.size() < 100) return 0;
  std::nth_element(d.begin(), d.begin() + d.size() / 2, d.end());
  return d[d.size() / 2];
}

int rising_crossings(const int16_t* s, size_t frames) {
  int n = 0;
  for (size_t i = 1; i < frames; ++i)
    if (s[2 * (i - 1)] < 0 && s[2 * i] >= 0) ++n;
  return n;
}

// Paces guest time by the wall clock (lead frames ahead), pumping like the
// host frame, for the given time.
void play_realtime(double seconds, uint64_t lead) {
  const auto t0 = std::chrono::steady_clock::now();
  uint64_t produced = 0;
  for (;;) {
    const double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (el >= seconds) break;
    const uint64_t want = static_cast<uint64_t>(el * 44100.0) + lead;
    if (want > produced) {
      run_samples(want - produced);
      produced = want;
    }
    audio_pump(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
  }
}

TEST_F(AudioOutput, SpuToneReachesTheDeviceAtItsRateWithoutUnderruns) {
  spu_on();
  put_sine_block(0x1000);
  voice_setup(0, 0x1000, 2601);  // 28 samples per period at 28,000 Hz: 1000.1 Hz
  key_on(1);
  AudioOutputSettings s{48000, 250.0};
  ASSERT_EQ(audio_output_start(&s), 1);
  play_realtime(1.2, 512);
  uint64_t underruns = 1;
  int rate = 0;
  double fill = 0;
  audio_stats_query(&fill, nullptr, &underruns, nullptr, nullptr, nullptr, &rate);
  EXPECT_EQ(underruns, 0u);
  EXPECT_EQ(rate, 48000);
  audio_output_shutdown();

  const auto bytes = read_file(dir_ + "/out.raw");
  const size_t frames = bytes.size() / 4;
  ASSERT_GT(frames, 48000u * 6 / 10) << "the device ran about 1.2 s";
  const int16_t* s16 = reinterpret_cast<const int16_t*>(bytes.data());
  size_t first = 0;
  while (first < frames && std::abs(s16[2 * first]) < 2000) ++first;
  ASSERT_LT(first + 24000, frames) << "sound started after the 250 ms target fill";
  const int cycles = rising_crossings(s16 + 2 * (first + 480), 24000);  // 0.5 s at 48 kHz
  EXPECT_NEAR(cycles, 500, 5) << "1 kHz within 1 %";
}

TEST_F(AudioOutput, LegacyPathQueuesTheFramesDirectly) {
  setenv("TARNWHEEL_AUDIO_LEGACY", "yes", 1);
  audio_legacy_mode_refresh();
  spu_on();
  put_sine_block(0x1000);
  voice_setup(0, 0x1000, 2601);
  key_on(1);
  AudioOutputSettings s{44100, 180.0};
  ASSERT_EQ(audio_output_start(&s), 1);
  EXPECT_EQ(audio_resampler(), nullptr);
  play_realtime(0.8, 4096);  // the device takes 1024 frames at a time
  int legacy = 0;
  EXPECT_EQ(audio_stats_query(nullptr, nullptr, nullptr, nullptr, nullptr, &legacy, nullptr), 1);
  EXPECT_EQ(legacy, 1);
  audio_output_shutdown();
  const auto bytes = read_file(dir_ + "/out.raw");
  const size_t frames = bytes.size() / 4;
  const int16_t* s16 = reinterpret_cast<const int16_t*>(bytes.data());
  size_t first = 0;
  while (first < frames && std::abs(s16[2 * first]) < 2000) ++first;
  ASSERT_LT(first + 22050, frames);
  // 44.1 periods of 44.1 frames each; a median over whole frames lands on 44.
  const double period = median_period(s16 + 2 * first, frames - first);
  EXPECT_GE(period, 44.0) << "1 kHz at 44.1 kHz";
  EXPECT_LE(period, 45.0) << "1 kHz at 44.1 kHz";
}

}  // namespace
