// Shared helpers of the system tests: a private temporary folder and the
// headless runner started as a child process.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "platform/process.h"

namespace systest {

class TempDir : public tw_test::TempDir {
 public:
  TempDir() : tw_test::TempDir("tw-app-") {}
};

struct RunnerResult {
  int exit_code = -1;
  std::string out;  // standard output and error together
};

// Runs the runner with args in folder dir (its crash and run reports go to
// the runner's own folder, never the working folder).
inline RunnerResult run_runner(const std::vector<std::string>& args, const std::filesystem::path& dir) {
  ProcessOptions o;
  o.program = TW_RUNNER;
  o.args = args;
  o.working_dir = dir.string();
  o.merge_stderr = true;
  ProcessResult r = run_process(o);
  RunnerResult out;
  out.exit_code = r.started ? r.exit_code : -1;
  out.out = r.out + r.err + r.error;
  return out;
}

inline bool contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

}  // namespace systest
