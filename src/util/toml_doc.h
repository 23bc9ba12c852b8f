// TOML documents for the configuration readers: the parsed tree as plain
// values (tables, arrays, strings, integers, floats, booleans), parsed by a
// linear-time parser that refuses documents nested too deeply instead of
// exhausting the stack. Type and shape errors raise TomlError, a key that is
// absent raises std::out_of_range, like the readers expect.
#pragma once
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The TOML library's own error: a syntax error, or a value of another type
// than the one asked for. Not a std::runtime_error, so readers can tell it
// from their own messages.
class TomlError : public std::exception {
 public:
  explicit TomlError(std::string what) : what_(std::move(what)) {}
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string what_;
};

class TomlValue;
using TomlTable = std::map<std::string, TomlValue, std::less<>>;
using TomlArray = std::vector<TomlValue>;

class TomlValue {
 public:
  // Dates and times are kept only as "other": no reader takes one.
  enum class Kind : uint8_t { empty, boolean, integer, floating, string, array, table, other };

  TomlValue() = default;
  explicit TomlValue(bool b) : kind_(Kind::boolean), int_(b) {}
  explicit TomlValue(int64_t i) : kind_(Kind::integer), int_(i) {}
  explicit TomlValue(int i) : kind_(Kind::integer), int_(i) {}
  explicit TomlValue(double d) : kind_(Kind::floating), float_(d) {}
  explicit TomlValue(std::string s) : kind_(Kind::string), str_(std::move(s)) {}
  explicit TomlValue(TomlArray a) : kind_(Kind::array), array_(std::make_shared<TomlArray>(std::move(a))) {}
  explicit TomlValue(TomlTable t) : kind_(Kind::table), table_(std::make_shared<TomlTable>(std::move(t))) {}
  static TomlValue other() {
    TomlValue v;
    v.kind_ = Kind::other;
    return v;
  }

  Kind kind() const { return kind_; }
  bool is_boolean() const { return kind_ == Kind::boolean; }
  bool is_integer() const { return kind_ == Kind::integer; }
  bool is_floating() const { return kind_ == Kind::floating; }
  bool is_string() const { return kind_ == Kind::string; }
  bool is_array() const { return kind_ == Kind::array; }
  bool is_table() const { return kind_ == Kind::table; }

  // Each raises TomlError when the value holds another type.
  bool as_boolean() const;
  int64_t as_integer() const;
  double as_floating() const;
  const std::string& as_string() const;
  const TomlArray& as_array() const;
  const TomlTable& as_table() const;

  // True when this table has key (TomlError when this is no table).
  bool contains(std::string_view key) const;
  // The value of key in this table: TomlError when this is no table,
  // std::out_of_range when the key is absent.
  const TomlValue& at(std::string_view key) const;

 private:
  [[noreturn]] void type_error(const char* wanted) const;

  Kind kind_ = Kind::empty;
  union {
    int64_t int_ = 0;
    double float_;
  };
  std::string str_;  // inline: most values of a large document are strings
  std::shared_ptr<const TomlArray> array_;
  std::shared_ptr<const TomlTable> table_;
};

// table.at(key): the same errors.
inline const TomlValue& toml_find(const TomlValue& table, std::string_view key) { return table.at(key); }

// Parses a whole document; source names it in the error text. Raises
// TomlError with the parser's description (and line) for malformed text or
// nesting deeper than the parser's limit.
TomlValue toml_parse_text(std::string_view text, std::string_view source);

// Largest TOML file the readers take.
constexpr uint64_t kTomlFileMaxBytes = 16u << 20;
