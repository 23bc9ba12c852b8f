// Debug commands that inspect and tune the widescreen engine at run time:
// margin override, squash and dome aspects, native-wide presentation, HUD
// tagging, far threshold, 2D-background refill, the primitive census and the
// NCLIP precision statistics.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/frame/runtime_settings.h"
#include "app/debug/debug_cmd_args.h"
#include "app/debug/debug_commands.h"
#include "core/host_frame.h"
#include "diag/debug_server.h"
#include "gl/gl_wide.h"
#include "gpu/gpu_diag.h"
#include "gpu/ui_prescan.h"
#include "gte/gte.h"
#include "gte/widescreen.h"

namespace {

// Reads and adjusts widescreen state on request and answers in JSON. Most setters treat an absent
// argument as "leave alone" and then report the current state, so the same command serves as query
// and control; the dome command instead falls back to working defaults. The stretch and backdrop
// commands share one settings object from ws_debug_settings, so a value set by one shows up in
// another's reply. Longer replies are built in a buffer first and sent whole. This constant marks
// an argument as absent where negative values are legitimate; a request carrying exactly this
// number counts as absent too.
constexpr long kAbsent = -123456789;

// uint64_t is not the same type on every platform, so the cast makes the argument match %llu
// everywhere.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Looks up the counters of one configured site by its hex address. An address without counters
// gets an error, not a row of zeros.
void cmd_ws_aspect_cone_site(int32_t id, const char* request) {
  uint32_t address = 0;
  if (!debug_cmd_hex(request, "address", &address)) {
    debug_server_reply_error(id, "missing address");
    return;
  }
  uint64_t s[9] = {};
  if (!ws_aspect_cone_site_stats(address, s)) {
    debug_server_reply_error(id, "aspect-cone site not configured");
    return;
  }
  // s[0] holds the site's address and s[1] to s[8] the counters in the order printed. Setting the
  // top bit shows the address in its KSEG0 form: 0x00012340 is printed as 0x80012340.
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"address\":\"0x%08X\",\"calls\":%llu,\"identity_43\":%llu,\"vanilla_keep\":%llu,"
      "\"visible_keep\":%llu,\"guard_keep\":%llu,\"hysteresis_keep\":%llu,\"outside_reject\":%llu,"
      "\"queue_reject\":%llu}",
      id, static_cast<uint32_t>(s[0]) | 0x80000000u, ull(s[1]), ull(s[2]), ull(s[3]), ull(s[4]), ull(s[5]), ull(s[6]),
      ull(s[7]), ull(s[8]));
}

void cmd_ws_margin(int32_t id, const char* request) {
  bool given = false;
  // The given flag is needed because the default 0 is also a valid margin; without it a request
  // lacking value would force the margin to 0.
  const long value = debug_cmd_int(request, "value", 0, &given);
  if (!given || value < -1) {
    debug_server_reply_error(id, "missing value (>=0 to force, -1 to clear)");
    return;
  }
  ws_set_margin_override(static_cast<int32_t>(value));
  // The diagnostics are read after the override is set, so the margins in the reply are those
  // reported with the new value in place.
  WsDiagnostics d{};
  ws_get_diagnostics(&d);
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"override\":%d,\"x_margin\":%d,\"activation_margin\":%d,\"active\":%d}", id,
      static_cast<int>(value), d.cull_margin, d.bias, d.projection_active);
}

// Any positive number switches the tagging on and is reported as 1. A missing argument is an error
// here, so this command cannot be used as a query.
void cmd_ws_hud_mode(int32_t id, const char* request) {
  bool given = false;
  const long value = debug_cmd_int(request, "tag_rects", 0, &given);
  if (!given || value < 0) {
    debug_server_reply_error(id, "missing tag_rects (0|1)");
    return;
  }
  psx_gpu_set_hud_mode(value != 0);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"tag_rects\":%d}", id, value != 0 ? 1 : 0);
}

