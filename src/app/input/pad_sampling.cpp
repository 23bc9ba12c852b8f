/*
 * Turns keyboard, gamepad and developer input into one PadReport per PS1 port and writes it to the
 * emulated pads. input_poll_pads gives the mod pipeline a table of callbacks; input_sample_port is
 * the sampler behind one of them, and input_pad_report_apply passes the pipeline's result on.
 * Button words are active low throughout, so 0xFFFF means nothing pressed and sources are merged
 * with AND; stick bytes rest at 128. The release guard, the cached environment switches and the
 * extra open controllers are file-level state that input_pad_sampling_reset returns to its initial
 * values.
 */
#include "app/input/pad_sampling.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/input/input_bindings.h"
#include "app/input/keybinds.h"
#include "app/input/mouse_policy.h"
#include "app/frame/host_frame.h"
#include "app/frame/runtime_settings.h"
#include "bus/pad.h"
#include "config/config_values.h"
#include "platform/sdl/sdl_host.h"
#include "platform/sdl/sdl_pad.h"
#include "state/pad_session_services.h"
#include "state/session_services.h"
#include "state/state_services.h"

int32_t input_player_count = 1;

namespace {

uint32_t g_guard_min = 0, g_guard_max = 0;
// -1 means PSX_DEV_INPUT has not been read yet; input_dev_input_enabled then caches 0 or 1.
int g_dev_input = -1;
// -1 means PSX_HOLD_PADS has not been read yet; afterwards this is the number of words parsed, 0
// to 2.
int g_hold_count = -1;
uint16_t g_hold_words[2] = {0xFFFF, 0xFFFF};

// Controllers opened for developer input and the release guard (besides
// the slots' own).
struct DevPad {
  int32_t instance;
  SdlPad* pad;
};
// Handles in this list are opened and closed here. A pad that a player slot already holds is only
// borrowed by connected_pads and must not be added, or it would be closed while the slot still
// uses it.
std::vector<DevPad> g_dev_pads;

const uint8_t* keys() { return sdl_keyboard_state(nullptr); }

// Every connected game controller, opened when needed.
std::vector<SdlPad*> connected_pads() {
  std::vector<SdlPad*> out;
  // Unplugged pads are closed and dropped first. erase returns the next element, so the iterator
  // advances only when nothing was removed.
  for (auto it = g_dev_pads.begin(); it != g_dev_pads.end();) {
    if (!sdl_pad_connected(it->pad)) {
      sdl_pad_close(it->pad);
      it = g_dev_pads.erase(it);
    } else {
      ++it;
    }
  }
  const int count = sdl_joystick_count();
  for (int d = 0; d < count; ++d) {
    if (!sdl_joystick_is_gamepad(d)) continue;
    const int32_t id = sdl_joystick_instance(d);
    SdlPad* pad = nullptr;
    // A slot's handle wins over one of our own for the same instance, and only a device with
    // neither is opened, so repeated calls do not open a pad again.
    for (const InputPlayerSlot& s : input_player_slots)
      if (s.gamepad && s.instance == id) pad = s.gamepad;
    for (const DevPad& p : g_dev_pads)
      if (!pad && p.instance == id) pad = p.pad;
    if (!pad && (pad = sdl_pad_open(d))) g_dev_pads.push_back({id, pad});
    if (pad) out.push_back(pad);
  }
  return out;
}

const InputBindingTable& table_for_pad(SdlPad* pad) {
  char g[40];
  sdl_pad_guid_text(pad, g);
  return input_bindings_for_guid(g);
}

// Length of the left stick in raw axis units, to be compared with a deadzone. The doubles matter:
// two axes at -32768 give squares that sum to 2^31, more than a 32-bit int holds.
double left_magnitude(SdlPad* pad) {
  const double x = sdl_pad_axis(pad, 0), y = sdl_pad_axis(pad, 1);
  return std::sqrt(x * x + y * y);
}

// The player number counts from 1, unlike the ports. A negative answer from the binds becomes a
// word with nothing pressed.
uint16_t keyboard_word(int player) {
  const int32_t w = keybinds_pad_buttons(keys(), player);
  return w < 0 ? 0xFFFF : static_cast<uint16_t>(w);
}

// Kind 2 reads the gamepad through the slot's bindings, kind 1 the keyboard binds, and any other
// kind gives a released word. The mask reaches only the gamepad path.
uint16_t device_word(const InputPlayerSlot& slot, int port, bool analog_mode, uint32_t mask) {
  if (slot.kind == 2) return input_eval_gamepad_bindings(slot.bindings(), slot.gamepad, analog_mode, slot.deadzone, mask);
  if (slot.kind == 1) return keyboard_word(port + 1);
  return 0xFFFF;
}

void centre(uint8_t a[4]) { std::memset(a, 128, 4); }

// Provider callbacks.
int op_guard(void*) { return input_release_guard_active() ? 1 : 0; }
int op_sample(void*, int port, PadReport* r, int withheld) { return input_sample_port(port, r, withheld != 0, false); }
int op_mod_source(void*, int port, ModControllerState* s, int* released) {
  return mod_input_poll_controller_source(port, s, released);
}

// Fills a report with nothing pressed. Its type comes from the policy's initial mode, or from the
// slot without a policy; the policy callback is not asked. The call also sets the port's connected
// and DualShock flags.
void op_idle_report(void*, int port, PadReport* r) {
  if (port < 0 || port > 1 || !r) return;
  const InputPlayerSlot& slot = input_player_slots[port];
  const AppControllerPolicy* policy = app_controller_policy(port);
  const int32_t mode = policy ? policy->initial_mode : slot.mode;
  psx_pad_set_connected(port, slot.kind != 0 || (port == 0 && input_dev_input_enabled()));
  psx_pad_set_dualshock(port, policy ? policy->dualshock : (slot.mode != 2 || slot.wheel));
  r->buttons = 0xFFFF;
  centre(r->analog);
  r->type = mode == 1 ? 1 : 0;
  r->valid = 1;
}

// The caller must have filled r->buttons already: it is passed to the policy and kept unless input
// is withheld. The stick bytes come from the mod's state.
void op_compose_report(void*, int port, const ModControllerState* s, int withheld, PadReport* r) {
  if (port < 0 || port > 1 || !s || !r) return;
  const InputPlayerSlot& slot = input_player_slots[port];
  r->analog[0] = static_cast<uint8_t>(s->lx);
  r->analog[1] = static_cast<uint8_t>(s->ly);
  r->analog[2] = static_cast<uint8_t>(s->rx);
  r->analog[3] = static_cast<uint8_t>(s->ry);
  r->valid = 1;
  int32_t mode = slot.mode;
  if (app_controller_mode_override(port) > 0) mode = app_controller_mode_override(port);
  const int32_t mode2 = s->analog ? mode : 2;
  const bool dev = port == 0 && input_dev_input_enabled();
  const int32_t policy =
      input_query_controller_policy(port, port + 1, mode2, slot.kind != 0, true, dev, slot, r->buttons, r->analog);
  // A policy can turn an analog state into a digital report but not the reverse: type 1 needs both
  // s->analog and the answer 1.
  if (!s->analog || policy != 1) {
    r->type = 0;
    centre(r->analog);
  } else {
    r->type = 1;
  }
  // Blanking comes after the policy call, so the policy judges the real input and the report keeps
  // the type it chose.
  if (withheld) {
    r->buttons = 0xFFFF;
    centre(r->analog);
  }
  const AppControllerPolicy* reg = app_controller_policy(port);
  psx_pad_set_connected(port, 1);
  psx_pad_set_dualshock(port, reg ? reg->dualshock : mode2 != 2);
}

void op_release_mouse(void*) { input_mouse_release(); }
void op_mouse_event(void*, int valid, int type, uint16_t buttons, uint8_t* rx, uint8_t* ry) {
  input_mouse_provider_event(valid, type, buttons, rx, ry);
}
void op_trigger_axes(void*, int port, uint32_t* flags, int32_t* l, int32_t* r) { input_trigger_axes(port, flags, l, r); }
int op_pad_transform(void*, int port, const ModPadSample* sample, const ModPadFrame* in, ModPadFrame* out) {
  return mod_input_apply_pad_transform(port, sample, in, out);
}
// Raw sampling keeps the stick bytes even when the port is in digital mode. Both outputs are
// optional, and they stay untouched when the port has no source.
int op_raw_sample(void*, int port, uint16_t* buttons, uint32_t* analog) {
  if (port < 0 || port > 1) return 0;
  PadReport t{};
  if (!input_sample_port(port, &t, false, true)) return 0;
  if (buttons) *buttons = t.buttons;
  if (analog)
    for (int i = 0; i < 4; ++i) analog[i] = t.analog[i];
  return 1;
}

}  // namespace

