/*
 * Checks the parsers for resolution and aspect ratio texts and the reader for TOML numbers. The
 * two text parsers return whether the text was valid and write their outputs only on success,
 * which the tests verify by filling the outputs with marker values first. The TOML reader has no
 * such result and throws instead.
 */
#include <gtest/gtest.h>

#include "config/value_parsers.h"
#include "config_test_util.h"

TEST(ConfigParseResolution, PresetsAndLineCounts) {
  struct Case {
    const char* text;
    bool ok;
    int32_t code;
  };
  // Presets and plain line counts share one code: 1 stands for native, -1 for display, and other
  // codes are heights from 2 to 8640. The text "1" is refused, so native is reached by name alone.
  // The whole text must match; a sign, space or extra letter fails.
  const Case cases[] = {
      {"native", true, 1},   {"Native", true, 1},      {"display", true, -1}, {"DISPLAY", true, -1},
      {"720p", true, 720},   {"1080P", true, 1080},    {"1440p", true, 1440}, {"4K", true, 2160},
      {"4k", true, 2160},    {"5k", true, 2880},       {"8K", true, 4320},    {"1080", true, 1080},
      {"0720", true, 720},   {"2", true, 2},           {"8640", true, 8640},  {"8641", false, 0},
      {"99999", false, 0},   {"99999999999999", false, 0}, {"1", false, 0}, {"0", false, 0},
      {"", false, 0},        {"720px", false, 0},      {" 720", false, 0},    {"1080p ", false, 0},
      {"+720", false, 0},    {"-1", false, 0},         {"4 k", false, 0},
  };
  for (const Case& c : cases) {
    int32_t code = 12345;
    EXPECT_EQ(config_parse_resolution(c.text, &code), c.ok) << c.text;
    EXPECT_EQ(code, c.ok ? c.code : 12345) << c.text;  // untouched on failure
  }
  int32_t code = 7;
  EXPECT_FALSE(config_parse_resolution(nullptr, &code));
  EXPECT_EQ(code, 7);
}

TEST(ConfigParseAspectRatio, WidthHeightWithinFourThirdsToThirtyTwoNinths) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t w, h;
  };
  // The ratio is not the only test: 100:75 equals 4:3 and is still refused. 33:9 is just too wide
  // and 5:4 too narrow. 4294967312 is 2^32 + 16 and must not wrap to 16. A space is accepted
  // before either number but not after the last.
  const Case cases[] = {
      {"4:3", true, 4, 3},    {"16:9", true, 16, 9},  {"21:9", true, 21, 9},   {"16:10", true, 16, 10},
      {"32:9", true, 32, 9},  {"+16:9", true, 16, 9}, {"16: 9", true, 16, 9}, {" 16:9", true, 16, 9},
      {"33:9", false, 0, 0},  {"5:4", false, 0, 0},   {"100:75", false, 0, 0}, {":9", false, 0, 0},
      {"16:", false, 0, 0},   {"169", false, 0, 0},   {"16:9:1", false, 0, 0}, {"16:9 ", false, 0, 0},
      {"0:0", false, 0, 0},   {"-16:9", false, 0, 0}, {"16:-9", false, 0, 0},  {"", false, 0, 0},
      {"4294967312:9", false, 0, 0}, {"16.0:9", false, 0, 0}, {"+:9", false, 0, 0}, {"16:0x9", false, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t w = 77, h = 88;
    EXPECT_EQ(config_parse_aspect_ratio(c.text, &w, &h), c.ok) << c.text;
    EXPECT_EQ(w, c.ok ? c.w : 77u) << c.text;
    EXPECT_EQ(h, c.ok ? c.h : 88u) << c.text;
  }
  uint32_t w = 1, h = 1;
  // The explicit length 5 keeps the NUL in the string; built from the literal alone, it would end
  // after "16:9" and be valid.
  EXPECT_FALSE(config_parse_aspect_ratio(std::string("16:9\0", 5), &w, &h)) << "an embedded NUL is trailing text";
}

// Integers are widened to floating point, but text that looks like a number and booleans are not
// converted. The sample values are exact in binary, so plain equality works.
TEST(ConfigTomlAsFloat, IntegersAndFloatsOnly) {
  const TomlValue t = parse_toml("i = 2\nf = 0.25\nneg = -3\ns = \"1.5\"\nb = true\n");
  EXPECT_EQ(config_toml_as_float(t, "i"), 2.0);
  EXPECT_EQ(config_toml_as_float(t, "f"), 0.25);
  EXPECT_EQ(config_toml_as_float(t, "neg"), -3.0);
  EXPECT_THROW(config_toml_as_float(t, "s"), TomlError);
  EXPECT_THROW(config_toml_as_float(t, "b"), TomlError);
  EXPECT_THROW(config_toml_as_float(t, "missing"), std::out_of_range);
}
