// CD-ROM controller: registers, command decoder, interrupts and power-on.
//
// Notes:
// - 0x1F801800 selects one of four register banks (index, bits 0-1); the
//   other three addresses mean different registers per bank.
// - A command gets a first response (usually INT3 with the status byte) and
//   some a second one (INT2, or INT5 on error) after a delay. Every interrupt
//   reaches the CPU 5000 cycles after it is set, and only while its type is
//   enabled; a new interrupt waits until the guest acknowledges the last.
// - A command waits in a single queue slot (the busy bit of the status
//   register) until the drive's own processor takes it, on a later pass of
//   its main loop: 17,500-29,500 cycles after the write with the motor
//   stopped, 22,000-66,000 with it turning, and up to 8,000 or 100,000 more
//   when the pass is one of the 15 a second that do drive upkeep. Init and
//   ReadTOC set the drive up before they answer (63,500-88,500 cycles,
//   never an upkeep pass). A command written while an
//   interrupt is still flagged waits for the acknowledge, and its wait
//   starts then. The first response and its flag appear when it runs.
#include <algorithm>
#include <cstring>

#include "cdrom/cdrom.h"
#include "core/core_links.h"
#include "bus/bus_devices.h"
#include "cdrom/cdrom_controller_state.h"
#include "cdrom/cdrom_neighbours.h"
#include "cdrom/disc_access.h"

