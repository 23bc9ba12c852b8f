// configinfo: prints the record that a game.toml gives, one "field = value"
// line each (paths and texts quoted, addresses in hex), the run-time
// settings among them.
//   configinfo <game.toml>
// Exit status 0 when the file was read, 1 with a "tarnwheel: " line on the
// standard error stream when it was refused, 2 on a usage error.
#include <cstdio>
#include <exception>
#include <string>

#include "config/game_config.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <game.toml>\n", argc > 0 ? argv[0] : "configinfo");
    return 2;
  }
  std::string text;
  try {
    text = config_format_game_config(config_load_game_toml(argv[1]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwheel: %s\n", e.what());
    return 1;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
