// Typed access to the keys of a parsed manifest or state file, in the three
// presences the formats use: required (absent or of another type is the
// TOML layer's error), optional (absent takes the default, another type is
// an error) and lenient (absent or another type both take the default).
// The errors name the key.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/toml_doc.h"

namespace TarnwheelV4 {

// The value under key, or null when the table lacks it.
const TomlValue* mod_toml_get(const TomlValue& table, std::string_view key);

std::string mod_toml_req_string(const TomlValue& table, std::string_view key);
int64_t mod_toml_req_int(const TomlValue& table, std::string_view key);
bool mod_toml_req_bool(const TomlValue& table, std::string_view key);
std::vector<std::string> mod_toml_req_strings(const TomlValue& table, std::string_view key);
std::vector<const TomlValue*> mod_toml_req_tables(const TomlValue& table, std::string_view key);
const TomlValue& mod_toml_req_table(const TomlValue& table, std::string_view key);

std::string mod_toml_opt_string(const TomlValue& table, std::string_view key, std::string_view fallback = {});
int64_t mod_toml_opt_int(const TomlValue& table, std::string_view key, int64_t fallback);
std::vector<std::string> mod_toml_opt_strings(const TomlValue& table, std::string_view key);
// The entries of an array of tables (double-bracket sections or an inline
// array of inline tables); empty when absent.
std::vector<const TomlValue*> mod_toml_opt_tables(const TomlValue& table, std::string_view key);

std::string mod_toml_lenient_string(const TomlValue& table, std::string_view key, std::string_view fallback = {});
int64_t mod_toml_lenient_int(const TomlValue& table, std::string_view key, int64_t fallback);
bool mod_toml_lenient_bool(const TomlValue& table, std::string_view key, bool fallback);

}  // namespace TarnwheelV4