// Builds one nested object for cmd_ws_tag_stats. The fixed text is 100 characters, five 64-bit
// counters add at most 100 digits and two 32-bit frames 20, so the longest result, 220, fits the
// caller's 256 bytes.
int tag_stats_json(char* out, size_t size, const WsTagStats& s) {
  return std::snprintf(out, size,
                       "{\"tag_calls\":%llu,\"tag_rejected\":%llu,\"hit\":%llu,\"stale\":%llu,\"guard_mismatch\":%llu,"
                       "\"last_tag_frame\":%u,\"last_hit_frame\":%u}",
                       ull(s.tag_calls), ull(s.tag_rejected), ull(s.hit), ull(s.stale), ull(s.guard_mismatch),
                       s.last_tag_frame, s.last_hit_frame);
}

void cmd_ws_tag_stats(int32_t id, const char*) {
  WsTagStats hud{}, bg{};
  ws_sprite_tag_stats(&hud, &bg);
  char a[256], b[256];
  tag_stats_json(a, sizeof a, hud);
  tag_stats_json(b, sizeof b, bg);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"frame\":%llu,\"hud\":%s,\"background\":%s}", id,
                            ull(host_frame_number), a, b);
}

void cmd_ws_aspect(int32_t id, const char* request) {
  // Both parts default to -1, so leaving out either one fails the check below, and a zero
  // denominator never reaches the setter.
  const long num = debug_cmd_int(request, "num", -1), den = debug_cmd_int(request, "den", -1);
  if (num <= 0 || den <= 0) {
    debug_server_reply_error(id, "need num>0 den>0 (4 3 = squash off)");
    return;
  }
  psx_gte_set_squash_aspect(static_cast<int32_t>(num), static_cast<int32_t>(den));
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"num\":%d,\"den\":%d}", id, static_cast<int>(num),
                            static_cast<int>(den));
}

// The two settings are independent and optional: a missing or negative argument leaves its setting
// alone. The reply reads the values back through the getters, so a call without arguments is a
// pure query.
void cmd_ws_nw(int32_t id, const char* request) {
  const long on = debug_cmd_int(request, "on", -1);
  if (on >= 0) app_set_native_wide(static_cast<int>(on));
  const long pc = debug_cmd_int(request, "projection_correction", -1);
  if (pc >= 0) psx_gpu_set_projection_correction(static_cast<int>(pc));
  WsDiagnostics d{};
  ws_get_diagnostics(&d);
  uint64_t vertices = 0;
  const int correction = psx_gpu_projection_correction(&vertices);
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"native_wide\":%d,\"mode\":%d,\"nw_extra\":%d,\"projection_correction\":%d,"
      "\"projection_vertices\":%llu,\"nclip_rescues\":%llu,\"oversize_triangles\":%llu}",
      id, app_native_wide(), d.mode, d.nw_extra_total, correction, ull(vertices), ull(ws_nclip_rescue_count()),
      ull(wide_triangle_recovery_count()));
}

// Envelope head, the members a writer puts into the rest of the buffer,
// and the closing brace.
void members_reply(int32_t id, size_t size, int32_t (*writer)(char*, size_t)) {
  // The size must be well above the envelope head plus four bytes, since the writer's share is
  // computed by unsigned subtraction.
  char* text = static_cast<char*>(std::malloc(size));
  if (!text) {
    debug_server_reply_error(id, "alloc failed");
    return;
  }
  const int head = std::snprintf(text, size, "{\"id\":%d,\"ok\":true,", id);
  // The writer prints members without outer braces, and its return value is not used; the length
  // is measured afterwards instead. Four bytes at the end are kept out of its reach.
  writer(text + head, size - 4 - static_cast<size_t>(head));
  // Guarantees a terminator even if the writer filled its whole share, so strlen stays inside the
  // buffer and the closing brace still has room.
  text[size - 4] = '\0';
  size_t n = std::strlen(text);
  // With no members the text still ends in the head's comma. Dropping it turns {"id":5,"ok":true,
  // into {"id":5,"ok":true} once the brace is added.
  if (text[n - 1] == ',') --n;  // a writer that wrote nothing
  std::strcpy(text + n, "}");
  debug_server_reply_append(text);
  std::free(text);
}

