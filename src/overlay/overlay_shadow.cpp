/*
 * Checks native overlay code against the interpreter by running a candidate twice from the same
 * entry state. overlay_diff::compare first lets the interpreter run on the live machine with
 * memory accesses recorded, then runs the native code on a scratch context with that trace
 * replayed, and compares the two end states. The live machine keeps the interpreted result
 * whatever the verdict. The comparison in progress lives in g_sh, which compare clears when it
 * finishes and overlay_shadow_escape clears when an unwind cuts it short. The remaining functions
 * write counters, divergence records and candidate tables as JSON, and keep a ring of register
 * fingerprints that can be dumped to a file.
 */
#include "overlay/overlay_shadow.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "overlay/overlay_api.h"
#include "overlay/overlay_api_links.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_shards.h"
#include "util/crc32.h"
#include "platform/regular_file.h"

namespace {
// One logged divergence, filled in step 11 of compare and printed by overlay_shadow_dump_json.
struct Record {
  uint64_t seq;
  uint32_t addr;
  // kind 1 to 15 is the first differing field in the order of compare_states. 16 means that the
  // native half did not run or its replay disagreed with the trace, and 18 that the states matched
  // but an interrupt had cut the native half short. index is -1 unless the field is an array.
  int32_t kind, index;
  uint64_t cycle_native, cycle_interp;
  uint32_t trace_ops, replay_ops;
  // The trace_* fields describe the access at which the replay disagreed. A non-zero trace_kind
  // implies kind 16.
  int32_t trace_kind;
  uint32_t trace_pc, trace_addr, trace_expected, trace_actual;
  int32_t reg;
  // Low 32 bits of the two differing values for kinds 1 to 15, not just for registers; both are 0
  // for kinds 16 and 18.
  uint32_t reg_native, reg_interp;
  // Flags, not values: 1 when HI (kind 3) or LO (kind 4) was the difference.
  int32_t hi, lo;
};

// End registers of both halves at the first divergence since the last reset. If the native half
// could not run, native holds the entry registers, because the scratch context starts as a copy of
// them.
struct Capture {
  int captured;
  uint32_t addr;
  uint32_t native[34], interp[34];  // r0..r31, HI, LO
};

// Values restored when a comparison ends early.
struct Saved {
  int32_t native_exec, suppress, mode, bail;
  uint32_t current_func, rate_counter;
  uint64_t suppressed;
};

// State of the single comparison that can be open at a time, plus the counters and records kept
// between comparisons. comparing is set for the whole comparison, running just while native code
// executes on the scratch context; the interrupt and escape functions tell the two halves apart by
// it.
struct Shadow {
  uint8_t in_shadow;
  int32_t running = -1;    // candidate whose native half executes
  int32_t comparing = -1;  // candidate under comparison
  uint8_t escape_request;
  // Exception frame count at the start of the comparison; overlay_shadow_on_unwind uses it to
  // decide whether an unwind discards the comparison.
  uint64_t frame_count;
  Saved saved;
  uint64_t calls, divergences, skipped_device, interior_gated;
  uint32_t escapes, escapes_native;
  Capture first;
  Record records[512];
  int record_count;
};
Shadow g_sh;

// One call in the fingerprint ring: registers before and after, in the order r0..r31, HI, LO, with
// a CRC of each set.
struct FpRecord {
  uint64_t seq, cycle;
  uint32_t addr, in_crc, out_crc;
  int32_t native;
  uint32_t in_regs[34], out_regs[34];
};
FpRecord* g_fp;  // 65536 records, allocated on first use
// Records made since the last reset, not the number held: the low 16 bits of a record's number
// pick its slot, so record 65536 overwrites record 0.
uint64_t g_fp_total;

const char* const kRegNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                   "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                   "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

// Starts at r1, as r0 is hard-wired to zero on this CPU, and covers 33 words: r1..r31, HI and LO.
uint32_t regs_crc(const uint32_t regs[34]) {
  return ~crc32_update(0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(regs + 1), 33 * 4);
}

// Falls back to a private word when the core supplies none, so callers can read and write through
// the result without a null check. current_func_word does the same.
int32_t* bail_word() {
  static int32_t own = 0;
  return overlay_core.dispatch_bail ? overlay_core.dispatch_bail : &own;
}
uint32_t* current_func_word() {
  static uint32_t own = 0;
  return overlay_core.current_func ? overlay_core.current_func : &own;
}

void save_all(Saved& s) {
  overlay_tier::State& t = overlay_tier::state();
  s.native_exec = t.native_exec;
  s.suppress = t.irq_suppress;
  s.mode = *overlay_tier::dispatch_mode();
  s.bail = *bail_word();
  s.current_func = *current_func_word();
  s.rate_counter = t.irq_rate_counter;
  s.suppressed = t.irq_suppressed;
}

// The first difference between the native and the interpreted end state.
struct Diff {
  int kind = 0, index = -1, reg = -1, hi = 0, lo = 0;
  uint32_t native = 0, interp = 0;
};

// Returns at the first difference, so the order of the checks decides which kind is reported; kind
// 0 means equal. For example, with equal pc and a differing gpr[4] the result is kind 2 with index
// and reg 4, and later fields are not looked at.
Diff compare_states(const PsxCpuContext& n, const PsxCpuContext& i, uint64_t n_cycles, uint64_t i_cycles) {
  Diff d;
  auto word_arrays = [&](int kind, const uint32_t* a, const uint32_t* b, int count) {
    for (int k = 0; k < count; ++k)
      if (a[k] != b[k]) {
        d.kind = kind;
        d.index = k;
        d.native = a[k];
        d.interp = b[k];
        return true;
      }
    return false;
  };
  // Compares in 64 bits but stores the low 32. Cycle counts 0x100000005 and 5 therefore differ
  // although both are stored as 5; the record keeps the full counts separately.
  auto value = [&](int kind, uint64_t a, uint64_t b) {
    if (a == b) return false;
    d.kind = kind;
    d.native = static_cast<uint32_t>(a);
    d.interp = static_cast<uint32_t>(b);
    return true;
  };
  if (value(1, n.pc, i.pc)) return d;
  if (word_arrays(2, n.gpr, i.gpr, 32)) {
    d.reg = d.index;
    return d;
  }
  if (value(3, n.hi, i.hi)) {
    d.hi = 1;
    return d;
  }
  if (value(4, n.lo, i.lo)) {
    d.lo = 1;
    return d;
  }
  if (word_arrays(5, n.cop0, i.cop0, 32)) return d;
  if (word_arrays(6, n.gte_data, i.gte_data, 32)) return d;
  if (word_arrays(7, n.gte_ctrl, i.gte_ctrl, 32)) return d;
  if (value(8, n.hilo_ready_cycle, i.hilo_ready_cycle)) return d;
  if (value(9, n.gte_ready_cycle, i.gte_ready_cycle)) return d;
  for (int k = 0; k < 33; ++k)
    if (n.load_overlap[k] != i.load_overlap[k]) {
      d.kind = 10;
      d.index = k;
      d.native = n.load_overlap[k];
      d.interp = i.load_overlap[k];
      return d;
    }
  if (value(11, n.overlap_index, i.overlap_index)) return d;
  if (value(12, n.last_load_reg, i.last_load_reg)) return d;
  if (value(13, n.pending_load_reg, i.pending_load_reg)) return d;
  if (value(14, n.pending_load_overlap, i.pending_load_overlap)) return d;
  if (value(15, n_cycles, i_cycles)) return d;
  return d;
}

void capture_regs(uint32_t out[34], const PsxCpuContext& c) {
  std::memcpy(out, c.gpr, 32 * 4);
  out[32] = c.hi;
  out[33] = c.lo;
}

// Bounded appends into a caller's buffer.
struct Out {
  // add keeps pos at or below len - 1, so the text stays terminated after a cut. With len 10 and
  // pos 6 there is room for 4 bytes: a 7-character piece stores 3 characters and the terminator,
  // and pos becomes 9. Later pieces then add nothing. A null buffer or zero length writes nothing
  // and done returns 0.
  char* buf;
  size_t len, pos = 0;
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (!buf || len == 0) return;
    va_list ap;
    va_start(ap, fmt);
    const size_t room = pos < len ? len - pos : 0;
    const int n = room ? std::vsnprintf(buf + pos, room, fmt, ap) : 0;
    va_end(ap);
    if (n > 0) pos += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : (room ? room - 1 : 0);
  }
  bool room_for(size_t limit) const { return pos + limit < len; }
  int done() const { return static_cast<int>(pos); }
};

