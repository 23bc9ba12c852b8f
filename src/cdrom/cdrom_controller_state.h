// The controller's one state record and the operations its source files
// share (private to src/cdrom). Cycle values are 64-bit counts of the
// 33.8688 MHz guest clock; MSF values are plain numbers unless named BCD.
#pragma once
#include <cstdint>

#include "cdrom/cdrom_diag.h"
#include "cdrom/cdrom_neighbours.h"
#include "cdrom/cdrom_warm.h"

class DiscImage;

namespace cdrom {

constexpr int64_t kSectorCycles = 451584;      // one sector at normal speed (75/s)
constexpr int64_t kFrameCycles = 564480;       // one NTSC frame: the instant-read budget unit
constexpr uint64_t kIrqDelay = 5000;           // flag set -> line 2 raised
constexpr uint32_t kNoEvent = 0xFFFFFFFFu;
constexpr uint64_t kShellOpenCycles = 67737600;  // the lid stays open 2 s
constexpr int kRingSlots = 8;
constexpr int kSectorBytes = 2340;
constexpr int32_t kNoHeader = -0x7FFFFFFF;  // header_lba before any header (pregap LBAs are negative)

struct SectorBuffer {
  uint8_t data[kSectorBytes];
  int32_t size;       // 0 = empty
  int32_t read_pos;
};

struct Pair {
  uint64_t cycles, count;
};

constexpr int kMaxRoutes = 16;
constexpr int kRouteEntries = 64;
constexpr int kBurstRing = 128;
constexpr int kRosterSlots = 8;
constexpr int kRosterPath = 1024;

struct CdromWarmRoute {
  int32_t arm_lba;
  int32_t entries[kRouteEntries];
  int32_t route_entries;  // 1..64
  int32_t rate;           // sectors per 564480-cycle frame, 1..4096
};

struct Controller {
  // registers
  uint8_t index, stat, request, irq_enable, irq_flag;
  int32_t irq_delivered;
  uint64_t irq_due;
  int32_t responses_issued, responses_delivered;
  // FIFOs
  uint8_t params[16];
  int32_t param_count;
  uint8_t response[16];
  int32_t response_read, response_count;
  // second response
  uint8_t pending_cmd;
  int32_t pending_active, pending_phase;
  uint64_t pending_due;
  // command queue
  uint8_t queued_cmd, queued_params[16];
  int32_t queued_count, queued;
  // When the queued command runs: 0 while an interrupt is still flagged (its
  // wait starts with the acknowledge). The drive's own processor takes the
  // command on a later pass of its main loop, whose length varies: the
  // variation is drawn from loop_seed.
  uint64_t queued_due;
  uint32_t loop_seed;
  // positions
  uint8_t seek_msf[3];
  int32_t setloc_lba;
  uint8_t setloc_pending;
  int32_t long_seek;
  int32_t read_msf[3];
  int32_t reading;
  uint8_t read_cmd;
  int32_t read_delay;
  uint64_t read_due;
  uint8_t mode, filter_file, filter_channel, muted;
  // last sector; header_lba is the sector whose header GetlocL answers (the
  // last one read, or a seek's target once on it; kNoHeader before either)
  int32_t last_lba, last_size, last_frame, header_lba;
  uint8_t last_mode, have_raw, raw_mode;
  uint8_t xa_file, xa_channel, xa_submode, xa_coding;
  uint8_t last_sector[kSectorBytes];
  // shell
  uint8_t shell_open, shell_opened_latch, shell_report_pending;
  uint64_t shell_close_due;
  // CD audio volume matrix: LL, LR, RL, RR
  uint8_t pending_volume[4], applied_volume[4];
  char region[4];
  DiscImage* disc;
  // sector ring and read timing
  SectorBuffer ring[kRingSlots];
  uint32_t read_slot, write_slot;
  int32_t hold_accum;
  uint8_t int1_pending_now, pended_stat;
  int32_t pended_slot;
  int64_t pended_record;
  uint64_t int1_deferred_due;
  int32_t data_end_pending;
  int32_t disc_divisor, configured_divisor, instant_max_per_frame;
  // XA stream and CD-DA play
  uint8_t xa_last_file, xa_last_channel, xa_last_coding;
  int32_t xa_stream_active;
  int32_t playing, play_track, play_lba, play_countdown, play_end_pending;
  int32_t xa_left_prev1, xa_left_prev2, xa_right_prev1, xa_right_prev2;
  int64_t cdda_sectors;
  // warm routes
  CdromWarmRoute routes_table[kMaxRoutes];
  int32_t routes;
  uint8_t configured, armed, active;
  int32_t enabled, armed_lba, active_route, next_entry, route_last_lba;
  uint64_t matches, mismatches, sectors;
  // Steps and cycles an active route stood still for the guest (its own
  // hold counters; the accel_ pair below also counts the faster-read holds).
  uint64_t consumer_waits, consumer_wait_cycles;
  // read bursts and the post-load boost
  CdromBurst bursts[kBurstRing];
  uint32_t burst_count;
  int32_t boost_frames;
  // disc roster
  char roster[kRosterSlots][kRosterPath];
  int32_t disc_count, current_disc;
  // burst bookkeeping for the loading query
  uint32_t last_data_frame;
  uint8_t any_data_sector;
  // counters
  uint64_t int1_pended, int1_lost, ring_starved, ring_dropped;
  uint64_t accel_consumer_waits, accel_consumer_wait_cycles, cd_dataready_fires;
  // timing records
  uint64_t timing_count;
  int64_t armed_record;
  uint64_t window_record, window_cycle, stream_starts;
  Pair read_start_pair, pause_pair, seek_pair, motor_pair, stop_pair;
};

extern Controller g_cd;

inline uint64_t now() { return nb_now(); }
inline int32_t msf_to_lba(int32_t m, int32_t s, int32_t f) { return (m * 60 + s) * 75 + f - 150; }
inline int32_t head_lba() { return msf_to_lba(g_cd.read_msf[0], g_cd.read_msf[1], g_cd.read_msf[2]); }
inline uint8_t to_bcd(uint32_t v) { return static_cast<uint8_t>(v + (v / 10) * 6); }
inline uint8_t from_bcd(uint8_t b) { return static_cast<uint8_t>(b - (b >> 4) * 6); }
inline bool buffer_has_unread(const SectorBuffer& b) { return b.size > 0 && b.read_pos < b.size; }
inline uint32_t cap31(uint64_t d) { return d > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<uint32_t>(d); }

// The controller's own steps, under the names the rest of the system calls
// them by (C linkage, like the controller's public functions).
extern "C" {
// Runs a command now (register write or dequeue).
void psx_cdrom_issue_command(uint8_t cmd);
// Gives the outstanding second response when due.
void psx_cdrom_complete_command(void);
// Sets the interrupt flag to type with the 5000-cycle delay.
void psx_cdrom_set_irq(uint8_t type);
// Raises interrupt line 2 when allowed.
void psx_cdrom_deliver_irq(void);
// INT4 after CD audio ended.
void psx_cdrom_signal_data_end(void);
// INT5 for an opened shell.
void psx_cdrom_report_shell_open(void);
// Read start for ReadN/ReadS.
void psx_cdrom_start_read(uint8_t cmd);
// Reads the sector at (m, s, f) into the ring; 1 when it went to the data FIFO.
int psx_cdrom_deliver_sector(int32_t m, int32_t s, int32_t f);
}

// The header and subheader of the sector at lba, as the drive decodes them
// when it settles there after a seek (cdrom_controller_read.cpp).
void note_header_at(int32_t lba);

// Commands and interrupts (cdrom_controller.cpp).
void issue_queued_if_clear();
void set_and_deliver(uint8_t type);
void push_response(uint8_t b);
void open_shell();
void shell_close_check();
bool has_disc();

// Reads and timing (cdrom_controller_read.cpp).
void stop_read();
void drop_pended_int1();
int64_t period_for(int64_t base);  // the speed rule applied to a base delay
int64_t motor_delay();

// CD audio call points (cdrom_controller_audio.cpp).
void xa_sector_audio(const uint8_t* data, int32_t lba);  // 2304 bytes of sound groups
void stop_cd_audio();
void start_cd_audio(int32_t track, int32_t lba);
void reset_xa_decoder();
void clear_audio_ring();
void cd_audio_step(uint32_t cycles);

// Warm routes and bursts (cdrom_warm.cpp).
void warm_disarm();
void warm_setloc(int32_t lba);
bool warm_route_active();
int64_t warm_period();  // the active route's sector period
void burst_note_sector();

// Diagnostics (cdrom_controller_diag.cpp).
void diag_clear_all();
int64_t timing_open(uint64_t due, int32_t lba);
void timing_flag(int64_t record, uint8_t flags);
void timing_arm(int64_t record);
void timing_seen_by_cpu();
void note_sector(int32_t lba, int32_t size, bool data, bool xa_audio, uint8_t skip_reason, const uint8_t* bytes);
void trace_read_start(int64_t delay);

}  // namespace cdrom
