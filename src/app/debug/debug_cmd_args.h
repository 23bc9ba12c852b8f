// Argument reading shared by the debug command handlers: the inline number
// scan and hexadecimal address texts.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

// The integer after "key" in the request: blanks and colons skipped, one
// opening quote stepped over, then a signed number with base prefixes (0x
// hexadecimal, a leading 0 octal), taken only when it begins with a minus
// sign or a digit. Otherwise def (found, when given, tells which).
long debug_cmd_int(const char* request, const char* key, long def, bool* found = nullptr);
// value clamped to 1..limit (below 2 gives 1).
long debug_cmd_clamp(long value, long limit);
// A hexadecimal text argument (read with debug_server_arg into 32 bytes; an
// optional 0x or 0X is skipped). False when the key is absent.
bool debug_cmd_hex(const char* request, const char* key, uint32_t* out);
// Replies {"id":id,"ok":true}.
void debug_cmd_reply_ok(int32_t id);
// The path of key or, when absent, the default name; both must resolve
// inside the diagnostics folder. shown is the text a reply prints (escaped).
// False when refused (the error is replied).
bool debug_cmd_path(int32_t id, const char* request, const char* key, const char* fallback, std::string* shown,
                    std::filesystem::path* out);
// A resolved path (debug_cmd_path, debug_server_arg_path) for a writer that
// takes a path rather than a stream: the folder holding its last part is
// opened from the diagnostics folder without following a link at any part
// (debug_server_open_folder) and held open while this lives, and path()
// names the last part inside that very folder, so a part swapped for a link
// afterwards changes nothing. ok() false (errno set) when the folder could
// not be opened so.
class DebugPinnedPath {
 public:
  explicit DebugPinnedPath(const std::filesystem::path& resolved);
  ~DebugPinnedPath();
  DebugPinnedPath(const DebugPinnedPath&) = delete;
  DebugPinnedPath& operator=(const DebugPinnedPath&) = delete;
  bool ok() const { return fd_ >= 0; }
  const char* c_str() const { return path_.c_str(); }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};
