// Stand-ins for presentation services the video options at launch call
// (display modes and internal-scale presets), until their owner lands them.
#pragma once

// "native" 1, "display" -1, 720/1080/1440 with an optional "p", "4k" 2160,
// "5k" 2880, "8k" 4320 (case-insensitive), or 2..8640 lines.
bool display_parse_resolution_preset(const char* text, int* lines);
// Thousandths 1000..4000 of "<digits>[.<digits>][x]", 0 when refused.
int display_parse_supersample(const char* text);
// The internal scale for a preset (lines, -1 display, 1 native), the base
// lines, the display height, the maximum scale and the supersample.
int display_compute_internal_scale(int preset, int base, int display_lines, int maximum, int supersample);
// "Native", "720p", ... "Match display"; null for other line counts.
const char* display_resolution_preset_label(int lines);
