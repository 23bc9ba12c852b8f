/*
 * Checks how warm CD routes are read from the [runtime] table, which takes them as an array of
 * tables or as one deprecated single table. Small helpers build long inputs for the count limits.
 * The tests cover the stored routes and their order, the warning on stderr, and the exact message
 * for each refused text. Since reading the single form writes to stderr, tests that use it capture
 * that stream around the read and must end one capture before starting the next.
 */
#include <gtest/gtest.h>

#include "config_test_util.h"

namespace {

// Compared with the complete stderr output, newline included, so a second warning or any other
// output would fail the test as well.
const char* kDeprecation = "tarnwheel: warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]\n";

// Counts up from first, so the entries differ: lba_list(3) gives "[1000,1001,1002,]". TOML allows
// the comma before the closing bracket, so the last entry needs no special case, and n = 0 gives a
// valid empty array.
std::string lba_list(int n, int first = 1000) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += std::to_string(first + i) + ",";
  return s + "]";
}

// Each route gets its own arm_lba, because they all share the first LBA 5 and two routes with
// equal arm and first LBA are refused as duplicates. That way routes(17) fails on the count and
// nothing else.
std::string routes(int n) {
  std::string s = "[runtime]\n";
  for (int i = 0; i < n; ++i) s += "[[runtime.warm_cd_routes]]\narm_lba = " + std::to_string(i) + "\nlbas = [5]\n";
  return s;
}

}  // namespace

