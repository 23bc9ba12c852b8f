// The TOML readers: game.toml (with its run-time and widescreen tables), a
// BIOS profile, settings.toml, game_options.toml and the [video] fov_scale
// reader, each on the same document. Every fault must come back as an
// exception or a flag, never a crash.
#include <cstdint>
#include <exception>

#include "config/game_config.h"
#include "config/game_options.h"
#include "config/program_profile.h"
#include "config/user_settings.h"
#include "fuzz_util.h"
#include "gte/pgxp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool project = [] {
    fuzz::write("toml/.git/HEAD", std::string("ref"));
    return true;
  }();
  (void)project;
  const auto path = fuzz::write("toml/game/game.toml", data, size);
  try {
    (void)config_load_game_toml(path);
  } catch (const std::exception&) {
  }
  try {
    (void)config_load_program_profile(path);
  } catch (const std::exception&) {
  }
  (void)config_load_settings_toml(path);
  try {
    (void)config_load_game_options_toml(path);
  } catch (const std::exception&) {
  }
  (void)psx_gte_read_fov_scale(path.c_str());
  return 0;
}
