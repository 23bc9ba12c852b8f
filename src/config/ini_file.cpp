#include "config/ini_file.h"
#include "platform/regular_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

IniFile port_ini;

namespace {
// Far beyond any port INI; a larger file is not read.
constexpr uint64_t kIniFileMaxBytes = 16u << 20;
}  // namespace

void config_ini_load(IniFile& ini, const std::filesystem::path& path) {
  ini.path = path;
  ini.values.clear();
  std::string text;
  if (!platform_read_regular_file(path, kIniFileMaxBytes, &text, nullptr)) return;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0 || line[0] == '#') continue;
    if (line.back() == '\r') line.pop_back();
    // A carriage return can only have been the last character, after "=".
    ini.values[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

std::string config_ini_get(const IniFile& ini, const std::string& key, const std::string& def) {
  const auto it = ini.values.find(key);
  return it == ini.values.end() ? def : it->second;
}

int32_t config_ini_get_int(const IniFile& ini, const std::string& key, int32_t def) {
  const std::string text = config_ini_get(ini, key, "");
  if (text.empty()) return def;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || errno == ERANGE) return def;
  if (v < -1 || v > 32767) return def;
  return static_cast<int32_t>(v);
}

namespace {

struct EnvKey {
  const char* key;
  const char* variable;
  bool kept_for_original;
};

// The keys the bridge copies, in processing order. The window and display
// keys stay when the original look is asked for; the enhancements do not.
constexpr EnvKey kEnvKeys[] = {
    {"fill", "PS1_VORLUNE_FILL_SCREEN", true},
    {"aspect", "PS1_VORLUNE_OUTPUT_ASPECT", true},
    {"width", "PS1_VORLUNE_WINDOW_WIDTH", true},
    {"height", "PS1_VORLUNE_WINDOW_HEIGHT", true},
    {"refresh", "PS1_VORLUNE_REFRESH_HZ", true},
    {"resolution", "PSX_INTERNAL_RESOLUTION", false},
    {"aa", "PSX_AA_MODE", false},
    {"filter", "PSX_TEXTURE_FILTER", false},
    {"geometry", "PSX_GEOMETRY_CORRECTION", false},
    {"perspective", "PSX_PERSPECTIVE_TEXTURING", false},
    {"cpu", "PSX_PGXP_CPU_MODE", false},
    {"color", "PSX_PGXP_COLOR", false},
    {"lod", "PSX_TEXTURE_LOD", false},
    {"aniso", "PSX_ANISO", false},
    {"fmv", "PSX_FMV_CHROMA", false},
    {"vsync", "PSX_VSYNC", false},
    {"bloom", "PSX_BLOOM", false},
};

bool original_look() {
  const char* v = std::getenv("PS1_VORLUNE_TEST_ORIGINAL");
  return v && v[0] == '1';
}

}  // namespace

void config_port_ini_to_env() {
  for (const EnvKey& k : kEnvKeys) {
    if (!k.kept_for_original && original_look()) continue;
    const std::string value = config_ini_get(port_ini, k.key, "");
    if (!value.empty()) setenv(k.variable, value.c_str(), 1);
  }
  if (!original_look()) {
    const std::string style = config_ini_get(port_ini, "style", "");
    if (style == "vibrant" || style == "neutral") {
      const std::filesystem::path shader = port_ini.path.parent_path() / "vorlune-postfx" / (style + ".pfx");
      setenv("PSX_POST_SHADER", shader.c_str(), 1);
    }
  }
  // The picture keeps the game's aspect unless the player asked to fill.
  if (!std::getenv("PS1_VORLUNE_FILL_SCREEN")) setenv("PS1_VORLUNE_FILL_SCREEN", "0", 1);
}
