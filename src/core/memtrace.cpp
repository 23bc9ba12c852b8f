// Memory trace and lockstep bookkeeping.
//
// Recording appends one 12-byte operation per guest bus access (kind, size,
// address, value); replaying serves the recorded values to reads and
// compares every access with the recorded one, keeping only the first
// mismatch. The bus calls the read/write hooks through its link table while
// psx_dispatch_trace_state is nonzero; the table entries are installed when
// a recording or replay starts.
//
// The operation buffer (768 KiB) is allocated on the first recording.
#include "core/memtrace.h"
#include "core/core_links.h"
#include "core/guest_memory.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/host_frame.h"
#include "core/bus_links.h"
#include "core/irq.h"

extern "C" {
// Set to 1 together with trace state 2 when a replay begins. A host access lifts only the trace
// state, so this flag stays 1 for the whole replay and keeps further recordings, replays and
// lockstep arming out.
int32_t psx_dispatch_replay_mode = 0;
// 0 idle, 1 recording, 2 replaying. The hooks test this value themselves, so they do nothing if
// called while it is 0.
int32_t psx_dispatch_trace_state = 0;
}

namespace {

// Two bytes, two bytes of padding and two words make 12 bytes; 65536 entries of that size fill the
// 768 KiB buffer.
struct TraceOp {
  uint8_t kind;  // 0 read, 1 write
  uint8_t size;  // 1, 2 or 4
  uint32_t address;
  uint32_t value;
};

// Kept as plain data because the reset clears it with memset; a zeroed finding prints as kind
// "none" with an empty trace.
struct LockstepFinding {
  int32_t found;
  uint32_t kind, frame, entry, pc, addr, expected, actual, reg, trace_pos, steps;
  uint32_t op_count;
  TraceOp ops[48];
};

struct MemTrace {
  std::unique_ptr<TraceOp[]> ops;  // PSX_TRACE_CAPACITY entries, on first use
  uint32_t count;
  // Index of the operation a replay expects next. It moves on only when kind, size and address all
  // match.
  uint32_t pos;
  // overflow and side_effect spoil a recording for replay. exhausted means a replay made more
  // accesses than were recorded. irq is only passed on to the caller of record_end and does not
  // fail the recording.
  bool overflow, side_effect, irq, mismatch, exhausted;
  uint32_t mm_kind, mm_pc, mm_addr, mm_expected, mm_actual;
  // Nesting depth of host accesses. While it is above 0, accesses are left out of a recording, and
  // during a replay they bypass the comparison.
  int32_t host_depth;
  PsxCpuContext* ctx;

