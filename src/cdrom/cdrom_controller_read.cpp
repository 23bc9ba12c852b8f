// CD-ROM controller: sector reads, read timing, the ring of sector buffers,
// DMA channel 3 and the cycle-driven step.
//
// Notes:
// - The drive reads 75 sectors a second at normal speed (451584 cycles of the
//   33.8688 MHz clock each), 150 at double speed. The first sector after a
//   read start comes two periods after the command (spin-up and seek).
// - A sector that arrives while the guest has not acknowledged the previous
//   interrupt waits (at most one); its INT1 follows 500 cycles after the
//   acknowledge. A DMA transfer in progress simply continues into it.
// - Eight sector buffers form a ring; the data FIFO reads the buffer of the
//   last INT1.
// - The speed divisor and the instant budget shorten the period of plain
//   data reads only; XA streams keep the real period.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom.h"
#include "cdrom/cdrom_controller_state.h"
#include "cdrom/cdrom_neighbours.h"
#include "cdrom/disc_access.h"

namespace cdrom {

namespace {

bool env_switch(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] != '\0' && v[0] != '0';
}

bool dma_trace_enabled() {
  static const bool on = env_switch("PSX_CD_DMA_TRACE");
  return on;
}

int64_t base_period() { return (g_cd.mode & 0x80) ? kSectorCycles / 2 : kSectorCycles; }

// Data reads only: no XA stream, neither XA decoding nor the XA filter.
bool speed_rule_applies() { return !g_cd.xa_stream_active && !(g_cd.mode & 0x48); }

void advance_head() {
  if (++g_cd.read_msf[2] >= 75) {
    g_cd.read_msf[2] = 0;
    if (++g_cd.read_msf[1] >= 60) {
      g_cd.read_msf[1] = 0;
      ++g_cd.read_msf[0];
    }
  }
}

void shell_check() {
  shell_close_check();
  psx_cdrom_report_shell_open();
}

void deferred_int1() {
  if (g_cd.int1_deferred_due == 0 || now() < g_cd.int1_deferred_due) return;
  g_cd.int1_deferred_due = 0;
  if (!g_cd.int1_pending_now || g_cd.irq_flag != 0) return;
  g_cd.int1_pending_now = 0;
  g_cd.response_read = 0;
  g_cd.response_count = 0;
  push_response(g_cd.pended_stat);
  g_cd.read_slot = static_cast<uint32_t>(g_cd.pended_slot) & 7;
  set_and_deliver(1);
  timing_arm(g_cd.pended_record);
  ++g_cd.cd_dataready_fires;
  g_cd.pended_record = -1;
}

bool irq_busy_without_dma() { return g_cd.irq_flag != 0 && !nb_dma_pending(); }

// An active warm route never runs ahead of the guest: while the last
// sector's interrupt is still waiting to be taken the read stands still.
bool warm_consumer_waits() {
  return warm_route_active() && speed_rule_applies() && (g_cd.int1_pending_now != 0 || irq_busy_without_dma());
}

void read_timing(uint32_t n) {
  const bool int1_waits = g_cd.int1_pending_now != 0;
  if (warm_consumer_waits()) {
    ++g_cd.consumer_waits;
    g_cd.consumer_wait_cycles += n;
    ++g_cd.accel_consumer_waits;
    g_cd.accel_consumer_wait_cycles += n;
    return;
  }
  // Faster-than-real reads wait for the guest to take the last sector, up to
  // one real sector period, so that a slow consumer is not flooded.
  if (!g_cd.xa_stream_active && !(g_cd.mode & 0x68) && g_cd.disc_divisor != 1 &&
      (int1_waits || irq_busy_without_dma()) && g_cd.hold_accum < base_period()) {
    g_cd.hold_accum += static_cast<int32_t>(n);
    ++g_cd.accel_consumer_waits;
    g_cd.accel_consumer_wait_cycles += n;
    return;
  }
  g_cd.read_delay -= static_cast<int32_t>(n);
  if (g_cd.read_delay > 0) return;

  const int64_t record = timing_open(g_cd.read_due ? g_cd.read_due : now(), head_lba());
  if (g_cd.stat & 0x40) g_cd.stat = static_cast<uint8_t>((g_cd.stat & 0xBF) | 0x20);
  if (g_cd.irq_flag != 0) {
    const bool dma = nb_dma_pending();
    const int to_fifo = psx_cdrom_deliver_sector(g_cd.read_msf[0], g_cd.read_msf[1], g_cd.read_msf[2]);
    advance_head();
    if (to_fifo) {
      g_cd.read_slot = g_cd.write_slot;
      if (dma) {
        timing_flag(record, kCdromTimingData | kCdromTimingDma);
      } else {
        if (g_cd.int1_pending_now) {
          ++g_cd.int1_lost;
          psx_cdrom_trace('P', 0, static_cast<uint32_t>(g_cd.last_lba), 0);
          timing_flag(g_cd.pended_record, kCdromTimingLost);
        }
        g_cd.int1_pending_now = 1;
        g_cd.pended_stat = g_cd.stat;
        g_cd.pended_slot = static_cast<int32_t>(g_cd.write_slot);
        g_cd.pended_record = record;
        ++g_cd.int1_pended;
        timing_flag(record, kCdromTimingData | kCdromTimingPended);
      }
    }
  } else {
    const SectorBuffer& cur = g_cd.ring[g_cd.read_slot & 7];
    if (buffer_has_unread(cur)) psx_cdrom_trace('O', 0, static_cast<uint32_t>(cur.read_pos), 0);
    const int to_fifo = psx_cdrom_deliver_sector(g_cd.read_msf[0], g_cd.read_msf[1], g_cd.read_msf[2]);
    advance_head();
    if (g_cd.data_end_pending) {
      g_cd.data_end_pending = 0;
      g_cd.response_read = 0;
      g_cd.response_count = 0;
      push_response(g_cd.stat);
      set_and_deliver(4);
      timing_flag(record, kCdromTimingData);
      timing_arm(record);
    } else if (to_fifo) {
      g_cd.response_read = 0;
      g_cd.response_count = 0;
      push_response(g_cd.stat);
      g_cd.read_slot = g_cd.write_slot;
      set_and_deliver(1);
      ++g_cd.cd_dataready_fires;
      timing_flag(record, kCdromTimingData);
      timing_arm(record);
    }
  }
  if (!g_cd.reading) return;  // auto-pause at an end of file stopped the read
  g_cd.hold_accum = 0;
  int64_t next = static_cast<int64_t>(g_cd.read_delay) + period_for(base_period());
  if (next <= 0) next = period_for(base_period());
  g_cd.read_delay = static_cast<int32_t>(next);
  g_cd.read_due = now() + static_cast<uint64_t>(g_cd.read_delay);
}

// XA audio sectors (mode-2, real-time audio submode) while XA decoding is
// on. Returns true when the sector is consumed as audio or rejected by the
// filter, i.e. kept out of the data FIFO.
bool xa_audio_sector(bool* skipped) {
  *skipped = false;
  if (g_cd.raw_mode != 2 || !(g_cd.mode & 0x40) || g_cd.muted) return false;
  if ((g_cd.xa_submode & 0x44) != 0x44) return false;
  if ((g_cd.mode & 0x08) &&
      (g_cd.xa_file != g_cd.filter_file || g_cd.xa_channel != g_cd.filter_channel)) {
    psx_cdrom_trace('a', 0, g_cd.xa_coding + (g_cd.xa_file << 16) + (g_cd.xa_channel << 8), 0);
    *skipped = true;
    return true;
  }
  const uint8_t rate = (g_cd.xa_coding >> 2) & 3;
  if (rate > 1 || (g_cd.xa_coding & 0x30)) {
    psx_cdrom_trace('X', 0, (g_cd.xa_file << 16) | (g_cd.xa_channel << 8) | g_cd.xa_coding, 0);
    return false;
  }
  if (!g_cd.xa_stream_active || g_cd.xa_file != g_cd.xa_last_file ||
      g_cd.xa_channel != g_cd.xa_last_channel || g_cd.xa_coding != g_cd.xa_last_coding) {
    g_cd.xa_last_file = g_cd.xa_file;
    g_cd.xa_last_channel = g_cd.xa_channel;
    g_cd.xa_last_coding = g_cd.xa_coding;
    g_cd.xa_left_prev1 = g_cd.xa_left_prev2 = g_cd.xa_right_prev1 = g_cd.xa_right_prev2 = 0;
    g_cd.xa_stream_active = 1;
  }
  return true;
}

// A read whose next sector comes after read_delay cycles of steps however
// they are cut: no warm route (it waits on the consumer) and no faster
// than real data read (it may hold for the consumer, counting the held
// cycles from the start of each step).
bool read_steps_exact() {
  return g_cd.read_delay > 0 && !warm_route_active() &&
         (g_cd.xa_stream_active || (g_cd.mode & 0x68) || g_cd.disc_divisor == 1);
}

// An answer the scheduler may keep as an absolute cycle: every term counts
// down with the steps alone, and nothing waits for the first step after a
// register access (a queued command, the lid, an end report, an overdue
// command or sector interrupt waiting for the flags to clear).
bool answer_stands() {
  if (g_cd.shell_open || g_cd.shell_report_pending || g_cd.data_end_pending || g_cd.play_end_pending ||
      g_cd.int1_pending_now)
    return false;
  if (g_cd.queued && (g_cd.irq_flag != 0 || g_cd.queued_due == 0 || now() >= g_cd.queued_due)) return false;
  if (g_cd.pending_active && now() >= g_cd.pending_due) return false;
  return !g_cd.reading || read_steps_exact();
}

}  // namespace

