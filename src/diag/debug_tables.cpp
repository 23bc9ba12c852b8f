// The debug start-up arming, the record-frame read log, the PC-probe table,
// the cycle watch and the injected pad input.
#include "diag/debug_tables.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/crash.h"
#include "diag/crash_internal.h"
#include "diag/debug_server_internal.h"
#include "diag/trace_rings.h"
#include "psx_runtime.h"

namespace {

// The hooks, the arming functions and callers of debug_trace_settings all work on this one object.
// Static storage starts it zeroed; g_init then sets the defaults that are not zero.
DebugTraceSettings g_trace;
DebugInputState g_input;
// Allocated by debug_arm_before_socket and kept through stops and resets, so a later start reuses
// it. While it is null, trace_record_frame_read counts matching reads as overflow.
DebugReadLogRecord* g_read_log = nullptr;

// Gives 0 while no frame source is installed, which callers cannot tell from a real frame 0.
uint64_t frame_now() {
  const CrashSources& s = crash_sources();
  return s.frame ? s.frame() : 0;
}
uint64_t cycle_now() {
  const CrashSources& s = crash_sources();
  return s.cycle ? s.cycle() : 0;
}

// Treats a variable set to an empty text like one that is unset.
const char* env_text(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// The assignment zeroes every field, which also disarms all watches, so the lines after it list
// just the defaults that differ from zero. A record_frame of -1 matches no frame.
void reset_trace() {
  g_trace = DebugTraceSettings{};
  g_trace.fn_filter_hi = 0xFFFFFFFFu;
  g_trace.pc_probe_samples = 48;
  g_trace.cyc_capacity = 16;
  g_trace.record_frame = -1;
  g_trace.boot_range_count = 1;
  g_trace.trans_range_count = 1;
  for (uint32_t i = 0; i < kDebugBuiltinWtraceRanges; ++i) {
    g_trace.wtrace_lo[i] = kDebugBuiltinWtrace[i][0];
    g_trace.wtrace_hi[i] = kDebugBuiltinWtrace[i][1];
  }
  g_trace.wtrace_count = kDebugBuiltinWtraceRanges;
  g_trace.rtrace_lo[0] = 0x1F801800u, g_trace.rtrace_hi[0] = 0x1F801804u;
  g_trace.rtrace_lo[1] = 0x1F801070u, g_trace.rtrace_hi[1] = 0x1F801078u;
  g_trace.rtrace_count = 2;
}

// Here -1 means nothing is injected, which 0 could not express: in an active-low word 0 is every
// button held. For the same reason 0xFFFF is a pad with no button pressed, and 0x80 in each axis
// byte is a centred stick.
void reset_input() {
  g_input = DebugInputState{};
  g_input.port0_buttons = -1;
  g_input.port0_analog = 0x80808080u;
  g_input.pad_type = -1;
  g_input.port1_buttons = -1;
  g_input.host_buttons = 0xFFFF;
  g_input.host_axes = 0x80808080u;
}

// Applies the defaults during static initialisation, before main. It must stay below g_trace and
// g_input, since objects in one file are constructed in order of definition.
struct Init {
  Init() {
    reset_trace();
    reset_input();
  }
} g_init;

// Dropping the top three address bits makes the mirrors of one location equal: 0x80044580 and
// 0xA0044580 both become 0x00044580. Zero is skipped, which also discards list entries that did
// not parse as numbers. Repeats and anything beyond the 16th address are ignored silently.
void pc_probe_add(uint32_t pc) {
  const uint32_t phys = pc & 0x1FFFFFFFu;
  if (phys == 0) return;
  for (uint32_t i = 0; i < g_trace.pc_probe_count; ++i)
    if (g_trace.pc_probe[i] == phys) return;
  if (g_trace.pc_probe_count < kDebugPcProbeMax) g_trace.pc_probe[g_trace.pc_probe_count++] = phys;
}

template <size_t N>
void pc_probe_add_all(const uint32_t (&pcs)[N]) {
  for (uint32_t pc : pcs) pc_probe_add(pc);
}

const char* skip_blanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// One "lo-hi" of PSX_WTRACE_BOOT_RANGES (hexadecimal, blanks allowed around
// each part) in [p, end); false when malformed.
bool parse_hex_range(const char* p, const char* end, uint32_t* lo, uint32_t* hi) {
  // The part may end at a comma inside a longer text, so it is copied and terminated to let the
  // final check see its real end. With the terminator, at most 63 characters fit.
  char text[64];
  const size_t n = static_cast<size_t>(end - p);
  if (n >= sizeof text) return false;
  std::memcpy(text, p, n);
  text[n] = '\0';
  const char* q = skip_blanks(text);
  char* stop = nullptr;
  const unsigned long a = std::strtoul(q, &stop, 16);
  // No digits were read. This also refuses the empty part after a trailing comma, as in
  // "100-200,".
  if (stop == q) return false;
  q = skip_blanks(stop);
  if (*q != '-') return false;
  q = skip_blanks(q + 1);
  const unsigned long b = std::strtoul(q, &stop, 16);
  if (stop == q || *skip_blanks(stop) != '\0') return false;
  *lo = static_cast<uint32_t>(a);
  *hi = static_cast<uint32_t>(b);
  return true;
}

// All or nothing: ranges are collected in local arrays and copied to g_trace once the whole list
// has passed, so one bad part leaves no extra range armed. The range counts are added to, not set,
// so the caller must put them back to 1 first.
void arm_wtrace_env_ranges() {
  g_trace.env_range_count = 0;
  g_trace.env_error[0] = '\0';
  const char* v = env_text("PSX_WTRACE_BOOT_RANGES");
  if (!v) return;
  uint32_t lo[kDebugEnvRangesMax], hi[kDebugEnvRangesMax];
  int count = 0;
  const char* p = v;
  for (int number = 1;; ++number) {
    const char* comma = std::strchr(p, ',');
    const char* end = comma ? comma : p + std::strlen(p);
    // Checked before parsing, so eight ranges pass and whatever follows an eighth comma is
    // refused, even if it is empty.
    if (count == static_cast<int>(kDebugEnvRangesMax)) {
      std::snprintf(g_trace.env_error, sizeof g_trace.env_error, "more than %d ranges", kDebugEnvRangesMax);
      break;
    }
    uint32_t a = 0, b = 0;
    if (!parse_hex_range(p, end, &a, &b)) {
      std::snprintf(g_trace.env_error, sizeof g_trace.env_error, "range %d: expected hex lo-hi", number);
      break;
    }
    // Compared after masking, because two different addresses can be the same physical one:
    // 80010000-A0010000 becomes 10000-10000, an empty range, and is refused.
    if ((b & 0x1FFFFFFFu) <= (a & 0x1FFFFFFFu)) {
      std::snprintf(g_trace.env_error, sizeof g_trace.env_error, "range %d: hi must exceed lo (physical)", number);
      break;
    }
    lo[count] = a & 0x1FFFFFFFu;
    hi[count] = b & 0x1FFFFFFFu;
    ++count;
    if (!comma) break;
    p = comma + 1;
  }
  if (g_trace.env_error[0]) {
    std::printf("tarnwheel: PSX_WTRACE_BOOT_RANGES refused (%s); no extra write-ring ranges armed\n",
                g_trace.env_error);
    std::fflush(stdout);
    return;
  }
  for (int i = 0; i < count; ++i) {
    g_trace.env_lo[i] = lo[i];
    g_trace.env_hi[i] = hi[i];
  }
  g_trace.env_range_count = count;
  g_trace.boot_range_count += count;
  g_trace.trans_range_count += count;
}

// Takes two numbers separated by a comma, dash, colon or semicolon. Base 0 means hexadecimal needs
// its 0x prefix. The filter is switched off first, so a malformed text or a hi not above lo leaves
// it off without a message. The bounds are kept as given, not reduced to physical addresses.
void arm_fn_filter() {
  g_trace.fn_filter_active = 0;
  g_trace.fn_filter_lo = 0;
  g_trace.fn_filter_hi = 0xFFFFFFFFu;
  const char* v = env_text("PSX_FN_FILTER");
  if (!v) return;
  char* stop = nullptr;
  const unsigned long lo = std::strtoul(v, &stop, 0);
  if (stop == v) return;
  const char* q = skip_blanks(stop);
  if (*q != ',' && *q != '-' && *q != ':' && *q != ';') return;
  q = skip_blanks(q + 1);
  const unsigned long hi = std::strtoul(q, &stop, 0);
  if (stop == q || hi <= lo) return;
  g_trace.fn_filter_lo = static_cast<uint32_t>(lo);
  g_trace.fn_filter_hi = static_cast<uint32_t>(hi);
  g_trace.fn_filter_active = 1;
}

// Each call uses up one frame of a timed press, so an extra call shortens it. With frames at 2,
// two calls return the buttons, the second also clears them, and the third returns -1. With frames
// at 0 the buttons hold until something else clears them.
int32_t forced_buttons(int32_t& buttons, int32_t& frames) {
  if (buttons < 0) return -1;
  const int32_t b = buttons;
  if (frames > 0 && --frames == 0) buttons = -1;
  return b;
}

}  // namespace

// The array bound is fixed, so fewer rows than the constant would leave empty 0-0 ranges at the
// end, and more would not compile. The 22 rows take 22 of the 64 write-trace slots.
const uint32_t kDebugBuiltinWtrace[kDebugBuiltinWtraceRanges][2] = {
    {0x79EB0, 0x79EC0},   {0x79DF0, 0x79E04},   {0xE044, 0xE054},     {0x66940, 0x66954}, {0x1B6810, 0x1B6830},
    {0x7514, 0x7518},     {0x7528, 0x7530},     {0x755A, 0x755C},     {0x7520, 0x7524},   {0x74A4, 0x74A8},
    {0x75C0, 0x75C8},     {0x74B8, 0x74C0},     {0x72F0, 0x72F4},     {0xB9D0, 0xB9F0},   {0x66BC0, 0x66BD0},
    {0x97420, 0x97430},   {0xB4E2C, 0xB4E40},   {0xB4E50, 0xB4E68},   {0xB4ECC, 0xB4ED4}, {0xE3880, 0xE3888},
    {0x13AF50, 0x13AF60}, {0x7260, 0x7270},
};

DebugTraceSettings& debug_trace_settings(void) { return g_trace; }
DebugInputState& debug_input_state(void) { return g_input; }
const DebugReadLogRecord* debug_read_log(void) { return g_read_log; }

void debug_tables_reset(void) {
  reset_trace();
  reset_input();
  debug_rings_reset();
}

// Reads the settings that must hold from the first guest instruction on. A variable that is unset
// leaves its group of settings as it was, so values from an earlier start can remain.
void debug_arm_before_socket(void) {
  if (!g_read_log)
    g_read_log = static_cast<DebugReadLogRecord*>(std::calloc(kDebugReadLogMax, sizeof(DebugReadLogRecord)));
  // 1. Cold-boot pad type.
  if (const char* v = env_text("PSX_DEBUG_INITIAL_PAD_TYPE")) {
    char* stop = nullptr;
    const long t = std::strtol(v, &stop, 0);
    // The whole text must be a number: "2x" is refused because the parse stops at the x.
    if (*stop == '\0' && t >= 0 && t <= 2) {
      // Forces a neutral pad rather than none: 0xFFFF is not negative, so it counts as injected
      // input with no button pressed, and 0 frames keeps it until it is cleared.
      g_input.port0_buttons = 0xFFFF;
      g_input.port0_frames = 0;
      g_input.port0_analog = 0x80808080u;
      g_input.port0_analog_set = 1;
      g_input.pad_type = static_cast<int32_t>(t);
      std::printf("tarnwheel: debug cold-boot pad type=%ld\n", t);
    } else {
      std::fprintf(stderr, "tarnwheel: invalid PSX_DEBUG_INITIAL_PAD_TYPE='%s' (expected 0, 1, or 2)\n", v);
    }
  }
  // 2. Record frame.
  if (const char* v = env_text("PSX_RECORD_FRAME")) {
    // Text that is not a number gives frame 0, and a negative number turns logging off. Reads are
    // logged only while the read watch is active as well.
    g_trace.record_frame = std::strtoll(v, nullptr, 0);
    g_trace.read_log_count = 0;
    g_trace.read_log_overflow = 0;
  }
  // 3. Read watch "lo,hi".
  if (const char* v = env_text("PSX_READ_WATCH")) {
    // Works on a copy, since the comma is overwritten to split the text and the environment's own
    // string must stay intact.
    char text[64];
    std::snprintf(text, sizeof text, "%.63s", v);
    if (char* comma = std::strchr(text, ',')) {
      *comma = '\0';
      const uint32_t lo = static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
      const uint32_t hi = static_cast<uint32_t>(std::strtoul(comma + 1, nullptr, 0));
      g_trace.read_watch_lo = lo;
      g_trace.read_watch_hi = hi;
      // The bounds are stored even when lo is not below hi, but the watch then stays off.
      g_trace.read_watch_active = lo < hi ? 1 : 0;
    }
  }
  // 4. PC probes.
  const char* intro = std::getenv("PSX_ND_INTRO_PROBE");
  const char* list = env_text("PSX_PC_PROBE");
  // Set but empty counts as on: its first character is not '0', and atoi then gives 0, which
  // selects preset 1.
  const bool intro_on = intro && intro[0] != '0';
  if (intro_on || list) {
    g_trace.pc_probe_count = 0;
    g_trace.pc_probe_armed = 0;
    g_trace.pc_probe_samples = 48;
    if (intro_on) {
      switch (std::atoi(intro)) {
        case 2: debug_pc_probe_preset2(); break;
        case 3: debug_pc_probe_preset3(); break;
        case 4: debug_pc_probe_preset4(); break;
        case 5: debug_pc_probe_preset5(); break;
        default: debug_pc_probe_preset1(); break;
      }
    }
    // The list is added after the preset and shares its 16 slots: preset 1 takes 9, which leaves
    // room for 7 further addresses.
    if (list) debug_pc_probe_add_list(list);
    if (g_trace.pc_probe_count > 0) {
      g_trace.pc_probe_armed = 1;
      std::printf("tarnwheel: pc_probe armed (%d pcs)\n", static_cast<int>(g_trace.pc_probe_count));
    }
  }
  // 5. Cycle watch "pc[-end]".
  if (const char* v = env_text("PSX_CYC_WATCH")) {
    char* stop = nullptr;
    const uint32_t pc = static_cast<uint32_t>(std::strtoul(v, &stop, 0));
    uint32_t end = 0;
    // Without a dash the end stays 0, which makes the watch record absolute cycles instead of the
    // distance between two addresses.
    if (*stop == '-') end = static_cast<uint32_t>(std::strtoul(stop + 1, nullptr, 0));
    uint32_t capacity = 16;
    if (const char* n = std::getenv("PSX_CYC_WATCH_N")) {
      const long c = std::strtol(n, nullptr, 0);
      // Clamps to 1..1024, the size of cyc_records. Text that is not a number parses as 0 and so
      // gives 1.
      capacity = c < 2 ? 1 : c > static_cast<long>(kDebugCycWatchMax) ? kDebugCycWatchMax : static_cast<uint32_t>(c);
    }
    g_trace.cyc_count = 0;
    g_trace.cyc_anchor_open = 0;
    g_trace.cyc_anchor_cycle = 0;
    g_trace.cyc_have_last = 0;
    std::memset(g_trace.cyc_records, 0, sizeof g_trace.cyc_records);
    g_trace.cyc_capacity = capacity;
    g_trace.cyc_anchor_given = pc;
    g_trace.cyc_end_given = end;
    g_trace.cyc_anchor = pc & 0x1FFFFFFFu;
    g_trace.cyc_end = end & 0x1FFFFFFFu;
    g_trace.cyc_armed = 1;
    std::printf("tarnwheel: cyc_watch armed from boot pc=0x%08X end=0x%08X n=%u\n", g_trace.cyc_anchor,
                g_trace.cyc_end, capacity);
  }
  std::fflush(stdout);
}

void debug_arm_after_threads(void) {
  // The rings these settings feed arrive with their commands; the function
  // trace's own arming (PSX_FNTRACE_ARM) is the launch's.
  arm_fn_filter();
  // Loads the built-in ranges again, so ranges changed since the last start do not carry over.
  for (uint32_t i = 0; i < kDebugBuiltinWtraceRanges; ++i) {
    g_trace.wtrace_lo[i] = kDebugBuiltinWtrace[i][0];
    g_trace.wtrace_hi[i] = kDebugBuiltinWtrace[i][1];
  }
  g_trace.wtrace_count = kDebugBuiltinWtraceRanges;
  // Must precede arm_wtrace_env_ranges, which adds its ranges on top; otherwise the counts would
  // grow with each start.
  g_trace.boot_range_count = 1;
  g_trace.trans_range_count = 1;
  arm_wtrace_env_ranges();
  g_trace.rtrace_lo[0] = 0x1F801800u, g_trace.rtrace_hi[0] = 0x1F801804u;
  g_trace.rtrace_lo[1] = 0x1F801070u, g_trace.rtrace_hi[1] = 0x1F801078u;
  g_trace.rtrace_count = 2;
  std::memset(g_trace.watch, 0, sizeof g_trace.watch);
  // Set last, once the ranges and watch slots are in place.
  g_trace.trace_rings_armed = 1;
  debug_rings_set_armed(1);
}

// Clears flags and leaves ranges, counts and records as they are. The record frame keeps its
// number, but without the read watch nothing more is logged for it.
void debug_disarm_at_stop(void) {
  g_trace.trace_rings_armed = 0;
  debug_rings_set_armed(0);
  g_trace.pc_probe_armed = 0;
  g_trace.cyc_armed = 0;
  g_trace.read_watch_active = 0;
  g_trace.fn_filter_active = 0;
}

extern "C" {

void trace_record_frame_read(uint32_t address, uint32_t value) {
  DebugTraceSettings& t = g_trace;
  if (!t.read_watch_active || address < t.read_watch_lo || address >= t.read_watch_hi) return;
  // The sign test comes first because -1 cast to unsigned would become a huge frame number.
  if (t.record_frame < 0 || static_cast<uint64_t>(t.record_frame) != frame_now()) return;
  // A full log keeps its first 400000 reads; later ones are just counted.
  if (!g_read_log || t.read_log_count >= kDebugReadLogMax) {
    t.read_log_overflow++;
    return;
  }
  g_read_log[t.read_log_count++] = {4, address, value, 0, cycle_now()};
}

int trace_cyc_watch_on_call(uint32_t target, const PsxCpuContext* ctx) {
  DebugTraceSettings& t = g_trace;
  if (t.cyc_armed) {
    const uint64_t now = cycle_now();
    const uint32_t c = target & 0x1FFFFFFFu;
    // A repeat of the same target at the same cycle is taken as the same call and skipped. Without
    // a cycle source the time stays 0, so repeats count again only after a different target.
    if (!t.cyc_have_last || t.cyc_last_target != c || t.cyc_last_cycle != now) {
      t.cyc_have_last = 1;
      t.cyc_last_target = c;
      t.cyc_last_cycle = now;
      if (t.cyc_end) {
        // With an end address each record is a distance: anchor at cycle 1000 and end at 1250
        // gives 250. Further anchor calls are ignored until the end is reached, so the time runs
        // from the first one.
        if (t.cyc_anchor_open && c == t.cyc_end) {
          t.cyc_records[t.cyc_count % kDebugCycWatchMax] = {t.cyc_count, c, now - t.cyc_anchor_cycle};
          t.cyc_count++;
          t.cyc_anchor_open = 0;
          if (t.cyc_count >= t.cyc_capacity) t.cyc_armed = 0;
        } else if (!t.cyc_anchor_open && c == t.cyc_anchor) {
          t.cyc_anchor_cycle = now;
          t.cyc_anchor_open = 1;
        }
      } else if (c == t.cyc_anchor) {
        if (t.cyc_count < t.cyc_capacity) {
          t.cyc_records[t.cyc_count] = {t.cyc_count, c, now};
          t.cyc_count++;
        }
        if (t.cyc_count >= t.cyc_capacity) t.cyc_armed = 0;
      }
    }
  }
  // Compares the target as passed, unlike the cycle watch above, so the bounds must use the same
  // address form as the caller. It disarms itself on the hit and must be armed again for another.
  // A null context records zeros for the registers.
  if (t.pc_hit_armed && target >= t.pc_hit_lo && target < t.pc_hit_hi) {
    t.pc_hit_armed = 0;
    t.pc_hit_count++;
    const uint32_t hit[8] = {target,
                             ctx ? ctx->gpr[31] : 0,
                             ctx ? ctx->gpr[4] : 0,
                             ctx ? ctx->gpr[5] : 0,
                             ctx ? ctx->gpr[6] : 0,
                             ctx ? ctx->gpr[7] : 0,
                             ctx ? ctx->gpr[29] : 0,
                             static_cast<uint32_t>(frame_now())};
    std::memcpy(t.pc_hit, hit, sizeof hit);
    return 1;
  }
  return 0;
}

void trace_pc_probe_on_call(uint32_t target, const PsxCpuContext* ctx) {
  DebugTraceSettings& t = g_trace;
  if (!t.pc_probe_armed || !ctx) return;
  const uint32_t phys = target & 0x1FFFFFFFu;
  for (uint32_t i = 0; i < t.pc_probe_count; ++i) {
    if (t.pc_probe[i] != phys) continue;
    DebugPcProbeSample& s = t.pc_probe_sample[i];
    s.count++;
    s.last_t0 = ctx->gpr[8];
    s.last_fp = ctx->gpr[30];
    s.last_v0 = ctx->gpr[2];
    s.last_frame = static_cast<uint32_t>(frame_now());
    if (s.last_t0 == 0)
      s.t0_zero++;
    else
      s.t0_nonzero++;
    // One match is enough, since pc_probe_add keeps the table free of repeats.
    return;
  }
}

void debug_pc_probe_add_list(const char* text) {
  if (!text) return;
  // strtok_r writes into its input, hence the copy, which cuts the list off after 511 characters.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.511s", text);
  char* save = nullptr;
  for (char* tok = strtok_r(buf, ", \t\n", &save); tok; tok = strtok_r(nullptr, ", \t\n", &save))
    pc_probe_add(static_cast<uint32_t>(std::strtoul(tok, nullptr, 0)));
}

// The presets add to the table without clearing or arming it. Calling 1 and then 2 gives 15
// addresses, because 0x44580 and 0x44DA4 are in both.
void debug_pc_probe_preset1(void) {
  static const uint32_t k[] = {0x44580, 0x44C80, 0x44CB0, 0x44CDC, 0x44D10, 0x44D18, 0x44DA4, 0x44E58, 0x44EC8};
  pc_probe_add_all(k);
}
void debug_pc_probe_preset2(void) {
  static const uint32_t k[] = {0x44580, 0x440A0, 0x44120, 0x44154, 0x441A8, 0x441C0, 0x44268, 0x44DA4};
  pc_probe_add_all(k);
}
void debug_pc_probe_preset3(void) {
  static const uint32_t k[] = {0x6A52C, 0x6A564, 0x6A57C, 0x6A590, 0x6A5B4, 0x6A610, 0x6A69C, 0x6A6B8};
  pc_probe_add_all(k);
}
void debug_pc_probe_preset4(void) {
  static const uint32_t k[] = {0x6A608, 0x23094, 0x53E10, 0x440A0, 0x44580, 0x441A8, 0x52F98, 0x444EC, 0x44DA4};
  pc_probe_add_all(k);
}
void debug_pc_probe_preset5(void) {
  static const uint32_t k[] = {0x6AAF0, 0x6AB58, 0x6ACE0, 0x6A52C, 0x6A608, 0x6AE90, 0x6AD20, 0x44580};
  pc_probe_add_all(k);
}

// A running route takes precedence, and the forced press does not count down meanwhile. Each call
// uses up one frame: steps of 2 and 1 frames return the first word twice, the second once, and
// then the route ends. Whoever starts a route must set route_frames_left for its first step.
int32_t debug_input_port0_buttons(void) {
  DebugInputState& s = g_input;
  if (s.route_active && frame_now() >= s.route_start_frame) {
    if (s.route_step < s.route_count) {
      // Read before the step advances, so the last frame of a step still returns that step's
      // buttons.
      const int32_t b = s.route_buttons[s.route_step];
      if (s.route_frames_left > 1) {
        s.route_frames_left--;
      } else if (++s.route_step >= s.route_count) {
        s.route_active = 0;
      } else {
        s.route_frames_left = s.route_frames[s.route_step];
      }
      return b;
    }
    s.route_active = 0;
  }
  return forced_buttons(s.port0_buttons, s.port0_frames);
}

int32_t debug_input_port1_buttons(void) { return forced_buttons(g_input.port1_buttons, g_input.port1_frames); }

int debug_input_port0_analog(uint32_t* axes) {
  if (!g_input.port0_analog_set) return 0;
  if (axes) *axes = g_input.port0_analog;
  return 1;
}

// One flag covers buttons, axes and triggers together. On 0 the outputs are left untouched, and a
// null pointer skips that value.
int debug_input_port1_state(uint16_t* buttons, uint32_t* axes, uint8_t* lt, uint8_t* rt) {
  if (!g_input.host_layer_set) return 0;
  if (buttons) *buttons = g_input.host_buttons;
  if (axes) *axes = g_input.host_axes;
  if (lt) *lt = g_input.host_lt;
  if (rt) *rt = g_input.host_rt;
  return 1;
}

int debug_input_triggers(int32_t* lt, int32_t* rt) {
  if (!g_input.trigger_set) return 0;
  if (lt) *lt = g_input.trigger_lt;
  if (rt) *rt = g_input.trigger_rt;
  return 1;
}

int32_t debug_input_pad_type(void) { return g_input.pad_type; }
int debug_turbo_enabled(void) { return g_input.turbo != 0 ? 1 : 0; }

}  // extern "C"
