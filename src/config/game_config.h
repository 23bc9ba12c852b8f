// The game.toml record and the document reader shared by its table readers.
#pragma once
#include <filesystem>
#include <string>

#include <toml.hpp>

#include "config/runtime_settings.h"

struct GameConfig {
  std::filesystem::path config_path;   // the configuration file, absolute
  std::filesystem::path project_root;  // base of every relative path in the file
  GameRuntimeSettings runtime;         // [localization] [runtime] [duzezez_timing] [timing] [video] [audio] [controller]
};

// Parses the file at config_path (made absolute against the current folder)
// read through a stream. Throws std::runtime_error "game config not found:
// <path>" when nothing is there, "cannot read game config <path>: <why>" for
// a folder or an unreadable file, and "TOML syntax error in <path>: <toml11's
// description>" for a malformed file.
toml::value config_read_toml_document(const std::filesystem::path& config_path);

// Reads config_path, its project root and its run-time option tables into
// out. On any failure returns false with the message in error (out is then
// unspecified); nothing throws out of it.
bool config_load_runtime_settings(const std::filesystem::path& config_path, GameConfig& out, std::string& error);
