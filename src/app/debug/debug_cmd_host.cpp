// Debug commands over the host around the console: the render thread and
// frame generation reports, the host present ring, the netplay session, and
// a few display settings (aspect, window size, scanlines, debug keys).
#include "app/debug/debug_cmd_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <filesystem>
#include <string>
#include <vector>

#include "app/frame/accessors.h"
#include "app/frame/runtime_settings.h"
#include "app/launch/timing.h"
#include "core/host_frame.h"
#include "diag/debug_server.h"
#include "diag/diag_capture.h"
#include "diag/frame_hook.h"
#include "diag/timing_ring.h"
#include "gl/framegen_control.h"
#include "gl/gl_rt.h"
#include "gl/rt_stats.h"
#include "mods/mod_launch.h"
#include "mods/mod_resident.h"
#include "mods/mod_runtime_state.h"
#include "platform/regular_file.h"

namespace {

using ull = unsigned long long;

// A member list written by a report function into 4 KiB, or the fallback
// member when it writes nothing.
void reply_members(int32_t id, int (*report)(char*, size_t), const char* fallback) {
  // Zero-filled, so the text can be tested and printed as a string even if report leaves it
  // untouched.
  char text[4096] = {};
  const int n = report(text, sizeof text);
  // Both tests guard the JSON: with no member after "ok":true, the comma would be followed
  // directly by the closing brace.
  if (n <= 0 || !text[0])
    debug_server_reply_printf("{\"id\":%d,\"ok\":true,%s}", id, fallback);
  else
    debug_server_reply_printf("{\"id\":%d,\"ok\":true,%s}", id, text);
}

void cmd_render_thread(int32_t id, const char*) { reply_members(id, gl_render_thread_json, "\"active\":0"); }
void cmd_frame_gen(int32_t id, const char*) { reply_members(id, framegen_status_json, "\"enabled\":0"); }

// The netplay transport is not in this build: the session is always off.
void cmd_netplay_status(int32_t id, const char*) {
  // All values are constants, so a client finds the full set of keys and reads them as a session
  // that is off.
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"active\":0,\"host\":0,\"rollback\":0,\"architecture\":\"off\",\"max_players\":0,"
      "\"players\":0,\"tick\":0,\"resolved_through\":0,\"stall\":\"off\",\"remote_lead\":0,\"desync\":0,"
      "\"desync_tick\":0,\"local_hash\":0,\"remote_hash\":0}",
      id);
}

void cmd_display_aspect(int32_t id, const char* request) {
  // An absent term becomes -1, which turns into 4294967295 in the unsigned cast below. The handler
  // does no range check of its own and relies on the setter to refuse.
  const int num = static_cast<int32_t>(debug_cmd_int(request, "num", -1));
  const int den = static_cast<int32_t>(debug_cmd_int(request, "den", -1));
  const int adaptive = static_cast<int32_t>(debug_cmd_int(request, "adaptive", 0)) != 0 ? 1 : 0;
  if (!app_mod_set_display_aspect(static_cast<uint32_t>(num), static_cast<uint32_t>(den), adaptive)) {
    debug_server_reply_error(id, "invalid display aspect (4:3 or wider, terms 1..99)");
    return;
  }
  // The reply repeats the requested terms; it does not read the setting back.
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"num\":%d,\"den\":%d,\"adaptive\":%d}", id, num, den, adaptive);
}

void cmd_window_size(int32_t id, const char* request) {
  const int w = static_cast<int32_t>(debug_cmd_int(request, "w", -1));
  const int h = static_cast<int32_t>(debug_cmd_int(request, "h", -1));
  // The sizes go on unchecked, -1 for an absent one, and the result of this call alone decides
  // between error and success. On success the reply repeats the request and does not measure the
  // window.
  if (!app_set_window_size(w, h)) {
    debug_server_reply_error(id, "need a window and 64<=w,h<=16384");
    return;
  }
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"w\":%d,\"h\":%d}", id, w, h);
}