int64_t period_for(int64_t base) {
  int64_t p = base;
  if (speed_rule_applies()) {
    if (warm_route_active())
      p = warm_period();
    else if (g_cd.disc_divisor != 0)
      p = base / g_cd.disc_divisor;
    else
      p = kFrameCycles / (g_cd.instant_max_per_frame > 0 ? g_cd.instant_max_per_frame : 1);
    if (p < 500) p = 500;
  }
  return p;
}

int64_t motor_delay() {
  int64_t d = 30000;
  if (!g_cd.xa_stream_active) {
    if (g_cd.disc_divisor != 0)
      d = 30000 / g_cd.disc_divisor;
    else
      d = kFrameCycles / (g_cd.instant_max_per_frame > 0 ? g_cd.instant_max_per_frame : 1);
  }
  return d < 500 ? 500 : d;
}

void drop_pended_int1() {
  g_cd.int1_pending_now = 0;
  g_cd.pended_stat = 0;
  g_cd.int1_deferred_due = 0;
  g_cd.pended_record = -1;
}

void stop_read() {
  g_cd.reading = 0;
  g_cd.read_cmd = 0;
  g_cd.read_delay = 0;
  g_cd.read_due = 0;
  drop_pended_int1();
}

void psx_cdrom_start_read(uint8_t cmd) {
  stop_cd_audio();
  for (SectorBuffer& b : g_cd.ring) {
    b.size = 0;
    b.read_pos = 0;
  }
  g_cd.request &= 0x7F;
  g_cd.read_slot = g_cd.write_slot = 0;
  drop_pended_int1();
  if (g_cd.mode & 0x40) {
    reset_xa_decoder();
    clear_audio_ring();
  }
  g_cd.setloc_pending = 0;
  for (int i = 0; i < 3; ++i) g_cd.read_msf[i] = g_cd.seek_msf[i];
  g_cd.read_cmd = cmd;
  const int64_t d = period_for(2 * base_period());
  g_cd.read_start_pair.cycles += static_cast<uint64_t>(d);
  g_cd.read_start_pair.count += 1;
  g_cd.read_delay = static_cast<int32_t>(d);
  g_cd.read_due = now() + static_cast<uint64_t>(d);
  ++g_cd.stream_starts;
  g_cd.reading = 1;
  // Seeking to the first sector: the read bit comes with it.
  g_cd.stat = static_cast<uint8_t>((g_cd.stat & 0xDF) | 0x40);
  trace_event_push(9, 18, static_cast<int>(d));
  trace_read_start(d);
}

