// The screenshot_hires debug command on the demo disc through the OpenGL
// renderer at internal scale 2 in a hidden window: the PNG it writes into the
// diagnostics folder is the display at twice the native size.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/debug/debug_commands.h"
#include "diag/debug_server.h"
#include "diag/diag.h"
#include "gl_demo_run.h"
#include "../../support/debug_client.h"

using namespace gl_demo;
using json = nlohmann::json;

namespace {

std::string g_reply;
std::atomic<bool> g_answered{false};
// At frame 60 a client asks for the shot; the emulation thread polls until
// the reply went out.
void ask_during_run(uint64_t frame) {
  if (frame != 60) return;
  const std::string line = "{\"cmd\":\"screenshot_hires\",\"id\":5,\"path\":\"hires.png\",\"token\":\"" +
                           debug_server_token() + "\"}\n";
  std::thread client([line] {
    g_reply = tw_test::debug_exchange(line);
    g_answered = true;
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!g_answered && std::chrono::steady_clock::now() < until) {
    debug_server_poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  client.join();
}

TEST(DebugShotGl, HighResolutionScreenshotAtScaleTwo) {
  tw_test::TempDir folder;
  debug_server_set_folder(folder.path());
  debug_server_use_ephemeral_port(true);
  testing::internal::CaptureStdout();
  app_debug_server_launch(0);
  testing::internal::GetCapturedStdout();
  g_after_frame = ask_during_run;
  const Shot gl = run_demo(RENDERER_OPENGL, 70, 2);
  g_after_frame = nullptr;
  debug_server_stop();
  if (gl.renderer != RENDERER_OPENGL) GTEST_SKIP() << "no OpenGL 3.3 context on this machine";
  ASSERT_TRUE(g_answered);
  const json reply = json::parse(g_reply);
  ASSERT_EQ(reply["ok"], true) << g_reply;
  EXPECT_EQ(reply["scale"], 2);
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(tw_test::read_png_rgb((folder.path() / "hires.png").string(), &w, &h, &rgb));
  EXPECT_EQ(w, reply["width"].get<int>());
  EXPECT_EQ(h, reply["height"].get<int>());
  EXPECT_EQ(w, 640);  // the demo's 320-wide display, doubled
  if (const char* keep = std::getenv("TW_KEEP_SHOT"))
    std::filesystem::copy_file(folder.path() / "hires.png", std::string(keep) + ".hires.png",
                               std::filesystem::copy_options::overwrite_existing);
  // Not a blank picture.
  size_t lit = 0;
  for (uint8_t v : rgb) lit += v > 16;
  EXPECT_GT(lit, rgb.size() / 20);
}

}  // namespace
