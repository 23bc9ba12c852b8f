/*
 * Shows an open-file dialog and turns the answer into a local path. file_chooser_open tries the
 * desktop portal over a private session-bus connection, then one helper program after another, and
 * moves on only while the answer is kUnavailable; a choice or a cancel ends the search. The portal
 * route builds a D-Bus request, waits for its Response signal and decodes the URI in it, while the
 * program route builds an argument vector and reads one path from standard output. Both write
 * *path only when they return kChosen.
 */
#include "platform/file_chooser.h"

#include <dbus/dbus.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/process.h"

namespace {

constexpr const char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr const char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr const char kChooserInterface[] = "org.freedesktop.portal.FileChooser";
constexpr const char kRequestInterface[] = "org.freedesktop.portal.Request";
// A chooser answers with at most one path; more output is not a path.
constexpr size_t kMaxOutput = 64 * 1024;

// The bus carries UTF-8 only: a byte that does not belong to a well-formed
// sequence becomes '?'.
std::string valid_utf8(const std::string& s) {
  // Each pass takes a whole sequence of n bytes, or turns one byte into '?' and moves on by one.
  // For C3 28 the second byte is no continuation byte: C3 becomes '?' and 28 is kept as '('.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A NUL counts as malformed too, since append_string hands the result over as a C string,
    // which would end there.
    bool ok = n > 0 && i + n <= s.size() && c != 0;
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && n == 2) ok = c >= 0xC2;
    if (ok && n == 3) {
      const unsigned char d = static_cast<unsigned char>(s[i + 1]);
      // E0 followed by less than A0 is overlong, and ED followed by A0 or more encodes a
      // surrogate; UTF-8 allows neither.
      ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);
    }
    if (ok && n == 4) {
      const unsigned char d = static_cast<unsigned char>(s[i + 1]);
      // F0 followed by less than 90 is overlong; F4 followed by 90 or more lies above U+10FFFF,
      // the last code point.
      ok = c <= 0xF4 && !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);
    }
    if (!ok) {
      out.push_back('?');
      ++i;
      continue;
    }
    out.append(s, i, n);
    i += n;
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- The portal ------------------------------------------------------------------------

std::string session_bus_address() {
  const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (a && *a) return a;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (!run || !*run) return {};
  const std::string socket = std::string(run) + "/bus";
  struct stat st;
  // An empty result makes file_chooser_portal give up before it opens a connection, so a missing
  // or ordinary file named bus is not offered as an address.
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  return "unix:path=" + socket;
}

// Owns a private connection, which libdbus wants closed before its last reference is dropped; a
// shared one must not be closed this way.
struct Bus {
  DBusConnection* c = nullptr;
  ~Bus() {
    if (!c) return;
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};

struct Error {
  DBusError e;
  Error() { dbus_error_init(&e); }
  ~Error() { dbus_error_free(&e); }
  bool set() const { return dbus_error_is_set(&e); }
};

// Takes over one reference and drops it at the end of the scope; m may be null, so callers test it
// after construction.
struct Message {
  DBusMessage* m = nullptr;
  explicit Message(DBusMessage* msg) : m(msg) {}
  ~Message() {
    if (m) dbus_message_unref(m);
  }
};

void append_string(DBusMessageIter* it, const std::string& s) {
  const std::string v = valid_utf8(s);
  // libdbus wants the address of the char pointer and copies the text into the message, so v may
  // die on return.
  const char* p = v.c_str();
  dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
}

// One {sv} entry of the options dictionary; fill appends the variant's value.
template <typename Fill>
void append_option(DBusMessageIter* dict, const char* key, const char* signature, Fill fill) {
  DBusMessageIter entry, variant;
  // Dict entries and structs take no signature here, but a variant must state its own up front.
  // What fill appends has to match signature, and the inner container is closed before the outer
  // one.
  dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant);
  fill(&variant);
  dbus_message_iter_close_container(&entry, &variant);
  dbus_message_iter_close_container(dict, &entry);
}