// The initialiser is positional, so its order must follow the fields of InputProviderOps. The user
// pointer is null because no callback above reads it.
InputProviderOps input_provider_ops() {
  return InputProviderOps{nullptr,       op_guard,         op_sample,      op_mod_source,    op_idle_report,
                          op_compose_report, op_release_mouse, op_mouse_event, op_trigger_axes, op_pad_transform,
                          op_raw_sample};
}

void input_pad_sampling_reset() {
  g_dev_input = -1;
  g_hold_count = -1;
  g_hold_words[0] = g_hold_words[1] = 0xFFFF;
  g_guard_min = g_guard_max = 0;
  // Only the handles opened by connected_pads are closed; the slots' own gamepads stay open.
  for (const DevPad& p : g_dev_pads) sdl_pad_close(p.pad);
  g_dev_pads.clear();
}

bool input_dev_input_enabled() {
  if (g_dev_input < 0) {
    const char* v = std::getenv("PSX_DEV_INPUT");
    const std::string s = config_ascii_lower(v ? input_str_trim(v) : std::string());
    g_dev_input = (s == "1" || s == "on" || s == "yes" || s == "true") ? 1 : 0;
  }
  return g_dev_input == 1;
}

void input_dev_input_sticks(uint8_t analog[4]) {
  for (SdlPad* pad : connected_pads()) {
    for (int stick = 0; stick < 2; ++stick) {
      uint8_t x = 128, y = 128;
      input_stick_to_axis(sdl_pad_axis(pad, 2 * stick), sdl_pad_axis(pad, 2 * stick + 1), input_deadzone,
                          input_anti_deadzone, &x, &y);
      // Only a stick off centre writes its pair, so an idle pad does not wipe a value from the
      // keyboard or another pad. With two pads deflected, the later one in the list wins.
      if (x != 128 || y != 128) {
        analog[2 * stick] = x;
        analog[2 * stick + 1] = y;
      }
    }
  }
}

