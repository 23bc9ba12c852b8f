/*
 * Keeps one state record for the native overlay tier and fills the function table that overlay
 * code uses to call back into the runtime. Set-up copies the cache root and game id, builds the
 * table, scans and preloads the cache, applies the environment switches and marks the tier active
 * last. While the guest runs, interrupt checks pass through a chain of filters before delivery,
 * and dispatches run under a temporary mode word. Generation counters retire cached results
 * without touching them, and the remaining functions steer or read the same record and the shard
 * registry. There is no locking around this shared state.
 */
#include "overlay/overlay_api.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "overlay/overlay_api_links.h"
#include "overlay/overlay_data.h"
#include "overlay/overlay_services.h"
#include "overlay/overlay_shards.h"

extern "C" {
// Both tables start with null entries, so the code here tests a service pointer before calling it
// and treats a null one as a service that is absent.
OverlayCoreServices overlay_core = {};
OverlayRuntimeApi overlay_api_providers = {};
}

namespace overlay_tier {
namespace {
State g_state;
// Refilled in place, so the address handed out by overlay_runtime_api_build stays the same across
// rebuilds.
OverlayRuntimeApi g_api;
// Storage of last resort for table slots that must point at something: fill_api uses these words
// when no provider supplies its own.
int32_t g_bail_own;
uint64_t g_bail_first_own, g_bail_resolved_own;
uint32_t g_last_store_pc_own;
const void* const g_no_pgxp_hooks[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};

// Indexes into irq_counts. The order is part of the interface, because overlay_native_irq_counters
// copies the array out unchanged.
enum { kUnit, kSupp, kNone, kSr, kDeliv, kEnter };

// Base 0 lets the prefix choose the radix: "16" gives 16, "0x10" gives 16 and "010" gives 8. Text
// without a leading number gives 0.
uint32_t env_number(const char* v) { return static_cast<uint32_t>(std::strtoul(v, nullptr, 0)); }
// An empty variable counts as unset. The output is written only on success, so callers may read it
// only after a true result.
bool env_set(const char* name, const char** out) {
  const char* v = std::getenv(name);
  if (!v || !v[0]) return false;
  *out = v;
  return true;
}

// Costly, as it wipes all 16384 entries, so it is kept for the moment a generation counter wraps;
// otherwise advancing the counter is enough.
void neg_clear() { std::memset(g_state.neg, 0, sizeof g_state.neg); }

// Whether a resume pc lies inside the innermost running shard function.
bool resume_in_running_candidate(PsxCpuContext* ctx, uint32_t resume_pc) {
  // The current return address is accepted before the call stack is looked at, so this case holds
  // even at depth 0.
  if (resume_pc == ctx->gpr[PSX_REG_RA]) return true;
  if (overlay_native_depth <= 0) return false;
  // The stack holds indexes into the candidate list, with the innermost call at depth - 1. The
  // index is checked against the list size before use, and a negative one means there is no
  // candidate to compare with.
  const int32_t top = g_state.call_stack[overlay_native_depth - 1];
  const auto& cands = overlay_shards::reg().cands;
  if (top < 0 || static_cast<size_t>(top) >= cands.size()) return false;
  const OverlayCandidate& c = cands[top];
  // The top three address bits must match the candidate's segment, and the rest is compared as a
  // physical address. For 0x80012340 the segment is 0x80000000 and the physical part 0x00012340.
  if ((resume_pc & 0xE0000000u) != c.segment) return false;
  const uint32_t p = resume_pc & 0x1FFFFFFFu;
  // A function may consist of several separate ranges. Testing p >= start first keeps the unsigned
  // subtraction from wrapping, and comparing the offset with the length avoids computing start +
  // length, which could overflow.
  for (int i = 0; i < c.count; ++i)
    if (p >= c.starts[i] && p - c.starts[i] < c.lengths[i]) return true;
  return false;
}

// Delivers through irq_poll when a resume pc is known and through irq_service otherwise. The
// caller has already decided that delivery is due.
void irq_deliver(PsxCpuContext* ctx, bool at, uint32_t resume_pc) {
  const OverlayCoreServices& L = overlay_core;
  bool masked_cd = false;
  // Bit 2 (value 4) is the CD-ROM interrupt. With deferral on, it is masked for the length of this
  // delivery so that only other sources are seen. Both mask services are required here, which is
  // why the restore below can call them without another test.
  if (g_state.irq_defer_cdrom && L.irq_mask && L.irq_set_mask && (L.irq_mask() & 4u)) {
    L.irq_set_mask(L.irq_mask() & ~4u);
    masked_cd = true;
  }
  if (!at) {
    if (L.irq_service) L.irq_service(ctx);
  } else {
    // Decided once, before the poll, because the poll receives the context and may change what the
    // test reads. Reusing the stored answer keeps the +1 and -1 calls paired.
    const bool quiet = L.idle_skip_suppress && resume_in_running_candidate(ctx, resume_pc);
    if (quiet) L.idle_skip_suppress(1);
    if (L.irq_poll) L.irq_poll(ctx, resume_pc);
    if (quiet) L.idle_skip_suppress(-1);
  }
  // The mask is read again and only the CD-ROM bit is added, so changes made to other bits during
  // delivery survive.
  if (masked_cd) L.irq_set_mask(L.irq_mask() | 4u);
}

// Runs the filters in a fixed order and stops at the first that applies. Each call raises exactly
// one of the six irq_counts, so together they show where checks end up.
void irq_check(PsxCpuContext* ctx, bool at, uint32_t resume_pc) {
  State& s = g_state;
  const OverlayCoreServices& L = overlay_core;
  if (s.unit_depth > 0) {
    ++s.irq_counts[kUnit];
    return;
  }
  // Only sources that are both raised and enabled count: status 5 with mask 4 gives 4. If either
  // service is absent nothing is pending.
  const uint32_t pending = (L.irq_stat && L.irq_mask) ? (L.irq_stat() & L.irq_mask()) : 0;
  bool suppressed = overlay_shadow_active() != 0;
  // Rate 0 blocks every check, while rate N lets each Nth one through: with rate 4, calls 1 to 3
  // are suppressed and call 4 passes. The counter does not move while the shadow run is active,
  // since that has already suppressed the check.
  if (!suppressed && s.irq_suppress) {
    if (s.irq_rate == 0) {
      suppressed = true;
    } else {
      ++s.irq_rate_counter;
      suppressed = (s.irq_rate_counter % s.irq_rate) != 0;
    }
  }
  // Equality matters: CD-ROM alone (4) is held back, but CD-ROM together with another source, such
  // as 5, goes on.
  if (!suppressed && s.irq_no_cdrom && pending == 4u) suppressed = true;
  // Enforces a minimum gap in guest cycles. With a budget of 1000 and a last check at 5000, a
  // check at 5600 is suppressed and one at 6000 passes and becomes the new base. The value ~0
  // means no check has been made yet, so the first passes. The base moves even if nothing turns
  // out to be pending.
  if (!suppressed && s.irq_budget != 0) {
    const uint64_t now = L.sched_now ? L.sched_now() : 0;
    if (s.irq_last_check != ~0ull && now - s.irq_last_check < s.irq_budget)
      suppressed = true;
    else
      s.irq_last_check = now;
  }
  if (suppressed) {
    ++s.irq_counts[kSupp];
    // Separate from the kSupp count because overlay_irq_set_suppress resets this one and leaves
    // irq_counts alone.
    ++s.irq_suppressed;
    return;
  }
  if (pending == 0) {
    ++s.irq_counts[kNone];
    return;
  }
  const uint32_t sr = ctx->cop0[PSX_COP0_SR];
  // The guest must have interrupts enabled (bit 0) and the hardware interrupt line unmasked (bit
  // 10) in its status register. 0x401 passes, while 0x400 or 0x001 alone does not.
  if (!(sr & 1u) || !(sr & (1u << 10))) {
    ++s.irq_counts[kSr];
    return;
  }
  // An absent service is treated as a refusal, so nothing is delivered without an explicit yes.
  if (!L.irq_can_deliver || !L.irq_can_deliver(ctx)) {
    ++s.irq_counts[kDeliv];
    return;
  }
  ++s.irq_counts[kEnter];
  irq_deliver(ctx, at, resume_pc);
}

// Starts from the providers' table, forces the entries this tier implements itself, then fills
// selected empty slots with defaults. It can be run repeatedly and picks up whatever the providers
// and core hold at that time.
void fill_api() {
  OverlayRuntimeApi a = overlay_api_providers;
  a.dispatch = overlay_api_dispatch;
  a.irq_check = overlay_api_irq_check;
  a.irq_check_at = overlay_api_irq_check_at;
  a.add_cycles = overlay_api_add_cycles;
  a.reserved7 = nullptr;
  a.request_fallback = overlay_native_request_fallback;
  // Order of preference is the provider's word, then the core's, then the private one, so the slot
  // is never null.
  if (!a.dispatch_bail) a.dispatch_bail = overlay_core.dispatch_bail ? overlay_core.dispatch_bail : &g_bail_own;
  if (!a.dispatch_bail_first) a.dispatch_bail_first = &g_bail_first_own;
  if (!a.dispatch_bail_resolved) a.dispatch_bail_resolved = &g_bail_resolved_own;
  if (!a.last_store_pc) a.last_store_pc = &g_last_store_pc_own;
  // Points at an array of null hooks, so code can index the table without testing the array
  // pointer and need only test the hook itself.
  if (!a.pgxp_hooks) a.pgxp_hooks = g_no_pgxp_hooks;
  g_api = a;
}

// Reads a list of addresses separated by spaces, tabs or commas. "0x80012340,junk 0x80020000" adds
// two entries and skips the word between them.
void seed_native_block(const char* text) {
  const size_t n = std::strlen(text);
  std::string copy(text, n);
  for (char& c : copy)
    if (c == '\t' || c == ',') c = ' ';
  const char* p = copy.c_str();
  while (*p) {
    while (*p == ' ') ++p;
    // Reached when the text ends in separators.
    if (!*p) break;
    char* end = nullptr;
    const uint32_t v = static_cast<uint32_t>(std::strtoul(p, &end, 0));
    // No digits were consumed, so the pointer has not moved. The whole word must be skipped by
    // hand or the loop would never advance.
    if (end == p) {
      while (*p && *p != ' ') ++p;
      continue;
    }
    // Zero is dropped. The result is ignored, so duplicates and addresses beyond the list's
    // capacity go by silently.
    if (v != 0) overlay_native_block_add(v);
    // Any tail of the word after the number is skipped as well: "0x100zz" adds 0x100.
    p = end;
    while (*p && *p != ' ') ++p;
  }
  // This is the size of the list, not the number of words parsed, so duplicates do not inflate it.
  const int count = g_state.native_block_count;
  overlay_last_msg_set("PSX_NATIVE_BLOCK seeded %d native-block entr%s from '%s'", count, count == 1 ? "y" : "ies",
                       text);
}

// The message buffer holds one text, so when several switches are set only the last message
// written here remains readable.
void apply_env_switches() {
  State& s = g_state;
  const char* v = nullptr;
  if (env_set("PSX_NATIVE_BLOCK", &v)) seed_native_block(v);
  if (env_flag("PSX_OVERLAY_NATIVE_OFF")) {
    s.native_exec = 0;
    overlay_last_msg_set("PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot");
  }
  // Full suppression wins over the rate limit: when both variables are set, the rate is not read.
  if (env_flag("PSX_OVERLAY_IRQ_SUPPRESS")) {
    s.irq_suppress = 1;
    s.irq_rate = 0;
    s.irq_rate_counter = 0;
    s.irq_suppressed = 0;
    overlay_last_msg_set("PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot");
  } else if (env_set("PSX_OVERLAY_IRQ_RATELIMIT", &v)) {
    uint32_t rate = env_number(v);
    // Rate 0 would mean suppress everything, so a zero or unreadable value becomes 1, which lets
    // every check through.
    if (rate == 0) rate = 1;
    s.irq_suppress = 1;
    s.irq_rate = rate;
    s.irq_rate_counter = 0;
    s.irq_suppressed = 0;
    overlay_last_msg_set("PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every %u call(s)", rate);
  }
  if (env_set("PSX_OVERLAY_IRQ_BUDGET", &v)) {
    s.irq_budget = env_number(v);
    // Back to the "no check yet" value, so the first check under the new budget is not held back.
    // A budget of 0 switches this filter off.
    s.irq_last_check = ~0ull;
    overlay_last_msg_set("PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every %u guest cycle(s)",
                         s.irq_budget);
  }
  if (env_flag("PSX_OVERLAY_IRQ_NO_CDROM")) {
    s.irq_no_cdrom = 1;
    overlay_last_msg_set("PSX_OVERLAY_IRQ_NO_CDROM set: native overlay CDROM-only IRQ checks suppressed");
  }
  if (env_flag("PSX_OVERLAY_IRQ_DEFER_CDROM")) {
    s.irq_defer_cdrom = 1;
    overlay_last_msg_set("PSX_OVERLAY_IRQ_DEFER_CDROM set: native overlay CDROM IRQ delivery deferred");
  }
  if (env_flag("PSX_OVERLAY_IRQ_POST_PUMP")) {
    s.irq_post_pump = 1;
    s.irq_last_check = ~0ull;
    overlay_last_msg_set("PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled");
  }
  if (env_flag("PSX_OVERLAY_DIFF")) {
    overlay_shadow_set_diff(1);
    overlay_last_msg_set("PSX_OVERLAY_DIFF set: native/interp shadow diff ON from boot");
  }
  if (env_set("PSX_OVERLAY_DIFF_ADDR", &v)) {
    // Stored as written, segment bits included, unlike native-block addresses, which are reduced
    // to physical form.
    s.diff_addr = env_number(v);
    overlay_last_msg_set("PSX_OVERLAY_DIFF_ADDR set: shadow diff restricted to 0x%08X", s.diff_addr);
  }
}
}  // namespace

State& state() { return g_state; }

// Only the first character is examined, so "no" and "false" turn a flag on, and "01" leaves it
// off.
bool env_flag(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] && v[0] != '0';
}

