// Crash and run reports: written into the report folder (never the current
// folder), whole or not at all, and never through a planted symbolic link.
#include "diag/diag.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(ReportFiles, PlantedLinkIsReplacedNotFollowed) {
  tw_test::TempDir dir("tw-diag-");
  const fs::path victim = dir.write("victim.txt", "keep me");
  const fs::path report = dir.path() / "psx_last_run_report.json";
  fs::create_symlink(victim, report);
  crash_set_report_dir(dir.path());
  crash_write_run_report("guest \"fault\"", nullptr);
  crash_set_report_dir({});
  EXPECT_EQ(slurp(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(report)));
  EXPECT_NE(slurp(report).find("\"reason\": \"guest \\\"fault\\\"\",\n"), std::string::npos) << slurp(report);
  // Nothing but the two files: no temporary file left behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST(ReportFiles, DefaultFolderIsTheExecutablesNotTheCurrentOne) {
  tw_test::TempDir dir("tw-diag-");
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  crash_set_report_dir({});
  const fs::path exe_dir = fs::canonical("/proc/self/exe").parent_path();
  EXPECT_EQ(crash_report_dir(), exe_dir);
  ASSERT_TRUE(crash_publish_report("tw_diag_test_report.txt", "x\n"));
  fs::current_path(old);
  EXPECT_FALSE(fs::exists(dir.path() / "tw_diag_test_report.txt"));
  EXPECT_EQ(slurp(exe_dir / "tw_diag_test_report.txt"), "x\n");
  fs::remove(exe_dir / "tw_diag_test_report.txt");
  EXPECT_FALSE(crash_publish_report("", "x"));
}

}  // namespace
