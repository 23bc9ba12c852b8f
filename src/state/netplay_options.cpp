/*
 * Fills a netplay options record and turns failures to start a session into sentences a player can
 * read. The defaults have to be set before the environment is applied, because an unset variable
 * leaves its field untouched. The failure path picks one sentence from a result code, a failure
 * kind and a system error number, then prints it with the seat and both addresses.
 */
#include "state/netplay_options.h"

#include "state/title_profile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A variable set to the empty string counts as unset, so PSX_NET_SLOTS="" keeps the earlier value
// instead of parsing to 0.
const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Taking the array by reference keeps its size, so sizeof gives 64 and not the size of a pointer.
// Longer text is cut to 63 characters.
void copy_address(char (&dst)[64], const char* src) {
  std::snprintf(dst, sizeof dst, "%.63s", src);
}

// Text with no leading number still overwrites the field: "abc" stores 0 and "3x" stores 3.
void env_int(const char* name, int32_t* field) {
  if (const char* v = env_value(name)) *field = static_cast<int32_t>(std::strtol(v, nullptr, 10));
}

// Looks at the first character alone: "0" and "01" give 0, while "1", "yes" and even "no" give 1.
void env_flag(const char* name, int32_t* field) {
  if (const char* v = env_value(name)) *field = v[0] != '0' ? 1 : 0;
}

}  // namespace

void netplay_options_defaults(NetplayOptions* o) {
  // Clearing comes first: it also zeroes the reserved bytes and leaves peer and settings_digest as
  // empty strings, and done later it would erase the defaults below.
  std::memset(o, 0, sizeof *o);
  o->slots = 2;
  o->input_player = -1;
  o->delay = 2;
  o->prediction = 4;
  o->session_id = 1;
  copy_address(o->bind, "0.0.0.0:7777");
}

void netplay_options_from_env(NetplayOptions* o) {
  // Works one way: a value starting with 0 leaves enabled as it was rather than clearing it.
  if (const char* v = env_value("PSX_NETPLAY"); v && v[0] != '0') o->enabled = 1;
  env_int("PSX_NET_SLOT", &o->slot);
  env_int("PSX_NET_SLOTS", &o->slots);
  env_int("PSX_NET_INPUT_PLAYER", &o->input_player);
  env_int("PSX_NET_DELAY", &o->delay);
  env_int("PSX_NET_PREDICTION", &o->prediction);
  if (const char* v = env_value("PSX_NET_SESSION_ID")) o->session_id = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
  if (const char* v = env_value("PSX_NET_BIND")) copy_address(o->bind, v);
  if (const char* v = env_value("PSX_NET_PEER")) copy_address(o->peer, v);
  if (const char* v = env_value("PSX_NET_TRANSPORT")) {
    if (!std::strcmp(v, "ice") || !std::strcmp(v, "ICE")) o->transport = 1;
    if (!std::strcmp(v, "lan") || !std::strcmp(v, "LAN")) o->transport = 2;
  }
  env_flag("PSX_NET_FORCE_TURN", &o->force_turn);
  if (const char* v = env_value("PSX_NET_MODE")) {
    if (!std::strcmp(v, "rollback") || !std::strcmp(v, "rb")) o->mode = 1;
    if (!std::strcmp(v, "delay") || !std::strcmp(v, "delay-sync")) o->mode = 0;
  }
  env_flag("PSX_NET_GUEST_MEMCARD", &o->guest_memcard);
  env_flag("PSX_NET_HOST_SPECTATES", &o->host_spectates);
  // Has to come after PSX_NET_MODE is read, so that a title profile that rules out rollback wins
  // over a mode of 1 stored just above.
  if (!netplay_title_profile_allows_rollback()) o->mode = 0;
}

// An unlisted number gives 0, and the failure text then quotes the system's number and text
// instead of a specific cause.
int netplay_socket_error_kind(int sys_code) {
  switch (sys_code) {
    case 13:
    case 10013:
      return 2;
    case 48:
    case 98:
    case 10048:
      return 1;
    case 49:
    case 99:
    case 10049:
      return 3;
    default:
      return 0;
  }
}

