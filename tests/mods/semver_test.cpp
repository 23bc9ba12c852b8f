// Version texts: reading, ordering and requirements, including the forms
// stored manifests rely on ("1.2.3." valid, ">=1.2" compared as text).
#include <gtest/gtest.h>

#include "mods/mod_semver.h"

using namespace TarnwheelV4;

TEST(ModSemver, Parse) {
  struct Case {
    const char* text;
    bool valid;
    int64_t major, minor, patch;
    const char* pre;
  } cases[] = {
      {"1.2.3", true, 1, 2, 3, ""},
      {"1.2.3-", true, 1, 2, 3, ""},
      {"1.2.3.", true, 1, 2, 3, ""},
      {"001.002.003", true, 1, 2, 3, ""},
      {"1.2.3-rc+x", true, 1, 2, 3, "rc+x"},
      {"1.2.3-a-b.c", true, 1, 2, 3, "a-b.c"},
      {"9223372036854775807.0.0", true, INT64_MAX, 0, 0, ""},
      {"9223372036854775808.0.0", false, 0, 0, 0, ""},
      {"12345678901234567890.0.0", false, 0, 0, 0, ""},
      {"1.2", false, 0, 0, 0, ""},
      {"1", false, 0, 0, 0, ""},
      {"", false, 0, 0, 0, ""},
      {"a.b.c", false, 0, 0, 0, ""},
      {"1..3", false, 0, 0, 0, ""},
      {"1.2.3.4", false, 0, 0, 0, ""},
      {"1.2.3.x", false, 0, 0, 0, ""},
      {"1.2.3..", false, 0, 0, 0, ""},
      {"-1.2.3", false, 0, 0, 0, ""},
      {"1.2.3+x", false, 0, 0, 0, ""},
      {" 1.2.3", false, 0, 0, 0, ""},
      {"v1.2.3", false, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ModSemver v = mod_semver_parse(c.text);
    EXPECT_EQ(v.valid, c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.patch, c.patch);
    EXPECT_EQ(v.prerelease, c.pre);
  }
}

TEST(ModSemver, Compare) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"1.10.0", "1.9.0", 1},
      {"2.0.0-rc1", "2.0.0", -1},
      {"2.0.0-beta", "2.0.0-alpha", 1},
      {"1.0.0-alpha.10", "1.0.0-alpha.2", -1},  // prerelease compared as plain bytes
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.2.3-", "1.2.3", 0},
      {"1.2.3.", "1.2.3", 0},
      {"01.2.3", "1.2.3", 0},
      {"abc", "1.0.0", 1},  // invalid side: byte order
      {"1.2", "1.10.0", 1},
      {"2.0.0", "10.0.0", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const int r = mod_semver_compare(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
    const int back = mod_semver_compare(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign);
  }
}

TEST(ModSemver, Satisfies) {
  struct Case {
    const char* version;
    const char* requirement;
    bool ok;
  } cases[] = {
      {"0.0.1", "", true},
      {"anything", "*", true},
      {"1.0.0", ">=1.0.0", true},
      {"1.0.1", ">=1.0.0", true},
      {"0.9.9", ">=1.0.0", false},
      {"1.0.0", ">1.0.0", false},
      {"1.0.1", ">1.0.0", true},
      {"1.0.0-rc1", "<=1.0.0", true},
      {"1.0.0", "<1.0.0", false},
      {"1.0.0", "^1.0.0", true},
      {"1.99.0", "^1.0.0", true},
      {"2.0.0", "^1.0.0", false},
      {"0.9.0", "^1.0.0", false},
      {"1.0.0", "^1.0", false},  // its rest is no version
      {"0.2.0", "^0.2.0", true},
      {"0.9.0", "^0.2.0", true},
      {"0.1.9", "^0.2.0", false},
      {"1.0.0", "1.0.0", true},
      {"1.0.0.", "1.0.0", false},  // exact text, not value
      {"1.0.0", "=1.0.0", false},
      {"1.10.0", ">=1.2", false},  // "1.2" is no version: compared as text
      {"1.3.0", ">=1.2", true},
      {"1.0.0", ">= 1.0.0", true},  // " 1.0.0" is no version either; "1" > " "
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " against " + c.requirement);
    EXPECT_EQ(mod_semver_satisfies(c.version, c.requirement), c.ok);
  }
}