// The size bounds the whole reply, envelope included: 64 KiB here and 512 KiB for the groups
// below.
void cmd_ws_backdrop_ring(int32_t id, const char*) { members_reply(id, 65536, ws_backdrop_ring_json); }
void cmd_ws_ui_groups(int32_t id, const char*) { members_reply(id, 524288, ws_ui_groups_json); }

void cmd_ws_far_threshold(int32_t id, const char* request) {
  // Zero and negative thresholds are passed on to the setter, so only kAbsent can mean that no new
  // threshold was sent.
  const long t = debug_cmd_int(request, "t", kAbsent);
  if (t != kAbsent) psx_gte_set_far_threshold(static_cast<int32_t>(t));
  int32_t lo = 0, hi = 0, count = 0, beyond = 0;
  psx_gte_take_far_stats(&lo, &hi, &count, &beyond);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"threshold\":%d,\"sz_min\":%d,\"sz_max\":%d,\"sz_n\":%u,\"sz_far\":%u}",
                            id, psx_gte_far_threshold(), lo, hi, static_cast<uint32_t>(count),
                            static_cast<uint32_t>(beyond));
}

// Missing arguments become on, 16 and 9, so a bare call switches the dome on at 16:9 and is not a
// query. The reply echoes the arguments and does not read the state back.
void cmd_ws_dome(int32_t id, const char* request) {
  const long on = debug_cmd_int(request, "on", 1);
  const long num = debug_cmd_int(request, "num", 16), den = debug_cmd_int(request, "den", 9);
  psx_gte_set_dome(static_cast<int>(on), static_cast<int32_t>(num), static_cast<int32_t>(den));
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"on\":%d,\"num\":%d,\"den\":%d}", id, on != 0 ? 1 : 0,
                            static_cast<int>(num), static_cast<int>(den));
}

void cmd_ws_dome_probe(int32_t id, const char* request) {
  // thr takes effect only together with on; sent alone it is ignored. If on comes without thr, the
  // probe is handed -1.
  const long on = debug_cmd_int(request, "on", -1), thr = debug_cmd_int(request, "thr", -1);
  if (on >= 0) psx_gte_set_dome_probe(static_cast<int>(on), static_cast<int32_t>(thr));
  constexpr int kSlots = 48;
  uint32_t sites[kSlots] = {}, counts[kSlots] = {}, max_sz[kSlots] = {};
  int n = psx_gte_dome_probe_results(sites, counts, max_sz, kSlots);
  // The result is brought into 0 to 48 before it is used as a loop bound over the fixed arrays.
  if (n < 0) n = 0;
  if (n > kSlots) n = kSlots;
  int order[kSlots];
  int used = 0;
  // Builds a list of indexes sorted by falling count and leaves the three result arrays in place.
  // Counts 5, 0, 9, 5 give the order 2, 0, 3: slot 1 is dropped, slot 2 moves ahead of slot 0, and
  // slot 3 stays behind its equal.
  for (int i = 0; i < n; ++i) {
    if (!counts[i]) continue;
    // Stable insertion: after every kept slot with an equal or larger count.
    int at = used;
    while (at > 0 && counts[order[at - 1]] < counts[i]) {
      order[at] = order[at - 1];
      --at;
    }
    order[at] = i;
    ++used;
  }
  char text[4096];
  int len = std::snprintf(text, sizeof text, "{\"id\":%d,\"ok\":true,\"n\":%d,\"funcs\":[", id, used);
  // An entry is at most 56 characters, so 48 of them need 2,688 and fit. The bound keeps room for
  // one more entry and the closing brackets if the slot count or the entry grows.
  for (int k = 0; k < used && len < 4016; ++k) {
    const int i = order[k];
    len += std::snprintf(text + len, sizeof text - len, "%s{\"ra\":\"0x%08X\",\"n\":%u,\"max_sz\":%d}", k ? "," : "",
                         sites[i], counts[i], static_cast<int32_t>(max_sz[i]));
  }
  std::snprintf(text + len, sizeof text - len, "]}");
  debug_server_reply_append(text);
}