// Asks the port's registered policy whether to present analog (1) or digital (2). The given mode
// comes back unchanged when there is no policy or its answer is neither 1 nor 2.
int32_t input_query_controller_policy(int player_index, int player_number, int32_t mode, bool has_device,
                                      bool keyboard_counts, bool dev_input, const InputPlayerSlot& slot,
                                      uint16_t buttons, const uint8_t analog[4]) {
  (void)has_device;
  const AppControllerPolicy* policy = app_controller_policy(player_index);
  if (!policy) return mode;
  ControllerPolicyRequest q{};
  q.struct_size = 48;
  q.player_number = static_cast<uint32_t>(player_number);
  q.player_index = static_cast<uint32_t>(player_index);
  q.mode = q.mode_again = mode == 2 ? 2 : 1;
  bool stick = false;
  if (slot.kind == 2 && slot.gamepad) {
    stick = left_magnitude(slot.gamepad) > slot.threshold();
  } else if (dev_input) {
    for (SdlPad* pad : connected_pads()) stick = stick || left_magnitude(pad) > input_deadzone;
  }
  bool dpad = false;
  if (slot.kind == 2 && slot.gamepad) {
    // 0x00F0 covers the four direction bits. The word is active low: 0xFFEF leaves 0xE0 here,
    // which differs from 0xF0, so a direction is held.
    dpad = (input_eval_gamepad_bindings(slot.bindings(), slot.gamepad, true, slot.deadzone, 0) & 0x00F0) != 0x00F0;
  }
  if (!dpad && dev_input)
    for (SdlPad* pad : connected_pads())
      dpad = dpad || (input_eval_gamepad_bindings(table_for_pad(pad), pad, true, input_deadzone, 0) & 0x00F0) != 0x00F0;
  if (!dpad && keyboard_counts) dpad = keybinds_dpad_active(keys(), player_number);
  q.stick_active = stick;
  q.dpad_active = dpad;
  q.buttons = buttons;
  for (int i = 0; i < 4; ++i) q.analog[i] = analog ? analog[i] : 128;
  const uint32_t answer = policy->callback(&q);
  if (answer == 1 || answer == 2) return static_cast<int32_t>(answer);
  std::fprintf(stderr, "tarnwheel: mod controller policy returned invalid mode %u (player %u)\n", answer,
               static_cast<unsigned>(player_number));
  return mode;
}

