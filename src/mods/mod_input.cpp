/*
 * Turns host input into one pad report per player, with a mod able to replace the input state
 * first and rewrite the finished frame later. The report builder reaches source and transform only
 * through the ops callbacks, while the poll and apply functions work on two per-player slots. A
 * polled source state is replayed until the next begin-frame call, so that call has to come once
 * per frame. The slots are plain globals without locking, so calls must not overlap across
 * threads.
 */
#include "mods/mod_input.h"

#include <cstdio>
#include <cstring>

namespace {

// While polled is set, cached and cached_released are the frame's answer and the mod is not called
// again. release_pending owes one neutral state after a source goes away, and invalid counts bad
// states to limit logging.
struct SourceSlot {
  ModControllerSourceFn fn = nullptr;
  bool release_pending = false;
  bool polled = false;
  ModControllerState cached{};
  int cached_released = 0;
  uint32_t invalid = 0;
};

struct TransformSlot {
  bool registered = false;
  ModPadTransform reg{};
  bool release_pending = false;
  uint32_t invalid = 0;
};

SourceSlot g_source[2];
TransformSlot g_transform[2];

bool good_player(int player) { return player == 0 || player == 1; }

ModControllerState neutral_state() { return ModControllerState{28, 0xFFFF, 128, 128, 128, 128, 1}; }

ModPadFrame neutral_frame(uint32_t type) {
  ModPadFrame f{};
  f.struct_size = 40;
  f.buttons = 0xFFFF;
  f.type = type;
  for (auto& a : f.axes) a = 128;
  return f;
}

bool state_valid(const ModControllerState& s) {
  return s.struct_size == 28 && s.buttons <= 0xFFFF && s.lx <= 255 && s.ly <= 255 && s.rx <= 255 && s.ry <= 255 &&
         s.analog <= 1;
}

// The type range is tested before the shift uses it. With allowed 5 (bits 0 and 2), types 0 and 2
// pass while 1 and 3 fail.
bool frame_valid(const ModPadFrame& f, uint32_t allowed) {
  if (f.struct_size != 40 || f.buttons > 0xFFFF || f.type > 3 || !(allowed & (1u << f.type))) return false;
  for (uint32_t a : f.axes)
    if (a > 255) return false;
  for (uint32_t e : f.extra)
    if (e > 255) return false;
  return true;
}

}  // namespace

int mod_input_set_controller_source(int player, ModControllerSourceFn fn) {
  if (!good_player(player)) return 0;
  SourceSlot& s = g_source[player];
  // A new source cancels an owed release because it takes over directly. Clearing a slot that has
  // no source leaves an owed release standing.
  if (fn) {
    s.release_pending = false;
  } else if (s.fn) {
    s.release_pending = true;
  }
  s.fn = fn;
  // Dropping the cached answer lets the change take effect even if this frame was polled already.
  s.polled = false;
  s.invalid = 0;
  return 1;
}

void mod_input_reset_controller_sources() {
  for (SourceSlot& s : g_source) {
    // Must run before fn is cleared, as fn is what shows that a release is owed.
    if (s.fn) s.release_pending = true;
    s.fn = nullptr;
    s.polled = false;
    s.invalid = 0;
  }
}

void mod_input_init() {
  for (SourceSlot& s : g_source) s = SourceSlot{};
  for (TransformSlot& t : g_transform) t = TransformSlot{};
}

void mod_input_begin_frame() {
  for (SourceSlot& s : g_source) s.polled = false;
}

bool mod_input_has_controller_source(int player) { return good_player(player) && g_source[player].fn != nullptr; }

int mod_input_poll_controller_source(int player, ModControllerState* state, int* released) {
  if (released) *released = 0;
  if (!good_player(player) || !state) return 0;
  SourceSlot& s = g_source[player];
  // The polled test matters after a release: fn and release_pending are both clear by then, yet
  // repeat polls in the same frame must still get the neutral state.
  if (!s.fn && !s.release_pending && !s.polled) return 0;
  if (s.polled) {
    *state = s.cached;
    if (released) *released = s.cached_released;
    return 1;
  }
  *state = neutral_state();
  int rel = 0;
  if (s.release_pending) {
    s.release_pending = false;
    rel = 1;
  } else if (s.fn(state) != 0) {
    if (!state_valid(*state)) {
      // Copied because the state is overwritten with neutral before the message prints the
      // rejected values.
      const ModControllerState bad = *state;
      const uint32_t before = s.invalid++;
      *state = neutral_state();
      // Logs the 1st, 601st, 1201st and so on, since before is the count prior to this failure.
      if (before % 600 == 0)
        std::fprintf(stderr,
                     "tarnwheel: mod controller source (player %u) returned an invalid state (struct_size %u, "
                     "expected %u; buttons 0x%x lx %u ly %u rx %u ry %u analog %u); delivering neutral (%u so far)\n",
                     static_cast<unsigned>(player), bad.struct_size, 28u, bad.buttons, bad.lx, bad.ly, bad.rx, bad.ry,
                     bad.analog, s.invalid);
    } else if (state->analog == 0) {
      // A digital state gets centred sticks whatever the mod wrote there.
      state->lx = state->ly = state->rx = state->ry = 128;
    }
  } else {
    *state = neutral_state();
  }
  // Neutral results are cached too, including the one for a source that returned 0. Such a source
  // still counts as present, so the poll returns 1.
  s.cached = *state;
  s.cached_released = rel;
  s.polled = true;
  if (released) *released = rel;
  return 1;
}

