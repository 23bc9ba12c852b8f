/*
 * Looks keys up in parsed TOML tables and converts the values to strings, integers, booleans or
 * lists. Lookups go through mod_toml_get; the req_ functions add a throw on a null result, the
 * opt_ functions a default, and the lenient_ functions a type test before converting. Conversions
 * run inside named(), which puts the key in front of a TomlError's text. Table results are
 * pointers or references into the caller's document, so that document must outlive them.
 */
#include "mods/mod_manifest_toml.h"

#include <stdexcept>

namespace TarnwheelV4 {

namespace {

[[noreturn]] void rethrow_named(std::string_view key, const std::exception& e) {
  throw TomlError("key \"" + std::string(key) + "\": " + e.what());
}

// Throws outside named() because its message already holds the key; wrapping it would print the
// key twice.
const TomlValue& required(const TomlValue& table, std::string_view key) {
  if (const TomlValue* v = mod_toml_get(table, key)) return *v;
  throw TomlError("required key \"" + std::string(key) + "\" is missing");
}

// Exceptions other than TomlError pass through unchanged. The lambdas here deduce value return
// types, so results leave as copies.
template <typename F>
auto named(std::string_view key, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const TomlError& e) {
    rethrow_named(key, e);
  }
}

std::vector<std::string> strings_of(const TomlValue& v, std::string_view key) {
  return named(key, [&] {
    std::vector<std::string> out;
    // One element that is not a string fails the whole list, and the partly filled vector is
    // dropped.
    for (const TomlValue& e : v.as_array()) out.push_back(e.as_string());
    return out;
  });
}

}  // namespace

const TomlValue* mod_toml_get(const TomlValue& table, std::string_view key) {
  const TomlTable& t = table.as_table();
  const auto it = t.find(key);
  return it == t.end() ? nullptr : &it->second;
}

std::string mod_toml_req_string(const TomlValue& table, std::string_view key) {
  const TomlValue& v = required(table, key);
  return named(key, [&] { return v.as_string(); });
}

int64_t mod_toml_req_int(const TomlValue& table, std::string_view key) {
  const TomlValue& v = required(table, key);
  return named(key, [&] { return v.as_integer(); });
}

bool mod_toml_req_bool(const TomlValue& table, std::string_view key) {
  const TomlValue& v = required(table, key);
  return named(key, [&] { return v.as_boolean(); });
}

std::vector<std::string> mod_toml_req_strings(const TomlValue& table, std::string_view key) {
  return strings_of(required(table, key), key);
}

std::vector<const TomlValue*> mod_toml_req_tables(const TomlValue& table, std::string_view key) {
  // Called for its throw on a missing key; the optional reader below would return an empty list
  // instead.
  required(table, key);
  return mod_toml_opt_tables(table, key);
}

const TomlValue& mod_toml_req_table(const TomlValue& table, std::string_view key) {
  const TomlValue& v = required(table, key);
  // The call checks the type. Returning size() keeps the lambda from copying the whole table.
  named(key, [&] { return v.as_table().size(); });
  return v;
}

std::string mod_toml_opt_string(const TomlValue& table, std::string_view key, std::string_view fallback) {
  const TomlValue* v = mod_toml_get(table, key);
  if (!v) return std::string(fallback);
  return named(key, [&] { return v->as_string(); });
}

int64_t mod_toml_opt_int(const TomlValue& table, std::string_view key, int64_t fallback) {
  const TomlValue* v = mod_toml_get(table, key);
  if (!v) return fallback;
  return named(key, [&] { return v->as_integer(); });
}

std::vector<std::string> mod_toml_opt_strings(const TomlValue& table, std::string_view key) {
  const TomlValue* v = mod_toml_get(table, key);
  if (!v) return {};
  return strings_of(*v, key);
}

std::vector<const TomlValue*> mod_toml_opt_tables(const TomlValue& table, std::string_view key) {
  const TomlValue* v = mod_toml_get(table, key);
  if (!v) return {};
  return named(key, [&] {
    std::vector<const TomlValue*> out;
    for (const TomlValue& e : v->as_array()) {
      // The result is unused: the call makes a non-table element throw before its address is
      // stored.
      e.as_table();
      out.push_back(&e);
    }
    return out;
  });
}

std::string mod_toml_lenient_string(const TomlValue& table, std::string_view key, std::string_view fallback) {
  const TomlValue* v = mod_toml_get(table, key);
  // Testing is_string() first keeps as_string() from throwing on a value of another type.
  return v && v->is_string() ? v->as_string() : std::string(fallback);
}

int64_t mod_toml_lenient_int(const TomlValue& table, std::string_view key, int64_t fallback) {
  const TomlValue* v = mod_toml_get(table, key);
  return v && v->is_integer() ? v->as_integer() : fallback;
}

bool mod_toml_lenient_bool(const TomlValue& table, std::string_view key, bool fallback) {
  const TomlValue* v = mod_toml_get(table, key);
  return v && v->is_boolean() ? v->as_boolean() : fallback;
}

}  // namespace TarnwheelV4
