// The mixer: time to samples, pass split, CD audio, the capture buffers, the
// output FIFO, the mix hook, reverb over its work area, and a rendered tone
// checked for pitch and level through a WAV file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "core/irq.h"
#include "spu/spu_internal.h"
#include "spu_test_support.h"

using namespace spu_test;

namespace {

using SpuMixer = SpuTest;

std::vector<uint32_t> cd_frames(uint32_t n, int16_t l, int16_t r) {
  return std::vector<uint32_t>(n, static_cast<uint16_t>(l) | static_cast<uint32_t>(static_cast<uint16_t>(r)) << 16);
}

int g_hook_calls = 0;
int g_hook_result = 0;
int counting_hook() {
  ++g_hook_calls;
  return g_hook_result;
}

TEST_F(SpuMixer, OneSamplePer768CyclesInPassesOfAtMost2048) {
  spu_on(0x0001);
  w(kCdVolL, 0x7FFF);
  w(kCdVolR, 0x7FFF);
  auto loud = cd_frames(4096, 12000, -12000);
  psx_spu_cd_audio_push(loud.data(), 4096);
  g_hook_calls = 0;
  g_hook_result = 0;
  psx_spu_set_mix_hook(counting_hook);

  psx_sched_add_cycles(767);
  psx_spu_catch_up();
  PsxSpuStatusSnapshot st;
  psx_spu_debug_status(&st);
  EXPECT_EQ(st.render_frames, 0u);
  EXPECT_EQ(g_hook_calls, 0) << "nothing to make: the hook is not asked";

  psx_sched_add_cycles(768 * 5000 - 767);
  psx_spu_catch_up();
  psx_spu_debug_status(&st);
  EXPECT_EQ(st.render_frames, 5000u);
  EXPECT_EQ(g_hook_calls, 1) << "asked once per catch-up";
  EXPECT_GT(st.peak, 11000);
  EXPECT_EQ(st.last_peak, 0) << "the last pass (904 samples after 2 x 2048) heard only silence";
  EXPECT_EQ(st.cd_underflow_frames, 5000u - 4096u);
  EXPECT_EQ(psx_spu_output_available(), 5000u);
  const auto out = drain();
  EXPECT_EQ(left(out[0]), static_cast<int16_t>((11999 * 0x7FFE) >> 15));
  EXPECT_EQ(right(out[0]), static_cast<int16_t>((-12000 * 0x7FFE) >> 15));
}

TEST_F(SpuMixer, TimeGoingBackResynchronisesWithoutMixing) {
  spu_on();
  run_samples(10);
  psx_sched_reset();
  psx_spu_catch_up();
  run_samples(3);
  PsxSpuStatusSnapshot st;
  psx_spu_debug_status(&st);
  EXPECT_EQ(st.render_frames, 13u);
}

TEST_F(SpuMixer, SpuOffIsSilentAndLeavesTheCdRingAlone) {
  w(kCtrl, 0x0001);
  w(kMainL, 0x3FFF);
  w(kCdVolL, 0x7FFF);
  auto f = cd_frames(100, 20000, 20000);
  psx_spu_cd_audio_push(f.data(), 100);
  run_samples(50);
  PsxSpuStatusSnapshot st;
  psx_spu_debug_status(&st);
  EXPECT_EQ(st.cd_frames, 100u);
  EXPECT_EQ(st.nonzero_frames, 0u);
  EXPECT_EQ(st.render_frames, 50u);
  AudioStatsSnapshot taps;
  audio_taps_snapshot(&taps);
  EXPECT_EQ(taps.frames[0], 50u);
  EXPECT_EQ(taps.frames[3], 0u) << "the voice tap is fed only while the SPU is on";
}

TEST_F(SpuMixer, CdAudioDisabledIsConsumedAndCapturedButNotHeard) {
  spu_on();  // bit 0 clear
  w(kCdVolL, 0x7FFF);
  auto f = cd_frames(10, 1234, -1234);
  psx_spu_cd_audio_push(f.data(), 10);
  run_samples(10);
  PsxSpuStatusSnapshot st;
  psx_spu_debug_status(&st);
  EXPECT_EQ(st.cd_frames, 0u);
  EXPECT_EQ(st.nonzero_frames, 0u);
  EXPECT_EQ(st.cd_underflow_frames, 0u);
  const uint8_t* ram = psx_spu_ram();
  EXPECT_EQ(static_cast<int16_t>(ram[18] | ram[19] << 8), 1234) << "CD left capture, 10th sample";
  EXPECT_EQ(static_cast<int16_t>(ram[0x412] | ram[0x413] << 8), -1234) << "CD right capture";
  EXPECT_EQ(r(kStatus) & 0x800u, 0u);
  run_samples(256);  // capture position 532: past the half
  EXPECT_EQ(r(kStatus) & 0x800u, 0x800u) << "status bit 11 follows the capture half";
}

TEST_F(SpuMixer, CdAudioIsScaledByItsVolumeAndTheMainVolume) {
  spu_on(0x0001);
  w(kCdVolL, 0x4000);  // one half
  w(kCdVolR, 0xC000);  // minus one half
  auto f = cd_frames(4, 16384, 16384);
  psx_spu_cd_audio_push(f.data(), 4);
  run_samples(1);
  const auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(left(out[0]), (8192 * 0x7FFE) >> 15);
  EXPECT_EQ(right(out[0]), (-8192 * 0x7FFE) >> 15);
}

TEST_F(SpuMixer, OutputFifoKeepsTheNewestFramesAndCountsOverflow) {
  spu_on();
  const uint64_t before = psx_spu_output_overflows();
  run_samples(20000);
  EXPECT_EQ(psx_spu_output_available(), 16384u);
  EXPECT_EQ(psx_spu_output_overflows() - before, 3616u);
  psx_spu_output_skip(384);
  EXPECT_EQ(psx_spu_output_available(), 16000u);
  std::vector<uint32_t> buf(20000);
  EXPECT_EQ(psx_spu_output_read(buf.data(), 20000), 16000u);
  EXPECT_EQ(psx_spu_output_available(), 0u);
  run_samples(5);
  psx_spu_output_reset();
  EXPECT_EQ(psx_spu_output_available(), 0u);
}

TEST_F(SpuMixer, MixHookThatRefusesQueueingStillAdvancesTheCounters) {
  spu_on();
  g_hook_calls = 0;
  g_hook_result = 1;
  psx_spu_set_mix_hook(counting_hook);
  run_samples(100);
  EXPECT_EQ(psx_spu_output_available(), 0u);
  PsxSpuStatusSnapshot st;
  psx_spu_debug_status(&st);
  EXPECT_EQ(st.render_frames, 100u);
  EXPECT_EQ(audio_tap_frames(0), 100u);
}

// Reverb: every register that names a delay line points at unit 0; input
// volumes and comb 1 at full scale.
void reverb_setup(uint16_t base_units) {
  for (uint32_t a = kRvbRegs; a < kRvbRegs + 0x40; a += 2) w(a, 0);
  w(kRvbBase, base_units);
  w(kRvbRegs + 0x3C, 0x7FFF);  // input volume left
  w(kRvbRegs + 0x3E, 0x7FFF);
  w(kRvbRegs + 0x06, 0x7FFF);  // comb 1 volume
  w(kRvbOutL, 0x7FFF);
  w(kRvbOutR, 0x7FFF);
}

TEST_F(SpuMixer, ReverbRunsEverySecondSampleAndItsCursorWrapsInTheWorkArea) {
  spu_on(0x0080);
  reverb_setup(0x7000);  // work area 0x38000..0x7FFFF
  PsxSpuRegSnapshot s;
  psx_spu_debug_voices(&s);
  EXPECT_EQ(s.reverb_cur, 0x38000u);
  run_samples(1);
  psx_spu_debug_voices(&s);
  EXPECT_EQ(s.reverb_cur, 0x38000u) << "the first sample only holds its send";
  run_samples(1);
  psx_spu_debug_voices(&s);
  EXPECT_EQ(s.reverb_cur, 0x38002u);
  run_samples(2 * (0x24000 - 2));
  psx_spu_debug_voices(&s);
  EXPECT_EQ(s.reverb_cur, 0x7FFFEu);
  run_samples(2);
  psx_spu_debug_voices(&s);
  EXPECT_EQ(s.reverb_cur, 0x38000u);
}

TEST_F(SpuMixer, ReverbWithoutWriteEnableReadsButLeavesTheWorkAreaAlone) {
  // Comb 1 reads what the work area holds at the cursor: a constant there
  // comes out as the wet signal whether or not writes are enabled.
  for (uint32_t a = 0x40000; a < 0x80000; a += 2) {
    psx_spu_ram()[a] = 0x00;
    psx_spu_ram()[a + 1] = 0x10;  // 0x1000
  }
  spu_on();  // bit 7 clear
  reverb_setup(0x8000);  // work area 0x40000..0x7FFFF
  run_samples(64);
  bool untouched = true;
  for (uint32_t a = 0x40000; a < 0x80000; a += 2)
    untouched &= psx_spu_ram()[a] == 0x00 && psx_spu_ram()[a + 1] == 0x10;
  EXPECT_TRUE(untouched);
  const auto out = drain();
  ASSERT_EQ(out.size(), 64u);
  EXPECT_GT(left(out[63]), 0x800) << "wet output follows the work area";

  w(kCtrl, 0x8080);
  run_samples(64);
  int changed = 0;
  for (uint32_t a = 0x40000; a < 0x40100; a += 2) changed += psx_spu_ram()[a + 1] != 0x10;
  EXPECT_GT(changed, 0) << "with bit 7 the reflections and all-pass stages write";
}

TEST_F(SpuMixer, ReverbAccessAtTheIrqAddressRaisesInterrupt9) {
  reverb_setup(0x8000);
  w(kXferAddr, 0x0100);
  w(kIrqAddr, (0x40000 + 0x40) >> 3);  // the cursor reaches it after 32 steps
  spu_on(0x00C0);
  run_samples(2 * 30);
  EXPECT_EQ(psx_irq_stat() & 0x200u, 0u);
  run_samples(2 * 4);
  EXPECT_EQ(psx_irq_stat() & 0x200u, 0x200u);
}

TEST_F(SpuMixer, VoiceSendsReachReverbOnlyWithTheirEonBit) {
  // A loud voice with comb 1 reading the same-side reflection that the
  // input feeds: wet output appears only when the voice sends.
  for (int eon = 0; eon < 2; ++eon) {
    psx_spu_init();
    psx_spu_catch_up();
    put(0x1000, flat_block(0x00, 0x03, 4));
    spu_on(0x0080);
    reverb_setup(0x8000);
    w(kRvbRegs + 0x04, 0x7FFF);  // reflection volume
    w(kRvbRegs + 0x14, 1);       // same-side address left: unit 1
    w(kRvbRegs + 0x18, 1);       // comb 1 left reads it
    voice_setup(0, 0x1000);
    w(kEonLo, eon);
    key_on(1);
    run_samples(200);
    PsxSpuStatusSnapshot st;
    psx_spu_debug_status(&st);
    psx_spu_output_reset();
    psx_sched_reset();
    std::vector<uint16_t> work(8);
    psx_spu_ram_read(0x40000, work.data(), 16);
    int nonzero = 0;
    for (uint16_t v : work) nonzero += v != 0;
    if (eon)
      EXPECT_GT(nonzero, 0);
    else
      EXPECT_EQ(nonzero, 0);
  }
}

// ---- A tone through a WAV file -------------------------------------------------

// A sine of 28 samples per period in one looping ADPCM block (shift 0,
// filter 0: each nibble is a level in steps of 4096).
std::vector<uint8_t> sine_block() {
  int8_t n[28];
  for (int i = 0; i < 28; ++i) n[i] = static_cast<int8_t>(std::lround(7.0 * std::sin(2 * M_PI * i / 28.0)));
  return block(0x00, 0x07, n);
}

void write_wav(const std::string& path, const std::vector<uint32_t>& frames) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
  auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
  const uint32_t data = static_cast<uint32_t>(frames.size() * 4);
  std::fwrite("RIFF", 1, 4, f);
  u32(36 + data);
  std::fwrite("WAVEfmt ", 1, 8, f);
  u32(16);
  u16(1);
  u16(2);
  u32(44100);
  u32(44100 * 4);
  u16(4);
  u16(16);
  std::fwrite("data", 1, 4, f);
  u32(data);
  std::fwrite(frames.data(), 4, frames.size(), f);
  std::fclose(f);
}

