// Debug commands over the guest CPU and memory: the registers, bytes and
// words read and written through the bus, VRAM pixels and the GTE registers.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/debug/debug_cmd_args.h"
#include "app/debug/debug_commands.h"
#include "bus/bus.h"
#include "core/guest_memory.h"
#include "core/host_frame.h"
#include "core/irq.h"
#include "diag/crash.h"
#include "diag/debug_server.h"
#include "gpu/gpu_diag.h"
#include "gte/gte.h"
#include "psx_runtime.h"

namespace {

// These bounds serve the inside test in cmd_vram_peek, which keeps coordinates outside 0..1023 and
// 0..511 away from the pixel read.
constexpr int kVramWidth = 1024;
constexpr int kVramHeight = 512;

// Answers with one JSON object built in a single heap buffer, so the reply goes out in one piece.
// Without a CPU context there is nothing to read and the command answers "no cpu".
void cmd_get_registers(int32_t id, const char*) {
  const PsxCpuContext* ctx = crash_cpu_context();
  if (!ctx) {
    debug_server_reply_error(id, "no cpu");
    return;
  }
  constexpr size_t kSize = 4096;
  char* text = static_cast<char*>(std::malloc(kSize));
  if (!text) {
    debug_server_reply_error(id, "alloc failed");
    return;
  }
  int n = std::snprintf(text, kSize, "{\"id\":%d,\"ok\":true,\"frame\":%llu,\"gpr\":[", id,
                        static_cast<unsigned long long>(host_frame_number));
  // Every entry but the first brings its own comma. The 32 values take 12 + 31 * 13 = 415
  // characters, so n stays far below kSize and kSize - n cannot wrap.
  for (int i = 0; i < 32; ++i)
    n += std::snprintf(text + n, kSize - n, "%s\"0x%08X\"", i ? "," : "", ctx->gpr[i]);
  std::snprintf(text + n, kSize - n,
                "],\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"cop0_sr\":\"0x%08X\",\"cop0_cause\":\"0x%08X\","
                "\"cop0_epc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pc\":\"0x%08X\"}",
                ctx->hi, ctx->lo, ctx->cop0[PSX_COP0_SR], ctx->cop0[PSX_COP0_CAUSE], ctx->cop0[PSX_COP0_EPC],
                psx_irq_stat(), psx_irq_mask(), ctx->pc);
  debug_server_reply_append(text);
  std::free(text);
}

// read_ram and dump_ram: len bytes through the bus, at most the RAM size.
void cmd_read_ram(int32_t id, const char* request) {
  uint32_t addr = 0;
  if (!debug_cmd_hex(request, "addr", &addr)) {
    debug_server_reply_error(id, "missing addr");
    return;
  }
  long len = debug_cmd_int(request, "len", 1);
  // Zero and negative lengths become one byte, the same as the default.
  if (len < 2) len = 1;
  const long ram = static_cast<long>(psx_mem_ram_size());
  // The cap bounds the allocation below as well as the number of bus reads. It limits the length
  // alone; addr itself is not checked against RAM here.
  if (len > ram) len = ram;
  // Two hex digits per byte, plus 256 for the JSON around them: len 16 gives 288 bytes.
  const size_t size = static_cast<size_t>(len) * 2 + 256;
  char* text = static_cast<char*>(std::malloc(size));
  if (!text) {
    debug_server_reply_error(id, "alloc failed");
    return;
  }
  int n = std::snprintf(text, size, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"len\":%ld,\"hex\":\"", id, addr,
                        len);
  static const char kDigits[] = "0123456789abcdef";
  for (long i = 0; i < len; ++i) {
    // The sum is 32-bit unsigned, so a range that runs past 0xFFFFFFFF goes on at 0. The mask
    // keeps both digit indexes within 0..15; a byte 0xA5 becomes "a5".
    const uint32_t b = psx_bus_read8(addr + static_cast<uint32_t>(i)) & 0xFF;
    text[n++] = kDigits[b >> 4];
    text[n++] = kDigits[b & 15];
  }
  // The digit loop writes no terminator, so this call must follow it: it closes the string and the
  // object and ends the text.
  std::snprintf(text + n, size - n, "\"}");
  debug_server_reply_append(text);
  std::free(text);
}

// Both arguments are parsed before the write, so a request that lacks one of them leaves memory
// untouched.
void cmd_write_ram(int32_t id, const char* request) {
  uint32_t addr = 0, val = 0;
  if (!debug_cmd_hex(request, "addr", &addr)) {
    debug_server_reply_error(id, "missing addr");
    return;
  }
  if (!debug_cmd_hex(request, "val", &val)) {
    debug_server_reply_error(id, "missing val");
    return;
  }
  // Only the low byte is stored: val 0x1234 writes 0x34.
  psx_bus_host_write8(addr, val & 0xFF);
  debug_cmd_reply_ok(id);
}

// Reads 32-bit words at a stride of four bytes from addr, which is used as given, without rounding
// it to a word boundary.
void cmd_mem_words(int32_t id, const char* request) {
  uint32_t addr = 0;
  if (!debug_cmd_hex(request, "addr", &addr)) {
    debug_server_reply_error(id, "missing addr");
    return;
  }
  const long count = debug_cmd_clamp(debug_cmd_int(request, "count", 16), 256);
  // A word takes at most 13 characters with its quotes and comma, so 32 per word leaves ample
  // room; the default 16 words get 768 bytes.
  const size_t size = static_cast<size_t>(count) * 32 + 256;
  char* text = static_cast<char*>(std::malloc(size));
  if (!text) {
    debug_server_reply_error(id, "oom");
    return;
  }
  size_t n = static_cast<size_t>(
      std::snprintf(text, size, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"words\":[", id, addr));
  // The room test comes before each word, so the longest entry fits and size - n cannot wrap. From
  // 0x80010000 the third word is read at 0x80010008.
  for (long i = 0; i < count && size - n >= 32; ++i)
    n += static_cast<size_t>(std::snprintf(text + n, size - n, "%s\"0x%08X\"", i ? "," : "",
                                           psx_bus_read32(addr + static_cast<uint32_t>(i) * 4)));
  std::snprintf(text + n, size - n, "]}");
  debug_server_reply_append(text);
  std::free(text);
}

// Pixels outside VRAM, on either side, read as 0000.
void cmd_vram_peek(int32_t id, const char* request) {
  // x and y are not clamped: a window may start at a negative position or run over the edge, and
  // the reply repeats the values given.
  const int x = static_cast<int>(debug_cmd_int(request, "x", 0));
  const int y = static_cast<int>(debug_cmd_int(request, "y", 0));
  const int w = static_cast<int>(debug_cmd_clamp(debug_cmd_int(request, "w", 8), 128));
  const int h = static_cast<int>(debug_cmd_clamp(debug_cmd_int(request, "h", 1), 128));
  // Four hex digits per pixel and one terminator: the default 8 by 1 window needs 33 bytes, and
  // 128 by 128 needs 65537.
  const size_t size = static_cast<size_t>(w) * h * 4 + 1;
  char* hex = static_cast<char*>(std::malloc(size));
  if (!hex) {
    debug_server_reply_error(id, "alloc failed");
    return;
  }
  size_t n = 0;
  // Rows run top to bottom and pixels left to right, so pixel (i, j) of the window starts at digit
  // (j * w + i) * 4.
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) {
      const long px = static_cast<long>(x) + i, py = static_cast<long>(y) + j;
      // The test is made on signed values, before the casts to uint32_t would turn a negative
      // coordinate into a huge positive one.
      const bool inside = px >= 0 && px < kVramWidth && py >= 0 && py < kVramHeight;
      const unsigned v = inside ? psx_gpu_vram_peek(static_cast<uint32_t>(px), static_cast<uint32_t>(py)) : 0;
      // The mask holds the output to exactly four digits, which the fixed step of n relies on. The
      // terminator written here is overwritten by the next pixel.
      std::snprintf(hex + n, size - n, "%04x", v & 0xFFFF);
      n += 4;
    }
  }
  hex[n] = '\0';
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"hex\":\"%s\"}", id, x, y, w,
                            h, hex);
  std::free(hex);
}

