// Readers of the widescreen tables of game.toml ([widescreen] and the
// tables under it) and of [draw_distance]. They run as stages of
// config_load_game_toml; every fault throws (std::runtime_error with the
// message, or the TOML library's own type/key error), and the first one refuses the
// whole file. `shown` is the game.toml path that leads most messages.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "util/toml_doc.h"

#include "config/game_config.h"

// The [widescreen] keys, then [widescreen.cull] (with its aspect cone),
// [widescreen.bg2d], [widescreen.backdrop] and [widescreen.dome].
void config_read_widescreen_tables(const TomlValue& root, const std::string& shown, GameConfig& c);

// [[draw_distance.clamp]] into c.draw_distance_clamps.
void config_read_draw_distance(const TomlValue& root, const std::string& shown, GameConfig& c);

// Appends table[key] (an array of hex strings named "widescreen.cull.<key>")
// to out; leaves out alone when the key is absent.
void config_read_cull_site_list(const TomlValue& table, const char* key, std::vector<uint32_t>& out);

// table[key]: required, exactly three hex strings named
// "widescreen.cull.aspect_cone.<key>".
void config_read_aspect_cone_triple(const TomlValue& table, const std::string& shown, const char* key,
                                    uint32_t out[3]);

// An aspect-cone site's register index: site[key] when present (an
// integer), else fallback; must be 0..31.
uint32_t config_read_aspect_cone_site_reg(const TomlValue& site, const std::string& shown, const char* key,
                                          uint32_t fallback);

// table[key] as a hex field named "widescreen.bg2d.<key>"; 0 when absent.
uint32_t config_read_bg2d_addr(const TomlValue& table, const char* key);

// table[key] as an integer in 1..4294967295; fallback when absent.
uint32_t config_read_bg2d_value(const TomlValue& table, const char* key, uint32_t fallback);
