// The port INI file and its typed getters.
#include <cstdint>

#include "config/ini_file.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = fuzz::write("ini/port.ini", data, size);
  IniFile ini;
  config_ini_load(ini, path);
  for (const auto& [key, value] : ini.values) {
    (void)config_ini_get_int(ini, key, -5);
    (void)config_ini_get(ini, key, "");
  }
  return 0;
}
