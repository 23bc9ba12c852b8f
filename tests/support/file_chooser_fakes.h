// Stand-ins for the desktop's file choosers: a private session bus
// (dbus-daemon) with a fake portal that answers OpenFile as the test tells
// it, a stub "zenity"/"kdialog" program on a private PATH that records its
// arguments, and an environment guard that restores every variable it set.
#pragma once
#include <dbus/dbus.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "temp_dir.h"

namespace tw_test {

// Sets or unsets variables for one scope.
class EnvGuard {
 public:
  // A name saved without a value was unset before the guard touched it, so it is unset again here
  // and not left behind as an empty string.
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    // Remembering has to come before setenv, or the guard would save the test's own value as the
    // one to restore.
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
  }
  // No session bus and no display: no chooser can be found.
  void no_choosers() {
    // XDG_RUNTIME_DIR goes too, because D-Bus clients can find the session bus at a socket in that
    // folder when no address is set.
    for (const char* v : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY"}) unset(v);
  }

 private:
  void remember(const std::string& name) {
    // The first save wins: setting a variable to "1" and then to "2" still restores what it held
    // before the "1".
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A chooser program in folder that writes its arguments, one a line, to
// <folder>/<name>.args, then exits with TW_STUB_EXIT when set, else prints
// TW_STUB_PICK.
inline std::filesystem::path write_stub_chooser(const std::filesystem::path& folder, const std::string& name) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path p = folder / name;
  // The script records its arguments before it looks at TW_STUB_EXIT, so a run told to fail leaves
  // its .args file as well. An empty TW_STUB_EXIT counts as unset. The temporary stream closes at
  // the end of this statement, so the text is on disk before the file becomes executable.
  std::ofstream(p, std::ios::binary) << "#!/bin/sh\n"
                                         "printf '%s\\n' \"$@\" > \"$0.args\"\n"
                                         "[ -n \"$TW_STUB_EXIT\" ] && exit \"$TW_STUB_EXIT\"\n"
                                         "printf '%s\\n' \"$TW_STUB_PICK\"\n";
  ::chmod(p.c_str(), 0755);
  return p;
}

// A dbus-daemon of its own and, unless told otherwise, a fake portal on it.
class FakePortal {
 public:
  // What one OpenFile call carried; an option the caller left out leaves its field empty.
  struct Seen {
    std::string title;
    std::string token;
    std::vector<std::string> filter_names;
  };

  // False when no dbus-daemon runs here (the test then skips).
  bool start(bool own_portal_name) {
    // A bus of its own with no activatable services: only this fake can
    // own the portal's name.
    const std::filesystem::path config = dir_.write(
        "bus.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:dir=" +
            dir_.path().string() +
            "</listen><auth>EXTERNAL</auth>"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    ProcessOptions o;
    o.program = "dbus-daemon";
    // Without forking, the daemon stays the direct child that daemon_ can close. It picks its own
    // socket name inside the folder, so the printed address is how start learns where to connect.
    o.args = {"--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=1"};
    std::string error;
    if (!daemon_.start(o, &error)) return false;
    std::string out, err;
    // The address may arrive in pieces, so reading goes on until a line feed shows that the line
    // is complete.
    while (out.find('\n') == std::string::npos && daemon_.read_some(&out, &err, 5000)) {
    }
    if (out.find('\n') == std::string::npos) return false;
    address_ = out.substr(0, out.find('\n'));
    // This leaves a working bus where nobody owns the portal's name; conn_ stays null and no
    // thread runs, which the destructor allows for.
    if (!own_portal_name) return true;
    DBusError e;
    dbus_error_init(&e);
    // A private connection is not shared with other libdbus users in this process. It has to be
    // registered with the bus by hand, and closed before its last unref.
    conn_ = dbus_connection_open_private(address_.c_str(), &e);
    if (!conn_ || !dbus_bus_register(conn_, &e)) return false;
    // With this off, losing the bus does not make libdbus end the whole test process.
    dbus_connection_set_exit_on_disconnect(conn_, FALSE);
    if (dbus_bus_request_name(conn_, "org.freedesktop.portal.Desktop", DBUS_NAME_FLAG_DO_NOT_QUEUE, &e) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
      return false;
    // The thread starts last, once the name is held; from here until the join, conn_ is used by
    // serve alone.
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  ~FakePortal() {
    // The order matters: serve uses conn_ until it is joined, the connection is closed after that,
    // and the daemon goes last. A start that failed halfway may leave a connection without a
    // thread, hence the separate checks.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (conn_) {
      dbus_connection_close(conn_);
      dbus_connection_unref(conn_);
    }
    daemon_.close();
  }
  const std::string& address() const { return address_; }

  // The next answer: the response code and the URIs of the result.
  void answer(uint32_t code, std::vector<std::string> uris) {
    // The lock keeps open_file from pairing a new code with old URIs. The answer is not used up:
    // it serves later calls too until it is replaced.
    std::lock_guard<std::mutex> l(mu_);
    code_ = code;
    uris_ = std::move(uris);
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  // Waits at most 50 ms at a time so that stop_ is noticed soon, and ends by itself when the
  // connection drops. One read can bring several messages, so the queue is drained before waiting
  // again; calls other than OpenFile are dropped without a reply.
  void serve() {
    while (!stop_ && dbus_connection_read_write(conn_, 50)) {
      while (DBusMessage* m = dbus_connection_pop_message(conn_)) {
        if (dbus_message_is_method_call(m, "org.freedesktop.portal.FileChooser", "OpenFile")) open_file(m);
        dbus_message_unref(m);
      }
    }
  }
  // Plays the portal's two-step protocol: the method reply names a request object, and the result
  // follows as a Response signal on that object. Expects the arguments in the portal's order:
  // parent window, title, options dictionary.
  void open_file(DBusMessage* m) {
    Seen s;
    DBusMessageIter it, dict;
    dbus_message_iter_init(m, &it);
    dbus_message_iter_next(&it);  // parent window
    const char* title = nullptr;
    dbus_message_iter_get_basic(&it, &title);
    s.title = title ? title : "";
    dbus_message_iter_next(&it);
    for (dbus_message_iter_recurse(&it, &dict); dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&dict)) {
      DBusMessageIter entry, variant;
      dbus_message_iter_recurse(&dict, &entry);
      const char* key = nullptr;
      dbus_message_iter_get_basic(&entry, &key);
      dbus_message_iter_next(&entry);
      dbus_message_iter_recurse(&entry, &variant);
      if (std::strcmp(key, "handle_token") == 0) {
        const char* t = nullptr;
        dbus_message_iter_get_basic(&variant, &t);
        s.token = t ? t : "";
      } else if (std::strcmp(key, "filters") == 0) {
        DBusMessageIter list;
        // Each filter is a struct that begins with its display name; the patterns after it are not
        // read.
        for (dbus_message_iter_recurse(&variant, &list); dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRUCT;
             dbus_message_iter_next(&list)) {
          DBusMessageIter f;
          dbus_message_iter_recurse(&list, &f);
          const char* name = nullptr;
          dbus_message_iter_get_basic(&f, &name);
          s.filter_names.push_back(name ? name : "");
        }
      }
    }
    // The caller can work out the request path before it calls, from its unique bus name and its
    // token: ":1.42" with token "t1" gives ".../request/1_42/t1".
    std::string sender = dbus_message_get_sender(m);
    sender.erase(0, 1);
    for (char& c : sender)
      if (c == '.') c = '_';
    const std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + s.token;
    uint32_t code;
    std::vector<std::string> uris;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Recorded before the reply is sent, so a test that has received its answer will find the
      // call in seen(). Code and URIs are copied out so that the sending runs without the lock.
      seen_.push_back(s);
      code = code_;
      uris = uris_;
    }
    DBusMessage* reply = dbus_message_new_method_return(m);
    const char* p = path.c_str();
    dbus_message_append_args(reply, DBUS_TYPE_OBJECT_PATH, &p, DBUS_TYPE_INVALID);
    dbus_connection_send(conn_, reply, nullptr);
    dbus_message_unref(reply);

    DBusMessage* sig = dbus_message_new_signal(path.c_str(), "org.freedesktop.portal.Request", "Response");
    DBusMessageIter a, results, entry, variant, list;
    dbus_message_iter_init_append(sig, &a);
    dbus_message_iter_append_basic(&a, DBUS_TYPE_UINT32, &code);
    // The results dictionary is opened even without URIs, since the signal's signature needs it;
    // it is then sent empty.
    dbus_message_iter_open_container(&a, DBUS_TYPE_ARRAY, "{sv}", &results);
    if (!uris.empty()) {
      const char* key = "uris";
      dbus_message_iter_open_container(&results, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
      dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
      dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "as", &variant);
      dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "s", &list);
      for (const std::string& u : uris) {
        const char* c = u.c_str();
        dbus_message_iter_append_basic(&list, DBUS_TYPE_STRING, &c);
      }
      // Containers close from the innermost outwards, as libdbus requires.
      dbus_message_iter_close_container(&variant, &list);
      dbus_message_iter_close_container(&entry, &variant);
      dbus_message_iter_close_container(&results, &entry);
    }
    dbus_message_iter_close_container(&a, &results);
    dbus_connection_send(conn_, sig, nullptr);
    dbus_connection_flush(conn_);
    dbus_message_unref(sig);
  }

  // Declared first and so destroyed last: the folder with the bus socket outlives the daemon
  // object.
  TempDir dir_{"tw-bus-"};
  ChildProcess daemon_;
  std::string address_;
  DBusConnection* conn_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  // In the portal's protocol 1 means the user cancelled, so a test that never calls answer() sees
  // a cancelled dialog.
  uint32_t code_ = 1;
  std::vector<std::string> uris_;
  std::vector<Seen> seen_;
};

}  // namespace tw_test