// Has two forms: action on or off switches the recording, and start with end writes that range to
// a CSV file. A valid action wins, and the range is then not looked at.
void cmd_ws_census(int32_t id, const char* request) {
  char action[8] = "";
  if (debug_server_arg(request, "action", action, sizeof action) &&
      (std::strcmp(action, "on") == 0 || std::strcmp(action, "off") == 0)) {
    // The text is already known to be "on" or "off", so the second letter is enough to tell them
    // apart.
    const int on = psx_gpu_census_enable(action[1] == 'n');
    debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"on\":%d,\"seq\":%llu}", id, on ? 1 : 0,
                              ull(psx_gpu_census_count()));
    return;
  }
  bool have_start = false, have_end = false;
  const long start = debug_cmd_int(request, "start", -1, &have_start);
  const long end = debug_cmd_int(request, "end", -1, &have_end);
  // Any other action text lands here too, and is refused unless a full range came with it.
  if (!have_start || !have_end || start < 0 || end < 0) {
    debug_server_reply_error(id, "missing start/end (or action on|off)");
    return;
  }
  char out[256];
  // Without a path, or with an empty one, the file goes to a fixed name relative to the working
  // directory.
  if (!debug_server_arg(request, "out", out, sizeof out) || !out[0]) std::strcpy(out, "psx_census.csv");
  const int64_t rows =
      psx_gpu_census_write_csv(static_cast<uint32_t>(start), static_cast<uint32_t>(end), out);
  if (rows < 0) {
    debug_server_reply_error(id, "census dump: cannot open file");
    return;
  }
  // The path comes from the request, so it is escaped; a backslash or quote in it would otherwise
  // break the JSON.
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"rows\":%d,\"path\":\"%s\",\"seq\":%llu}", id,
                            static_cast<int>(rows), debug_json_escape(out).c_str(), ull(psx_gpu_census_count()));
}

void cmd_mmx6_freshfix(int32_t id, const char* request) {
  const long on = debug_cmd_int(request, "on", -1);
  if (on >= 0) ws_set_bg2d_refresh(static_cast<int>(on));
  // These are the values reported when no validation was asked for, so a total of 0 with a bad of
  // -1 can simply mean that it was not run. The refresh setting is applied before validating.
  int32_t total = 0, bad = -1;
  if (debug_cmd_int(request, "validate", 0) > 0) total = ws_bg2d_validate(&bad);
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"freshfix\":%d,\"last_refill_cols\":%ld,\"validate_total\":%d,\"validate_bad\":%d}", id,
      ws_bg2d_refresh_enabled(), static_cast<long>(ws_bg2d_refill_count()), total, bad);
}

