// Debug commands over the overlay native tier: the dirty RAM runs written as
// files named by their CRC-32, the loader's status and counters, the capture
// candidates, the native-execution ring and switches, the interrupt-check
// suppression, the shadow comparison, the fingerprint log, the block list,
// the probe, the capture store and the autocompile job. The tier writes the
// JSON bodies of its rings and reports itself; these handlers wrap them.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <system_error>

#include "app/debug/debug_cmd_irq_args.h"
#include "app/debug/debug_commands.h"
#include "core/code_pages.h"
#include "core/guest_memory.h"
#include "core/irq.h"
#include "diag/debug_server.h"
#include "overlay/overlay_api.h"
#include "overlay/overlay_autocompile.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_shadow.h"
#include "overlay/overlay_shards.h"
#include "platform/atomic_file.h"
#include "platform/regular_file.h"
#include "psx_runtime.h"
#include "util/crc32.h"

namespace fs = std::filesystem;

namespace {

using ull = unsigned long long;

// One bit of the dirty map stands for one page of this size. The shift by 12 that turns "lo" into
// a page number rests on the same value, so the two have to change together.
constexpr uint32_t kPageBytes = 4096;
// Dirty pages below this one are left out of the dump unless the request sends a smaller "lo".
constexpr uint32_t kDumpStartPage = 152;  // RAM offset 0x98000
// Bounds the JSON reply of overlay_dump, not the dump itself: when the region list fills it, the
// remaining regions are still written to disk.
constexpr size_t kDumpReplySize = 65536;

// Calls fill(buf, size) into a work buffer and replies head + body + tail as
// one piece; "oom" when the buffer cannot be had.
template <typename Fill>
void reply_wrapped(int32_t id, size_t size, const char* key, Fill fill) {
  // The nothrow form turns a failed allocation into a null pointer, so a shortage of memory ends
  // in an error reply instead of an exception leaving the handler.
  std::unique_ptr<char[]> body(new (std::nothrow) char[size]);
  if (!body) return debug_server_reply_error(id, "oom");
  // Terminated before fill runs, so a fill that writes nothing leaves an empty string, which goes
  // out as the JSON literal null and keeps the reply well formed.
  body[0] = '\0';
  fill(body.get(), size);
  // The text around key and body needs at most 33 bytes, counting an 11-character id and the
  // terminator, so 64 leaves room and a body that fills its buffer is not cut.
  const size_t head = 64 + std::strlen(key);
  std::unique_ptr<char[]> text(new (std::nothrow) char[size + head]);
  if (!text) return debug_server_reply_error(id, "oom");
  std::snprintf(text.get(), size + head, "{\"id\":%d,\"ok\":true,\"%s\":%s}", id, key, body[0] ? body.get() : "null");
  // The body goes in unquoted and unescaped, so fill has to leave a complete JSON value behind.
  debug_server_reply_append(text.get());
}

// ---- overlay_dump --------------------------------------------------------------

// Each maximal run of dirty pages from lo upward is written to
// "<dir>/<CRC32>.bin"; every region lists its own file status. A folder
// that cannot be made answers ok false with the reason.
void cmd_overlay_dump(int32_t id, const char* request) {
  char lo_text[32];
  uint32_t start_page = kDumpStartPage;
  // Base 0 accepts hex with 0x, octal with a leading 0, and decimal. The shift drops the offset
  // inside the page: 0x98000 and 0x98FFF both give page 152. Text that is no number reads as 0 and
  // starts the scan at the first page.
  if (debug_server_arg(request, "lo", lo_text, sizeof lo_text) && lo_text[0])
    start_page = static_cast<uint32_t>(std::strtoul(lo_text, nullptr, 0) >> 12);
  std::string shown;
  fs::path dir;
  if (!debug_cmd_path(id, request, "dir", "overlays", &shown, &dir)) return;
  // Made and opened from the diagnostics folder without following a link;
  // the dumps are written inside that very folder.
  const int folder = debug_server_open_folder(dir, true);
  if (folder < 0) {
    // Copied at once, before another library call can change errno.
    const std::string reason = std::strerror(errno);
    char text[1024];
    std::snprintf(text, sizeof text, "cannot create dump folder %s: %s", shown.c_str(), reason.c_str());
    return debug_server_reply_error(id, text);
  }
  // This path goes through the open descriptor, so it is of use only while that descriptor stays
  // open.
  const fs::path pinned = platform_fd_path(folder);
  // Closes the folder on each way out below, the "oom" return included. It is declared ahead of
  // the scan so the descriptor outlives the last write through pinned.
  struct FolderCloser {
    int fd;
    ~FolderCloser() { ::close(fd); }
  } closer{folder};
  // Had before the scan starts, so an "oom" reply means that no region file has been written.
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kDumpReplySize]);
  if (!buf) return debug_server_reply_error(id, "oom");
  DebugCmdText t{buf.get(), kDumpReplySize};
  t.add("{\"id\":%d,\"ok\":true,\"regions\":[", id);
  const uint8_t* ram = psx_mem_ram();
  const uint32_t pages = 32 * psx_mem_dirty_word_count();
  // Page p is bit p & 31 of word p >> 5: page 152 is bit 24 of word 4, since 4 * 32 + 24 = 152.
  const auto dirty = [](uint32_t p) { return (psx_mem_dirty_word(p >> 5) >> (p & 31)) & 1u; };
  // Turns false at the first entry that does not fit and stays false, so the list is an unbroken
  // prefix of the regions even if a later, shorter entry would have fitted.
  bool listing = true;
  int listed = 0;
  // A null RAM pointer or a start page past the end gives an empty list with ok true. A run that
  // begins below the start page is cut there, so its file name depends on "lo" as well as on the
  // memory.
  for (uint32_t p = start_page; ram && p < pages;) {
    if (!dirty(p)) {
      ++p;
      continue;
    }
    uint32_t end = p;
    while (end < pages && dirty(end)) ++end;
    // With pages 152 to 154 dirty and 155 clean, p is 152 and end is 155: the offset is 0x98000
    // and the size 3 * 4096 = 12288 bytes.
    const uint32_t offset = p * kPageBytes, size = (end - p) * kPageBytes;
    // The name is taken from the content, so two regions holding the same bytes share one file,
    // and dumping unchanged memory again replaces the same file.
    const uint32_t crc = crc32_compute(ram + offset, size);
    char name[16];
    std::snprintf(name, sizeof name, "%08X.bin", crc);
    std::string error;
    // A failed write does not stop the scan. It is told in the entry of that region while the
    // reply as a whole stays ok.
    const bool written = atomic_write_file(pinned / name, ram + offset, size, &error, AtomicLinks::replace);
    if (listing) {
      char entry[768];
      char reason[512] = "";
      if (!written) debug_json_escape_into(reason, sizeof reason, error.c_str());
      // The last four strings make the tail of the entry. On success only true is printed and the
      // rest are empty; on failure they join up to false,"error":"reason".
      const int n = std::snprintf(entry, sizeof entry,
                                  "%s{\"addr\":\"0x%08X\",\"size\":%u,\"crc32\":\"0x%08X\",\"file\":\"%s\",\"written\":%s%s%s%s}",
                                  listed ? "," : "", offset, size, crc, name, written ? "true" : "false",
                                  written ? "" : ",\"error\":\"", reason, written ? "" : "\"");
      // A region that would not fit whole (with the closing text) ends the list.
      if (n > 0 && t.len + static_cast<size_t>(n) + 3 < t.size) {
        // The 3 bytes held back in the test are the closing "]}" and the terminator, so the list
        // can still be closed after the last entry accepted.
        t.add("%s", entry);
        ++listed;
      } else {
        listing = false;
      }
    }
    p = end;
  }
  t.add("]}");
  debug_server_reply_append(buf.get());
}

