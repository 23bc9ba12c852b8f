// Debug commands that inspect the GPU command processor's and the GTE's
// diagnostic records: opcode counts, the GP0 ring, the upload and read-back
// histories, the quad capture and the GTE trace rings. Lists longer than
// their buffers stop at a whole entry so the JSON stays closed.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/debug/debug_cmd_args.h"
#include "app/debug/debug_commands.h"
#include "diag/debug_server.h"
#include "gpu/gpu_diag.h"
#include "gte/gte.h"

namespace {

// snprintf that reports whether the text fit whole at text + *length (the
// length only moves when it did).
bool put(char* text, size_t size, size_t* length, const char* format, ...) __attribute__((format(printf, 4, 5)));
bool put(char* text, size_t size, size_t* length, const char* format, ...) {
  // A length at or past size is refused first, because size - *length is unsigned and would wrap
  // to a huge room for vsnprintf.
  if (*length >= size) return false;
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(text + *length, size - *length, format, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text needs without its terminator, so n equal to the
  // room left already means a lost character. With size 10 and *length 4 there are 6 bytes left: 5
  // characters fit, 6 do not.
  if (n < 0 || static_cast<size_t>(n) >= size - *length) {
    // Cutting the partial text off here keeps the buffer a valid string that ends at the last
    // piece that fitted.
    text[*length] = '\0';
    return false;
  }
  *length += static_cast<size_t>(n);
  return true;
}

void cmd_gpu_opcodes(int32_t id, const char*) {
  char text[4096];
  size_t n = 0;
  put(text, sizeof text, &n, "{\"id\":%d,\"ok\":true,\"opcodes\":{", id);
  // Entries end at index 4092 at the latest, where strcpy can still place both braces and the
  // terminator inside the 4096 bytes. An entry takes up to 18 characters, so 256 opcodes with
  // ten-digit counts (4608 characters) would not fit and the list can end early.
  const size_t limit = sizeof text - 3;  // room for "}}"
  bool first = true;
  for (uint32_t op = 0; op < 256; ++op) {
    const uint32_t count = psx_gpu_gp0_opcode_count(op);
    // Opcodes with a zero count are left out, so an absent key means zero as long as the list was
    // not cut. This is also why the comma depends on first and not on op.
    if (!count) continue;
    const size_t before = n;
    if (!put(text, limit, &n, "%s\"0x%02X\":%u", first ? "" : ",", op, count)) {
      n = before;
      text[n] = '\0';
      break;
    }
    first = false;
  }
  std::strcpy(text + n, "}}");
  debug_server_reply_append(text);
}

void cmd_gpu_ring_stats(int32_t id, const char*) {
  uint32_t oldest = 0, newest = 0;
  psx_gpu_gp0_ring_frames(&oldest, &newest);
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"max_words\":%u,\"oldest_frame\":%u,\"newest_frame\":%u}",
      id, static_cast<unsigned long long>(psx_gpu_gp0_ring_total()), psx_gpu_gp0_ring_capacity(),
      psx_gpu_gp0_ring_max_words(), oldest, newest);
}

void cmd_gpu_frame_dump(int32_t id, const char* request) {
  bool given = false;
  // The given flag tells an absent key from a sent value; a negative frame is refused as well,
  // because the number is cast to unsigned for the lookup.
  const long frame = debug_cmd_int(request, "frame", -1, &given);
  if (!given || frame < 0) {
    debug_server_reply_error(id, "missing frame");
    return;
  }
  const long count = debug_cmd_clamp(debug_cmd_int(request, "count", 8192), 65536);
  auto* records = static_cast<PsxGpuGp0Record*>(std::calloc(static_cast<size_t>(count), sizeof(PsxGpuGp0Record)));
  if (!records) {
    debug_server_reply_error(id, "alloc failed");
    return;
  }
  uint32_t got = psx_gpu_gp0_ring_frame(static_cast<uint32_t>(frame), records, static_cast<uint32_t>(count));
  // The loop below indexes records with got and the text size is computed from it, so it must not
  // exceed the number of records allocated.
  if (got > static_cast<uint32_t>(count)) got = static_cast<uint32_t>(count);
  // The budget is 400 bytes for each record found, not for each one requested. The 256 bytes
  // beyond body are kept out of reach of the entries so that the closing brackets have room.
  const size_t body = static_cast<size_t>(got) * 400;
  const size_t size = body + 256;
  char* text = static_cast<char*>(std::malloc(size));
  if (!text) {
    std::free(records);
    debug_server_reply_error(id, "alloc failed");
    return;
  }
  size_t n = 0;
  // The count key gives the records found; it can be larger than the number of entries printed
  // when the text budget runs out.
  put(text, size, &n, "{\"id\":%d,\"ok\":true,\"frame\":%u,\"count\":%u,\"max_words\":%u,\"entries\":[", id,
      static_cast<uint32_t>(frame), got, psx_gpu_gp0_ring_max_words());
  for (uint32_t i = 0; i < got; ++i) {
    const PsxGpuGp0Record& r = records[i];
    const size_t start = n;
    // An entry is built from several put calls. The whole flag links them: after the first that
    // does not fit, no later piece is tried, so a short piece cannot slip in behind a missing one.
    bool whole = n < body &&
                 put(text, body, &n,
                     "%s{\"seq\":%u,\"op\":\"0x%02X\",\"n\":%u,\"src\":\"0x%08X\",\"ot\":%u,\"pc\":\"0x%08X\","
                     "\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"w\":[",
                     i ? "," : "", r.seq, r.op, r.n, r.src, r.ot, r.pc, r.func, r.ra);
    // At most 12 words are printed, while the key n keeps the recorded number: a record with n =
    // 16 shows 12 words and still says 16.
    const unsigned words = r.n < 12 ? r.n : 12;
    for (unsigned k = 0; whole && k < words; ++k) whole = put(text, body, &n, "%s\"0x%08X\"", k ? "," : "", r.w[k]);
    if (whole) whole = put(text, body, &n, "]");
    // Records with opcode 0x80 carry two more keys, csp and bld. The bld list ends at the first
    // zero word or after six, so a zero in it acts as a terminator and is not printed.
    if (whole && r.op == 0x80) {
      whole = put(text, body, &n, ",\"csp\":\"0x%08X\",\"bld\":[", r.csp);
      for (unsigned k = 0; whole && k < 6 && r.bld[k]; ++k)
        whole = put(text, body, &n, "%s\"0x%08X\"", k ? "," : "", r.bld[k]);
      if (whole) whole = put(text, body, &n, "]");
    }
    if (whole) whole = put(text, body, &n, "}");
    if (!whole) {
      // put only takes back its own failed piece. The earlier pieces of this entry have already
      // moved n, so going back to start is what removes the entry together with its leading comma.
      n = start;
      text[n] = '\0';
      break;
    }
  }
  std::snprintf(text + n, size - n, "]}");
  debug_server_reply_append(text);
  std::free(text);
  std::free(records);
}

void cmd_a0_history(int32_t id, const char*) {
  // Entries may only fill kBody, 500 bytes less than the buffer, which leaves the closing brackets
  // their room after the last whole entry.
  constexpr size_t kSize = 65536, kBody = 65036;
  char* text = static_cast<char*>(std::malloc(kSize));
  if (!text) {
    debug_server_reply_printf("{\"id\":%d,\"ok\":false,\"error\":\"OOM\"}", id);
    return;
  }
  const uint32_t count = psx_gpu_upload_history_count();
  size_t n = 0;
  put(text, kSize, &n, "{\"id\":%d,\"ok\":true,\"count\":%d,\"uploads\":[", id, static_cast<int>(count));
  for (uint32_t i = 0; i < count; ++i) {
    // Declared inside the loop, so each entry starts from zeros and a value that a call leaves
    // unset cannot carry over from the entry before.
    uint32_t x = 0, y = 0, w = 0, h = 0, w0 = 0, w1 = 0, words = 0, func = 0, sp = 0, ra = 0, s1 = 0, s2 = 0, a0 = 0,
             a1 = 0, frame = 0, stk[10] = {};
    // Three calls with the same index gather one entry: the rectangle and first words, then
    // registers and stack, then the caller's values and the frame.
    psx_gpu_upload_history_entry(i, &x, &y, &w, &h, &w0, &w1, &words);
    psx_gpu_upload_history_regs(i, &func, &sp, &ra, &s1, stk);
    psx_gpu_upload_history_caller(i, &s2, &a0, &a1, &frame);
    const size_t start = n;
    // The rectangle is narrowed to signed 16 bits before printing, so a stored 0xFFFF appears as
    // -1 and not as 65535.
    bool whole = put(text, kBody, &n,
                     "%s{\"i\":%d,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\","
                     "\"words\":%d,\"func\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"s1\":\"0x%08X\","
                     "\"s2\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"frame\":%u,\"stk\":[",
                     i ? "," : "", static_cast<int>(i), static_cast<int16_t>(x), static_cast<int16_t>(y),
                     static_cast<int16_t>(w), static_cast<int16_t>(h), w0, w1, static_cast<int>(words), func, sp, ra,
                     s1, s2, a0, a1, frame);
    for (int k = 0; whole && k < 10; ++k) whole = put(text, kBody, &n, "%s\"0x%08X\"", k ? "," : "", stk[k]);
    if (whole) whole = put(text, kBody, &n, "]}");
    if (!whole) {
      // As in the frame dump, the entry was written in several pieces, so n has to return to where
      // the entry began.
      n = start;
      text[n] = '\0';
      break;
    }
  }
  std::snprintf(text + n, kSize - n, "]}");
  debug_server_reply_append(text);
  std::free(text);
}

void cmd_c0_history(int32_t id, const char*) {
  constexpr size_t kSize = 65536, kBody = 65236;
  char* text = static_cast<char*>(std::malloc(kSize));
  if (!text) {
    debug_server_reply_error(id, "oom");
    return;
  }
  const uint32_t count = psx_gpu_readback_history_count();
  size_t n = 0;
  put(text, kSize, &n, "{\"id\":%d,\"ok\":true,\"count\":%d,\"total\":%llu,\"reads\":[", id, static_cast<int>(count),
      static_cast<unsigned long long>(psx_gpu_readback_history_total()));
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t x = 0, y = 0, w = 0, h = 0, func = 0, sp = 0, s1 = 0, w0 = 0, w1 = 0, reads = 0;
    psx_gpu_readback_history_entry(i, &x, &y, &w, &h, &func, &sp, &s1, &w0, &w1, &reads);
    const size_t start = n;
    // One put writes the whole entry, so a failure leaves no part of it behind. The rectangle is
    // shown as signed 16-bit values here too.
    if (!put(text, kBody, &n,
             "%s{\"i\":%d,\"frame\":%u,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"func\":\"0x%08X\",\"sp\":\"0x%08X\","
             "\"s1\":\"0x%08X\",\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\",\"reads\":%d}",
             i ? "," : "", static_cast<int>(i), psx_gpu_readback_history_frame(i), static_cast<int16_t>(x),
             static_cast<int16_t>(y), static_cast<int16_t>(w), static_cast<int16_t>(h), func, sp, s1, w0, w1,
             static_cast<int>(reads))) {
      n = start;
      text[n] = '\0';
      break;
    }
  }
  std::snprintf(text + n, kSize - n, "]}");
  debug_server_reply_append(text);
  std::free(text);
}

