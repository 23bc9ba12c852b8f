/*
 * Lets a registered policy drive the right stick from the mouse while the left button is held
 * after a click that captured the pointer. Host events, input_mouse_update and
 * input_mouse_provider_event each refresh one global state through sample_check before transition
 * or motion act on it. Every way out of capture goes through drop, which also tells the policy.
 * Timestamps guard the order, so stale input ends a capture instead of being replayed late.
 */
#include "app/input/mouse_policy.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/input/keybinds.h"
#include "platform/clock.h"
#include "platform/sdl/sdl_host.h"
#include "platform/sdl/sdl_pad.h"
#include "state/pad_session_services.h"

namespace {

constexpr uint64_t kFreshNs = 250'000'000;
constexpr int kEscapeControl = 6, kAltControl = 7;

struct HostSample {
  uint16_t buttons = 0xFFFF;
  bool idle = false, focused = false, valid = false, analog_type = false, stick = false, start = false,
       hold_bound = false;
};

struct LocalMouseState {
  LocalMousePolicy policy{};
  bool registered = false;
  HostSample host, sample;
  uint64_t last_sample = 0;
  bool have_sample = false;
  uint64_t last_accepted = 0;
  bool have_accepted = false;
  // Earliest timestamp still accepted. drop moves it to the last sample, so events queued from
  // before cannot start a new capture.
  uint64_t epoch = 0;
  bool captured = false, hold_down = false, hold_latched = false, left_down = false, capture_requested = false,
       hold_active = false, hold_notice = false, capture_notice = false;
  SDL_Window* window = nullptr;
};

LocalMouseState g;

int control_code(int control) {
  if (control >= 1 && control <= 5) return 512 + control;
  if (control == kEscapeControl) return 41;
  if (control == kAltControl) return 226;
  return 0;
}

bool default_set_capture(void*, SDL_Window* w, bool on) { return sdl_window_relative_mouse(w, on); }
void default_latch(void*, int control) { keybinds_set_latch(1, control_code(control)); }
void default_notify(void*, const char* text) { rewind_osd_toast(text, 2000); }
bool default_focused(void*, SDL_Window* w) { return sdl_host_window_has_focus(w); }
uint64_t default_now(void*) { return platform_clock_ns(); }

const MouseHostHooks kDefaultHooks{nullptr, default_set_capture, default_latch, default_notify, default_focused,
                                   default_now};
MouseHostHooks g_hooks = kDefaultHooks;

uint64_t now_ns() { return g_hooks.now_ns(g_hooks.user); }

int hold_control() {
  if (g.policy.hold_mode == 1) return 3;
  if (g.policy.hold_mode == 2) return kAltControl;
  return 0;
}

bool hold_bound_for_p1() {
  const int code = g.policy.hold_mode == 1 ? 515 : g.policy.hold_mode == 2 ? 226 : 0;
  if (!code) return false;
  for (int r = 0; r < kKeybindRows; ++r)
    if (keybinds_get_primary(1, r) == code || keybinds_get_secondary(1, r) == code) return true;
  return false;
}

void send(uint32_t type, uint64_t t, double dx = 0, double dy = 0) {
  if (!g.registered || !g.policy.event) return;
  const MousePolicyEvent e{32, type, t, dx, dy};
  g.policy.event(&e);
}

// A hold control still pressed becomes latched and must be released before it can start a hold
// again. left_down and capture_requested are left alone, so a button still down cannot capture
// anew and its release is still consumed. Type 0 is sent even when nothing was captured.
void drop() {
  if (g.captured) g_hooks.set_capture(g_hooks.user, g.window, false);
  g.epoch = g.last_sample;
  g.have_accepted = false;
  g.captured = false;
  g.hold_latched = g.hold_down;
  g.hold_active = false;
  send(0, 0);
}

bool allowed() {
  const HostSample& s = g.sample;
  return g.registered && s.idle && s.focused && s.valid && s.analog_type && !s.stick && !s.start &&
         g.policy.allow(s.buttons) != 0;
}

bool fresh_by_time(uint64_t t, uint64_t now) { return now >= t && now - t <= kFreshNs; }

// At now = 1000 ms a stamp of 760 passes the age test and 740 does not. The stamp must also not
// lie before the epoch or the last accepted event.
bool fresh(uint64_t t, uint64_t now) {
  return fresh_by_time(t, now) && t >= g.epoch && (!g.have_accepted || t >= g.last_accepted);
}

void accept(uint64_t t) {
  g.last_accepted = g.have_accepted ? std::max(g.last_accepted, t) : t;
  g.have_accepted = true;
}

void sample_check(uint64_t now) {
  g.host.focused = g_hooks.window_focused(g_hooks.user, g.window);
  g.host.hold_bound = hold_bound_for_p1();
  g.sample = g.host;
  const bool had = g.have_sample;
  const uint64_t prev = g.last_sample;
  g.last_sample = now;
  g.have_sample = true;
  // now < prev is tested first because the unsigned subtraction would wrap. A long gap drops the
  // capture even if conditions look fine now, since events may have gone unseen in between.
  if (had && (now < prev || now - prev > kFreshNs))
    drop();
  else if (!allowed())
    drop();
  if (g.sample.hold_bound) {
    if (!g.hold_notice) {
      g.hold_notice = true;
      g_hooks.notify(g_hooks.user, "Mouse hold disabled: control is bound to P1");
    }
    if (g.captured && !g.hold_latched) {
      g.hold_latched = true;
      if (g.hold_active) {
        g.hold_active = false;
        send(4, 0);
      }
      accept(now);
    }
  } else {
    g.hold_notice = false;
  }
}

// The transitions of one control; true when the event is consumed.
bool transition(int control, bool down, bool repeat, uint64_t t, uint64_t now) {
  if (control == 1 && down) {
    if (repeat || g.left_down) return false;
    // Recorded even when the click is then refused, so a press made in a disallowed state needs a
    // release before another can capture.
    g.left_down = true;
    if (g.captured || !allowed()) return false;
    if (!fresh(t, now)) {
      drop();
      return false;
    }
    accept(t);
    // With the default hook this latches Mouse1 for player 1, so the click that starts the capture
    // does not also act as a bound key.
    g_hooks.latch(g_hooks.user, 1);
    g.capture_requested = true;
    if (g_hooks.set_capture(g_hooks.user, g.window, true)) {
      g.captured = true;
      g.hold_latched = g.hold_down;
      send(1, t);
    } else {
      g_hooks.set_capture(g_hooks.user, g.window, false);
      drop();
      if (!g.capture_notice) {
        g.capture_notice = true;
        g_hooks.notify(g_hooks.user, "Mouse capture failed; native controls remain active");
      }
    }
    return true;
  }
  if (control == 1) {
    g.left_down = false;
    const bool requested = g.capture_requested;
    if (g.captured || g.capture_requested) {
      // Worked out before drop, which clears captured and the accepted time. After a fresh release
      // the epoch moves back from the sample time to t: with a sample at 1000 ms and a release at
      // 990, a new click stamped 995 still passes.
      const bool move_epoch = g.captured && fresh(t, now) && allowed() && fresh_by_time(g.last_sample, now);
      drop();
      if (move_epoch) g.epoch = t;
    }
    g.capture_requested = false;
    return requested;
  }
  if (control != 0 && control == hold_control()) {
    if (down) {
      if (repeat || g.hold_down) return false;
      g.hold_down = true;
      if (!g.captured || g.sample.hold_bound || g.hold_latched) return false;
      if (!fresh(t, now)) {
        drop();
        return false;
      }
      accept(t);
      g.hold_active = true;
      send(3, t);
      return false;
    }
    g.hold_down = false;
    g.hold_latched = false;
    if (g.captured && g.hold_active) {
      g.hold_active = false;
      send(4, 0);
      // A polled release passes t = 0, which fails the age test once the clock is past 250 ms, so
      // the last sample time is used.
      accept(fresh_by_time(t, now) ? t : g.last_sample);
    }
    return false;
  }
  if (control == kEscapeControl && down && g.captured) {
    g_hooks.latch(g_hooks.user, kEscapeControl);
    drop();
    return true;
  }
  return false;
}

// A refused movement ends the capture and is not merely skipped. A zero movement still advances
// the accepted time but sends nothing.
void motion(double dx, double dy, uint64_t t, uint64_t now) {
  if (!g.captured) return;
  if (allowed() && std::isfinite(dx) && std::isfinite(dy) && std::fabs(dx) <= 1e9 && std::fabs(dy) <= 1e9) {
    if (fresh(t, now)) {
      accept(t);
      if (dx != 0 || dy != 0) send(2, t, dx, dy);
    } else {
      drop();
    }
  } else {
    drop();
  }
}

// Without a policy: the latches of the keyboard binds swallow the down and
// up events of keys and buttons the host used.
bool latch_only(const SdlInputEvent& e) {
  int code = 0;
  if (e.kind == SdlInputEvent::kKeyDown || e.kind == SdlInputEvent::kKeyUp) code = e.scancode;
  else if ((e.kind == SdlInputEvent::kButtonDown || e.kind == SdlInputEvent::kButtonUp) && e.button >= 1 &&
           e.button <= 5)
    code = 512 + e.button;
  if (!code || !keybinds_latched(1, code)) return false;
  const bool up = e.kind == SdlInputEvent::kKeyUp || e.kind == SdlInputEvent::kButtonUp;
  if (up) keybinds_clear_latch(1, code);
  return true;
}

}  // namespace

