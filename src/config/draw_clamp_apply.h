// Hands the game's [[draw_distance.clamp]] sites to the interpreter.
#pragma once
#include <cstdint>

#include "config/game_config.h"

// Installs c.draw_distance_clamps as the interpreter's clamp table
// (replacing any earlier table) and turns clamping on exactly when at least
// one site is configured. Returns the number of sites stored (the
// interpreter keeps at most 256).
uint32_t config_apply_draw_distance_clamps(const GameConfig& c);