// The NCLIP statistics are reported first; reset and exact apply after.
void cmd_nclip_stats(int32_t id, const char* request) {
  constexpr int kMax = 256;
  // Two tables of up to 256 rows each are taken from the heap and filled separately: one by
  // function, one by query site.
  auto* funcs = static_cast<GteNclipSiteStat*>(std::calloc(kMax, sizeof(GteNclipSiteStat)));
  auto* sites = static_cast<GteNclipSiteStat*>(std::calloc(kMax, sizeof(GteNclipSiteStat)));
  int nf = funcs ? psx_gte_nclip_site_stats(funcs, kMax) : 0;
  int ns = sites ? psx_gte_nclip_query_stats(sites, kMax) : 0;
  // Both counts are clamped to the table size, since they determine the buffer size and the rows
  // read below.
  nf = nf < 0 ? 0 : (nf > kMax ? kMax : nf);
  ns = ns < 0 ? 0 : (ns > kMax ? kMax : ns);
  // A row prints as at most 59 characters, so 72 leaves slack, and the extra 256 bytes cover the
  // head, the key between the lists and the closing brackets. Adding a column means checking the
  // 72 again.
  const size_t size = static_cast<size_t>(nf + ns) * 72 + 256;
  char* text = funcs && sites ? static_cast<char*>(std::malloc(size)) : nullptr;
  // One exit covers all three allocations: text stays null if either table is missing, and freeing
  // a null pointer does nothing.
  if (!text) {
    std::free(funcs);
    std::free(sites);
    debug_server_reply_error(id, "alloc failed");
    return;
  }
  uint64_t hits = 0, fallbacks = 0, disagreements = 0;
  psx_gte_nclip_stats(&hits, &fallbacks, &disagreements);
  int n = std::snprintf(text, size,
                        "{\"id\":%d,\"ok\":true,\"enabled\":%d,\"exact\":%d,\"hits\":%llu,\"fallbacks\":%llu,"
                        "\"disagreements\":%llu,\"funcs\":[",
                        id, ws_precise_nclip_active(), psx_gte_nclip_trace(), ull(hits), ull(fallbacks),
                        ull(disagreements));
  // Appends rows at n and moves n forward, so the calls must run in the order the JSON needs. The
  // comma depends on the row index, which lets an empty table yield a valid [].
  auto list = [&](const GteNclipSiteStat* rows, int count) {
    for (int i = 0; i < count; ++i)
      n += std::snprintf(text + n, size - n, "%s[\"0x%08X\",%u,%u,%u,%u]", i ? "," : "", rows[i].site, rows[i].count,
                         rows[i].x, rows[i].y, rows[i].frame);
  };
  list(funcs, nf);
  n += std::snprintf(text + n, size - n, "],\"sites\":[");
  list(sites, ns);
  std::snprintf(text + n, size - n, "]}");
  // The text is already complete at this point, so the reply shows the counters from before the
  // reset and the previous exact setting; a second call shows the new ones.
  if (debug_cmd_int(request, "reset", 0) != 0) psx_gte_nclip_stats_reset();
  const long exact = debug_cmd_int(request, "exact", -1);
  if (exact >= 0) psx_gte_set_nclip_trace(exact != 0);
  debug_server_reply_append(text);
  std::free(text);
  std::free(funcs);
  std::free(sites);
}

// ---- primitive-stretch classifier settings ----

void cmd_ws_backdrop_margin(int32_t id, const char* request) {
  WsDebugSettings& d = ws_debug_settings();
  // Negative margins select modes, so -1 cannot stand for "absent" here as it does in other
  // handlers.
  const long m = debug_cmd_int(request, "m", -123456789);
  if (m != -123456789) d.backdrop_margin = static_cast<int32_t>(m);
  const int32_t v = d.backdrop_margin;
  // The test for -2 has to come before the one for negative values, or adaptive would read as
  // whole-row. Thus -1 gives whole-row, 0 gives off and 16 gives widen-cols.
  const char* mode = v == -2 ? "adaptive" : v < 0 ? "whole-row" : v == 0 ? "off" : "widen-cols";
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"margin\":%d,\"mode\":\"%s\"}", id, v, mode);
}

void cmd_ws_backdrop_stretch(int32_t id, const char* request) {
  WsDebugSettings& d = ws_debug_settings();
  // Ties each request key to the field it sets, so one loop handles them all. The pointers lead
  // into the shared settings object, and a write takes effect there directly.
  const struct {
    const char* key;
    int32_t* field;
  } keys[] = {{"on", &d.stretch_on}, {"pct", &d.stretch_pct}, {"thresh", &d.stretch_thresh}, {"mode", &d.stretch_mode}};
  for (const auto& k : keys) {
    const int32_t v = static_cast<int32_t>(debug_cmd_int(request, k.key, -1));
    // 0 is stored, which is how on is switched off; a missing or negative value leaves the field
    // as it was.
    if (v >= 0) *k.field = v;
  }
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"on\":%d,\"pct\":%d,\"thresh\":%d,\"mode\":%d,\"dbg\":{\"applied\":%d,"
      "\"prims\":%d,\"wide_cur\":%d,\"base\":%d,\"wide_w\":%d,\"off\":%d,\"bd_lo\":\"%08x\",\"bd_hi\":\"%08x\","
      "\"src_lo\":\"%08x\",\"src_hi\":\"%08x\"}}",
      id, d.stretch_on, d.stretch_pct, d.stretch_thresh, d.stretch_mode, d.applied, d.prims, d.wide_cur, d.base,
      d.wide_w, d.off, d.bd_lo, d.bd_hi, d.src_lo, d.src_hi);
}

