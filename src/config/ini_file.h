// The port INI file ("vorlune-port.ini" beside the executable): key=value
// lines that carry the window, display and rendering choices of a launcher
// or the settings menu, and the bridge that copies the recognised keys into
// the process environment, where the display and renderer code reads them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

struct IniFile {
  std::filesystem::path path;                // the file last loaded (or to be written)
  std::map<std::string, std::string> values;  // byte-ordered keys; last occurrence wins
};

// The program's port INI; empty until start-up loads it.
extern IniFile port_ini;

// Sets ini.path, clears the values and reads the file: each line with a "="
// that is neither its first character nor preceded by a "#" in the first
// column gives key (text before the first "=") and value (the rest, one
// trailing carriage return dropped). Nothing is trimmed. A missing or
// unreadable file leaves the values empty.
void config_ini_load(IniFile& ini, const std::filesystem::path& path);

// The stored value of exactly key, else def.
std::string config_ini_get(const IniFile& ini, const std::string& key, const std::string& def);

// The stored value when it is a whole decimal number (leading blanks and a
// sign allowed) in -1..32767, else def.
int32_t config_ini_get_int(const IniFile& ini, const std::string& key, int32_t def);

// Copies port_ini's recognised keys into the environment (overwriting
// inherited values; empty values leave a variable alone), maps "style"
// vibrant/neutral onto PSX_POST_SHADER, and defaults
// PS1_VORLUNE_FILL_SCREEN to "1". With PS1_VORLUNE_TEST_ORIGINAL beginning
// with "1" only the window and display keys are applied.
void config_port_ini_to_env();