void input_mouse_set_host_hooks(const MouseHostHooks* hooks) { g_hooks = hooks ? *hooks : kDefaultHooks; }

// Holds one policy at a time; input_mouse_reset frees the place. The struct is copied, but its
// callbacks must stay callable until then.
bool input_mouse_register_policy(const LocalMousePolicy* p) {
  if (!p || g.registered || p->struct_size != 32 || p->hold_mode > 2 || !p->allow || !p->event || !p->analog) {
    std::fprintf(stderr,
                 "tarnwheel: local mouse policy rejected (null/invalid, struct_size %u expected %u, or one is already "
                 "registered)\n",
                 p ? p->struct_size : 0u, 32u);
    return false;
  }
  g.policy = *p;
  g.registered = true;
  drop();
  return true;
}

void input_mouse_reset() {
  // drop needs the old window, capture flag and policy, so it has to run before the state is
  // wiped.
  drop();
  g = LocalMouseState{};
}

bool input_mouse_policy_active() { return g.registered; }

void input_mouse_release() {
  drop();
  g.host.valid = false;
  g.host.analog_type = false;
}

void input_mouse_update(SDL_Window* window, bool host_idle) {
  if (!g.registered) return;
  // Comes before the new window is stored, so that the capture is released on the window that
  // holds it.
  if (g.window && g.window != window) drop();
  g.window = window;
  g.host.idle = host_idle;
  const uint64_t now = now_ns();
  sample_check(now);
  // Makes up for a release event that did not arrive by comparing with the polled buttons; t = 0
  // stands for a release with no known time.
  if (!(sdl_global_mouse_buttons() & 1u) && g.left_down) transition(1, false, false, 0, now);
  if (g.policy.hold_mode) {
    bool held_now;
    if (g.policy.hold_mode == 1) {
      held_now = (sdl_mouse_buttons() & 0x04u) != 0;
    } else {
      int n = 0;
      const uint8_t* keys = sdl_keyboard_state(&n);
      held_now = keys && n > 226 && keys[226];
    }
    if (!held_now) transition(hold_control(), false, false, 0, now);
  }
}

