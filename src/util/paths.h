// Locating the executable's folder and resolving the names the program is
// given (configuration files, the BIOS image, multi-disc lists) against it,
// its ancestors and the versioned data folder "tarnwheel-v4". No function
// throws: a failing filesystem query counts as "absent".
//
// A path "exists" when the filesystem reports any type for it other than
// not-found (following symbolic links).
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Folder of the running executable: the parent of /proc/self/exe; when that
// cannot be read, the parent of $APPIMAGE (made absolute) when set and
// non-empty; then the parent of argv0 made absolute when given; else ".".
std::filesystem::path path_exe_dir(const char* argv0);
// Makes path_exe_dir answer dir (made absolute) whatever argv0 says, so tests
// can give the program a private folder; an empty dir ends the override.
void path_exe_dir_set_override(const std::filesystem::path& dir);
// The executable's folder / name (remembered selections such as "disc.cfg").
std::filesystem::path path_exe_dir_join(const char* argv0, const std::filesystem::path& name);
// The executable's folder / p for a non-empty p (an absolute p stays as it
// is); empty stays empty.
std::filesystem::path path_from_exe_dir(const char* argv0, const std::filesystem::path& p);
// The first folder from base up to the root that contains rel; empty when
// none does. A base that is not an existing folder starts at its parent.
std::filesystem::path path_find_ancestor_with(const std::filesystem::path& base,
                                              const std::filesystem::path& rel);
// Where the configuration file name is: as given, else beside the executable,
// else in the executable's nearest ancestor holding it (absolute forms).
// Empty for an empty name, for a missing absolute name and when not found.
std::filesystem::path path_resolve_config(const std::filesystem::path& name, const char* argv0);
// Where a user-given file (the BIOS image) is, tolerating letter case and
// looking beside the executable, in its ancestors and in their "tarnwheel-v4"
// folders. name unchanged when nothing is found (the caller reports it);
// empty for an empty name.
std::filesystem::path path_locate_user_file(const std::filesystem::path& name, const char* argv0);
// The two above with the executable's folder given explicitly.
std::filesystem::path path_resolve_config_in(const std::filesystem::path& name, const std::filesystem::path& exe_dir);
std::filesystem::path path_locate_user_file_in(const std::filesystem::path& name,
                                               const std::filesystem::path& exe_dir);

// Image for disc `index` (1-based) of a multi-disc list. given wins when its
// file name equals the entry's ignoring case (the player's own folder and
// spelling); a list of fewer than two entries or an index outside 1..count
// gives given; an empty given gives the entry.
std::filesystem::path path_pick_disc_for_index(const std::vector<std::filesystem::path>& list, int index,
                                               const std::filesystem::path& given);
// 0-based index of the first entry whose file name equals path's ignoring
// case; -1 when none does or path is empty.
int path_list_index_of(const std::vector<std::filesystem::path>& list, const std::filesystem::path& path);

// A game id that can name a file or folder by itself (the game's options
// file, its overlay cache and data-shard folders): 1 to 63 bytes, none of
// them a separator ('/' or '\\') or a control character, not beginning
// with '.', so never "." or "..", a hidden name or a path of its own.
bool path_game_id_ok(std::string_view id);

// The versioned data folder under the per-user data folder
// ($XDG_DATA_HOME/tarnwheel-v4); empty when no home folder is known. Not
// created here.
std::filesystem::path path_user_data_folder();
