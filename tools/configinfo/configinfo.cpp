// configinfo: prints the run-time settings that a game.toml gives, one
// "field = value" line each, after its path and project root.
//   configinfo <game.toml>
// Exit status 0 when the file was read, 1 with a "tarnwheel: " line on the
// standard error stream when it was refused, 2 on a usage error.
#include <cstdio>
#include <string>

#include "config/game_config.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <game.toml>\n", argc > 0 ? argv[0] : "configinfo");
    return 2;
  }
  GameConfig config;
  std::string error;
  if (!config_load_runtime_settings(argv[1], config, error)) {
    std::fprintf(stderr, "tarnwheel: %s\n", error.c_str());
    return 1;
  }
  std::printf("config_path = \"%s\"\nproject_root = \"%s\"\n", config.config_path.c_str(), config.project_root.c_str());
  const std::string text = config_format_runtime_settings(config.runtime);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