std::vector<int16_t> read_wav_left(const std::string& path) {
  std::vector<int16_t> left;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return left;
  uint8_t header[44];
  if (std::fread(header, 1, 44, f) == 44 && std::memcmp(header + 36, "data", 4) == 0) {
    int16_t s[2];
    while (std::fread(s, 2, 2, f) == 2) left.push_back(s[0]);
  }
  std::fclose(f);
  return left;
}

TEST_F(SpuMixer, OneVoiceToneHasTheExpectedPitchAndLevel) {
  put(0x1000, sine_block());
  spu_on();
  // 440 Hz: 28 source samples per period, so pitch = 440 * 28 / 44100 * 0x1000.
  const uint16_t pitch = static_cast<uint16_t>(std::lround(440.0 * 28 / 44100 * 4096));
  voice_setup(0, 0x1000, pitch);
  key_on(1);
  std::vector<uint32_t> frames;
  for (int i = 0; i < 4; ++i) {
    run_samples(11025);
    const auto part = drain();
    frames.insert(frames.end(), part.begin(), part.end());
  }
  ASSERT_EQ(frames.size(), 44100u);

  char tmpl[] = "/tmp/tw_spu_tone_XXXXXX";
  const char* dir = mkdtemp(tmpl);
  ASSERT_NE(dir, nullptr);
  const std::string path = std::string(dir) + "/tone.wav";
  write_wav(path, frames);
  const auto s = read_wav_left(path);
  std::remove(path.c_str());
  rmdir(dir);
  ASSERT_EQ(s.size(), 44100u);

  // Frequency by rising zero crossings over the last 0.9 s.
  int first = -1, last = -1, crossings = 0;
  for (size_t i = 4410; i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      if (first < 0) first = static_cast<int>(i);
      last = static_cast<int>(i);
      ++crossings;
    }
  }
  ASSERT_GT(crossings, 10);
  const double hz = (crossings - 1) * 44100.0 / (last - first);
  const double expected_hz = pitch / 4096.0 * 44100.0 / 28.0;
  EXPECT_NEAR(hz, expected_hz, 0.5);
  EXPECT_NEAR(hz, 440.0, 1.0);

  // Level: the fundamental of the stored levels through envelope 0x7FF7,
  // voice and main volume 0x7FFE each, less the interpolation's gentle
  // roll-off (under 2 % at 1/28 of the source rate); the DFT bin at the tone
  // holds nearly all the energy.
  const std::vector<uint8_t> b = sine_block();
  double fundamental = 0;
  for (int i = 0; i < 28; ++i) {
    const int nib = static_cast<int8_t>(((b[2 + i / 2] >> ((i & 1) * 4)) & 0xF) << 4) >> 4;
    fundamental += 2.0 / 28 * nib * 4096 * std::sin(2 * M_PI * i / 28.0);
  }
  double re = 0, im = 0, energy = 0;
  for (size_t i = 4410; i < s.size(); ++i) {
    const double ph = 2 * M_PI * expected_hz * static_cast<double>(i) / 44100.0;
    re += s[i] * std::cos(ph);
    im += s[i] * std::sin(ph);
    energy += static_cast<double>(s[i]) * s[i];
  }
  const double n = static_cast<double>(s.size() - 4410);
  const double amplitude = 2 * std::sqrt(re * re + im * im) / n;
  const double expected_amp = fundamental * (0x7FF7 / 32768.0) * (0x7FFE / 32768.0) * (0x7FFE / 32768.0);
  EXPECT_LE(amplitude, expected_amp);
  EXPECT_GE(amplitude, expected_amp * 0.98);
  EXPECT_GT((amplitude * amplitude / 2) / (energy / n), 0.97);
}

}  // namespace