void append_request(DBusMessage* m, const FileChooserRequest& r, const std::string& token) {
  DBusMessageIter it, dict;
  dbus_message_iter_init_append(m, &it);
  append_string(&it, "");  // no parent window
  append_string(&it, r.title);
  dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
  append_option(&dict, "handle_token", "s", [&](DBusMessageIter* v) { append_string(v, token); });
  append_option(&dict, "modal", "b", [](DBusMessageIter* v) {
    const dbus_bool_t yes = TRUE;
    dbus_message_iter_append_basic(v, DBUS_TYPE_BOOLEAN, &yes);
  });
  append_option(&dict, "multiple", "b", [](DBusMessageIter* v) {
    const dbus_bool_t no = FALSE;
    dbus_message_iter_append_basic(v, DBUS_TYPE_BOOLEAN, &no);
  });
  // Each filter is a struct of a name and its patterns, for example ("Discs", [(0, "*.cue"), (0,
  // "*.bin")]). Without filters the option is left out rather than sent as an empty list.
  if (!r.filters.empty()) {
    append_option(&dict, "filters", "a(sa(us))", [&](DBusMessageIter* v) {
      DBusMessageIter list;
      dbus_message_iter_open_container(v, DBUS_TYPE_ARRAY, "(sa(us))", &list);
      for (const FileChooserFilter& f : r.filters) {
        DBusMessageIter filter, patterns;
        dbus_message_iter_open_container(&list, DBUS_TYPE_STRUCT, nullptr, &filter);
        append_string(&filter, f.name);
        dbus_message_iter_open_container(&filter, DBUS_TYPE_ARRAY, "(us)", &patterns);
        for (const std::string& p : f.patterns) {
          DBusMessageIter pattern;
          const dbus_uint32_t glob = 0;
          dbus_message_iter_open_container(&patterns, DBUS_TYPE_STRUCT, nullptr, &pattern);
          dbus_message_iter_append_basic(&pattern, DBUS_TYPE_UINT32, &glob);
          append_string(&pattern, p);
          dbus_message_iter_close_container(&patterns, &pattern);
        }
        dbus_message_iter_close_container(&filter, &patterns);
        dbus_message_iter_close_container(&list, &filter);
      }
      dbus_message_iter_close_container(v, &list);
    });
  }
  dbus_message_iter_close_container(&it, &dict);
}

// The Response signal: its code, and the first URI of its "uris" result.
bool read_response(DBusMessage* m, uint32_t* code, std::string* uri) {
  // False is kept for a signal without a leading code. Once the code is read the result is true
  // even if no URI is found, and uri then stays as the caller set it.
  DBusMessageIter it;
  if (!dbus_message_iter_init(m, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_UINT32) return false;
  dbus_uint32_t c = 0;
  dbus_message_iter_get_basic(&it, &c);
  *code = c;
  if (!dbus_message_iter_next(&it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) return true;
  DBusMessageIter dict;
  for (dbus_message_iter_recurse(&it, &dict); dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY;
       dbus_message_iter_next(&dict)) {
    DBusMessageIter entry, variant, list;
    dbus_message_iter_recurse(&dict, &entry);
    if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) continue;
    const char* key = nullptr;
    dbus_message_iter_get_basic(&entry, &key);
    if (!key || std::strcmp(key, "uris") != 0 || !dbus_message_iter_next(&entry) ||
        dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_VARIANT)
      continue;
    dbus_message_iter_recurse(&entry, &variant);
    if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_ARRAY) continue;
    dbus_message_iter_recurse(&variant, &list);
    // An empty array also ends here, because its iterator reports no string type.
    if (dbus_message_iter_get_arg_type(&list) != DBUS_TYPE_STRING) continue;
    const char* first = nullptr;
    dbus_message_iter_get_basic(&list, &first);
    if (first) *uri = first;
  }
  return true;
}

void add_response_match(DBusConnection* c, const std::string& path) {
  const std::string rule = "type='signal',interface='" + std::string(kRequestInterface) +
                           "',member='Response',path='" + path + "'";
  // With a null error argument libdbus queues the rule without waiting for the bus to confirm it.
  // Messages leave in order, so a rule added before the OpenFile call reaches the bus ahead of
  // that call.
  dbus_bus_add_match(c, rule.c_str(), nullptr);
}

// ---- The programs ---------------------------------------------------------------------

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

