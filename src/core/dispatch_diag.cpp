// Dispatch diagnostics: crossing probe, site counters, call/return watch and
// the host-profile interface.
//
// The crossing ring (16,384 records, about 850 KiB) is allocated on the first
// recorded crossing; the other rings are small and live in the state record.
#include "core/dispatch_diag.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/host_frame.h"
#include "core/cpu_run.h"
#include "core/irq.h"
#include "core/sched.h"
#include "diag/diag.h"

namespace {

// Every record ring here is indexed by a running total modulo its size, so the total also tells
// how many records were made and the oldest kept one is total minus the smaller of total and size.
constexpr uint32_t kWatchMax = 32;
constexpr uint32_t kRingSize = 16384;
constexpr uint32_t kSummarySize = 512;
constexpr uint32_t kDetailBefore = 24;
constexpr uint32_t kHistorySize = 32;
constexpr uint32_t kCallRetSize = 64;
// Both hot addresses are compared after masking with 0x1FFFFFFF, so 0x0001A954, 0x8001A954 and
// 0xA001A954 count as the same code.
constexpr uint32_t kHot8001A954 = 0x0001A954u;  // physical
constexpr uint32_t kHot80046264 = 0x00046264u;
// Index of "RES" in the table of psx_dispatch_xprobe_op_name; the two must stay in step. It is the
// op psx_dispatch_xprobe_note stores.
constexpr uint8_t kOpRes = 6;
constexpr uint8_t kSiteCall = 20;
constexpr uint8_t kSiteReturn = 21;

// One crossing at a watched target. sp and ra are guest registers, while stk_kb is the host stack
// in use, so the two say nothing about each other.
struct Crossing {
  uint32_t frame;
  uint64_t cycle;
  uint32_t src, tgt, ds, sp, ra, stk_kb, istat, imask;
  uint16_t depth;
  uint8_t op, site;
};

// Totals of one frame that had crossings. cycles runs from the frame's first crossing to the
// moment the summary is pushed, which is the first crossing of another frame or a JSON request, so
// it can include idle time after the last crossing.
struct FrameSummary {
  uint32_t frame, crossings, a954, dmax, stk_kb;
  uint64_t cycles;
};

// Hits per frame of one code site. The running frame stays in cur_frame and cur_count and enters
// history and max_per_frame only when a hit arrives in a different frame.
struct SiteBlock {
  int64_t cur_frame = -1;  // -1 none
  uint32_t cur_count, max_per_frame;
  struct {
    uint32_t frame, count;
    uint64_t cycle;
  } history[kHistorySize];
  uint64_t pushed;  // running total of history records
};

struct DispatchDiag {
  // Crossing probe.
  bool watch_read;
  uint32_t watch[kWatchMax];
  uint32_t watch_count;
  bool thresholds_read;
  int32_t frame_trip, stk_kb_trip, warmup;
  uint8_t tripped;
  uint32_t trip_frame;
  // Signed 64-bit, so that -1 stays distinct from every 32-bit frame number.
  int64_t frame = -1;  // frame being counted, -1 none
  uint32_t crossings, a954, dmax, stk_max;
  uint64_t first_cycle;
  int64_t first_depth_frame = -1;
  uint64_t first_depth_cycle;
  std::unique_ptr<Crossing[]> ring;  // kRingSize, on first use
  uint64_t ring_total;
  FrameSummary summary[kSummarySize];
  uint64_t summary_total;
  // Site counters.
  SiteBlock sites[PSX_SITE_BLOCK_COUNT];
  // Call/return watch.
  uint32_t cr_lo, cr_hi;
  PsxCallRetRecord cr[kCallRetSize];
  uint64_t cr_total;
  struct {
    uint64_t static_hits, exits, deliveries;
  } cr_base[kCallRetSize];
};

// Members without an initializer start at zero only because this object has static storage; a
// local DispatchDiag would leave them indeterminate.
DispatchDiag g_dd;

// Indexed by block number, so the order must follow the PSX_SITE_ constants.
const char* const kSiteNames[PSX_SITE_BLOCK_COUNT] = {"reentry_interp_8001A954", "dispatch_8001A954",
                                                      "dispatch_80046264"};

bool is_sep(char c) { return c == ' ' || c == '\t' || c == ',' || c == ';'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Numbers (decimal, 0x hexadecimal, leading-0 octal) separated by spaces,
// tabs, commas or semicolons; stops at the first non-number and at 32.
void parse_watch(const char* text) {
  // The new list replaces the old one. Marking it as read even for null text makes the list empty
  // for good, instead of letting the next lookup go back to the environment.
  g_dd.watch_count = 0;
  g_dd.watch_read = true;
  if (!text) return;
  const char* p = text;
  while (g_dd.watch_count < kWatchMax) {
    while (is_sep(*p)) ++p;
    // Asking for a digit first keeps out signs, which strtoull would accept. Hexadecimal needs its
    // 0x: "8001A954" gives the decimal entry 8001 and then ends the list at the A.
    if (!is_digit(*p)) break;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(p, &end, 0);
    if (end == p) break;
    // Stored as a physical address, the form watched() compares: 0x8001A954 becomes 0x0001A954.
    g_dd.watch[g_dd.watch_count++] = static_cast<uint32_t>(v) & 0x1FFFFFFFu;
    p = end;
  }
}

// An unset or empty variable leaves the present value alone; text that does not start with a
// number gives 0, which switches a trip threshold off.
void read_threshold(const char* name, int32_t* out) {
  const char* v = std::getenv(name);
  if (v && *v) *out = static_cast<int32_t>(std::strtol(v, nullptr, 0));
}

void read_thresholds() {
  if (g_dd.thresholds_read) return;
  g_dd.thresholds_read = true;
  read_threshold("PSX_XPROBE_FRAME_TRIP", &g_dd.frame_trip);
  read_threshold("PSX_XPROBE_STK_KB", &g_dd.stk_kb_trip);
  read_threshold("PSX_XPROBE_WARMUP", &g_dd.warmup);
}

// Reads the list from the environment on first use, unless psx_dispatch_xprobe_watch_set has
// already supplied one.
bool watched(uint32_t target) {
  if (!g_dd.watch_read) parse_watch(std::getenv("PSX_XPROBE_WATCH"));
  const uint32_t phys = target & 0x1FFFFFFFu;
  for (uint32_t i = 0; i < g_dd.watch_count; ++i)
    if (g_dd.watch[i] == phys) return true;
  return false;
}

// Host stack in use by this thread, in KiB (0 when the current position is
// not on the thread's own stack, e.g. on a fiber).
uint32_t host_stack_kb() {
  // The stack bounds are asked for once per thread. hi is 0 before the query and 1 after a failed
  // one; with lo 0 and hi 1 no real stack address passes the range test below, so the result is 0
  // and the query is not repeated.
  thread_local uintptr_t lo = 0, hi = 0;
  if (hi == 0) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        lo = reinterpret_cast<uintptr_t>(addr);
        hi = lo + size;
      }
      pthread_attr_destroy(&attr);
    }
    if (hi == 0) hi = 1;
  }
  // The address of a local stands for the current stack position. The stack grows down from hi, so
  // hi minus this address is the amount in use: 10,000 bytes give 9 KiB.
  volatile char here = 0;
  const uintptr_t cur = reinterpret_cast<uintptr_t>(&here);
  if (cur < lo || cur >= hi) return 0;
  return static_cast<uint32_t>((hi - cur) / 1024);
}