void cmd_capture_quads(int32_t id, const char*) {
  // The reply only confirms the start and carries no quads; get_quads is the command that collects
  // them.
  psx_gpu_quad_capture_start();
  debug_cmd_reply_ok(id);
}

void cmd_get_quads(int32_t id, const char*) {
  // The array is only read here and not freed. If the pointer stays null the list is empty,
  // whatever count says.
  const PsxGpuQuadCapture* quads = nullptr;
  const uint32_t count = psx_gpu_quad_capture_take(&quads);
  char text[8192];
  constexpr size_t kBody = 7936;
  size_t n = 0;
  put(text, sizeof text, &n, "{\"id\":%d,\"ok\":true,\"count\":%d,\"quads\":[", id, static_cast<int>(count));
  for (uint32_t i = 0; quads && i < count; ++i) {
    const PsxGpuQuadCapture& q = quads[i];
    // Each colour is masked to its low 24 bits so that %06X prints exactly six digits. A quad is a
    // single put, so stopping needs no step back.
    if (!put(text, kBody, &n,
             "%s{\"v\":[%d,%d,%d,%d,%d,%d,%d,%d],\"c\":[\"0x%06X\",\"0x%06X\",\"0x%06X\",\"0x%06X\"]}", i ? "," : "",
             q.x[0], q.y[0], q.x[1], q.y[1], q.x[2], q.y[2], q.x[3], q.y[3], q.color[0] & 0xFFFFFF,
             q.color[1] & 0xFFFFFF, q.color[2] & 0xFFFFFF, q.color[3] & 0xFFFFFF))
      break;
  }
  std::snprintf(text + n, sizeof text - n, "]}");
  debug_server_reply_append(text);
}