std::vector<std::string> program_args(const std::string& program, const FileChooserRequest& r) {
  // The test is on the bare name, so callers pass "kdialog" and not the path it was found at; any
  // other name gets the zenity form.
  if (program == "kdialog") {
    // One filter a line: "patterns|description".
    std::vector<std::string> lines;
    for (const FileChooserFilter& f : r.filters) lines.push_back(joined(f.patterns, " ") + "|" + f.name);
    // The title joined to its option, so that no title reads as an option.
    return {"--title=" + r.title, "--getopenfilename", ".", joined(lines, "\n")};
  }
  std::vector<std::string> args = {"--file-selection", "--title=" + r.title};
  for (const FileChooserFilter& f : r.filters) args.push_back("--file-filter=" + f.name + " | " + joined(f.patterns, " "));
  return args;
}

bool have_display() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

}  // namespace

std::vector<FileChooserFilter> file_chooser_filters(const char* list) {
  std::vector<FileChooserFilter> out;
  if (!list) return out;
  // The loop steps over pairs until a description would start with the closing NUL. For
  // "Discs\0*.cue;*.bin\0\0" the name is Discs, then p moves 6 bytes to the patterns and 12 more
  // to the final NUL.
  for (const char* p = list; *p;) {
    FileChooserFilter f;
    f.name = p;
    p += f.name.size() + 1;
    if (!*p) {  // a description without patterns ends the list
      f.patterns.push_back("*");
      out.push_back(std::move(f));
      break;
    }
    const std::string patterns = p;
    p += patterns.size() + 1;
    size_t start = 0;
    // For "*.cue;*.bin" the pieces start at 0 and 6, then start = 12 passes the size of 11 and
    // ends the loop. After a trailing ';' start equals the size, and that last empty piece is
    // dropped.
    while (start <= patterns.size()) {
      size_t end = patterns.find(';', start);
      if (end == std::string::npos) end = patterns.size();
      std::string one = patterns.substr(start, end - start);
      if (one == "*.*") one = "*";
      if (!one.empty()) f.patterns.push_back(one);
      start = end + 1;
    }
    if (f.patterns.empty()) f.patterns.push_back("*");
    out.push_back(std::move(f));
  }
  return out;
}

std::string file_chooser_uri_path(const std::string& uri) {
  constexpr const char kScheme[] = "file://";
  if (uri.compare(0, 7, kScheme) != 0) return {};
  std::string rest = uri.substr(7);
  if (rest.compare(0, 9, "localhost") == 0) rest.erase(0, 9);
  if (rest.empty() || rest[0] != '/') return {};
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%') {
      // Both digits must lie inside the string. In "/a%20b" the '%' at index 2 reads 2 and 0,
      // appends 2 * 16 + 0 = 32, a space, and the loop goes on at 'b'. A cut or bad escape voids
      // the whole path, as does %00, since a NUL would end the name early in a C call.
      const int hi = i + 2 < rest.size() ? hex_digit(rest[i + 1]) : -1;
      const int lo = hi >= 0 ? hex_digit(rest[i + 2]) : -1;
      if (lo < 0 || (hi == 0 && lo == 0)) return {};
      path.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (rest[i] == '?' || rest[i] == '#') {
      break;
    } else {
      path.push_back(rest[i]);
    }
  }
  return path;
}

