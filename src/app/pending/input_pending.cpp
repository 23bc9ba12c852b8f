/*
 * Keeps two independent settings for each player, a policy and a mode override, in arrays that
 * start out unset. The two setters check their arguments before they write, so a refused call
 * leaves the earlier value in place, and the getters turn an out-of-range player into null or -1.
 */
#include "app/pending/input_pending.h"

#include <cstdio>

namespace {
AppControllerPolicy g_policy[2];
bool g_policy_set[2];
int32_t g_mode_override[2] = {-1, -1};
}  // namespace

int app_mod_set_controller_policy(uint32_t player, ControllerPolicyFn callback, uint32_t initial_mode,
                                  bool dualshock) {
  if (!callback || player > 1 || (initial_mode != 1 && initial_mode != 2)) {
    std::fprintf(stderr, "tarnwheel: mod rejected controller-presentation policy (player %u, initial mode %u)\n",
                 player, initial_mode);
    return 0;
  }
  g_policy[player] = {callback, static_cast<int32_t>(initial_mode), dualshock};
  g_policy_set[player] = true;
  return 1;
}

int app_mod_set_controller_mode(uint32_t player, uint32_t mode) {
  if (player > 1 || (mode != 1 && mode != 2)) {
    std::fprintf(stderr, "tarnwheel: mod rejected controller-mode override (player %u, mode %u)\n", player, mode);
    return 0;
  }
  g_mode_override[player] = static_cast<int32_t>(mode);
  return 1;
}

const AppControllerPolicy* app_controller_policy(int player) {
  // The pointer leads into the static array, so storing another policy for the same player also
  // changes what an earlier caller sees through it.
  return player >= 0 && player <= 1 && g_policy_set[player] ? &g_policy[player] : nullptr;
}

int32_t app_controller_mode_override(int player) {
  return player >= 0 && player <= 1 ? g_mode_override[player] : -1;
}

uint32_t host_frame_withheld_buttons() { return 0; }
