// Debug commands over guest code run from dirty RAM (pages written after
// load, which the dispatcher interprets): the dispatcher's counters and
// per-entry table with the page bitmaps and the text-image guard, the last
// refused instruction, the three one-record logs and their dump files.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "app/debug/debug_cmd_guest_trace.h"
#include "core/code_pages.h"
#include "core/dirty_logs.h"
#include "core/dispatch.h"
#include "platform/regular_file.h"

namespace {

using ull = unsigned long long;

// Returns def both when the key is missing and when its value is not accepted, whatever the parser
// may have left in v.
uint32_t hex_or(const char* request, const char* key, uint32_t def) {
  uint32_t v = def;
  return debug_cmd_hex(request, key, &v) ? v : def;
}

// Bitmap words as "0x%08X" strings: the first always, later ones while the
// text is at most limit characters long.
void add_words(DebugCmdText& t, uint32_t count, uint32_t (*word)(uint32_t), size_t limit) {
  for (uint32_t i = 0; i < count; ++i) {
    // The length is tested before the word is added, so the text can pass limit by one entry, at
    // most 13 characters. The list simply ends early then; no marker is written.
    if (i > 0 && t.len > limit) break;
    t.add("%s\"0x%08X\"", i ? "," : "", word(i));
  }
}

// Filters the per-entry table by the half-open physical range lo <= pc < hi and pages through it
// with skip, then adds the page bitmaps and text-image figures to the same fixed-size reply.
void cmd_dirty_ram_stats(int32_t id, const char* request) {
  uint32_t lo = 0, hi = 0xFFFFFFFFu;
  // Given bounds are masked the way the table addresses are masked below, so lo=0x80010000 and
  // hi=0x80020000 select 0x00010000 up to 0x0001FFFF. The unmasked default for hi lies above every
  // masked address and lets all of them through.
  if (debug_cmd_hex(request, "lo", &lo)) lo &= 0x1FFFFFFFu;
  if (debug_cmd_hex(request, "hi", &hi)) hi &= 0x1FFFFFFFu;
  const long skip = debug_cmd_int(request, "skip", 0);
  DebugCmdWork w;
  if (!w.get(id, 65536)) return;
  DebugCmdText& t = w.t;
  // A copy is taken once, so the counters in the head come from the same reading.
  const PsxDispatchCounters c = psx_dispatch_counters();
  t.add("{\"id\":%d,\"ok\":true,\"blocks_run\":%llu,\"insns_run\":%llu,\"aborts\":%llu,\"guard_yields\":%llu,"
        "\"native_handoffs\":%llu,\"dirty_bitmap\":\"0x%08X\",\"per_pc\":[",
        id, static_cast<ull>(c.blocks), static_cast<ull>(c.insns), static_cast<ull>(c.mid_block_refusals),
        static_cast<ull>(c.guard_yields), static_cast<ull>(c.handoffs), psx_mem_dirty_word0());
  uint32_t slots = 0;
  const PsxDispatchStat* table = psx_dispatch_stats_table(&slots);
  long matching = 0;
  int emitted = 0;
  for (uint32_t i = 0; table && i < slots; ++i) {
    const PsxDispatchStat& s = table[i];
    const uint32_t phys = s.pc & 0x1FFFFFFFu;
    // A slot with no address or no hits holds nothing to report. It is passed over before matching
    // is counted, so it does not shift the paging.
    if (s.pc == 0 || s.hits == 0 || phys < lo || phys >= hi) continue;
    // matching goes up for each entry in range, also for those skipped or left out because the
    // text is full, so it ends as the full number of matches. With skip 10 and 25 matches, the
    // first 10 are passed over and up to 15 are written. The length limit holds back about 2 KB of
    // the 65536 bytes for what follows the table.
    if (matching++ < skip || t.len > 63487) continue;
    t.add("%s{\"pc\":\"0x%08X\",\"hits\":%llu,\"insns\":%llu,\"entries\":%llu,\"occ_crc\":\"0x%08X\",\"occ_ok\":%u,"
          "\"ext_ra\":\"0x%08X\"}",
          emitted ? "," : "", s.pc, static_cast<ull>(s.hits), static_cast<ull>(s.insns), static_cast<ull>(s.fresh),
          s.occupancy, static_cast<unsigned>(s.verdict), s.last_ra);
    ++emitted;
  }
  // Reports what was really passed over: a negative skip counts as 0, and skip 10 with 4 matches
  // gives 4. A caller gets its next page by adding the emitted count to this.
  const long skipped = skip < 0 ? 0 : (matching < skip ? matching : skip);
  t.add("],\"per_pc_matching\":%ld,\"per_pc_skipped\":%ld,\"per_pc_emitted\":%d,\"dirty_bitmap_words\":[", matching,
        skipped, emitted);
  // One word count serves all three bitmaps, so the same index in each list covers the same pages.
  const uint32_t words = psx_mem_dirty_word_count();
  add_words(t, words, psx_mem_dirty_word, 65471);
  // Zeroed first, so the record fields print as 0 where the call below fills nothing in.
  PsxTextMismatch m{};
  const uint64_t mismatches = psx_mem_text_mismatch_info(&m);
  t.add("],\"text_native_blocked\":%llu,\"text_diverged_pages\":%u,\"text_exact_mismatches\":%llu,"
        "\"text_exact_last_range\":\"0x%08X\",\"text_exact_last_len\":%u,\"text_exact_last_mismatch\":\"0x%08X\","
        "\"text_exact_last_live\":%u,\"text_exact_last_ref\":%u,\"text_modified_bitmap_words\":[",
        static_cast<ull>(psx_mem_text_native_blocked()), psx_mem_text_diverged_pages(), static_cast<ull>(mismatches),
        m.range_start, m.range_len, m.address, static_cast<unsigned>(m.live), static_cast<unsigned>(m.ref));
  add_words(t, words, psx_mem_text_modified_word, 65471);
  t.add("],\"text_diverged_bitmap_words\":[");
  add_words(t, words, psx_mem_text_diverged_word, 65471);
  t.add("]}\n");
  w.send();
}

// Joins the refusal counter with the details of the latest refusal. The same counter is sent under
// both "aborts" and "midblock".
void cmd_dirty_ram_unsupported(int32_t id, const char*) {
  const PsxDispatchCounters c = psx_dispatch_counters();
  const PsxDispatchMidBlock m = psx_dispatch_mid_block();
  // A null message becomes an empty string. The text is escaped because it goes between JSON
  // quotes, and kept in a named string so that c_str() stays valid during the reply call.
  const std::string reason = debug_json_escape(m.message ? m.message : "");
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"aborts\":%llu,\"midblock\":%llu,\"entry\":\"0x%08X\",\"entry_ra\":\"0x%08X\","
      "\"entry_sp\":\"0x%08X\",\"entry_insns\":%u,\"last_pc\":\"0x%08X\",\"last_insn\":\"0x%08X\",\"reason\":\"%s\"}\n",
      id, static_cast<ull>(c.mid_block_refusals), static_cast<ull>(c.mid_block_refusals), m.entry_pc, m.ra, m.sp,
      static_cast<unsigned>(m.executed), m.last_pc, m.last_word, reason.c_str());
}

