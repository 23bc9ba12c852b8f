// Mouse policy with a test policy and test host hooks (clock, focus,
// capture): capture on a click while allowed, motion forwarded, the right
// stick written, and every way a capture drops: a deflected stick, a late
// or out-of-order event (250 ms), a far move, a bad analog answer, Escape.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/input/keybinds.h"
#include "app/input/mouse_policy.h"
#include "platform/sdl/sdl_pad.h"

namespace {

constexpr uint64_t kMs = 1'000'000;

struct Host {
  uint64_t now = 1000 * kMs;
  bool focused = true, capture_ok = true, captured = false;
  std::vector<int> latches;
  std::vector<std::string> notes;
} g_host;

struct Policy {
  bool allow = true;
  std::vector<MousePolicyEvent> events;
  int answer = 1;
  MousePolicyAnalog analog{16, 1, 200, 60};
} g_policy;

const MouseHostHooks kHooks{
    nullptr,
    [](void*, SDL_Window*, bool on) {
      if (on && !g_host.capture_ok) return false;
      g_host.captured = on;
      return true;
    },
    [](void*, int control) { g_host.latches.push_back(control); },
    [](void*, const char* text) { g_host.notes.push_back(text); },
    [](void*, SDL_Window*) { return g_host.focused; },
    [](void*) { return g_host.now; },
};

const LocalMousePolicy kPolicy{
    32, 0, [](uint32_t) { return g_policy.allow ? 1 : 0; },
    [](const MousePolicyEvent* e) { g_policy.events.push_back(*e); },
    [](uint64_t, MousePolicyAnalog* a) {
      *a = g_policy.analog;
      return g_policy.answer;
    }};

SDL_Window* const kWindow = reinterpret_cast<SDL_Window*>(0x10);

SdlInputEvent button(bool down, int b = 1) {
  SdlInputEvent e{};
  e.kind = down ? SdlInputEvent::kButtonDown : SdlInputEvent::kButtonUp;
  e.for_window = e.real_mouse = true;
  e.button = b;
  return e;
}

SdlInputEvent motion(double dx, double dy) {
  SdlInputEvent e{};
  e.kind = SdlInputEvent::kMotion;
  e.for_window = e.real_mouse = true;
  e.dx = dx;
  e.dy = dy;
  return e;
}

class MousePolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    g_host = Host{};
    g_policy = Policy{};
    keybinds_reset_all();
    input_mouse_reset();
    input_mouse_set_host_hooks(&kHooks);
    sdl_mouse_buttons_override(1);  // the left button reads held
  }
  void TearDown() override {
    input_mouse_reset();
    input_mouse_set_host_hooks(nullptr);
    sdl_mouse_buttons_override(-1);
    keybinds_reset_all();
  }
  // One frame: the host's update and the pad report's step.
  uint8_t frame(uint8_t rx = 128, uint16_t buttons = 0xFFFF, bool idle = true) {
    g_host.now += 16 * kMs;
    input_mouse_update(kWindow, idle);
    uint8_t x = rx, y = 128;
    input_mouse_provider_event(1, 1, buttons, &x, &y);
    return x;
  }
  bool captured_by_click() {
    frame();
    const bool consumed = input_mouse_handle_event(button(true), g_host.now);
    return consumed && g_host.captured;
  }
  uint32_t last_event() const { return g_policy.events.empty() ? 99 : g_policy.events.back().type; }
};

TEST_F(MousePolicy, WithoutAPolicyOnlyLatchesSwallowEvents) {
  EXPECT_FALSE(input_mouse_policy_active());
  input_mouse_update(kWindow, true);
  EXPECT_FALSE(input_mouse_handle_event(button(true), g_host.now));
  uint8_t x = 7, y = 9;
  input_mouse_provider_event(1, 1, 0xFFFF, &x, &y);
  EXPECT_EQ(x, 7);
  EXPECT_FALSE(g_host.captured);
  // A latched button: its down is swallowed, its up too and it clears.
  keybinds_set_latch(1, 513);
  EXPECT_TRUE(input_mouse_handle_event(button(true), g_host.now));
  EXPECT_TRUE(input_mouse_handle_event(button(false), g_host.now));
  EXPECT_FALSE(keybinds_latched(1, 513));
  EXPECT_FALSE(input_mouse_handle_event(button(false), g_host.now));
}

