// Dispatch-miss ring and function-entry hook.
//
// Every ring is a fixed module array indexed by a free-running counter; the
// function trace (about 150 MB) is a zero-initialised static array, so its
// pages cost nothing until the trace writes them.
#include "core/dispatch_miss.h"
#include "core/core_links.h"
#include "core/guest_memory.h"
#include "core/interp.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/host_frame.h"
#include "core/bus_links.h"
#include "core/code_pages.h"
#include "core/core_mod_links.h"
#include "core/core_overlay_links.h"
#include "core/bios_hooks.h"
#include "core/cpu_run.h"
#include "core/sched.h"
#include "diag/device_trace.h"
#include "diag/diag.h"

// Records guest addresses that resolved through another segment alias, and does the work due at
// each guest function entry. psx_dispatch_alias_resolve probes the aliases and files a hit through
// psx_dispatch_alias_record, which also updates a per-pc table. psx_dispatch_on_function_entry
// feeds the rings in g_entry and, until the game counts as entered, passes the pc to
// psx_dispatch_check_game_entry. Arming or clearing the trace ends in
// psx_dispatch_entry_watch_refresh, which recomputes this word from its sources.
extern "C" int32_t psx_dispatch_entry_watch = 0;

namespace {

// Ring and table sizes must stay powers of two, because indexes are masked with size - 1.
// kArmedMax is a plain limit and need not be one.
constexpr uint32_t kMissRing = 4096;
constexpr uint32_t kTargetSlots = 1024;
constexpr uint32_t kRecentRing = 128;
constexpr uint32_t kStackRing = 512;
// 2^22 records of nine 32-bit fields, 36 bytes each, make 150,994,944 bytes.
constexpr uint32_t kTraceRing = 4194304;
constexpr uint32_t kArmedMax = 32;

// pc 0 marks a free slot. paired and origin keep the values of the first sighting; later ones
// raise count alone.
struct Target {
  uint32_t pc, paired, origin;
  uint64_t count;
};

struct MissState {
  PsxDispatchMissRecord ring[kMissRing];
  uint64_t count;
  Target targets[kTargetSlots];
  uint32_t distinct;
};

struct EntryState {
  PsxRecentEntry recent[kRecentRing];
  uint64_t recent_seq;
  PsxStackSwitch stack[kStackRing];
  uint64_t stack_seq;
  // 0 until the first entry, which therefore sets it without recording a switch.
  uint32_t last_sp;
  // Last seen value of psx_dispatch_escape_taken; a difference at the next entry gives one report.
  uint64_t escape_seen;
  uint64_t trace_seq;
  // Once set, it stays set until psx_dispatch_entry_reset; clearing the trace does not lift it.
  uint8_t trace_frozen;
  uint8_t trace_all;
  int32_t env_all = -1;  // PSX_FNTRACE_ALL: -1 not read yet
  // Full addresses, segment bits included: arming 0x80010000 does not trace an entry at
  // 0xA0010000.
  uint32_t armed[kArmedMax];
  uint32_t armed_count;
  uint32_t watch;  // physical entry pc, 0 = none
  int32_t entered;
};

MissState g_miss;
EntryState g_entry;
// Kept outside g_entry, so psx_dispatch_entry_reset leaves the hook installed.
void (*g_entry_hook)(void) = nullptr;
PsxFnTraceRecord g_trace[kTraceRing];

void count_target(uint32_t pc, uint32_t paired, uint32_t origin) {
  if (pc == 0) return;
  // Open addressing by pairs of slots: 512 steps of two reach all 1024. For pc 0x8001A954 the
  // start is 0x20006A55 & 0x3FF = 597, so slots 597 and 598 are tried, then 599 and 600. Slots are
  // never freed singly, so the first empty one proves that pc is not in the table. With the table
  // full, a new pc is left out here but still stands in the ring.
  for (uint32_t i = 0; i < 512; ++i) {
    const uint32_t s = ((pc >> 2) + 2 * i) & (kTargetSlots - 1);
    for (uint32_t slot : {s, (s + 1) & (kTargetSlots - 1)}) {
      Target& t = g_miss.targets[slot];
      if (t.pc == pc) {
        t.count++;
        return;
      }
      if (t.pc == 0) {
        t = Target{pc, paired, origin, 1};
        g_miss.distinct++;
        return;
      }
    }
  }
}

// Reads the variable once and keeps the answer until psx_dispatch_entry_reset. Unset, empty, or
// any value beginning with 0 means off.
bool env_trace_all() {
  if (g_entry.env_all < 0) {
    const char* v = std::getenv("PSX_FNTRACE_ALL");
    g_entry.env_all = v && v[0] != '\0' && v[0] != '0' ? 1 : 0;
  }
  return g_entry.env_all != 0;
}

bool traced(uint32_t pc) {
  if (g_entry.trace_all || env_trace_all()) return true;
  for (uint32_t i = 0; i < g_entry.armed_count; ++i)
    if (g_entry.armed[i] == pc) return true;
  return false;
}

}  // namespace