void note_header_at(int32_t lba) {
  uint8_t raw[2352];
  g_cd.header_lba = lba;
  if (!g_cd.disc || lba < 0 || !disc_read_raw_sector(g_cd.disc, static_cast<uint32_t>(lba), raw, sizeof raw)) return;
  g_cd.raw_mode = raw[15];
  const bool form = raw[15] == 2;
  g_cd.xa_file = form ? raw[16] : 0;
  g_cd.xa_channel = form ? raw[17] : 0;
  g_cd.xa_submode = form ? raw[18] : 0;
  g_cd.xa_coding = form ? raw[19] : 0;
}

int psx_cdrom_deliver_sector(int32_t m, int32_t s, int32_t f) {
  const int32_t lba = msf_to_lba(m, s, f);
  uint8_t raw[2352];
  uint8_t user[2048];
  g_cd.have_raw = 0;
  g_cd.raw_mode = 0;
  g_cd.xa_file = g_cd.xa_channel = g_cd.xa_submode = g_cd.xa_coding = 0;
  if (g_cd.disc && lba >= 0) {
    if (disc_read_raw_sector(g_cd.disc, static_cast<uint32_t>(lba), raw, sizeof raw)) {
      std::memcpy(user, raw + 24, 2048);
      g_cd.have_raw = 1;
      g_cd.raw_mode = raw[15];
      if (g_cd.raw_mode == 2) {
        g_cd.xa_file = raw[16];
        g_cd.xa_channel = raw[17];
        g_cd.xa_submode = raw[18];
        g_cd.xa_coding = raw[19];
      }
    } else if (!disc_read_sector(g_cd.disc, static_cast<uint32_t>(lba), user, sizeof user)) {
      std::memset(user, 0, sizeof user);
    }
  } else {
    std::memset(user, 0, sizeof user);
  }

  bool filtered = false;
  const bool xa_audio = xa_audio_sector(&filtered);
  if (xa_audio && !filtered) xa_sector_audio(raw + 24, lba);
  const bool realtime_audio = g_cd.raw_mode == 2 && (g_cd.xa_submode & 0x44) == 0x44;
  const bool kept_out = xa_audio || (realtime_audio && (g_cd.mode & 0x08));
  uint8_t skip_reason = (kept_out && realtime_audio) ? 1 : 0;

  // End of file (EOF and audio submode bits) for the filtered stream.
  if ((g_cd.xa_submode & 0x84) == 0x84 &&
      (!(g_cd.mode & 0x08) ||
       (g_cd.xa_file == g_cd.filter_file && g_cd.xa_channel == g_cd.filter_channel))) {
    g_cd.data_end_pending = 1;
    if (g_cd.mode & 0x02) stop_read();
  }

  int32_t size = 2048;
  if (!kept_out) {
    const uint32_t next = (g_cd.write_slot + 1) & 7;
    SectorBuffer& b = g_cd.ring[next];
    if (buffer_has_unread(b)) ++g_cd.ring_dropped;
    std::memset(b.data, 0, sizeof b.data);
    if ((g_cd.mode & 0x20) && g_cd.have_raw) {
      std::memcpy(b.data, raw + 12, 2340);  // header, subheader, data, EDC/ECC
      size = 2340;
    } else if (g_cd.mode & 0x20) {
      b.data[0] = to_bcd(static_cast<uint32_t>(m));
      b.data[1] = to_bcd(static_cast<uint32_t>(s));
      b.data[2] = to_bcd(static_cast<uint32_t>(f));
      b.data[3] = 2;
      std::memcpy(b.data + 12, user, 2048);
      size = 2060;
    } else {
      std::memcpy(b.data, user, 2048);
    }
    b.size = size;
    b.read_pos = 0;
    g_cd.write_slot = next;
    std::memcpy(g_cd.last_sector, b.data, kSectorBytes);
    g_cd.last_data_frame = nb_frame();
    g_cd.any_data_sector = 1;
    burst_note_sector();
  } else {
    std::memset(g_cd.last_sector, 0, kSectorBytes);
    std::memcpy(g_cd.last_sector, user, 2048);
    if (!filtered && xa_audio) skip_reason = 0;
  }
  g_cd.last_lba = lba;
  g_cd.header_lba = lba;
  g_cd.last_size = size;
  note_sector(lba, size, !kept_out, xa_audio && !filtered, skip_reason, g_cd.last_sector);
  g_cd.last_frame = static_cast<int32_t>(nb_frame());
  g_cd.last_mode = g_cd.mode;
  psx_cdrom_trace('S', 0, static_cast<uint32_t>(lba), 0);
  if (kept_out)
    psx_cdrom_trace('s', 0,
                    (static_cast<uint32_t>(g_cd.xa_file) << 24) | (g_cd.xa_channel << 16) |
                        (g_cd.xa_submode << 8) | g_cd.xa_coding,
                    0);
  return kept_out ? 0 : 1;
}

}  // namespace cdrom

