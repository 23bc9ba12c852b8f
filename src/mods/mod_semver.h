// Version texts of mod packages: reading "major.minor.patch[-prerelease]",
// ordering two versions and testing a version against a one-condition
// requirement (">=1.2.0", "^1.0.0", "*", an exact text, ...). Stateless.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace TarnwheelV4 {

struct ModSemver {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  std::string prerelease;  // everything after the first "-"
  bool valid = false;
};

// Exactly three decimal components; "1.2.3." is taken as 1.2.3 (stored
// manifests use it), "+" is an ordinary character.
ModSemver mod_semver_parse(std::string_view text);
// Sign orders a against b. Two valid versions compare by number, a release
// after its prereleases, prereleases byte-wise; otherwise the whole texts
// compare byte-wise (so ">=1.2" compares with the text "1.2").
int mod_semver_compare(std::string_view a, std::string_view b);
bool mod_semver_satisfies(std::string_view version, std::string_view requirement);

}  // namespace TarnwheelV4