// Returns false with a neutral, invalid report when the port has no source, and without touching r
// when the port number is out of range.
bool input_sample_port(int port, PadReport* r, bool withheld, bool raw) {
  if (port < 0 || port > 1 || !r) return false;
  *r = PadReport{0xFFFF, {128, 128, 128, 128}, 0, 0};
  const InputPlayerSlot& slot = input_player_slots[port];
  const bool dev = port == 0 && input_dev_input_enabled();
  if (slot.kind == 0 && !dev) return false;
  const bool policy = app_controller_policy(port) != nullptr;
  // The sticks are read before the mode is known because the policy is shown them; they are
  // centred again below if the answer is digital.
  if (slot.mode == 1 || slot.wheel || raw || policy) slot.read_analog(port + 1, r->analog);
  const uint32_t mask = port == 0 ? host_frame_withheld_buttons() : 0;
  // The policy sees the buttons evaluated as in analog mode. The word is built again further down
  // for the mode it chose.
  const uint16_t question = device_word(slot, port, true, mask);
  const int32_t mode =
      input_query_controller_policy(port, port + 1, slot.mode, slot.kind != 0, true, dev, slot, question, r->analog);
  const uint8_t type = slot.wheel ? 2 : mode == 1 ? 1 : 0;
  // Withheld input still gives a valid report of the decided type, so the port shows an idle pad
  // instead of a missing one.
  if (withheld) {
    r->buttons = 0xFFFF;
    centre(r->analog);
    r->type = type;
    r->valid = 1;
    return true;
  }
  const bool analog_mode = raw || slot.wheel || mode == 1;
  // The keyboard counts beside any device, and AND keeps presses from both: 0xFFF7 & 0xFFBF gives
  // 0xFFB7. For a keyboard slot the word simply meets itself.
  uint16_t w = device_word(slot, port, analog_mode, mask) & keyboard_word(port + 1);
  if (dev)
    for (SdlPad* pad : connected_pads()) w &= input_eval_gamepad_bindings(table_for_pad(pad), pad, analog_mode, input_deadzone, 0);
  r->buttons = w;
  if (raw || mode == 1) {
    keybinds_pad_analog(keys(), port + 1, r->analog);
    if (dev) input_dev_input_sticks(r->analog);
  }
  // A wheel keeps its axis bytes whatever the mode, and raw callers want them too; other digital
  // reports must not leak stick positions.
  if (mode != 1 && !raw && !slot.wheel) centre(r->analog);
  r->type = type;
  r->valid = 1;
  return true;
}

void input_trigger_axes(int port, uint32_t* flags, int32_t* left, int32_t* right) {
  uint32_t f = 0;
  int32_t v[2] = {0, 0};
  if (port >= 0 && port <= 1) {
    const InputPlayerSlot& slot = input_player_slots[port];
    if (slot.kind == 2 && slot.gamepad) {
      f = 1;
      for (int i = 0; i < 2; ++i) {
        if (!sdl_pad_has_axis(slot.gamepad, 4 + i)) continue;
        // Bit 0 says a gamepad is there; bits 1 and 2 say that axis 4 and axis 5 exist on it.
        f |= 2u << i;
        const int32_t a = sdl_pad_axis(slot.gamepad, 4 + i);
        // Scales 0..32767 to 0..255 with rounding: 16384 gives (4177920 + 16383) / 32767 = 128.
        // Negative readings become 0.
        v[i] = a <= 0 ? 0 : a >= 32767 ? 255 : (a * 255 + 16383) / 32767;
      }
    }
  }
  if (flags) *flags = f;
  if (left) *left = v[0];
  if (right) *right = v[1];
}

