// Per-user folders of the host.
#pragma once
#include <filesystem>

// The folder for per-user application data (caches, downloaded content):
// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share (the
// home folder from the user database when HOME is unset). Empty when no home
// folder is known. The folder is not created here.
std::filesystem::path platform_user_data_dir();
// The folder for per-user caches that may be rebuilt: $XDG_CACHE_HOME when
// absolute, else $HOME/.cache (same home rules). Not created here.
std::filesystem::path platform_user_cache_dir();