// Reports the GTE control registers first and the data registers second, each as 32 raw hex words
// in index order.
void cmd_gte_state(int32_t id, const char*) {
  const PsxCpuContext* ctx = crash_cpu_context();
  if (!ctx) {
    debug_server_reply_error(id, "no cpu");
    return;
  }
  // Two lists of at most 415 characters plus the keys and the counter stay under 1000 characters,
  // so a stack buffer is enough and the sizeof text - n arithmetic stays positive.
  char text[2048];
  int n = std::snprintf(text, sizeof text, "{\"id\":%d,\"ok\":true,\"gte_exec\":%llu,\"gte_ctrl\":[", id,
                        static_cast<unsigned long long>(psx_gte_exec_count()));
  for (int i = 0; i < 32; ++i) n += std::snprintf(text + n, sizeof text - n, "%s\"0x%08X\"", i ? "," : "", ctx->gte_ctrl[i]);
  n += std::snprintf(text + n, sizeof text - n, "],\"gte_data\":[");
  for (int i = 0; i < 32; ++i) n += std::snprintf(text + n, sizeof text - n, "%s\"0x%08X\"", i ? "," : "", ctx->gte_data[i]);
  std::snprintf(text + n, sizeof text - n, "]}");
  // The text is passed as an argument and not as the format, so its content is not read for
  // conversions.
  debug_server_reply_printf("%s", text);
}

}  // namespace

// The handlers have internal linkage, so they are reached through the names bound here; a new
// handler needs a line in this list.
void app_debug_register_cpu_commands(void) {
  debug_server_register("get_registers", cmd_get_registers);
  debug_server_register("read_ram", cmd_read_ram);  // dump_ram shares it
  debug_server_register("write_ram", cmd_write_ram);
  debug_server_register("mem_words", cmd_mem_words);
  debug_server_register("vram_peek", cmd_vram_peek);
  debug_server_register("gte_state", cmd_gte_state);
}