void input_pad_report_apply(int port, const PadReport* r) {
  if (port < 0 || port > 1 || !r) return;
  psx_pad_set_buttons(port, r->buttons);
  // Type 3 uses only byte 0 as a stick axis and sends bytes 2, 3 and 1, in that order, as the
  // neGcon values.
  if (r->type == 3) {
    const uint8_t sticks[4] = {r->analog[0], 128, 128, 128};
    const uint8_t negcon[3] = {r->analog[2], r->analog[3], r->analog[1]};
    psx_pad_set_sticks(port, sticks);
    psx_pad_set_negcon(port, negcon);
  } else {
    // Zeros clear the neGcon values that an earlier type 3 report may have left.
    const uint8_t none[3] = {0, 0, 0};
    psx_pad_set_sticks(port, r->analog);
    psx_pad_set_negcon(port, none);
  }
  psx_pad_request_type(port, r->type <= 3 ? r->type : 0);
}

void input_pad_report_sanitize(PadReport* r) {
  if (!r) return;
  r->valid = 1;
  if (r->type > 3) r->type = 0;
  if (r->type == 0) {
    centre(r->analog);
    return;
  }
  // For type 3 only byte 0 is snapped to the centre, since input_pad_report_apply treats the other
  // three as neGcon values.
  const int last = r->type == 3 ? 0 : 3;
  // The snap reaches 23 steps to either side: 105 and 151 become 128, while 104 and 152 stay.
  for (int i = 0; i <= last; ++i)
    if (r->analog[i] >= 105 && r->analog[i] <= 151) r->analog[i] = 128;
}

// Drives port 0 from a ready-made button word without sampling a device, which is how
// input_poll_pads plays the self-check's input.
void input_apply_controller_policy(uint16_t w) {
  psx_pad_set_buttons(0, w);
  const InputPlayerSlot& slot = input_player_slots[0];
  int32_t mode = slot.mode;
  if (slot.kind == 0 && input_dev_input_enabled()) mode = 1;
  if (const AppControllerPolicy* policy = app_controller_policy(0)) {
    ControllerPolicyRequest q{48, 1, 0, static_cast<uint32_t>(mode), static_cast<uint32_t>(mode), 0,
                              (w & 0x00F0) != 0x00F0, w, {128, 128, 128, 128}};
    const uint32_t answer = policy->callback(&q);
    if (answer == 1 || answer == 2)
      mode = static_cast<int32_t>(answer);
    else
      std::fprintf(stderr, "tarnwheel: mod controller policy returned invalid mode %u (player %u)\n", answer, 1u);
  }
  uint8_t x = 128, y = 128;
  if (mode == 1) {
    // In analog mode the direction bits also move the left stick: 0xFFDF gives x 255 and y 128.
    // With opposite directions held, right wins over left and down over up.
    x = !(w & 0x0020) ? 255 : !(w & 0x0080) ? 0 : 128;
    y = !(w & 0x0040) ? 255 : !(w & 0x0010) ? 0 : 128;
  }
  const uint8_t sticks[4] = {x, y, 128, 128};
  psx_pad_set_sticks(0, sticks);
  const uint8_t type = slot.wheel ? 2 : mode == 1 ? 1 : 0;
  psx_pad_request_type(0, type);
  rb_selfcheck_note_pad(0, w, x, y, 128, 128, type);
}

void input_release_guard_set(uint32_t min_deadline, uint32_t max_deadline) {
  g_guard_min = min_deadline;
  g_guard_max = max_deadline;
}

void input_release_guard_arm() {
  const uint32_t now = static_cast<uint32_t>(sdl_host_ticks_ms());
  // 0 means "not armed": a deadline that lands on 0 moves to 1.
  g_guard_min = now + 90 ? now + 90 : 1;
  g_guard_max = now + 700 ? now + 700 : 1;
}