void cmd_debug_key(int32_t id, const char* request) {
  const int key = static_cast<int32_t>(debug_cmd_int(request, "key", -1));
  char state[256] = {};
  int acted = 0;
  int code = 0;
  // Keys 0 to 9 become the characters '0' to '9', and 110 to 112 become 'b' to 'd': key 7 gives
  // '7' and key 111 gives 'c'. Any other number leaves code at 0, so nothing is called and the
  // reply has ok false with an empty state.
  if (key >= 0 && key <= 9)
    code = '0' + key;
  else if (key >= 110 && key <= 112)
    code = 'b' + (key - 110);
  if (code) acted = app_debug_tools_unavailable(code, state, sizeof state);
  // Quotes and backslashes turn into apostrophes before the escaping step, so the client sees
  // plain apostrophes in their place and not escape sequences.
  for (char* p = state; *p; ++p)
    if (*p == '"' || *p == '\\') *p = '\'';
  std::string shown = debug_json_escape(state);
  debug_server_reply_printf("{\"id\":%d,\"ok\":%s,\"state\":\"%s\"}", id, acted ? "true" : "false", shown.c_str());
}

void cmd_scanline(int32_t id, const char* request) {
  const int on = static_cast<int32_t>(debug_cmd_int(request, "on", -1));
  const int pct = static_cast<int32_t>(debug_cmd_int(request, "pct", -1));
  float strength = 0;
  // The current state is read first because it supplies the value for whichever of the two keys is
  // absent.
  const int current = app_scanlines(&strength);
  // A negative on keeps the present switch, and a pct outside 0 to 100 keeps the present strength,
  // so either can be changed alone. For example, pct = 35 without on sets 0.35 and leaves the
  // switch as it was.
  app_set_scanlines(on < 0 ? current : (on != 0 ? 1 : 0), pct >= 0 && pct <= 100 ? pct / 100.0f : strength);
  // Reading back makes the reply show what is now in force and not what was asked. The added 0.5
  // rounds to the nearest percent, since a strength such as 0.35 times 100 may come out slightly
  // below 35.
  const int now = app_scanlines(&strength);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"scanlines\":%d,\"strength_pct\":%d}", id, now,
                            static_cast<int>(strength * 100.0f + 0.5f));
}

void cmd_present_ring(int32_t id, const char* request) {
  const int n = debug_cmd_clamp(static_cast<int32_t>(debug_cmd_int(request, "n", 300)), 4096);
  const uint64_t total = app_present_ring_count();
  // The text budget is 128 bytes a row less 32: n = 300 gives 38368 bytes, counted from the end of
  // the head.
  const size_t stop = static_cast<size_t>(n) * 128 - 32;
  std::string text = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"total\":" + std::to_string(total) + ",\"events\":[";
  const size_t head = text.size();
  bool first = true;
  static const char* const kKinds[] = {"blank", "native43", "wide", "canonical"};
  // Event numbers keep growing, and the loop takes the last n: with total 1000 and n 300 it runs
  // from 700 to 999. When total is not above n it starts at 0, which also keeps the unsigned
  // subtraction from wrapping.
  for (uint64_t i = total > static_cast<uint64_t>(n) ? total - n : 0; i < total; ++i) {
    // The budget is tested before a row is added, so the last row may run past it. The first row
    // is let through regardless.
    if (text.size() - head >= stop && !first) break;
    PresentRingEntry e{};
    // An event that cannot be read is skipped, so the comma depends on first and not on i.
    if (!app_present_ring_get(i, &e)) continue;
    char row[256];
    // Rows are plain arrays, so clients depend on the position of each value; the ninth is a
    // constant 0 that holds its place. A kind of 4 or more prints as "?" and does not index past
    // the name table.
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
  if (!debug_server_arg(request, "path", path, sizeof path)) std::snprintf(path, sizeof path, "psx_present_shot.png");
  // Taken before the request, so the reply carries the earlier number. A client can compare it
  // with what present_shot_seq reports later.
  const uint32_t seq = app_present_shot_seq();
  const char* why = nullptr;
  if (!app_present_shot_request(path, &why)) {
    debug_server_reply_error(id, why);
    return;
  }
  // This reply only says that the shot was accepted; whether a file was written is told by the
  // wrote key of present_shot_seq.
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"staged\":true,\"seq\":%d}", id,
                            debug_json_escape(path).c_str(), static_cast<int>(seq));
}