FileChooserAnswer file_chooser_portal(const FileChooserRequest& request, std::string* path) {
  const std::string address = session_bus_address();
  if (address.empty()) return FileChooserAnswer::kUnavailable;
  Error err;
  Bus bus;
  bus.c = dbus_connection_open_private(address.c_str(), &err.e);
  if (!bus.c) return FileChooserAnswer::kUnavailable;
  // With this off, a lost bus ends the wait loop below and not the whole process.
  dbus_connection_set_exit_on_disconnect(bus.c, FALSE);
  if (!dbus_bus_register(bus.c, &err.e)) return FileChooserAnswer::kUnavailable;

  // The request object the portal will answer on, subscribed before the
  // call so that no answer is missed: its path is built from our unique
  // name (":1.42" -> "1_42") and our handle token.
  std::string sender = dbus_bus_get_unique_name(bus.c) ? dbus_bus_get_unique_name(bus.c) : "";
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& ch : sender)
    if (ch == '.') ch = '_';
  static unsigned counter = 0;
  const std::string token = "tarnwheel" + std::to_string(static_cast<unsigned>(getpid())) + "_" +
                            std::to_string(++counter);
  std::string request_path = std::string(kPortalPath) + "/request/" + sender + "/" + token;
  add_response_match(bus.c, request_path);

  Message call(dbus_message_new_method_call(kPortalName, kPortalPath, kChooserInterface, "OpenFile"));
  if (!call.m) return FileChooserAnswer::kUnavailable;
  append_request(call.m, request, token);
  // This blocks only until the portal hands back a request handle, not until the user chooses. A
  // Response that comes in meanwhile stays in the connection's queue and is popped by the loop
  // below.
  Message reply(dbus_connection_send_with_reply_and_block(bus.c, call.m, DBUS_TIMEOUT_USE_DEFAULT, &err.e));
  if (!reply.m) return FileChooserAnswer::kUnavailable;  // no portal, or no chooser in it
  const char* handle = nullptr;
  if (!dbus_message_get_args(reply.m, &err.e, DBUS_TYPE_OBJECT_PATH, &handle, DBUS_TYPE_INVALID) || !handle)
    return FileChooserAnswer::kUnavailable;
  if (request_path != handle) {  // an older portal names its own request object
    request_path = handle;
    add_response_match(bus.c, request_path);
  }

  // The chooser is modal: wait for its answer as long as the bus lives.
  while (dbus_connection_read_write(bus.c, 250)) {
    while (DBusMessage* raw = dbus_connection_pop_message(bus.c)) {
      Message m(raw);
      if (!dbus_message_is_signal(m.m, kRequestInterface, "Response")) continue;
      const char* from = dbus_message_get_path(m.m);
      if (!from || request_path != from) continue;
      uint32_t code = 2;
      std::string uri;
      if (!read_response(m.m, &code, &uri)) return FileChooserAnswer::kUnavailable;
      // Any nonzero code counts as a cancel, so file_chooser_open does not show a second dialog
      // after the user dismissed this one.
      if (code != 0) return FileChooserAnswer::kCancelled;
      const std::string local = file_chooser_uri_path(uri);
      if (local.empty()) return FileChooserAnswer::kCancelled;  // nothing this program can open
      *path = local;
      return FileChooserAnswer::kChosen;
    }
  }
  return FileChooserAnswer::kUnavailable;  // the bus went away mid-request
}

FileChooserAnswer file_chooser_program(const std::string& program, const FileChooserRequest& request,
                                       std::string* path) {
  const std::string found = process_find_program(program);
  if (found.empty()) return FileChooserAnswer::kUnavailable;
  ProcessOptions o;
  o.program = found;
  o.args = program_args(program, request);
  o.capture_stdout = true;
  o.capture_stderr = true;  // toolkit warnings stay out of the program's stream
  const ProcessResult r = run_process(o);
  if (!r.started) return FileChooserAnswer::kUnavailable;
  if (r.exit_code == 1) return FileChooserAnswer::kCancelled;
  if (r.exit_code != 0 || r.out.size() > kMaxOutput) return FileChooserAnswer::kUnavailable;
  // A final newline is stripped, so "/d/a.cue\n" becomes "/d/a.cue". Output with a newline left
  // inside, a NUL or a relative name is not taken as a path and counts as a cancel.
  std::string chosen = r.out;
  while (!chosen.empty() && (chosen.back() == '\n' || chosen.back() == '\r')) chosen.pop_back();
  if (chosen.empty() || chosen[0] != '/' || chosen.find('\n') != std::string::npos ||
      chosen.find('\0') != std::string::npos)
    return FileChooserAnswer::kCancelled;
  *path = chosen;
  return FileChooserAnswer::kChosen;
}

bool platform_dialogs_off() {
  const char* v = std::getenv("TARNWHEEL_NO_DIALOGS");
  return v && v[0] && v[0] != '0';
}

FileChooserAnswer file_chooser_open(const FileChooserRequest& request, std::string* path) {
  if (platform_dialogs_off()) return FileChooserAnswer::kUnavailable;
  const FileChooserAnswer portal = file_chooser_portal(request, path);
  // Without a display the programs could not open a window, so the portal's answer is final.
  if (portal != FileChooserAnswer::kUnavailable || !have_display()) return portal;
  for (const char* program : {"zenity", "kdialog"}) {
    const FileChooserAnswer a = file_chooser_program(program, request, path);
    if (a != FileChooserAnswer::kUnavailable) return a;
  }
  return FileChooserAnswer::kUnavailable;
}