// ---- Loader status ---------------------------------------------------------------

void cmd_overlay_loader_status(int32_t id, const char*) {
  int active = 0, registered = 0, checked = 0, region_count = 0, file_found = 0;
  const char* cache_root = nullptr;
  const char* game_id = nullptr;
  uint32_t regions[8] = {}, last_crc = 0;
  overlay_loader_status(&active, &registered, &checked, &cache_root, &game_id, regions, 8, &region_count, &last_crc,
                        &file_found);
  char root[1024], game[256], msg[1024];
  debug_json_escape_into(root, sizeof root, cache_root ? cache_root : "");
  debug_json_escape_into(game, sizeof game, game_id ? game_id : "");
  debug_json_escape_into(msg, 512, overlay_last_msg() ? overlay_last_msg() : "");
  char text[4096];
  // The object stays open over all the adds that follow: each group of fields begins with its own
  // comma, and the last add writes the closing brace. A new group has to go in before that one.
  DebugCmdText t{text, sizeof text};
  t.add("{\"id\":%d,\"ok\":true,\"active\":%d,\"registered\":%d,\"regions_checked\":%d,\"last_crc\":\"0x%08X\","
        "\"file_found\":%d,\"cache_dir\":\"%s\",\"game_id\":\"%s\",\"last_msg\":\"%s\"",
        id, active, registered, checked, last_crc, file_found, root, game, msg);
  // The "checked" list is left out altogether, not sent empty, when no region has been checked. A
  // client has to allow for the missing key.
  if (checked > 0) {
    t.add(",\"checked\":[");
    // The array holds 8 entries, so the count handed back by the tier is capped before it is used
    // as an index limit.
    for (int i = 0; i < std::min(region_count, 8); ++i) t.add("%s\"0x%08X\"", i ? "," : "", regions[i]);
    t.add("]");
  }
  uint64_t loads = 0, invalidations = 0, unregistered = 0, native = 0, fallbacks = 0, stale = 0, region_loads = 0,
           revalidations = 0;
  uint32_t smc_pc = 0, smc_addr = 0, smc_size = 0;
  overlay_loader_counters(&loads, &invalidations, &unregistered, &native, &fallbacks, &stale, &smc_pc, &smc_addr,
                          &smc_size, &region_loads, &revalidations);
  // "regions" and "loads" carry the same counter. The values sent as %u keep their low 32 bits and
  // start over after 4294967295, while the three dispatch counters go out with all 64 bits.
  t.add(",\"regions\":%d,\"loads\":%u,\"invalidations\":%u,\"revalidations\":%u,\"unregistered_funcs\":%u,"
        "\"dispatch_native\":%llu,\"dispatch_interp_fallback\":%llu,\"stale_blocked\":%llu,\"last_write_pc\":\"0x%08X\","
        "\"last_write_addr\":\"0x%08X\",\"last_write_size\":%u",
        static_cast<int>(loads), static_cast<unsigned>(loads), static_cast<unsigned>(invalidations),
        static_cast<unsigned>(revalidations), static_cast<unsigned>(unregistered), static_cast<ull>(native),
        static_cast<ull>(fallbacks), static_cast<ull>(stale), smc_pc, smc_addr, smc_size);
  uint64_t v_registered = 0, blacklisted = 0, table = 0, v_loads = 0, attempts = 0, crc_miss = 0;
  uint32_t v_last = 0, v_last_again = 0;
  overlay_validation_counters(&v_registered, &blacklisted, &table, &v_loads, &v_last, &attempts, &crc_miss,
                              &v_last_again);
  // The tier keeps no single-region revalidation record: its words read 0.
  t.add(",\"r0_valid\":%d,\"r0_writes_since_invalid\":%u,\"r0_fn_lo\":\"0x%08X\",\"r0_fn_hi\":\"0x%08X\","
        "\"r0_crc_live\":\"0x%08X\",\"reval_attempts\":%u,\"reval_crc_miss\":%u,\"last_reval_crc\":\"0x%08X\","
        "\"gen_fastpath\":%llu,\"range_links\":%d,\"range_index_overflow\":%d,\"lazy_manifests\":%d,"
        "\"lazy_manifest_overflow\":%d,\"candidate_overflow\":%llu,\"pair_aliases\":%llu,\"segment_alias_interp\":%llu,"
        "\"segment_native\":%llu",
        0, 0u, 0u, 0u, 0u, static_cast<unsigned>(attempts), static_cast<unsigned>(crc_miss), v_last_again,
        static_cast<ull>(overlay_gen_fastpath_count()), static_cast<int>(overlay_range_link_count()),
        overlay_range_index_overflow(), static_cast<int>(overlay_lazy_manifest_count()),
        overlay_lazy_manifest_overflow(), static_cast<ull>(overlay_candidate_overflow()),
        static_cast<ull>(overlay_pair_alias_count()), static_cast<ull>(overlay_segment_alias_interp_count()),
        static_cast<ull>(overlay_segment_native_count()));
  PsxIrqDecisionStats d{};
  psx_irq_get_decision_stats(&d);
  t.add(",\"irq_need_defer\":%llu,\"irq_need_delivery\":%llu,\"irq_skip_none\":%llu,\"irq_skip_sr\":%llu,"
        "\"irq_skip_cooldown\":%llu,\"irq_skip_nested\":%llu",
        static_cast<ull>(d.need_defer), static_cast<ull>(d.need_delivery), static_cast<ull>(d.skip_none),
        static_cast<ull>(d.skip_sr), static_cast<ull>(d.skip_cooldown), static_cast<ull>(d.skip_nested));
  // The two counters are read by separate loads, so the pair can come from slightly different
  // moments while work is going on.
  const auto& reg = overlay_shards::reg();
  t.add(",\"image_warm_loaded\":%ld,\"image_warm_pending\":%ld}", static_cast<long>(reg.warm_loaded.load()),
        static_cast<long>(reg.warm_pending.load()));
  debug_server_reply_append(text);
}

