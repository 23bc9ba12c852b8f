// CD-ROM controller diagnostics: the register trace ring, the command and
// sector histories, the per-sector timing records and their statistics,
// the state snapshot and the two trace lines. The rings are allocated on
// first use (zero pages from the system) and written without allocation.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom.h"
#include "cdrom/cdrom_controller_state.h"
#include "cdrom/cdrom_diag.h"
#include "cdrom/cdrom_neighbours.h"
#include "cdrom/disc_access.h"

namespace cdrom {

namespace {

// Fixed-capacity history of the last N records. The storage is allocated on the first write and
// stays until the process ends. Each write takes the slot at count modulo N, so once N entries
// exist the oldest one is overwritten. T must be plain data with a seq field, because entries are
// zeroed and copied bytewise and slot_for_next stamps their sequence number.
template <typename T, uint32_t N>
struct Ring {
  T* entries = nullptr;
  // Entries handed out since the last clear, not the number held. It keeps growing past N, so the
  // newest entry sits at (count - 1) % N and carries seq count - 1.
  uint64_t count = 0;

  // The next entry, its contents left as they were (the caller writes every
  // field); count already includes it.
  T* slot_unfilled() {
    if (!entries) {
      entries = static_cast<T*>(std::calloc(N, sizeof(T)));
      // On a failed allocation count stays put, so no sequence number is used up and the next call
      // tries again.
      if (!entries) return nullptr;
    }
    return &entries[count++ % N];
  }
  // For writers that fill only some fields: the slot still holds the entry from N writes ago, so
  // it is zeroed before seq is set. Returns null if there is no storage.
  T* slot_for_next() {
    T* e = slot_unfilled();
    if (!e) return nullptr;
    std::memset(e, 0, sizeof(T));
    e->seq = count - 1;
    return e;
  }
  // Copies all N slots in storage order, not by age, so out needs room for N entries. After a wrap
  // the oldest entry is at count % N; readers sort by seq or work from the returned total. A null
  // out just asks for that total.
  uint64_t copy_out(T* out) const {
    if (out) {
      if (entries)
        std::memcpy(out, entries, sizeof(T) * N);
      else
        std::memset(out, 0, sizeof(T) * N);
    }
    return count;
  }
  // Keeps the storage and restarts numbering at 0, so sequence numbers taken before a clear no
  // longer identify the same entries.
  void clear() {
    if (entries) std::memset(entries, 0, sizeof(T) * N);
    count = 0;
  }
};

Ring<CdromTraceEntry, kCdromTraceCapacity> g_trace;
Ring<CdromCommandRecord, kCdromCommandCapacity> g_commands;
Ring<CdromSectorRecord, kCdromSectorCapacity> g_sectors;
// Unlike the other three rings, this one is not emptied by diag_clear_all. Its sequence numbers
// serve as record handles, kept in g_cd.armed_record and g_cd.window_record, and must stay
// meaningful.
Ring<CdromTimingRecord, kCdromTimingCapacity> g_timing;

// On when the variable is set, not empty and does not start with '0': "1" and "yes" turn it on,
// "0" and "01" leave it off.
bool env_switch(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] != '\0' && v[0] != '0';
}

uint32_t guest_pc() { return nb_current_func(); }

// Turns a record number back into its entry, or null if it is negative, not yet written or already
// overwritten. With a count of capacity + 5, records 5 and up are still held; record 4 is capacity
// + 1 back and is refused. Callers can therefore keep a number for as long as they like and need
// no check of their own.
CdromTimingRecord* timing_at(int64_t record) {
  if (record < 0 || !g_timing.entries) return nullptr;
  const uint64_t r = static_cast<uint64_t>(record);
  if (r >= g_timing.count || g_timing.count - r > kCdromTimingCapacity) return nullptr;
  CdromTimingRecord* t = &g_timing.entries[r % kCdromTimingCapacity];
  return t->seq == r ? t : nullptr;
}

// Cycles until the pending command phase is due, 0 both when nothing is pending and when it is
// already due. Testing against now() first keeps the subtraction from going below zero.
uint32_t pending_delay() {
  if (!g_cd.pending_active || now() >= g_cd.pending_due) return 0;
  return cap31(g_cd.pending_due - now());
}

// An irq_due of 0 means that no interrupt is scheduled; it gives 0, as an overdue one does.
uint32_t irq_delay() {
  if (g_cd.irq_due == 0 || now() >= g_cd.irq_due) return 0;
  return cap31(g_cd.irq_due - now());
}

// Writes up to 16 bytes as comma-separated hex, so 1, 2, 10 becomes "01,02,0a"; no bytes gives "-"
// so that the field in the trace line is never blank.
void hex_list(char* out, size_t cap, const uint8_t* bytes, int n) {
  if (n <= 0 || !bytes) {
    std::snprintf(out, cap, "-");
    return;
  }
  size_t pos = 0;
  out[0] = '\0';
  // An item takes at most three characters plus the terminator, so requiring four free bytes means
  // snprintf never truncates and pos stays a true length.
  for (int i = 0; i < n && i < 16 && pos + 4 < cap; ++i)
    pos += static_cast<size_t>(std::snprintf(out + pos, cap - pos, i ? ",%02x" : "%02x", bytes[i]));
}

}  // namespace

