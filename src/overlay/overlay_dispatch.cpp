/*
 * Decides whether a guest call runs as native shard code or goes back to the interpreter. An
 * address is split into segment and physical part, then looked up first as an exact entry and, for
 * continuation-passing code, as a point inside a function. A lazy load may bring in a library
 * between those steps. Candidates are checked against live RAM before they run, with generation
 * sums sparing most of the hashing. The candidate states, the miss cache and the native call stack
 * are shared, so a store into running code can bar that function from later calls.
 */
#include "overlay/overlay_dispatch.h"

#include <dlfcn.h>

#include <cstring>
#include <string>

#include "overlay/overlay_api.h"
#include "overlay/overlay_api_links.h"
#include "overlay/overlay_services.h"
#include "overlay/overlay_shadow.h"
#include "overlay/overlay_shards.h"

using overlay_shards::reg;
using overlay_dispatch::fall_back;
using overlay_tier::state;

namespace {
// Must stay a power of two: slots are picked with the mask 0x3FFF, which is 16384 - 1.
constexpr uint32_t kInteriorSize = 16384;
// One direct-mapped slot of the interior lookup: key is segment | physical address, gen the
// registration generation at the time of the search. A new reg_gen therefore outdates the slots
// without clearing them.
struct InteriorEntry {
  uint32_t key, gen;
  int32_t index;
};
InteriorEntry g_interior[kInteriorSize];
OverlayNativeRingEntry g_ring[16384];
uint64_t g_ring_counter, g_ring_seq;

// The accepted top three bits are those of the MIPS segments KUSEG, KSEG0 and KSEG1, which alias
// the same physical memory.
bool seg_ok(uint32_t seg) { return seg == 0 || seg == 0x80000000u || seg == 0xA0000000u; }

// Says whether an address may hold run-time loaded code. Anything below 0x10000 or at or above the
// region floor counts outright; the span between counts only where code_dirty reports it. Lazy
// loads and the miss cache are used only inside this area.
bool in_overlay_area(uint32_t p) {
  const OverlayCoreServices& L = overlay_core;
  if (p < 0x10000u) return true;
  if (L.region_floor && p >= L.region_floor()) return true;
  return L.code_dirty && L.code_dirty(p);
}

uint32_t dirty_epoch() { return overlay_core.dirty_epoch ? overlay_core.dirty_epoch() : 0; }

// Subtracting the start before comparing keeps start + length from wrapping. Ranges are half open:
// start 0x1000 with length 0x10 holds 0x100F but not 0x1010.
bool in_ranges(const OverlayCandidate& c, uint32_t p) {
  for (int i = 0; i < c.count; ++i)
    if (p >= c.starts[i] && p - c.starts[i] < c.lengths[i]) return true;
  return false;
}

// Ranges that merely touch do not overlap, since both comparisons are strict.
bool ranges_overlap(const OverlayCandidate& a, const OverlayCandidate& b) {
  for (int i = 0; i < a.count; ++i)
    for (int k = 0; k < b.count; ++k)
      if (a.starts[i] < b.starts[k] + b.lengths[k] && b.starts[k] < a.starts[i] + a.lengths[i]) return true;
  return false;
}

bool is_control_transfer(uint32_t w) {
  const uint32_t op = w >> 26;
  if (op == 0) return (w & 0x3Fu) == 8 || (w & 0x3Fu) == 9;
  if (op == 1) {
    const uint32_t rt = (w >> 16) & 31u;
    return rt == 0 || rt == 1 || rt == 16 || rt == 17;
  }
  return op >= 2 && op <= 7;
}
// Instructions that make a range unacceptable wherever they occur: REGIMM forms outside the four
// known branches, the branch-likely opcodes 0x14 to 0x17, and coprocessor branches (opcode 0x10 to
// 0x13 with rs equal to 8).
bool is_rejected(uint32_t w) {
  const uint32_t op = w >> 26;
  if (op == 1) {
    const uint32_t rt = (w >> 16) & 31u;
    return !(rt == 0 || rt == 1 || rt == 16 || rt == 17);
  }
  if (op >= 0x14 && op <= 0x17) return true;
  return op >= 0x10 && op <= 0x13 && ((w >> 21) & 31u) == 8;
}


// The list holds physical addresses, so callers strip the segment first. This leaves the hit
// counter alone; overlay_native_block_check is the counting form.
bool block_listed(uint32_t p) {
  const overlay_tier::State& s = state();
  for (int i = 0; i < s.native_block_count; ++i)
    if (s.native_block[i] == p) return true;
  return false;
}

// Remembers that the address had nothing to run, stamped with three generations.
// overlay_native_try_call trusts the slot only while all three still match, so a change in any of
// them makes the address be looked up afresh. A miss that maps to the same slot simply replaces
// this one.
void store_miss(uint32_t address) {
  overlay_tier::State& s = state();
  overlay_tier::NegEntry& e = s.neg[(address >> 2) & 0x3FFFu];
  e.address = address;
  e.epoch = dirty_epoch();
  e.write_gen = s.write_gen;
  e.load_gen = s.load_gen;
}

// The bucket is chosen by physical address, so aliases in different segments share a chain; the
// full address is compared to tell them apart.
bool manifest_has_exact(uint32_t address) {
  const auto& r = reg();
  const uint32_t p = address & 0x1FFFFFFFu;
  for (int32_t i = r.bucket[(p * 31153u) & 0xFFFFu]; i >= 0; i = r.manifest[i].next_bucket)
    if (r.manifest[i].record.entry == address) return true;
  return false;
}

// A cheap filter that ignores candidate state: a stale function still counts here and is judged
// later by candidate_valid.
bool chain_has_segment(uint32_t p, uint32_t seg) {
  const auto& r = reg();
  for (int32_t i = overlay_shards::entry_first(p); i >= 0; i = r.cands[i].next)
    if (r.cands[i].segment == seg) return true;
  return false;
}

// Searches the loaded list again only when its size differs from the size at the last search,
// because this is asked for many manifest candidates during one lazy load.
bool entry_loaded_memo(int ei) {
  auto& r = reg();
  OverlayCacheEntry& e = r.entries[ei];
  const int32_t n = static_cast<int32_t>(r.loaded.size());
  if (e.memo_loaded_count != n) {
    e.memo_loaded_count = n;
    e.memo_found = overlay_shards::loaded_has(e.path) ? 1 : 0;
  }
  return e.memo_found != 0;
}

bool entry_qualifies(int ei) {
  const auto& r = reg();
  if (ei < 0 || static_cast<size_t>(ei) >= r.entries.size()) return false;
  const OverlayCacheEntry& e = r.entries[ei];
  return !e.bad && !e.suppressed && !entry_loaded_memo(ei);
}

// The winner of two manifest candidates: higher flavor, later write time,
// greater path.
bool better(int32_t a, int32_t b) {
  // A negative b means nothing has been picked yet. Two candidates of the same owner tie on every
  // test and give false, so the one seen first stays.
  if (b < 0) return true;
  const auto& r = reg();
  const OverlayCacheEntry& ea = r.entries[r.manifest[a].owner];
  const OverlayCacheEntry& eb = r.entries[r.manifest[b].owner];
  if (ea.flavor != eb.flavor) return ea.flavor > eb.flavor;
  if (ea.write_time != eb.write_time) return ea.write_time > eb.write_time;
  return ea.path > eb.path;
}

// A library is valid as a whole only if all its functions were indexed and each matches RAM now.
// The walk goes on after a failure, which also refreshes the cached verdicts of the remaining
// functions.
bool bundle_valid(int ei) {
  auto& r = reg();
  const OverlayCacheEntry& e = r.entries[ei];
  if (e.function_count < 1 || e.indexed_count != e.function_count) return false;
  bool all = true;
  for (int32_t i = r.dll_chain[ei]; i >= 0; i = r.manifest[i].next_in_dll)
    if (!overlay_manifest_candidate_valid(i)) all = false;
  return all;
}
}  // namespace