// Must run before the per-frame counters are restarted, since it copies them. Without a running
// frame it does nothing.
void push_summary() {
  if (g_dd.frame < 0) return;
  FrameSummary& s = g_dd.summary[g_dd.summary_total % kSummarySize];
  s = FrameSummary{static_cast<uint32_t>(g_dd.frame), g_dd.crossings, g_dd.a954, g_dd.dmax, g_dd.stk_max,
                   psx_sched_now() - g_dd.first_cycle};
  ++g_dd.summary_total;
}

// Bounded appender for the JSON replies.
struct Out {
  char* buf;
  size_t size;
  size_t len = 0;
  void put(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    // Once only the terminator's byte is left, later calls add nothing, so callers can go on
    // appending without checking.
    if (!buf || size == 0 || len + 1 >= size) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf + len, size - len, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the length it wanted, not what it wrote. With size 100, len 90 and n 25,
    // the text was cut and len becomes 99, the place of the terminator.
    len = (static_cast<size_t>(n) >= size - len) ? size - 1 : len + static_cast<size_t>(n);
  }
  // The probe's record loops stop on this. A crossing record needs at most 224 characters with its
  // comma, so a limit of 240 keeps a record from being cut in half.
  size_t left() const { return size > len ? size - len : 0; }
};

void put_crossing(Out& o, const Crossing& r, bool detail) {
  o.put("{\"f\":%u,\"cyc\":%llu,\"op\":\"%s\",\"site\":%u,\"src\":\"0x%08X\",\"tgt\":\"0x%08X\",\"ds\":\"0x%08X\","
        "\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"d\":%u,\"stk\":%u",
        r.frame, static_cast<unsigned long long>(r.cycle), psx_dispatch_xprobe_op_name(r.op), r.site, r.src, r.tgt,
        r.ds, r.sp, r.ra, r.depth, r.stk_kb);
  if (detail) o.put(",\"ist\":\"0x%X\",\"imk\":\"0x%X\"", r.istat, r.imask);
  o.put("}");
}