// The GTE trace dumps: the GTE writes the entries text, this wraps it.
struct GteDumpArgs {
  // Entries wanted; the callers also size the text buffer from it.
  long count;
  // newest is 0 or 1, frame is -1 when the request names none, offset is not negative, and render
  // is 0, 1 or -1 for no choice.
  int newest, frame, offset, render;
};

// Reads the keys shared by the ring and intpl dumps, so both treat absent and odd values alike.
GteDumpArgs gte_dump_args(const char* request, long default_count, long limit) {
  GteDumpArgs a{};
  a.count = debug_cmd_clamp(debug_cmd_int(request, "count", default_count), limit);
  a.newest = debug_cmd_int(request, "newest", 1) != 0;
  a.frame = static_cast<int>(debug_cmd_int(request, "frame", -1));
  a.offset = static_cast<int>(debug_cmd_int(request, "offset", 0));
  if (a.offset < 0) a.offset = 0;
  const long render = debug_cmd_int(request, "render", -1);
  // Anything other than 0 or 1 counts as no choice: render = 5 gives -1, the same as an absent
  // key.
  a.render = render == 0 || render == 1 ? static_cast<int>(render) : -1;
  return a;
}

// Allocates the entries buffer, lets fill write it, and replies with head
// formatted around it ("oom" when the buffer cannot be had).
template <typename Fill, typename Reply>
void gte_dump(int32_t id, size_t size, Fill fill, Reply reply) {
  char* entries = static_cast<char*>(std::malloc(size));
  if (!entries) {
    debug_server_reply_error(id, "oom");
    return;
  }
  // Starting with an empty string makes the reply a valid empty list when fill writes nothing.
  entries[0] = '\0';
  int emitted = fill(entries, static_cast<int>(size));
  // The reply prints the buffer with %s, so the last byte is forced to a terminator whatever fill
  // did.
  entries[size - 1] = '\0';
  if (emitted < 0) emitted = 0;
  // reply has to finish with the text before it returns, because the buffer is freed right after.
  reply(entries, emitted);
  std::free(entries);
}