void cmd_present_shot_seq(int32_t id, const char*) {
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"seq\":%d,\"wrote\":%d}", id,
                            static_cast<int>(app_present_shot_seq()), app_present_shot_wrote() ? 1 : 0);
}

// A launch-timing label for JSON: a control character becomes \u00XX, a
// double quote or backslash is escaped; at most 384 characters.
std::string timing_label(const char* label) {
  std::string out;
  for (const char* p = label; *p; ++p) {
    // The unsigned type matters: where char is signed, a byte of 0x80 or more would be negative
    // and pass the test for control characters.
    const unsigned char c = static_cast<unsigned char>(*p);
    char esc[8];
    size_t n = 1;
    if (c < 0x20) {
      n = static_cast<size_t>(std::snprintf(esc, sizeof esc, "\\u%04X", c));
    } else if (c == '"' || c == '\\') {
      esc[0] = '\\';
      esc[1] = static_cast<char>(c);
      n = 2;
    } else {
      esc[0] = static_cast<char>(c);
    }
    if (out.size() + n > 384) break;
    out.append(esc, n);
  }
  return out;
}

// The newest count launch-timing records, oldest first.
void cmd_host_launch_timings(int32_t id, const char* request) {
  const int count = debug_cmd_clamp(static_cast<int32_t>(debug_cmd_int(request, "count", 256)), 256);
  std::vector<ModLaunchTiming> records(static_cast<size_t>(count));
  uint64_t total = 0, overwritten = 0;
  // The table is made large enough first, then cut to the number of records the snapshot returns,
  // so the loop meets no unfilled ones.
  records.resize(mod_launch_timings_snapshot(records.data(), records.size(), &total, &overwritten));
  std::string entries;
  for (const ModLaunchTiming& t : records) {
    char row[512];
    // The row holds the numbers and the stage name. The two labels are appended outside it,
    // because at up to 384 characters each they would not both fit in 512 bytes.
    std::snprintf(row, sizeof row,
                  "%s{\"seq\":%llu,\"scope_id\":%llu,\"parent_id\":%llu,\"stage\":\"%s\",\"start_us\":%llu,"
                  "\"duration_us\":%llu,\"ok\":%u,\"package\":\"",
                  entries.empty() ? "" : ",", ull(t.seq), ull(t.scope_id), ull(t.parent_id),
                  mod_launch_phase_name(t.stage), ull(t.start_us), ull(t.duration_us), t.ok);
    entries += row;
    entries += timing_label(t.package) + "\",\"feature\":\"" + timing_label(t.feature) +
               "\",\"labels_truncated\":" + std::to_string(t.labels_truncated) + "}";
  }
  // nested_durations_overlap warns clients that a scope's time includes that of the scopes inside
  // it, so adding up all durations would count some time twice.
  std::string text = "{\"id\":" + std::to_string(id) +
                     ",\"ok\":true,\"clock\":\"steady_us\",\"nested_durations_overlap\":true,\"capacity\":256,"
                     "\"total\":" + std::to_string(total) + ",\"overwritten\":" + std::to_string(overwritten) +
                     ",\"entries\":[" + entries + "]}";
  debug_server_reply_append(text.c_str());
}

}  // namespace