// Looked up on each call, so a core that supplies its word later takes over from the private one.
int32_t* dispatch_mode() { return overlay_core.dispatch_mode ? overlay_core.dispatch_mode : &g_state.dispatch_mode_own; }

// Zero is reserved as "no generation", so the counter wraps from 0xFFFFFFFF to 1. The negative
// cache is wiped at that point because old entries could otherwise carry a number that is about to
// be used again.
void advance_load_gen() {
  if (g_state.load_gen == 0xFFFFFFFFu) {
    neg_clear();
    g_state.load_gen = 1;
  } else {
    ++g_state.load_gen;
  }
}

// Skips 0 like the other generations, but needs no wipe on wrapping because negative-cache entries
// do not record this number.
void advance_reg_gen() {
  if (++g_state.reg_gen == 0) g_state.reg_gen = 1;
}

// A direct-mapped table of 256 slots: a different address landing in the same slot evicts the old
// one and restarts at 1, so counts are approximate. Instruction addresses are word aligned, hence
// the shift. 0x10000 maps to slot 0, 0x10004 to 177 and 0x10008 to 98; the odd multiplier spreads
// 256 consecutive words over 256 different slots.
void hot_note(uint32_t address) {
  if (!g_state.perf_diag) return;
  HotEntry& h = g_state.hot[((address >> 2) * 177u) & 0xFFu];
  if (h.address != address) {
    h.address = address;
    h.count = 1;
  } else {
    ++h.count;
  }
}
}  // namespace overlay_tier

