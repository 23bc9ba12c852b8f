// CD-ROM controller: disc audio into the SPU's CD-audio input.
//
// Notes:
// - XA-ADPCM sectors met by a read with mode bit 0x40 are decoded (4-bit,
//   37800 or 18900 Hz, mono or stereo), resampled to 44100 Hz, passed
//   through the CD volume matrix and appended to the SPU ring. The
//   prediction histories carry from sector to sector of one stream.
// - CD-DA play reads one 2352-byte sector (588 stereo frames) every 451584
//   cycles whatever the drive speed setting: audio always plays at 1x.
// - With mode bit 0x04 the drive reports its position with INT1 on every
//   tenth sector (frame numbers ending in 0), alternating absolute and
//   track-relative positions, with the sector's peak level.
#include <cstring>

#include "cdrom/cdrom.h"
#include "cdrom/cdrom_controller_state.h"
#include "cdrom/cdrom_neighbours.h"

namespace {
void no_ring_reset(void) {}
void no_audio_push(const uint32_t*, int32_t) {}
void no_audio_event(int, uint32_t, uint32_t) {}
}  // namespace

PsxCdromSpuLinks psx_cdrom_spu_links = {no_ring_reset, no_audio_push, no_audio_event};
#include "cdrom/cdrom_xa.h"
#include "cdrom/disc_access.h"