void diag_clear_all() {
  g_trace.clear();
  g_commands.clear();
  g_sectors.clear();
}

// Opens the record of one sector: due is when it was scheduled, buffer is the current cycle, and
// the gap between them is the lateness reported by psx_cdrom_timing_json. The returned number is
// what timing_flag and timing_arm take; -1 after a failed allocation is harmless there, since
// timing_at refuses it.
int64_t timing_open(uint64_t due, int32_t lba) {
  CdromTimingRecord* t = g_timing.slot_for_next();
  if (!t) return -1;
  t->due = due;
  t->buffer = now();
  t->frame = nb_frame();
  t->lba = lba;
  return static_cast<int64_t>(t->seq);
}

// Flags accumulate and are never removed here. A record that has left the ring is silently
// ignored.
void timing_flag(int64_t record, uint8_t flags) {
  if (CdromTimingRecord* t = timing_at(record)) t->flags |= flags;
}

// Stamps the cycle the sector's interrupt was armed and remembers the record, because
// timing_seen_by_cpu gets no record number and relies on armed_record to find it.
void timing_arm(int64_t record) {
  if (CdromTimingRecord* t = timing_at(record)) {
    t->flags |= kCdromTimingIrqArmed;
    t->irq_arm = now();
    g_cd.armed_record = record;
  }
}

void timing_seen_by_cpu() {
  CdromTimingRecord* t = timing_at(g_cd.armed_record);
  // Only the first sighting is stamped; later calls for the same armed record would otherwise push
  // intc forward and inflate the exposure delay.
  if (t && !(t->flags & kCdromTimingIntcSeen)) {
    t->flags |= kCdromTimingIntcSeen;
    t->intc = now();
  }
}

// Logs one sector with the drive's current mode and XA header fields, so it must run while g_cd
// still describes that sector. Whatever size says, bytes must point to at least 128 readable
// bytes.
void note_sector(int32_t lba, int32_t size, bool data, bool xa_audio, uint8_t skip_reason, const uint8_t* bytes) {
  CdromSectorRecord* r = g_sectors.slot_for_next();
  if (!r) return;
  r->lba = lba;
  r->size = size;
  r->frame = nb_frame();
  r->mode = g_cd.mode;
  r->have_raw = g_cd.have_raw;
  r->raw_mode = g_cd.raw_mode;
  r->xa_file = g_cd.xa_file;
  r->xa_channel = g_cd.xa_channel;
  r->xa_submode = g_cd.xa_submode;
  r->xa_coding = g_cd.xa_coding;
  r->data_delivered = data;
  r->xa_audio_delivered = xa_audio;
  r->skip_reason = skip_reason;
  r->bytes_len = 128;
  std::memcpy(r->bytes, bytes, 128);
}