// ---- Candidates, rings and switches ---------------------------------------------------

void cmd_overlay_candidates(int32_t id, const char* request) {
  // The arguments choose one of three sources: no "pc" lists all candidates, "pc" alone asks for
  // those at that address, and "pc" with a nonzero "lazy" asks for the lazy entries. "lazy"
  // without "pc" has no effect.
  uint32_t pc = 0;
  const bool has_pc = debug_cmd_hex(request, "pc", &pc);
  const bool lazy = debug_cmd_int(request, "lazy", 0) != 0;
  // The lambda may capture locals by reference because reply_wrapped calls it before returning and
  // does not keep it.
  reply_wrapped(id, 65536, "candidates", [&](char* buf, size_t size) {
    if (!has_pc)
      overlay_candidates_json(buf, size);
    else if (lazy)
      overlay_lazy_entries_json(pc, buf, size);
    else
      overlay_candidates_at_json(pc, buf, size);
  });
}

// Answers each call with an error, so a client that asks gets the reason instead of an unknown
// command.
void cmd_overlay_static_entries(int32_t id, const char*) {
  debug_server_reply_error(id, "no static overlay dispatcher linked (GAME_OVERLAY_STATIC_C unset)");
}

void cmd_overlay_native_ring(int32_t id, const char*) {
  // The buffer is 2 MB, and reply_wrapped holds a second one of about that size while it joins the
  // text, so a call needs some 4 MB of heap for a moment.
  reply_wrapped(id, 2u << 20, "ring", [](char* buf, size_t size) { overlay_native_ring_json(buf, size); });
}

