// Persistent game options: player options that a game keeps only in guest
// RAM, named in game_options.toml (address, width 1 or 2 bytes, optional
// range) and remembered across runs in a small options file. Start-up arms
// the module with the list and reads the file; at exit the current values
// are read from guest memory through the bus and the file is published
// atomically; the debug server asks for a JSON report.
//
// Options file (text, one entry a line):
//   a fixed comment line (kGameOptionsHeader in the .cpp)
//   format_version=1
//   <name>=<unsigned decimal value>      one line per armed option
// The reader also takes comments, blank lines, any order, hex (0x), octal
// (leading 0) and signed values; a format_version of 2 or more is refused.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// One [[option]] of game_options.toml.
struct GameOptionSpec {
  std::string name;
  uint32_t addr = 0;
  int32_t size = 1;  // bytes, 1 or 2
  uint32_t init_store_pc = 0;
  bool has_range = false;  // max was given
  int64_t min = 0;
  int64_t max = 0;
};

// Reads game_options.toml. An empty path or nothing at the path gives an
// empty list. Throws std::runtime_error with the reader's message (size not
// 1 or 2, max < min, a bad hex field) and the TOML library's own errors for a missing
// key, a wrong type or a malformed file; the first error refuses the file.
std::vector<GameOptionSpec> config_load_game_options_toml(const std::filesystem::path& path);

inline constexpr int kGameOptionsMax = 32;

// Arms the module with count options (at most 32 are kept) and reads the
// options file at path. mins/maxs may be null (no bound); a null name becomes
// "f"; names are cut to 31 bytes. A null or empty path, or count <= 0,
// leaves the module unarmed.
void config_game_options_arm(const char* path, const uint32_t* addrs, const int32_t* sizes,
                             const char* const* names, const int32_t* mins, const int32_t* maxs, int count);

// Start-up's form: arms with the reader's list, options without a range
// taking the full signed 32-bit range.
void config_game_options_arm_specs(const std::string& path, const std::vector<GameOptionSpec>& specs);

// The value a guest store to address should use: the loaded value of the
// first option at that physical address when one was accepted from the file,
// else value.
int32_t config_game_option_override(uint32_t address, int32_t value);

// Puts every value accepted from the options file into guest memory (through
// config_game_option_override, byte by byte through the bus); start-up calls
// it where the game's executable starts, before its code reads them.
// Returns the number of options written.
int config_game_options_restore();
// 1 once config_game_options_restore ran since arming.
bool config_game_options_restored();

// The option's own init store (init_store_pc of game_options.toml): the
// game's code sets the option to its default there, after the start, so the
// remembered value takes the place of the stored one at that store, once.
// The value a CPU store of width bytes at pc to the RAM address (physical,
// folded) makes; value when no armed option waits for that store.
uint32_t config_game_options_store_value(uint32_t address, uint32_t value, int width, uint32_t pc);
// 1 while an option with a loaded value waits for its init store.
bool config_game_options_store_pending();

// Reads the options' values from guest memory and publishes the options
// file (nothing is written while every value is 0 and no file was loaded).
// Returns false, after a "tarnwheel: " line on stderr, when writing failed.
bool config_game_options_save();

// Writes the JSON report, cut to size bytes (always NUL-terminated when size
// > 0); returns the length of the full report.
size_t config_game_options_json(char* out, size_t size);
