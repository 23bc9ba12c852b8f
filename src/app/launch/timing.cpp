#include "app/launch/timing.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "app/launch/launch_settings.h"
#include "app/launch/mod_builtins.h"
#include "app/launch/mod_netplay_links.h"
#include "app/machine.h"
#include "mods/mod_launch.h"

namespace {

std::vector<AppFrameHook>& frame_hooks() {
  // Built on first use, behind the one-time initialisation of a local static.
  static std::vector<AppFrameHook> hooks;
  return hooks;
}

}  // namespace

void app_frame_hook_add(AppFrameHook fn) {
  if (fn) frame_hooks().push_back(fn);
}

void app_frame_hooks_run(void) {
  // Index loop: a hook may register another one.
  std::vector<AppFrameHook>& hooks = frame_hooks();
  for (size_t i = 0; i < hooks.size(); ++i) hooks[i]();
}

void app_frame_hooks_clear(void) { frame_hooks().clear(); }

void app_static_init(void) {
  // Each object is a function-local static: built here in this order, once,
  // with its destructor registered at exit.
  mod_launch_timing_ring();
  frame_hooks();
  launch_settings();
  machine_attach_layers();
  mod_builtin_register_all();
  app_mod_disc_link();
  app_mod_runtime_link();
  app_mod_netplay_link();
}