TEST_F(MousePolicy, RegistrationIsChecked) {
  LocalMousePolicy bad = kPolicy;
  bad.struct_size = 24;
  EXPECT_FALSE(input_mouse_register_policy(&bad));
  bad = kPolicy;
  bad.hold_mode = 3;
  EXPECT_FALSE(input_mouse_register_policy(&bad));
  EXPECT_FALSE(input_mouse_register_policy(nullptr));
  ASSERT_TRUE(input_mouse_register_policy(&kPolicy));
  EXPECT_EQ(last_event(), 0u);  // a new policy starts with a drop
  EXPECT_FALSE(input_mouse_register_policy(&kPolicy));
}

TEST_F(MousePolicy, CaptureMotionAndTheRightStick) {
  ASSERT_TRUE(input_mouse_register_policy(&kPolicy));
  // A menu open (host not idle): a click does not capture.
  frame(128, 0xFFFF, false);
  EXPECT_FALSE(input_mouse_handle_event(button(true), g_host.now));
  EXPECT_FALSE(g_host.captured);
  input_mouse_handle_event(button(false), g_host.now);

  ASSERT_TRUE(captured_by_click());
  EXPECT_EQ(last_event(), 1u);
  EXPECT_EQ(g_policy.events.back().timestamp, g_host.now);
  EXPECT_EQ(g_host.latches, std::vector<int>{1});  // the click is kept from the game
  EXPECT_FALSE(input_mouse_handle_event(motion(3, -2), g_host.now));
  EXPECT_EQ(last_event(), 2u);
  EXPECT_EQ(g_policy.events.back().dx, 3);
  EXPECT_EQ(frame(), 200);  // the policy's stick
  EXPECT_TRUE(g_host.captured);

  // The player takes the real right stick: dropped at the next check.
  frame(140);
  EXPECT_FALSE(g_host.captured);
  EXPECT_EQ(last_event(), 0u);
  EXPECT_EQ(frame(), 128);

  // Start held drops too; so does Escape (swallowed and latched).
  input_mouse_handle_event(button(false), g_host.now);
  ASSERT_TRUE(captured_by_click());
  frame(128, 0xFFF7);
  EXPECT_FALSE(g_host.captured);
  input_mouse_handle_event(button(false), g_host.now);
  ASSERT_TRUE(captured_by_click());
  SdlInputEvent esc{};
  esc.kind = SdlInputEvent::kKeyDown;
  esc.for_window = true;
  esc.scancode = 41;
  EXPECT_TRUE(input_mouse_handle_event(esc, g_host.now));
  EXPECT_FALSE(g_host.captured);
  EXPECT_EQ(g_host.latches.back(), 6);

  // Releasing the button ends a capture.
  input_mouse_handle_event(button(false), g_host.now);
  ASSERT_TRUE(captured_by_click());
  EXPECT_TRUE(input_mouse_handle_event(button(false), g_host.now));
  EXPECT_FALSE(g_host.captured);
}

