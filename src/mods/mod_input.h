// The pad read pipeline and the two mod input hooks it consults per player:
// a controller source (replaces the physical pad with a state from mod
// code) and a pad transform (rewrites the finished pad frame and may pick
// the pad type). Whatever a hook returns is validated; an invalid result
// becomes a neutral pad and is reported at a limited rate. Nothing in the
// program registers a hook yet, so the pipeline delivers the sampled pad.
//
// The records below are shared with separately compiled mod code: their
// layouts are fixed (little-endian, offsets as declared).
#pragma once
#include <cstdint>

// One emulated port's input for a frame.
struct PadReport {
  uint16_t buttons;   // active low, PS1 bit layout
  uint8_t analog[4];  // types 0..2: LX, LY, RX, RY (128 centre); type 3: see below
  uint8_t type;       // 0 digital, 1 analog, 2 JogCon, 3 negCon
  uint8_t valid;      // 1 when the report holds a sample
};
static_assert(sizeof(PadReport) == 8);
// For negCon reports the analog bytes are, by their offset in the 8-byte
// report: byte 2 the twist, byte 3 button L, byte 4 button I, byte 5 button II.

struct ModControllerState {
  uint32_t struct_size;  // 28
  uint32_t buttons;      // active low, at most 0xFFFF
  uint32_t lx, ly, rx, ry;
  uint32_t analog;  // 0 digital, 1 analog
};
static_assert(sizeof(ModControllerState) == 28);

struct ModPadSample {
  uint32_t struct_size;  // 44
  uint32_t player;
  uint32_t buttons;
  uint32_t axes[4];
  uint32_t type;
  uint32_t trigger_flags;  // bit 0 gamepad attached, 1 left trigger axis, 2 right
  uint32_t l2, r2;         // 0..255
};
static_assert(sizeof(ModPadSample) == 44);

struct ModPadFrame {
  uint32_t struct_size;  // 40
  uint32_t buttons;
  uint32_t type;
  uint32_t axes[4];
  uint32_t extra[3];  // additional negCon axis bytes
};
static_assert(sizeof(ModPadFrame) == 40);

using ModControllerSourceFn = int (*)(ModControllerState* state);
using ModPadTransformFn = int (*)(const ModPadSample* sample, ModPadFrame* frame);

struct ModPadTransform {
  uint32_t struct_size;    // 24
  uint32_t allowed_types;  // bit t allows type t; 1..15
  uint32_t initial_type;   // at most 3 and allowed
  uint32_t reserved;
  ModPadTransformFn callback;
};
static_assert(sizeof(ModPadTransform) == 24);

// What the host offers the pipeline; every callback takes user first.
struct InputProviderOps {
  void* user;
  int (*guard)(void* user);
  int (*sample)(void* user, int port, PadReport* report, int withheld);
  int (*mod_source)(void* user, int port, ModControllerState* state, int* released);
  void (*idle_report)(void* user, int port, PadReport* report);
  void (*compose_report)(void* user, int port, const ModControllerState* state, int withheld, PadReport* report);
  void (*release_mouse)(void* user);
  void (*mouse_event)(void* user, int valid, int type, uint16_t buttons, uint8_t* right_x, uint8_t* right_y);
  void (*trigger_axes)(void* user, int port, uint32_t* flags, int32_t* left, int32_t* right);
  int (*pad_transform)(void* user, int port, const ModPadSample* sample, const ModPadFrame* in, ModPadFrame* out);
  int (*raw_sample)(void* user, int port, uint16_t* buttons, uint32_t* analog);
};

int mod_input_set_controller_source(int player, ModControllerSourceFn fn);
void mod_input_reset_controller_sources();
// No source and no transform on either player, and no release frame owed
// for an earlier one (start-up state).
void mod_input_init();
void mod_input_begin_frame();
bool mod_input_has_controller_source(int player);
// A state for the player this frame: 1 with state filled (and *released
// set when it is the one neutral state after a source went away), else 0.
int mod_input_poll_controller_source(int player, ModControllerState* state, int* released);

int mod_input_set_pad_transform(int player, const ModPadTransform* reg);
void mod_input_reset_pad_transforms();
// The registered transform's initial type, -1 when none.
int mod_input_pad_transform_type(int player);
// 1 with out written (transformed, untransformed or neutral), 0 when no
// transform applies.
int mod_input_apply_pad_transform(int player, const ModPadSample* sample, const ModPadFrame* in, ModPadFrame* out);

// Builds the player's report through ops; 1 when a report was produced.
int mod_input_source_read(const InputProviderOps* ops, int player, PadReport* report);

// True when the record exists and all ten host conditions are 0.
bool mod_input_host_idle(const uint32_t* conditions10);