void cmd_gte_ring_dump(int32_t id, const char* request) {
  const GteDumpArgs a = gte_dump_args(request, 64, 4096);
  // Each entry is given 720 bytes, plus 256 spare: the default of 64 entries asks for 46336 bytes.
  gte_dump(
      id, static_cast<size_t>(a.count) * 720 + 256,
      [&](char* buf, int size) {
        return psx_gte_ring_dump(buf, size, static_cast<int>(a.count), a.newest, a.frame, a.offset, a.render);
      },
      [&](const char* entries, int emitted) {
        debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"emitted\":%d,\"entries\":[%s]}", id,
                                  static_cast<unsigned long long>(psx_gte_ring_total()), emitted, entries);
      });
}

void cmd_gte_intpl_dump(int32_t id, const char* request) {
  const GteDumpArgs a = gte_dump_args(request, 64, 512);
  // This dump takes no render choice, so that key has no effect here. The reply repeats the offset
  // actually used, after a negative one became 0.
  gte_dump(
      id, static_cast<size_t>(a.count) * 420 + 256,
      [&](char* buf, int size) {
        return psx_gte_intpl_dump(buf, size, static_cast<int>(a.count), a.newest, a.frame, a.offset);
      },
      [&](const char* entries, int emitted) {
        debug_server_reply_printf(
            "{\"id\":%d,\"ok\":true,\"total\":%llu,\"emitted\":%d,\"offset\":%d,\"entries\":[%s]}", id,
            static_cast<unsigned long long>(psx_gte_intpl_total()), emitted, a.offset, entries);
      });
}

void cmd_gte_frame_stats(int32_t id, const char* request) {
  const long frames = debug_cmd_clamp(debug_cmd_int(request, "frames", 120), 512);
  // Only the frames key is read. At 96 bytes a frame plus 256, the default of 120 frames takes
  // 11776 bytes.
  gte_dump(
      id, static_cast<size_t>(frames) * 96 + 256,
      [&](char* buf, int size) { return psx_gte_frame_stats_dump(buf, size, static_cast<int>(frames)); },
      [&](const char* entries, int emitted) {
        debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"emitted\":%d,\"frames\":[%s]}", id, emitted, entries);
      });
}

void cmd_gte_latch_dump(int32_t id, const char* request) {
  const long count = debug_cmd_clamp(debug_cmd_int(request, "count", 64), 256);
  // count is the only key read, so this dump cannot be paged or filtered by frame.
  gte_dump(
      id, static_cast<size_t>(count) * 720 + 256,
      [&](char* buf, int size) { return psx_gte_latch_dump(buf, size, static_cast<int>(count)); },
      [&](const char* entries, int emitted) {
        debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"latch_total\":%llu,\"emitted\":%d,\"entries\":[%s]}", id,
                                  static_cast<unsigned long long>(psx_gte_latch_total()), emitted, entries);
      });
}

}  // namespace

// Ties each request name to its handler. The handlers are private to this file, so this call is
// the way they become reachable.
void app_debug_register_gpu_inspect_commands(void) {
  debug_server_register("gpu_opcodes", cmd_gpu_opcodes);
  debug_server_register("gpu_ring_stats", cmd_gpu_ring_stats);
  debug_server_register("gpu_frame_dump", cmd_gpu_frame_dump);
  debug_server_register("a0_history", cmd_a0_history);
  debug_server_register("c0_history", cmd_c0_history);
  debug_server_register("capture_quads", cmd_capture_quads);
  debug_server_register("get_quads", cmd_get_quads);
  debug_server_register("gte_ring_dump", cmd_gte_ring_dump);
  debug_server_register("gte_intpl_dump", cmd_gte_intpl_dump);
  debug_server_register("gte_frame_stats", cmd_gte_frame_stats);
  debug_server_register("gte_latch_dump", cmd_gte_latch_dump);
}
