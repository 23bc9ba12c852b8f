// Shared helpers of the widescreen, draw-distance and fingerprint tests: a
// minimal game.toml head and a table-of-cases runner over the real reader.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "game_toml_test_util.h"

// [game] with the whole load layout (no executable needed) and [recompiler].
inline const std::string kWsHead =
    "[game]\nname = \"Demo\"\nexe = \"game.exe\"\nload_address = \"80010000\"\nentry_pc = \"80010000\"\n"
    "text_size = \"1000\"\nstack_base = \"801FFFF0\"\n[recompiler]\nseeds = \"seeds.txt\"\n";

struct WsCase {
  std::string text;  // appended to kWsHead
  std::string want;  // "" accepted; "@..." the game.toml path then ": " then the rest; else exact
};

// Loads every case's file and compares the outcome.
inline void run_ws_cases(const WsCase* begin, const WsCase* end) {
  Project p;
  for (const WsCase* c = begin; c != end; ++c) {
    const std::filesystem::path file = p.toml(kWsHead + c->text);
    std::string want = c->want;
    if (!want.empty() && want[0] == '@') want = file.string() + ": " + want.substr(1);
    EXPECT_EQ(load_game(file), want) << "for:\n" << c->text;
  }
}

// The record of an accepted file.
inline GameConfig load_ws_ok(const std::string& text) {
  Project p;
  GameConfig c;
  EXPECT_EQ(load_game(p.toml(kWsHead + text), &c), "") << "for:\n" << text;
  return c;
}
