// settings.toml for a launcher: the whole file from a UserSettings record,
// one [controller] flag edited in place, and the path rendering shared with
// start-up (remembered paths relative to a base folder when inside it).
//
// Both writers publish atomically: the new text goes to a temporary file in
// the same folder, is synced and renamed over settings.toml, so a crash or a
// full disk leaves the old file whole.
//
// The port INI writer (config_ini_save) keeps the previous file as
// "<file>.bak" beside the new one.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "config/user_settings.h"

struct IniFile;

// Writes every present setting in the fixed layout (turbo_loads and the
// pN_analog keys are never written). Creates the settings folder when
// missing. True when the whole file was published; false (old file kept)
// when it cannot be created or written.
bool config_write_settings_toml(const std::filesystem::path& settings_path, const UserSettings& s);

// The text between the quotes of a path value: path relative to the folder of
// settings_path when it lies inside it, else unchanged; backslashes become
// forward slashes.
std::string config_settings_path_text(const std::filesystem::path& settings_path, const std::filesystem::path& path);

// path relative to base when both are non-empty, path is absolute and it
// lies inside base (weakly canonical forms compared); else path unchanged.
// path equal to base gives ".".
std::filesystem::path config_path_relative_to(const std::filesystem::path& path, const std::filesystem::path& base);

// Sets "key = true|false" inside the first [controller] table of the file,
// keeping every other line as it is (the key's line is replaced, or the line
// is inserted after the table's last non-blank line, or the table is
// appended). A missing file counts as empty. False with the file untouched
// for an empty key, a file that exists but cannot be read, or a failed write.
bool config_set_controller_bool(const std::filesystem::path& path, std::string_view key, bool value);

// text as a TOML basic string body (no quotes): backslash, double quote and
// control characters escaped.
std::string config_toml_escape(std::string_view text);

// Writes ini back to ini.path: the comment line "# Tarnwheel native port
// settings", then one "key=value" line per entry in the map's (byte-wise)
// key order, nothing quoted or escaped. The new text is written to a
// temporary file beside the file and synced; the previous file, when there
// is one, is kept as "<file>.bak" (a hard link, else a copy, replacing an
// older backup); then the temporary file is renamed over the file in one
// step, so the folder always holds a whole settings file. True when the
// file now holds the map; false with the file untouched (and, when error is
// given, the reason in it) when the folder is not writable or a write,
// the backup or the rename fails.
bool config_ini_save(const IniFile& ini, std::string* error = nullptr);