// Used where the reply buffer could not be allocated; it ends with a line feed like the success
// replies of the logs.
void oom_line(int32_t id) { debug_server_reply_printf("{\"id\":%d,\"ok\":false,\"error\":\"oom\"}\n", id); }

// The head, the record when it passes the filter, and the tail, as one piece.
template <typename Format>
void log_reply(int32_t id, size_t size, const char* head_keys, uint64_t total, bool show, Format format) {
  // The buffer is owned here: it is released after the reply is handed over, and the early return
  // below has nothing to free.
  DebugCmdText t{static_cast<char*>(std::malloc(size)), size};
  if (!t.data) return oom_line(id);
  // The log keeps one record, so available is 1 as soon as total is not 0. head_keys is inserted
  // as it stands and must end with its own comma, or the "entries" key would run into it.
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,%s\"entries\":[", id, static_cast<ull>(total),
        total ? 1ull : 0ull, head_keys);
  // The room test needs size to be at least 256, since the subtraction is unsigned; the callers
  // here pass 2 MiB or more.
  const bool written = total != 0 && show && t.len <= size - 256;
  if (written) format(t);
  // emitted 0 beside available 1 tells the caller that a record exists but did not pass the
  // filter.
  t.add("],\"emitted\":%d}\n", written ? 1 : 0);
  debug_server_reply_append(t.data);
  std::free(t.data);
}

// Formats one record for the reply. write_block prints the same fields for the dump file, in a
// slightly different order, so a new field has to be added in both.
void add_block(DebugCmdText& t, const PsxDirtyBlockRecord& r) {
  t.add("{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
        "\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\",\"frame\":%u}",
        static_cast<ull>(r.seq), r.target, r.ra, r.a0, r.a1, r.a2, r.a3, r.sp, r.t0, r.t1, r.t2, r.frame);
}