void cmd_overlay_shadow_dump(int32_t id, const char*) {
  reply_wrapped(id, 262144, "shadow", [](char* buf, size_t size) { overlay_shadow_dump_json(buf, size); });
}

void cmd_overlay_shadow_detail(int32_t id, const char*) {
  reply_wrapped(id, 8192, "detail", [](char* buf, size_t size) { overlay_shadow_detail_json(buf, size); });
}

void cmd_overlay_irq_suppress_on(int32_t id, const char*) {
  // The second argument is the rate that overlay_irq_ratelimit sets through the same call. That
  // command passes at least 1, so 0 here marks suppression without a rate.
  overlay_irq_set_suppress(1, 0);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"irq_suppress\":1}", id);
}

void cmd_overlay_irq_suppress_off(int32_t id, const char*) {
  uint64_t suppressed = 0;
  // Read before the switch-off, so the reply gives the count as it stood under suppression,
  // whatever the setter does to it.
  overlay_irq_get_suppress(nullptr, nullptr, &suppressed);
  overlay_irq_set_suppress(0, 0);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"irq_suppress\":0,\"was_suppressed\":%llu}", id,
                            static_cast<ull>(suppressed));
}

void cmd_overlay_irq_ratelimit(int32_t id, const char* request) {
  long n = debug_cmd_int(request, "n", 1);
  // Zero, negative and missing values all become 1. The upper cap keeps n inside a signed 32-bit
  // int, which the reply prints it as; n=3 passes through unchanged.
  if (n < 2) n = 1;
  n = std::min(n, 0x7FFFFFFFL);
  overlay_irq_set_suppress(1, static_cast<uint32_t>(n));
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"irq_suppress\":1,\"ratelimit\":%d}", id, static_cast<int>(n));
}