// Computes the CRC of what the candidate's ranges hold in memory now. The result is false when the
// ranges were not inside memory, and then the CRC must not be taken as a match.
bool candidate_live(const OverlayCandidate& c, uint32_t* live) {
  bool inside = false;
  *live = overlay_shards::ranges_crc(c.starts, c.lengths, c.count, &inside);
  return inside;
}
}  // namespace

namespace overlay_diff {
// Rebuilding in place zeroes the counters and puts running and comparing back to -1. The
// fingerprint ring stays allocated; with g_fp_total at 0 its old rows are no longer reached by
// overlay_fp_dump.
void reset() {
  g_sh.~Shadow();
  new (&g_sh) Shadow();
  g_fp_total = 0;
}

int32_t comparing_candidate() { return g_sh.in_shadow ? g_sh.comparing : -1; }
uint64_t& interior_gated() { return g_sh.interior_gated; }

// index must be a valid position in reg.cands. Returns 1 once the call has been carried out here,
// with ctx holding the interpreted end state, or the result of fall_back when the comparison is
// refused.
int32_t compare(PsxCpuContext* ctx, int32_t index, uint32_t address) {
  const OverlayCoreServices& L = overlay_core;
  overlay_tier::State& t = overlay_tier::state();
  auto& reg = overlay_shards::reg();
  // 1. Not inside a guest interrupt or exception handler.
  if (L.exc_in_handler && L.exc_in_handler()) {
    ++g_sh.interior_gated;
    return overlay_dispatch::fall_back(address);
  }
  // 2. Enter.
  g_sh.in_shadow = 1;
  g_sh.comparing = index;
  g_sh.frame_count = L.exc_frame_count ? L.exc_frame_count() : 0;
  // Must come before the next two writes, or leaving would restore the comparison's own 0 and 1
  // instead of the caller's settings.
  save_all(g_sh.saved);
  t.native_exec = 0;
  t.irq_suppress = 1;
  g_sh.escape_request = 0;
  // 3. Entry state.
  const PsxCpuContext entry = *ctx;
  // Read before either half runs, since the code under test may overwrite RA. Both halves use it
  // as the address at which the call is over.
  const uint32_t ret = ctx->gpr[PSX_REG_RA];
  const uint64_t start = L.sched_now ? L.sched_now() : 0;
  const uint64_t wq_entry = psx_cpu_wq_ready;  // the write queue, put back for the native half
  const uint64_t wq_dev_entry = psx_cpu_wq_dev_ready;
  // 4. Interpreted half on the live machine, recording memory accesses.
  const bool recording = L.icache_shadow_save && L.icache_shadow_save() && L.trace_record_begin &&
                         L.trace_record_begin();
  // Runs even when recording could not start, because the guest needs the effect of this call in
  // any case; the run then ends at step 5 without a comparison.
  if (L.dispatch) L.dispatch(ctx, address, ret);
  uint32_t trace_ops = 0;
  int32_t trace_irq = 0;
  const bool recorded = recording && L.trace_record_end(&trace_ops, &trace_irq);
  ++g_sh.calls;
  const PsxCpuContext interp = *ctx;
  const uint64_t interp_end = L.sched_now ? L.sched_now() : 0;
  const uint64_t wq_interp = psx_cpu_wq_ready;
  const uint64_t wq_dev_interp = psx_cpu_wq_dev_ready;
  // 5. A run that touched a device stands as it is.
  if (!recorded) {
    // Also counts runs whose recording did not start. The candidate's pass count is left alone, as
    // nothing was compared.
    ++g_sh.skipped_device;
    if (L.icache_shadow_reset) L.icache_shadow_reset();
    t.native_exec = g_sh.saved.native_exec;
    t.irq_suppress = g_sh.saved.suppress;
    g_sh.in_shadow = 0;
    g_sh.comparing = -1;
    return 1;
  }
  // 6. Native half on a scratch context with the trace replayed.
  PsxCpuContext scratch = entry;
  bool native_ran = false, escaped = false;
  uint64_t native_end = start;
  // Taken after the interpreted half, unlike g_sh.saved. Step 7 restores from it, so changes the
  // interpreted run made to the current function, the bail word and the interrupt counters
  // survive, and those of the native run are dropped.
  Saved inner;
  save_all(inner);
  const bool replaying = L.trace_replay_begin && L.trace_replay_begin();
  bool entered = false, overridden = false;
  // Each shadow opens only if the one before it did: trace replay, instruction cache, cycle
  // counter, then GTE. A refusal at any stage leaves native_ran false, which step 8 turns into
  // kind 16.
  if (replaying) entered = L.icache_shadow_enter && L.icache_shadow_enter();
  // The native half counts from the same start cycle as the interpreted one, which makes the two
  // durations comparable.
  if (entered) overridden = L.cycle_override_begin && L.cycle_override_begin(start);
  if (overridden) psx_cpu_wq_ready = wq_entry, psx_cpu_wq_dev_ready = wq_dev_entry;
  if (overridden) {
    save_all(inner);
    if (L.gte_begin_shadow && L.gte_begin_shadow()) {
      // From here until it returns to -1, overlay_shadow_interrupt can stop the run and an escape
      // is charged to this candidate.
      g_sh.running = index;
      overlay_dispatch::call_with_flush(&scratch, index);
      int32_t* mode = overlay_tier::dispatch_mode();
      // Native code may come back with pc naming code that still has to run before ret, so that
      // code is run on the scratch context too. pc is cleared first: a run that leaves it at 0
      // ends the loop. Reaching ret, a set bail word or 8192 rounds also end it, so a native half
      // that keeps handing back new addresses cannot hold the machine here.
      for (int n = 0; n < 8192 && scratch.pc != 0 && scratch.pc != ret && !*bail_word(); ++n) {
        const uint32_t pc = scratch.pc;
        scratch.pc = 0;
        const int32_t saved_mode = *mode;
        *mode = 3;
        if (L.bios_run_until) L.bios_run_until(&scratch, pc, ret);
        *mode = saved_mode;
      }
      g_sh.running = -1;
      escaped = g_sh.escape_request != 0;
      if (L.gte_end_shadow) L.gte_end_shadow();
      native_ran = true;
    }
    const uint64_t n = L.cycle_override_end ? L.cycle_override_end() : start;
    // Without a native run the duration comes out as 0 in the record.
    native_end = native_ran ? n : start;
    psx_cpu_wq_ready = wq_interp;  // the live machine goes on from the interpreted half
    psx_cpu_wq_dev_ready = wq_dev_interp;
  }
  // 7. Leave the shadows; the replay's verdict.
  if (L.icache_shadow_leave && entered) L.icache_shadow_leave();
  uint32_t replayed = 0, mm_kind = 0, mm_pc = 0, mm_addr = 0, mm_expected = 0, mm_actual = 0;
  bool replay_ok = false;
  if (replaying)
    replay_ok = L.trace_replay_end(&replayed, &mm_kind, &mm_pc, &mm_addr, &mm_expected, &mm_actual) != 0;
  if (L.icache_shadow_reset) L.icache_shadow_reset();
  *current_func_word() = inner.current_func;
  t.irq_rate_counter = inner.rate_counter;
  t.irq_suppressed = inner.suppressed;
  *bail_word() = inner.bail;
  // 8. Compare.
  Diff d;
  // The end states are compared only after a complete, matching replay. The count check catches a
  // native half that stops short: 9 replayed accesses against 10 recorded give kind 16 even if no
  // single access mismatched.
  if (!native_ran || !replay_ok || mm_kind != 0 || replayed != trace_ops) {
    d.kind = 16;
  } else {
    d = compare_states(scratch, interp, native_end - start, interp_end - start);
    // An interrupted native half counts as a divergence even when its end state happens to match.
    if (d.kind == 0 && escaped) d.kind = 18;
  }
  // Passes build up over separate calls to a ceiling of 32, and one divergence discards them: 31
  // passes followed by a failure leave 0.
  OverlayCandidate& k = reg.cands[index];
  if (d.kind == 0) {
    // 9. A pass.
    if (k.diff_passes < 32) ++k.diff_passes;
  } else {
    // 10. A divergence disables the candidate for the run.
    k.diff_passes = 0;
    k.device_touch = 1;
    ++g_sh.divergences;
    if (escaped && k.state != 2) {
      // Just a candidate in state 0 is taken off the registered count, and the outer test for
      // state 2 keeps it from being taken off twice.
      if (k.state == 0 && reg.registered > 0) --reg.registered;
      k.state = 2;
      overlay_last_msg_set("blacklist shadow scheduler divergence 0x%08X", k.entry);
    }
    // 11. The first divergence and the records.
    if (!g_sh.first.captured) {
      g_sh.first.captured = 1;
      g_sh.first.addr = k.entry;
      capture_regs(g_sh.first.native, scratch);
      capture_regs(g_sh.first.interp, interp);
    }
    // At most 16 records per entry address, so one address that keeps diverging cannot fill the
    // table. The 17th divergence at an entry still raises the divergences counter but leaves no
    // record.
    int same_entry = 0;
    for (int r = 0; r < g_sh.record_count; ++r) same_entry += g_sh.records[r].addr == k.entry;
    if (g_sh.record_count < 512 && same_entry < 16) {
      Record& r = g_sh.records[g_sh.record_count++];
      r = Record{};
      // Number of the comparison, counted from 1, as calls was already raised in step 4.
      r.seq = g_sh.calls;
      r.addr = k.entry;
      r.kind = d.kind;
      r.index = (d.kind == 2 || d.kind == 5 || d.kind == 6 || d.kind == 7 || d.kind == 10) ? d.index : -1;
      r.cycle_native = native_end - start;
      r.cycle_interp = interp_end - start;
      r.trace_ops = trace_ops;
      r.replay_ops = replayed;
      r.trace_kind = static_cast<int32_t>(mm_kind);
      r.trace_pc = mm_pc;
      r.trace_addr = mm_addr;
      r.trace_expected = mm_expected;
      r.trace_actual = mm_actual;
      r.reg = d.kind == 2 ? d.reg : -1;
      const bool zero = d.kind == 16 || d.kind == 18;
      r.reg_native = zero ? 0 : d.native;
      r.reg_interp = zero ? 0 : d.interp;
      r.hi = d.hi;
      r.lo = d.lo;
    }
  }
  // 12. Leave.
  t.native_exec = g_sh.saved.native_exec;
  // The other saved values are not put back here: step 7 has already set them to what the
  // interpreted half left, and g_sh.saved holds the older values from before it.
  t.irq_suppress = g_sh.saved.suppress;
  g_sh.in_shadow = 0;
  g_sh.comparing = -1;
  return 1;
}
}  // namespace overlay_diff