namespace {

// Capture mark: take ("mark"), release ("release") or only report
// ("status", the default) the freeze of the capture rings.
void cmd_capture_mark(int32_t id, const char* request) {
  char op[16];
  // Without op, nothing is changed and the state is simply reported, just as for "status".
  if (debug_server_arg(request, "op", op, sizeof op)) {
    if (std::strcmp(op, "mark") == 0) {
      debug_capture_mark();
    } else if (std::strcmp(op, "release") == 0) {
      debug_capture_release();
    } else if (std::strcmp(op, "status") != 0) {
      // An unknown op ends here, before any state is read, and leaves the freeze as it was.
      debug_server_reply_error(id, "op must be status|mark|release");
      return;
    }
  }
  int frozen = 0, wide_ok = 0;
  uint64_t mark_frame = 0, count = 0;
  const char* wide_path = "";
  // Read after the mark or release, so the reply shows the state which that step produced.
  debug_capture_mark_state(&frozen, &mark_frame, &count, &wide_path, &wide_ok);
  // The sync names the ring about to be read and has to stay ahead of the range call.
  gl_sync_for_read("display_ring");
  int valid = 0;
  uint32_t lo = 0, hi = 0;
  debug_display_ring_range(&valid, &lo, &hi);
  // The GP0 command ring is not kept in this build: its range is 0, 0.
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"frozen\":%d,\"mark_frame\":%llu,\"count\":%llu,\"wide_path\":\"%s\",\"wide_ok\":%d,"
      "\"display_ring\":[%u,%u],\"gp0_ring\":[0,0],\"frame\":%llu}",
      id, frozen, static_cast<unsigned long long>(mark_frame), static_cast<unsigned long long>(count),
      debug_json_escape(wide_path).c_str(), wide_ok, lo, hi, static_cast<unsigned long long>(host_frame_number));
}

void cmd_present_image_ring_stats(int32_t id, const char*) {
  // As in capture_mark, the sync comes before the ring is read; both ranges below belong to that
  // ring.
  gl_sync_for_read("present_image_ring");
  int oldest = 0, newest = 0, count = 0, seq_lo = 0, seq_hi = 0;
  present_image_ring_frame_range(&oldest, &newest, &count);
  present_image_ring_sequence_range(&seq_lo, &seq_hi);
  // Capacity and height are fixed text in the format, so a change to the ring's dimensions has to
  // be repeated here.
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"oldest\":%u,\"newest\":%u,\"count\":%d,\"oldest_sequence\":%u,"
      "\"newest_sequence\":%u,\"frozen\":%d,\"capacity\":600,\"height\":120}",
      id, static_cast<unsigned>(oldest), static_cast<unsigned>(newest), count, static_cast<unsigned>(seq_lo),
      static_cast<unsigned>(seq_hi), present_image_ring_frozen());
}

// One presented-image thumbnail as a PNG, found by sequence when given,
// else by frame.
void cmd_present_image_ring_get(int32_t id, const char* request) {
  gl_sync_for_read("present_image_ring");
  const long frame = debug_cmd_int(request, "frame", -1);
  const long sequence = debug_cmd_int(request, "sequence", -1);
  char given[512];
  // This only checks that a path was sent; the text in given is not used further. At least one of
  // frame and sequence must be zero or more.
  if ((frame < 0 && sequence < 0) || !debug_server_arg(request, "path", given, sizeof given)) {
    debug_server_reply_error(id, "need frame or sequence and path");
    return;
  }
  std::filesystem::path path;
  // The helper receives the id, and a failure ends the command with no further reply from here.
  if (!debug_server_arg_path(id, request, "path", &path)) return;
  uint8_t* rgb = nullptr;
  uint32_t w = 0, h = 0;
  int found_frame = static_cast<int>(frame);
  // When both keys are sent, sequence wins and the lookup fills in found_frame. A lookup by frame
  // keeps the requested number.
  const int found = sequence >= 0
                        ? present_image_ring_get_by_sequence(static_cast<int>(sequence), &rgb, &w, &h, &found_frame)
                        : present_image_ring_get_by_frame(static_cast<int>(frame), &rgb, &w, &h);
  if (!found) {
    debug_server_reply_error(id, "image not in presented-image ring");
    return;
  }
  // The file is opened only once the image has been found, so a failed lookup does not empty a
  // file that already exists at that path.
  std::FILE* f = debug_server_fopen(path, "wb");
  int ok = 0;
  if (f) {
    ok = debug_server_write_png(f, rgb, w, h);
    // Buffered data may only reach the disk at fclose, so its result counts too. It stands first
    // in the expression so that the file is closed even when the PNG write failed.
    ok = (std::fclose(f) == 0) && ok;
  }
  // The pixels belong to this handler after a successful lookup and are freed once, whether or not
  // the write worked.
  std::free(rgb);
  if (!ok) {
    debug_server_reply_error(id, "png write failed");
    return;
  }
  // sequence repeats the request, so it is -1 when the image was found by frame alone.
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"frame\":%u,\"sequence\":%ld,\"width\":%d,\"height\":%d}", id,
                            static_cast<unsigned>(found_frame), sequence, static_cast<int>(w), static_cast<int>(h));
}

