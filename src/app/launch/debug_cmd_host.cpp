// Debug commands over the host around the console: the render thread and
// frame generation reports, the host present ring, the netplay session, and
// a few display settings (aspect, window size, scanlines, debug keys).
#include "app/launch/debug_cmd_host.h"

#include <cstdio>
#include <string>

#include "app/frame/accessors.h"
#include "app/frame/runtime_settings.h"
#include "app/launch/timing.h"
#include "diag/debug_server.h"
#include "gl/framegen_control.h"
#include "gl/rt_stats.h"
#include "mods/mod_launch.h"

namespace {

using ull = unsigned long long;

// A member list written by a report function into 4 KiB, or the fallback
// member when it writes nothing.
void reply_members(int32_t id, int (*report)(char*, size_t), const char* fallback) {
  // Zeroed so that a report that writes nothing leaves an empty text for the test below. The text
  // is spliced into an open JSON object, so report and fallback alike must supply bare members
  // without braces or a leading comma.
  char text[4096] = {};
  const int n = report(text, sizeof text);
  if (n <= 0 || !text[0])
    debug_server_reply_printf("{\"id\":%d,\"ok\":true,%s}", id, fallback);
  else
    debug_server_reply_printf("{\"id\":%d,\"ok\":true,%s}", id, text);
}

void cmd_render_thread(int32_t id, const char*) { reply_members(id, gl_render_thread_json, "\"active\":0"); }
void cmd_frame_gen(int32_t id, const char*) { reply_members(id, framegen_status_json, "\"enabled\":0"); }

// The netplay transport is not in this build: the session is always off.
void cmd_netplay_status(int32_t id, const char*) {
  // Every member is still present with a neutral value, so a client can read the same fields
  // without a special case.
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"active\":0,\"host\":0,\"rollback\":0,\"architecture\":\"off\",\"max_players\":0,"
      "\"players\":0,\"tick\":0,\"resolved_through\":0,\"stall\":\"off\",\"remote_lead\":0,\"desync\":0,"
      "\"desync_tick\":0,\"local_hash\":0,\"remote_hash\":0}",
      id);
}

void cmd_display_aspect(int32_t id, const char* request) {
  const int num = static_cast<int32_t>(debug_cmd_int(request, "num", -1));
  const int den = static_cast<int32_t>(debug_cmd_int(request, "den", -1));
  const int adaptive = static_cast<int32_t>(debug_cmd_int(request, "adaptive", 0)) != 0 ? 1 : 0;
  // A missing num or den arrives as -1, which the cast turns into 4294967295, far outside the
  // terms the error text allows. Any non-zero adaptive value has become 1 by now, and the reply
  // echoes that form.
  if (!app_mod_set_display_aspect(static_cast<uint32_t>(num), static_cast<uint32_t>(den), adaptive)) {
    debug_server_reply_error(id, "invalid display aspect (4:3 or wider, terms 1..99)");
    return;
  }
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"num\":%d,\"den\":%d,\"adaptive\":%d}", id, num, den, adaptive);
}

void cmd_window_size(int32_t id, const char* request) {
  // The default of -1 lies below the smallest size the error text names, so leaving out a side is
  // not a way to keep its current value.
  const int w = static_cast<int32_t>(debug_cmd_int(request, "w", -1));
  const int h = static_cast<int32_t>(debug_cmd_int(request, "h", -1));
  if (!app_set_window_size(w, h)) {
    debug_server_reply_error(id, "need a window and 64<=w,h<=16384");
    return;
  }
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"w\":%d,\"h\":%d}", id, w, h);
}

// Maps the request's number to a character: 0 to 9 become '0' to '9', and 110 to 112 become 'b' to
// 'd', so 111 gives 'c'. Other numbers leave code at 0; the tool is then not called, and the reply
// is "ok":false with an empty state.
void cmd_debug_key(int32_t id, const char* request) {
  const int key = static_cast<int32_t>(debug_cmd_int(request, "key", -1));
  char state[256] = {};
  int acted = 0;
  int code = 0;
  if (key >= 0 && key <= 9)
    code = '0' + key;
  else if (key >= 110 && key <= 112)
    code = 'b' + (key - 110);
  if (code) acted = app_debug_tools_unavailable(code, state, sizeof state);
  // Double quotes and backslashes become single quotes, so the state text reads plainly in the
  // reply instead of full of escapes. The escape below still handles other characters.
  for (char* p = state; *p; ++p)
    if (*p == '"' || *p == '\\') *p = '\'';
  std::string shown = debug_json_escape(state);
  debug_server_reply_printf("{\"id\":%d,\"ok\":%s,\"state\":\"%s\"}", id, acted ? "true" : "false", shown.c_str());
}