void cmd_overlay_native_event_granularity(int32_t id, const char* request) {
  char mode[32];
  if (!debug_server_arg(request, "mode", mode, sizeof mode))
    return debug_server_reply_error(id, "missing mode (conservative|normal)");
  // Only the exact word "conservative" selects that mode; any other text, a misspelling included,
  // selects normal. The reply names the mode now in force, so a client can check it there.
  psx_sched_conservative = std::strcmp(mode, "conservative") == 0 ? 1 : 0;
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"event_granularity\":\"%s\"}", id,
                            psx_sched_conservative ? "conservative" : "normal");
}

void cmd_overlay_diff_on(int32_t id, const char*) {
  overlay_shadow_set_diff(1);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"diff_mode\":1}", id);
}

void cmd_overlay_diff_off(int32_t id, const char*) {
  overlay_shadow_set_diff(0);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"diff_mode\":0}", id);
}

void cmd_overlay_fp_dump(int32_t id, const char* request) {
  std::string shown;
  fs::path path;
  if (!debug_cmd_path(id, request, "path", "overlay_fp.json", &shown, &path)) return;
  // Cleared so that the error text does not pick up a code left by an earlier call. If the failure
  // sets no code, the message falls back to "open failed".
  errno = 0;
  const DebugPinnedPath pinned(path);
  // A path that cannot be pinned is folded into the same negative result as a failed dump, so both
  // take one error path. Zero entries counts as success.
  const int entries = pinned.ok() ? overlay_fp_dump(pinned.c_str()) : -1;
  if (entries < 0) {
    char text[1024];
    std::snprintf(text, sizeof text, "cannot write %s: %s", shown.c_str(),
                  errno ? std::strerror(errno) : "open failed");
    return debug_server_reply_error(id, text);
  }
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}", id, shown.c_str(), entries);
}

void cmd_overlay_native_on(int32_t id, const char*) {
  overlay_native_set_exec(1);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"native_exec\":1}", id);
}

void cmd_overlay_native_off(int32_t id, const char*) {
  overlay_native_set_exec(0);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"native_exec\":0}", id);
}