namespace cdrom {

Controller g_cd;

namespace {

constexpr uint8_t kStatError = 0x01;
constexpr uint8_t kStatMotor = 0x02;
constexpr uint8_t kStatSeekError = 0x04;
constexpr uint8_t kStatShellOpen = 0x10;
constexpr uint8_t kStatRead = 0x20;
constexpr uint8_t kStatSeek = 0x40;
constexpr uint8_t kStatPlay = 0x80;

bool no_disc() { return !has_disc(); }

void stat_response() { push_response(g_cd.stat); }

void schedule_second(uint8_t cmd, uint64_t delay) {
  g_cd.pending_cmd = cmd;
  g_cd.pending_active = 1;
  g_cd.pending_phase = 1;
  g_cd.pending_due = now() + delay;
}

void error_response(uint8_t stat_bits, int second_byte) {
  push_response(static_cast<uint8_t>(g_cd.stat | stat_bits));
  if (second_byte >= 0) push_response(static_cast<uint8_t>(second_byte));
  psx_cdrom_set_irq(5);
}

void masked_check_and_deliver() {
  if (g_cd.irq_flag != 0 && (g_cd.irq_flag & g_cd.irq_enable & 7) == 0)
    psx_cdrom_trace('f', 0, g_cd.irq_flag, 0);
  psx_cdrom_deliver_irq();
}

// Stop the read, CD audio and the XA decoder, and empty the CD-audio ring.
void stop_everything() {
  stop_read();
  stop_cd_audio();
  reset_xa_decoder();
  clear_audio_ring();
}

// The lead-out goes on some way past the end of the last track; a seek
// further than that (four minutes past, as a console did with a 70-minute
// disc: 74:00:00 found, 74:30:00 not) loses the drive.
bool seek_beyond_disc(int32_t lba) {
  constexpr int32_t kLeadoutReach = 4 * 60 * 75;
  return g_cd.disc && lba >= static_cast<int32_t>(disc_leadout_lba(g_cd.disc)) + kLeadoutReach;
}

int64_t draw(uint32_t span) {
  g_cd.loop_seed = g_cd.loop_seed * 1664525u + 1013904223u;
  return static_cast<int64_t>((g_cd.loop_seed >> 8) % span);
}

// Init's second response: the drive settles its servos again, 138,000 to
// 600,000 cycles, mostly near the long end (a console averaged 476,000); the
// faster disc speeds shorten it like the motor delays.
int64_t init_delay() {
  constexpr uint32_t kSpan = 462000;
  int64_t d = draw(kSpan);
  for (int i = 0; i < 2; ++i) d = std::max(d, draw(kSpan));
  d += 138000;
  if (g_cd.disc_divisor > 1) return d / g_cd.disc_divisor;
  return g_cd.disc_divisor == 0 ? motor_delay() : d;
}

int64_t pause_delay() {
  int64_t lba = -1;
  if (g_cd.reading)
    lba = head_lba();
  else if (g_cd.stat & (kStatRead | kStatPlay))
    lba = g_cd.last_lba;
  else
    return 5000;
  if (lba < 0) lba = 0;
  // 64-bit: the product passes 32 bits beyond LBA 100000.
  int64_t d = lba * 42596 / 4500 + 1124584;
  if (!(g_cd.mode & 0x80)) d <<= 1;
  return d;
}

void add_pair(Pair& p, int64_t cycles) {
  p.cycles += static_cast<uint64_t>(cycles);
  p.count += 1;
}

void cmd_setloc(const uint8_t* p, int n) {
  if (n >= 3) {
    int64_t old = g_cd.last_lba >= 0 ? g_cd.last_lba : g_cd.setloc_lba;
    for (int i = 0; i < 3; ++i) g_cd.seek_msf[i] = from_bcd(p[i]);
    g_cd.setloc_lba = msf_to_lba(g_cd.seek_msf[0], g_cd.seek_msf[1], g_cd.seek_msf[2]);
    g_cd.setloc_pending = 1;
    int64_t dist = static_cast<int64_t>(g_cd.setloc_lba) - old;
    if (dist < 0) dist = -dist;
    if (dist > 16) g_cd.long_seek = 1;
    warm_setloc(g_cd.setloc_lba);
  }
  stat_response();
  psx_cdrom_set_irq(3);
}

void cmd_play(const uint8_t* p, int n) {
  if (no_disc()) {
    error_response(kStatError, -1);
    return;
  }
  int32_t track = 0;
  int32_t start = 0;
  const bool explicit_track = n >= 1 && from_bcd(p[0]) != 0;
  const int count = disc_track_count(g_cd.disc);
  if (explicit_track) {
    track = from_bcd(p[0]);
    if (track > count) track = 0;
    if (track) start = static_cast<int32_t>(disc_track_start(g_cd.disc, track));
  } else {
    if (g_cd.setloc_lba >= 0) {
      start = g_cd.setloc_lba;
    } else {
      start = msf_to_lba(g_cd.seek_msf[0], g_cd.seek_msf[1], g_cd.seek_msf[2]);
      if (start < 0) start = 0;
    }
    for (int t = 1; t <= count; ++t)
      if (disc_track_pregap_start(g_cd.disc, t) <= static_cast<uint32_t>(start)) track = t;
  }
  const bool audio = track != 0 && disc_track_is_audio(g_cd.disc, track);
  if (audio) {
    stop_read();
    clear_audio_ring();
    start_cd_audio(track, start);
  } else if (explicit_track) {
    error_response(kStatError, 0x10);
    return;
  } else {
    stop_read();
  }
  g_cd.stat = static_cast<uint8_t>((g_cd.stat & 0x1D) | 0x82);
  stat_response();
  psx_cdrom_set_irq(3);
}

// The header and subheader of the last sector read, or of a seek's target
// once the drive is on it. There is none before either after power-on, none
// while the drive seeks and none on an audio track: INT5 (error 80h), as
// the console answers.
void cmd_getlocl() {
  if (g_cd.header_lba == kNoHeader || (g_cd.stat & (kStatSeek | kStatSeekError)) || g_cd.playing) {
    error_response(kStatError, 0x80);
    return;
  }
  int32_t lba = g_cd.header_lba;
  int32_t a = lba + 150;
  if (a < 0) a = 0;
  push_response(to_bcd(a / 4500));
  push_response(to_bcd((a / 75) % 60));
  push_response(to_bcd(a % 75));
  push_response(g_cd.raw_mode ? g_cd.raw_mode : 2);
  push_response(g_cd.xa_file);
  push_response(g_cd.xa_channel);
  push_response(g_cd.xa_submode);
  push_response(g_cd.xa_coding);
  psx_cdrom_set_irq(3);
}

// The Q subchannel under the head: the track (AAh in the lead-out), the
// index (00 in a pregap, where the track time counts down towards index 01)
// and the track and disc times. A drive lost past the lead-out reads none.
void cmd_getlocp() {
  if (g_cd.stat & kStatSeekError) {
    error_response(kStatError, 0x80);
    return;
  }
  int32_t e = head_lba(), t = 1, s = 0;
  if (g_cd.playing) e = g_cd.play_lba;
  const int count = g_cd.disc ? disc_track_count(g_cd.disc) : 0;
  uint8_t track_bcd = 1;
  if (g_cd.disc && e >= static_cast<int32_t>(disc_leadout_lba(g_cd.disc))) {
    s = static_cast<int32_t>(disc_leadout_lba(g_cd.disc));
    track_bcd = 0xAA;
  } else {
    for (int k = 2; k <= count; ++k)
      if (static_cast<int32_t>(disc_track_pregap_start(g_cd.disc, k)) <= e) t = k;
    if (g_cd.disc) s = static_cast<int32_t>(disc_track_start(g_cd.disc, t));
    track_bcd = to_bcd(static_cast<uint32_t>(t));
  }
  const bool pregap = e < s;
  const int32_t rel = pregap ? s - e - 1 : e - s;
  int32_t a = e + 150;
  if (a < 0) a = 0;
  push_response(track_bcd);
  push_response(pregap ? 0 : 1);
  push_response(to_bcd(rel / 4500));
  push_response(to_bcd((rel / 75) % 60));
  push_response(to_bcd(rel % 75));
  push_response(to_bcd(a / 4500));
  push_response(to_bcd((a / 75) % 60));
  push_response(to_bcd(a % 75));
  psx_cdrom_set_irq(3);
}

void cmd_gettd(const uint8_t* p, int n) {
  if (no_disc()) {
    error_response(kStatError, 0x80);
    return;
  }
  uint32_t lba;
  const uint8_t t = n >= 1 ? p[0] : 0;
  if (n < 1 || t == 0xAA || from_bcd(t) == 0) {
    lba = disc_leadout_lba(g_cd.disc);
  } else {
    const int track = from_bcd(t);
    // A track past the last one is refused as the drive does (invalid
    // parameter), instead of answering a made-up position.
    if (track > disc_track_count(g_cd.disc)) {
      error_response(kStatError, 0x10);
      return;
    }
    lba = disc_track_start(g_cd.disc, track);
  }
  const uint32_t a = lba + 150;
  push_response(g_cd.stat);
  push_response(to_bcd(a / 4500));
  push_response(to_bcd((a / 75) % 60));
  psx_cdrom_set_irq(3);
}

void run_command(uint8_t cmd, const uint8_t* p, int n) {
  switch (cmd) {
    case 0x01:  // GetStat
      if (has_disc())
        g_cd.stat |= kStatMotor;
      else
        g_cd.stat |= kStatShellOpen;
      stat_response();
      if (!g_cd.shell_open && g_cd.shell_opened_latch) {
        g_cd.shell_opened_latch = 0;
        g_cd.stat &= static_cast<uint8_t>(~kStatShellOpen);
      }
      psx_cdrom_set_irq(3);
      break;
    case 0x02:
      cmd_setloc(p, n);
      break;
    case 0x03:
      cmd_play(p, n);
      break;
    case 0x06:  // ReadN
    case 0x1B:  // ReadS
      if (no_disc()) {
        error_response(kStatError, -1);
        break;
      }
      if (!g_cd.reading || (g_cd.setloc_pending && head_lba() != g_cd.setloc_lba))
        psx_cdrom_start_read(cmd);
      else
        g_cd.setloc_pending = 0;
      stat_response();
      psx_cdrom_set_irq(3);
      break;
    case 0x07:  // Standby
      if (g_cd.stat & kStatMotor) {
        error_response(kStatError, 0x20);
        break;
      }
      stat_response();
      psx_cdrom_set_irq(3);
      {
        const int64_t d = motor_delay();
        add_pair(g_cd.motor_pair, d);
        schedule_second(cmd, static_cast<uint64_t>(d));
      }
      break;
    case 0x08: {  // Stop
      stop_everything();
      g_cd.stat &= 0x1F;
      stat_response();
      psx_cdrom_set_irq(3);
      const int64_t d = motor_delay();
      add_pair(g_cd.stop_pair, d);
      schedule_second(cmd, static_cast<uint64_t>(d));
      break;
    }
    case 0x09: {  // Pause
      const int64_t d = pause_delay();
      stop_everything();
      stat_response();  // still with the read bit of a read it stops
      g_cd.stat &= 0x5F;
      psx_cdrom_set_irq(3);
      add_pair(g_cd.pause_pair, d);
      schedule_second(cmd, static_cast<uint64_t>(d));
      break;
    }
    case 0x0A:  // Init
      stop_everything();
      g_cd.stat = no_disc() ? kStatShellOpen : kStatMotor;
      stat_response();
      psx_cdrom_set_irq(3);
      schedule_second(cmd, static_cast<uint64_t>(init_delay()));
      break;
    case 0x0B:  // Mute
    case 0x0C:  // Demute
      g_cd.muted = cmd == 0x0B;
      stat_response();
      psx_cdrom_set_irq(3);
      break;
    case 0x0D:  // Setfilter
      if (n >= 2) {
        g_cd.filter_file = p[0];
        g_cd.filter_channel = p[1];
        reset_xa_decoder();
      }
      stat_response();
      psx_cdrom_set_irq(3);
      break;
    case 0x0E:  // Setmode
      if (n >= 1) {
        g_cd.mode = p[0];
        if (!(p[0] & 0x40)) {
          reset_xa_decoder();
          clear_audio_ring();
        }
      }
      stat_response();
      psx_cdrom_set_irq(3);
      break;
    case 0x0F:  // Getparam
      push_response(g_cd.stat);
      push_response(g_cd.mode);
      push_response(0);
      push_response(g_cd.filter_file);
      push_response(g_cd.filter_channel);
      psx_cdrom_set_irq(3);
      break;
    case 0x10:
      cmd_getlocl();
      break;
    case 0x11:
      cmd_getlocp();
      break;
    case 0x13: {  // GetTN
      int count = disc_track_count(g_cd.disc);
      if (count < 1) count = 1;
      push_response(g_cd.stat);
      push_response(1);
      push_response(to_bcd(static_cast<uint32_t>(count)));
      psx_cdrom_set_irq(3);
      break;
    }
    case 0x14:
      cmd_gettd(p, n);
      break;
    case 0x15:  // SeekL
    case 0x16:  // SeekP
      if (no_disc()) {
        error_response(0x05, -1);
        break;
      }
      stop_read();
      reset_xa_decoder();
      clear_audio_ring();
      stop_cd_audio();
      for (int i = 0; i < 3; ++i) g_cd.read_msf[i] = g_cd.seek_msf[i];
      g_cd.stat = static_cast<uint8_t>((g_cd.stat & 0x3B) | kStatSeek);
      stat_response();
      psx_cdrom_set_irq(3);
      {
        const int64_t d = period_for(g_cd.long_seek ? 1806336 : 2048);
        add_pair(g_cd.seek_pair, d);
        schedule_second(cmd, static_cast<uint64_t>(d));
      }
      break;
    case 0x19:  // Test
      if (n >= 1 && p[0] == 0x20) {
        // Controller date and version: 1994-09-19, version C0.
        push_response(0x94);
        push_response(0x09);
        push_response(0x19);
        push_response(0xC0);
      } else {
        stat_response();
      }
      psx_cdrom_set_irq(3);
      break;
    case 0x1A:  // GetID
      stat_response();
      psx_cdrom_set_irq(3);
      schedule_second(cmd, 33868);
      break;
    case 0x1E:  // ReadTOC
      stat_response();
      psx_cdrom_set_irq(3);
      schedule_second(cmd, 30000000);
      break;
    default:
      error_response(kStatError, -1);
      break;
  }
}

// Cycles from now until the drive's processor takes cmd (see the notes at
// the top); the faster disc speeds shorten them like the motor delays.
int64_t take_delay(uint8_t cmd) {
  constexpr int64_t kUpkeepPeriod = 2257920;  // 15 slow passes a second
  const bool turning = (g_cd.stat & kStatMotor) != 0;
  int64_t base = turning ? 22000 : 17500;
  uint32_t span = turning ? 44000 : 12000;
  int64_t upkeep = turning ? 100000 : 8000;
  if (cmd == 0x0A || cmd == 0x1E) {
    base = 63500;
    span = 25000;
    upkeep = 0;  // the set-up replaces the drive upkeep of that pass
  }
  const int64_t t = static_cast<int64_t>(now()) + draw(span);
  const int64_t phase = t % kUpkeepPeriod;
  int64_t d = t - static_cast<int64_t>(now()) + base + (phase < upkeep ? upkeep - phase : 0);
  if (g_cd.disc_divisor > 1)
    d /= g_cd.disc_divisor;
  else if (g_cd.disc_divisor == 0)
    d = motor_delay();
  return d;
}

void write_command(uint8_t cmd) {
  int n = g_cd.param_count;
  if (n < 0) n = 0;
  if (n > 16) n = 16;
  g_cd.queued_cmd = cmd;
  std::memcpy(g_cd.queued_params, g_cd.params, static_cast<size_t>(n));
  g_cd.queued_count = n;
  g_cd.queued = 1;
  g_cd.queued_due = g_cd.irq_flag == 0 ? now() + static_cast<uint64_t>(take_delay(cmd)) : 0;
  g_cd.param_count = 0;
  if (g_cd.queued_due != 0) return;  // only a command held by a flag is recorded as queued
  psx_cdrom_trace('Q', 0, cmd, 0);
  psx_cdrom_note_command('Q', cmd, g_cd.queued_params, n);
  psx_cdrom_trace_command("QUEUE", cmd, g_cd.queued_params, n);
}

void acknowledge(uint8_t v) {
  const uint8_t old = g_cd.irq_flag;
  g_cd.irq_flag = static_cast<uint8_t>(old & (~v | 0xE0));
  if ((old & 0x1F) != 0 && (g_cd.irq_flag & 0x1F) == 0) {
    g_cd.irq_delivered = 0;
    psx_cdrom_report_shell_open();
  }
  if (v & 0x40) g_cd.param_count = 0;
  if (g_cd.int1_pending_now && g_cd.int1_deferred_due == 0) g_cd.int1_deferred_due = now() + 500;
  psx_cdrom_complete_command();
  issue_queued_if_clear();
}

uint8_t read_data_byte() {
  SectorBuffer& b = g_cd.ring[g_cd.read_slot & 7];
  if (!buffer_has_unread(b)) {
    if (g_cd.read_slot != g_cd.write_slot) ++g_cd.ring_starved;
    return 0;
  }
  if (!(g_cd.request & 0x80)) return 0;
  return b.data[b.read_pos++];
}

}  // namespace

// The queued command, once no interrupt is flagged.
void issue_queued_if_clear() {
  if (!g_cd.queued || g_cd.irq_flag != 0) return;
  if (g_cd.queued_due == 0) {
    g_cd.queued_due = now() + static_cast<uint64_t>(take_delay(g_cd.queued_cmd));
    return;
  }
  if (now() < g_cd.queued_due) return;
  int n = g_cd.queued_count;
  if (n < 0) n = 0;
  if (n > 16) n = 16;
  std::memcpy(g_cd.params, g_cd.queued_params, static_cast<size_t>(n));
  g_cd.param_count = n;
  g_cd.queued = 0;
  g_cd.queued_count = 0;
  g_cd.queued_due = 0;
  psx_cdrom_issue_command(g_cd.queued_cmd);
}

bool has_disc() { return g_cd.disc != nullptr && !g_cd.shell_open; }

void push_response(uint8_t b) {
  if (g_cd.response_count < 16) g_cd.response[g_cd.response_count++] = b;
}

void psx_cdrom_set_irq(uint8_t type) {
  ++g_cd.responses_issued;
  g_cd.irq_flag = type;
  g_cd.irq_delivered = 0;
  g_cd.irq_due = now() + kIrqDelay;
  psx_cdrom_trace('I', 0, type, 0);
  trace_event_push(10, 19, type);
}

void set_and_deliver(uint8_t type) {
  psx_cdrom_set_irq(type);
  masked_check_and_deliver();
}

void psx_cdrom_deliver_irq() {
  if (g_cd.irq_due != 0 && now() < g_cd.irq_due) return;
  if ((g_cd.irq_flag & g_cd.irq_enable & 7) == 0) return;
  if (g_cd.irq_delivered == 1) return;
  nb_irq_raise(2, g_cd.irq_flag);
  g_cd.irq_delivered = 1;
  g_cd.responses_delivered = g_cd.responses_issued;
  trace_event_push_short(3, 2);
  psx_cdrom_trace('F', 0, g_cd.irq_flag, 0);
  if ((g_cd.irq_flag & 7) == 1) timing_seen_by_cpu();
}

void psx_cdrom_issue_command(uint8_t cmd) {
  psx_cdrom_trace('C', 0, cmd, 0);
  trace_event_push(9, 17, cmd);
  if (g_cd.pending_active) {
    psx_cdrom_trace('X', 0, g_cd.pending_cmd, 0);
    g_cd.pending_active = 0;
  }
  uint8_t p[16];
  int n = g_cd.param_count;
  if (n < 0) n = 0;
  if (n > 16) n = 16;
  std::memcpy(p, g_cd.params, static_cast<size_t>(n));
  g_cd.response_read = 0;
  g_cd.response_count = 0;
  run_command(cmd, p, n);
  g_cd.param_count = 0;
  masked_check_and_deliver();
  psx_cdrom_note_command('C', cmd, p, n);
  psx_cdrom_trace_command("ISSUE", cmd, p, n);
}

void psx_cdrom_complete_command() {
  if (!g_cd.pending_active || now() < g_cd.pending_due || g_cd.irq_flag != 0) return;
  const uint8_t cmd = g_cd.pending_cmd;
  g_cd.pending_active = 0;
  g_cd.pending_due = 0;
  g_cd.response_read = 0;
  g_cd.response_count = 0;
  bool give = true;
  switch (cmd) {
    case 0x07:  // Standby: the motor is up
      g_cd.stat |= kStatMotor;
      break;
    case 0x08:  // Stop: the motor is down
      g_cd.stat &= 0x1D;
      break;
    case 0x09:  // Pause: neither reading nor seeking to a read
      g_cd.stat &= 0x9F;
      break;
    case 0x0A:  // Init
    case 0x1E:  // ReadTOC
      break;
    case 0x15:
    case 0x16:  // SeekL / SeekP: on target, paused there (neither seek nor read bit)
      if (seek_beyond_disc(head_lba())) {
        // The drive finds no sector there: it stops the motor and reports
        // a seek error; GetlocL and GetlocP fail until the next seek.
        give = false;
        g_cd.stat = kStatSeekError;
        g_cd.header_lba = kNoHeader;
        g_cd.long_seek = 0;
        g_cd.setloc_pending = 0;
        push_response(g_cd.stat);
        push_response(0x04);
        set_and_deliver(5);
        break;
      }
      g_cd.stat = static_cast<uint8_t>((g_cd.stat & 0x9F) | kStatMotor);  // spun up if it had stopped
      note_header_at(head_lba());
      g_cd.long_seek = 0;
      g_cd.setloc_pending = 0;
      break;
    case 0x1A:  // GetID
      give = false;
      if (no_disc()) {
        push_response(static_cast<uint8_t>(g_cd.stat | 0x08));
        push_response(0x80);
        psx_cdrom_set_irq(5);
      } else {
        push_response(g_cd.stat);
        push_response(0x00);
        push_response(0x20);
        push_response(0x00);
        for (char c : g_cd.region) push_response(static_cast<uint8_t>(c));
        psx_cdrom_set_irq(2);
      }
      masked_check_and_deliver();
      break;
    default:
      give = false;
      break;
  }
  if (give) {
    push_response(g_cd.stat);
    psx_cdrom_set_irq(2);
    masked_check_and_deliver();
  }
  psx_cdrom_trace_command("DONE", cmd, nullptr, 0);
}

void psx_cdrom_signal_data_end() {
  if (g_cd.play_end_pending && g_cd.irq_flag == 0) {
    g_cd.play_end_pending = 0;
    g_cd.response_read = 0;
    g_cd.response_count = 0;
    push_response(g_cd.stat);
    set_and_deliver(4);
  }
}

// The shell report: an opened lid answers INT5 (status 0x11, error code
// 0x08 "shell opened") once no interrupt is flagged.
void psx_cdrom_report_shell_open() {
  if (!g_cd.shell_report_pending || g_cd.irq_flag != 0) return;
  g_cd.stat = kStatShellOpen | kStatError;
  g_cd.response_read = 0;
  g_cd.response_count = 0;
  push_response(g_cd.stat);
  push_response(0x08);
  set_and_deliver(5);
  g_cd.shell_report_pending = 0;
}

// Opening the lid stops the drive; it closes by itself two seconds later.
void open_shell() {
  nb_sched_changed();
  stop_read();
  stop_cd_audio();
  reset_xa_decoder();
  clear_audio_ring();
  g_cd.stat = kStatShellOpen | kStatError;
  drop_pended_int1();
  g_cd.shell_close_due = now() + kShellOpenCycles;
  g_cd.shell_open = 1;
  g_cd.shell_opened_latch = 1;
  g_cd.shell_report_pending = 1;
  psx_cdrom_report_shell_open();
  psx_cdrom_trace('O', 0, static_cast<uint32_t>(kShellOpenCycles), 0);
}

void shell_close_check() {
  if (g_cd.shell_report_pending || !g_cd.shell_open || now() < g_cd.shell_close_due) return;
  g_cd.shell_open = 0;
  g_cd.shell_close_due = 0;
  g_cd.stat = static_cast<uint8_t>((g_cd.stat & 0x0E) | kStatShellOpen | (g_cd.disc ? kStatMotor : 0));
  psx_cdrom_trace('w', 0, has_disc() ? 1 : 0, 0);
}

}  // namespace cdrom