// GPU timeline events whose frame lies in [from, to], oldest first.
void cmd_gpu_timeline(int32_t id, const char* request) {
  constexpr uint64_t kCapacity = 32768;
  constexpr size_t kLimit = 327807;
  const uint64_t total = trace_gpu_timeline_count();
  // Event numbers keep growing while only the newest 32768 are looked at: a total of 40000 starts
  // at 7232.
  const uint64_t first = total > kCapacity ? total - kCapacity : 0;
  TraceGpuTimelineRecord r{};
  uint32_t oldest_frame = 0, newest_frame = 0;
  // These two frames describe the span of the whole ring, not of the selection, so a client can
  // see which frames it may ask for.
  if (total > 0 && trace_gpu_timeline_get(first, &r)) oldest_frame = r.frame;
  if (total > 0 && trace_gpu_timeline_get(total - 1, &r)) newest_frame = r.frame;
  const long to = debug_cmd_int(request, "to", total > 0 ? static_cast<long>(newest_frame) : 0);
  // By default the newest eight frames are shown: with newest_frame 100 the range is 93 to 100.
  // Near the start, to = 3 gives from = -4, which the next line raises to 0.
  long from = debug_cmd_int(request, "from", to - 7);
  if (from < 0) from = 0;
  // Since from is at least 0 by now, a negative to also ends here, which makes the unsigned casts
  // in the loop valid.
  if (to < from) {
    debug_server_reply_error(id, "to < from");
    return;
  }
  std::string events;
  events.reserve(4096);
  int printed = 0;
  // Two limits end the list: 4096 events, or a text longer than kLimit. The length is tested
  // before a row is added, so the last row may go past it.
  for (uint64_t i = first; i < total && printed < 4096 && events.size() <= kLimit; ++i) {
    // Unreadable events and those outside the range are skipped without counting towards the 4096.
    if (!trace_gpu_timeline_get(i, &r) || r.frame < static_cast<unsigned long>(from) ||
        r.frame > static_cast<unsigned long>(to))
      continue;
    char row[160];
    std::snprintf(row, sizeof row, "%s[%llu,%llu,%u,\"%s\",%u,%u]", printed ? "," : "",
                  static_cast<unsigned long long>(i), static_cast<unsigned long long>(r.cycle), r.frame,
                  trace_gpu_timeline_kind_name(r.kind), r.a, r.b);
    events += row;
    ++printed;
  }
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"total\":%llu,\"frames\":[%u,%u],\"events\":[%s],\"truncated\":%s}", id,
      static_cast<unsigned long long>(total), oldest_frame, newest_frame, events.c_str(),
      printed >= 4096 ? "true" : "false");
}

// The named counters of mod code and the launch (at most 128 shown).
void cmd_mod_counters(int32_t id, const char*) {
  const char* names[kModCounterCapacity] = {};
  uint64_t values[kModCounterCapacity] = {}, frames[kModCounterCapacity] = {};
  uint64_t overflow = 0;
  const int32_t used = mod_counters_snapshot(names, values, frames, kModCounterCapacity, &overflow);
  // The snapshot's result may be larger than the arrays, so it is capped before it serves as an
  // index bound.
  const int32_t shown = used < kModCounterCapacity ? used : kModCounterCapacity;
  std::string text;
  text.reserve(static_cast<size_t>(shown) * 160 + 256);
  char piece[256];
  std::snprintf(piece, sizeof piece, "{\"id\":%d,\"ok\":true,\"frame\":%llu,\"counters\":[", id,
                static_cast<unsigned long long>(host_frame_number));
  text += piece;
  for (int32_t i = 0; i < shown; ++i) {
    std::string name;
    // Control characters, quotes and backslashes are dropped, not escaped, and a null name becomes
    // empty. The limit of 94 characters leaves room in piece: the fixed text and two 20-digit
    // numbers add 75, which makes 169 of 256 bytes.
    for (const char* c = names[i] ? names[i] : ""; *c && name.size() < 94; ++c)
      if (static_cast<unsigned char>(*c) >= 32 && *c != '"' && *c != '\\') name += *c;
    std::snprintf(piece, sizeof piece, "%s{\"name\":\"%s\",\"count\":%llu,\"last_frame\":%llu}", i ? "," : "",
                  name.c_str(), static_cast<unsigned long long>(values[i]), static_cast<unsigned long long>(frames[i]));
    text += piece;
  }
  std::snprintf(piece, sizeof piece, "],\"overflow\":%llu}", static_cast<unsigned long long>(overflow));
  text += piece;
  debug_server_reply_append(text.c_str());
}