void cmd_overlay_native_block(int32_t id, const char* request) {
  // Clearing comes before adding, so a request with both "clear" and "addr" leaves a list of just
  // the new address. With neither, the command only reports the list.
  if (debug_cmd_int(request, "clear", 0) != 0) overlay_native_block_clear();
  uint32_t addr = 0;
  // The mask drops the top three address bits, so 0x80098000 and 0xA0098000, two views of the same
  // RAM, both enter the list as 0x00098000.
  if (debug_cmd_hex(request, "addr", &addr)) overlay_native_block_add(addr & 0x1FFFFFFFu);
  uint32_t list[overlay_tier::kNativeBlockMax];
  const int count = overlay_native_block_list(list, overlay_tier::kNativeBlockMax);
  // Each listed address takes up to 13 characters, comma and quotes included, so this buffer has
  // to grow along with kNativeBlockMax.
  char text[1200];
  DebugCmdText t{text, sizeof text};
  t.add("{\"id\":%d,\"ok\":true,\"count\":%d,\"hits\":%llu,\"blocked\":[", id, count,
        static_cast<ull>(overlay_native_block_hits()));
  for (int i = 0; i < count; ++i) t.add("%s\"0x%08X\"", i ? "," : "", list[i]);
  t.add("]}");
  debug_server_reply_append(text);
}

void cmd_overlay_cps_probe(int32_t id, const char* request) {
  uint32_t addr = 0;
  // Arms the probe only when an address is sent, masked as in overlay_native_block. The reading
  // below follows at once, so send "addr" first and poll later without it to see hits gathered
  // since.
  if (debug_cmd_hex(request, "addr", &addr)) overlay_cps_probe_arm(addr & 0x1FFFFFFFu);
  uint32_t pc = 0, chosen = 0;
  uint64_t hits = 0;
  int32_t index = 0, ranges = 0, validation = 0, outcome = 0, in_range = 0;
  overlay_cps_probe_read(&pc, &hits, &chosen, &index, &ranges, &validation, &outcome, &in_range);
  // The reply order differs from the read order: in_range is printed as "cands_in_range" ahead of
  // validation, which goes out as "crc_matched". Both are int32_t, so the compiler would not
  // notice a swap.
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"probe_pc\":\"0x%08X\",\"count\":%llu,\"chosen_addr\":\"0x%08X\",\"ci\":%d,"
      "\"chosen_nranges\":%d,\"cands_in_range\":%d,\"crc_matched\":%d,\"outcome\":%d}",
      id, pc, static_cast<ull>(hits), chosen, index, ranges, in_range, validation, outcome);
}

void cmd_overlay_capture_dump(int32_t id, const char*) {
  overlay_capture_dump("shutdown-or-manual");
  // The count is read after the dump has returned, so it describes the store as the dump left it.
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"capture_entries\":%d}", id, overlay_capture_entry_count());
}

void cmd_overlay_rescan(int32_t id, const char*) {
  overlay_rescan();
  debug_cmd_reply_ok(id);
}

// ---- Autocompile ------------------------------------------------------------------

