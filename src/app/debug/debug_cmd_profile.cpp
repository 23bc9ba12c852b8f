// Debug commands over profiling and accelerator switches owned elsewhere:
// data-shard replay, the VSync-query accelerator, warm CD routes, idle skip,
// lockstep checks, the xprobe boundary monitor, renderer and memory samples,
// the persistent game options, the starvation ring, the ce profile and the
// record-frame log. Each reports the state of the module it names.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/frame/accessors.h"
#include "app/debug/debug_cmd_args.h"
#include "app/debug/debug_commands.h"
#include "cdrom/cdrom_warm.h"
#include "config/game_options.h"
#include "core/dispatch_diag.h"
#include "core/host_frame.h"
#include "core/memtrace.h"
#include "core/sched.h"
#include "core/vsync_accel.h"
#include "diag/debug_server.h"
#include "diag/debug_tables.h"
#include "diag/debug_trace.h"
#include "gpu/renderer.h"
#include "overlay/overlay_data.h"

namespace {

// The cast makes the argument type match %llu, because uint64_t may be unsigned long on some
// platforms and printf arguments are not converted to the format.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// An enable integer is applied only when it is 0 or 1.
bool enable_arg(const char* request, const char* key, int* out) {
  // The default of -1 makes a missing key fail the same test as an out-of-range value. In both
  // cases *out keeps its old content, so callers must act only on a true result.
  const long v = debug_cmd_int(request, key, -1);
  if (v != 0 && v != 1) return false;
  *out = static_cast<int>(v);
  return true;
}

void cmd_data_shards(int32_t id, const char* request) {
  int on = 0;
  // The switch is applied before the statistics are read, so the reply describes the state after
  // the change. Without a valid enable the command is a plain query.
  if (enable_arg(request, "enable", &on)) datashard_set_enabled(on);
  char members[1024] = "";
  datashard_stats_json(members, sizeof members);
  // The comma depends on members being non-empty, which keeps the reply valid JSON when the
  // formatter writes nothing.
  debug_server_reply_printf("{\"id\":%d,\"ok\":true%s%s}", id, members[0] ? "," : "", members);
}

void cmd_vsync_query_hle(int32_t id, const char* request) {
  // One variable serves all three switches because each setter runs only after enable_arg has just
  // stored a fresh 0 or 1 in it. The switches are independent, so a request may carry any subset.
  int v = 0;
  if (enable_arg(request, "enable", &v)) psx_hle_vsync_set_enabled(v);
  if (enable_arg(request, "horizon", &v)) psx_hle_vsync_set_horizon(v);
  if (enable_arg(request, "extra", &v)) psx_hle_vsync_set_extra_horizon(v);
  char members[512] = "";
  psx_hle_vsync_stats_json(members, sizeof members);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true%s%s}", id, members[0] ? "," : "", members);
}

void cmd_warm_cd_route(int32_t id, const char* request) {
  int on = 0;
  if (enable_arg(request, "enable", &on)) psx_cdrom_enable_warm_routes(on);
  char members[512] = "";
  psx_cdrom_warm_route_json(members, sizeof members);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true%s%s}\n", id, members[0] ? "," : "", members);
}

void cmd_idle_skip(int32_t id, const char* request) {
  int on = 0;
  if (enable_arg(request, "enable", &on)) psx_sched_set_idle_skip(on);
  // The counters are copied after the switch is applied. The enabled getter is reduced to 0 or 1
  // in the reply, with zero and negative results both shown as 0.
  const PsxIdleSkipStats s = psx_sched_idle_skip_stats();
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"enabled\":%d,\"skips\":%llu,\"cycles_skipped\":%llu,\"last_pc\":\"0x%08X\","
      "\"last_quantum\":%u}",
      id, psx_sched_idle_skip_enabled() > 0 ? 1 : 0, ull(s.skips), ull(s.cycles_skipped), s.last_site, s.last_period);
}

// lockstep and lockstep_func: option first, then the frame window when both
// bounds are 0 or more.
void lockstep_reply(int32_t id, const char* name, size_t size, int32_t (*json)(char*, size_t)) {
  // The json callback fills a buffer of the given size, and its text is spliced in unquoted under
  // name, so it must be one complete JSON value. Its return value is ignored.
  char* text = static_cast<char*>(std::malloc(size));
  if (!text) {
    debug_server_reply_error(id, "oom");
    return;
  }
  // Terminating the buffer first lets a callback that writes nothing be recognised below, where
  // the reply then carries null instead of uninitialised bytes.
  text[0] = '\0';
  json(text, size);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"%s\":%s}", id, name, text[0] ? text : "null");
  std::free(text);
}