using overlay_tier::g_api;
using overlay_tier::g_state;

extern "C" {
// The order matters: the root and game id are copied before datashard_init_dir reads them. Null
// strings become empty, and long ones are cut to 511 and 63 characters.
void overlay_native_init(const char* cache_root, const char* game_id, uint32_t config_fingerprint) {
  overlay_tier::State& s = g_state;
  s.perf_diag = overlay_tier::env_flag("PSX_RUNTIME_PERF_DIAG") ? 1 : 0;
  overlay_shards::Registry& r = overlay_shards::reg();
  r.cpages.clear();
  overlay_dispatch_reset_interior();
  std::snprintf(s.cache_root, sizeof s.cache_root, "%s", cache_root ? cache_root : "");
  std::snprintf(s.game_id, sizeof s.game_id, "%s", game_id ? game_id : "");
  s.config_fingerprint = config_fingerprint;
  // Both canonical fields are cleared together so that nothing derived from an earlier root is
  // kept.
  s.canonical_done = 0;
  s.canonical_root[0] = '\0';
  datashard_init_dir(s.cache_root, s.game_id);
  overlay_tier::fill_api();
  overlay_cache_scan();
  overlay_preload_resident();
  // Warm start is on by default: only a value beginning with 0, n or N turns it off, and an empty
  // value leaves it on.
  const char* warm = std::getenv("PSX_OVERLAY_IMAGE_WARM");
  if (!(warm && (warm[0] == '0' || warm[0] == 'n' || warm[0] == 'N'))) overlay_shards::warm_start();
  overlay_tier::apply_env_switches();
  s.active = 1;
}

const OverlayRuntimeApi* overlay_runtime_api_build(void) {
  overlay_tier::fill_api();
  return &g_api;
}

const char* overlay_native_arch(void) { return "linux-x64"; }

// Runs guest code from pc until return_pc. The previous mode is saved and put back rather than set
// to a constant, so nested dispatches unwind correctly. The result is that of the second probe
// call, or 0 without a probe.
int32_t overlay_api_dispatch(PsxCpuContext* ctx, uint32_t pc, uint32_t return_pc) {
  const OverlayCoreServices& L = overlay_core;
  if (L.xprobe_note) L.xprobe_note(ctx, pc, return_pc, 0);
  int32_t* mode = overlay_tier::dispatch_mode();
  const int32_t saved = *mode;
  *mode = 3;
  if (L.bios_run_until) L.bios_run_until(ctx, pc, return_pc);
  *mode = saved;
  return L.xprobe_note ? L.xprobe_note(ctx, pc, return_pc, 1) : 0;
}

// The 0 is a filler: delivery does not read the resume pc in this form.
void overlay_api_irq_check(PsxCpuContext* ctx) { overlay_tier::irq_check(ctx, false, 0); }
void overlay_api_irq_check_at(PsxCpuContext* ctx, uint32_t resume_pc) { overlay_tier::irq_check(ctx, true, resume_pc); }

void overlay_api_add_cycles(uint32_t n) {
  if (overlay_core.charge_cycles) overlay_core.charge_cycles(n);
}

// Only records the request; nothing is switched here. A later request overwrites the two values,
// while the count keeps growing.
void overlay_native_request_fallback(PsxCpuContext*, uint32_t a, uint32_t b) {
  g_state.fallback_requested = 1;
  g_state.fallback_a = a;
  g_state.fallback_b = b;
  ++g_state.fallback_count;
}

int overlay_native_set_exec(int on) {
  g_state.native_exec = on ? 1 : 0;
  return g_state.native_exec;
}
int overlay_native_exec_enabled(void) { return g_state.native_exec; }

// The value -1 means undecided. The environment is read on first use and the answer kept, so later
// changes to the variable have no effect. It is on unless the value begins with 0, n or N.
int overlay_unit_defer_enabled(void) {
  if (g_state.unit_defer < 0) {
    const char* v = std::getenv("PSX_OVERLAY_UNIT_DEFER");
    g_state.unit_defer = (v && (v[0] == '0' || v[0] == 'n' || v[0] == 'N')) ? 0 : 1;
  }
  return g_state.unit_defer;
}

int overlay_native_set_load_freeze(int on) {
  g_state.load_freeze = on ? 1 : 0;
  return g_state.load_freeze;
}
int overlay_native_load_frozen(void) { return g_state.load_freeze; }

// Restarts the rate counter and the suppressed total, so figures read afterwards belong to the new
// setting. With on set, a rate of 0 blocks all checks.
int overlay_irq_set_suppress(int on, uint32_t rate) {
  g_state.irq_suppress = on ? 1 : 0;
  g_state.irq_rate = rate;
  g_state.irq_rate_counter = 0;
  g_state.irq_suppressed = 0;
  return g_state.irq_suppress;
}

void overlay_irq_get_suppress(int* on, uint32_t* rate, uint64_t* suppressed) {
  if (on) *on = g_state.irq_suppress;
  if (rate) *rate = g_state.irq_rate;
  if (suppressed) *suppressed = g_state.irq_suppressed;
}

// Segment bits are stripped, so 0x80012340 and 0xA0012340 are one entry. Duplicates are looked for
// before the capacity test, so adding a known address to a full list still returns the count; a
// new one returns -1.
int overlay_native_block_add(uint32_t address) {
  const uint32_t p = address & 0x1FFFFFFFu;
  for (int i = 0; i < g_state.native_block_count; ++i)
    if (g_state.native_block[i] == p) return g_state.native_block_count;
  if (g_state.native_block_count >= overlay_tier::kNativeBlockMax) return -1;
  g_state.native_block[g_state.native_block_count++] = p;
  return g_state.native_block_count;
}

void overlay_native_block_clear(void) {
  g_state.native_block_count = 0;
  g_state.native_block_hits = 0;
}

// Copies at most max entries but returns the full count, so a caller can pass a null list to learn
// the size first.
int overlay_native_block_list(uint32_t* list, int max) {
  const int n = g_state.native_block_count < max ? g_state.native_block_count : max;
  for (int i = 0; list && i < n; ++i) list[i] = g_state.native_block[i];
  return g_state.native_block_count;
}

uint64_t overlay_native_block_hits(void) { return g_state.native_block_hits; }

// Clears every result along with setting the address, so later readings belong to this address
// alone. The index starts at -2 and the other undecided results at -1.
void overlay_cps_probe_arm(uint32_t address) {
  overlay_tier::CpsProbe& p = g_state.probe;
  p.address = address & 0x1FFFFFFFu;
  p.hits = 0;
  p.chosen_address = 0;
  p.chosen_index = -2;
  p.chosen_ranges = -1;
  p.validation = -1;
  p.outcome = -1;
  p.in_range = 0;
}

void overlay_cps_probe_read(uint32_t* address, uint64_t* hits, uint32_t* chosen_address, int32_t* chosen_index,
                            int32_t* chosen_ranges, int32_t* validation, int32_t* outcome, int32_t* in_range) {
  const overlay_tier::CpsProbe& p = g_state.probe;
  if (address) *address = p.address;
  if (hits) *hits = p.hits;
  if (chosen_address) *chosen_address = p.chosen_address;
  if (chosen_index) *chosen_index = p.chosen_index;
  if (chosen_ranges) *chosen_ranges = p.chosen_ranges;
  if (validation) *validation = p.validation;
  if (outcome) *outcome = p.outcome;
  if (in_range) *in_range = p.in_range;
}

// Same wrap rule as the load generation: 0 is skipped and the negative cache wiped, since its
// entries record this number too.
void overlay_native_bump_write_gen(void) {
  if (g_state.write_gen == 0xFFFFFFFFu) {
    overlay_tier::neg_clear();
    g_state.write_gen = 1;
  } else {
    ++g_state.write_gen;
  }
}

// Forgets the checked regions and advances the load generation, so negative results recorded
// before the reset stop matching.
void overlay_native_reset_checks(void) {
  g_state.region_count = 0;
  overlay_tier::advance_load_gen();
}

// Moves each validation stamp half the 32-bit range away, 5 becoming 0x80000005, so it no longer
// equals the generation it recorded.
void overlay_native_invalidate_validations(void) {
  for (OverlayCandidate& c : overlay_shards::reg().cands) c.val_gen += 0x80000000u;
}

// A depth above 64 is ignored, which keeps depth - 1 a valid index into the call stack. The
// in-progress word is stored either way.
void overlay_native_set_call_state(uint32_t depth, uint32_t in_progress) {
  if (depth <= static_cast<uint32_t>(overlay_tier::kNativeStackMax)) overlay_native_depth = static_cast<int32_t>(depth);
  g_state.in_progress = in_progress;
}

OverlayFlushFn* overlay_cycle_flush_hook(void) { return &g_state.flush_hook; }

void overlay_native_call_state(uint32_t* depth, uint32_t* in_progress) {
  if (depth) *depth = static_cast<uint32_t>(overlay_native_depth);
  if (in_progress) *in_progress = g_state.in_progress;
}

// Longer text is cut to fit the 256-byte buffer, terminator included. The pointer from
// overlay_last_msg refers to this same buffer, so its text changes with the next message.
void overlay_last_msg_set(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(g_state.last_msg, sizeof g_state.last_msg, format, ap);
  va_end(ap);
}

const char* overlay_last_msg(void) { return g_state.last_msg; }

void overlay_native_on_capture_replaced(uint32_t, uint32_t, const void*) {}

uint32_t overlay_native_in_progress(void) { return g_state.in_progress; }
uint32_t overlay_native_call_pc(void) { return g_state.in_progress; }
int overlay_native_registered_count(void) { return static_cast<int>(overlay_shards::reg().registered); }

void overlay_loader_status(int* active, int* registered, int* regions_checked, const char** cache_root,
                           const char** game_id, uint32_t* regions, int max_regions, int* region_count,
                           uint32_t* last_crc, int* file_found) {
  if (active) *active = g_state.active;
  if (registered) *registered = overlay_native_registered_count();
  if (regions_checked) *regions_checked = g_state.region_count;
  if (cache_root) *cache_root = g_state.cache_root;
  if (game_id) *game_id = g_state.game_id;
  // The copy is limited by the caller's array, while region_count still reports the full number. A
  // null array skips the copy.
  const int n = g_state.region_count < max_regions ? g_state.region_count : max_regions;
  for (int i = 0; regions && i < n; ++i) regions[i] = g_state.regions[i];
  if (region_count) *region_count = g_state.region_count;
  if (last_crc) *last_crc = g_state.last_crc;
  if (file_found) *file_found = g_state.file_found;
}

void overlay_loader_counters(uint64_t* loads, uint64_t* invalidations, uint64_t* unregistered,
                             uint64_t* native_dispatches, uint64_t* interp_fallbacks, uint64_t* stale_blocked,
                             uint32_t* smc_pc, uint32_t* smc_address, uint32_t* smc_size, uint64_t* regions,
                             uint64_t* revalidations) {
  const overlay_shards::Registry& r = overlay_shards::reg();
  if (loads) *loads = r.loads;
  if (invalidations) *invalidations = g_state.invalidations;
  if (unregistered) *unregistered = r.unregistered;
  if (native_dispatches) *native_dispatches = g_state.dispatch_native;
  if (interp_fallbacks) *interp_fallbacks = g_state.dispatch_interp_fallback;
  if (stale_blocked) *stale_blocked = g_state.stale_blocked;
  if (smc_pc) *smc_pc = g_state.smc_pc;
  if (smc_address) *smc_address = g_state.smc_address;
  if (smc_size) *smc_size = g_state.smc_size;
  if (regions) *regions = r.loads;
  if (revalidations) *revalidations = g_state.revalidations;
}

void overlay_validation_counters(uint64_t* registered, uint64_t* smc_blacklisted, uint64_t* table_size,
                                 uint64_t* loads, uint32_t* last_crc, uint64_t* reval_attempts,
                                 uint64_t* reval_crc_miss, uint32_t* last_crc_again) {
  const overlay_shards::Registry& r = overlay_shards::reg();
  if (registered) *registered = r.registered;
  if (smc_blacklisted) *smc_blacklisted = g_state.smc_blacklisted;
  if (table_size) *table_size = r.cands.size();
  if (loads) *loads = r.loads;
  if (last_crc) *last_crc = g_state.last_crc;
  if (reval_attempts) *reval_attempts = g_state.reval_attempts;
  if (reval_crc_miss) *reval_crc_miss = g_state.reval_crc_miss;
  if (last_crc_again) *last_crc_again = g_state.last_crc;
}

uint64_t overlay_gen_fastpath_count(void) { return g_state.gen_fastpath; }
uint64_t overlay_range_link_count(void) { return overlay_shards::reg().range_links; }
int overlay_range_index_overflow(void) { return overlay_shards::reg().cpages.overflow ? 1 : 0; }
uint64_t overlay_lazy_manifest_count(void) { return overlay_shards::reg().manifest.size(); }
int overlay_lazy_manifest_overflow(void) { return overlay_shards::reg().manifest_overflow ? 1 : 0; }
uint64_t overlay_candidate_overflow(void) { return overlay_shards::reg().dropped; }
uint64_t overlay_pair_alias_count(void) { return overlay_shards::reg().pair_aliases; }
uint64_t overlay_segment_alias_interp_count(void) { return g_state.segment_alias_interp; }
uint64_t overlay_segment_native_count(void) { return g_state.segment_native; }

void overlay_native_irq_counters(uint64_t out[6]) {
  // The size is taken from the member because an array parameter is really a pointer, and sizeof
  // on it would give only the pointer's size.
  if (out) std::memcpy(out, g_state.irq_counts, sizeof g_state.irq_counts);
}

int overlay_native_unit_depth(void) { return g_state.unit_depth; }

uint32_t overlay_last_crc(uint32_t, uint32_t* found) {
  if (found) *found = 0;
  return g_state.last_crc;
}

void overlay_load_time_stats(uint64_t* total_us, uint64_t* max_us, uint64_t* last_us) {
  const overlay_shards::Registry& r = overlay_shards::reg();
  if (total_us) *total_us = r.load_us_total;
  if (max_us) *max_us = r.load_us_max;
  if (last_us) *last_us = r.load_us_last;
}

// Reading also resets the counts, so each call reports the busiest entry since the previous one.
// On a tie the lower slot wins, and with diagnostics off both outputs are 0.
uint64_t overlay_hot_native_entry(uint32_t* address, uint64_t* count) {
  uint32_t best_address = 0;
  uint64_t best = 0;
  if (g_state.perf_diag) {
    for (overlay_tier::HotEntry& h : g_state.hot) {
      if (h.count > best) {
        best = h.count;
        best_address = h.address;
      }
      h.count = 0;
    }
  }
  if (address) *address = best_address;
  if (count) *count = best;
  return best;
}

void overlay_native_fallback_info(uint32_t* a, uint32_t* b, uint64_t* requests) {
  if (a) *a = g_state.fallback_a;
  if (b) *b = g_state.fallback_b;
  if (requests) *requests = g_state.fallback_count;
}
}  // extern "C"