void trace_read_start(int64_t delay) {
  // The environment is read once, on the first call; changing the variable later has no effect.
  static const bool on = env_switch("PSX_RB_CD_BISECT");
  if (!on) return;
  std::fprintf(stderr,
               "tarnwheel: rb cd-bisect ReadN-arm cyc=%llu csv=%u rd0=%d mode=%02x div=%d cmd=%02x lba=%d "
               "seek=%02d:%02d:%02d irq_f=%02x present_d=%d\n",
               static_cast<unsigned long long>(now()), nb_vblank_accum(), static_cast<int>(delay),
               g_cd.mode, g_cd.disc_divisor, g_cd.read_cmd, head_lba(), g_cd.read_msf[0], g_cd.read_msf[1],
               g_cd.read_msf[2], g_cd.irq_flag, static_cast<int>(irq_delay()));
  std::fflush(stderr);
}

}  // namespace cdrom

using namespace cdrom;

extern "C" {

// Tested by psx_cdrom_trace_repeat but not by psx_cdrom_trace_record, which stores an entry
// whatever the value.
bool psx_cdrom_trace_on = true;

void psx_cdrom_trace_set_armed(int on) { psx_cdrom_trace_on = on != 0; }

void psx_cdrom_trace_record(uint8_t kind, uint32_t addr, uint32_t val, uint8_t w) {
  // Every field is written (the entry has no padding): it is filled in
  // place without clearing it first (register accesses record one each).
  static_assert(sizeof(CdromTraceEntry) == 64, "a new trace field must be written here");
  CdromTraceEntry* e = g_trace.slot_unfilled();
  if (!e) return;
  // The mask keeps the slot index within 0 to 7, whatever read_slot has counted up to.
  const SectorBuffer& b = g_cd.ring[g_cd.read_slot & 7];
  const uint32_t func = nb_current_func();
  // slot_unfilled has already advanced count, so this entry's number is one less.
  e->seq = g_trace.count - 1;
  e->addr = addr;
  e->val = val;
  e->func = func;
  e->pc = func;
  e->frame = nb_frame();
  e->i_stat = nb_irq_stat();
  e->kind = kind;
  e->w = w;
  e->index = g_cd.index;
  e->stat = g_cd.stat;
  e->irq_enable = g_cd.irq_enable;
  e->irq_flag = g_cd.irq_flag;
  e->param = static_cast<uint8_t>(g_cd.param_count);
  e->resp_read = static_cast<uint8_t>(g_cd.response_read);
  e->resp_count = static_cast<uint8_t>(g_cd.response_count);
  e->sector_avail = buffer_has_unread(b);
  e->request = g_cd.request;
  e->mode = g_cd.mode;
  e->pending_cmd = g_cd.pending_cmd;
  e->pending = static_cast<uint8_t>(g_cd.pending_active);
  e->reading = static_cast<uint8_t>(g_cd.reading);
  e->read_cmd = g_cd.read_cmd;
  e->sector_pos = b.read_pos;
  e->sector_size = b.size;
  e->pending_delay = static_cast<int32_t>(pending_delay());
  // As stepped up to now: a kept answer while reading counts down with the
  // steps alone, and a quiet sync may have left the drive behind.
  e->read_delay = g_cd.reading ? g_cd.read_delay - static_cast<int32_t>(nb_unstepped()) : g_cd.read_delay;
}

// Has the effect of recording the newest entry n more times, with only seq differing. Does nothing
// if tracing is off or there is no entry to repeat.
void psx_cdrom_trace_repeat(uint64_t n) {
  if (!psx_cdrom_trace_on || !g_trace.entries || g_trace.count == 0 || n == 0) return;
  // Taken by value: when n reaches the capacity, the loop overwrites the slot this came from.
  const CdromTraceEntry last = g_trace.entries[(g_trace.count - 1) % kCdromTraceCapacity];
  // Only the newest capacity entries stay in the ring.
  const uint64_t skip = n > kCdromTraceCapacity ? n - kCdromTraceCapacity : 0;
  // Skipped copies still use up sequence numbers. For n = capacity + 10 the count jumps by 10 and
  // the loop then writes every slot once, leaving the same ring and count as n single writes.
  g_trace.count += skip;
  for (uint64_t i = skip; i < n; ++i) {
    CdromTraceEntry* e = g_trace.slot_unfilled();
    *e = last;
    e->seq = g_trace.count - 1;
  }
}

// Logs a command event with the controller state around it. Parameters are cut to 16 and unused
// bytes stay zero from slot_for_next; a null params still records the count.
void psx_cdrom_note_command(uint8_t kind, uint8_t cmd, const uint8_t* params, int count) {
  CdromCommandRecord* r = g_commands.slot_for_next();
  if (!r) return;
  if (count < 0) count = 0;
  if (count > 16) count = 16;
  r->cycle = now();
  r->frame = nb_frame();
  r->func = nb_current_func();
  r->pc = guest_pc();
  r->i_stat = nb_irq_stat();
  r->kind = kind;
  r->cmd = cmd;
  r->param_count = static_cast<uint8_t>(count);
  if (params && count) std::memcpy(r->params, params, static_cast<size_t>(count));
  r->stat = g_cd.stat;
  r->request = g_cd.request;
  r->irq_enable = g_cd.irq_enable;
  r->irq_flag = g_cd.irq_flag;
  r->mode = g_cd.mode;
  std::memcpy(r->seek_msf, g_cd.seek_msf, 3);
  // Copied one by one because each value is narrowed to a byte, unlike seek_msf above.
  for (int i = 0; i < 3; ++i) r->read_msf[i] = static_cast<uint8_t>(g_cd.read_msf[i]);
  r->read_cmd = g_cd.read_cmd;
  r->reading = g_cd.reading ? 1 : 0;
  r->pending_cmd = g_cd.pending_cmd;
  r->pending = g_cd.pending_active ? 1 : 0;
  r->queued_cmd = g_cd.queued_cmd;
  r->queued = g_cd.queued ? 1 : 0;
  // Clamped to 0 to 16 before it becomes a copy length, since a negative count would turn into a
  // huge size_t.
  int rc = g_cd.response_count;
  if (rc < 0) rc = 0;
  if (rc > 16) rc = 16;
  r->response_count = static_cast<uint8_t>(rc);
  std::memcpy(r->response, g_cd.response, static_cast<size_t>(rc));
}

// For these three copies, out must hold the ring's full capacity, however few entries have been
// written.
uint64_t psx_cdrom_trace_ring(CdromTraceEntry* out) { return g_trace.copy_out(out); }
uint64_t psx_cdrom_command_history(CdromCommandRecord* out) { return g_commands.copy_out(out); }
uint64_t psx_cdrom_sector_history(CdromSectorRecord* out) { return g_sectors.copy_out(out); }
void psx_cdrom_trace_clear(void) { g_trace.clear(); }
void psx_cdrom_command_history_clear(void) { g_commands.clear(); }
void psx_cdrom_sector_history_clear(void) { g_sectors.clear(); }

void psx_cdrom_get_state(CdromStateSnapshot* out) {
  if (!out) return;
  std::memset(out, 0, sizeof *out);
  const SectorBuffer& b = g_cd.ring[g_cd.read_slot & 7];
  // The number the next trace entry will get, which lets a reader line the snapshot up with the
  // trace ring.
  out->seq = g_trace.count;
  out->index = g_cd.index;
  out->stat = g_cd.stat;
  out->request = g_cd.request;
  out->irq_enable = g_cd.irq_enable;
  out->irq_flag = g_cd.irq_flag;
  out->mode = g_cd.mode;
  std::memcpy(out->seek_msf, g_cd.seek_msf, 3);
  out->pending_cmd = g_cd.pending_cmd;
  out->queued_cmd = g_cd.queued_cmd;
  out->queued = static_cast<uint8_t>(g_cd.queued);
  out->queued_param_count = static_cast<uint8_t>(g_cd.queued_count);
  out->has_disc = psx_cdrom_has_disc();
  out->param_count = g_cd.param_count;
  out->response_read = g_cd.response_read;
  out->response_count = g_cd.response_count;
  out->sector_read_pos = b.read_pos;
  out->sector_available = buffer_has_unread(b);
  out->sector_size = b.size;
  out->reading = g_cd.reading;
  for (int i = 0; i < 3; ++i) out->read_msf[i] = g_cd.read_msf[i];
  out->read_cmd = g_cd.read_cmd;
  out->filter_file = g_cd.filter_file;
  out->filter_channel = g_cd.filter_channel;
  out->muted = g_cd.muted;
  // The stored countdown as it stands; psx_cdrom_trace_record instead subtracts the unstepped
  // cycles while reading.
  out->read_delay = g_cd.read_delay;
  out->irq_delay = static_cast<int32_t>(irq_delay());
  out->pending_active = g_cd.pending_active;
  out->pending_delay = static_cast<int32_t>(pending_delay());
  out->pending_phase = g_cd.pending_phase;
  out->divisor = g_cd.disc_divisor;
  out->i_stat = nb_irq_stat();
  out->last_lba = g_cd.last_lba;
  out->last_size = g_cd.last_size;
  out->last_frame = g_cd.last_frame;
  out->last_mode = g_cd.last_mode;
  out->last_have_raw = g_cd.have_raw;
  out->int1_pended = g_cd.int1_pended;
  out->int1_lost = g_cd.int1_lost;
  out->ring_starved = g_cd.ring_starved;
  out->ring_dropped = g_cd.ring_dropped;
  out->accel_consumer_waits = g_cd.accel_consumer_waits;
  out->accel_consumer_wait_cycles = g_cd.accel_consumer_wait_cycles;
  out->int1_pending_now = g_cd.int1_pending_now;
}

// Describes the current sector and copies part of the last one read. The info mixes two sources:
// available, read_pos and size come from the buffer at read_slot, the rest from the last sector,
// which is also where the bytes come from. The info is filled even when nothing is copied and 0 is
// returned.
uint32_t psx_cdrom_sector_dump(uint32_t offset, uint32_t length, uint8_t* dest, CdromSectorDumpInfo* out) {
  if (out) {
    const SectorBuffer& b = g_cd.ring[g_cd.read_slot & 7];
    out->available = buffer_has_unread(b);
    out->read_pos = b.read_pos;
    out->size = b.size;
    out->lba = g_cd.last_lba;
    out->last_size = g_cd.last_size;
    out->frame = g_cd.last_frame;
    out->mode = g_cd.last_mode;
    out->have_raw = g_cd.have_raw;
  }
  if (!dest || g_cd.last_size <= 0 || offset >= static_cast<uint32_t>(g_cd.last_size)) return 0;
  // Working from what remains avoids adding offset and length, which could wrap. With a last size
  // of 2048, offset 2000 and length 100, n is 48.
  uint32_t n = static_cast<uint32_t>(g_cd.last_size) - offset;
  if (length < n) n = length;
  std::memcpy(dest, g_cd.last_sector + offset, n);
  return n;
}

uint64_t psx_cdrom_timing_record_count(void) { return g_timing.count; }

// Returns 1 if the record is still held, 0 otherwise; a null out just asks whether it is.
int psx_cdrom_timing_record(int64_t seq, CdromTimingRecord* out) {
  const CdromTimingRecord* t = timing_at(seq);
  if (!t) return 0;
  if (out) *out = *t;
  return 1;
}

// Starts a new statistics window by moving its start to the current count. The records themselves
// stay, so numbers already handed out remain valid.
void psx_cdrom_timing_reset(void) {
  g_cd.window_record = g_timing.count;
  g_cd.window_cycle = now();
  g_cd.stream_starts = 0;
  g_cd.read_start_pair = g_cd.pause_pair = g_cd.seek_pair = g_cd.motor_pair = g_cd.stop_pair = Pair{};
}

// Summarises the window opened by psx_cdrom_timing_reset. The text is a run of JSON members
// without enclosing braces, for the caller to wrap, and is cut off if it exceeds length.
void psx_cdrom_timing_json(char* buffer, size_t length) {
  if (!buffer || length < 1) return;
  const uint64_t count = g_timing.count;
  const uint64_t records = count - g_cd.window_record;
  // If the window has outgrown the ring, the walk starts at the oldest record still held. With
  // window_record 100 and a count of capacity + 120, records is capacity + 20, first is 120 and 20
  // are reported as dropped.
  const uint64_t first =
      records > kCdromTimingCapacity ? count - kCdromTimingCapacity : g_cd.window_record;
  uint64_t data = 0, exact = 0, early = 0, late = 0, late_sum = 0, late_max = 0, bins[5] = {};
  uint64_t armed = 0, arm_sum = 0, arm_max = 0, exposed = 0, exp_sum = 0, exp_max = 0, over = 0;
  uint64_t pended = 0, lost = 0, dma = 0, earliest_due = UINT64_MAX, latest_buffer = 0;
  for (uint64_t s = first; s < count; ++s) {
    const CdromTimingRecord* t = timing_at(static_cast<int64_t>(s));
    // Records without the data flag count towards records but enter none of the sums below.
    if (!t || !(t->flags & kCdromTimingData)) continue;
    ++data;
    if (t->buffer == t->due) {
      ++exact;
      ++bins[0];
    } else if (t->buffer < t->due) {
      // Early sectors get no bin, so the five bins add up to exact plus late.
      ++early;
    } else {
      const uint64_t l = t->buffer - t->due;
      ++late;
      late_sum += l;
      if (l > late_max) late_max = l;
      // Upper bounds are inclusive: 64 cycles late goes to bin 1, 65 and 1024 to bin 2, 5000 to
      // bin 3 and 5001 to bin 4.
      ++bins[l <= 64 ? 1 : l <= 1024 ? 2 : l <= 5000 ? 3 : 4];
    }
    if (t->flags & kCdromTimingIrqArmed) {
      const uint64_t d = t->irq_arm - t->buffer;
      ++armed;
      arm_sum += d;
      if (d > arm_max) arm_max = d;
    }
    if (t->flags & kCdromTimingIntcSeen) {
      const uint64_t d = t->intc - t->buffer;
      ++exposed;
      exp_sum += d;
      if (d > exp_max) exp_max = d;
      if (d > static_cast<uint64_t>(kSectorCycles)) ++over;
    }
    if (t->flags & kCdromTimingPended) ++pended;
    if (t->flags & kCdromTimingLost) ++lost;
    if (t->flags & kCdromTimingDma) ++dma;
    if (t->due < earliest_due) earliest_due = t->due;
    if (t->buffer > latest_buffer) latest_buffer = t->buffer;
  }
  // From the earliest due time to the latest arrival among data sectors, or 0 when there are none
  // and earliest_due still holds its starting maximum.
  const uint64_t span = data && latest_buffer > earliest_due ? latest_buffer - earliest_due : 0;
  // A plain sum of the five pairs; any overlap in time between them is counted twice.
  const uint64_t latency = g_cd.read_start_pair.cycles + g_cd.pause_pair.cycles + g_cd.seek_pair.cycles +
                           g_cd.motor_pair.cycles + g_cd.stop_pair.cycles;
  using ull = unsigned long long;
  // The casts match %llu on platforms where uint64_t is unsigned long, and each average is guarded
  // against a zero count.
  std::snprintf(
      buffer, length,
      "\"stream_starts\":%llu,\"records\":%llu,\"dropped\":%llu,\"data_sectors\":%llu,"
      "\"schedule_exact\":%llu,\"schedule_early\":%llu,\"schedule_late\":%llu,"
      "\"late_cycles_avg\":%llu,\"late_cycles_max\":%llu,\"late_bins\":[%llu,%llu,%llu,%llu,%llu],"
      "\"irq_armed\":%llu,\"arm_delay_avg\":%llu,\"arm_delay_max\":%llu,"
      "\"intc_exposed\":%llu,\"exposure_delay_avg\":%llu,\"exposure_delay_max\":%llu,"
      "\"exposure_over_1x_sector\":%llu,\"pended\":%llu,\"lost\":%llu,\"dma_refills\":%llu,"
      "\"data_span_cycles\":%llu,\"window_cycles\":%llu,"
      "\"read_start_count\":%llu,\"read_start_cycles\":%llu,\"pause_count\":%llu,\"pause_cycles\":%llu,"
      "\"seek_count\":%llu,\"seek_cycles\":%llu,\"motor_count\":%llu,\"motor_cycles\":%llu,"
      "\"stop_count\":%llu,\"stop_cycles\":%llu,\"latency_upper_cycles\":%llu",
      (ull)g_cd.stream_starts, (ull)records,
      (ull)(records > kCdromTimingCapacity ? records - kCdromTimingCapacity : 0), (ull)data, (ull)exact,
      (ull)early, (ull)late, (ull)(late ? late_sum / late : 0), (ull)late_max, (ull)bins[0], (ull)bins[1],
      (ull)bins[2], (ull)bins[3], (ull)bins[4], (ull)armed, (ull)(armed ? arm_sum / armed : 0), (ull)arm_max,
      (ull)exposed, (ull)(exposed ? exp_sum / exposed : 0), (ull)exp_max, (ull)over, (ull)pended, (ull)lost,
      (ull)dma, (ull)span, (ull)(now() - g_cd.window_cycle), (ull)g_cd.read_start_pair.count,
      (ull)g_cd.read_start_pair.cycles, (ull)g_cd.pause_pair.count, (ull)g_cd.pause_pair.cycles,
      (ull)g_cd.seek_pair.count, (ull)g_cd.seek_pair.cycles, (ull)g_cd.motor_pair.count,
      (ull)g_cd.motor_pair.cycles, (ull)g_cd.stop_pair.count, (ull)g_cd.stop_pair.cycles, (ull)latency);
}

uint64_t psx_cdrom_dataready_fires(void) { return g_cd.cd_dataready_fires; }

// Prints one line for a command at the given stage, if the trace is on. tracks is filled in just
// for command 0x13 and td_lba just for 0x14 with a parameter; otherwise they read 0 and -1.
void psx_cdrom_trace_command(const char* stage, uint8_t cmd, const uint8_t* params, int count) {
  if (!nb_rb_trace()) return;
  if (count < 0) count = 0;
  if (count > 16) count = 16;
  char ps[64], rs[64];
  hex_list(ps, sizeof ps, params, count);
  int rc = g_cd.response_count < 0 ? 0 : g_cd.response_count > 16 ? 16 : g_cd.response_count;
  hex_list(rs, sizeof rs, g_cd.response, rc);
  int tracks = 0;
  if (cmd == 0x13) tracks = g_cd.disc ? disc_track_count(g_cd.disc) : 0;
  int td_lba = -1;
  if (cmd == 0x14 && count >= 1) {
    const uint8_t t = params[0];
    // The parameter is a BCD track number, so 0x12 asks for track 12; 0 and 0xAA both give the
    // lead-out.
    td_lba = (t == 0xAA || from_bcd(t) == 0) ? static_cast<int>(disc_leadout_lba(g_cd.disc))
                                              : static_cast<int>(disc_track_start(g_cd.disc, from_bcd(t)));
  }
  std::fprintf(stderr,
               "tarnwheel: rb cd-cmd %s sim=%u cyc=%llu csv=%u cmd=%02x n=%d params=%s stat=%02x rn=%d resp=%s "
               "irq_f=%02x mode=%02x reading=%d pend=%d/%d pend_cmd=%02x seek=%02d:%02d:%02d lba=%d "
               "rMSF=%02d:%02d:%02d tracks=%d td_lba=%d resim=%d\n",
               stage, nb_sim_tick(), static_cast<unsigned long long>(now()), nb_vblank_accum(), cmd,
               count, ps, g_cd.stat, rc, rs, g_cd.irq_flag, g_cd.mode, g_cd.reading, g_cd.pending_active ? 1 : 0,
               static_cast<int>(pending_delay()), g_cd.pending_active ? g_cd.pending_cmd : 0, g_cd.seek_msf[0],
               g_cd.seek_msf[1], g_cd.seek_msf[2], g_cd.setloc_lba, g_cd.read_msf[0], g_cd.read_msf[1],
               g_cd.read_msf[2], tracks, td_lba, nb_resimulating());
  std::fflush(stderr);
}

}  // extern "C"
