#include "util/toml_doc.h"

#include <fmt/format.h>

// toml++ 3.3 checks some of its own assumptions with assert (abort in a
// build without NDEBUG) or, with NDEBUG, tells the optimiser they always
// hold. Malformed input can break them ("[ = 1" reaches parse_key with a
// character that starts no key); the parser reports such input as an error
// on the next line anyway, so the checks are turned off outright.
#ifdef NDEBUG
#undef NDEBUG
#endif
#define TOML_ASSERT(expr) static_assert(true)
#define TOML_EXCEPTIONS 1
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

namespace {

const char* kind_name(TomlValue::Kind k) {
  switch (k) {
    case TomlValue::Kind::empty: return "nothing";
    case TomlValue::Kind::boolean: return "a boolean";
    case TomlValue::Kind::integer: return "an integer";
    case TomlValue::Kind::floating: return "a float";
    case TomlValue::Kind::string: return "a string";
    case TomlValue::Kind::array: return "an array";
    case TomlValue::Kind::table: return "a table";
    case TomlValue::Kind::other: return "a date or time";
  }
  return "a value";
}

// The parser caps nesting of arrays and inline tables; dotted keys and
// [a.b.c] headers nest tables without that cap, so the copy keeps its own.
constexpr int kMaxDepth = 512;

TomlValue convert(const toml::node& n, int depth, std::string_view source) {
  if (depth > kMaxDepth) {
    const auto& at = n.source().begin;
    throw TomlError(fmt::format("{}:{}:{}: tables nested more than {} deep", source, at.line, at.column, kMaxDepth));
  }
  switch (n.type()) {
    case toml::node_type::table: {
      TomlTable t;
      for (const auto& [key, value] : *n.as_table()) {
        t.emplace_hint(t.end(), std::string(key.str()), convert(value, depth + 1, source));
      }
      return TomlValue(std::move(t));
    }
    case toml::node_type::array: {
      const toml::array& src = *n.as_array();
      TomlArray a;
      a.reserve(src.size());
      for (const toml::node& e : src) a.push_back(convert(e, depth + 1, source));
      return TomlValue(std::move(a));
    }
    case toml::node_type::string: return TomlValue(std::string(n.as_string()->get()));
    case toml::node_type::integer: return TomlValue(static_cast<int64_t>(n.as_integer()->get()));
    case toml::node_type::floating_point: return TomlValue(n.as_floating_point()->get());
    case toml::node_type::boolean: return TomlValue(n.as_boolean()->get());
    default: return TomlValue::other();
  }
}

}  // namespace

void TomlValue::type_error(const char* wanted) const {
  throw TomlError(fmt::format("TOML value is {}, not {}", kind_name(kind_), wanted));
}

bool TomlValue::as_boolean() const {
  if (kind_ != Kind::boolean) type_error("a boolean");
  return int_ != 0;
}
int64_t TomlValue::as_integer() const {
  if (kind_ != Kind::integer) type_error("an integer");
  return int_;
}
double TomlValue::as_floating() const {
  if (kind_ != Kind::floating) type_error("a float");
  return float_;
}
const std::string& TomlValue::as_string() const {
  if (kind_ != Kind::string) type_error("a string");
  return *str_;
}
const TomlArray& TomlValue::as_array() const {
  if (kind_ != Kind::array) type_error("an array");
  return *array_;
}
const TomlTable& TomlValue::as_table() const {
  if (kind_ != Kind::table) type_error("a table");
  return *table_;
}

bool TomlValue::contains(std::string_view key) const {
  const TomlTable& t = as_table();
  return t.find(key) != t.end();
}

const TomlValue& TomlValue::at(std::string_view key) const {
  const TomlTable& t = as_table();
  const auto it = t.find(key);
  if (it == t.end()) throw std::out_of_range(fmt::format("TOML key \"{}\" not found", key));
  return it->second;
}

TomlValue toml_parse_text(std::string_view text, std::string_view source) {
  toml::table doc;
  try {
    doc = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    throw TomlError(fmt::format("{} (line {}, column {})", e.description(), at.line, at.column));
  }
  return convert(doc, 0, source);
}