void netplay_start_error_text(int code, int have_library, const char* bind, const char* peer, int kind,
                              int sys_code, const char* sys_text, char* buf, size_t len) {
  if (!buf || !len) return;
  if (!bind) bind = "";
  if (!peer) peer = "";
  if (!have_library) {
    std::snprintf(buf, len, "This build has no netplay: it was built without the netplay library.");
    return;
  }
  // Host and port from the last colon; an empty host listens everywhere.
  char host[64] = "", port[64] = "";
  if (const char* colon = std::strrchr(bind, ':')) {
    const size_t host_len = static_cast<size_t>(colon - bind);
    if (host_len < sizeof host) {
      if (host_len == 0)
        std::snprintf(host, sizeof host, "0.0.0.0");
      else
        std::snprintf(host, sizeof host, "%.*s", static_cast<int>(host_len), bind);
      std::snprintf(port, sizeof port, "%.63s", colon + 1);
    }
  }
  // The system's own text only when it is short printable ASCII.
  bool printable = sys_text && *sys_text;
  size_t n = 0;
  // A null text has already made printable false, so it is not dereferenced. Exactly 80 characters
  // pass; the 81st is met with n at 80 and rejects the text, which keeps the whole phrase within
  // sys.
  for (const char* c = sys_text; printable && *c; ++c, ++n)
    if (*c < 0x20 || *c > 0x7E || n >= 80) printable = false;
  char sys[128];
  if (printable)
    std::snprintf(sys, sizeof sys, "(system error %d: %s)", sys_code, sys_text);
  else
    std::snprintf(sys, sizeof sys, "(system error %d)", sys_code);

  // This is the one combination where the system error number selects the sentence; the other
  // kinds are told apart by kind alone.
  if (code == -3 && kind == 1) {
    const int kind_of_error = netplay_socket_error_kind(sys_code);
    switch (kind_of_error) {
      case 1:
      case 2:
        std::snprintf(buf, len, "Netplay could not open UDP port %.5s on %.15s (system error %d). %s Choose another port "
                      "and start again.",
                      port, host, sys_code,
                      kind_of_error == 2 ? "The operating system does not allow this port."
                                         : "Another program or the operating system holds that port.");
        return;
      case 3:
        std::snprintf(buf, len,
                      "Netplay could not listen on %.15s (system error %d). That address is not one of this "
                      "computer's addresses. Check the listen address and start again.",
                      host, sys_code);
        return;
      default:
        std::snprintf(buf, len, "Netplay could not open UDP port %.5s on %.15s %s.", port, host, sys);
        return;
    }
  }
  if (code == -3) {
    if (kind == 3)
      std::snprintf(buf, len, "Netplay could not open a network socket %s.", sys);
    else if (kind == 2)
      std::snprintf(buf, len, "Netplay could not start: \"%.60s\" is not an address and a port to listen on.", bind);
    else if (kind == 4)
      std::snprintf(buf, len, "Netplay could not start: the other player's address \"%.60s\" could not be used.",
                    peer);
    else
      std::snprintf(buf, len, "Netplay could not start its connection on %.60s.", bind);
    return;
  }
  if (code == -4)
    std::snprintf(buf, len, "Netplay could not start the online connection.");
  else
    std::snprintf(buf, len, "Netplay could not start (code %d).", code);
}

void netplay_report_start_failure(int32_t code, const NetplayOptions* o) {
  // This build carries no netplay library and so no system error to add.
  char text[512];
  // Passing 0 for have_library selects the fixed sentence whatever the code is, so the code itself
  // shows up just in the line printed below. A null record prints as seat 0 with empty addresses.
  netplay_start_error_text(code, 0, o ? o->bind : "", o ? o->peer : "", 0, 0, nullptr, text, sizeof text);
  const char* sys_text = "";
  const bool have_sys = sys_text[0] != 0;
  std::fprintf(stderr, "tarnwheel: netplay start failed (%d) \xE2\x80\x94 %s%s%s%s (slot=%d bind=%s peer=%s)\n", code,
               text, have_sys ? " [system: " : "", sys_text, have_sys ? "]" : "", o ? o->slot : 0, o ? o->bind : "",
               o ? o->peer : "");
}

void netplay_launch_hook(void) {}
void netplay_context_hook(void) {}
void netplay_shutdown_hook(void) {}
void rewind_shutdown_hook(void) {}
int32_t netplay_teardown(void) { return 0; }
void netplay_lobby_hook(void) {}