  // Block lockstep.
  uint32_t block_first, block_last, block_option;
  uint64_t blocks_checked;
  LockstepFinding block_finding;
  // Per-function lockstep.
  uint32_t func_first, func_last;
  int32_t func_dry;
  // Set between the before-call and after-call hooks of a checked function; a recording cannot
  // begin while it is set.
  bool armed;
  uint32_t armed_entry, armed_frame;
  bool armed_irq;
  PsxLockstepFuncCounters counters;
  uint32_t func_trace_ops, func_replay_ops;
  LockstepFinding func_finding;
};

MemTrace g_trace;

// Indexed by the finding's kind. The two tables number their kinds differently: 4 is "pc" here but
// "write-val" for blocks, and neither follows the PSX_TRACE_MISMATCH codes. A new entry also needs
// the bound in the matching JSON function raised.
constexpr const char* kFuncKinds[] = {"none",       "gpr",        "hi",         "lo",
                                      "pc",         "write-val",  "read-addr",  "write-addr",
                                      "trace-exhausted", "trace-leftover", "path-cap", "unsupported"};
constexpr const char* kBlockKinds[] = {"none",      "reg",        "hi",         "lo",
                                       "write-val", "read-addr",  "write-addr", "trace-exhausted",
                                       "compiled-extra-ops", "path-cap"};

uint32_t trace_read_link(uint32_t address, int width, uint32_t value) {
  return psx_dispatch_trace_read(address, width, value);
}
void trace_write_link(uint32_t address, int width, uint32_t value) {
  psx_dispatch_trace_write(address, width, value);
}

// Setting the entries again is harmless, and nothing here takes them out: after a trace ends the
// hooks stay installed and rely on the trace state being 0.
void install_links() {
  psx_bus_links.trace_read = trace_read_link;
  psx_bus_links.trace_write = trace_write_link;
  psx_bus_links.trace_mark_io = psx_dispatch_trace_mark_io;
}

uint32_t current_pc() {
  PsxCpuContext* c = g_trace.ctx ? g_trace.ctx : psx_bus_links.diag_context;
  return c ? c->pc : 0;
}

// Keeps the first mismatch because later ones often just follow from it. The pc is sampled at this
// moment, so it belongs to the access that diverged. The replay itself is not stopped.
void note_mismatch(uint32_t kind, uint32_t addr, uint32_t expected, uint32_t actual) {
  if (g_trace.mismatch) return;
  g_trace.mismatch = true;
  g_trace.mm_kind = kind;
  g_trace.mm_pc = current_pc();
  g_trace.mm_addr = addr;
  g_trace.mm_expected = expected;
  g_trace.mm_actual = actual;
}

void append(uint8_t kind, int32_t size, uint32_t address, uint32_t value) {
  // A full buffer drops the operation but lets the guest run on; the flag then makes record_end
  // return 0 and replay_begin refuse.
  if (g_trace.count >= PSX_TRACE_CAPACITY) {
    g_trace.overflow = true;
    return;
  }
  g_trace.ops[g_trace.count++] = TraceOp{kind, static_cast<uint8_t>(size), address, value};
}

// A host access during a replay reaches real memory: the trace mode is
// lifted around the raw access.
uint32_t host_read(uint32_t address, int32_t size) {
  // With the mode still on, the bus would call the trace hook again, which would come back here
  // because host_depth is above 0, and the recursion would not end. The old state is put back
  // afterwards so that the replay continues.
  const int32_t saved = psx_dispatch_trace_state;
  psx_dispatch_trace_state = 0;
  uint32_t v = size == 4 ? psx_core_links.bus.read32(address) : size == 2 ? psx_core_links.bus.read16(address) : psx_core_links.bus.read8(address);
  psx_dispatch_trace_state = saved;
  return v;
}
void host_write(uint32_t address, int32_t size, uint32_t value) {
  const int32_t saved = psx_dispatch_trace_state;
  psx_dispatch_trace_state = 0;
  if (size == 4)
    psx_core_links.bus.host_write32(address, value);
  else if (size == 2)
    psx_core_links.bus.host_write16(address, value);
  else
    psx_core_links.bus.host_write8(address, value);
  psx_dispatch_trace_state = saved;
}

// Bounded appender for the JSON replies.
struct Out {
  char* buf;
  size_t size;
  // Characters written so far, without the terminating zero.
  size_t len = 0;
  void put(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    // Once the buffer is full, later pieces are dropped whole. A null buffer or a zero size leaves
    // len at 0.
    if (!buf || size == 0 || len + 1 >= size) return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf + len, size - len, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the length it wanted, not what fitted. With size 16 and len 10, a piece of
    // 8 characters does not fit in the 6 bytes left, so len becomes 15 and every later put returns
    // at once.
    len = (static_cast<size_t>(n) >= size - len) ? size - 1 : len + static_cast<size_t>(n);
  }
  size_t left() const { return size > len ? size - len : 0; }
};

// Prints each operation as direction, size, address and value: a 4-byte write of 42 to 0x80010000
// becomes "W4:80010000=0000002A". The limit of 48 is the length of the ops array and guards
// against a larger op_count.
void put_trace_array(Out& o, const LockstepFinding& f) {
  o.put("\"trace\":[");
  for (uint32_t i = 0; i < f.op_count && i < 48; ++i) {
    const TraceOp& op = f.ops[i];
    o.put("%s\"%c%d:%08X=%08X\"", i ? "," : "", op.kind ? 'W' : 'R', op.size, op.address, op.value);
  }
  o.put("]");
}

}  // namespace