void cmd_dirty_block_log(int32_t id, const char* request) {
  // These bounds are compared with the target as recorded, without the address mask used by
  // cmd_dirty_ram_stats, so the top bits must match. The upper bound is exclusive.
  const uint32_t lo = hex_or(request, "target_lo", 0), hi = hex_or(request, "target_hi", 0xFFFFFFFFu);
  (void)debug_cmd_int(request, "count", 0);
  PsxDirtyBlockRecord r{};
  // One call yields both the total and the record. When the total is 0, log_reply ignores r, so
  // the result of the filter does not matter then.
  const uint64_t total = psx_dirty_block_log(&r);
  char keys[96];
  std::snprintf(keys, sizeof keys, "\"target_lo\":\"0x%08X\",\"target_hi\":\"0x%08X\",", lo, hi);
  // The lambda holds r by reference, which is fine because log_reply runs it before returning and
  // does not keep it.
  log_reply(id, 4u << 20, keys, total, r.target >= lo && r.target < hi, [&](DebugCmdText& t) { add_block(t, r); });
}

// Works like the block log, but the record also has the pc of the transfer. The filter looks at
// the target and not at that pc.
void cmd_dirty_flow_log(int32_t id, const char* request) {
  const uint32_t lo = hex_or(request, "target_lo", 0), hi = hex_or(request, "target_hi", 0xFFFFFFFFu);
  (void)debug_cmd_int(request, "count", 0);
  PsxDirtyFlowRecord r{};
  const uint64_t total = psx_dirty_flow_log(&r);
  char keys[96];
  std::snprintf(keys, sizeof keys, "\"target_lo\":\"0x%08X\",\"target_hi\":\"0x%08X\",", lo, hi);
  log_reply(id, 2u << 20, keys, total, r.target >= lo && r.target < hi, [&](DebugCmdText& t) {
    t.add("{\"seq\":%llu,\"pc\":\"0x%08X\",\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
          "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
          static_cast<ull>(r.seq), r.pc, r.target, r.ra, r.a0, r.a1, r.a2, r.a3, r.sp, r.frame);
  });
}

void cmd_dirty_insn_log(int32_t id, const char* request) {
  const uint32_t lo = hex_or(request, "pc_lo", 0), hi = hex_or(request, "pc_hi", 0xFFFFFFFFu);
  // Reduced to 0 or 1, since the value is both tested and printed in the head.
  const int changed_only = debug_cmd_int(request, "changed_only", 0) != 0 ? 1 : 0;
  (void)debug_cmd_int(request, "count", 0);
  PsxDirtyInsnRecord r{};
  const uint64_t total = psx_dirty_insn_log(&r);
  char keys[128];
  std::snprintf(keys, sizeof keys, "\"pc_lo\":\"0x%08X\",\"pc_hi\":\"0x%08X\",\"changed_only\":%d,", lo, hi,
                changed_only);
  // With changed_only set, a record whose s0 is the same before and after, say 5 and 5, is held
  // back although its pc lies in the range.
  const bool show = r.pc >= lo && r.pc < hi && (!changed_only || r.before_s0 != r.after_s0);
  log_reply(id, 16u << 20, keys, total, show, [&](DebugCmdText& t) {
    t.add("{\"seq\":%llu,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"next_pc\":\"0x%08X\",\"target\":\"0x%08X\","
          "\"before_s0\":\"0x%08X\",\"after_s0\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"v0\":\"0x%08X\","
          "\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\","
          "\"t1\":\"0x%08X\",\"t2\":\"0x%08X\",\"at\":\"0x%08X\",\"k0\":\"0x%08X\",\"k1\":\"0x%08X\","
          "\"current_tcb\":\"0x%08X\",\"task_ptr\":\"0x%08X\",\"task_mode\":\"0x%08X\",\"task_submode\":\"0x%08X\","
          "\"frame\":%u,\"transferred\":%u}",
          static_cast<ull>(r.seq), r.pc, r.insn, r.next_pc, r.target, r.before_s0, r.after_s0, r.sp, r.ra, r.v0, r.v1,
          r.a0, r.a1, r.a2, r.a3, r.t0, r.t1, r.t2, r.at, r.k0, r.k1, r.current_tcb, r.task_ptr, r.task_mode,
          r.task_submode, r.frame, static_cast<unsigned>(r.transferred));
  });
}