// Either argument may be left out. A negative "on" keeps the current switch and a "pct" outside
// 0..100 keeps the current strength, so a request with neither sets the same values again and
// simply reports them.
void cmd_scanline(int32_t id, const char* request) {
  const int on = static_cast<int32_t>(debug_cmd_int(request, "on", -1));
  const int pct = static_cast<int32_t>(debug_cmd_int(request, "pct", -1));
  float strength = 0;
  const int current = app_scanlines(&strength);
  app_set_scanlines(on < 0 ? current : (on != 0 ? 1 : 0), pct >= 0 && pct <= 100 ? pct / 100.0f : strength);
  // Read back after setting, so the reply shows what is in effect and not what was asked for.
  // Adding 0.5 rounds to the nearest percent, as a strength like 0.29 may come out just under 29
  // and would otherwise be cut to 28.
  const int now = app_scanlines(&strength);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"scanlines\":%d,\"strength_pct\":%d}", id, now,
                            static_cast<int>(strength * 100.0f + 0.5f));
}

void cmd_present_ring(int32_t id, const char* request) {
  const int n = debug_cmd_clamp(static_cast<int32_t>(debug_cmd_int(request, "n", 300)), 4096);
  const uint64_t total = app_present_ring_count();
  // The byte budget for the rows, 128 for each record asked for less a margin: n = 300 gives
  // 38368. Rows longer than that on average end the listing early.
  const size_t stop = static_cast<size_t>(n) * 128 - 32;
  std::string text = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"total\":" + std::to_string(total) + ",\"events\":[";
  const size_t head = text.size();
  bool first = true;
  static const char* const kKinds[] = {"blank", "native43", "wide", "canonical"};
  // Starts n records before the end, or at 0 when fewer exist: total 1000 with n = 300 lists 700
  // to 999. The order is oldest first, so a listing cut by the budget lacks the newest rows.
  for (uint64_t i = total > static_cast<uint64_t>(n) ? total - n : 0; i < total; ++i) {
    // Measured from head, so the opening members do not count against the budget. The test of
    // first lets one row through however small the budget is.
    if (text.size() - head >= stop && !first) break;
    PresentRingEntry e{};
    // A record that cannot be fetched is skipped without touching first, so no stray comma
    // appears. The index in each row shows the gap.
    if (!app_present_ring_get(i, &e)) continue;
    char row[256];
    // Rows are arrays, so clients go by position: new values belong at the end, and the constant 0
    // in ninth place keeps the later ones where they are. A kind beyond the table prints "?"
    // instead of reading past it.
    std::snprintf(row, sizeof row, "%s[%llu,%u,\"%s\",%u,%u,%u,%u,%u,0,%ld,%u,%u,%u,%u]", first ? "" : ",", ull(i),
                  e.frame, e.kind < 4 ? kKinds[e.kind] : "?", e.present_width, e.width, e.lines, e.gameplay_wide,
                  e.vanilla, static_cast<long>(e.since_3d), e.nw_extra, e.vertices, e.second_counter, e.bg2d);
    text += row;
    first = false;
  }
  text += "]}";
  debug_server_reply_append(text.c_str());
}

void cmd_present_shot(int32_t id, const char* request) {
  char path[512];
  // Without a path the picture goes to a fixed name, relative to the working folder.
  if (!debug_server_arg(request, "path", path, sizeof path)) std::snprintf(path, sizeof path, "psx_present_shot.png");
  // Taken before the request, so the reply carries the number from before this shot. A client can
  // compare it with what present_shot_seq returns later.
  const uint32_t seq = app_present_shot_seq();
  if (!app_present_shot_request(path)) {
    debug_server_reply_error(id, "present_shot unavailable (headless, or the Vulkan backend which has no present readback)");
    return;
  }
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"staged\":true,\"seq\":%d}", id,
                            debug_json_escape(path).c_str(), static_cast<int>(seq));
}

