// Small value helpers shared by every configuration reader: hexadecimal
// fields, the project root and project-relative paths, executable names,
// pad-mode words and a source-register test on R3000 ALU instructions.
// None of them keeps state or logs.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// A hexadecimal text as strtoul(text, nullptr, 16) reads it with a 32-bit
// unsigned long: leading white space, an optional sign (minus negates modulo
// 2^32), an optional 0x/0X prefix, then digits up to the first non-digit;
// the rest of the text is ignored. Throws std::runtime_error
// "config field '<field>': expected hex string, got '<text>' (<why>)" when
// there is no digit or the value does not fit in 32 bits.
uint32_t config_read_hex_field(std::string_view text, std::string_view field);

// The folder against which a configuration file's relative paths resolve:
// the file's folder when it holds licenses/tarnwheel-LICENSE; else the first
// of the file's folder and its next seven ancestors holding ".gitignore",
// ".git" or "CMakeLists.txt"; else the file's folder. Only making the path
// absolute can throw (std::filesystem::filesystem_error).
std::filesystem::path config_find_project_root(const std::filesystem::path& config_file);

// An absolute configured path unchanged; a relative one joined to root and
// made absolute. An empty configured path gives the root itself (absolute).
std::filesystem::path config_resolve_path(const std::filesystem::path& root, const std::filesystem::path& configured);

// name without one trailing ".bin" or ".exe" (either case).
std::string config_exe_name_normalize(std::string_view name);

// "digital" for pad mode code 2, "analog" for any other code.
const char* config_pad_mode_name(uint32_t mode);

// True when insn is an integer ALU instruction (immediate forms ADDI..XORI,
// shifts, register ALU forms, SLT/SLTU) that reads register reg (1..31) as
// a source operand.
bool config_insn_reads_reg(uint32_t insn, uint32_t reg);

// ASCII-only lower-casing (A-Z); other bytes are kept.
std::string config_ascii_lower(std::string_view text);
