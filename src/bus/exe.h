// PS-X EXE executables: parse and validate a file or buffer, read the
// optional guard record, and arm the text image guard from the game's EXE.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Header layout (little-endian): 0x000 "PS-X EXE", 0x010 pc, 0x014 gp,
// 0x018 t_addr, 0x01C t_size, 0x020 d_addr, 0x024 d_size, 0x028 b_addr,
// 0x02C b_size, 0x030 stack base, 0x034 stack size, 0x7E0 guard record
// magic "TWLRGRD1", 0x7E8 guard record length. Code follows at 0x800.
struct PsxExe {
  uint8_t header[2048] = {};
  std::vector<uint8_t> code;  // exactly t_size bytes
  uint32_t guard_length = 0;  // 0 = no valid guard record
  bool valid = false;

  uint32_t pc() const { return field(0x10); }
  uint32_t gp() const { return field(0x14); }
  uint32_t t_addr() const { return field(0x18); }
  uint32_t t_size() const { return field(0x1C); }
  uint32_t b_addr() const { return field(0x28); }
  uint32_t b_size() const { return field(0x2C); }
  uint32_t stack_base() const { return field(0x30); }
  uint32_t field(size_t off) const {
    return static_cast<uint32_t>(header[off]) | static_cast<uint32_t>(header[off + 1]) << 8 |
           static_cast<uint32_t>(header[off + 2]) << 16 | static_cast<uint32_t>(header[off + 3]) << 24;
  }
};

constexpr size_t kPsxExeHeaderSize = 2048;
// Largest code size accepted: the 8 MiB main-RAM window.
constexpr uint32_t kPsxExeMaxCode = 0x800000;

// Each leaves message alone on success, sets it to the first error, or to
// the entry-point warning of psx_exe_check_header.
PsxExe psx_exe_load_file(const char* path, std::string& message);
PsxExe psx_exe_load_buffer(const uint8_t* bytes, size_t length, std::string& message);
bool psx_exe_check_header(const uint8_t* header, std::string& message);
bool psx_exe_check_layout(const PsxExe& exe, std::string& message);

// The text image guard's arming (psx_exe_arm_text_guard, cdrom/exe_text_guard.h,
// tries the local EXE, then the disc's boot EXE): from a local EXE file (1
// when armed), from a whole EXE file read elsewhere (header included; name
// for the message).
int psx_exe_arm_text_guard_local(const char* local_exe_path, uint32_t load_address);
int psx_exe_arm_text_guard_image(const uint8_t* exe_file, uint32_t file_size, uint32_t load_address,
                                 const char* name);
// "Suspicious file size: ..." for an EXE whose code exceeds the RAM window.
std::string psx_exe_oversized_message(uint64_t code_bytes);
// The boot file named by a SYSTEM.CNF text ("BOOT = cdrom:\GAME.EXE;1" gives
// "GAME.EXE"); empty when there is none.
std::string psx_exe_boot_name_from_cnf(const char* text, size_t length);