int mod_input_set_pad_transform(int player, const ModPadTransform* reg) {
  if (!good_player(player)) return 0;
  TransformSlot& t = g_transform[player];
  if (!reg) {
    if (t.registered) t.release_pending = true;
    t.registered = false;
    t.reg = ModPadTransform{};
    return 1;
  }
  // The range check on initial_type guards the shift. With allowed_types 6, initial_type 1 passes
  // (6 & 2) and 0 fails (6 & 1).
  const bool ok = reg->struct_size == 24 && reg->callback && reg->allowed_types >= 1 && reg->allowed_types <= 15 &&
                  reg->initial_type <= 3 && (reg->allowed_types & (1u << reg->initial_type));
  if (!ok) {
    std::fprintf(stderr,
                 "tarnwheel: mod pad transform (player %u) rejected: struct_size %u (expected %u), callback %s, "
                 "allowed_types 0x%x, initial_type %u\n",
                 static_cast<unsigned>(player), reg->struct_size, 24u, reg->callback ? "set" : "NULL",
                 reg->allowed_types, reg->initial_type);
    // A rejected registration leaves the slot as it was, so an earlier transform stays active.
    return 0;
  }
  t.reg = *reg;
  t.registered = true;
  t.release_pending = false;
  t.invalid = 0;
  return 1;
}

void mod_input_reset_pad_transforms() {
  for (TransformSlot& t : g_transform) {
    if (t.registered) t.release_pending = true;
    t.registered = false;
    t.reg = ModPadTransform{};
    t.invalid = 0;
  }
}

int mod_input_pad_transform_type(int player) {
  if (!good_player(player) || !g_transform[player].registered) return -1;
  return static_cast<int>(g_transform[player].reg.initial_type);
}

int mod_input_apply_pad_transform(int player, const ModPadSample* sample, const ModPadFrame* in, ModPadFrame* out) {
  if (!good_player(player) || !sample || !out) return 0;
  TransformSlot& t = g_transform[player];
  if (!t.registered) {
    if (!t.release_pending) return 0;
    // Nothing is cached here, unlike the source poll: the neutral frame goes out once and the next
    // call returns 0.
    t.release_pending = false;
    *out = neutral_frame(sample->type);
    return 1;
  }
  ModPadFrame frame{};
  if (in) {
    frame = *in;
  } else {
    frame.struct_size = 40;
    frame.buttons = sample->buttons;
    frame.type = sample->type;
    std::memcpy(frame.axes, sample->axes, sizeof frame.axes);
  }
  // The callback edits frame in place, so this copy lets a return of 0 discard partial edits.
  const ModPadFrame untouched = frame;
  if (t.reg.callback(sample, &frame) == 0) {
    *out = untouched;
    return 1;
  }
  if (frame_valid(frame, t.reg.allowed_types)) {
    *out = frame;
    return 1;
  }
  const uint32_t before = t.invalid++;
  if (before % 600 == 0)
    std::fprintf(stderr,
                 "tarnwheel: mod pad transform (player %u) returned an invalid frame (struct_size %u, type %u, "
                 "buttons 0x%x); delivering neutral (%u so far)\n",
                 static_cast<unsigned>(player), frame.struct_size, frame.type, frame.buttons, t.invalid);
  *out = neutral_frame(sample->type);
  return 1;
}

