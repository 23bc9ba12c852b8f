// The SDL adapter's one convention over SDL2, without a display or a sound
// card: events pushed and read back, hints, a hidden window, the pull and
// the queued audio devices on the dummy driver.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/sdl/sdl_host.h"
#include "platform/sdl/sdl_keys.h"
#include "platform/sdl/sdl_pad.h"
#include "../support/xvfb.h"

namespace {

class SdlHostTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_TRUE(sdl_host_init(kSdlInitVideo)) << sdl_host_error();
  }
  void TearDown() override { sdl_host_quit(); }
};

std::atomic<int> g_pulls{0};
void pull(void*, uint8_t* stream, int bytes) {
  for (int i = 0; i < bytes; ++i) stream[i] = 0;
  g_pulls.fetch_add(1);
}

}  // namespace

TEST_F(SdlHostTest, KeyAndWindowEventsComeBackAsPushed) {
  sdl_host_flush_events(HostEventType::kOther);
  HostEvent key;
  key.type = HostEventType::kKeyDown;
  key.scancode = sdl_scancode_from_name("Space");
  ASSERT_TRUE(sdl_host_push_event(key)) << sdl_host_error();
  HostEvent close;
  close.type = HostEventType::kWindowClose;
  close.window_id = 7;
  ASSERT_TRUE(sdl_host_push_event(close));
  HostEvent quit;
  quit.type = HostEventType::kQuit;
  ASSERT_TRUE(sdl_host_push_event(quit));
  sdl_host_flush_events(HostEventType::kQuit);  // an early quit is dropped

  HostEvent e;
  bool saw_key = false, saw_close = false, saw_quit = false;
  while (sdl_host_poll_event(&e)) {
    if (e.type == HostEventType::kKeyDown) {
      saw_key = true;
      EXPECT_EQ(e.scancode, key.scancode);
      EXPECT_STREQ(sdl_scancode_name(e.scancode), "Space");
    }
    if (e.type == HostEventType::kWindowClose) {
      saw_close = true;
      EXPECT_EQ(e.window_id, 7u);
    }
    if (e.type == HostEventType::kQuit) saw_quit = true;
  }
  EXPECT_TRUE(saw_key);
  EXPECT_TRUE(saw_close);
  EXPECT_FALSE(saw_quit);
  HostEvent unsupported;
  unsupported.type = HostEventType::kMouseWheel;
  EXPECT_FALSE(sdl_host_push_event(unsupported));
}

// The mouse policy reads polled events reduced against its window: only
// events stamped with that window's id count as its own.
TEST_F(SdlHostTest, PolledEventsReduceAgainstTheirWindow) {
  SDL_Window* w = sdl_host_create_window("t", 64, 64, kSdlWindowHidden);
  ASSERT_NE(w, nullptr) << sdl_host_error();
  sdl_host_flush_events(HostEventType::kOther);
  struct Case {
    HostEventType type;
    bool own;  // stamped with w's id
    int32_t kind;
  };
  const Case cases[] = {
      {HostEventType::kKeyDown, true, SdlInputEvent::kKeyDown},
      {HostEventType::kKeyUp, false, SdlInputEvent::kKeyUp},
      {HostEventType::kWindowFocusLost, true, SdlInputEvent::kWindowFocusLost},
      {HostEventType::kWindowFocusLost, false, SdlInputEvent::kWindowFocusLost},
  };
  for (const Case& c : cases) {
    HostEvent e;
    e.type = c.type;
    e.scancode = 41;
    e.window_id = c.own ? sdl_host_window_id(w) : sdl_host_window_id(w) + 1;
    ASSERT_TRUE(sdl_host_push_event(e)) << sdl_host_error();
  }
  for (const Case& c : cases) {
    HostEvent e;
    ASSERT_TRUE(sdl_host_poll_event(&e));
    SdlInputEvent mine, none;
    sdl_input_event_decode(e, w, &mine);
    sdl_input_event_decode(e, nullptr, &none);
    EXPECT_EQ(mine.kind, c.kind);
    EXPECT_EQ(mine.for_window, c.own);
    EXPECT_FALSE(none.for_window);
    EXPECT_LT(mine.age_ms, 10000u);
    if (c.kind != SdlInputEvent::kWindowFocusLost) EXPECT_EQ(mine.scancode, 41);
  }
  sdl_host_destroy_window(w);
}

TEST_F(SdlHostTest, HintsWindowsAndRendererAnswerTrueOnSuccess) {
  EXPECT_TRUE(sdl_host_set_hint("SDL_RENDER_SCALE_QUALITY", "0"));
  EXPECT_STREQ(sdl_host_get_hint("SDL_RENDER_SCALE_QUALITY"), "0");
  SDL_Window* w = sdl_host_create_window("adapter", 320, 240, kSdlWindowHidden | kSdlWindowResizable);
  ASSERT_NE(w, nullptr) << sdl_host_error();
  EXPECT_EQ(sdl_host_window_flags(w) & (kSdlWindowHidden | kSdlWindowResizable), kSdlWindowHidden | kSdlWindowResizable);
  EXPECT_TRUE(sdl_host_set_window_fullscreen(w, 0));
  EXPECT_FALSE(sdl_host_set_window_fullscreen(nullptr, 1));
  SDL_Renderer* r = sdl_host_create_renderer(w, "software", false);
  ASSERT_NE(r, nullptr) << sdl_host_error();
  EXPECT_EQ(sdl_host_create_renderer(w, "no-such-driver", false), nullptr);
  SDL_Texture* t = sdl_host_create_streaming_texture(r, 2, 2);
  ASSERT_NE(t, nullptr);
  const uint32_t px[4] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFFFFFFFFu};
  EXPECT_TRUE(sdl_host_update_texture(t, 0, 0, 2, 2, px, 8));
  EXPECT_TRUE(sdl_host_clear(r, 0, 0, 0, 255));
  const int dst[4] = {0, 0, 2, 2};
  EXPECT_TRUE(sdl_host_render_texture(r, t, nullptr, dst));
  uint8_t rgb[320 * 240 * 3];
  ASSERT_TRUE(sdl_host_read_pixels_rgb24(r, 320, 240, rgb));
  EXPECT_EQ(rgb[0], 255);  // top-left texel red
  EXPECT_EQ(rgb[1], 0);
  EXPECT_EQ(rgb[3 + 1], 255);  // its right neighbour green
  sdl_host_destroy_texture(t);
  sdl_host_destroy_renderer(r);
  sdl_host_destroy_window(w);
}