namespace {

TEST_F(SpuMixer, SampleTickCatchesTheMixerUpWhileTheSpuIrqIsEnabled) {
  // The scheduler's sample-tick device, with interrupt 9 unmasked.
  psx_irq_vblank_register();
  psx_irq_set_registers(0, 0x200);
  psx_irq_set_sample_callback(audio_sample_event_callback);
  spu_on(0x0040);
  w(kIrqAddr, 0x7FFF);
  w(kXferAddr, 0x0100);
  for (int i = 0; i < 10; ++i) psx_sched_add_cycles(768);
  PsxSpuStatusSnapshot st;
  psx_spu_debug_status(&st);
  psx_irq_set_sample_callback(nullptr);
  psx_sched_unregister_device(PSX_SCHED_SLOT_VBLANK);
  psx_sched_unregister_device(PSX_SCHED_SLOT_SAMPLE_TICK);
  EXPECT_EQ(st.render_frames, 10u) << "no SPU access, yet every sample was made";
}

}  // namespace

namespace {

// A pass with no IRQ check armed is mixed voice by voice; one with the check
// armed (at an address nothing touches) sample by sample. Both must give the
// same sound, capture buffers, ENDX, voice states and block events in the
// same order, through a script that keys voices on and off inside passes
// (one ends on a stop block, goes silent and is keyed on again), sweeps a
// volume, plays noise, turns reverb on mid-run and plays a voice from the
// CD capture buffer and one from the reverb work area just ahead of the
// reverb's writes (their reads must see the pass's own writes).
struct MixOutcome {
  std::vector<uint32_t> frames;
  std::vector<uint8_t> ram;
  uint32_t endx;
  std::vector<uint64_t> events;  // seq, kind, voice, address packed
  std::vector<int32_t> voices;   // env, sample index, phase, active of each voice
};

void voice_at(int v, uint32_t addr) {
  wv(v, kVolL, 0x3FFF);
  wv(v, kVolR, 0x3FFF);
  wv(v, kPitch, 0x1000);
  wv(v, kStart, addr >> 3);
  wv(v, kAdsrLo, 0x00FF);
  wv(v, kAdsrHi, 0x1FC0);
}

MixOutcome play_script(bool irq_armed) {
  psx_sched_reset();
  psx_irq_set_registers(0, 0);
  psx_spu_init();
  audio_taps_reset();
  psx_spu_catch_up();
  const uint16_t irq = irq_armed ? 0x0040 : 0;
  w(kIrqAddr, 0x60000 >> 3);
  w(kCtrl, 0x8001u | irq);  // CD audio on at volume 0: captured, not heard
  // Captured, the CD frames make the first KiB looping blocks (0x07 in every
  // high byte) whose low bytes change every 600 samples.
  std::vector<uint32_t> cd(12000);
  for (uint32_t n = 0; n < cd.size(); ++n) cd[n] = 0x07000700u + (n / 600 % 8) * 0x10001u;
  psx_spu_cd_audio_push(cd.data(), static_cast<int32_t>(cd.size()));
  w(kMainL, 0x3FFF);
  w(kMainR, 0x3FFF);
  int8_t wave[28];
  for (int i = 0; i < 28; ++i) wave[i] = static_cast<int8_t>((i * 5) % 16 - 8);
  put(0x1000, block(0x02, 0x04, wave));  // loop start
  put(0x1010, block(0x12, 0x03, wave));  // end, repeat
  put(0x1100, block(0x01, 0x00, wave));
  put(0x1110, block(0x01, 0x01, wave));  // end without repeat: the voice stops
  const uint16_t pitches[5] = {0x1000, 0x0C00, 0x2345, 0x3FFF, 0x0800};
  for (int v = 0; v < 5; ++v) {
    wv(v, kVolL, 0x3000);
    wv(v, kVolR, 0x2000);
    wv(v, kPitch, pitches[v]);
    wv(v, kStart, (v == 2 ? 0x1100 : 0x1000) >> 3);
    wv(v, kAdsrLo, 0x28F4);
    wv(v, kAdsrHi, 0x9F86);  // exponential sustain rise, linear release rate 6
  }
  wv(3, kVolL, 0xC07A);  // exponential sweep
  w(kNonLo, 0x10);
  w(kEonLo, 0x0B);
  w(kRvbBase, 0x70000 >> 3);
  // Volumes set, the work-area offsets 0: every write lands at the cursor.
  for (int i = 0; i < 32; ++i) w(kRvbRegs + 2 * i, i < 10 || i > 29 ? 0x2000u + 0x100u * i : 0u);
  w(kKonLo, 0x1F);
  run_samples(1500);
  w(kKoffLo, 0x01);
  run_samples(700);
  w(kKonLo, 0x04);  // voice 2 stopped on its end block: again
  run_samples(300);
  w(kCtrl, 0x8081u | irq);  // reverb on, writes on
  w(kRvbOutL, 0x3000);
  w(kRvbOutR, 0x2800);
  run_samples(2500);
  voice_at(5, 0x0000);
  w(kKonLo, 0x20);
  run_samples(900);
  const uint32_t ahead = (spu_detail::g_spu.reverb_cur + 0x200) & ~15u;  // the cursor gets there in 128 steps
  put(ahead, block(0x00, 0x07, wave));
  voice_at(6, ahead);
  w(kKonLo, 0x40);
  run_samples(1500);

  MixOutcome o;
  o.frames.resize(psx_spu_output_available());
  o.frames.resize(psx_spu_output_read(o.frames.data(), static_cast<uint32_t>(o.frames.size())));
  o.ram.assign(psx_spu_ram(), psx_spu_ram() + psx_spu_ram_size());
  o.endx = r(kEndxLo) | static_cast<uint32_t>(r(kEndxHi)) << 16;
  std::vector<PsxSpuEvent> ev(4096);
  ev.resize(psx_spu_events_tail(ev.data(), static_cast<uint32_t>(ev.size())));
  for (const PsxSpuEvent& e : ev)
    o.events.push_back(e.seq << 40 | uint64_t(e.kind) << 32 | uint64_t(e.voice) << 24 | e.address);
  for (int v = 0; v < 24; ++v) {
    const PsxSpuVoice& vc = spu_detail::g_spu.voices[v];
    o.voices.insert(o.voices.end(), {vc.env, vc.sample_idx, static_cast<int32_t>(vc.phase), vc.active});
  }
  return o;
}

TEST_F(SpuMixer, VoiceByVoicePassesMatchSampleBySamplePasses) {
  const MixOutcome sampled = play_script(true);
  const MixOutcome by_voice = play_script(false);
  ASSERT_EQ(sampled.frames.size(), 7400u);
  EXPECT_GT(std::count_if(sampled.frames.begin(), sampled.frames.end(), [](uint32_t f) { return f != 0; }), 7000);
  EXPECT_GT(sampled.events.size(), 100u);
  EXPECT_EQ(sampled.voices[4 * 5 + 3], 1) << "voice 5 still plays";
  EXPECT_EQ(by_voice.frames, sampled.frames);
  EXPECT_EQ(by_voice.ram, sampled.ram);
  EXPECT_EQ(by_voice.endx, sampled.endx);
  EXPECT_EQ(by_voice.events, sampled.events);
  EXPECT_EQ(by_voice.voices, sampled.voices);
  EXPECT_EQ(spu_detail::g_spu.irq_flag, 0) << "the armed check never fired";
}

}  // namespace
