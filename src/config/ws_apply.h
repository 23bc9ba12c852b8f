// Hands the game's widescreen tables to the widescreen engine.
#pragma once
#include "config/game_config.h"

// Installs the game's widescreen options and site tables in the engine,
// replacing whatever an earlier call installed: the 2D/3D switches, the
// UI-squash words, the gameplay-state word, the native-wide HUD range and
// backdrop and edge options, the HUD shift-all and list pre-walk flags, the
// guard margins, every cull site list and rule table (the NCLIP keep and
// exact sites, the a1 and screen-x sites among them), the aspect cone, the
// dome call sites, the screen-size immediates, the bg2d layout, the backdrop
// x sites and the functions acted on at entry (sprite tags, backdrop
// unsquash, the bg2d set-up function). The mode and target aspect are the player's choice
// and go through ws_set_mode together with c.sprite_anchor_addr and
// c.hud_sprt_squash at start-up.
void config_apply_widescreen(const GameConfig& c);