TEST_F(SdlHostTest, PullDeviceCallsBackAndQueuedDeviceQueues) {
  ASSERT_TRUE(sdl_host_init_subsystem(kSdlInitAudio)) << sdl_host_error();
  SdlAudioSpec want{44100, 2, 1024, pull, nullptr};
  SdlAudioSpec have{};
  const uint32_t dev = sdl_host_audio_open(want, &have);
  ASSERT_NE(dev, 0u) << sdl_host_error();
  EXPECT_GT(have.rate, 0);
  EXPECT_EQ(have.channels, 2);
  sdl_host_audio_pause(dev, false);
  // The first pull comes however busy the machine is (a ceiling of 30 s).
  for (int i = 0; i < 6000 && g_pulls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(g_pulls.load(), 0);
  sdl_host_audio_close(dev);

  SdlAudioSpec push{44100, 2, 1024, nullptr, nullptr};
  const uint32_t queued = sdl_host_audio_open(push, nullptr);
  ASSERT_NE(queued, 0u);
  const int16_t frames[256] = {};
  EXPECT_TRUE(sdl_host_audio_queue(queued, frames, sizeof frames));
  EXPECT_GT(sdl_host_audio_queued_bytes(queued), 0u);
  sdl_host_audio_clear(queued);
  EXPECT_EQ(sdl_host_audio_queued_bytes(queued), 0u);
  sdl_host_audio_close(queued);
}

// ---- A real message box under Xvfb ----------------------------------------
// The child shows a three-button box; the parent's script presses a key in
// it (xdotool) and the child checks which button that chose.

namespace {

bool box_child() { return std::getenv("TW_BOX_CHILD") != nullptr; }

int run_box_under_xvfb(const char* key, const char* named_default, const char* want, std::string* out) {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 1;
  exe[n] = 0;
  // The child in the background; once its box is mapped (it is in the tree,
  // named, before that), the key goes to it. (xdotool cannot match a UTF-8
  // WM_NAME, so the box is found in xwininfo's tree.) The wait is for the
  // box, within the run's timeout.
  const std::string script =
      std::string("\"$0\" --gtest_filter=SdlBoxChild.* & child=$!; ") +
      "while :; do id=$(xwininfo -root -tree | grep \"tw box\" | grep -o \"0x[0-9a-f]*\" | head -1); "
      "[ -n \"$id\" ] && xwininfo -id $id | grep -q IsViewable && break; "
      "kill -0 $child 2>/dev/null || break; sleep 0.05; done; "
      "[ -n \"$id\" ] && xdotool windowfocus --sync $id key " + key + "; wait $child";
  return tw_test::run_under_xvfb(std::string("env TARNWHEEL_NO_DIALOGS=0 TW_BOX_CHILD=1 TW_BOX_DEFAULT=") + named_default + " TW_BOX_WANT=" +
                                     want + " SDL_VIDEODRIVER=x11 sh -c '" + script + "' '" + exe + "'",
                                 "1024x768x24", out);
}

}  // namespace

TEST(SdlBoxChild, KeyPressesTheExpectedButton) {
  if (!box_child()) GTEST_SKIP() << "runs on the X server the parent starts";
  ASSERT_TRUE(sdl_host_init(kSdlInitVideo)) << sdl_host_error();
  const bool named = std::string(std::getenv("TW_BOX_DEFAULT")) == "1";
  const HostMessageButton buttons[] = {{10, "Yes"}, {20, "Maybe", named, named}, {30, "Back"}};
  HostMessageBox box;
  box.title = "tw box";
  box.text = "Pick one";
  box.buttons = buttons;
  box.button_count = 3;
  EXPECT_EQ(sdl_host_message_box(box), std::atoi(std::getenv("TW_BOX_WANT")));
  sdl_host_quit();
}

TEST(SdlBox, EnterAndEscapeChooseTheDefaultButtons) {
  if (box_child()) GTEST_SKIP() << "the parent runs this";
  std::string missing = tw_test::xvfb_missing();
  if (missing.empty() && std::system("command -v xdotool >/dev/null 2>&1 && command -v xwininfo >/dev/null 2>&1") != 0)
    missing = "xdotool or xwininfo is not installed (tools/setup.sh installs them)";
  if (!missing.empty()) GTEST_SKIP() << missing;
  struct Case {
    const char* key;
    const char* named_default;
    const char* want;
  } cases[] = {
      {"Return", "0", "10"},  // no default named: Enter takes the first button
      {"Escape", "0", "30"},  // and Esc the last
      {"Return", "1", "20"},  // a named default takes both
      {"Escape", "1", "20"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(run_box_under_xvfb(c.key, c.named_default, c.want, &out), 0)
        << c.key << " with named default " << c.named_default << "\n" << out;
  }
}