// A resident-cache report written into a buffer that grows by 4 up to limit;
// empty when it never fits.
template <typename Writer>
std::string resident_body(uint32_t start, uint32_t limit, Writer write) {
  // The status report starts at 4096 and reaches its 4 MiB limit on the sixth try; the events
  // report starts at 65536 and reaches 16 MiB on the fifth. Each try calls the writer again with a
  // new buffer, so the writer must be able to start over.
  for (uint32_t size = start; size <= limit; size *= 4) {
    std::vector<char> buffer;
    try {
      buffer.resize(size);
    } catch (const std::bad_alloc&) {
      return {};
    }
    // The text is taken up to its first zero byte, so a writer that reports success must have
    // terminated it.
    if (write(buffer.data(), size)) return std::string(buffer.data());
  }
  return {};
}

void cmd_resident_status(int32_t id, const char*) {
  // The report goes in unchanged as the value of packs, so it has to be a complete JSON value.
  const std::string body =
      resident_body(4096, 4u << 20, [](char* out, uint32_t size) { return resident_status_json(out, size) != 0; });
  if (body.empty()) return debug_server_reply_error(id, "resident status too large");
  debug_server_reply_append(
      ("{\"id\":" + std::to_string(id) + ",\"ok\":true,\"packs\":" + body + "}").c_str());
}

void cmd_resident_events(int32_t id, const char* request) {
  const long count = debug_cmd_int(request, "count", 4096);
  // Refused here because a negative count would become a huge number in the unsigned cast below.
  if (count <= 0) return debug_server_reply_error(id, "count must be positive");
  long lo = debug_cmd_int(request, "frame_lo", 0), hi = debug_cmd_int(request, "frame_hi", -1);
  if (lo < 0) lo = 0;
  // A negative or absent frame_hi means no upper bound, expressed as the largest 64-bit value.
  const uint64_t last = hi < 0 ? ~0ull : static_cast<uint64_t>(hi);
  const std::string body = resident_body(65536, 16u << 20, [&](char* out, uint32_t size) {
    return resident_events_json(out, size, static_cast<uint64_t>(lo), last, static_cast<uint32_t>(count)) != 0;
  });
  // The report must be a JSON object, because its opening brace is removed and its members join
  // the reply: for id 5, {"a":1} becomes {"id":5,"ok":true,"a":1}. The length test also catches
  // the empty result of a report that did not fit.
  if (body.size() < 2 || body[0] != '{') return debug_server_reply_error(id, "resident events too large");
  debug_server_reply_append(("{\"id\":" + std::to_string(id) + ",\"ok\":true," + body.substr(1)).c_str());
}

}  // namespace

// Gives each handler the name that requests use. The handlers sit in unnamed namespaces, so other
// files reach them through this registration alone.
void debug_cmd_host_register(void) {
  debug_server_register("mod_counters", cmd_mod_counters);
  debug_server_register("resident_status", cmd_resident_status);
  debug_server_register("resident_events", cmd_resident_events);
  debug_server_register("capture_mark", cmd_capture_mark);
  debug_server_register("present_image_ring_stats", cmd_present_image_ring_stats);
  debug_server_register("present_image_ring_get", cmd_present_image_ring_get);
  debug_server_register("gpu_timeline", cmd_gpu_timeline);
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