// Three hits in frame 10 followed by one in frame 12 push {10, 3} and restart the count at 1 for
// frame 12; frame 11 leaves no record.
void site_count(SiteBlock& b, uint32_t frame) {
  if (b.cur_frame == static_cast<int64_t>(frame)) {
    ++b.cur_count;
    return;
  }
  if (b.cur_frame >= 0) {
    auto& h = b.history[b.pushed % kHistorySize];
    h.frame = static_cast<uint32_t>(b.cur_frame);
    h.count = b.cur_count;
    // Time of the hit that closed the frame, not of the frame's own last hit.
    h.cycle = psx_sched_now();
    ++b.pushed;
    if (b.cur_count > b.max_per_frame) b.max_per_frame = b.cur_count;
  }
  b.cur_frame = frame;
  b.cur_count = 1;
}

uint64_t irq_deliveries() {
  PsxIrqDeliveryStats s{};
  psx_irq_get_delivery_stats(&s);
  return s.deliveries;
}

// Finds a record that is still in the ring, or null. With cr_total 70, slots 6 to 69 are valid;
// slot 5 has been overwritten by slot 69. 0xFFFFFFFF is what begin returns when it records
// nothing.
PsxCallRetRecord* cr_slot(uint32_t slot) {
  if (slot == 0xFFFFFFFFu || slot >= g_dd.cr_total || g_dd.cr_total - slot > kCallRetSize) return nullptr;
  return &g_dd.cr[slot % kCallRetSize];
}

}  // namespace