using namespace cdrom;

extern "C" {

void psx_cdrom_step(uint32_t n) {
  // With no lid change, undelivered interrupt, command, queued command or
  // deferred response the stages before the read timing return at once;
  // with no read, play or data end either, there is nothing to advance.
  const bool quiet = !g_cd.shell_open && !g_cd.shell_report_pending && !g_cd.pending_active && !g_cd.queued &&
                     g_cd.int1_deferred_due == 0 &&
                     ((g_cd.irq_flag & g_cd.irq_enable & 7) == 0 || g_cd.irq_delivered == 1);
  if (quiet && !g_cd.reading && !g_cd.playing && !g_cd.play_end_pending && !g_cd.data_end_pending) return;
  if (!quiet) {
    shell_check();
    psx_cdrom_deliver_irq();
    psx_cdrom_complete_command();
    deferred_int1();
  }
  if (g_cd.reading) read_timing(n);
  cd_audio_step(n);
  psx_cdrom_signal_data_end();
  if (g_cd.data_end_pending && g_cd.irq_flag == 0) {
    g_cd.data_end_pending = 0;
    g_cd.response_read = 0;
    g_cd.response_count = 0;
    push_response(g_cd.stat);
    set_and_deliver(4);
  }
  // The queued command last: a sector or report due in the same step comes
  // first (the command then waits for its acknowledge), and a read or play
  // it starts counts from now, not from the start of the step.
  if (!quiet) issue_queued_if_clear();
  shell_check();
  psx_cdrom_deliver_irq();
}

void psx_cdrom_step_1ms(void) { psx_cdrom_step(33868); }

uint32_t psx_cdrom_cycles_to_next_event(uint32_t irq_mask) {
  if (!(irq_mask & 4)) return kNoEvent;
  const uint64_t t = now();
  uint32_t r = kNoEvent;
  if (g_cd.irq_flag & g_cd.irq_enable & 7) {
    // Already raised: nothing more to do for this interrupt.
    if (!g_cd.irq_delivered) r = (g_cd.irq_due == 0 || t >= g_cd.irq_due) ? 0 : cap31(g_cd.irq_due - t);
  }
  if (g_cd.pending_active) {
    if (t < g_cd.pending_due) {
      const uint32_t d = cap31(g_cd.pending_due - t);
      if (d < r) r = d;
    } else if (g_cd.irq_flag == 0) {
      r = 0;
    }
  }
  if (g_cd.queued && g_cd.irq_flag == 0) {
    const uint32_t d = t >= g_cd.queued_due ? 0 : cap31(g_cd.queued_due - t);
    if (d < r) r = d;
  }
  if (g_cd.int1_deferred_due != 0) {
    if (t >= g_cd.int1_deferred_due) {
      r = 0;
    } else {
      const uint32_t d = cap31(g_cd.int1_deferred_due - t);
      if (d < r) r = d;
    }
  }
  if (g_cd.reading && g_cd.read_delay > 0 && static_cast<uint32_t>(g_cd.read_delay) < r && !warm_consumer_waits())
    r = static_cast<uint32_t>(g_cd.read_delay);
  if (g_cd.playing) {
    const uint32_t d = g_cd.play_countdown > 0 ? static_cast<uint32_t>(g_cd.play_countdown) : 0;
    if (d < r) r = d;
  }
  if (irq_mask == 0xFFFFFFFFu && !(r == kNoEvent ? !g_cd.reading || read_steps_exact() : answer_stands()))
    nb_sched_changed();
  return r;
}

int32_t psx_cdrom_loading_active(void) {
  if (g_cd.xa_stream_active) return 0;
  if (g_cd.reading) return 1;
  if (g_cd.burst_count == 0) return 0;
  const CdromBurst& b = g_cd.bursts[(g_cd.burst_count - 1) % kBurstRing];
  return static_cast<uint64_t>(b.end_frame) + 30 >= nb_frame() ? 1 : 0;
}

int psx_cdrom_dma_ready(void) {
  const SectorBuffer& b = g_cd.ring[g_cd.read_slot & 7];
  if (!buffer_has_unread(b) && g_cd.read_slot != g_cd.write_slot) ++g_cd.ring_starved;
  return (g_cd.request & 0x80) && b.size - b.read_pos >= 4 ? 1 : 0;
}

uint32_t psx_cdrom_dma_read_word(void) {
  SectorBuffer& b = g_cd.ring[g_cd.read_slot & 7];
  if (!(g_cd.request & 0x80) || b.size - b.read_pos < 4) return 0;
  const uint8_t* p = b.data + b.read_pos;
  const uint32_t w = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
  b.read_pos += 4;
  if (dma_trace_enabled()) psx_cdrom_trace('D', 0, w, 4);
  return w;
}

uint32_t psx_cdrom_dma_stale_word(void) {
  const SectorBuffer& b = g_cd.ring[g_cd.read_slot & 7];
  if (b.size <= 0) return 0;
  const int32_t at = b.size == 2048 ? 2048 - 8 : b.size - 4;
  return b.data[at] * 0x01010101u;
}

int psx_cdrom_dma_refill_coming(void) { return g_cd.reading ? 1 : 0; }

uint32_t psx_cdrom_dma_sector_words(void) {
  const SectorBuffer& b = g_cd.ring[g_cd.read_slot & 7];
  const uint32_t size = b.size > 0 ? static_cast<uint32_t>(b.size) : (g_cd.mode & 0x20) ? 2340u : 2048u;
  return (size + 3) / 4;
}

void psx_cdrom_set_disc_speed(int32_t divisor) { g_cd.configured_divisor = divisor; }

int32_t psx_cdrom_apply_disc_speed(void) {
  nb_sched_changed();
  g_cd.disc_divisor = g_cd.configured_divisor;
  return g_cd.disc_divisor;
}

void psx_cdrom_set_disc_divisor(int32_t divisor) {
  nb_sched_changed();
  g_cd.disc_divisor = divisor;
}

void psx_cdrom_set_instant_max_per_frame(int32_t n) {
  if (n < 2) n = 1;
  if (n > 4096) n = 4096;
  nb_sched_changed();
  g_cd.instant_max_per_frame = n;
}

int32_t psx_cdrom_instant_max_per_frame(void) { return g_cd.instant_max_per_frame; }

int32_t psx_cdrom_setloc_lba(void) { return g_cd.setloc_lba; }
int32_t psx_cdrom_last_lba(void) { return g_cd.last_lba; }
int psx_cdrom_data_read_active(void) { return g_cd.reading && !g_cd.xa_stream_active ? 1 : 0; }
int psx_cdrom_streaming(void) {
  return g_cd.xa_stream_active || (g_cd.reading && (g_cd.mode & 0x68)) ? 1 : 0;
}

uint64_t psx_cdrom_rearm_read_due(void) {
  if (g_cd.reading && g_cd.read_delay > 0)
    g_cd.read_due = now() + static_cast<uint64_t>(g_cd.read_delay);
  else if (!g_cd.reading)
    g_cd.read_due = 0;
  g_cd.shell_open = 0;
  g_cd.shell_opened_latch = 0;
  g_cd.shell_report_pending = 0;
  g_cd.shell_close_due = 0;
  return g_cd.read_due;
}

}  // extern "C"