extern "C" {
int overlay_shadow_set_diff(int on) {
  overlay_tier::state().diff_mode = on ? 1 : 0;
  return overlay_tier::state().diff_mode;
}
int overlay_shadow_active(void) { return g_sh.in_shadow; }
bool overlay_in_shadow_run(void) { return g_sh.in_shadow != 0; }

// Acts while the native half is running. It raises the bail word, which ends the loop in step 6,
// and leaves the request for compare to find. During the interpreted half running is -1, so it
// returns 0 and changes nothing.
int32_t overlay_shadow_interrupt(void) {
  if (!g_sh.in_shadow || g_sh.running < 0) return 0;
  g_sh.escape_request = 1;
  *bail_word() = 1;
  return 1;
}

// Ends a comparison that will not reach step 12 of compare. Everything in g_sh.saved goes back,
// including the dispatch mode, which the loop in step 6 may have left at 3.
void overlay_shadow_escape(void) {
  const OverlayCoreServices& L = overlay_core;
  overlay_tier::State& t = overlay_tier::state();
  // Read before running is cleared. If the native half was executing, the candidate loses its
  // passes and gets the same device_touch mark as after a divergence; an escape from the
  // interpreted half is not held against it.
  const bool native = g_sh.running >= 0;
  if (native) {
    OverlayCandidate& k = overlay_shards::reg().cands[g_sh.running];
    k.diff_passes = 0;
    k.device_touch = 1;
  }
  // compare's local flags for which shadows are open are not available here, so the end calls are
  // made without knowing how far it got.
  if (L.gte_end_shadow) L.gte_end_shadow();
  if (L.cycle_override_end) L.cycle_override_end();
  if (L.icache_shadow_reset) L.icache_shadow_reset();
  if (L.trace_abort) L.trace_abort();
  ++g_sh.escapes;
  if (native) {
    ++g_sh.escapes_native;
    if (L.pgxp_geom_resume) L.pgxp_geom_resume();
  }
  g_sh.in_shadow = 0;
  g_sh.running = -1;
  g_sh.comparing = -1;
  t.native_exec = g_sh.saved.native_exec;
  t.irq_suppress = g_sh.saved.suppress;
  *overlay_tier::dispatch_mode() = g_sh.saved.mode;
  *bail_word() = g_sh.saved.bail;
  *current_func_word() = g_sh.saved.current_func;
  t.irq_rate_counter = g_sh.saved.rate_counter;
  t.irq_suppressed = g_sh.saved.suppressed;
}

// depth is compared with the frame count at which the comparison began. One begun at count 3 is
// dropped by an unwind to depth 3 or 2, while depth 4 leaves it open.
void overlay_shadow_on_unwind(uint64_t depth) {
  overlay_tier::State& s = overlay_tier::state();
  if (OverlayFlushFn hook = s.flush_hook) {
    // Cleared before the call, so the hook runs once even if it leads back here.
    s.flush_hook = nullptr;
    hook();
  }
  if (g_sh.in_shadow && g_sh.frame_count >= depth) overlay_shadow_escape();
}

// Like overlay_shadow_on_unwind but without the depth test: an open comparison is dropped wherever
// it began.
void overlay_shadow_on_top_escape(void) {
  overlay_tier::State& s = overlay_tier::state();
  if (OverlayFlushFn hook = s.flush_hook) {
    s.flush_hook = nullptr;
    hook();
  }
  if (g_sh.in_shadow) overlay_shadow_escape();
}

void overlay_shadow_abort(void) { overlay_shadow_on_top_escape(); }

// Null pointers are skipped. first_address gives 0 while no divergence has been captured.
void overlay_shadow_stats(uint64_t* calls, uint64_t* divergences, uint32_t* first_address) {
  if (calls) *calls = g_sh.calls;
  if (divergences) *divergences = g_sh.divergences;
  if (first_address) *first_address = g_sh.first.captured ? g_sh.first.addr : 0;
}

// Returns the number of characters written, without the terminator, as the other JSON writers here
// do.
int overlay_shadow_dump_json(char* buf, size_t len) {
  Out o{buf, len};
  const overlay_tier::State& t = overlay_tier::state();
  o.add("{\"diff_mode\":%d,\"shadow_calls\":%llu,\"divergences\":%llu,\"skipped_device\":%llu,\"interior_gated\":%llu,"
        "\"in_shadow\":%d,\"native_exec\":%d,\"escapes\":%u,\"escapes_native\":%u,\"records\":[",
        t.diff_mode, static_cast<unsigned long long>(g_sh.calls), static_cast<unsigned long long>(g_sh.divergences),
        static_cast<unsigned long long>(g_sh.skipped_device), static_cast<unsigned long long>(g_sh.interior_gated),
        g_sh.in_shadow, t.native_exec, g_sh.escapes, g_sh.escapes_native);
  for (int i = 0; i < g_sh.record_count && o.room_for(200); ++i) {
    const Record& r = g_sh.records[i];
    // The ram_* fields are constants, -1 and 0. A differing memory access shows in the trace_*
    // fields instead.
    o.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"kind\":%d,\"index\":%d,\"reg\":%d,\"reg_native\":\"0x%08X\","
          "\"reg_interp\":\"0x%08X\",\"hi\":%d,\"lo\":%d,\"ram_off\":%lld,\"ram_native\":\"0x%08X\","
          "\"ram_interp\":\"0x%08X\",\"cycle_native\":%llu,\"cycle_interp\":%llu,\"trace_ops\":%u,\"replay_ops\":%u,"
          "\"trace_kind\":%d,\"trace_pc\":\"0x%08X\",\"trace_addr\":\"0x%08X\",\"trace_expected\":\"0x%08X\","
          "\"trace_actual\":\"0x%08X\"}",
          i ? "," : "", static_cast<unsigned long long>(r.seq), r.addr, r.kind, r.index, r.reg, r.reg_native,
          r.reg_interp, r.hi, r.lo, -1LL, 0u, 0u, static_cast<unsigned long long>(r.cycle_native),
          static_cast<unsigned long long>(r.cycle_interp), r.trace_ops, r.replay_ops, r.trace_kind, r.trace_pc,
          r.trace_addr, r.trace_expected, r.trace_actual);
  }
  o.add("]}");
  return o.done();
}