int mod_input_source_read(const InputProviderOps* ops, int player, PadReport* report) {
  if (!ops || !report) return 0;
  void* u = ops->user;
  const int guard = ops->guard ? (ops->guard(u) != 0) : 0;
  ModControllerState state{};
  int released = 0;
  const bool have_state = ops->mod_source && ops->mod_source(u, player, &state, &released) != 0;
  bool from_source = false;
  // A release ends the read here, so neither the transform nor the mouse event runs on this
  // report.
  if (have_state && released) {
    if (ops->idle_report) ops->idle_report(u, player, report);
    if (player == 0 && ops->release_mouse) ops->release_mouse(u);
    return 1;
  }
  if (have_state) {
    PadReport scratch{0xFFFF, {128, 128, 128, 128}, 0, 0};
    const bool sampled = ops->sample && ops->sample(u, player, &scratch, guard) != 0;
    uint16_t buttons = static_cast<uint16_t>(state.buttons);
    // Buttons are active low, so AND merges presses from both sides: 0xFFFE & 0xBFFF gives 0xBFFE,
    // with both buttons down. The physical sample adds only its buttons; its axes are dropped.
    if (sampled) buttons &= scratch.buttons;
    report->buttons = buttons;
    if (ops->compose_report) ops->compose_report(u, player, &state, guard, report);
    from_source = true;
  } else if (!ops->sample || ops->sample(u, player, report, guard) == 0) {
    if (player == 0 && ops->release_mouse) ops->release_mouse(u);
    return 0;
  }

  if (ops->pad_transform) {
    ModPadSample sample{};
    sample.struct_size = 44;
    sample.player = static_cast<uint32_t>(player);
    sample.buttons = report->buttons;
    for (int i = 0; i < 4; ++i) sample.axes[i] = report->analog[i];
    sample.type = report->type;
    ModPadFrame frame{};
    frame.struct_size = 40;
    frame.buttons = report->buttons;
    frame.type = report->type;
    for (int i = 0; i < 4; ++i) frame.axes[i] = report->analog[i];
    // A digital report carries no stick positions, so the transform's sample takes the raw buttons
    // and axes instead. The frame it edits keeps the report's values.
    if (!from_source && !guard && report->type == 0 && ops->raw_sample) {
      uint16_t raw_buttons = 0xFFFF;
      uint32_t raw_axes[4] = {128, 128, 128, 128};
      if (ops->raw_sample(u, player, &raw_buttons, raw_axes) != 0) {
        sample.buttons = raw_buttons;
        std::memcpy(sample.axes, raw_axes, sizeof raw_axes);
      }
    }
    if (ops->trigger_axes) {
      int32_t l2 = 0, r2 = 0;
      ops->trigger_axes(u, player, &sample.trigger_flags, &l2, &r2);
      sample.l2 = guard ? 0 : static_cast<uint32_t>(l2);
      sample.r2 = guard ? 0 : static_cast<uint32_t>(r2);
    }
    ModPadFrame out{};
    if (ops->pad_transform(u, player, &sample, &frame, &out) != 0) {
      // The transform still runs under guard, so its type choice holds, but its input is replaced
      // with neutral values.
      if (guard) {
        out.buttons = 0xFFFF;
        for (auto& a : out.axes) a = 128;
        for (auto& e : out.extra) e = 0;
      }
      report->buttons = static_cast<uint16_t>(out.buttons & 0xFFFF);
      report->type = static_cast<uint8_t>(out.type);
      if (out.type == 0) {
        for (auto& a : report->analog) a = 0x80;
      } else if (out.type == 3) {
        // The extra bytes arrive in the order I, II, L, while the report wants L, I, II. With
        // axes[0] 128 and extra {10, 20, 30}, the analog bytes become 128, 30, 10, 20.
        report->analog[0] = static_cast<uint8_t>(out.axes[0]);
        report->analog[1] = static_cast<uint8_t>(out.extra[2]);
        report->analog[2] = static_cast<uint8_t>(out.extra[0]);
        report->analog[3] = static_cast<uint8_t>(out.extra[1]);
      } else {
        for (int i = 0; i < 4; ++i) report->analog[i] = static_cast<uint8_t>(out.axes[i]);
      }
    }
  }

  if (player == 0) {
    // This tests the type after the transform. In a type 3 report the last two analog bytes are
    // buttons rather than a right stick, so the mouse must not get pointers to them.
    if (guard || report->type == 3) {
      if (ops->release_mouse) ops->release_mouse(u);
    } else if (ops->mouse_event) {
      ops->mouse_event(u, report->valid, report->type, report->buttons, &report->analog[2], &report->analog[3]);
    }
  }
  return 1;
}

// Reads exactly ten entries, so the caller's array must hold that many; a null pointer counts as
// not idle.
bool mod_input_host_idle(const uint32_t* conditions10) {
  if (!conditions10) return false;
  for (int i = 0; i < 10; ++i)
    if (conditions10[i]) return false;
  return true;
}