void cmd_lockstep(int32_t id, const char* request) {
  // A default of -1 marks an absent bound. For example, lo=5 without hi leaves the current window
  // unchanged.
  const long lo = debug_cmd_int(request, "lo", -1), hi = debug_cmd_int(request, "hi", -1);
  const long record_only = debug_cmd_int(request, "record_only", -1);
  // Any value of 0 or more is passed on, so 0 is a real setting and not the same as leaving the
  // argument out.
  if (record_only >= 0) psx_dispatch_lockstep_set_option(static_cast<uint32_t>(record_only));
  if (lo >= 0 && hi >= 0) psx_dispatch_lockstep_set_frames(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi));
  lockstep_reply(id, "lockstep", 4096, psx_dispatch_lockstep_json);
}

void cmd_lockstep_func(int32_t id, const char* request) {
  const long lo = debug_cmd_int(request, "lo", -1), hi = debug_cmd_int(request, "hi", -1);
  const long record_only = debug_cmd_int(request, "record_only", -1);
  // The argument has the same name as in cmd_lockstep but goes to a different setter as a signed
  // value. This report also gets twice the buffer, 8192 bytes against 4096.
  if (record_only >= 0) psx_dispatch_lockstep_func_set_dry(static_cast<int32_t>(record_only));
  if (lo >= 0 && hi >= 0)
    psx_dispatch_lockstep_func_set_frames(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi));
  lockstep_reply(id, "lockstep_func", 8192, psx_dispatch_lockstep_func_json);
}

void cmd_vk_perf(int32_t id, const char*) {
  // The 48 KiB buffer is static to stay off the stack. It keeps the previous call's text, hence
  // the reset on the next line, and calls must not overlap because they share it.
  static char text[49152];
  text[0] = '\0';
  renderer_vk_perf_json(text, sizeof text);
  // The fallback is an empty array here, while the option, sample and xprobe replies fall back to
  // an empty object.
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"vk_perf\":%s}", id, text[0] ? text : "[]");
}

void cmd_game_options(int32_t id, const char*) {
  char text[3072] = "";
  config_game_options_json(text, sizeof text);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"go\":%s}", id, text[0] ? text : "{}");
}

void cmd_stack_profile(int32_t id, const char*) {
  static char text[24576];
  text[0] = '\0';
  app_mem_samples_json(text, sizeof text);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"sp\":%s}", id, text[0] ? text : "{}");
}

void cmd_xprobe(int32_t id, const char*) {
  static char text[56000];
  text[0] = '\0';
  psx_dispatch_xprobe_json(text, sizeof text);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"xprobe\":%s}", id, text[0] ? text : "{}");
}

void cmd_xprobe_arm(int32_t id, const char* request) {
  // Missing arguments become 0 and are still passed on, so every call arms with all three values.
  // The reply echoes them after the narrowing to int.
  const int trip = static_cast<int>(debug_cmd_int(request, "frame_trip", 0));
  const int kb = static_cast<int>(debug_cmd_int(request, "stk_kb", 0));
  const int warmup = static_cast<int>(debug_cmd_int(request, "warmup", 0));
  psx_dispatch_xprobe_arm(trip, kb, warmup);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"frame_trip\":%d,\"stk_kb\":%d,\"warmup\":%d}", id, trip, kb,
                            warmup);
}

void cmd_xprobe_watch(int32_t id, const char* request) {
  char targets[512];
  // The target list is handed over only when the argument is present, so a call without it just
  // lists. The count is read afterwards to reflect the new list.
  if (debug_server_arg(request, "targets", targets, sizeof targets)) psx_dispatch_xprobe_watch_set(targets);
  const int count = psx_dispatch_xprobe_watch_count();
  char list[800];
  size_t n = 0;
  list[0] = '\0';
  // An entry takes at most 13 characters, so starting one below offset 744 ends by 756, inside the
  // 800 bytes. The list stops after 58 entries (58 * 13 - 1 = 753), while count in the reply still
  // gives the full number.
  for (int i = 0; i < count && n < 744; ++i) {
    uint32_t target = 0;
    if (!psx_dispatch_xprobe_watch_get(i, &target)) break;
    n += static_cast<size_t>(std::snprintf(list + n, sizeof list - n, "%s\"0x%08X\"", n ? "," : "", target));
  }
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"count\":%d,\"watching\":[%s]%s}", id, count, list,
      count == 0 ? ",\"note\":\"no targets watched - the xprobe watched dump will be empty regardless of what the "
                   "game calls; pass targets=0x... to watch\""
                 : "");
}

// No ce data is collected: the profile's members with their empty values.
void cmd_ce_profile(int32_t id, const char*) {
  // The arguments must keep the order and width of the format. The last three need the ull suffix
  // because %llX reads an unsigned long long and a plain 0 would be passed as an int.
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"ce\":{\"cur_frame\":%u,\"cur_entries\":%u,\"cur_max_kb\":%u,\"trip\":{\"frame\":%u,"
      "\"kb\":%u,\"base\":\"0x%llX\",\"dealloc\":\"0x%llX\",\"sp\":\"0x%llX\"},\"frames\":[]}}",
      id, 4294967295u, 0u, 0u, 0u, 0u, 0ull, 0ull, 0ull);
}