int overlay_shadow_detail_json(char* buf, size_t len) {
  Out o{buf, len};
  const Capture& c = g_sh.first;
  o.add("{\"captured\":%d,\"addr\":\"0x%08X\",\"regs\":[", c.captured, c.captured ? c.addr : 0u);
  // Registers that agree are left out, so the register number cannot tell whether a comma is due.
  bool first = true;
  for (int r = 0; c.captured && r < 32; ++r) {
    if (c.native[r] == c.interp[r]) continue;
    o.add("%s{\"r\":%d,\"name\":\"%s\",\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}", first ? "" : ",", r,
          kRegNames[r], c.native[r], c.interp[r]);
    first = false;
  }
  o.add("],\"hi\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"},\"lo\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}}",
        c.native[32], c.interp[32], c.native[33], c.interp[33]);
  return o.done();
}

int overlay_native_ring_json(char* buf, size_t len) {
  Out o{buf, len};
  const overlay_tier::State& t = overlay_tier::state();
  o.add("{\"native_exec\":%d,\"calls_total\":%llu,\"would_run\":%llu,\"in_progress\":\"0x%08X\",\"recent\":[",
        t.native_exec, static_cast<unsigned long long>(t.calls_total), static_cast<unsigned long long>(t.would_run),
        t.in_progress);
  uint64_t counter = 0;
  const OverlayNativeRingEntry* ring = overlay_native_ring(&counter);
  for (uint64_t n = 0; n < 16384 && o.room_for(140); ++n) {
    // Walks backwards from the newest entry. With counter 5 the slots are 4, 3, 2, 1, 0, then
    // 16383, as the unsigned subtraction wraps and the mask keeps 14 bits. A seq of 0 marks a slot
    // not yet used and ends the list.
    const OverlayNativeRingEntry& e = ring[(counter - 1 - n) & 0x3FFFu];
    if (e.seq == 0) break;
    o.add("%s{\"addr\":\"0x%08X\",\"crc\":\"0x%08X\",\"frame\":%u,\"seq\":%llu,\"returned\":%d}", n ? "," : "",
          e.address, e.crc, e.frame, static_cast<unsigned long long>(e.seq), e.returned);
  }
  o.add("]}");
  return o.done();
}