extern "C" {

int32_t psx_dispatch_xprobe_depth = 0;
int32_t psx_dispatch_callret_watch_armed = 0;

// Clearing the read flags makes the next use consult the environment again. Old ring contents are
// left in place, as a total of 0 puts them out of reach.
void psx_dispatch_diag_reset(void) {
  g_dd.watch_read = false;
  g_dd.watch_count = 0;
  g_dd.thresholds_read = false;
  g_dd.frame_trip = g_dd.stk_kb_trip = g_dd.warmup = 0;
  g_dd.tripped = 0;
  g_dd.trip_frame = 0;
  g_dd.frame = -1;
  g_dd.crossings = g_dd.a954 = g_dd.dmax = g_dd.stk_max = 0;
  g_dd.first_cycle = 0;
  g_dd.first_depth_frame = -1;
  g_dd.first_depth_cycle = 0;
  g_dd.ring_total = 0;  // the ring itself stays allocated once made
  g_dd.summary_total = 0;
  for (SiteBlock& b : g_dd.sites) {
    b.cur_frame = -1;
    b.cur_count = b.max_per_frame = 0;
    b.pushed = 0;
  }
  g_dd.cr_lo = g_dd.cr_hi = 0;
  psx_dispatch_callret_watch_armed = 0;
  g_dd.cr_total = 0;
  psx_dispatch_xprobe_depth = 0;
}

const char* psx_dispatch_xprobe_op_name(uint32_t code) {
  static const char* const names[] = {"JAL", "JALR", "JR", "J", "DD", "BR", "RES"};
  return code < 7 ? names[code] : "?";
}

// Records a crossing if the target is watched and returns 1, otherwise returns 0 and changes no
// counter. ctx may be null; the register fields are then 0.
int32_t psx_dispatch_xprobe_note(PsxCpuContext* ctx, uint32_t target, uint32_t return_address, int32_t direction) {
  if (!watched(target)) return 0;
  const uint32_t frame = static_cast<uint32_t>(host_frame_number);
  const uint64_t now = psx_sched_now();
  if (g_dd.frame != static_cast<int64_t>(frame)) {
    push_summary();
    g_dd.frame = frame;
    g_dd.crossings = 1;
    g_dd.a954 = g_dd.dmax = g_dd.stk_max = 0;
    g_dd.first_cycle = now;
  } else {
    ++g_dd.crossings;
  }
  if ((target & 0x1FFFFFFFu) == kHot8001A954) ++g_dd.a954;
  const int32_t depth = psx_dispatch_xprobe_depth;
  if (depth > 0 && static_cast<uint32_t>(depth) > g_dd.dmax) g_dd.dmax = static_cast<uint32_t>(depth);
  // Kept from the first crossing with a positive depth until the next reset.
  if (depth > 0 && g_dd.first_depth_frame < 0) {
    g_dd.first_depth_frame = frame;
    g_dd.first_depth_cycle = now;
  }
  const uint32_t stk = host_stack_kb();
  if (stk > g_dd.stk_max) g_dd.stk_max = stk;

  if (!g_dd.ring) g_dd.ring.reset(new Crossing[kRingSize]);
  Crossing& r = g_dd.ring[g_dd.ring_total % kRingSize];
  r.frame = frame;
  r.cycle = now;
  r.src = return_address;
  r.tgt = target;
  // On a return this is v0, the result register; on a call it is a0, the first argument.
  r.ds = ctx ? (direction ? ctx->gpr[2] : ctx->gpr[4]) : 0;
  r.sp = ctx ? ctx->gpr[29] : 0;
  r.ra = ctx ? ctx->gpr[31] : 0;
  r.stk_kb = stk;
  r.istat = psx_irq_stat();
  r.imask = psx_irq_mask();
  // Clamped to the 16-bit field: a negative depth is stored as 0 and 70,000 as 65,535.
  r.depth = static_cast<uint16_t>(depth < 0 ? 0 : depth > 0xFFFF ? 0xFFFF : depth);
  r.op = kOpRes;
  r.site = direction ? kSiteReturn : kSiteCall;
  ++g_dd.ring_total;

  read_thresholds();
  // Checked after the record is stored, so the crossing that trips is itself in the ring. Frames
  // up to and including warmup cannot trip.
  if (!g_dd.tripped && static_cast<int64_t>(frame) > g_dd.warmup) {
    // A threshold of 0 or less is off. With frame_trip 100, the 101st crossing of a frame trips.
    const bool over_frame = g_dd.frame_trip > 0 && g_dd.crossings > static_cast<uint32_t>(g_dd.frame_trip);
    const bool over_stack = g_dd.stk_kb_trip > 0 && stk > static_cast<uint32_t>(g_dd.stk_kb_trip);
    if (over_frame || over_stack) {
      // Set before the halt, so the trip and its frame can already be read there and a further
      // crossing does not trip again.
      g_dd.tripped = 1;
      g_dd.trip_frame = frame;
      crash_fatal_halt(
          "xprobe: interp<->compiled boundary onset trip (per-frame crossings/host-stack over armed threshold "
          "\xE2\x80\x94 see xprobe rings)");
    }
  }
  return 1;
}

// Clears the trip so that the probe can fire again; the counts of the running frame carry on.
void psx_dispatch_xprobe_arm(int32_t frame_trip, int32_t stack_kb, int32_t warmup) {
  g_dd.frame_trip = frame_trip;
  g_dd.stk_kb_trip = stack_kb;
  g_dd.warmup = warmup;
  g_dd.thresholds_read = true;  // armed values win over the environment
  g_dd.tripped = 0;
}

void psx_dispatch_xprobe_watch_set(const char* text) { parse_watch(text); }

int32_t psx_dispatch_xprobe_watch_get(int32_t i, uint32_t* out) {
  if (!g_dd.watch_read) parse_watch(std::getenv("PSX_XPROBE_WATCH"));
  if (i < 0 || static_cast<uint32_t>(i) >= g_dd.watch_count || !out) return 0;
  *out = g_dd.watch[i];
  return 1;
}

int32_t psx_dispatch_xprobe_watch_count(void) {
  if (!g_dd.watch_read) parse_watch(std::getenv("PSX_XPROBE_WATCH"));
  return static_cast<int32_t>(g_dd.watch_count);
}

int32_t psx_dispatch_xprobe_tripped(void) { return g_dd.tripped; }

// Asking for the reply changes state: the running frame is closed so that it shows in the summary.
// A later crossing in the same frame starts again at 1, for the trip threshold too, and gives that
// frame a second summary entry.
int32_t psx_dispatch_xprobe_json(char* buffer, size_t size) {
  push_summary();
  g_dd.frame = -1;
  Out o{buffer, size};
  o.put("{\n  \"tripped\":%d,\"trip_frame\":%u,\"mixed_depth_now\":%d,\"first_depth_frame\":%lld,"
        "\"first_depth_cycle\":%llu,\"frame_trip\":%d,\"stk_kb_trip\":%d,\"warmup\":%d,\n",
        g_dd.tripped, g_dd.trip_frame, psx_dispatch_xprobe_depth, static_cast<long long>(g_dd.first_depth_frame),
        static_cast<unsigned long long>(g_dd.first_depth_cycle), g_dd.frame_trip, g_dd.stk_kb_trip, g_dd.warmup);

  const uint64_t total = g_dd.ring_total;
  // With 20,000 crossings recorded, 16,384 are kept and the oldest is number 3,616.
  const uint64_t kept = total < kRingSize ? total : kRingSize;
  const uint64_t oldest = total - kept;
  o.put("  \"watched\":[");
  for (uint64_t i = oldest; i < total && o.left() >= 240; ++i) {
    if (i != oldest) o.put(",");
    put_crossing(o, g_dd.ring[i % kRingSize], false);
  }
  o.put("],\n");

  const uint64_t skept = g_dd.summary_total < kSummarySize ? g_dd.summary_total : kSummarySize;
  o.put("  \"summary\":[");
  for (uint64_t i = g_dd.summary_total - skept; i < g_dd.summary_total && o.left() >= 160; ++i) {
    const FrameSummary& s = g_dd.summary[i % kSummarySize];
    if (i != g_dd.summary_total - skept) o.put(",");
    o.put("{\"f\":%u,\"cr\":%u,\"a954\":%u,\"dmax\":%u,\"stk\":%u,\"cyc\":%llu}", s.frame, s.crossings, s.a954,
          s.dmax, s.stk_kb, static_cast<unsigned long long>(s.cycles));
  }
  o.put("],\n");

  // Detail: from 24 records before the tripped frame's first record, else
  // the last 24.
  uint64_t start = total > kDetailBefore ? total - kDetailBefore : 0;
  if (start < oldest) start = oldest;
  if (g_dd.tripped) {
    for (uint64_t i = oldest; i < total; ++i) {
      if (g_dd.ring[i % kRingSize].frame == g_dd.trip_frame) {
        // If the tripped frame begins at record 5,000, the detail starts at 4,976. The comparison
        // keeps the start inside the ring: with oldest 3,616 and a first record at 3,620, it
        // starts at 3,616. When the frame's records have been overwritten, the last 24 are shown.
        start = i >= oldest + kDetailBefore ? i - kDetailBefore : oldest;
        break;
      }
    }
  }
  o.put("  \"detail\":[");
  for (uint64_t i = start; i < total && o.left() >= 240; ++i) {
    if (i != start) o.put(",");
    put_crossing(o, g_dd.ring[i % kRingSize], true);
  }
  o.put("]\n}");
  // Length without the terminator. A cut reply gives size minus 1.
  return static_cast<int32_t>(o.len);
}

void psx_dispatch_site_count(int32_t block) {
  if (block < 0 || block >= PSX_SITE_BLOCK_COUNT) return;
  site_count(g_dd.sites[block], static_cast<uint32_t>(host_frame_number));
}

void psx_dispatch_site_note_entry(uint32_t pc) {
  const uint32_t phys = pc & 0x1FFFFFFFu;
  if (phys == kHot8001A954)
    psx_dispatch_site_count(PSX_SITE_DISPATCH_8001A954);
  else if (phys == kHot80046264)
    psx_dispatch_site_count(PSX_SITE_DISPATCH_80046264);
}

// Writes a fragment, not a whole JSON document: there are no outer braces and each block ends with
// a comma, so the caller must supply the braces and a following member. Unlike the probe reply, it
// leaves the running frame open.
int32_t psx_dispatch_site_counters_json(char* buffer, size_t size) {
  Out o{buffer, size};
  for (int b = 0; b < PSX_SITE_BLOCK_COUNT; ++b) {
    const SiteBlock& s = g_dd.sites[b];
    o.put("\"%s\":{\"max_per_frame\":%u,\"cur_frame\":%lld,\"cur_count\":%u,\"history\":[", kSiteNames[b],
          s.max_per_frame, static_cast<long long>(s.cur_frame), s.cur_count);
    const uint64_t kept = s.pushed < kHistorySize ? s.pushed : kHistorySize;
    for (uint64_t i = s.pushed - kept; i < s.pushed; ++i) {
      const auto& h = s.history[i % kHistorySize];
      o.put("%s{\"f\":%u,\"n\":%u,\"cyc\":%llu}", i == s.pushed - kept ? "" : ",", h.frame, h.count,
            static_cast<unsigned long long>(h.cycle));
    }
    o.put("]},\n");
  }
  return static_cast<int32_t>(o.len);
}

// Setting a window also drops the earlier records. An empty or reversed range disarms the watch.
void psx_dispatch_callret_watch_set(uint32_t lo, uint32_t hi) {
  g_dd.cr_lo = lo;
  g_dd.cr_hi = hi;
  g_dd.cr_total = 0;
  psx_dispatch_callret_watch_armed = lo < hi ? 1 : 0;
}

void psx_dispatch_callret_watch_window(uint32_t* lo, uint32_t* hi) {
  if (lo) *lo = g_dd.cr_lo;
  if (hi) *hi = g_dd.cr_hi;
}

int32_t psx_dispatch_callret_watch_active(void) { return g_dd.cr_lo < g_dd.cr_hi ? 1 : 0; }

// Opens a record for a call site inside [lo, hi) and returns its slot, to be passed to the flags
// and end functions. site_pc is compared unmasked, so a window given in 0x80000000 addresses does
// not match the physical form of the same site.
uint32_t psx_dispatch_callret_watch_begin(const PsxCpuContext* ctx, uint32_t site_pc, uint32_t target) {
  if (!ctx || site_pc < g_dd.cr_lo || site_pc >= g_dd.cr_hi) return 0xFFFFFFFFu;
  // Stops before the slot number could equal the "not recorded" value; the last usable slot is
  // 0xFFFFFFFE.
  if (g_dd.cr_total >= 0xFFFFFFFFu) return 0xFFFFFFFFu;
  const uint32_t slot = static_cast<uint32_t>(g_dd.cr_total++);
  PsxCallRetRecord& r = g_dd.cr[slot % kCallRetSize];
  // Clears what an older call left in this slot, above all its done flag and end values.
  r = PsxCallRetRecord{};
  r.cycle = psx_sched_now();
  r.frame = static_cast<uint32_t>(host_frame_number);
  r.site_pc = site_pc;
  r.target = target;
  r.sp = ctx->gpr[29];
  r.ra = ctx->gpr[31];
  r.s0 = ctx->gpr[16];
  r.s3 = ctx->gpr[19];
  // Counter values at the start; the end function subtracts them, so the differences include
  // whatever nested calls did.
  g_dd.cr_base[slot % kCallRetSize] = {psx_bios_static_hits, psx_dispatch_escape_taken, irq_deliveries()};
  return slot;
}

void psx_dispatch_callret_watch_flags(uint32_t slot, int32_t unwind, int32_t exc_return, int32_t irq_flag) {
  PsxCallRetRecord* r = cr_slot(slot);
  if (!r) return;
  r->unwind = unwind ? 1 : 0;
  r->exc_return = exc_return ? 1 : 0;
  r->irq_flag = irq_flag ? 1 : 0;
}

// Completes the record begun under slot. If 64 more calls were recorded in between, the slot has
// been reused and nothing is written.
void psx_dispatch_callret_watch_end(uint32_t slot, const PsxCpuContext* ctx, uint32_t outcome) {
  PsxCallRetRecord* r = cr_slot(slot);
  if (!r || !ctx) return;
  const auto& base = g_dd.cr_base[slot % kCallRetSize];
  r->outcome = outcome;
  r->pc = ctx->pc;
  r->end_ra = ctx->gpr[31];
  r->end_sp = ctx->gpr[29];
  r->end_s0 = ctx->gpr[16];
  r->end_s3 = ctx->gpr[19];
  r->v0 = ctx->gpr[2];
  r->in_handler = psx_exc_in_handler() ? 1 : 0;
  r->static_hits_delta = psx_bios_static_hits - base.static_hits;
  r->exits_delta = psx_dispatch_escape_taken - base.exits;
  r->deliveries_delta = irq_deliveries() - base.deliveries;
  r->last_store_pc = psx_last_store_pc;
  // Tells a completed record from one whose call has not come back.
  r->done = 1;
}

uint64_t psx_dispatch_callret_watch_total(void) { return g_dd.cr_total; }

// Index 0 is the oldest kept record: with a total of 70, it reads ring place 6.
int32_t psx_dispatch_callret_watch_get(uint32_t i, PsxCallRetRecord* out) {
  const uint64_t kept = g_dd.cr_total < kCallRetSize ? g_dd.cr_total : kCallRetSize;
  if (i >= kept || !out) return 0;
  *out = g_dd.cr[(g_dd.cr_total - kept + i) % kCallRetSize];
  return 1;
}

// All four profile functions answer 0, so a reader that loops up to the count asks for no samples.
int32_t psx_dispatch_host_profile_supported(void) { return 0; }
uint32_t psx_dispatch_host_profile_period(void) { return 0; }
uint64_t psx_dispatch_host_profile_count(void) { return 0; }
int32_t psx_dispatch_host_profile_get(uint64_t i, uint8_t out[16]) {
  // No sampler runs on this platform, so there is never a sample to copy.
  (void)i;
  (void)out;
  return 0;
}

}  // extern "C"