extern "C" {

// Returns everything to the start-up state except the operation buffer, which stays allocated for
// the next recording, and the bus links, which stay installed.
void psx_dispatch_trace_reset(void) {
  psx_dispatch_trace_state = 0;
  psx_dispatch_replay_mode = 0;
  MemTrace& t = g_trace;
  t.count = t.pos = 0;
  t.overflow = t.side_effect = t.irq = t.mismatch = t.exhausted = false;
  t.mm_kind = t.mm_pc = t.mm_addr = t.mm_expected = t.mm_actual = 0;
  t.host_depth = 0;
  t.ctx = nullptr;
  t.block_first = t.block_last = t.block_option = 0;
  t.blocks_checked = 0;
  std::memset(&t.block_finding, 0, sizeof t.block_finding);
  t.func_first = t.func_last = 0;
  t.func_dry = 0;
  t.armed = false;
  t.armed_entry = t.armed_frame = 0;
  t.armed_irq = false;
  t.counters = PsxLockstepFuncCounters{};
  t.func_trace_ops = t.func_replay_ops = 0;
  std::memset(&t.func_finding, 0, sizeof t.func_finding);
}

// Refuses, without changing anything, while a trace is running or a function check is armed.
// host_depth is not cleared, so a host access already in progress stays out of the new recording.
int32_t psx_dispatch_trace_record_begin(void) {
  if (psx_dispatch_trace_state != 0 || psx_dispatch_replay_mode || g_trace.armed) return 0;
  // Allocated once and then reused. The entries are left uninitialised; only those below count
  // hold data.
  if (!g_trace.ops) g_trace.ops.reset(new TraceOp[PSX_TRACE_CAPACITY]);
  g_trace.count = g_trace.pos = 0;
  g_trace.overflow = g_trace.side_effect = g_trace.irq = g_trace.mismatch = g_trace.exhausted = false;
  g_trace.mm_kind = g_trace.mm_pc = g_trace.mm_addr = g_trace.mm_expected = g_trace.mm_actual = 0;
  // The links go in before the state becomes nonzero, since from then on the bus calls through
  // them.
  install_links();
  psx_dispatch_trace_state = 1;
  return 1;
}

// Returns 1 only if the recording can be replayed. The outputs are also filled in for a spoiled
// recording, but are left untouched when none was running.
int32_t psx_dispatch_trace_record_end(uint32_t* ops_out, int32_t* irq_out) {
  if (psx_dispatch_trace_state != 1) return 0;
  psx_dispatch_trace_state = 0;
  if (ops_out) *ops_out = g_trace.count;
  if (irq_out) *irq_out = g_trace.irq ? 1 : 0;
  return (!g_trace.overflow && !g_trace.side_effect) ? 1 : 0;
}

// Marks the recording as having touched something a replay cannot reproduce; from then on
// record_end returns 0 and replay_begin refuses. It has no effect while replaying.
void psx_dispatch_trace_mark_io(void) {
  if (psx_dispatch_trace_state == 1) g_trace.side_effect = true;
}

// Only the position and the mismatch data are cleared, while the operations and count stay, so one
// recording can be replayed several times.
int32_t psx_dispatch_trace_replay_begin(void) {
  if (psx_dispatch_trace_state != 0 || psx_dispatch_replay_mode) return 0;
  if (g_trace.overflow || g_trace.side_effect || !g_trace.ops) return 0;
  g_trace.pos = 0;
  g_trace.mismatch = g_trace.exhausted = false;
  g_trace.mm_kind = g_trace.mm_pc = g_trace.mm_addr = g_trace.mm_expected = g_trace.mm_actual = 0;
  install_links();
  psx_dispatch_trace_state = 2;
  psx_dispatch_replay_mode = 1;
  return 1;
}

// Returns 1 only if the replay consumed exactly the recorded operations without a mismatch. If 5
// were recorded and the replay made 4 matching accesses, pos is 4 and the result is 0 with kind 0;
// a result of 0 with kind 0 therefore means leftover operations or an exhausted trace.
int32_t psx_dispatch_trace_replay_end(uint32_t* replayed_out, uint32_t* kind_out, uint32_t* pc_out,
                                      uint32_t* addr_out, uint32_t* expected_out, uint32_t* actual_out) {
  if (psx_dispatch_trace_state != 2) return 0;
  psx_dispatch_trace_state = 0;
  psx_dispatch_replay_mode = 0;
  if (replayed_out) *replayed_out = g_trace.pos;
  if (kind_out) *kind_out = g_trace.mismatch ? g_trace.mm_kind : 0;
  if (pc_out) *pc_out = g_trace.mm_pc;
  if (addr_out) *addr_out = g_trace.mm_addr;
  if (expected_out) *expected_out = g_trace.mm_expected;
  if (actual_out) *actual_out = g_trace.mm_actual;
  return (g_trace.pos == g_trace.count && !g_trace.exhausted && !g_trace.mismatch) ? 1 : 0;
}

// Ends a recording or replay without a verdict. The operations, position and mismatch data stay as
// they are until the next begin or reset.
void psx_dispatch_trace_abort(void) {
  psx_dispatch_trace_state = 0;
  psx_dispatch_replay_mode = 0;
  g_trace.irq = false;
}

// Recording passes the value through unchanged; replaying ignores it and returns the recorded one,
// so the replayed code sees the memory contents of the recorded run.
uint32_t psx_dispatch_trace_read(uint32_t address, int32_t size, uint32_t value) {
  MemTrace& t = g_trace;
  if (psx_dispatch_trace_state == 1) {
    if (t.host_depth == 0) append(0, size, address, value);
    return value;
  }
  if (psx_dispatch_trace_state != 2) return value;
  if (t.host_depth > 0) return host_read(address, size);
  // More reads than were recorded: the replay gets 0 and goes on, and the flag makes replay_end
  // fail.
  if (t.pos >= t.count) {
    t.exhausted = true;
    return 0;
  }
  const TraceOp& op = t.ops[t.pos];
  if (op.kind == 0 && op.size == size && op.address == address) {
    ++t.pos;
    return op.value;
  }
  // The position stays put, so the next access is compared with this same operation. "Expected"
  // holds the replay's address and "actual" the recorded one. A difference in kind or size alone
  // is reported here too: a 2-byte read where a 4-byte read of the same address was recorded gives
  // kind 1 with both addresses equal.
  note_mismatch(PSX_TRACE_MISMATCH_READ_ADDR, address, address, op.address);
  return 0;
}

// During a replay a guest write is only compared, not stored by this hook; writes inside a host
// access do go to memory.
void psx_dispatch_trace_write(uint32_t address, int32_t size, uint32_t value) {
  MemTrace& t = g_trace;
  if (psx_dispatch_trace_state == 1) {
    if (t.host_depth == 0) append(1, size, address, value);
    return;
  }
  if (psx_dispatch_trace_state != 2) return;
  if (t.host_depth > 0) {
    host_write(address, size, value);
    return;
  }
  if (t.pos >= t.count) {
    t.exhausted = true;
    return;
  }
  const TraceOp& op = t.ops[t.pos];
  if (op.kind == 1 && op.size == size && op.address == address) {
    // The position advances even if the value differs: the access itself matched, so the following
    // operations still line up.
    ++t.pos;
    if (op.value != value) note_mismatch(PSX_TRACE_MISMATCH_WRITE_VALUE, address, value, op.value);
    return;
  }
  note_mismatch(PSX_TRACE_MISMATCH_WRITE_ADDR, address, address, op.address);
}

// Serves two separate users: the armed function check and a running recording.
void psx_dispatch_trace_irq_note(void) {
  if (g_trace.armed) g_trace.armed_irq = true;
  if (psx_dispatch_trace_state == 1) g_trace.irq = true;
}

void psx_dispatch_trace_attach_context(PsxCpuContext* ctx) { g_trace.ctx = ctx; }

void psx_dispatch_host_access_begin(void) { ++g_trace.host_depth; }
void psx_dispatch_host_access_end(void) {
  // Stops at 0, so an end whose begin was wiped out by a reset does not drive the depth negative.
  if (g_trace.host_depth > 0) --g_trace.host_depth;
}
int32_t psx_dispatch_host_access_depth(void) { return g_trace.host_depth; }

void psx_dispatch_lockstep_set_frames(uint32_t first, uint32_t last) {
  g_trace.block_first = first;
  g_trace.block_last = last;
}
void psx_dispatch_lockstep_set_option(uint32_t word) { g_trace.block_option = word; }
// A last frame of 0, the state after a reset, switches function checks off altogether.
void psx_dispatch_lockstep_func_set_frames(uint32_t first, uint32_t last) {
  g_trace.func_first = first;
  g_trace.func_last = last;
}
void psx_dispatch_lockstep_func_set_dry(int32_t flag) { g_trace.func_dry = flag ? 1 : 0; }

// Arms the check for one call if nothing else uses the trace, no exception handler is running and
// the frame lies inside the window, both ends included. Each of these refusals has its counter;
// checks switched off, an earlier finding and a target outside the range below leave without
// counting.
void psx_dispatch_lockstep_func_before_call(uint32_t target) {
  MemTrace& t = g_trace;
  if (t.func_last == 0 || t.func_finding.found) return;
  if (psx_dispatch_replay_mode || psx_dispatch_trace_state != 0 || t.armed) {
    ++t.counters.skipped_conflict;
    return;
  }
  if (psx_exc_in_handler()) {
    ++t.counters.skipped_irq;
    return;
  }
  const uint32_t frame = static_cast<uint32_t>(host_frame_number);
  if (frame < t.func_first || frame > t.func_last) {
    ++t.counters.skipped_disabled;
    return;
  }
  // Dropping the segment bits makes 0x8001A954 the physical address 0x1A954. Targets in the first
  // 64 KiB or beyond RAM are not armed.
  const uint32_t phys = target & 0x1FFFFFFFu;
  if (phys < 0x10000u || phys >= psx_mem_ram_size()) return;
  t.armed = true;
  t.armed_entry = target;
  t.armed_frame = frame;
  t.armed_irq = false;
}

// Disarms first, whatever the target. If A is armed and calls B, B's before-call counts a
// conflict, B's after-call clears A's arming and counts another, and A's own after-call then finds
// nothing armed.
void psx_dispatch_lockstep_func_after_call(uint32_t target) {
  MemTrace& t = g_trace;
  if (!t.armed) return;
  t.armed = false;
  if (target != t.armed_entry) {
    ++t.counters.skipped_conflict;
    return;
  }
  // The comparison needs the context captured before the call; the capture
  // step is not wired, so every armed call ends here.
  ++t.counters.skipped_unhandled;
}

void psx_dispatch_lockstep_func_counters(PsxLockstepFuncCounters* out) {
  if (out) *out = g_trace.counters;
}

// Returns the length written without the terminator. Text that does not fit is cut at size - 1, so
// a result of size - 1 can mean incomplete JSON.
int32_t psx_dispatch_lockstep_json(char* buffer, size_t size) {
  const MemTrace& t = g_trace;
  const LockstepFinding& f = t.block_finding;
  Out o{buffer, size};
  // The 64-bit counts are cast because %llu needs unsigned long long, which uint64_t is not on
  // every platform.
  o.put("{\"found\":%d,\"kind\":\"%s\",\"frame\":%u,\"block\":\"0x%08X\",\"pc\":\"0x%08X\",\"addr\":\"0x%08X\","
        "\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\",\"reg\":0,\"blocks_checked\":%llu,"
        "\"window\":[%u,%u],\"div_idx\":%u,",
        f.found, kBlockKinds[f.kind < 10 ? f.kind : 0], f.frame, f.entry, f.pc, f.addr, f.expected, f.actual,
        static_cast<unsigned long long>(t.blocks_checked), t.block_first, t.block_last, f.trace_pos);
  put_trace_array(o, f);
  o.put("}");
  return static_cast<int32_t>(o.len);
}

// Follows the same length and cut-off rules as the block report, and adds the skip counters, so a
// reply with nothing found still shows why calls went unchecked.
int32_t psx_dispatch_lockstep_func_json(char* buffer, size_t size) {
  const MemTrace& t = g_trace;
  const LockstepFinding& f = t.func_finding;
  const PsxLockstepFuncCounters& c = t.counters;
  Out o{buffer, size};
  o.put("{\"found\":%d,\"kind\":\"%s\",\"frame\":%u,\"entry\":\"0x%08X\",\"pc\":\"0x%08X\",\"addr\":\"0x%08X\","
        "\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\",\"reg\":%u,\"segments_checked\":%llu,"
        "\"skipped_irq\":%llu,\"skipped_overflow\":%llu,\"skipped_unhandled\":%llu,\"skipped_conflict\":%llu,"
        "\"skipped_disabled\":%llu,\"window\":[%u,%u],\"trace_ops\":%u,\"replay_ops\":%u,\"steps\":%u,"
        "\"div_idx\":%u,",
        f.found, kFuncKinds[f.kind < 12 ? f.kind : 0], f.frame, f.entry, f.pc, f.addr, f.expected, f.actual, f.reg,
        static_cast<unsigned long long>(c.checked), static_cast<unsigned long long>(c.skipped_irq),
        static_cast<unsigned long long>(c.skipped_overflow), static_cast<unsigned long long>(c.skipped_unhandled),
        static_cast<unsigned long long>(c.skipped_conflict), static_cast<unsigned long long>(c.skipped_disabled),
        t.func_first, t.func_last, t.func_trace_ops, t.func_replay_ops, f.steps, f.trace_pos);
  put_trace_array(o, f);
  o.put("}");
  return static_cast<int32_t>(o.len);
}

}  // extern "C"