// The CRC of each listed candidate is worked out afresh from memory, so match tells whether its
// code is present now, not whether it was when registered.
int overlay_candidates_json(char* buf, size_t len) {
  Out o{buf, len};
  const auto& reg = overlay_shards::reg();
  o.add("[");
  for (size_t i = 0; i < reg.cands.size() && o.room_for(160); ++i) {
    const OverlayCandidate& c = reg.cands[i];
    uint32_t live = 0;
    const bool inside = candidate_live(c, &live);
    o.add("%s{\"addr\":\"0x%08X\",\"state\":%d,\"nranges\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,"
          "\"val_gen\":%u,\"gen\":%u,\"dll\":%d,\"diff_passes\":%u}",
          i ? "," : "", c.entry, c.state, c.count, c.crc, live, inside && live == c.crc ? 1 : 0, c.val_gen,
          overlay_shards::ranges_gen_sum(c.starts, c.lengths, c.count), c.owner, c.diff_passes);
  }
  o.add("]");
  return o.done();
}

int overlay_candidates_at_json(uint32_t address, char* buf, size_t len) {
  Out o{buf, len};
  const auto& reg = overlay_shards::reg();
  // Drops the segment bits: 0x80010000 and 0xA0010000 both become 0x00010000. c.entry is compared
  // as it is, so it has to be stored in this form.
  const uint32_t p = address & 0x1FFFFFFFu;
  o.add("[");
  bool first = true;
  for (size_t i = 0; i < reg.cands.size() && o.room_for(180); ++i) {
    const OverlayCandidate& c = reg.cands[i];
    if (c.entry != p) continue;
    uint32_t live = 0;
    const bool inside = candidate_live(c, &live);
    o.add("%s{\"index\":%d,\"addr\":\"0x%08X\",\"seg\":\"0x%08X\",\"state\":%d,\"nranges\":%d,\"crc\":\"0x%08X\","
          "\"live\":\"0x%08X\",\"match\":%d,\"val_gen\":%u,\"gen\":%u,\"dll\":%d,\"diff_passes\":%u,\"device_touch\":%d}",
          first ? "" : ",", static_cast<int>(i), c.entry, c.segment, c.state, c.count, c.crc, live,
          inside && live == c.crc ? 1 : 0, c.val_gen, overlay_shards::ranges_gen_sum(c.starts, c.lengths, c.count),
          c.owner, c.diff_passes, static_cast<int>(c.device_touch));
    first = false;
  }
  o.add("]");
  return o.done();
}

