// Parsers shared by game.toml and settings.toml: internal-resolution texts,
// "W:H" aspect ratios and numbers written with or without a decimal point.
//
// Resolution codes (i32): 0 not set, 1 native, -1 match the display, any
// other value a number of output lines (2..8640).
#pragma once
#include <cstdint>
#include <string>

#include "util/toml_doc.h"

struct ResolutionPreset {
  const char* name;   // matched ignoring ASCII case
  const char* label;  // display text
  int32_t lines;
};
inline constexpr ResolutionPreset kResolutionPresets[] = {
    {"native", "Native", 1},  {"720p", "720p", 720}, {"1080p", "1080p", 1080}, {"1440p", "1440p", 1440},
    {"4k", "4K", 2160},       {"5k", "5K", 2880},    {"8k", "8K", 4320},       {"display", "Match display", -1},
};

// A preset name (whole text, any ASCII case) or decimal digits only giving
// 2..8640 lines. Writes *out and returns true on success; false otherwise
// (null or empty text included), *out untouched.
bool config_parse_resolution(const char* text, int32_t* out);

// "W:H" with W and H in 1..99 (each part a whole signed decimal, leading
// blanks and a sign allowed), no narrower than 4:3 and no wider than 32:9.
// Writes both outputs and returns true on success; false otherwise.
bool config_parse_aspect_ratio(const std::string& text, uint32_t* w, uint32_t* h);

// table[key] as a double: floats as they are, integers converted. A missing
// key or another type raises the TOML library's own error.
double config_toml_as_float(const TomlValue& table, const std::string& key);
