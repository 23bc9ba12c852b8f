// Stand-ins for state that other parts of the application own and the input
// code reads: the mod-selected controller settings of the runtime settings
// and the host frame's withheld-button mask. The real ones replace these.
#pragma once
#include <cstdint>

struct ControllerPolicyRequest;
// A mod's controller-presentation policy: answers 1 (analog) or 2 (digital).
using ControllerPolicyFn = uint32_t (*)(const ControllerPolicyRequest* request);

struct AppControllerPolicy {
  ControllerPolicyFn callback;
  int32_t initial_mode;  // 1 or 2
  bool dualshock;        // the port answers the DualShock commands
};

// Stores a policy for player 0..1; 1 on success, 0 refused (with a message).
int app_mod_set_controller_policy(uint32_t player, ControllerPolicyFn callback, uint32_t initial_mode,
                                  bool dualshock);
// Stores a controller-mode override (1 analog, 2 digital) for player 0..1.
int app_mod_set_controller_mode(uint32_t player, uint32_t mode);
// The registered policy of player 0..1, or null.
const AppControllerPolicy* app_controller_policy(int player);
// The controller-mode override of player 0..1: 1, 2, or -1 for none.
int32_t app_controller_mode_override(int player);
// Gamepad buttons (bit n = SDL button n) that belong to a held hotkey and
// are kept from player 1's pad.
uint32_t host_frame_withheld_buttons();