int overlay_lazy_entries_json(uint32_t address, char* buf, size_t len) {
  Out o{buf, len};
  const auto& reg = overlay_shards::reg();
  const uint32_t p = address & 0x1FFFFFFFu;
  o.add("{\"recovered_region\":\"0x%08X\",\"entries\":[", overlay_dispatch::recovered_region(p));
  bool first = true;
  // Follows one hash chain of the manifest. The mask leaves just the low 16 bits of the address in
  // play: 0x00010004 and 0x00020004 both land in bucket 0xE6C4, so the entry has to be checked
  // again inside the loop.
  for (int32_t mi = reg.bucket[(p * 31153u) & 0xFFFFu]; mi >= 0 && o.room_for(320); mi = reg.manifest[mi].next_bucket) {
    const OverlayManifestCandidate& m = reg.manifest[mi];
    if ((m.record.entry & 0x1FFFFFFFu) != p) continue;
    const OverlayCacheEntry& e = reg.entries[m.owner];
    // Holds 16 ranges; m.record.count must not exceed that.
    uint32_t phys[16];
    for (int k = 0; k < m.record.count; ++k) phys[k] = m.record.starts[k] & 0x1FFFFFFFu;
    bool inside = false;
    const uint32_t live = overlay_shards::ranges_crc(phys, m.record.lengths, m.record.count, &inside);
    // True at once if the entry equals the address as passed in, segment bits included. Otherwise
    // a range has to cover it: start 0x10000 with length 0x40 covers 0x1003F but not 0x10040.
    // Testing p >= phys[k] first keeps the unsigned difference from wrapping.
    bool contains = m.record.entry == address;
    for (int k = 0; k < m.record.count; ++k)
      if (p >= phys[k] && p - phys[k] < m.record.lengths[k]) contains = true;
    const size_t slash = e.path.find_last_of('/');
    o.add("%s{\"li\":%d,\"ci\":%d,\"region\":\"0x%08X\",\"entry\":\"0x%08X\",\"file\":\"%s\",\"funcs\":%d,"
          "\"indexed\":%d,\"loaded\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,\"contains\":%d}",
          first ? "" : ",", mi, m.owner, e.region, m.record.entry,
          slash == std::string::npos ? e.path.c_str() : e.path.c_str() + slash + 1, e.function_count,
          e.indexed_count, overlay_shards::loaded_has(e.path) ? 1 : 0, m.record.crc, live,
          inside && live == m.record.crc ? 1 : 0, contains ? 1 : 0);
    first = false;
  }
  o.add("]}");
  return o.done();
}