bool input_release_guard_active() {
  if (!g_guard_min && !g_guard_max) return false;
  const uint32_t now = static_cast<uint32_t>(sdl_host_ticks_ms());
  // The signed difference survives the wrap of the 32-bit tick: a deadline of 0xFFFFFFF0 seen at
  // tick 5 gives 21, so it has passed.
  if (static_cast<int32_t>(now - g_guard_max) >= 0) {
    g_guard_min = g_guard_max = 0;
    return false;
  }
  // Before the first deadline the guard is on whatever the player does; after it, only while
  // something is still held.
  if (static_cast<int32_t>(now - g_guard_min) < 0) return true;
  const uint8_t* k = keys();
  bool held = k && (k[40] || k[88] || k[44] || k[15]);
  held = held || keyboard_word(1) != 0xFFFF;
  if (!held)
    for (SdlPad* pad : connected_pads())
      for (int b = 0; b < 26 && !held; ++b) held = sdl_pad_button(pad, b);
  if (held) return true;
  // The first check that finds nothing held disarms the guard, so the next press gets through even
  // before the second deadline.
  g_guard_min = g_guard_max = 0;
  return false;
}

// Writes the words straight to the pads, so it has to run after input_poll_pads in a frame, or the
// poll would overwrite them.
void input_apply_hold_pads() {
  if (g_hold_count < 0) {
    g_hold_words[0] = g_hold_words[1] = 0xFFFF;
    unsigned a = 0xFFFF, b = 0xFFFF;
    const char* v = std::getenv("PSX_HOLD_PADS");
    // Hex words split by a comma: "FFF7" parses as one and affects port 0 only, "FFF7,FFFF" as two
    // and also connects port 1. A negative result from sscanf counts as 0.
    const int n = v ? std::sscanf(v, "%x,%x", &a, &b) : 0;
    g_hold_count = n > 0 ? n : 0;
    if (g_hold_count >= 1) g_hold_words[0] = static_cast<uint16_t>(a);
    if (g_hold_count >= 2) g_hold_words[1] = static_cast<uint16_t>(b);
    if (g_hold_count > 0) std::printf("tarnwheel: PSX_HOLD_PADS %d port(s)\n", g_hold_count);
  }
  if (g_hold_count >= 1) psx_pad_set_buttons(0, g_hold_words[0]);
  if (g_hold_count >= 2) {
    psx_pad_set_connected(1, 1);
    psx_pad_set_buttons(1, g_hold_words[1]);
  }
}

// Reads the sticks without asking the mode or the policy. During netplay or resimulation it
// refuses and leaves out untouched.
bool input_port_analog(int port, uint8_t out[4]) {
  if (port < 0 || port > 1 || !out || netplay_active() || netplay_resimulating()) return false;
  centre(out);
  const InputPlayerSlot& slot = input_player_slots[port];
  slot.read_analog(port + 1, out);
  keybinds_pad_analog(keys(), port + 1, out);
  if (port == 0 && input_dev_input_enabled()) input_dev_input_sticks(out);
  return true;
}

void input_poll_pads() {
  uint16_t mash = 0xFFFF;
  // Self-check input replaces the pipeline for this poll: mouse capture ends and only port 0 is
  // written.
  if (rb_selfcheck_mash_input(&mash)) {
    input_mouse_release();
    input_apply_controller_policy(mash);
    return;
  }
  const InputProviderOps ops = input_provider_ops();
  const bool consumer = netplay_start_consumer_enabled() != 0;
  const uint32_t sample = consumer ? netplay_start_consumer_next_sim() : 0;
  const int ports = input_player_count == 2 ? 2 : 1;
  for (int port = 0; port < ports; ++port) {
    PadReport r{};
    // When the pipeline has no report for a port, nothing is applied or logged for it.
    if (!mod_input_source_read(&ops, port, &r)) continue;
    input_pad_report_apply(port, &r);
    rb_selfcheck_note_pad(port, r.buttons, r.analog[0], r.analog[1], r.analog[2], r.analog[3], r.type);
    if (consumer) netplay_start_consumer_note(port, sample, r.buttons);
    if (port == 0 && netplay_start_bisect_enabled()) {
      const InputPlayerSlot& slot = input_player_slots[0];
      bool device_start = false;
      if (slot.kind == 1) device_start = !(keyboard_word(1) & 0x0008);
      else if (slot.kind == 2) device_start = sdl_pad_button(slot.gamepad, 6);
      const bool report_start = !(r.buttons & 0x0008);
      // Read back after the report was applied, so the log can show at which stage a Start press
      // went missing: device, report or port.
      const bool port_start = !(psx_pad_get_buttons(0) & 0x0008);
      netplay_start_bisect_log("offline", sample, device_start, report_start, report_start, port_start, 1, 0, 0);
    }
  }
}