// Writes "[", the log's latest record when there is one, "]" and a line
// feed to the file named by "path" (inside the diagnostics folder; the
// default name when the key is absent). A file that cannot be opened or
// written answers ok false with the system's reason.
void dump_file(int32_t id, const char* request, const char* default_name, uint64_t total,
               void (*write)(std::FILE*)) {
  char given[512];
  std::filesystem::path path;
  // A path from the request and the default name take different routes to a full path. Either way
  // given keeps the short form, which the success reply returns in place of the resolved path.
  if (debug_server_arg(request, "path", given, sizeof given)) {
    if (!debug_server_arg_path(id, request, "path", &path)) return;
  } else {
    std::snprintf(given, sizeof given, "%s", default_name);
    debug_server_resolve_path(given, &path);
  }
  std::FILE* f = debug_server_fopen(path, "w");
  if (!f) {
    debug_server_reply_printf("{\"id\":%d,\"ok\":false,\"error\":\"open failed\",\"reason\":\"%s\"}\n", id,
                              debug_json_escape(std::strerror(errno)).c_str());
    return;
  }
  // The total read by the caller decides whether a record is written; the writer then fetches the
  // record itself. An empty log still produces a valid file holding "[]".
  const int entries = total ? 1 : 0;
  std::fputc('[', f);
  if (entries) write(f);
  std::fputs("]\n", f);
  // The stream's error flag stays set once raised, so one check covers the bracket, the record and
  // the ending.
  const bool write_error = std::ferror(f) != 0;
  // Saved at once, because fclose may change errno.
  const int saved = errno;
  // fclose stands first in the condition so the file is closed even after a write error. Its own
  // result counts too: buffered data may reach the disk only here, so a full disk can show up at
  // this point.
  if (std::fclose(f) != 0 || write_error) {
    debug_server_reply_printf("{\"id\":%d,\"ok\":false,\"error\":\"write failed\",\"reason\":\"%s\"}\n", id,
                              debug_json_escape(std::strerror(write_error ? saved : errno)).c_str());
    return;
  }
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}\n", id,
                            debug_json_escape(given).c_str(), entries);
}

// Fetches the record again and writes it without a separator, as the array holds at most one. It
// has fewer keys than the dirty_insn_log reply: at, k0, k1 and the tcb and task fields are left
// out.
void write_insn(std::FILE* f) {
  PsxDirtyInsnRecord r{};
  psx_dirty_insn_log(&r);
  std::fprintf(f,
               "{\"seq\":%llu,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"next_pc\":\"0x%08X\",\"target\":\"0x%08X\","
               "\"before_s0\":\"0x%08X\",\"after_s0\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"v0\":\"0x%08X\","
               "\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\","
               "\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\",\"frame\":%u,\"transferred\":%u}",
               static_cast<ull>(r.seq), r.pc, r.insn, r.next_pc, r.target, r.before_s0, r.after_s0, r.sp, r.ra, r.v0,
               r.v1, r.a0, r.a1, r.a2, r.a3, r.t0, r.t1, r.t2, r.frame, static_cast<unsigned>(r.transferred));
}

void write_block(std::FILE* f) {
  PsxDirtyBlockRecord r{};
  psx_dirty_block_log(&r);
  std::fprintf(f,
               "{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
               "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\","
               "\"sp\":\"0x%08X\",\"frame\":%u}",
               static_cast<ull>(r.seq), r.target, r.ra, r.a0, r.a1, r.a2, r.a3, r.t0, r.t1, r.t2, r.sp, r.frame);
}

// Passes null for the record because only the total is needed here; write_insn reads the record
// once the file is open.
void cmd_dirty_insn_dump_file(int32_t id, const char* request) {
  dump_file(id, request, "dirty_insn_log.json", psx_dirty_insn_log(nullptr), write_insn);
}

void cmd_dirty_block_dump_file(int32_t id, const char* request) {
  dump_file(id, request, "dirty_block_log.json", psx_dirty_block_log(nullptr), write_block);
}

}  // namespace

// Binds the names to the handlers. Of the three logs, the instruction and block logs also have a
// file dump; the flow log is available as a reply only.
void debug_cmd_dirtyram_register(void) {
  debug_server_register("dirty_ram_stats", cmd_dirty_ram_stats);
  debug_server_register("dirty_ram_unsupported", cmd_dirty_ram_unsupported);
  debug_server_register("dirty_block_log", cmd_dirty_block_log);
  debug_server_register("dirty_flow_log", cmd_dirty_flow_log);
  debug_server_register("dirty_insn_log", cmd_dirty_insn_log);
  debug_server_register("dirty_insn_dump_file", cmd_dirty_insn_dump_file);
  debug_server_register("dirty_block_dump_file", cmd_dirty_block_dump_file);
}