// A negative fp_log means that the environment has not been asked yet; the answer is then kept, so
// later changes to the variable have no effect.
int32_t overlay_fp_log_enabled(void) {
  overlay_tier::State& s = overlay_tier::state();
  if (s.fp_log < 0) s.fp_log = overlay_tier::env_flag("PSX_OVERLAY_FP_LOG") ? 1 : 0;
  return s.fp_log;
}

// Has to be called before the function runs, as overlay_fp_record takes these as the input
// registers. The layout matches capture_regs.
void overlay_fp_capture_entry(OverlayFpSnapshot* snapshot, const PsxCpuContext* ctx) {
  std::memcpy(snapshot->regs, ctx->gpr, 32 * 4);
  snapshot->regs[32] = ctx->hi;
  snapshot->regs[33] = ctx->lo;
}

// ctx must hold the registers after the call. Returns their CRC, or 0 if the ring could not be
// allocated; in that case nothing is counted and the next call tries again.
uint32_t overlay_fp_record(uint32_t address, const OverlayFpSnapshot* snapshot, const PsxCpuContext* ctx, int native) {
  if (!g_fp) g_fp = static_cast<FpRecord*>(std::calloc(65536, sizeof(FpRecord)));
  if (!g_fp) return 0;
  const uint64_t seq = g_fp_total++;
  FpRecord& r = g_fp[seq & 0xFFFFu];
  r.seq = seq;
  r.cycle = overlay_core.sched_now ? overlay_core.sched_now() : 0;
  r.addr = address & 0x1FFFFFFFu;
  std::memcpy(r.in_regs, snapshot->regs, sizeof r.in_regs);
  capture_regs(r.out_regs, *ctx);
  r.in_crc = regs_crc(r.in_regs);
  r.out_crc = regs_crc(r.out_regs);
  r.native = native;
  return r.out_crc;
}