// The starvation ring's records as the ring keeps them.
struct StarvRecord {
  // trace_starv_get fills this file-local type through a pointer, so the order and widths of the
  // fields have to match what it writes. Reordering them here alone would mix up the values.
  uint64_t seq;
  uint32_t kind;
  uint64_t cyc, us;
  uint32_t func, store_pc, in_exc;
};

void cmd_starv_ring(int32_t id, const char* request) {
  const long count = debug_cmd_clamp(debug_cmd_int(request, "count", 128), 2048);
  const long kind = debug_cmd_int(request, "kind", -1);
  const uint64_t total = trace_starv_total();
  auto* held = static_cast<StarvRecord*>(std::calloc(static_cast<size_t>(count), sizeof(StarvRecord)));
  if (!held) {
    debug_server_reply_error(id, "oom");
    return;
  }
  long got = 0;
  // The walk runs from newest to oldest. Keeping s one above the sequence number lets the unsigned
  // loop end at 0 without wrapping: a total of 3 reads 2, 1, 0. A failed read ends the walk, since
  // older records are taken as gone.
  for (uint64_t s = total; s > 0 && got < count; --s) {
    StarvRecord r{};
    if (!trace_starv_get(s - 1, &r)) break;
    // Only the low byte is compared, so kind=257 selects the same records as kind=1. Records that
    // fail the filter do not use up count, so the search goes further back to find matches.
    if (kind >= 0 && (r.kind & 0xFF) != (static_cast<uint32_t>(kind) & 0xFF)) continue;
    held[got++] = r;
  }
  // The size allows 160 bytes per record, with two extra shares for the header and the closing
  // brackets.
  const size_t size = static_cast<size_t>(got + 2) * 160;
  char* text = static_cast<char*>(std::malloc(size));
  if (!text) {
    std::free(held);
    debug_server_reply_error(id, "oom");
    return;
  }
  size_t n = static_cast<size_t>(std::snprintf(text, size, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"returned\":%ld,\"entries\":[",
                                               id, ull(total), got));
  // The records were gathered newest first, so counting down prints them oldest first. The longest
  // possible entry is 164 characters, so the 192-byte guard leaves room for one entry and the
  // closing text.
  for (long i = got - 1; i >= 0 && size - n >= 192; --i) {
    const StarvRecord& r = held[i];
    n += static_cast<size_t>(std::snprintf(
        text + n, size - n,
        "%s{\"seq\":%llu,\"kind\":%u,\"cyc\":%llu,\"us\":%llu,\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"in_exc\":%u}",
        i == got - 1 ? "" : ",", ull(r.seq), r.kind, ull(r.cyc), ull(r.us), r.func, r.store_pc, r.in_exc));
  }
  std::snprintf(text + n, size - n, "]}");
  debug_server_reply_append(text);
  std::free(text);
  std::free(held);
}

void cmd_record_frame(int32_t id, const char* request) {
  long frame = debug_cmd_int(request, "frame", -1);
  // Every negative frame is stored as -1, so the settings hold a single disarmed value.
  if (frame < 0) frame = -1;
  DebugTraceSettings& s = debug_trace_settings();
  s.record_frame = frame;
  // Both dump commands take their length from this count, so arming makes the earlier log
  // unreachable. Dump a recorded frame before arming another one.
  s.read_log_count = 0;
  s.read_log_overflow = 0;
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"armed_frame\":%ld,\"cur_frame\":%llu}", id, frame,
                            ull(host_frame_number));
}

const char* record_kind_name(uint32_t kind) {
  static const char* const kNames[] = {"ramw", "spw", "mmiow", "mmior", "ramr"};
  // The index is unsigned, so the upper bound alone protects the table. Kind 5 and above give "?".
  return kind < 5 ? kNames[kind] : "?";
}