void cmd_ws_dbg_stretch(int32_t id, const char* request) {
  WsDebugSettings& d = ws_debug_settings();
  const int32_t mode = static_cast<int32_t>(debug_cmd_int(request, "mode", -1));
  // Choosing a debug mode, 0 included, also turns the stretch on and sets its mode to 1. This
  // overwrites what cmd_ws_backdrop_stretch stored, and nothing here restores it later.
  if (mode >= 0) {
    d.debug_mode = mode;
    d.stretch_on = 1;
    d.stretch_mode = 1;
  }
  const int32_t pct = static_cast<int32_t>(debug_cmd_int(request, "pct", -1));
  if (pct >= 0) d.stretch_pct = pct;
  uint32_t v = 0;
  // Keeps the low 29 bits, which removes the MIPS segment: 0x80012340 and 0xA0012340 both become
  // 0x00012340. v is used only after a successful parse, so a missing key keeps the old bound.
  if (debug_cmd_hex(request, "lo", &v)) d.debug_lo = v & 0x1FFFFFFFu;
  if (debug_cmd_hex(request, "hi", &v)) d.debug_hi = v & 0x1FFFFFFFu;
  if (debug_cmd_hex(request, "clut", &v)) d.debug_clut = static_cast<uint16_t>(v);
  // The classifier counts what it matches per presented frame: the reply
  // carries the last frame's counts.
  ws_set_classify_debug(d.debug_mode, d.debug_lo, d.debug_hi, d.debug_clut);
  uint64_t matched = 0, tagged = 0;
  ws_hud_class_counts_last(&matched, &tagged);
  // The counts are narrowed to 32 bits and kept in the shared settings, from where the reply
  // prints them.
  d.matched = static_cast<int32_t>(matched);
  d.matched_tagged = static_cast<int32_t>(tagged);
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"mode\":%d,\"on\":%d,\"pct\":%d,\"lo\":\"%08x\",\"hi\":\"%08x\",\"clut\":\"%04x\","
      "\"matched\":%d,\"matched_tagged\":%d,\"applied\":%d}",
      id, d.debug_mode, d.stretch_on, d.stretch_pct, d.debug_lo, d.debug_hi, d.debug_clut, d.matched,
      d.matched_tagged, d.applied);
}

}  // namespace

// app_debug_register_commands calls this before the server is started. The handlers above have
// internal linkage, so a new one stays unreachable until it gets a line here.
void app_debug_register_ws_commands(void) {
  debug_server_register("ws_aspect_cone_site", cmd_ws_aspect_cone_site);
  debug_server_register("ws_margin", cmd_ws_margin);
  debug_server_register("ws_hud_mode", cmd_ws_hud_mode);
  debug_server_register("ws_tag_stats", cmd_ws_tag_stats);
  debug_server_register("ws_aspect", cmd_ws_aspect);
  debug_server_register("ws_nw", cmd_ws_nw);
  debug_server_register("ws_backdrop_ring", cmd_ws_backdrop_ring);
  debug_server_register("ws_ui_groups", cmd_ws_ui_groups);
  debug_server_register("ws_far_threshold", cmd_ws_far_threshold);
  debug_server_register("ws_dome", cmd_ws_dome);
  debug_server_register("ws_dome_probe", cmd_ws_dome_probe);
  debug_server_register("ws_census", cmd_ws_census);
  debug_server_register("mmx6_freshfix", cmd_mmx6_freshfix);
  debug_server_register("nclip_stats", cmd_nclip_stats);
  debug_server_register("ws_backdrop_margin", cmd_ws_backdrop_margin);
  debug_server_register("ws_backdrop_stretch", cmd_ws_backdrop_stretch);
  debug_server_register("ws_dbg_stretch", cmd_ws_dbg_stretch);
}