uint32_t overlay_fp_record_in_crc(const void* record) {
  return record ? static_cast<const FpRecord*>(record)->in_crc : 0;
}

// Returns the number of records written, or -1 if the file could not be opened or closed. Before
// the first record it writes an empty array and returns 0.
int overlay_fp_dump(const char* path) {
  FILE* f = platform_fopen_output(path && path[0] ? path : "overlay_fp.json", "wb");
  if (!f) return -1;
  std::fputs("[", f);
  const uint64_t n = g_fp_total < 65536 ? g_fp_total : 65536;
  for (uint64_t i = 0; g_fp && i < n; ++i) {
    // Oldest first. After 70000 records n is 65536 and the first row is record 4464, the oldest
    // one not overwritten.
    const FpRecord& r = g_fp[(g_fp_total - n + i) & 0xFFFFu];
    std::fprintf(f, "%s{\"seq\":%llu,\"cycle\":%llu,\"addr\":\"0x%08X\",\"in\":\"0x%08X\",\"out\":\"0x%08X\",\"native\":%d,\"in_regs\":[",
                 i ? ",\n" : "", static_cast<unsigned long long>(r.seq), static_cast<unsigned long long>(r.cycle),
                 r.addr, r.in_crc, r.out_crc, r.native);
    for (int k = 0; k < 34; ++k) std::fprintf(f, "%s\"0x%08X\"", k ? "," : "", r.in_regs[k]);
    std::fputs("],\"out_regs\":[", f);
    for (int k = 0; k < 34; ++k) std::fprintf(f, "%s\"0x%08X\"", k ? "," : "", r.out_regs[k]);
    std::fputs("]}", f);
  }
  std::fputs("]\n", f);
  // Buffered output may reach the disk only at the close, so its result decides between success
  // and -1.
  const bool ok = std::fclose(f) == 0;
  return ok ? static_cast<int>(n) : -1;
}
}  // extern "C"
