/*
 * Turns version texts into three numbers and a prerelease text, orders two of them and tests one
 * against a single condition. mod_semver_satisfies cuts off the operator and leaves the ordering
 * to mod_semver_compare, which parses both sides on each call. Malformed text raises no error: the
 * parsed result stays invalid, and the comparison falls back to the raw texts.
 */
#include "mods/mod_semver.h"

namespace TarnwheelV4 {

namespace {

// One component: ASCII digits only, at most INT64_MAX.
bool read_component(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v cannot pass INT64_MAX. With v at 922337203685477580 a next
    // digit of 7 still fits and 8 is refused.
    if (v > (static_cast<uint64_t>(INT64_MAX) - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = static_cast<int64_t>(v);
  return true;
}

int compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

ModSemver mod_semver_parse(std::string_view text) {
  ModSemver v;
  std::string_view core = text;
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    v.prerelease = std::string(text.substr(dash + 1));
    core = text.substr(0, dash);
  }
  const size_t d1 = core.find('.');
  if (d1 == std::string_view::npos) return v;
  const size_t d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return v;
  std::string_view rest = core.substr(d2 + 1);
  // One trailing "." after the patch number is allowed.
  if (const size_t d3 = rest.find('.'); d3 != std::string_view::npos) {
    if (d3 != rest.size() - 1) return v;
    rest = rest.substr(0, d3);
  }
  // A failure can leave the earlier numbers filled in, so callers must look at valid first.
  if (!read_component(core.substr(0, d1), &v.major) || !read_component(core.substr(d1 + 1, d2 - d1 - 1), &v.minor) ||
      !read_component(rest, &v.patch)) {
    return v;
  }
  v.valid = true;
  return v;
}

int mod_semver_compare(std::string_view a, std::string_view b) {
  const ModSemver va = mod_semver_parse(a);
  const ModSemver vb = mod_semver_parse(b);
  if (!va.valid || !vb.valid) return compare_bytes(a, b);
  if (va.major != vb.major) return va.major < vb.major ? -1 : 1;
  if (va.minor != vb.minor) return va.minor < vb.minor ? -1 : 1;
  if (va.patch != vb.patch) return va.patch < vb.patch ? -1 : 1;
  const bool pa = !va.prerelease.empty();
  const bool pb = !vb.prerelease.empty();
  if (pa != pb) return pa ? -1 : 1;
  return compare_bytes(va.prerelease, vb.prerelease);
}

bool mod_semver_satisfies(std::string_view version, std::string_view requirement) {
  if (requirement.empty() || requirement == "*") return true;
  // Two-character operators come first; otherwise ">=1.2.0" would be read as ">" with the text
  // "=1.2.0".
  if (requirement.starts_with(">=")) return mod_semver_compare(version, requirement.substr(2)) >= 0;
  if (requirement.starts_with("<=")) return mod_semver_compare(version, requirement.substr(2)) <= 0;
  if (requirement.starts_with(">")) return mod_semver_compare(version, requirement.substr(1)) > 0;
  if (requirement.starts_with("<")) return mod_semver_compare(version, requirement.substr(1)) < 0;
  if (requirement.starts_with("^")) {
    const std::string_view rest = requirement.substr(1);
    const ModSemver r = mod_semver_parse(rest);
    const ModSemver v = mod_semver_parse(version);
    // "^1.2.0" accepts 1.9.0 but neither 1.1.9 nor 2.0.0. An invalid text on either side fails
    // instead of being compared byte-wise.
    return r.valid && v.valid && r.major == v.major && mod_semver_compare(version, rest) >= 0;
  }
  return version == requirement;
}

}  // namespace TarnwheelV4
