// Linked into every test executable: the environment variables and the
// working folder a case (or a suite's set-up) changes are put back when it
// ends, so that a case run after it in the same process finds them as the
// process had them. Module state, files and windows stay each test's own
// to undo. Dialogs are off in every test process (below).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

extern char** environ;

namespace {

struct Snapshot {
  std::map<std::string, std::string> env;
  std::filesystem::path cwd;

  static std::map<std::string, std::string> current() {
    std::map<std::string, std::string> now;
    for (char** e = environ; e && *e; ++e) {
      const std::string entry = *e;
      const size_t eq = entry.find('=');
      if (eq != std::string::npos) now.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return now;
  }

  void take() {
    env = current();
    std::error_code ec;
    cwd = std::filesystem::current_path(ec);
  }

  void restore() const {
    const std::map<std::string, std::string> now = current();
    for (const auto& [name, value] : now)
      if (!env.count(name)) unsetenv(name.c_str());
    for (const auto& [name, value] : env) {
      const auto it = now.find(name);
      if (it == now.end() || it->second != value) setenv(name.c_str(), value.c_str(), 1);
    }
    std::error_code ec;
    if (!cwd.empty() && std::filesystem::current_path(ec) != cwd) std::filesystem::current_path(cwd, ec);
  }
};

class ProcessGuard : public testing::EmptyTestEventListener {
  void OnTestSuiteStart(const testing::TestSuite&) override { suite_.take(); }
  void OnTestStart(const testing::TestInfo&) override { test_.take(); }
  void OnTestEnd(const testing::TestInfo&) override { test_.restore(); }
  void OnTestSuiteEnd(const testing::TestSuite&) override { suite_.restore(); }
  Snapshot suite_, test_;
};

const bool g_installed = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new ProcessGuard);
  // No test opens a window that waits for a person: the program's message
  // boxes and file choosers stay closed here and in the programs a test
  // starts, with a display or without. A test that shows one on purpose
  // runs its program with TARNWHEEL_NO_DIALOGS=0 (kept: not overwritten).
  setenv("TARNWHEEL_NO_DIALOGS", "1", 0);
  return true;
}();

}  // namespace
