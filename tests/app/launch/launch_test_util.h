// Helpers of the launch suites: app_main run in this process with a private
// executable folder and working folder, its output captured.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/launch/launch.h"
#include "core/dispatch_miss.h"
#include "support/temp_dir.h"

struct LaunchRun {
  int code = -1;
  std::string out, err;
};

// Runs app_main with "tarnwheel" and args.
inline LaunchRun run_app(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"tarnwheel"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  LaunchRun r;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.code = app_main(static_cast<int>(all.size()), argv.data());
  std::fflush(stdout);
  std::fflush(stderr);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

// A private executable folder (exe/) and working folder (work/) under one
// temporary folder; headless, so no dialog is ever shown.
class LaunchTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    std::filesystem::create_directories(exe_dir());
    std::filesystem::create_directories(work_dir());
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(work_dir());
    app_set_exe_dir(exe_dir());
    app_launch_count = 0;  // each test's first launch is a process's first
    setenv("PSX_HEADLESS", "1", 1);
    // Each case launches as the process's first launch, with no function
    // trace armed by an earlier one.
    app_launch_count = 0;
    psx_dispatch_fntrace_disarm_all();
    psx_dispatch_fntrace_clear();
    // Save states and other per-user data land in the test's folder.
    const char* data = std::getenv("XDG_DATA_HOME");
    old_data_home_ = data ? data : "";
    had_data_home_ = data != nullptr;
    setenv("XDG_DATA_HOME", (tmp_.path() / "data").c_str(), 1);
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    app_set_exe_dir({});
    unsetenv("PSX_HEADLESS");
    if (sized_window_) {
      unsetenv("PS1_VORLUNE_WINDOW_WIDTH");
      unsetenv("PS1_VORLUNE_WINDOW_HEIGHT");
      sized_window_ = false;
    }
    if (had_data_home_)
      setenv("XDG_DATA_HOME", old_data_home_.c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
  }
  // The launch opens its window on SDL's offscreen driver (no display
  // needed) with silent sound; a size of 0 keeps the default window size.
  // The size is taken back at the end of the case.
  void use_hidden_window(int width = 0, int height = 0) {
    unsetenv("PSX_HEADLESS");
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    if (width > 0 && height > 0) {
      setenv("PS1_VORLUNE_WINDOW_WIDTH", std::to_string(width).c_str(), 1);
      setenv("PS1_VORLUNE_WINDOW_HEIGHT", std::to_string(height).c_str(), 1);
      sized_window_ = true;
    }
  }
  std::filesystem::path exe_dir() const { return tmp_.path() / "exe"; }
  std::filesystem::path work_dir() const { return tmp_.path() / "work"; }
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view bytes) const {
    return tmp_.write(rel, bytes);
  }

  tw_test::TempDir tmp_{"tw-launch-"};
  std::string old_data_home_;
  bool had_data_home_ = false;
  bool sized_window_ = false;
  std::filesystem::path old_cwd_;
};