TEST(ConfigWarmCdRoutes, SingleTableIsDeprecatedButRead) {
  // The capture must be open before the read, as the warning is written while the text is being
  // read.
  testing::internal::CaptureStderr();
  const GameRuntimeSettings s = READ_OK("[runtime.warm_cd_route]\narm_lba = 100\nlbas = [200, 201]\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kDeprecation);
  // ASSERT stops the test here if the list is empty, so the indexing below stays in range.
  ASSERT_EQ(s.warm_cd_routes.size(), 1u);
  EXPECT_EQ(s.warm_cd_routes[0].arm_lba, 100u);
  EXPECT_EQ(s.warm_cd_routes[0].lbas, (std::vector<uint32_t>{200, 201}));
  // The key was not written, so this is the default for a route.
  EXPECT_EQ(s.warm_cd_routes[0].instant_max_per_frame, 32u);

  // Second half: the array form must load without any warning.
  testing::internal::CaptureStderr();
  READ_OK("[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [2]\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Covers the upper ends that load: 16 routes, 64 LBAs, arm 0x7FFFFFFF and 4096 per frame. Messages
// holds the values one step beyond.
TEST(ConfigWarmCdRoutes, ArrayRoutesInOrder) {
  const GameRuntimeSettings s = READ_OK(
      "[runtime]\ninstant_max_per_frame = 8\n"
      "[[runtime.warm_cd_routes]]\narm_lba = 0x7FFFFFFF\nlbas = [7, 7, 3]\ninstant_max_per_frame = 4096\n"
      "[[runtime.warm_cd_routes]]\narm_lba = 0x7FFFFFFF\nlbas = [8]\ninstant_max_per_frame = 1\n"
      "[[runtime.warm_cd_routes]]\narm_lba = 0\nlbas = " + lba_list(64) + "\n");
  ASSERT_EQ(s.warm_cd_routes.size(), 3u);
  EXPECT_EQ(s.warm_cd_routes[0].arm_lba, 0x7FFFFFFFu);
  EXPECT_EQ(s.warm_cd_routes[0].lbas, (std::vector<uint32_t>{7, 7, 3}));  // repeats kept
  EXPECT_EQ(s.warm_cd_routes[0].instant_max_per_frame, 4096u);
  // The first route starts at LBA 7 and this one at 8, so the pairs differ and both are kept.
  EXPECT_EQ(s.warm_cd_routes[1].lbas.front(), 8u);  // same arm, other first LBA: a second route
  EXPECT_EQ(s.warm_cd_routes[1].instant_max_per_frame, 1u);
  EXPECT_EQ(s.warm_cd_routes[2].lbas.size(), 64u);
  // The table's own instant_max_per_frame has the same name as the route key, but neither
  // overwrites the other.
  EXPECT_EQ(s.instant_max_per_frame, 8u);
  EXPECT_EQ(READ_OK(routes(16)).warm_cd_routes.size(), 16u);

  // Both forms share one list, the single table first.
  testing::internal::CaptureStderr();
  // Inline tables let both forms stand under one [runtime] header.
  const GameRuntimeSettings both = READ_OK(
      "[runtime]\nwarm_cd_route = { arm_lba = 1, lbas = [2] }\nwarm_cd_routes = [ { arm_lba = 3, lbas = [4] } ]\n");
  // The text is dropped, since the warning is already checked above; the call is still needed to
  // end the capture.
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(both.warm_cd_routes.size(), 2u);
  EXPECT_EQ(both.warm_cd_routes[0].arm_lba, 1u);
  EXPECT_EQ(both.warm_cd_routes[1].arm_lba, 3u);
}

TEST(ConfigWarmCdRoutes, Messages) {
  // Entries are numbered from 0 within the array only. In the row that mixes both forms the
  // array's route is second in the combined list, yet the duplicate is reported as entry 0.
  const std::string e0 = "[[runtime.warm_cd_routes]] entry 0";
  const std::string e1 = "[[runtime.warm_cd_routes]] entry 1";
  // The duplicate rule looks at the arm and the first LBA alone: arm 9 with [10, 11] and arm 9
  // with [10] clash, whatever follows the 10.
  const struct {
    std::string toml;
    std::string message;
  } cases[] = {
      {"[runtime]\nwarm_cd_routes = []\n", "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
      {routes(17), "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
      {"[runtime]\nwarm_cd_routes = { arm_lba = 1, lbas = [2] }\n", "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
      {"[runtime]\nwarm_cd_routes = [ 1 ]\n", "[[runtime.warm_cd_routes]] entries must be tables"},
      {"[runtime]\nwarm_cd_routes = [ { arm_lba = 1, lbas = [2] }, \"x\" ]\n",
       "[[runtime.warm_cd_routes]] entries must be tables"},
      {"[runtime.warm_cd_route]\narm_lba = 1\n", "[runtime.warm_cd_route] arm_lba and lbas are required"},
      {"[runtime.warm_cd_route]\nlbas = [1]\n", "[runtime.warm_cd_route] arm_lba and lbas are required"},
      {"[runtime]\nwarm_cd_route = 5\n", kTomlError},
      {"[[runtime.warm_cd_routes]]\narm_lba = 0x80000000\nlbas = [1]\n", e0 + " arm_lba out of range: 2147483648"},
      {"[[runtime.warm_cd_routes]]\narm_lba = -1\nlbas = [1]\n", e0 + " arm_lba out of range: -1"},
      {"[[runtime.warm_cd_routes]]\narm_lba = \"1\"\nlbas = [1]\n", kTomlError},
      {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = []\n", e0 + " lbas must contain 1..64 entries"},
      {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = " + lba_list(65) + "\n", e0 + " lbas must contain 1..64 entries"},
      {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [1, \"2\"]\n", kTomlError},
      {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = 5\n", kTomlError},
      {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [1]\n[[runtime.warm_cd_routes]]\narm_lba = 2\nlbas = [3, -4]\n",
       e1 + " LBA out of range: -4"},
      {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [2147483648]\n", e0 + " LBA out of range: 2147483648"},
      {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [1]\ninstant_max_per_frame = 0\n",
       e0 + " instant_max_per_frame out of range (1..4096): 0"},
      {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [1]\ninstant_max_per_frame = 4097\n",
       e0 + " instant_max_per_frame out of range (1..4096): 4097"},
      {"[runtime.warm_cd_route]\narm_lba = 1\nlbas = [1]\ninstant_max_per_frame = -3\n",
       "[runtime.warm_cd_route] instant_max_per_frame out of range (1..4096): -3"},
      {"[runtime]\nwarm_cd_route = { arm_lba = 9, lbas = [10, 11] }\nwarm_cd_routes = [ { arm_lba = 9, lbas = [10] } ]\n",
       e0 + " duplicates route arm 9 / first LBA 10"},
      {"[runtime]\nwarm_cd_routes = [ { arm_lba = 9, lbas = [10] }, { arm_lba = 9, lbas = [10, 12] } ]\n",
       e1 + " duplicates route arm 9 / first LBA 10"},
      // Routes are read between instant_max_per_frame and fast_boot.
      {"[runtime]\ninstant_max_per_frame = 0\nwarm_cd_routes = []\n",
       "[runtime] instant_max_per_frame out of range (1..4096): 0"},
      {"[runtime]\nwarm_cd_routes = []\nfast_boot = 1\n", "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
  };
  for (const auto& c : cases) {
    // Rows with the single table may print the warning, so each row is read under its own capture
    // to keep the test output readable.
    testing::internal::CaptureStderr();
    const std::string got = read_settings(c.toml);
    testing::internal::GetCapturedStderr();
    // Compared after the capture has ended, so no row leaves one open for the next.
    EXPECT_EQ(got, c.message) << "for:\n" << c.toml;
  }
}