extern "C" {

// ---- Miss ring -----------------------------------------------------------------

void psx_dispatch_alias_record(uint32_t pc, uint32_t paired, uint32_t ra, uint32_t sp, uint32_t frame,
                               int32_t origin) {
  PsxDispatchMissRecord& r = g_miss.ring[g_miss.count & (kMissRing - 1)];
  // seq is the count before the increment, so the first record has seq 0 and slot = seq & 4095.
  r = PsxDispatchMissRecord{g_miss.count, pc, paired, ra, sp, frame, static_cast<uint32_t>(origin)};
  g_miss.count++;
  count_target(pc, paired, static_cast<uint32_t>(origin));
}

uint32_t psx_dispatch_alias_resolve(uint32_t pc, PsxDispatchProbe probe, uint32_t ra, uint32_t sp,
                                    uint32_t frame) {
  // 0 is returned both when pc itself is accepted and when no alias is, so a caller that needs the
  // difference has to probe pc itself.
  if (!probe || probe(pc)) return 0;
  const uint32_t phys = pc & 0x1FFFFFFFu;
  uint32_t tries[3];
  int n = 0;
  // Candidates go physical, KSEG0, KSEG1, leaving out pc itself. For 0xA0010000 they are
  // 0x00010000 and 0x80010000. Physical 0 is not tried, since a result of 0 means no alias.
  if (pc >= 0x20000000u && phys != 0) tries[n++] = phys;
  if ((phys | 0x80000000u) != pc) tries[n++] = phys | 0x80000000u;
  if (phys + 0xA0000000u != pc) tries[n++] = phys + 0xA0000000u;
  for (int i = 0; i < n; ++i) {
    if (probe(tries[i])) {
      psx_dispatch_alias_record(pc, tries[i], ra, sp, frame, 0);
      return tries[i];
    }
  }
  return 0;
}

uint64_t psx_dispatch_miss_count(void) { return g_miss.count; }
uint32_t psx_dispatch_miss_distinct(void) { return g_miss.distinct; }

void psx_dispatch_miss_get(PsxDispatchMissRecord* out, uint32_t i) {
  // i is a ring slot after masking, not checked against the count; a slot not yet written reads as
  // zeros.
  if (out) *out = g_miss.ring[i & (kMissRing - 1)];
}

const char* psx_dispatch_miss_origin_name(uint32_t origin) { return origin == 1 ? "bios" : "game"; }

uint32_t psx_dispatch_miss_top(uint32_t pcs[], uint32_t paireds[], uint64_t counts[], uint32_t origins[],
                               uint32_t n) {
  // Selection in the order count descending, pc ascending, each pick after
  // the previous one in that order.
  bool have_prev = false;
  uint64_t prev_count = 0;
  uint32_t prev_pc = 0;
  uint32_t filled = 0;
  for (; filled < n; ++filled) {
    const Target* best = nullptr;
    for (const Target& t : g_miss.targets) {
      if (t.pc == 0) continue;
      // Skips what earlier passes have returned. With counts 9 at A, 5 at 0x80010000 and 5 at
      // 0x80020000, the passes give A, 0x80010000, then 0x80020000. Since each pc has one slot,
      // the order has no ties and no entry comes twice.
      if (have_prev && !(t.count < prev_count || (t.count == prev_count && t.pc > prev_pc))) continue;
      if (!best || t.count > best->count || (t.count == best->count && t.pc < best->pc)) best = &t;
    }
    if (!best) break;
    if (pcs) pcs[filled] = best->pc;
    if (paireds) paireds[filled] = best->paired;
    if (counts) counts[filled] = best->count;
    if (origins) origins[filled] = best->origin;
    have_prev = true;
    prev_count = best->count;
    prev_pc = best->pc;
  }
  return filled;
}

// All zero bytes is the empty state, because a target with pc 0 is free.
void psx_dispatch_miss_reset(void) { std::memset(&g_miss, 0, sizeof g_miss); }

// ---- Function entry -----------------------------------------------------------------

void psx_dispatch_on_function_entry(PsxCpuContext* ctx, uint32_t pc) {
  // The function being run, for the diagnostics (the dispatch loop puts its
  // caller's back when the function returns).
  psx_current_func = psx_func_key(pc);
  psx_core_mod_links.plan_apply_at_entry(pc);

  const uint64_t now = psx_sched_now();
  const uint32_t ra = ctx->gpr[PSX_REG_RA], sp = ctx->gpr[PSX_REG_SP];
  if (trace_parity_armed())
    trace_parity_transition(0, pc, ra, sp, pc, [](PsxCpuContext*, uint32_t a) { return psx_core_links.bus.read32(a); }, ctx);
  if (psx_bus_links.debug_function_entry) psx_bus_links.debug_function_entry(ctx, pc);
  // Filled at every entry, whether or not the function trace is armed or frozen.
  g_entry.recent[g_entry.recent_seq & (kRecentRing - 1)] = PsxRecentEntry{now, pc, ra, sp};
  g_entry.recent_seq++;

  // True when the upper 16 bits of sp differ, that is, when sp has moved to another 64 KB block.
  // 0x801FFFF0 to 0x801FFF00 does not count; 0x801FFF00 to 0x8008F000 does, and so does a short
  // step across a block boundary.
  if ((sp ^ g_entry.last_sp) > 0xFFFFu) {
    if (g_entry.last_sp != 0) {
      // Two loads: the word at 0x108 is a pointer, and the word it points to is stored as tcb. A
      // null pointer gives tcb 0 instead of a read through it.
      const uint32_t cell = psx_core_links.bus.read32(0x108);
      const uint32_t tcb = cell ? psx_core_links.bus.read32(cell) : 0;
      g_entry.stack[g_entry.stack_seq & (kStackRing - 1)] = PsxStackSwitch{
          g_entry.stack_seq, now, g_entry.last_sp, sp, pc, ra, tcb, static_cast<uint32_t>(host_frame_number)};
      g_entry.stack_seq++;
    }
    // Updated on a block change alone, so prev_sp in a record is the first sp seen in the old
    // block, not that of the entry just before.
    g_entry.last_sp = sp;
  }

  psx_core_mod_links.text_call(ctx, pc);
  if (psx_core_links.gte.function_entry) psx_core_links.gte.function_entry(ctx, pc);

  if (psx_dispatch_escape_taken != g_entry.escape_seen) {
    // Store the new value before reporting, so one change gives one report however many escapes it
    // covers.
    g_entry.escape_seen = psx_dispatch_escape_taken;
    crash_callret_mismatch(psx_bios_last_static_key, sp, pc, ra);
  }

  if (!g_entry.entered && g_entry.watch != 0) psx_dispatch_check_game_entry(ctx, pc);

  // Taken before the freeze test so that the entry that freezes the trace is still recorded, as
  // its last one.
  const bool was_frozen = g_entry.trace_frozen != 0;
  // Matches physical addresses 0x00 to 0x3F in any segment, such as 0x80000000. It freezes the
  // trace even when this pc is not itself traced.
  if ((pc & 0x1FFFFFC0u) == 0) g_entry.trace_frozen = 1;
  if (!was_frozen && traced(pc)) {
    g_trace[g_entry.trace_seq & (kTraceRing - 1)] =
        PsxFnTraceRecord{static_cast<uint32_t>(host_frame_number), pc, ra, ctx->gpr[4], ctx->gpr[5],
                         ctx->gpr[6], ctx->gpr[7], ctx->gpr[19], sp};
    g_entry.trace_seq++;
  }
}

void psx_dispatch_set_game_entry_pc(uint32_t pc) {
  psx_bus_links.game_entered = psx_dispatch_game_entered;  // the bus asks through its link table
  // Held as a physical address so that an entry through any segment matches. A pc of 0 turns the
  // watch off. Setting a new one also clears the entered flag, so the start-up steps can run
  // again.
  g_entry.watch = pc & 0x1FFFFFFFu;
  g_entry.entered = 0;
  psx_bios_stop_refresh();
}

int32_t psx_dispatch_game_entered(void) { return g_entry.entered; }

int32_t psx_dispatch_set_game_entered(int32_t flag) {
  psx_bus_links.game_entered = psx_dispatch_game_entered;
  // Forces the flag without the disc speed, hook and boot-state steps of
  // psx_dispatch_check_game_entry, which will then not run.
  g_entry.entered = flag ? 1 : 0;
  psx_bios_stop_refresh();
  return g_entry.entered;
}

void psx_dispatch_check_game_entry(PsxCpuContext* ctx, uint32_t pc) {
  if (g_entry.entered || g_entry.watch == 0) return;
  const bool at_entry = (pc & 0x1FFFFFFFu) == g_entry.watch;
  // The second way in: the game may be first seen at an address other than its entry. This counts
  // when the text guard is armed and pc lies in game text that passes the native check.
  const bool in_guarded_text = psx_mem_text_guard_armed() && psx_dispatch_in_game_text(pc) &&
                               psx_dispatch_game_native_ok(pc);
  if (!at_entry && !in_guarded_text) return;
  // Set before the steps below, so that a check made from inside the hook returns at once. The
  // boot state is written last, after the hook has made its changes.
  g_entry.entered = 1;
  psx_bios_stop_refresh();
  psx_mem_clear_text_dirty();
  psx_mem_clear_null_words();
  psx_core_links.dev.cdrom_apply_disc_speed();
  if (g_entry_hook) g_entry_hook();
  psx_core_links.state.savestate_write_boot_state(ctx);
}

void psx_dispatch_set_game_entry_hook(void (*hook)(void)) { g_entry_hook = hook; }

uint32_t psx_dispatch_game_entry_watch_pc(void) {
  // A physical address never exceeds 0x1FFFFFFF, so 0xFFFFFFFF cannot be mistaken for one.
  return g_entry.watch != 0 && !g_entry.entered ? g_entry.watch : 0xFFFFFFFFu;
}

// ---- Function trace -----------------------------------------------------------------

void psx_dispatch_fntrace_arm(uint32_t pc) {
  if (pc == 0xFFFFFFFFu) {
    g_entry.trace_all = 1;
  } else if (pc == 0) {
    // This does not override PSX_FNTRACE_ALL: while that is on, traced() still accepts every pc.
    g_entry.armed_count = 0;
    g_entry.trace_all = 0;
  } else {
    bool present = false;
    for (uint32_t i = 0; i < g_entry.armed_count; ++i) present |= g_entry.armed[i] == pc;
    // A pc already armed is not added twice, and a 33rd one is dropped without notice; the armed
    // count shows it.
    if (!present && g_entry.armed_count < kArmedMax) g_entry.armed[g_entry.armed_count++] = pc;
  }
  psx_dispatch_entry_watch_refresh();
}

void psx_dispatch_fntrace_disarm_all(void) { psx_dispatch_fntrace_arm(0); }
uint32_t psx_dispatch_fntrace_armed_count(void) { return g_entry.armed_count; }
// 0 past the end is unambiguous, because arming 0 clears the list instead of storing it.
uint32_t psx_dispatch_fntrace_armed_at(uint32_t i) { return i < g_entry.armed_count ? g_entry.armed[i] : 0; }
// The records stay in memory but cannot be fetched, as psx_dispatch_fntrace_get refuses any seq at
// or above the count.
void psx_dispatch_fntrace_clear(void) { g_entry.trace_seq = 0; }

void psx_dispatch_fntrace_arm_from_env(const char* variable) {
  const char* v = variable ? std::getenv(variable) : nullptr;
  if (!v) return;
  const char* p = v;
  while (*p) {
    while (*p && std::strchr(" \t\r\n,;", *p)) ++p;
    const char* start = p;
    while (*p && !std::strchr(" \t\r\n,;", *p)) ++p;
    const size_t len = static_cast<size_t>(p - start);
    if (len == 0) break;
    char tok[64];
    // p already stands past the token, so continue goes on to the next one.
    if (len >= sizeof tok) continue;  // longer than any number: not one
    std::memcpy(tok, start, len);
    tok[len] = '\0';
    if (len == 3 && std::tolower(static_cast<unsigned char>(tok[0])) == 'a' &&
        std::tolower(static_cast<unsigned char>(tok[1])) == 'l' &&
        std::tolower(static_cast<unsigned char>(tok[2])) == 'l') {
      psx_dispatch_fntrace_arm(0xFFFFFFFFu);
      continue;
    }
    char* end = nullptr;
    // Base 0 takes decimal, 0x hex and leading-0 octal. A token of 0 clears whatever was armed
    // before it, and -1 becomes 0xFFFFFFFF, every function.
    const long long n = std::strtoll(tok, &end, 0);
    if (end == tok || *end != '\0') continue;
    psx_dispatch_fntrace_arm(static_cast<uint32_t>(n));
  }
}

uint64_t psx_dispatch_fntrace_count(void) { return g_entry.trace_seq; }

int32_t psx_dispatch_fntrace_get(uint64_t seq, PsxFnTraceRecord* out) {
  // The first test keeps the subtraction from wrapping. With 4194305 records written, seq 0 has
  // been overwritten and seq 1 is the oldest that can be had.
  if (seq >= g_entry.trace_seq || g_entry.trace_seq - seq > kTraceRing) return 0;
  if (out) *out = g_trace[seq & (kTraceRing - 1)];
  return 1;
}

int32_t psx_dispatch_fntrace_frozen(void) { return g_entry.trace_frozen; }

uint64_t psx_dispatch_recent_count(void) { return g_entry.recent_seq; }
// No range check: a seq more than 128 back gives the newer entry that took its slot.
PsxRecentEntry psx_dispatch_recent_at(uint64_t seq) { return g_entry.recent[seq & (kRecentRing - 1)]; }
uint64_t psx_dispatch_stack_switch_count(void) { return g_entry.stack_seq; }
PsxStackSwitch psx_dispatch_stack_switch_at(uint64_t seq) { return g_entry.stack[seq & (kStackRing - 1)]; }

uint32_t psx_dispatch_trace_frame(void) { return static_cast<uint32_t>(host_frame_number); }
uint64_t psx_dispatch_trace_cycles(void) { return psx_sched_now(); }

void psx_dispatch_entry_reset(void) {
  // Returns env_all to -1, so the environment is read again.
  g_entry = EntryState{};
  // Start from the present value, or the first entry after a reset would report an old escape.
  g_entry.escape_seen = psx_dispatch_escape_taken;
  psx_bios_stop_refresh();
  psx_dispatch_entry_watch_refresh();
}

// ---- Entry watch of interpreted calls -------------------------------------------

void psx_dispatch_entry_watch_refresh(void) {
  int32_t w = 0;
  // Watchers of every call, and overlay shards (entered by calls; a jump
  // into one is taken when jumps are watched for another reason).
  if (g_entry.trace_all || env_trace_all() || trace_parity_armed() || psx_core_mod_links.text_hook_armed() ||
      psx_core_overlay_links.native_armed())
    w |= PSX_ENTRY_WATCH_CALLS;
  // Watchers of some addresses, which a jump may reach as well as a call
  // (the widescreen engine's entry functions among them).
  if (g_entry.armed_count != 0 || mod_entry_hooks_installed || psx_core_mod_links.plan_entry_pending() != 0xFFFFFFFFu ||
      psx_core_links.gte.function_entry)
    w |= PSX_ENTRY_WATCH_CALLS | PSX_ENTRY_WATCH_JUMPS;
  psx_dispatch_entry_watch = w;
}

int32_t psx_dispatch_entry_watched(uint32_t target) {
  for (uint32_t i = 0; i < g_entry.armed_count; ++i)
    if (g_entry.armed[i] == target) return 1;
  // The plan's address is compared as a physical one, unlike the armed list above. Its value for
  // nothing pending, 0xFFFFFFFF, cannot equal a masked target.
  if ((target & 0x1FFFFFFFu) == psx_core_mod_links.plan_entry_pending()) return 1;
  return psx_core_mod_links.entry_wanted(target) || psx_core_overlay_links.native_has_candidate(target) ? 1 : 0;
}

}  // extern "C"
