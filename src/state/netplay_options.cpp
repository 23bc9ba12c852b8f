#include "state/netplay_options.h"

#include "state/title_profile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

void copy_address(char (&dst)[64], const char* src) {
  std::snprintf(dst, sizeof dst, "%.63s", src);
}

void env_int(const char* name, int32_t* field) {
  if (const char* v = env_value(name)) *field = static_cast<int32_t>(std::strtol(v, nullptr, 10));
}

void env_flag(const char* name, int32_t* field) {
  if (const char* v = env_value(name)) *field = v[0] != '0' ? 1 : 0;
}

}  // namespace

void netplay_options_defaults(NetplayOptions* o) {
  std::memset(o, 0, sizeof *o);
  o->slots = 2;
  o->input_player = -1;
  o->delay = 2;
  o->prediction = 4;
  o->session_id = 1;
  copy_address(o->bind, "0.0.0.0:7777");
}

void netplay_options_from_env(NetplayOptions* o) {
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
  if (!netplay_title_profile_allows_rollback()) o->mode = 0;
}

void netplay_report_start_failure(int32_t code, const NetplayOptions* o) {
  std::fprintf(stderr, "tarnwheel: netplay start failed (code %d, bind %s, peer %s): this build has no netplay transport\n",
               code, o ? o->bind : "", o && o->peer[0] ? o->peer : "(none)");
}

void netplay_launch_hook(void) {}
void netplay_context_hook(void) {}
void netplay_shutdown_hook(void) {}
void rewind_shutdown_hook(void) {}
int32_t netplay_teardown(void) { return 0; }
void netplay_lobby_hook(void) {}