bool input_mouse_filter_event(const HostEvent& event) {
  SdlInputEvent e;
  sdl_input_event_decode(event, g.window, &e);
  const uint64_t now = now_ns();
  const uint64_t age = static_cast<uint64_t>(e.age_ms) * 1'000'000u;
  // An age of 12 ms takes 12,000,000 from now; an age beyond the clock gives 0 instead of
  // wrapping.
  return input_mouse_handle_event(e, now > age ? now - age : 0);
}

bool input_mouse_handle_event(const SdlInputEvent& e, uint64_t t) {
  if (!g.registered) return latch_only(e);
  const uint64_t now = now_ns();
  // Comes before the event is judged, so a long pause or lost focus drops the capture first and
  // moves the epoch to now.
  sample_check(now);
  int control = 0;
  bool down = false;
  switch (e.kind) {
    case SdlInputEvent::kWindowHidden:
    case SdlInputEvent::kWindowMinimized:
    case SdlInputEvent::kWindowFocusLost:
      if (e.for_window) drop();
      return false;
    case SdlInputEvent::kKeyDown:
    case SdlInputEvent::kKeyUp:
      if (!e.for_window) return false;
      if (e.scancode == 41) control = kEscapeControl;
      else if (e.scancode == 226) control = kAltControl;
      else return false;
      down = e.kind == SdlInputEvent::kKeyDown;
      break;
    case SdlInputEvent::kButtonDown:
    case SdlInputEvent::kButtonUp:
      down = e.kind == SdlInputEvent::kButtonDown;
      if (e.button < 1 || e.button > 5) return false;
      // Only presses are checked for source and window. Releases pass regardless, so one made
      // outside the window still ends the capture.
      if (down && !(e.real_mouse && e.for_window)) return false;
      control = e.button;
      break;
    case SdlInputEvent::kMotion:
      if (e.real_mouse && e.for_window) motion(e.dx, e.dy, t, now);
      return false;
    default:
      return false;
  }
  bool consumed = false;
  const int code = control_code(control);
  // Checked before transition, which may set the latch for this very press. transition still runs
  // for a latched event, so left_down and hold_down follow the button.
  if (keybinds_latched(1, code)) {
    consumed = true;
    if (!down) keybinds_clear_latch(1, code);
  }
  const bool taken = transition(control, down, e.repeat, t, now);
  return consumed || taken;
}

void input_mouse_provider_event(int valid, int type, uint16_t buttons, uint8_t* right_x, uint8_t* right_y) {
  if (!g.registered || !right_x || !right_y) return;
  g.host.valid = valid != 0;
  g.host.analog_type = type != 0;
  // Read before the policy can overwrite the bytes: a pad stick away from 128 makes allowed()
  // refuse, so the real stick wins over the mouse.
  g.host.stick = *right_x != 128 || *right_y != 128;
  g.host.start = (buttons & 0x0008) == 0;
  g.host.buttons = buttons;
  const uint64_t now = now_ns();
  sample_check(now);
  if (!g.captured) return;
  if (!allowed()) {
    drop();
    return;
  }
  MousePolicyAnalog a{16, 0, 128, 128};
  const int r = g.policy.analog(now, &a);
  // The bytes are replaced only for a well-formed, active answer. active = 0 keeps the pad's own
  // values, while a zero return or a coordinate above 255 ends the capture.
  if (r != 0 && a.struct_size == 16 && a.active <= 1 && a.x < 256 && a.y < 256) {
    if (a.active) {
      *right_x = static_cast<uint8_t>(a.x);
      *right_y = static_cast<uint8_t>(a.y);
    }
  } else {
    drop();
  }
}
