// A launch-choice test bed: a private folder that stands in for the
// executable's folder, the boxes shown and the file requests answered by a
// script, and the standard error text of the step under test.
#pragma once
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/launch/disc_choice.h"
#include "app/frame/host_frame.h"
#include "app/launch/launch.h"
#include "platform/sdl/sdl_host.h"
#include "support/temp_dir.h"
#include "util/paths.h"

namespace tw_test {

struct ShownBox {
  HostMessageKind kind;
  std::string title;
  std::string text;
};

class ChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    exe_dir_ = dir_.path() / "exe";
    std::filesystem::create_directories(exe_dir_);
    path_exe_dir_set_override(exe_dir_);
    app_headless = false;
    app_hidden_window = false;
    sdl_host_set_message_box_hook(&ChoiceTest::record_box, this);
    launch_set_file_picker([this](const std::string& title, std::filesystem::path& out) {
      request_titles_.push_back(title);
      if (answers_.empty()) return false;
      out = answers_.front();
      answers_.pop_front();
      return true;
    });
    launch_set_disc_tables({}, {}, {}, DiscNetplayRules{});
  }
  void TearDown() override {
    launch_set_file_picker(nullptr);
    sdl_host_set_message_box_hook(nullptr, nullptr);
    path_exe_dir_set_override({});
    app_headless = false;
  }

  static int record_box(const HostMessageBox& box, void* self) {
    static_cast<ChoiceTest*>(self)->boxes_.push_back({box.kind, box.title, box.text});
    return 0;
  }

  // Runs f with standard error captured; returns the text.
  template <typename F>
  std::string stderr_of(F&& f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
  }

  // Copies a cue sheet and its one data file into folder (under the temp folder).
  std::filesystem::path copy_disc(const std::filesystem::path& cue, const std::filesystem::path& folder) {
    const auto to = dir_.path() / folder;
    std::filesystem::create_directories(to);
    std::filesystem::copy_file(cue, to / cue.filename());
    auto bin = cue;
    bin.replace_extension(".bin");
    std::filesystem::copy_file(bin, to / bin.filename());
    return to / cue.filename();
  }

  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  const char* argv0() const { return "tarnwheel"; }

  TempDir dir_{"tw-choice-"};
  std::filesystem::path exe_dir_;
  std::vector<ShownBox> boxes_;
  std::deque<std::filesystem::path> answers_;  // the player's picks, in order
  std::vector<std::string> request_titles_;   // every file request that reached the player
};

}  // namespace tw_test