namespace cdrom {

namespace {

constexpr int kAudioEventXaZero = 9;
constexpr int kMaxSectorsPerStep = 16;
constexpr int kCddaFrames = 588;

// Fixed buffers: nothing is allocated per sector.
int16_t g_decoded[2 * kXaMaxDecoded];
int16_t g_output[2 * kXaMaxOutput];
uint32_t g_packed[kXaMaxOutput];

// Runs of 64 or more silent frames, for the audio event ring.
void note_silent_runs(const int16_t* frames, int n, int32_t lba, uint32_t flag) {
  int run = 0, first = 0;
  for (int k = 0; k <= n; ++k) {
    const bool silent = k < n && frames[2 * k] == 0 && frames[2 * k + 1] == 0;
    if (silent) {
      if (run++ == 0) first = k;
      continue;
    }
    if (run >= 64) {
      const uint32_t len = run > 0x3FFF ? 0x3FFFu : static_cast<uint32_t>(run);
      nb_audio_event(kAudioEventXaZero, static_cast<uint32_t>(lba),
                     len | ((static_cast<uint32_t>(first) << 14) & 0x0FFFC000u) | flag);
    }
    run = 0;
  }
}

void push_frames(const int16_t* frames, int n) {
  for (int k = 0; k < n; ++k)
    g_packed[k] = static_cast<uint16_t>(frames[2 * k]) | (static_cast<uint32_t>(static_cast<uint16_t>(frames[2 * k + 1])) << 16);
  nb_cd_audio_push(g_packed, n);
}

XaHistory load_history() {
  return {g_cd.xa_left_prev1, g_cd.xa_left_prev2, g_cd.xa_right_prev1, g_cd.xa_right_prev2};
}

void store_history(const XaHistory& h) {
  g_cd.xa_left_prev1 = h.left_prev1;
  g_cd.xa_left_prev2 = h.left_prev2;
  g_cd.xa_right_prev1 = h.right_prev1;
  g_cd.xa_right_prev2 = h.right_prev2;
}

uint8_t bcd(int32_t v) { return to_bcd(static_cast<uint32_t>(v < 0 ? 0 : v)); }

// INT1 position report of a CD-DA sector (mode bit 0x04).
void report_position(const uint8_t* sector) {
  int32_t a = g_cd.play_lba + 150;
  if (a < 0) a = 0;
  const int32_t f = a % 75;
  if (f % 10 != 0 || g_cd.irq_flag != 0) return;
  const int32_t track_start = g_cd.disc ? static_cast<int32_t>(disc_track_start(g_cd.disc, g_cd.play_track)) : 0;
  int32_t peak = 0;
  for (int k = 0; k < kCddaFrames; ++k) {
    const int32_t l = static_cast<int16_t>(sector[4 * k] | (sector[4 * k + 1] << 8));
    const int32_t m = l < 0 ? -l : l;
    if (m > peak) peak = m;
  }
  if (peak > 0x7FFF) peak = 0x7FFF;
  g_cd.response_read = 0;
  g_cd.response_count = 0;
  push_response(g_cd.stat);
  push_response(bcd(g_cd.play_track));
  push_response(g_cd.play_lba >= track_start ? 1 : 0);
  if (((f / 10) & 1) == 0) {
    push_response(bcd(a / 4500));
    push_response(bcd((a / 75) % 60));
    push_response(bcd(f));
  } else {
    int32_t r = g_cd.play_lba - track_start;
    if (r < 0) r = -r;
    push_response(bcd(r / 4500));
    push_response(static_cast<uint8_t>(bcd((r / 75) % 60) | 0x80));
    push_response(bcd(r % 75));
  }
  push_response(static_cast<uint8_t>(peak & 0xFF));
  push_response(static_cast<uint8_t>(peak >> 8));
  set_and_deliver(1);
}

void end_play() {
  g_cd.playing = 0;
  g_cd.play_track = 0;
  g_cd.play_countdown = 0;
  g_cd.stat &= 0x7F;
  g_cd.play_end_pending = 1;
  psx_cdrom_signal_data_end();
}

// After a sector: the next track's pregap (or the lead-out) ends the track.
void track_end_check() {
  const int count = g_cd.disc ? disc_track_count(g_cd.disc) : 0;
  uint32_t boundary = 0;
  if (g_cd.disc && g_cd.play_track > 0 && g_cd.play_track < count)
    boundary = disc_track_pregap_start(g_cd.disc, g_cd.play_track + 1);
  else if (g_cd.disc)
    boundary = disc_leadout_lba(g_cd.disc);
  if (boundary != 0 && g_cd.play_lba < static_cast<int64_t>(boundary)) return;
  if ((g_cd.mode & 0x02) || g_cd.play_track >= count || !disc_track_is_audio(g_cd.disc, g_cd.play_track + 1)) {
    end_play();
    return;
  }
  ++g_cd.play_track;
}

void play_sector() {
  uint8_t sector[2352];
  if (!g_cd.disc || g_cd.play_lba < 0 ||
      !disc_read_audio_sector(g_cd.disc, static_cast<uint32_t>(g_cd.play_lba), sector, sizeof sector))
    std::memset(sector, 0, sizeof sector);
  if (g_cd.mode & 0x04) report_position(sector);
  if (g_cd.muted) std::memset(sector, 0, sizeof sector);
  for (int k = 0; k < 2 * kCddaFrames; ++k)
    g_output[k] = static_cast<int16_t>(sector[2 * k] | (sector[2 * k + 1] << 8));
  cd_volume_apply(g_output, kCddaFrames, g_cd.applied_volume);
  push_frames(g_output, kCddaFrames);
  ++g_cd.cdda_sectors;
  psx_cdrom_trace('d', 0, static_cast<uint32_t>(g_cd.play_lba), static_cast<uint8_t>(g_cd.play_track));
  g_cd.play_countdown += static_cast<int32_t>(kSectorCycles);
  ++g_cd.play_lba;
  track_end_check();
}

}  // namespace

void xa_sector_audio(const uint8_t* data, int32_t lba) {
  const int32_t rate = xa_coding_rate(g_cd.xa_coding);
  if (rate == 0) return;
  XaHistory h = load_history();
  const int decoded = xa_decode_sector(data, g_cd.xa_coding, h, g_decoded);
  store_history(h);
  note_silent_runs(g_decoded, decoded, lba, 0);
  const int n = xa_resample(g_decoded, decoded, rate, g_output);
  cd_volume_apply(g_output, n, g_cd.applied_volume);
  note_silent_runs(g_output, n, lba, 0x10000000u);
  push_frames(g_output, n);
  psx_cdrom_trace('A', 0,
                  (static_cast<uint32_t>(g_cd.xa_file) << 24) | (g_cd.xa_channel << 16) | (g_cd.xa_coding << 8) |
                      ((n / 32) & 0xFF),
                  0);
}

void stop_cd_audio() {
  g_cd.playing = 0;
  g_cd.play_track = 0;
  g_cd.play_countdown = 0;
  g_cd.play_end_pending = 0;
  g_cd.stat &= 0x7F;
}

void start_cd_audio(int32_t track, int32_t lba) {
  g_cd.play_end_pending = 0;
  g_cd.playing = 1;
  g_cd.play_track = track;
  g_cd.play_lba = lba;
  g_cd.play_countdown = static_cast<int32_t>(kSectorCycles);
}

void reset_xa_decoder() {
  g_cd.xa_left_prev1 = g_cd.xa_left_prev2 = g_cd.xa_right_prev1 = g_cd.xa_right_prev2 = 0;
  g_cd.xa_last_file = g_cd.xa_last_channel = g_cd.xa_last_coding = 0xFF;
  g_cd.xa_stream_active = 0;
}

void clear_audio_ring() { nb_cd_ring_reset(); }

void cd_audio_step(uint32_t cycles) {
  if (!g_cd.playing) return;
  int64_t c = static_cast<int64_t>(g_cd.play_countdown) - cycles;
  if (c < -static_cast<int64_t>(kMaxSectorsPerStep + 1) * kSectorCycles)
    c = -static_cast<int64_t>(kMaxSectorsPerStep + 1) * kSectorCycles;
  g_cd.play_countdown = static_cast<int32_t>(c);
  if (g_cd.play_countdown > 0) return;
  int played = 0;
  while (g_cd.playing && g_cd.play_countdown <= 0 && played < kMaxSectorsPerStep) {
    play_sector();
    ++played;
  }
  // A long gap drops the backlog instead of bursting through it.
  if (g_cd.playing && played == kMaxSectorsPerStep && g_cd.play_countdown <= 0)
    g_cd.play_countdown = static_cast<int32_t>(kSectorCycles);
}

}  // namespace cdrom

extern "C" int psx_cdrom_xa_stream_active(void) { return cdrom::g_cd.xa_stream_active; }