void cmd_autocompile_status(int32_t id, const char*) {
  int enabled = 0;
  uint32_t triggers = 0;
  uint64_t pressure = 0;
  overlay_autocapture_stats(&enabled, &triggers, &pressure);
  const uint64_t since = overlay_autocapture_ms_since_sample();
  // Needs capturing to be enabled and more than 30 seconds without a sample: 30000 ms is not yet
  // wedged, 30001 is. With capturing off the flag stays 0 however old the sample is.
  const int wedged = enabled && since > 30000 ? 1 : 0;
  const int gate = overlay_autocapture_gate();
  // The name is asked for only when the gate lies in 1 to 6; any other value is reported as
  // "none".
  const char* gate_name = gate >= 1 && gate <= 6 ? overlay_autocapture_gate_name() : "none";
  // Kept in a local so that "write_state" and "write_job_pending", which is 1 only for state 1,
  // come from one reading and cannot contradict each other.
  const int write_state = overlay_autocapture_state();
  std::unique_ptr<char[]> compile(new (std::nothrow) char[4096]);
  if (!compile) return debug_server_reply_error(id, "oom");
  // As in reply_wrapped, a status that writes nothing is sent as null.
  compile[0] = '\0';
  autocompile_status_json(compile.get(), 4096);
  // The capture writer runs one job at a time without retries, and the
  // compile job is asked directly (no provider queue): those words read 0.
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"autocapture_enabled\":%d,\"triggers\":%u,\"futile_skips\":%u,\"backoff_mult\":%u,"
      "\"last_pressure\":%llu,\"last_insns_pressure\":%llu,\"autocapture\":{\"wedged\":%d,\"gate\":\"%s\","
      "\"ms_since_sample\":%llu,\"capture_active\":%d,\"write_state\":%d,\"write_job_pending\":%d,"
      "\"write_job_attempts\":%u,\"provider_pending\":%d,\"provider_attempts\":%u},\"compile\":%s}",
      id, enabled, triggers, overlay_autocapture_futile_skips(), overlay_autocapture_backoff(),
      static_cast<ull>(pressure), static_cast<ull>(overlay_autocapture_insn_pressure()), wedged, gate_name,
      static_cast<ull>(since), overlay_capture_enabled(), write_state, write_state == 1 ? 1 : 0, 0u, 0, 0u,
      compile[0] ? compile.get() : "null");
}

void cmd_autocompile_run(int32_t id, const char*) {
  const AutocompileBackendOps* ops = autocompile_backend_ops();
  // A missing backend, or one without a start function, gives started 0 and still ok true. A
  // client has to look at "started" to learn whether a job began.
  const int started = ops && ops->start ? ops->start() : 0;
  char name[64];
  debug_json_escape_into(name, sizeof name, ops && ops->name ? ops->name : "none");
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"started\":%d,\"backend\":\"%s\"}", id, started, name);
}

}  // namespace

// The handlers are local to this file, so the server can reach them only through these entries. A
// new handler needs a line here under the name clients will send.
void debug_cmd_overlay_register(void) {
  debug_server_register("overlay_dump", cmd_overlay_dump);
  debug_server_register("overlay_loader_status", cmd_overlay_loader_status);
  debug_server_register("overlay_candidates", cmd_overlay_candidates);
  debug_server_register("overlay_static_entries", cmd_overlay_static_entries);
  debug_server_register("overlay_native_ring", cmd_overlay_native_ring);
  debug_server_register("overlay_irq_suppress_on", cmd_overlay_irq_suppress_on);
  debug_server_register("overlay_irq_suppress_off", cmd_overlay_irq_suppress_off);
  debug_server_register("overlay_irq_ratelimit", cmd_overlay_irq_ratelimit);
  debug_server_register("overlay_native_event_granularity", cmd_overlay_native_event_granularity);
  debug_server_register("overlay_diff_on", cmd_overlay_diff_on);
  debug_server_register("overlay_diff_off", cmd_overlay_diff_off);
  debug_server_register("overlay_shadow_dump", cmd_overlay_shadow_dump);
  debug_server_register("overlay_shadow_detail", cmd_overlay_shadow_detail);
  debug_server_register("overlay_fp_dump", cmd_overlay_fp_dump);
  debug_server_register("overlay_native_on", cmd_overlay_native_on);
  debug_server_register("overlay_native_off", cmd_overlay_native_off);
  debug_server_register("overlay_native_block", cmd_overlay_native_block);
  debug_server_register("overlay_cps_probe", cmd_overlay_cps_probe);
  debug_server_register("overlay_capture_dump", cmd_overlay_capture_dump);
  debug_server_register("autocompile_status", cmd_autocompile_status);
  debug_server_register("autocompile_run", cmd_autocompile_run);
  debug_server_register("overlay_rescan", cmd_overlay_rescan);
}
