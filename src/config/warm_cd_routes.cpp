// Warm CD routes declared in [runtime]: [[runtime.warm_cd_routes]] and the
// older single table [runtime.warm_cd_route].
#include <cstdio>

#include <fmt/format.h>

#include "config/runtime_settings_internal.h"

using namespace config_detail;

namespace {
// The largest signed 32-bit value, so an LBA that passes the range test fits uint32_t without
// loss.
constexpr uint64_t kMaxLba = 0x7FFFFFFF;
constexpr size_t kMaxRoutes = 16;     // the drive's warm-route table
constexpr size_t kMaxRouteLbas = 64;
}  // namespace

// Checks one route and appends it to warm_cd_routes. The route is built in a local and pushed
// last, so a refused one leaves the list as it was. Context is the table's name as shown in the
// messages.
void GameRuntimeSettings::config_read_warm_cd_route(const TomlValue& route, const std::string& context) {
  const TomlValue* arm = find_key(route, "arm_lba");
  const TomlValue* lbas = find_key(route, "lbas");
  // Both pointers are dereferenced below, so this relies on fail not returning.
  if (!arm || !lbas) fail(context + " arm_lba and lbas are required");
  WarmCdRoute r;
  const int64_t arm_lba = arm->as_integer();
  if (!in_range(arm_lba, 0, kMaxLba)) fail(fmt::format("{} arm_lba out of range: {}", context, arm_lba));
  r.arm_lba = static_cast<uint32_t>(arm_lba);
  const auto& list = lbas->as_array();
  std::vector<int64_t> values;
  values.reserve(list.size());
  for (const TomlValue& e : list) values.push_back(e.as_integer());
  // An empty list must be refused here because the duplicate test below calls front() on the list
  // of each route.
  if (values.empty() || values.size() > kMaxRouteLbas) fail(context + " lbas must contain 1..64 entries");
  for (const int64_t lba : values) {
    if (!in_range(lba, 0, kMaxLba)) fail(fmt::format("{} LBA out of range: {}", context, lba));
    r.lbas.push_back(static_cast<uint32_t>(lba));
  }
  if (const TomlValue* budget = find_key(route, "instant_max_per_frame")) {
    const int64_t n = budget->as_integer();
    if (!in_range(n, 1, 4096)) fail(fmt::format("{} instant_max_per_frame out of range (1..4096): {}", context, n));
    r.instant_max_per_frame = static_cast<uint32_t>(n);
  }
  for (const WarmCdRoute& other : warm_cd_routes) {
    // A route is identified by its arm LBA and first LBA together. Arm 1000 with [2000, 2001] and
    // arm 1000 with [3000] can coexist; a second arm 1000 starting at 2000 is refused even if the
    // rest differs.
    if (other.arm_lba == r.arm_lba && other.lbas.front() == r.lbas.front()) {
      fail(fmt::format("{} duplicates route arm {} / first LBA {}", context, r.arm_lba, r.lbas.front()));
    }
  }
  warm_cd_routes.push_back(std::move(r));
}

namespace config_detail {

// Both forms may appear in one file: the single table is appended first, so an entry of the list
// that repeats it is reported as the duplicate.
void read_warm_cd_routes(GameRuntimeSettings& out, const TomlValue& runtime) {
  if (const TomlValue* single = find_key(runtime, "warm_cd_route")) {
    std::fputs("tarnwheel: warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]\n", stderr);
    (void)single->as_table();
    out.config_read_warm_cd_route(*single, "[runtime.warm_cd_route]");
  }
  if (const TomlValue* routes = find_key(runtime, "warm_cd_routes")) {
    // The type test comes first, so that a value that is no array gets this message and as_array()
    // is not called on it.
    if (!routes->is_array() || routes->as_array().empty() || routes->as_array().size() > kMaxRoutes) {
      fail("[[runtime.warm_cd_routes]] must contain 1..16 routes");
    }
    const auto& list = routes->as_array();
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list[i].is_table()) fail("[[runtime.warm_cd_routes]] entries must be tables");
      // Entry numbers in the messages count from 0.
      out.config_read_warm_cd_route(list[i], fmt::format("[[runtime.warm_cd_routes]] entry {}", i));
    }
  }
}

}  // namespace config_detail