using namespace cdrom;

extern "C" {

void psx_cdrom_attach(void) {
  psx_core_links.dev.cdrom_apply_disc_speed = psx_cdrom_apply_disc_speed;
  psx_core_links.dev.cdrom_cycles_to_next_event = psx_cdrom_cycles_to_next_event;
  psx_core_links.dev.cdrom_loading_active = psx_cdrom_loading_active;
  psx_bus_devices.cdrom = PsxBusCdromLinks{
      psx_cdrom_read_reg, psx_cdrom_write_reg,
      {psx_cdrom_dma_ready, psx_cdrom_dma_read_word, psx_cdrom_dma_sector_words, psx_cdrom_setloc_lba,
       psx_cdrom_dma_stale_word, psx_cdrom_dma_refill_coming},
      psx_cdrom_reads_passed};
}

void psx_cdrom_init(const char* path) {
  psx_cdrom_attach();
  DiscImage* disc = g_cd.disc;
  const int32_t configured = g_cd.configured_divisor;
  const int32_t budget = g_cd.instant_max_per_frame;
  static bool powered_before = false;
  const bool first = !powered_before;
  powered_before = true;
  char region[4];
  std::memcpy(region, g_cd.region, 4);
  // The disc roster belongs to the game, not to the drive: a reset keeps it.
  static char roster[kRosterSlots][kRosterPath];
  std::memcpy(roster, g_cd.roster, sizeof roster);
  const int32_t disc_count = g_cd.disc_count, current_disc = g_cd.current_disc;
  std::memset(&g_cd, 0, sizeof g_cd);
  std::memcpy(g_cd.roster, roster, sizeof roster);
  g_cd.disc_count = disc_count;
  g_cd.current_disc = current_disc;
  g_cd.irq_enable = 0x1F;
  g_cd.setloc_lba = -1;
  g_cd.last_lba = -1;
  g_cd.header_lba = kNoHeader;
  g_cd.pended_record = -1;
  g_cd.armed_record = -1;
  g_cd.disc_divisor = 1;
  g_cd.configured_divisor = first ? 1 : configured;
  g_cd.instant_max_per_frame = first ? 32 : budget;
  g_cd.xa_last_file = g_cd.xa_last_channel = g_cd.xa_last_coding = 0xFF;
  const uint8_t volume[4] = {0x80, 0, 0, 0x80};
  std::memcpy(g_cd.pending_volume, volume, 4);
  std::memcpy(g_cd.applied_volume, volume, 4);
  if (first)
    std::memcpy(g_cd.region, "SCEA", 4);
  else
    std::memcpy(g_cd.region, region, 4);
  clear_audio_ring();
  diag_clear_all();
  g_cd.disc = disc;
  if (path) {
    disc_close(g_cd.disc);
    g_cd.disc = disc_open(path);
  }
  g_cd.stat = has_disc() ? kStatMotor : kStatShellOpen;
  psx_cdrom_trace('N', 0, has_disc() ? 1 : 0, 0);
  nb_sched_register(psx_cdrom_cycles_to_next_event, psx_cdrom_step);
}

void psx_cdrom_unmount(void) {
  disc_close(g_cd.disc);
  g_cd.disc = nullptr;
}

int psx_cdrom_has_disc(void) { return has_disc() ? 1 : 0; }

void psx_cdrom_reinsert(void) { open_shell(); }

void psx_cdrom_set_region(const char* text) {
  if (!text) return;
  for (int i = 0; i < 4; ++i) g_cd.region[i] = text[i] ? text[i] : ' ';
}

uint32_t psx_cdrom_read_reg(uint32_t address) {
  if (address < 0x1F801800u || address > 0x1F801803u) return 0;
  uint32_t v = 0;
  switch (address & 3u) {
    case 0: {
      const SectorBuffer& b = g_cd.ring[g_cd.read_slot & 7];
      const bool unread = buffer_has_unread(b);
      if (!unread && g_cd.read_slot != g_cd.write_slot) ++g_cd.ring_starved;
      v = g_cd.index;
      if (g_cd.param_count == 0) v |= 0x08;
      if (g_cd.param_count < 16) v |= 0x10;
      if (g_cd.response_read < g_cd.response_count) v |= 0x20;
      if ((g_cd.request & 0x80) && unread) v |= 0x40;
      if (g_cd.queued) v |= 0x80;
      break;
    }
    case 1:
      if (g_cd.response_read < g_cd.response_count) v = g_cd.response[g_cd.response_read++];
      break;
    case 2:
      v = read_data_byte();
      break;
    case 3:
      v = (g_cd.index & 1) ? (g_cd.irq_flag | 0xE0u) : g_cd.irq_enable;
      break;
  }
  psx_cdrom_trace('R', address, v, 1);
  return v;
}

int32_t psx_cdrom_reads_passed(uint32_t address, uint32_t n) {
  if (address != 0x1F801800u && address != 0x1F801803u) return 0;
  if (g_cd.reading || g_cd.queued || (g_cd.pending_active && now() < g_cd.pending_due)) return 0;
  if (n == 0) return 1;
  // The first read as it is made, the others as its copies.
  psx_cdrom_read_reg(address);
  if (address == 0x1F801800u) {
    const SectorBuffer& b = g_cd.ring[g_cd.read_slot & 7];
    if (!buffer_has_unread(b) && g_cd.read_slot != g_cd.write_slot) g_cd.ring_starved += n - 1;
  }
  psx_cdrom_trace_repeat(n - 1);
  return 1;
}

static void write_reg(uint32_t address, uint32_t value);

// The controller's answer is asked afresh before the write (it may ask for a
// deadline itself) and after it; the index register moves no event.
void psx_cdrom_write_reg(uint32_t address, uint32_t value) {
  if (address == 0x1F801800u) return write_reg(address, value);
  nb_sched_changed();
  write_reg(address, value);
  nb_sched_changed();
}

static void write_reg(uint32_t address, uint32_t value) {
  if (address < 0x1F801800u || address > 0x1F801803u) return;
  const uint8_t v = static_cast<uint8_t>(value);
  psx_cdrom_trace('W', address, v, 1);
  const uint32_t reg = address & 3u;
  if (reg == 0) {
    g_cd.index = v & 3;
    return;
  }
  switch (reg * 4 + g_cd.index) {
    case 4 + 0:
      write_command(v);
      break;
    case 4 + 3:
      g_cd.pending_volume[3] = v;
      return;  // parameters and volumes move no event: the deadline stands
    case 8 + 0:
      if (g_cd.param_count < 16) g_cd.params[g_cd.param_count++] = v;
      return;
    case 8 + 1:
      g_cd.irq_enable = v & 0x1F;
      break;
    case 8 + 2:
      g_cd.pending_volume[0] = v;
      return;
    case 8 + 3:
      g_cd.pending_volume[2] = v;
      return;
    case 12 + 0:
      g_cd.request = v;
      if (!(v & 0x80)) g_cd.ring[g_cd.read_slot & 7].read_pos = 0;
      break;
    case 12 + 1:
      acknowledge(v);
      break;
    case 12 + 2:
      g_cd.pending_volume[1] = v;
      return;
    case 12 + 3:
      if (v & 0x20) std::memcpy(g_cd.applied_volume, g_cd.pending_volume, 4);
      return;
    default:
      break;  // 0x1F801801 banks 1 and 2 are not writable
  }
  // A command or acknowledge may have set a nearer event than the deadline
  // the scheduler holds.
  nb_sched_refresh_deadline();
}

}  // extern "C"

// Linked in, the controller is reachable from the start (psx_cdrom_init
// fills the links again).
[[maybe_unused]] static const bool g_cdrom_attached = (psx_cdrom_attach(), true);
