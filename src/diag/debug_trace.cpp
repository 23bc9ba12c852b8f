// The trace hooks the core and devices call, and the small tables they fill.
#include "diag/debug_trace.h"

#include <cstdio>
#include <cstring>

#include "diag/crash.h"
#include "diag/crash_internal.h"
#include "diag/diag.h"
#include "psx_runtime.h"

namespace {

// Each of these helpers gives 0 when its hook in crash_sources() is not set, so records can be
// taken before the sources are attached. The frame number is cut to its low 32 bits.
uint32_t frame_now() {
  const CrashSources& s = crash_sources();
  return s.frame ? static_cast<uint32_t>(s.frame()) : 0;
}
uint64_t cycle_now() {
  const CrashSources& s = crash_sources();
  return s.cycle ? s.cycle() : 0;
}
uint32_t current_func() {
  const CrashSources& s = crash_sources();
  return s.current_func ? s.current_func() : 0;
}
uint32_t last_store_pc() {
  const CrashSources& s = crash_sources();
  return s.last_store_pc ? s.last_store_pc() : 0;
}
// The hook fills six counters, and a nonzero third one is reported as 1. The array starts zeroed,
// so an entry the hook leaves alone reads as 0.
uint8_t in_exception() {
  const CrashSources& s = crash_sources();
  if (!s.irq_stats) return 0;
  uint64_t v[6] = {};
  s.irq_stats(v);
  return v[2] != 0 ? 1 : 0;
}

// The ring keeps the newest records in full while slots counts per phys value. Total numbers the
// records and picks the ring position; unique grows when a slot is first taken.
struct UnknownDispatch {
  TraceUnknownDispatchRecord ring[kTraceUnknownRing];
  uint64_t total;
  TraceDispatchSlot slots[kTraceUnknownSlots];
  uint32_t unique;
} g_unknown;

struct BioscallSlot {
  uint32_t table, index;
  uint64_t count;  // 0: empty
};
// Same layout as the unknown-dispatch state, but the count table is keyed by the pair of table and
// index.
struct Bioscall {
  TraceBioscallRecord ring[kTraceBioscallRing];
  uint64_t total;
  BioscallSlot slots[kTraceBioscallSlots];
  uint32_t unique;
} g_bioscall;

// One slot per pair of site_ra and wild_pc. The two stack pointers and first_frame come from the
// bail that took the slot and are not updated by later ones.
struct BailSlot {
  uint32_t site_ra, wild_pc, site_sp, guest_sp;
  uint64_t count;
  uint32_t first_frame;
  uint8_t used;
};
// The details of the very first bail and the sentinel record are each written once, guarded by
// their have_ flags, until crash_callret_reset clears the whole struct.
struct Bails {
  bool have_first;
  uint32_t first_site_ra, first_site_sp, first_wild_pc, first_guest_sp, first_frame;
  uint8_t first_in_exception;
  BailSlot slots[kTraceBailSlots];
  uint32_t used;
  bool have_sentinel;
  uint32_t sentinel[6];
} g_bails;

// Count is both the number of valid records and the next free position.
struct CardSummary {
  TraceCardReadSummary records[kTraceCardSummaryMax];
  uint32_t count;
  uint64_t seq;
} g_card_summary;

// The fields from byte to slot describe the pending arm and are copied into the record when a
// write matches. Index stays equal to total modulo the ring size, as both start at 0 and advance
// together.
struct CardWrites {
  TraceCardDataWrite ring[kTraceCardWritesRing];
  uint64_t total;
  uint32_t index;
  uint8_t byte;
  uint16_t card_state;
  uint8_t card_index, slot;
  bool armed;
} g_card_writes;

}  // namespace