// The record-frame log holds what the record frame logged (this build logs
// guest RAM reads inside the read watch; the log keeps no pc or ra).
void cmd_record_frame_dump(int32_t id, const char* request) {
  long offset = debug_cmd_int(request, "offset", 0);
  if (offset < 0) offset = 0;
  const long count = debug_cmd_clamp(debug_cmd_int(request, "count", 1500), 4000);
  const long kind = debug_cmd_int(request, "kind", -1);
  const DebugTraceSettings& s = debug_trace_settings();
  const DebugReadLogRecord* log = debug_read_log();
  // The count is capped so that indexing stays inside the log. The reply's total still shows the
  // uncapped counter.
  const uint32_t total = s.read_log_count < kDebugReadLogMax ? s.read_log_count : kDebugReadLogMax;
  // An entry needs at most 134 characters, so 160 per entry plus 512 for the header covers every
  // write and the loop needs no space check. Longer entries would require raising this figure. The
  // default count of 1500 gives 240512 bytes.
  const size_t size = static_cast<size_t>(count) * 160 + 512;
  char* text = static_cast<char*>(std::malloc(size));
  if (!text) {
    debug_server_reply_error(id, "oom");
    return;
  }
  int n = std::snprintf(text, size,
                        "{\"id\":%d,\"ok\":true,\"frame\":%lld,\"total\":%u,\"overflow\":%u,\"offset\":%ld,\"entries\":[",
                        id, static_cast<long long>(s.record_frame), s.read_log_count, s.read_log_overflow, offset);
  long written = 0;
  // The offset is a raw log index, applied before the kind filter. To continue a filtered dump,
  // pass the last returned i plus 1. A null log gives an empty list.
  for (uint32_t i = static_cast<uint32_t>(offset); log && i < total && written < count; ++i) {
    const DebugReadLogRecord& r = log[i];
    if (kind >= 0 && r.kind != kind) continue;
    n += std::snprintf(text + n, size - n,
                       "%s{\"i\":%u,\"kind\":\"%s\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\","
                       "\"ra\":\"0x%08X\",\"cyc\":%llu}",
                       written ? "," : "", i, record_kind_name(r.kind), r.address, r.value, 0u, 0u, ull(r.cycle));
    ++written;
  }
  std::snprintf(text + n, size - n, "]}\n");
  debug_server_reply_append(text);
  std::free(text);
}

void cmd_record_reads_dump(int32_t id, const char* request) {
  long offset = debug_cmd_int(request, "offset", 0);
  if (offset < 1) offset = 0;
  const long count = debug_cmd_clamp(debug_cmd_int(request, "count", 1500), 4000);
  const DebugTraceSettings& s = debug_trace_settings();
  const DebugReadLogRecord* log = debug_read_log();
  const uint32_t total = s.read_log_count < kDebugReadLogMax ? s.read_log_count : kDebugReadLogMax;
  // These entries omit kind, ra and cyc and need at most 74 characters, so 112 per entry is enough
  // without a check in the loop.
  const size_t size = static_cast<size_t>(count) * 112 + 512;
  char* text = static_cast<char*>(std::malloc(size));
  if (!text) {
    debug_server_reply_error(id, "oom");
    return;
  }
  int n = std::snprintf(text, size, "{\"id\":%d,\"ok\":true,\"frame\":%lld,\"total\":%u,\"offset\":%ld,\"entries\":[",
                        id, static_cast<long long>(s.record_frame), s.read_log_count, offset);
  long skipped = 0, written = 0;
  for (uint32_t i = 0; log && i < total && written < count; ++i) {
    const DebugReadLogRecord& r = log[i];
    if (r.kind != 3) continue;  // I/O register reads
    // Unlike in cmd_record_frame_dump, the offset counts matching records. With offset=2 the first
    // two matches see 0 and 1 and are dropped, and the third sees 2 and is printed. The next page
    // starts at the offset plus the number of entries returned.
    if (skipped++ < offset) continue;
    n += std::snprintf(text + n, size - n, "%s{\"i\":%u,\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\"}",
                       written ? "," : "", i, r.address, r.value, 0u);
    ++written;
  }
  std::snprintf(text + n, size - n, "]}\n");
  debug_server_reply_append(text);
  std::free(text);
}

}  // namespace

// The handlers have internal linkage, so this function is how they reach the server. The strings
// are the names clients send and are independent of the function names.
void app_debug_register_profile_commands(void) {
  debug_server_register("record_frame_dump", cmd_record_frame_dump);
  debug_server_register("record_reads_dump", cmd_record_reads_dump);
  debug_server_register("starv_ring", cmd_starv_ring);
  debug_server_register("data_shards", cmd_data_shards);
  debug_server_register("vsync_query_hle", cmd_vsync_query_hle);
  debug_server_register("warm_cd_route", cmd_warm_cd_route);
  debug_server_register("idle_skip", cmd_idle_skip);
  debug_server_register("lockstep", cmd_lockstep);
  debug_server_register("lockstep_func", cmd_lockstep_func);
  debug_server_register("vk_perf", cmd_vk_perf);
  debug_server_register("game_options", cmd_game_options);
  debug_server_register("stack_profile", cmd_stack_profile);
  debug_server_register("xprobe", cmd_xprobe);
  debug_server_register("xprobe_arm", cmd_xprobe_arm);
  debug_server_register("xprobe_watch", cmd_xprobe_watch);
  debug_server_register("ce_profile", cmd_ce_profile);
  debug_server_register("record_frame", cmd_record_frame);
}
