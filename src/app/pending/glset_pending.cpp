/*
 * Turns the text of resolution and supersampling settings into numbers, and those numbers into a
 * whole internal scale. A line count of 1 stands for native and -1 for the display's height;
 * supersampling is in thousandths. Nothing is kept between calls, and the 0 of a refused
 * supersample text counts as no supersampling in the scale calculation.
 */
#include "app/pending/glset_pending.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <strings.h>

bool display_parse_resolution_preset(const char* text, int* lines) {
  if (!text || !lines) return false;
  static const struct {
    const char* name;
    int lines;
  } kNames[] = {{"native", 1}, {"display", -1}, {"720", 720},   {"720p", 720}, {"1080", 1080}, {"1080p", 1080},
                {"1440", 1440}, {"1440p", 1440}, {"4k", 2160}, {"5k", 2880}, {"8k", 4320}};
  for (const auto& n : kNames)
    if (strcasecmp(text, n.name) == 0) {
      *lines = n.lines;
      return true;
    }
  if (!*text) return false;
  int value = 0;
  for (const char* p = text; *p; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    // Past 8640 the value stops growing, so a long number cannot overflow, while its remaining
    // characters are still checked.
    if (value < 8641) value = value * 10 + (*p - '0');
  }
  if (value < 2 || value > 8640) return false;
  *lines = value;
  return true;
}

int display_parse_supersample(const char* text) {
  if (!text || !std::isdigit(static_cast<unsigned char>(*text))) return 0;
  const char* p = text;
  int whole = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    whole = whole * 10 + (*p++ - '0');
    if (whole > 100) return 0;
  }
  int fraction = 0, digits = 0;
  if (*p == '.') {
    ++p;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
      // Digits after the third are dropped, not rounded: "1.2509" gives 1250.
      if (digits < 3) {
        fraction = fraction * 10 + (*p - '0');
        ++digits;
      }
      ++p;
    }
  }
  // Pads to thousandths, so "1.5x" becomes 1 * 1000 + 500 = 1500.
  while (digits < 3) {
    fraction *= 10;
    ++digits;
  }
  if (*p == 'x' || *p == 'X') ++p;
  if (*p) return 0;
  const int value = whole * 1000 + fraction;
  return value >= 1000 && value <= 4000 ? value : 0;
}

int display_compute_internal_scale(int preset, int base, int display_lines, int maximum, int supersample) {
  int64_t target;
  if (supersample > 1000) {
    const int64_t ss = supersample > 4000 ? 4000 : supersample;
    if (preset == -1)
      target = display_lines > 0 ? (display_lines * ss + 999) / 1000 : display_lines;
    else if (preset > 1)
      target = static_cast<int64_t>(preset) * ss > 34560000 ? 34560 : (preset * ss + 999) / 1000;
    else
      target = 1;
  } else {
    target = preset == -1 ? display_lines : preset;
  }
  // Native and an unknown display height (0 or less) both end here.
  if (target < 2) return 1;
  if (base <= 0) base = 240;
  if (target <= base) return 1;
  // Rounds up so the picture has at least the target lines: 1080 over 240 gives 5, or 7 at
  // supersample 1500 (1620 lines).
  int64_t scale = (target + base - 1) / base;
  if (scale > maximum) scale = maximum;
  return scale < 1 ? 1 : static_cast<int>(scale);
}

const char* display_resolution_preset_label(int lines) {
  switch (lines) {
    case 1: return "Native";
    case 720: return "720p";
    case 1080: return "1080p";
    case 1440: return "1440p";
    case 2160: return "4K";
    case 2880: return "5K";
    case 4320: return "8K";
    case -1: return "Match display";
    // A custom count such as 900 has no label, so callers must handle null.
    default: return nullptr;
  }
}
