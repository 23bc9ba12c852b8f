// The debug server: a JSON line protocol on 127.0.0.1 through which a
// maintainer's tool queries and steers the running console.
//
// One request line per connection (at most 8,191 bytes, sent whole within
// 10 s of the connect), one reply, then the connection closes. The I/O
// thread "psx-dbg-io" accepts and reads each connection until its token
// shows: one that has not shown it within 2 s of the connect is closed, and
// until it shows it holds no client's place, so any number of silent or
// trickling connections turn away no client that has the token. A client
// with the token gets its own thread (at most 16 at once, one more is
// answered "too many clients"), which reads the rest of the line, answers
// the liveness probe itself and hands every other line to the emulation
// thread, one at a time, which runs the command at its next
// debug_server_poll (diag/diag.h). A client that is slow to send or that
// stops reading its reply (the send makes no progress for 2 s) holds up
// only itself and is dropped.
//
// The server can write guest RAM, end the run and write files, so every
// request carries the token the start writes to "psx_debug_token" (mode 0600)
// in the diagnostics folder, as the member "token":"<hex>" (a bare command
// word takes it after a blank: frame "token":"<hex>"). A request without it
// is refused; the I/O thread takes the member out before a handler sees the
// line. Paths that commands take are relative paths inside the diagnostics
// folder (debug_server_arg_path).
//
// Diagnostics lie below the core, so command handlers come from above: the
// application and the modules register them by name (debug_server_register).
// The table holds every command name from the start; a name without a
// handler answers "command not available in this build".
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

using DebugCommandHandler = void (*)(int32_t id, const char* request);

struct DebugCommand {
  const char* name;
  DebugCommandHandler handler;
};

extern "C" {
// Starts the server on port (a value of 0 or less keeps the current port,
// 4370 unless set before). Failures are reported on stdout and leave the
// server down. A second start while running does nothing.
void debug_server_start(int port);
// (debug_server_poll and debug_server_stop are declared in diag/diag.h: the
// core and the application call them without this header.)
// Open flag, port and the errno of the last failed socket()/bind(); each
// pointer may be null.
void debug_server_status(int* open, int* port, int* last_error);
// Appends formatted text and a line feed to the reply of the command being
// served (dropped outside a handler).
void debug_server_reply_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debug_server_reply_append(const char* text);
// The value of key in a request line, into out (at most size - 1 characters
// and a NUL): keys are found anywhere as "key", followed by any run of blanks
// and colons; a quoted value is copied up to the next quote (no escapes); a
// bare value runs to a blank, comma or closing brace, and a bare value of
// decimal digits only is rewritten as "0x%llX". Null when the key is absent.
char* debug_server_arg(const char* request, const char* key, char* out, unsigned size);
// Sends len bytes on a client socket (1 MiB per call, 2 s per call, 15 s in
// all; a send cut short counts as a dropped client); returns the
// milliseconds spent and adds them to the stall total.
uint64_t debug_server_send(int client, const char* data, uint64_t len);
uint64_t debug_server_send_stall_ms(void);
uint64_t debug_server_clients_dropped(void);
}

// The command table: every name in table order, then {nullptr, nullptr}.
// Handlers are null until registered.
const DebugCommand* debug_server_commands(void);
size_t debug_server_command_count(void);
// Sets the handler of a table name (null removes it); false for a name that
// is not in the table. Aliases share their handler with the first name.
bool debug_server_register(const char* name, DebugCommandHandler handler);

// What the poll brackets each handler with (the application installs the
// core's host-access marks, so a handler's bus reads are not traced as guest
// activity). Null clears them.
void debug_server_set_access_marks(void (*begin)(void), void (*end)(void));

// The folder the token file and command paths live in: the crash report
// folder (the writable-state folder) unless set here.
void debug_server_set_folder(const std::filesystem::path& folder);
std::filesystem::path debug_server_folder(void);
// The token of the running server ("" while down).
std::string debug_server_token(void);
// Resolves the value of key as a path inside the diagnostics folder: a
// non-empty relative path without "..", a NUL or a backslash, none of whose
// parts below the folder is a symbolic link (one that points inside, one
// that points out, or one that points nowhere yet). On success
// fills out and returns true; otherwise replies
// {"id":..,"ok":false,"error":"path must be relative to the diagnostics folder"}
// (or "missing <key>") and returns false.
bool debug_server_arg_path(int32_t id, const char* request, const char* key, std::filesystem::path* out);
// The same check without a reply.
bool debug_server_resolve_path(std::string_view relative, std::filesystem::path* out);
// The check above answers a command early with its reply; the open itself
// holds the path to the folder: commands open what it resolved with these,
// which walk from the diagnostics folder part by part and refuse a link at
// any part (errno ELOOP), one swapped in after the check too
// (platform_open_beneath, platform/regular_file.h).
//
// The file at resolved, mode "r"/"rb" (regular files only) or "w"/"wb"
// (the whole new content, published over the name when the stream is
// closed, so a file with other names keeps its bytes); null with errno set.
std::FILE* debug_server_fopen(const std::filesystem::path& resolved, const char* mode);
// The folder at resolved, its missing parts created when make is true; a
// close-on-exec descriptor or -1 with errno set.
int debug_server_open_folder(const std::filesystem::path& resolved, bool make);
// Tests: a function called with the resolved path at the start of each of
// the two opens above, before the walk (where a folder part can be swapped
// for a link after the check); null removes it.
void debug_server_set_open_hook(void (*hook)(const std::filesystem::path& resolved));

// JSON string escaping for every text a reply carries (paths, messages,
// game ids): quotes, backslashes and control characters. The buffer form
// writes at most size - 1 characters and a NUL, never a cut escape, and
// returns the length written.
std::string debug_json_escape(std::string_view text);
size_t debug_json_escape_into(char* out, size_t size, const char* text);
// Replies {"id":id,"ok":false,"error":"<text escaped>"}.
void debug_server_reply_error(int32_t id, const char* text);

// Tests: bind an ephemeral port on the next start (the port actually bound
// is then reported by debug_server_status), and the time the I/O thread
// waits for the emulation thread before the busy reply (30,000 ms).
void debug_server_use_ephemeral_port(bool on);
// Runs one request line on the calling thread, as the poll would, and
// returns the reply text (tests and in-process tools; "" when called from
// inside a handler). The server need not be started.
std::string debug_server_invoke(const char* line);
void debug_server_set_busy_timeout_ms(unsigned ms);
// The time a client has to send its whole line (10,000 ms).
void debug_server_set_read_timeout_ms(unsigned ms);
// The time a connection has to send the token (2,000 ms).
void debug_server_set_token_timeout_ms(unsigned ms);
// Largest reply before "reply too large" (64 MiB).
constexpr uint64_t kDebugReplyLimit = 64ull << 20;
