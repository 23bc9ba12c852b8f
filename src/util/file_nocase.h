// File look-ups for names the player gives at launch (the BIOS image and
// other user files), tolerant of letter case.
#pragma once
#include <filesystem>

// path itself when it exists; otherwise an entry of path's folder whose name
// equals path's file name ignoring ASCII letter case; otherwise such an entry
// inside a "bios" folder (any letter case) of path's folder; otherwise path
// unchanged. Among several case-variant matches the lowest name in byte order
// wins. Never throws; unreadable folders count as holding nothing.
std::filesystem::path launch_find_file_nocase(const std::filesystem::path& path);
