// CD-ROM controller records for maintainers: the register trace ring, the
// command and sector histories, per-sector timing records with their
// statistics, and a snapshot of the controller. Every ring is fixed-size,
// overwrites its oldest entry and is read by sequence number: an entry is
// valid when its stored sequence equals the one asked for.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t kCdromTraceCapacity = 65536;
constexpr uint32_t kCdromCommandCapacity = 8192;
constexpr uint32_t kCdromSectorCapacity = 8192;
constexpr uint32_t kCdromTimingCapacity = 4096;

struct CdromTraceEntry {
  uint64_t seq;
  uint32_t addr, val;       // arguments (register address / value, ...)
  uint32_t func, pc, frame, i_stat;
  uint8_t kind, w;          // event letter, third argument (width, track)
  uint8_t index, stat, irq_enable, irq_flag;
  uint8_t param, resp_read, resp_count, sector_avail;
  uint8_t request, mode, pending_cmd, pending, reading, read_cmd;
  int32_t sector_pos, sector_size;
  int32_t pending_delay;    // cycles until the second response, 0 when none or due
  int32_t read_delay;
};

struct CdromCommandRecord {
  uint64_t seq, cycle;
  uint32_t frame, func, pc, i_stat;
  uint8_t kind;             // 'C' issued, 'Q' queued
  uint8_t cmd, param_count, params[16];
  uint8_t stat, request, irq_enable, irq_flag, mode;
  uint8_t seek_msf[3], read_msf[3];
  uint8_t read_cmd, reading, pending_cmd, pending, queued_cmd, queued;
  uint8_t response_count, response[16];
};

struct CdromSectorRecord {
  uint64_t seq;
  int32_t lba, size;
  uint32_t frame;
  uint8_t mode, have_raw, raw_mode, xa_file, xa_channel, xa_submode, xa_coding;
  uint8_t data_delivered, xa_audio_delivered, skip_reason;
  uint16_t bytes_len;       // always 128
  uint8_t bytes[128];
};

enum : uint8_t {
  kCdromTimingData = 0x01,
  kCdromTimingDma = 0x02,
  kCdromTimingPended = 0x04,
  kCdromTimingLost = 0x08,
  kCdromTimingIrqArmed = 0x10,
  kCdromTimingIntcSeen = 0x20,
};

struct CdromTimingRecord {
  uint64_t seq;
  uint64_t due, buffer, irq_arm, intc;  // cycles: due, arrived, interrupt set, reached the CPU
  uint32_t frame;
  int32_t lba;
  uint8_t flags;
};

struct CdromStateSnapshot {
  uint64_t seq;
  uint8_t index, stat, request, irq_enable, irq_flag, mode, seek_msf[3];
  uint8_t pending_cmd, queued_cmd, queued, queued_param_count;
  int32_t has_disc;
  int32_t param_count, response_read, response_count;
  int32_t sector_read_pos, sector_available, sector_size;
  int32_t reading, read_msf[3], read_cmd;
  int32_t filter_file, filter_channel, muted;
  int32_t read_delay, irq_delay, pending_active, pending_delay, pending_phase;
  int32_t divisor;
  uint32_t i_stat;
  int32_t last_lba, last_size, last_frame, last_mode, last_have_raw;
  uint64_t read_hold_cycles, read_hold_events;
  uint64_t int1_pended, int1_lost, ring_starved, ring_dropped;
  uint64_t accel_consumer_waits, accel_consumer_wait_cycles;
  uint8_t int1_pending_now;
};

struct CdromSectorDumpInfo {
  int32_t available, read_pos, size;
  int32_t lba, last_size, frame, mode, have_raw;
};

extern "C" {
// Whether the register trace records: on until the program says whether
// anything can read it (tarnwheel records only beside a debug server, whose
// cdrom_trace_dump is the ring's one reader).
extern bool psx_cdrom_trace_on;
void psx_cdrom_trace_set_armed(int on);
void psx_cdrom_trace_record(uint8_t kind, uint32_t addr, uint32_t val, uint8_t w);
inline void psx_cdrom_trace(uint8_t kind, uint32_t addr, uint32_t val, uint8_t w) {
  if (psx_cdrom_trace_on) psx_cdrom_trace_record(kind, addr, val, w);
}
// Records n more copies of the last trace entry (their own sequence
// numbers), as n more alike accesses would.
void psx_cdrom_trace_repeat(uint64_t n);
void psx_cdrom_note_command(uint8_t kind, uint8_t cmd, const uint8_t* params, int count);

// Copy the ring into out (capacity entries) when out is not null; return the
// number of entries ever written.
uint64_t psx_cdrom_trace_ring(CdromTraceEntry* out);
uint64_t psx_cdrom_command_history(CdromCommandRecord* out);
uint64_t psx_cdrom_sector_history(CdromSectorRecord* out);
void psx_cdrom_trace_clear(void);
void psx_cdrom_command_history_clear(void);
void psx_cdrom_sector_history_clear(void);

void psx_cdrom_get_state(CdromStateSnapshot* out);
// Copies bytes of the last sector from offset; returns the count copied.
uint32_t psx_cdrom_sector_dump(uint32_t offset, uint32_t length, uint8_t* dest, CdromSectorDumpInfo* out);

uint64_t psx_cdrom_timing_record_count(void);
int psx_cdrom_timing_record(int64_t seq, CdromTimingRecord* out);
void psx_cdrom_timing_reset(void);
// Writes the timing statistics as JSON members (no braces).
void psx_cdrom_timing_json(char* buffer, size_t length);
uint64_t psx_cdrom_dataready_fires(void);

// The command trace line (stage "QUEUE", "ISSUE" or "DONE") when the rollback
// trace is wanted.
void psx_cdrom_trace_command(const char* stage, uint8_t cmd, const uint8_t* params, int count);
}
