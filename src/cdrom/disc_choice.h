// Which file to mount for the path a player gave: a .chd as it is; a cue
// sheet when it is complete, else a data file it (or its folder) offers; a
// data file (.bin, .img, .iso, .car) redirected to a complete cue sheet that
// uses it, so the disc's CD audio tracks are available. Never fails and opens
// no image: problems and substitutions are explained in the message.
#pragma once
#include <filesystem>
#include <string>

struct DiscImageChoice {
    std::filesystem::path input_path; // the player's path, made absolute
    std::filesystem::path mount_path; // the path to mount
    std::filesystem::path data_path;  // the file holding the first data track
    bool cue_mounted = false;         // mount_path is a complete cue sheet
    bool redirected = false;          // a data file was given; its cue sheet is mounted
    bool fell_back = false;           // a cue sheet was given; a data file is mounted
    std::string message;              // note or error for the player; empty when none
};

DiscImageChoice disc_resolve_image(const std::filesystem::path& user_path);
// The mount path of disc_resolve_image alone.
std::filesystem::path path_disc_mount_path(const std::filesystem::path& user_path);

// The path itself when absolute, else its absolute form (unchanged when that
// cannot be computed). Empty stays empty.
std::filesystem::path disc_absolute_path(const std::filesystem::path& path);
// The sheet is complete and one of its FILE entries is the user's file.
bool cue_is_complete_for(const std::filesystem::path& user_path, const std::filesystem::path& cue_path);
// Same file on the same volume when both exist; otherwise equal normalised
// lexical forms.
bool disc_paths_same_file(const std::filesystem::path& a, const std::filesystem::path& b);
std::string disc_path_file_name(const std::filesystem::path& path);
