/*
 * Turns the raw texts, paths and codes of a configuration into plain values, and decodes
 * instruction words far enough to tell which registers they read. The functions share no data and
 * can be called in any order. Only the two path functions look outside their arguments, at the
 * current folder, and the project root search also looks at the file system. Lower-casing touches
 * ASCII letters alone, so results do not depend on the locale.
 */
#include "config/config_values.h"

#include <fmt/format.h>

#include <cctype>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The C library's isspace in the "C" locale.
bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Looks at the entry itself without following a link, so a dangling link named ".git" still
// counts. A failed query counts as absent instead of throwing.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

}  // namespace

uint32_t config_read_hex_field(std::string_view text, std::string_view field) {
  size_t i = 0;
  while (i < text.size() && is_c_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // "0x" counts as a prefix only when a digit follows; otherwise the "0"
  // alone is the number (strtoul reads "0xg" as 0).
  if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      hex_digit(text[i + 2]) >= 0) {
    i += 2;
  }
  // The value is at most 0xFFFFFFFF before each step, so value * 16 + 15 fits easily in 64 bits
  // and the overflow test sees the true result.
  uint64_t value = 0;
  bool any = false;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const int d = hex_digit(text[i]);
    if (d < 0) break;
    any = true;
    value = value * 16 + static_cast<uint64_t>(d);
    if (value > 0xFFFFFFFFull) overflow = true, value = 0xFFFFFFFFull;  // keep consuming digits
  }
  const char* why = !any ? "no hexadecimal digits" : overflow ? "value does not fit in 32 bits" : nullptr;
  if (why) throw std::runtime_error(fmt::format("config field '{}': expected hex string, got '{}' ({})", field, text, why));
  uint32_t v = static_cast<uint32_t>(value);
  // The range test applied to the magnitude, before the sign: "-1" gives 0xFFFFFFFF and
  // "-FFFFFFFF" gives 1.
  return negative ? static_cast<uint32_t>(0u - v) : v;
}

fs::path config_find_project_root(const fs::path& config_file) {
  const fs::path start = (config_file.is_absolute() ? config_file : fs::absolute(config_file)).parent_path();
  // Tested in the file's own folder only, and before the walk, so a folder with this licence is
  // its own root even inside a larger source tree.
  if (entry_exists(start / "licenses" / "tarnwheel-LICENSE")) return start;
  fs::path dir = start;
  for (int level = 0; level < 8; ++level) {
    for (const char* marker : {".gitignore", ".git", "CMakeLists.txt"}) {
      if (entry_exists(dir / marker)) return dir;
    }
    const fs::path parent = dir.parent_path();
    // The parent of a file system root is that root itself; without this test the walk would
    // repeat it.
    if (parent == dir || parent.empty()) break;
    dir = parent;
  }
  return start;
}

fs::path config_resolve_path(const fs::path& root, const fs::path& configured) {
  if (configured.is_absolute()) return configured;
  // Joining an empty path would add a trailing separator to root, so root is taken as it is.
  fs::path joined = configured.empty() ? root : root / configured;
  if (!joined.is_absolute()) {
    std::error_code ec;
    fs::path abs = fs::absolute(joined, ec);
    // If the current folder cannot be determined, the joined path is returned still relative.
    if (!ec) joined = abs;
  }
  return joined;
}

std::string config_exe_name_normalize(std::string_view name) {
  // Guards the subtraction below, which would wrap for a shorter name. A name that is just ".exe"
  // becomes empty.
  if (name.size() < 4) return std::string(name);
  const std::string tail = config_ascii_lower(name.substr(name.size() - 4));
  if (tail == ".bin" || tail == ".exe") return std::string(name.substr(0, name.size() - 4));
  return std::string(name);
}

const char* config_pad_mode_name(uint32_t mode) { return mode == 2 ? "digital" : "analog"; }

// Register 0 is refused because it always reads as zero. Example: 0x2C820140 has op 11 (SLTIU), rs
// 4 and rt 2, so the answer is true for register 4 only; rt is the destination in the immediate
// forms.
bool config_insn_reads_reg(uint32_t insn, uint32_t reg) {
  if (reg < 1 || reg > 31) return false;
  const uint32_t op = insn >> 26;
  const uint32_t rs = (insn >> 21) & 31;
  const uint32_t rt = (insn >> 16) & 31;
  if (op >= 8 && op <= 14) return rs == reg;  // ADDI ADDIU SLTI SLTIU ANDI ORI XORI
  if (op != 0) return false;
  switch (insn & 63) {
    case 0: case 2: case 3:  // SLL SRL SRA: the shifted value is rt
      return rt == reg;
    case 4: case 6: case 7:                                     // SLLV SRLV SRAV
    case 32: case 33: case 34: case 35: case 36: case 37: case 38: case 39:  // ADD..NOR
    case 42: case 43:                                           // SLT SLTU
      return rs == reg || rt == reg;
    default:
      return false;
  }
}

std::string config_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
