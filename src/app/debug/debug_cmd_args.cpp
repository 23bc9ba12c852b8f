// Argument reading shared by the debug command handlers.
#include "app/debug/debug_cmd_args.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "diag/debug_server.h"
#include "platform/regular_file.h"

// Reads numbers, hexadecimal values and paths out of a debug request. The integer scan searches
// the raw request text itself, while the other readers go through debug_server_arg. A resolved
// path can then go to DebugPinnedPath, which keeps its folder's descriptor open until destruction.
long debug_cmd_int(const char* request, const char* key, long def, bool* found) {
  if (found) *found = false;
  if (!request || !key) return def;
  char quoted[72];
  // Two quotes and the terminator take 3 bytes, so a key of up to 69 characters fits.
  if (std::strlen(key) + 3 > sizeof quoted) return def;
  quoted[0] = '"';
  std::strcpy(quoted + 1, key);
  std::strcat(quoted, "\"");
  const char* p = std::strstr(request, quoted);
  if (!p) return def;
  p += std::strlen(quoted);
  while (*p == ' ' || *p == ':') ++p;
  if (*p == '"') ++p;
  if (*p != '-' && !(*p >= '0' && *p <= '9')) return def;
  if (found) *found = true;
  return std::strtol(p, nullptr, 0);
}

long debug_cmd_clamp(long value, long limit) {
  if (value < 2) return 1;
  return value > limit ? limit : value;
}

bool debug_cmd_hex(const char* request, const char* key, uint32_t* out) {
  char text[32];
  if (!debug_server_arg(request, key, text, sizeof text)) return false;
  const char* p = text;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  *out = static_cast<uint32_t>(std::strtoul(p, nullptr, 16));
  return true;
}

void debug_cmd_reply_ok(int32_t id) { debug_server_reply_printf("{\"id\":%d,\"ok\":true}", id); }

bool debug_cmd_path(int32_t id, const char* request, const char* key, const char* fallback, std::string* shown,
                    std::filesystem::path* out) {
  char given[512];
  if (debug_server_arg(request, key, given, sizeof given)) {
    // A key that is present but refused fails here instead of falling back to the default name.
    if (!debug_server_arg_path(id, request, key, out)) return false;
    *shown = debug_json_escape(given);
    return true;
  }
  *shown = fallback;
  return debug_server_resolve_path(fallback, out);
}

DebugPinnedPath::DebugPinnedPath(const std::filesystem::path& resolved)
    : fd_(debug_server_open_folder(resolved.parent_path(), false)) {
  // On failure path_ stays empty, so check ok() before using c_str().
  if (fd_ >= 0) path_ = platform_fd_path(fd_) / resolved.filename();
}

DebugPinnedPath::~DebugPinnedPath() {
  // Without a descriptor there is nothing to close.
  if (fd_ < 0) return;
  const int err = errno;  // replies read the writer's errno after this
  ::close(fd_);
  errno = err;
}