// The counter is the total number of calls, not an index: the newest entry sits at (counter - 1) &
// 0x3FFF.
const OverlayNativeRingEntry* overlay_native_ring(uint64_t* counter) {
  if (counter) *counter = g_ring_counter;
  return g_ring;
}

namespace overlay_dispatch {
void reset() {
  std::memset(g_interior, 0, sizeof g_interior);
  std::memset(g_ring, 0, sizeof g_ring);
  g_ring_counter = g_ring_seq = 0;
}

// Walks down from the address's page while the page below is dirty, and stops at a floor. With a
// region floor of 0x98000, address 0x9A123 and pages 0x98 and 0x99 dirty, it steps from 0x9A to
// 0x98 and returns 0x98000; if only 0x99 were dirty it would return 0x99000. Addresses under
// 0x10000 have floor page 0, and those between there and the region floor have page 16, so a run
// never crosses these limits.
uint32_t recovered_region(uint32_t p) {
  const OverlayCoreServices& L = overlay_core;
  uint32_t floor_page;
  const uint32_t page = p >> 12;
  const uint32_t region_floor = L.region_floor ? L.region_floor() : 0;
  if (p <= 0xFFFFu)
    floor_page = 0;
  else if (page < (region_floor >> 12))
    floor_page = 16;
  else
    floor_page = region_floor >> 12;
  uint32_t pg = page;
  while (pg > floor_page && L.dirty_word) {
    const uint32_t below = pg - 1;
    // One bit per page, 32 to a word: page 0x99 is bit 25 of word 4.
    if (!((L.dirty_word(below >> 5) >> (below & 31)) & 1u)) break;
    pg = below;
  }
  return pg << 12;
}

int32_t fall_back(uint32_t address) {
  overlay_tier::State& s = state();
  ++s.dispatch_interp_fallback;
  if (address < 0x80000000u || address > 0x9FFFFFFFu) ++s.segment_alias_interp;
  return 0;
}

// State 0 is valid, 1 is stale and 2 is blacklisted; 2 is refused here without looking at RAM.
// Otherwise an unchanged generation sum lets the last verdict stand, and a changed one costs a CRC
// and an exit check. A stale function can become valid again when its bytes return.
bool candidate_valid(int32_t index, bool exact) {
  overlay_tier::State& s = state();
  auto& r = reg();
  OverlayCandidate& c = r.cands[index];
  if (c.state == 2) return false;
  const uint32_t sum = overlay_shards::ranges_gen_sum(c.starts, c.lengths, c.count);
  if (sum == c.val_gen) {
    if (c.state == 1) return false;
    ++s.gen_fastpath;
    return true;
  }
  ++s.reval_attempts;
  const uint32_t crc = overlay_shards::ranges_crc(c.starts, c.lengths, c.count);
  s.last_crc = crc;
  // Stored before the verdict is known, so a failure is cached too: the next call with the same
  // sum returns false without hashing.
  c.val_gen = sum;
  if (crc == c.crc && overlay_validate_exits(c.starts, c.lengths, c.count)) {
    // The registered count follows the functions in state 0, so it changes only when the state
    // does.
    if (c.state != 0) {
      c.state = 0;
      ++r.registered;
      if (exact) ++s.revalidations;
    }
    return true;
  }
  ++s.reval_crc_miss;
  if (c.state == 0) {
    ++s.invalidations;
    if (r.registered > 0) --r.registered;
  }
  c.state = 1;
  ++s.stale_blocked;
  return false;
}

// With no address set, a candidate is selected until it has 32 passes. With one set, it is
// selected if the address is its entry, lies in its ranges, or is the entry of a function whose
// ranges overlap its own.
bool diff_filter_selects(int32_t index) {
  const overlay_tier::State& s = state();
  const auto& r = reg();
  const OverlayCandidate& c = r.cands[index];
  if (s.diff_addr == 0) return c.diff_passes < 32;
  const uint32_t f = s.diff_addr & 0x1FFFFFFFu;
  if (f == c.entry || in_ranges(c, f)) return true;
  for (int32_t i = overlay_shards::entry_first(f); i >= 0; i = r.cands[i].next)
    if (ranges_overlap(r.cands[i], c)) return true;
  return false;
}

// Native calls nest, so the caller's flush hook runs before the callee starts and is put back
// afterwards. The callee's own hook runs after its function returns and before that restore. The
// dispatch mode is saved and restored the same way.
void call_with_flush(PsxCpuContext* ctx, int32_t index) {
  overlay_tier::State& s = state();
  const OverlayCandidate& c = reg().cands[index];
  int32_t* mode = overlay_tier::dispatch_mode();
  const int32_t saved_mode = *mode;
  const OverlayFlushFn outer = s.flush_hook;
  if (outer) outer();
  // An owner outside the hook table gets no hook, rather than inheriting the caller's.
  s.flush_hook = (c.owner >= 0 && c.owner < overlay_shards::kOwnerCap) ? reg().flush_hooks[c.owner] : nullptr;
  *mode = 2;
  c.fn(ctx);
  if (s.flush_hook) s.flush_hook();
  s.flush_hook = outer;
  *mode = saved_mode;
}

int32_t run_native(PsxCpuContext* ctx, int32_t index, uint32_t address) {
  overlay_tier::State& s = state();
  const OverlayCoreServices& L = overlay_core;
  OverlayCandidate& c = reg().cands[index];
  // 1. Ring entry.
  OverlayNativeRingEntry& ring = g_ring[g_ring_counter++ & 0x3FFFu];
  ring.address = address;
  ring.crc = c.crc;
  ring.frame = L.host_frame ? L.host_frame() : 0;
  ring.seq = ++g_ring_seq;
  // Cleared before the call and set after it, so a call that has not come back can be told apart
  // in the ring.
  ring.returned = 0;
  // 2. In-progress address.
  const uint32_t saved_in_progress = s.in_progress;
  ++s.calls_total;
  s.in_progress = c.entry;
  overlay_tier::hot_note(c.entry);
  // 3. Native call stack.
  bool pushed = false;
  // Past the stack limit the call still runs, but is not recorded. The flag makes sure such a call
  // does not later pop an entry belonging to one of its callers.
  if (overlay_native_depth < overlay_tier::kNativeStackMax) {
    s.call_stack[overlay_native_depth++] = index;
    pushed = true;
  }
  ++s.dispatch_native;
  // The function receives only ctx, so pc carries the address being entered, which for an interior
  // call differs from the candidate's entry.
  ctx->pc = address;
  // 4-6. The call with its flush hooks.
  call_with_flush(ctx, index);
  // 7. Post-return interrupt pump.
  if (s.irq_post_pump && !overlay_shadow_active()) {
    const uint64_t now = L.sched_now ? L.sched_now() : 0;
    // Limits how often interrupts are polled. With a budget of 1000 and a last check at 5000, a
    // return at 5600 is suppressed and one at 6100 polls. A budget of 0 polls on every return, and
    // a last check of ~0 means no check has been made yet.
    if (s.irq_budget != 0 && s.irq_last_check != ~0ull && now - s.irq_last_check < s.irq_budget) {
      ++s.irq_counts[1];
      ++s.irq_suppressed;
    } else {
      s.irq_last_check = now;
      if (ctx->pc != 0) {
        if (L.irq_poll) L.irq_poll(ctx, ctx->pc);
      } else if (L.irq_service) {
        L.irq_service(ctx);
      }
    }
  }
  // 8. Pop.
  if (pushed && overlay_native_depth > 0) --overlay_native_depth;
  ring.returned = 1;
  s.in_progress = saved_in_progress;
  // 9. A fallback request hands the call back to the interpreter.
  if (s.fallback_requested) {
    s.fallback_requested = 0;
    --s.dispatch_native;
    return fall_back(address);
  }
  if (address < 0x80000000u || address > 0x9FFFFFFFu) ++s.segment_native;
  return 1;
}
}  // namespace overlay_dispatch