TEST_F(MousePolicy, LateAndOutOfOrderEventsDrop) {
  ASSERT_TRUE(input_mouse_register_policy(&kPolicy));
  // A click stamped 251 ms ago does not capture; 250 ms ago does.
  frame();
  EXPECT_FALSE(input_mouse_handle_event(button(true), g_host.now - 251 * kMs));
  EXPECT_FALSE(g_host.captured);
  input_mouse_handle_event(button(false), g_host.now);
  // That drop also refuses anything stamped before it: 250 ms later still
  // counts only when the stamp is after the drop.
  frame();
  EXPECT_FALSE(input_mouse_handle_event(button(true), g_host.now - 250 * kMs));
  input_mouse_handle_event(button(false), g_host.now);
  for (int i = 0; i < 20; ++i) frame();
  EXPECT_TRUE(input_mouse_handle_event(button(true), g_host.now - 250 * kMs));
  EXPECT_TRUE(g_host.captured);
  // Motion older than the last accepted input drops the capture.
  const uint64_t t = g_host.now;
  input_mouse_handle_event(motion(1, 1), t);
  input_mouse_handle_event(motion(1, 1), t - 1);
  EXPECT_FALSE(g_host.captured);

  // Frames more than 250 ms apart (the host stalled) drop it as well.
  input_mouse_handle_event(button(false), g_host.now);
  ASSERT_TRUE(captured_by_click());
  g_host.now += 300 * kMs;
  input_mouse_update(kWindow, true);
  EXPECT_FALSE(g_host.captured);
  // And motion stamped before that drop is ignored by a new capture.
  input_mouse_handle_event(button(false), g_host.now);
  ASSERT_TRUE(captured_by_click());
  input_mouse_handle_event(motion(1, 1), g_host.now - 200 * kMs);
  EXPECT_FALSE(g_host.captured);
}

TEST_F(MousePolicy, FarMovesAndBadAnswersDrop) {
  ASSERT_TRUE(input_mouse_register_policy(&kPolicy));
  const double bad_moves[][2] = {{2e9, 0}, {0, -1e10}, {NAN, 0}, {INFINITY, 1}};
  for (const auto& m : bad_moves) {
    ASSERT_TRUE(captured_by_click());
    input_mouse_handle_event(motion(m[0], m[1]), g_host.now);
    EXPECT_FALSE(g_host.captured) << m[0] << "," << m[1];
    input_mouse_handle_event(button(false), g_host.now);
  }
  ASSERT_TRUE(captured_by_click());
  input_mouse_handle_event(motion(1e9, -1e9), g_host.now);  // the largest move kept
  EXPECT_TRUE(g_host.captured);
  // An analog answer of x 300 drops the capture and leaves the stick alone.
  g_policy.analog.x = 300;
  EXPECT_EQ(frame(), 128);
  EXPECT_FALSE(g_host.captured);
  input_mouse_handle_event(button(false), g_host.now);

  // A refused capture is told once and leaves the mouse free.
  g_policy.analog.x = 10;
  g_host.capture_ok = false;
  frame();
  EXPECT_TRUE(input_mouse_handle_event(button(true), g_host.now));
  input_mouse_handle_event(button(false), g_host.now);
  frame();
  input_mouse_handle_event(button(true), g_host.now);
  EXPECT_FALSE(g_host.captured);
  EXPECT_EQ(g_host.notes, std::vector<std::string>{"Mouse capture failed; native controls remain active"});
}

TEST_F(MousePolicy, HoldControlBoundForPlayerOneIsDisabled) {
  LocalMousePolicy p = kPolicy;
  p.hold_mode = 1;  // right mouse button
  ASSERT_TRUE(input_mouse_register_policy(&p));
  keybinds_set_secondary(1, 5, 515);  // circle's second key is the right button
  sdl_mouse_buttons_override(1 | 4);
  ASSERT_TRUE(captured_by_click());
  input_mouse_handle_event(button(true, 3), g_host.now);
  frame();
  EXPECT_EQ(g_host.notes, std::vector<std::string>{"Mouse hold disabled: control is bound to P1"});
  for (const MousePolicyEvent& e : g_policy.events) EXPECT_NE(e.type, 3u);
  // Unbound, the hold runs inside the capture.
  keybinds_set_secondary(1, 5, 0);
  input_mouse_handle_event(button(false, 3), g_host.now);
  frame();
  input_mouse_handle_event(button(true, 3), g_host.now);
  EXPECT_EQ(last_event(), 3u);
  sdl_mouse_buttons_override(1);
  frame();  // the host sees the right button up: the hold ends
  EXPECT_EQ(last_event(), 4u);
  EXPECT_TRUE(g_host.captured);
}

}  // namespace
