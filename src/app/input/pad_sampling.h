// Pad sampling: once per host frame each PS1 port gets one PadReport built
// by the mod input pipeline from the callbacks offered here (gamepad and
// keyboard sample, idle and composed reports, trigger axes, mouse policy),
// and the report goes to the serial port's pads. Also the analog/digital
// decision with a mod's presentation policy, the developer input mode
// (PSX_DEV_INPUT: every keyboard and gamepad drives port 1), the release
// guard after host menus, the PSX_HOLD_PADS override, and the sanitising
// of reports that come from outside.
#pragma once
#include <cstdint>

#include "mods/mod_input.h"

struct InputPlayerSlot;

// Handed to a mod's controller-presentation policy.
struct ControllerPolicyRequest {
  uint32_t struct_size;  // 48
  uint32_t player_number;
  uint32_t player_index;
  uint32_t mode;  // 1 analog, 2 digital
  uint32_t mode_again;
  uint32_t stick_active;
  uint32_t dpad_active;
  uint32_t buttons;
  uint32_t analog[4];
};
static_assert(sizeof(ControllerPolicyRequest) == 48);

// Players the launch configured (1 or 2): port 2 is sampled only with 2.
extern int32_t input_player_count;

void input_poll_pads();
bool input_sample_port(int port, PadReport* report, bool withheld, bool raw);
// has_device: the slot has a source; keyboard_counts: keyboard binds count;
// dev_input: developer input drives this port.
int32_t input_query_controller_policy(int player_index, int player_number, int32_t mode, bool has_device,
                                      bool keyboard_counts, bool dev_input, const InputPlayerSlot& slot,
                                      uint16_t buttons, const uint8_t analog[4]);
void input_apply_controller_policy(uint16_t buttons);
void input_pad_report_apply(int port, const PadReport* report);
void input_pad_report_sanitize(PadReport* report);
void input_trigger_axes(int port, uint32_t* flags, int32_t* left, int32_t* right);

bool input_release_guard_active();
// Withholds input from now on for 90 ms, and up to 700 ms while keys or
// buttons from the menu are still held.
void input_release_guard_arm();
// The guard's two deadlines on SDL's millisecond tick (0 = not armed).
void input_release_guard_set(uint32_t min_deadline, uint32_t max_deadline);

bool input_dev_input_enabled();
void input_dev_input_sticks(uint8_t analog[4]);
void input_apply_hold_pads();
bool input_port_analog(int port, uint8_t out[4]);
// The provider table that input_poll_pads hands the pipeline.
InputProviderOps input_provider_ops();
// Forgets the cached environment switches and the controllers opened for
// developer input (tests; the switches are read again on next use).
void input_pad_sampling_reset();