void cmd_present_shot_seq(int32_t id, const char*) {
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"seq\":%d,\"wrote\":%d}", id,
                            static_cast<int>(app_present_shot_seq()), app_present_shot_wrote() ? 1 : 0);
}

// The newest count launch-timing records, oldest first. The package and
// feature labels of the mod system's scopes are not recorded in this build,
// so they read empty.
void cmd_host_launch_timings(int32_t id, const char* request) {
  const int count = debug_cmd_clamp(static_cast<int32_t>(debug_cmd_int(request, "count", 256)), 256);
  LaunchTimingRing& ring = launch_timing_ring();
  std::string entries;
  uint64_t total = 0;
  {
    // Held while the total is read and the rows are formatted, so both describe the same moment.
    // The reply itself is built and sent after the lock is released.
    std::lock_guard<std::mutex> g(ring.lock);
    total = ring.records_written;
    const uint64_t held = total < LaunchTimingRing::kSlots ? total : LaunchTimingRing::kSlots;
    const uint64_t shown = held < static_cast<uint64_t>(count) ? held : static_cast<uint64_t>(count);
    // Record n lives in slot n % kSlots, and only the last kSlots records still exist. With 256
    // slots, total 300 and count 10, this reads records 290 to 299 from slots 34 to 43.
    for (uint64_t n = total - shown; n < total; ++n) {
      const LaunchTimingRing::Slot& slot = ring.slots[n % LaunchTimingRing::kSlots];
      const ModLaunchTiming& t = slot.payload;
      const char* stage = mod_launch_phase_name(t.phase);
      char row[512];
      std::snprintf(row, sizeof row,
                    "%s{\"seq\":%llu,\"scope_id\":%llu,\"parent_id\":%llu,\"stage\":\"%s\",\"start_us\":%llu,"
                    "\"duration_us\":%llu,\"ok\":%u,\"package\":\"\",\"feature\":\"\",\"labels_truncated\":0}",
                    entries.empty() ? "" : ",", ull(slot.seq), ull(t.id), ull(t.parent),
                    debug_json_escape(stage ? stage : "").c_str(), ull(static_cast<uint64_t>(t.start_us)),
                    ull(static_cast<uint64_t>(t.duration_us)), t.status);
      entries += row;
    }
  }
  // Counts the records lost to wrapping: 300 written into 256 slots gives 44. The capacity in the
  // reply and the limit on count are written as literal 256, so a change of kSlots must be carried
  // over to both.
  const uint64_t overwritten = total > LaunchTimingRing::kSlots ? total - LaunchTimingRing::kSlots : 0;
  std::string text = "{\"id\":" + std::to_string(id) +
                     ",\"ok\":true,\"clock\":\"steady_us\",\"nested_durations_overlap\":true,\"capacity\":256,"
                     "\"total\":" + std::to_string(total) + ",\"overwritten\":" + std::to_string(overwritten) +
                     ",\"entries\":[" + entries + "]}";
  debug_server_reply_append(text.c_str());
}

}  // namespace

// The handlers have internal linkage and are reached only through these names. The names are what
// clients send, so renaming one breaks existing requests.
void debug_cmd_host_register(void) {
  debug_server_register("host_launch_timings", cmd_host_launch_timings);
  debug_server_register("render_thread", cmd_render_thread);
  debug_server_register("frame_gen", cmd_frame_gen);
  debug_server_register("netplay_status", cmd_netplay_status);
  debug_server_register("display_aspect", cmd_display_aspect);
  debug_server_register("window_size", cmd_window_size);
  debug_server_register("debug_key", cmd_debug_key);
  debug_server_register("scanline", cmd_scanline);
  debug_server_register("present_ring", cmd_present_ring);
  debug_server_register("present_shot", cmd_present_shot);
  debug_server_register("present_shot_seq", cmd_present_shot_seq);
}
