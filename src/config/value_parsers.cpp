#include "config/value_parsers.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "config/config_values.h"

bool config_parse_resolution(const char* text, int32_t* out) {
  if (!text || !*text) return false;
  const std::string lower = config_ascii_lower(text);
  for (const auto& preset : kResolutionPresets) {
    if (lower == preset.name) {
      *out = preset.lines;
      return true;
    }
  }
  int32_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    if (value > 8640) return false;
  }
  if (value < 2) return false;
  *out = value;
  return true;
}

namespace {

// A whole text as a signed decimal 32-bit integer (strtol rules: leading
// white space and a sign accepted); false on no digits, trailing text or
// overflow.
bool parse_int32_whole(const std::string& part, int32_t* out) {
  if (part.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(part.c_str(), &end, 10);
  if (end == part.c_str() || end != part.c_str() + part.size() || errno == ERANGE) return false;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  // strtoll accepts a lone sign followed by nothing only as "no conversion";
  // make sure at least one digit was consumed.
  bool digit = false;
  for (const char* p = part.c_str(); p < end; ++p) digit = digit || std::isdigit(static_cast<unsigned char>(*p));
  if (!digit) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

bool config_parse_aspect_ratio(const std::string& text, uint32_t* w, uint32_t* h) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  int32_t width = 0, height = 0;
  if (!parse_int32_whole(text.substr(0, colon), &width) || !parse_int32_whole(text.substr(colon + 1), &height)) {
    return false;
  }
  if (width < 1 || width > 99 || height < 1 || height > 99) return false;
  if (width * 3 < height * 4 || width * 9 > height * 32) return false;
  *w = static_cast<uint32_t>(width);
  *h = static_cast<uint32_t>(height);
  return true;
}

double config_toml_as_float(const TomlValue& table, const std::string& key) {
  const TomlValue& v = toml_find(table, key);
  if (v.is_integer()) return static_cast<double>(v.as_integer());
  return v.as_floating();
}