extern "C" {
void overlay_dispatch_reset_interior(void) { std::memset(g_interior, 0, sizeof g_interior); }

// Checks the shape of the ranges first, then scans every word. The limit of 16 ranges matches the
// folded array, and the word loop relies on aligned starts and lengths that are multiples of 4.
// Any failure returns 0.
int overlay_validate_exits(const uint32_t* starts, const uint32_t* lengths, int count) {
  const OverlayCoreServices& L = overlay_core;
  if (!L.ram || !L.ram_size || !L.ram() || count < 1 || count > 16) return 0;
  const uint8_t* ram = L.ram();
  uint32_t folded[16];
  for (int i = 0; i < count; ++i) {
    const uint32_t p = starts[i] & 0x1FFFFFFFu;
    if ((p & 3u) || lengths[i] < 4 || (lengths[i] & 3u) || p > 0x7FFFFFu) return 0;
    if (!overlay_shards::range_in_ram(p, lengths[i], &folded[i])) return 0;
  }
  // Reads through the folded RAM offset, while the delay slot test below works on the unfolded
  // physical addresses.
  auto word_at = [&](int i, uint32_t off) {
    uint32_t w;
    std::memcpy(&w, ram + folded[i] + off, 4);
    return w;
  };
  for (int i = 0; i < count; ++i) {
    const uint32_t p = starts[i] & 0x1FFFFFFFu;
    for (uint32_t off = 0; off < lengths[i]; off += 4) {
      const uint32_t w = word_at(i, off);
      if (is_rejected(w)) return 0;
      if (!is_control_transfer(w)) continue;
      // The delay slot may lie in another of the ranges. For a range at 0x10000 of length 0x1000,
      // a branch at 0x10FFC has its slot at 0x11000, which is accepted only if some range covers
      // that word.
      const uint32_t slot = p + off + 4;
      if (slot > 0x7FFFFCu) return 0;
      int in = -1;
      for (int k = 0; k < count && in < 0; ++k) {
        const uint32_t s = starts[k] & 0x1FFFFFFFu;
        if (slot >= s && slot + 4 <= s + lengths[k]) in = k;
      }
      if (in < 0) return 0;
      const uint32_t d = word_at(in, slot - (starts[in] & 0x1FFFFFFFu));
      // A jump or branch sitting in a delay slot is refused as well.
      if (is_control_transfer(d) || (d >> 26) == 1 || is_rejected(d)) return 0;
    }
  }
  return 1;
}

int32_t overlay_fp_log_wants(uint32_t pc) {
  return overlay_fp_log_enabled() && overlay_native_has_candidate(pc) && in_overlay_area(pc & 0x1FFFFFFFu) ? 1 : 0;
}

int32_t overlay_native_armed(void) { return state().active && !reg().cands.empty() ? 1 : 0; }

// Reads only the call-target bit and validates nothing, so a 1 means the call is worth offering,
// not that it will run.
int32_t overlay_native_has_candidate(uint32_t address) {
  if (!state().active) return 0;
  const uint32_t p = address & 0x1FFFFFFFu;
  return overlay_shards::call_bit(p) ? 1 : 0;
}

// Besides holding p, the candidate must have its entry as its lowest start; functions with code
// below their entry are not entered in the middle. Validation passes exact as false, which keeps
// the revalidation counter for exact entries.
int overlay_interior_candidate_valid(int32_t index, uint32_t seg, uint32_t p) {
  auto& r = reg();
  if (index < 0 || static_cast<size_t>(index) >= r.cands.size()) return 0;
  const OverlayCandidate& c = r.cands[index];
  if (c.state == 2 || c.segment != seg || c.count < 1 || !in_ranges(c, p)) return 0;
  uint32_t lowest = c.starts[0];
  for (int i = 1; i < c.count; ++i)
    if (c.starts[i] < lowest) lowest = c.starts[i];
  if (lowest != c.entry) return 0;
  return overlay_dispatch::candidate_valid(index, false) ? 1 : 0;
}

// Returns the best valid function containing p, or -1. The higher flavor wins, and on equal flavor
// the higher index.
int32_t overlay_find_interior_candidate(uint32_t seg, uint32_t p) {
  const overlay_tier::State& s = state();
  if (!s.active || p > 0x7FFFFFu) return -1;
  const uint32_t key = seg | p;
  InteriorEntry& e = g_interior[(key * 14769u) & 0x3FFFu];
  // A cached index is validated again before use, because RAM can change without reg_gen changing.
  // That also covers a zeroed slot, whose index 0 would otherwise pass for a real answer.
  if (e.key == key && e.gen == s.reg_gen && e.index >= 0 && overlay_interior_candidate_valid(e.index, seg, p))
    return e.index;
  auto& r = reg();
  int32_t best = -1;
  auto consider = [&](int32_t i) {
    if (!overlay_interior_candidate_valid(i, seg, p)) return;
    if (best < 0 || r.cands[i].flavor > r.cands[best].flavor ||
        (r.cands[i].flavor == r.cands[best].flavor && i > best))
      best = i;
  };
  // When the page lists have overflowed they are not consulted, and every candidate is scanned
  // instead.
  if (r.cpages.overflow) {
    for (size_t i = 0; i < r.cands.size(); ++i) consider(static_cast<int32_t>(i));
  } else {
    for (int32_t n = r.cpages.head[p >> 12]; n >= 0; n = r.cpages.nodes[n].next) consider(r.cpages.nodes[n].candidate);
  }
  e.key = key;
  e.gen = s.reg_gen;
  e.index = best;
  return best;
}

// Same scheme as candidate_valid, for functions known from a manifest but not necessarily loaded.
// The verdict is reused while the generation sum is unchanged; a state other than 0 or 1 falls
// through to the hash even if the sums happen to agree.
int overlay_manifest_candidate_valid(int32_t index) {
  auto& r = reg();
  OverlayManifestCandidate& m = r.manifest[index];
  const OverlayManifestRecord& rec = m.record;
  if (!overlay_manifest_record_valid(rec)) return 0;
  uint32_t phys[16];
  for (int i = 0; i < rec.count; ++i) phys[i] = rec.starts[i] & 0x1FFFFFFFu;
  const uint32_t sum = overlay_shards::ranges_gen_sum(phys, rec.lengths, rec.count);
  if (static_cast<uint32_t>(m.gen_sum) == sum) {
    if (m.state == 1) return 0;
    if (m.state == 0) return 1;
  }
  m.gen_sum = static_cast<int32_t>(sum);
  bool inside = false;
  const uint32_t crc = overlay_shards::ranges_crc(phys, rec.lengths, rec.count, &inside);
  state().last_crc = crc;
  if (!inside || crc != rec.crc) {
    m.state = 1;
    return 0;
  }
  m.state = overlay_validate_exits(phys, rec.lengths, rec.count) ? 0 : 1;
  return m.state == 0 ? 1 : 0;
}

// Picks the best library not yet loaded for the address and loads it; 1 means something was
// registered and the caller should look again. Nothing is loaded while loads are frozen or netplay
// is resimulating.
int overlay_lazy_load(uint32_t seg, uint32_t p) {
  overlay_tier::State& s = state();
  if (s.load_freeze) return 0;
  if (overlay_core.netplay_resimulating && overlay_core.netplay_resimulating()) return 0;
  auto& r = reg();
  const uint32_t region = overlay_dispatch::recovered_region(p);
  bool known = false;
  for (int i = 0; i < s.region_count; ++i) known = known || s.regions[i] == region;
  if (!known && s.region_count < 256) s.regions[s.region_count++] = region;
  const size_t attempts = r.entries.size();
  // A failed load marks its entry bad, so the next pass picks a different one; the number of
  // entries bounds the retries.
  for (size_t attempt = 0; attempt < attempts; ++attempt) {
    int32_t region_pick = -1, bundle_pick = -1;
    auto qualifies = [&](int32_t mi) {
      const OverlayManifestCandidate& m = r.manifest[mi];
      return entry_qualifies(m.owner) && (m.record.entry & 0xE0000000u) == seg && overlay_manifest_candidate_valid(mi);
    };
    bool exact_found = false;
    for (int32_t mi = r.bucket[(p * 31153u) & 0xFFFFu]; mi >= 0; mi = r.manifest[mi].next_bucket) {
      const OverlayManifestCandidate& m = r.manifest[mi];
      if ((m.record.entry & 0x1FFFFFFFu) != p || !qualifies(mi)) continue;
      // Two picks are tracked. The region pick needs a matching region and this one function
      // valid; the bundle pick may come from any region but needs every function of its library
      // valid.
      if (r.entries[m.owner].region == region) {
        exact_found = true;
        if (better(mi, region_pick)) region_pick = mi;
      }
      if (bundle_valid(m.owner) && better(mi, bundle_pick)) bundle_pick = mi;
    }
    // Without an exact entry in this region, functions that merely contain the address are
    // considered too, through the page lists.
    if (!exact_found && p < 0x800000u) {
      for (int32_t n = r.mpages.head[p >> 12]; n >= 0; n = r.mpages.nodes[n].next) {
        const int32_t mi = r.mpages.nodes[n].candidate;
        const OverlayManifestCandidate& m = r.manifest[mi];
        bool holds = false;
        for (int k = 0; k < m.record.count; ++k) {
          const uint32_t st = m.record.starts[k] & 0x1FFFFFFFu;
          if (p >= st && p - st < m.record.lengths[k]) holds = true;
        }
        if (!holds || !qualifies(mi)) continue;
        if (r.entries[m.owner].region == region && better(mi, region_pick)) region_pick = mi;
        if (bundle_valid(m.owner) && better(mi, bundle_pick)) bundle_pick = mi;
      }
    }
    int32_t pick = bundle_pick;
    // The bundle pick wins a tie: with flavor 2 on both sides it is kept, and the region pick
    // replaces it only from flavor 3 up.
    if (region_pick >= 0 &&
        (bundle_pick < 0 || r.entries[r.manifest[region_pick].owner].flavor > r.entries[r.manifest[bundle_pick].owner].flavor))
      pick = region_pick;
    if (pick < 0) return 0;
    const int ei = r.manifest[pick].owner;
    overlay_shards::WarmSlot& w = r.warm[ei];
    int32_t queued = 1;
    // Moves the slot from 1 to 3 only if it is still queued; a slot in another state is left as it
    // is.
    w.state.compare_exchange_strong(queued, 3);
    s.file_found = 1;
    // Copied so the path stays usable even if the load changes the entries.
    const std::string path = r.entries[ei].path;
    const int got = overlay_load_dll(path.c_str(), nullptr);
    if (got < 1) r.entries[ei].bad = 1;
    int32_t mapped = 2;
    // The warm handle is closed only after the load, so the library stays mapped in the meantime.
    // Exchanging it with null ensures it is closed once.
    if (w.state.compare_exchange_strong(mapped, 0))
      if (void* h = w.handle.exchange(nullptr)) dlclose(h);
    if (got > 0) return 1;
  }
  return 0;
}

int overlay_native_block_check(uint32_t address) {
  if (!block_listed(address & 0x1FFFFFFFu)) return 0;
  ++state().native_block_hits;
  return 1;
}

// Only the first entry with this region and key is judged; no match gives 0.
int overlay_dll_bundle_valid(uint32_t region, uint32_t key) {
  const auto& r = reg();
  for (size_t i = 0; i < r.entries.size(); ++i)
    if (r.entries[i].region == region && r.entries[i].key == key) return bundle_valid(static_cast<int>(i)) ? 1 : 0;
  return 0;
}

// Tries the miss cache, then exact entries, then a lazy load, then the interior lookup. A return
// of 0 leaves the call to the interpreter.
int32_t overlay_native_try_call(PsxCpuContext* ctx, uint32_t address) {
  overlay_tier::State& s = state();
  if (!s.active) return 0;
  const uint32_t seg = address & 0xE0000000u;
  const uint32_t p = address & 0x1FFFFFFFu;
  if (!seg_ok(seg)) return fall_back(address);
  auto& r = reg();
  const bool area = in_overlay_area(p);
  if (area) {
    const overlay_tier::NegEntry& e = s.neg[(address >> 2) & 0x3FFFu];
    if (e.address == address && e.epoch == dirty_epoch() && e.write_gen == s.write_gen && e.load_gen == s.load_gen)
      return fall_back(address);
  }
  const bool cps = overlay_core.dispatch_cps && *overlay_core.dispatch_cps;
  bool first_pass = true;
  // Here -2 means not searched and -1 means searched without result, so the search is not repeated
  // needlessly.
  int32_t interior = -2;  // not looked up yet
  for (;;) {
    // 4. Exact entry.
    int32_t exact = -1;
    for (int32_t i = overlay_shards::entry_first(p); i >= 0; i = r.cands[i].next) {
      if (r.cands[i].segment != seg) continue;
      if (overlay_dispatch::candidate_valid(i, true)) {
        exact = i;
        break;
      }
    }
    if (exact >= 0) {
      // 6. Run the exact candidate.
      OverlayCandidate& c = r.cands[exact];
      // Functions marked device_touch are left to the interpreter even when their bytes match.
      if (c.device_touch) return fall_back(address);
      if (s.diff_mode && p >= 0x10000u && !overlay_shadow_active() && overlay_dispatch::diff_filter_selects(exact))
        return overlay_diff::compare(ctx, exact, address);
      if (!s.native_exec) {
        ++s.would_run;
        return fall_back(address);
      }
      if (block_listed(c.entry)) {
        ++s.native_block_hits;
        ++s.would_run;
        return fall_back(address);
      }
      return overlay_dispatch::run_native(ctx, exact, address);
    }
    // 5. No valid exact candidate.
    if (!area) {
      if (!cps) return fall_back(address);
      break;
    }
    const bool manifest_exact = manifest_has_exact(address);
    if (cps && interior == -2) interior = overlay_find_interior_candidate(seg, p);
    if (first_pass) {
      first_pass = false;
      // A load is worth trying when no interior function was found, or when the one found is
      // device_touch and a manifest names this exact address.
      const bool want = (!cps || interior < 0) ||
                        (manifest_exact && interior >= 0 && r.cands[interior].device_touch);
      if (want && overlay_lazy_load(seg, p)) {
        // The load may have registered new functions, so the interior result is dropped and the
        // exact lookup runs once more. As first_pass is now false, there is no second load from
        // this loop.
        interior = -2;
        continue;
      }
    }
    if (!cps) {
      store_miss(address);
      return fall_back(address);
    }
    break;
  }
  // 7. Interior path (continuation-passing code only).
  if (interior == -2) interior = overlay_find_interior_candidate(seg, p);
  overlay_tier::CpsProbe& probe = s.probe;
  // Diagnostics for one chosen physical address. Outcomes set below: 0 nothing found, 1 failed
  // validation, 2 run natively, 3 device_touch, 4 native execution off or blocked, 5 held back by
  // diff mode.
  const bool probing = probe.address != 0 && probe.address == p;
  if (probing) {
    ++probe.hits;
    probe.chosen_index = interior;
    probe.chosen_address = interior >= 0 ? r.cands[interior].entry : 0;
    probe.chosen_ranges = interior >= 0 ? r.cands[interior].count : -1;
    probe.validation = -1;
    int32_t n = 0;
    for (const OverlayCandidate& c : r.cands)
      if (c.state != 2 && in_ranges(c, p)) ++n;
    probe.in_range = n;
    probe.outcome = interior >= 0 ? -1 : 0;
  }
  bool valid = false;
  if (interior >= 0) {
    OverlayCandidate& c = r.cands[interior];
    const uint32_t sum = overlay_shards::ranges_gen_sum(c.starts, c.lengths, c.count);
    // The lookup has just validated this candidate, so an unchanged sum normally settles it
    // without a second CRC.
    if (c.state == 0 && sum == c.val_gen) {
      ++s.gen_fastpath;
      valid = true;
    } else {
      ++s.reval_attempts;
      s.last_crc = overlay_shards::ranges_crc(c.starts, c.lengths, c.count);
      c.val_gen = sum;
      valid = s.last_crc == c.crc && overlay_validate_exits(c.starts, c.lengths, c.count);
    }
    if (probing) probe.validation = valid ? 1 : 0;
  }
  if (!valid) {
    if (probing && interior >= 0) probe.outcome = 1;
    if (first_pass && area && overlay_lazy_load(seg, p)) return overlay_native_try_call(ctx, address);
    if (area) store_miss(address);
    return fall_back(address);
  }
  OverlayCandidate& c = r.cands[interior];
  if (c.state != 0) {
    c.state = 0;
    ++r.registered;
  }
  if (c.device_touch) {
    if (probing) probe.outcome = 3;
    return fall_back(address);
  }
  // While this same function is being compared, its interior entries run natively, so this test
  // has to come before the diff and native_exec gates below.
  if (overlay_diff::comparing_candidate() == interior) {
    if (probing) probe.outcome = 2;
    return overlay_dispatch::run_native(ctx, interior, address);
  }
  if (s.diff_mode && p >= 0x10000u && overlay_dispatch::diff_filter_selects(interior)) {
    // Interior entries are not compared in diff mode; they are counted and interpreted.
    ++overlay_diff::interior_gated();
    if (probing) probe.outcome = 5;
    return fall_back(address);
  }
  if (!s.native_exec || block_listed(c.entry) || overlay_native_block_check(address)) {
    // Counts the entry's hit; overlay_native_block_check counts the address's. The short-circuit
    // above keeps a call from being counted twice.
    if (block_listed(c.entry)) ++s.native_block_hits;
    ++s.would_run;
    if (probing) probe.outcome = 4;
    return fall_back(address);
  }
  if (probing) probe.outcome = 2;
  return overlay_dispatch::run_native(ctx, interior, address);
}

int32_t overlay_native_dispatch(PsxCpuContext* ctx, uint32_t target) {
  overlay_tier::State& s = state();
  if (!s.active || !s.native_exec) return 0;
  const uint32_t seg = target & 0xE0000000u;
  if (!seg_ok(seg)) return 0;
  const uint32_t p = target & 0x1FFFFFFFu;
  // Drops targets that are neither registered nor in a manifest before the full lookup, so they do
  // not add to the fallback counters.
  if (!chain_has_segment(p, seg) && !manifest_has_exact(target)) return 0;
  OverlayFpSnapshot snap;
  const bool fp = overlay_fp_log_enabled() != 0;
  if (fp) overlay_fp_capture_entry(&snap, ctx);
  // Read once into a local, so the depth is lowered exactly when it was raised, even if the
  // setting changes during the call.
  const bool defer = overlay_unit_defer_enabled() != 0;
  if (defer) ++s.unit_depth;
  const int32_t result = overlay_native_try_call(ctx, target);
  if (defer) --s.unit_depth;
  if (fp && result) overlay_fp_record(p, &snap, ctx, 1);
  return result;
}

// Blacklists functions on the native call stack whose code the store overwrites. The running call
// is not stopped here; state 2 makes later validation refuse the function.
int32_t overlay_native_check_self_modify(uint32_t address, uint32_t size) {
  overlay_tier::State& s = state();
  auto& r = reg();
  const uint64_t a = address & 0x1FFFFFFFu;
  for (int32_t d = 0; d < overlay_native_depth && d < overlay_tier::kNativeStackMax; ++d) {
    const int32_t idx = s.call_stack[d];
    if (idx < 0 || static_cast<size_t>(idx) >= r.cands.size()) continue;
    OverlayCandidate& c = r.cands[idx];
    if (c.state == 2) continue;
    for (int i = 0; i < c.count; ++i) {
      // Done in 64 bits so the sums cannot wrap. For a range at 0x12000 of length 0x100, a 4-byte
      // store at 0x120FE overlaps and one at 0x12100 does not.
      if (a < static_cast<uint64_t>(c.starts[i]) + c.lengths[i] && c.starts[i] < a + size) {
        if (c.state == 0 && r.registered > 0) --r.registered;
        c.state = 2;
        ++s.smc_blacklisted;
        s.smc_pc = overlay_core.last_store_pc ? *overlay_core.last_store_pc : 0;
        s.smc_address = address;
        s.smc_size = size;
        overlay_last_msg_set("blacklist self-mod entry 0x%08X (write 0x%08X)", c.entry, address);
        // Leaves only the range loop: the other functions on the stack are still checked, and a
        // recursive one is skipped next time by its state.
        break;
      }
    }
  }
  return overlay_native_depth;
}
}  // extern "C"