extern "C" {

// Open addressing: the two loops together walk every slot once from the home slot, wrapping at the
// end. Dividing by 4 spreads word-aligned targets over neighbouring slots. For example 0x80 has
// home slot 32; 0x1080 gives 1056 % 1024, also 32, and moves on to 33. When all slots hold other
// targets, the new one goes uncounted.
static void unknown_dispatch_count(uint32_t phys) {
  const uint32_t start = (phys / 4) % kTraceUnknownSlots;
  for (uint32_t k = 0; k < kTraceUnknownSlots / 2; ++k) {
    for (uint32_t j = 0; j < 2; ++j) {
      TraceDispatchSlot& s = g_unknown.slots[(start + 2 * k + j) % kTraceUnknownSlots];
      // A slot is empty when its count is 0, whatever its phys, so target 0 can be counted like
      // the others. Slots are not removed singly, so the first empty one proves the target is
      // absent.
      if (s.phys == phys && s.count) {
        s.count++;
        return;
      }
      if (s.count == 0) {
        s = {phys, 1};
        g_unknown.unique++;
        return;
      }
    }
  }
}

void trace_unknown_dispatch_push(uint32_t addr, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1) {
  const uint64_t seq = g_unknown.total++;
  g_unknown.ring[seq % kTraceUnknownRing] = {seq, addr, phys, ra, a0, a1, frame_now()};
  unknown_dispatch_count(phys);
}

// After the ring has wrapped, counts and unique cover the held records alone, while total keeps
// its value. With a total of 70000 the walk starts at sequence 4464 and covers 65536 records.
void trace_unknown_dispatch_rebuild(void) {
  std::memset(g_unknown.slots, 0, sizeof g_unknown.slots);
  g_unknown.unique = 0;
  const uint64_t held = g_unknown.total < kTraceUnknownRing ? g_unknown.total : kTraceUnknownRing;
  for (uint64_t seq = g_unknown.total - held; seq < g_unknown.total; ++seq)
    unknown_dispatch_count(g_unknown.ring[seq % kTraceUnknownRing].phys);
}

uint64_t trace_unknown_dispatch_total(void) { return g_unknown.total; }

// No range check is needed: a 16-bit index spans exactly the 65536 ring slots. Changing the ring
// size would break both that and the use of a sequence number's low bits as the slot. A slot not
// yet written reads as zeros.
void trace_unknown_dispatch_get(TraceUnknownDispatchRecord* out, uint16_t index) {
  if (out) *out = g_unknown.ring[index];
}

const TraceDispatchSlot* trace_unknown_dispatch_slots(void) { return g_unknown.slots; }
uint32_t trace_unknown_dispatch_unique(void) { return g_unknown.unique; }

void trace_bioscall_push(uint32_t table, uint32_t index, uint32_t function, uint32_t a0, uint32_t a1, uint32_t a2,
                         uint32_t a3, uint32_t ra) {
  const uint64_t seq = g_bioscall.total++;
  // The ring takes each call, even when the count table below has no room for its pair.
  g_bioscall.ring[seq % kTraceBioscallRing] = {seq, table, index, function, a0, a1, a2, a3, ra,
                                               current_func(), frame_now(), in_exception()};
  // Mixes both key words into a home slot. Table 160 with index 60 gives 40 ^ 25980 = 25940, and
  // modulo 2048 that is slot 1364. The probe then visits every slot at most once, as in
  // unknown_dispatch_count.
  const uint32_t home = ((table / 4) ^ (index * 433u)) % kTraceBioscallSlots;
  for (uint32_t k = 0; k < kTraceBioscallSlots / 2; ++k) {
    for (uint32_t j = 0; j < 2; ++j) {
      BioscallSlot& s = g_bioscall.slots[(home + 2 * k + j) % kTraceBioscallSlots];
      if (s.count && s.table == table && s.index == index) {
        s.count++;
        return;
      }
      if (s.count == 0) {
        s = {table, index, 1};
        g_bioscall.unique++;
        return;
      }
    }
  }
}

uint64_t trace_bioscall_total(void) { return g_bioscall.total; }
void trace_bioscall_get(TraceBioscallRecord* out, uint16_t index) {
  if (out) *out = g_bioscall.ring[index];
}
uint32_t trace_bioscall_unique(void) { return g_bioscall.unique; }
// An index past the table returns 0 and leaves the outputs untouched; an empty slot also returns 0
// but writes its zero words.
uint64_t trace_bioscall_slot(uint32_t i, uint32_t* table, uint32_t* index) {
  if (i >= kTraceBioscallSlots) return 0;
  const BioscallSlot& s = g_bioscall.slots[i];
  if (table) *table = s.table;
  if (index) *index = s.index;
  return s.count;
}

// Latches the first bail, then counts this one under its site_ra and wild_pc. The stack pointers
// are not part of the key, so bails of the same pair at different stack depths share a slot.
void crash_callret_mismatch(uint32_t site_ra, uint32_t site_sp, uint32_t wild_pc, uint32_t guest_sp) {
  const uint32_t frame = frame_now();
  if (!g_bails.have_first) {
    g_bails.have_first = true;
    g_bails.first_site_ra = site_ra;
    g_bails.first_site_sp = site_sp;
    g_bails.first_wild_pc = wild_pc;
    g_bails.first_guest_sp = guest_sp;
    g_bails.first_frame = frame;
    g_bails.first_in_exception = in_exception();
  }
  const uint32_t home = ((site_ra * 433u) ^ (wild_pc * 567u)) % kTraceBailSlots;
  // The search is limited to 16 slots and wraps: from home slot 1020 it visits 1020 to 1023, then
  // 0 to 11.
  for (uint32_t k = 0; k < 16; ++k) {
    BailSlot& s = g_bails.slots[(home + k) % kTraceBailSlots];
    if (s.used && s.site_ra == site_ra && s.wild_pc == wild_pc) {
      s.count++;
      return;
    }
    if (!s.used) {
      s = {site_ra, wild_pc, site_sp, guest_sp, 1, frame, 1};
      g_bails.used++;
      return;
    }
  }
  // All 16 slots belong to other pairs, so the home slot's count takes this bail. The counts
  // therefore still add up to the number of bails, though a slot's count may include other pairs.
  g_bails.slots[home].count++;
}

void crash_callret_top(uint32_t* site_ra, uint32_t* wild_pc, uint32_t* site_sp, uint32_t* guest_sp, uint64_t* count,
                       uint32_t* used_slots) {
  const BailSlot* top = nullptr;
  for (const BailSlot& s : g_bails.slots)
    if (s.used && (!top || s.count > top->count)) top = &s;
  if (site_ra) *site_ra = top ? top->site_ra : 0;
  if (wild_pc) *wild_pc = top ? top->wild_pc : 0;
  if (site_sp) *site_sp = top ? top->site_sp : 0;
  if (guest_sp) *guest_sp = top ? top->guest_sp : 0;
  if (count) *count = top ? top->count : 0;
  if (used_slots) *used_slots = g_bails.used;
}

// Fills the outputs even when it returns 0; they are then zeros, because the struct starts and is
// reset zeroed.
int crash_callret_first(uint32_t* site_ra, uint32_t* wild_pc, uint32_t* frame, uint32_t* in_exc) {
  if (site_ra) *site_ra = g_bails.first_site_ra;
  if (wild_pc) *wild_pc = g_bails.first_wild_pc;
  if (frame) *frame = g_bails.first_frame;
  if (in_exc) *in_exc = g_bails.first_in_exception;
  return g_bails.have_first ? 1 : 0;
}

// Registers 31 and 29 are ra and sp in the MIPS convention. The flag is set before the record is
// built, and later calls return at the first test until the bail state is reset.
void crash_callret_note_sentinel(const PsxCpuContext* ctx, uint32_t a, uint32_t value, uint32_t val) {
  if (g_bails.have_sentinel || !ctx || a == 1 || ctx->gpr[31] != 1) return;
  g_bails.have_sentinel = true;
  const uint32_t rec[6] = {val, value, a, frame_now(), in_exception(), ctx->gpr[29]};
  std::memcpy(g_bails.sentinel, rec, sizeof rec);
}

void crash_callret_reset(void) { g_bails = Bails{}; }

// Reads beyond the 32nd are dropped without using a sequence number, so the earliest reads since
// the last clear are the ones kept. With no data pointer the 16 data bytes stay zero; otherwise at
// least 16 bytes must be readable there.
void trace_card_read_summary_push(int port, uint8_t command, uint32_t sector, uint8_t checksum, uint32_t index,
                                  const uint8_t* data) {
  if (g_card_summary.count >= kTraceCardSummaryMax) return;
  TraceCardReadSummary& r = g_card_summary.records[g_card_summary.count++];
  r = TraceCardReadSummary{};
  r.seq = g_card_summary.seq++;
  r.cycle = cycle_now();
  r.current_func = current_func();
  r.last_store_pc = last_store_pc();
  r.sector = static_cast<uint16_t>(sector);
  r.slot = static_cast<uint8_t>(port);
  r.command = command;
  r.checksum = checksum;
  r.data_index = static_cast<uint8_t>(index);
  if (data) std::memcpy(r.data, data, sizeof r.data);
}

// Hands out the live array, not a copy, so a later push, clear or set_dest shows through the
// pointer.
uint32_t trace_card_read_summary_get(const TraceCardReadSummary** out) {
  if (out) *out = g_card_summary.records;
  return g_card_summary.count;
}

void trace_card_read_summary_clear(void) { g_card_summary = CardSummary{}; }

// Patches the newest record, so it belongs after the push for the read it describes. With no
// records it does nothing.
void trace_card_read_summary_set_dest(uint32_t address) {
  if (g_card_summary.count) g_card_summary.records[g_card_summary.count - 1].dest = address;
}

// Arming again before a match replaces the pending byte and its context; one slot is all there is,
// not a queue.
void trace_card_data_arm(uint8_t byte, uint32_t card_state, uint32_t index, int port) {
  g_card_writes.byte = byte;
  g_card_writes.card_state = static_cast<uint16_t>(card_state);
  g_card_writes.card_index = static_cast<uint8_t>(index);
  g_card_writes.slot = static_cast<uint8_t>(port);
  g_card_writes.armed = true;
}

int trace_card_data_write(uint32_t address, uint32_t value, uint8_t width) {
  CardWrites& c = g_card_writes;
  // Just the low byte is compared, whatever the width: armed with 0x5A, a write of 0x1234565A
  // matches. A mismatch leaves the trace armed for the next write.
  if (!c.armed || (value & 0xFF) != c.byte) return 0;
  c.ring[c.index] = {c.total, cycle_now(), address, last_store_pc(), current_func(), value, c.card_state,
                     c.card_index, width, c.slot};
  c.total++;
  c.index = (c.index + 1) % kTraceCardWritesRing;
  c.armed = false;
  return 1;
}

// Returns how many ring entries are valid. Until the ring fills, the oldest is at 0; from then on
// it is at write_index, the next one to be overwritten.
uint32_t trace_card_data_writes_get(const TraceCardDataWrite** ring, uint64_t* total, uint32_t* write_index) {
  if (ring) *ring = g_card_writes.ring;
  if (total) *total = g_card_writes.total;
  if (write_index) *write_index = g_card_writes.index;
  return g_card_writes.total < kTraceCardWritesRing ? static_cast<uint32_t>(g_card_writes.total)
                                                     : kTraceCardWritesRing;
}

// Drops a pending arm together with the records.
void trace_card_data_writes_clear(void) { g_card_writes = CardWrites{}; }
int trace_card_data_armed(void) { return g_card_writes.armed ? 1 : 0; }

// Zero totals tell a reader there is nothing to fetch.
uint64_t trace_starv_total(void) { return 0; }
int trace_starv_get(uint64_t, void*) { return 0; }
uint64_t trace_dispatch_tail_total(void) { return 0; }
uint32_t trace_dispatch_tail_at(uint32_t) { return 0; }

// Writes a fixed document with an empty frames list, so readers get the same keys and valid JSON.
// The return value is the length actually stored: a text cut short by the buffer reports size - 1,
// since snprintf returns the length it wanted.
int trace_stack_frames_json(char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  const int n = std::snprintf(buf, size,
                              "{\"cur_frame\":%u,\"cur_entries\":%u,\"cur_max_kb\":%u,\"trip\":{\"frame\":%u,\"kb\":%u,"
                              "\"base\":\"0x%llX\",\"dealloc\":\"0x%llX\",\"sp\":\"0x%llX\"},\"frames\":[]}",
                              0xFFFFFFFFu, 0u, 0u, 0u, 0u, 0ull, 0ull, 0ull);
  return n < 0 ? 0 : (static_cast<size_t>(n) < size ? n : static_cast<int>(size - 1));
}

// The hooks below have empty bodies, so their callers link and run with nothing recorded.
void trace_guest_read(uint32_t, uint32_t, int) {}
void trace_guest_write(uint32_t, uint32_t, int) {}
void trace_thread_event(int, const PsxCpuContext*, uint32_t, uint32_t) {}
void trace_restore_event(int, uint32_t, uint32_t) {}
void trace_sio_event(int, uint32_t, uint32_t, uint32_t) {}
void trace_sio_poll_hook(uint32_t) {}
void trace_static_call(uint32_t) {}
void trace_module_noop_hook(void) {}
void trace_dispatch_hook(void) {}
void trace_progress_hook(void) {}
void trace_sched_hook(void) {}
void trace_sched_step_hook(void) {}
void trace_startup_hook(void) {}

}  // extern "C"
