/*
 * Finds the game's EXE and hands it to the text image guard with its load address. The local file
 * is tried first, then the disc. There arm_disc looks for the local file's name and, failing that,
 * for the program SYSTEM.CNF boots. The first success ends the attempt; if none succeeds, only a
 * printed warning tells of it.
 */
#include "cdrom/exe_text_guard.h"

#include <cstdio>
#include <memory>
#include <string>

#include "bus/exe.h"
#include "cdrom/disc_image.h"

namespace {
std::string last_component(const std::string& path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool arm_disc(const char* local_path, uint32_t load_address, const char* disc_path) {
  DiscImage disc;
  if (!disc.open(disc_path)) return false;
  std::string name;
  IsoDirEntry entry;
  if (local_path && *local_path) {
    std::string local = last_component(local_path);
    if (!local.empty() && disc.find_file(local, &entry)) name = local;
  }
  if (name.empty()) {
    uint8_t cnf[2048] = {};
    // Reading at most 2047 bytes into the zeroed buffer leaves a terminating null.
    uint32_t n = disc.read_file("SYSTEM.CNF", cnf, 2047);
    std::string boot = psx_exe_boot_name_from_cnf(reinterpret_cast<const char*>(cnf), n);
    if (!boot.empty() && disc.find_file(boot, &entry)) name = boot;
  }
  // The size test must precede the unsigned subtraction below, which would otherwise wrap.
  if (name.empty() || entry.is_dir || entry.size <= kPsxExeHeaderSize) return false;
  const uint64_t code = entry.size - kPsxExeHeaderSize;
  if (code > kPsxExeMaxCode) {
    std::printf("tarnwheel: text image guard: disc %s: %s\n", name.c_str(), psx_exe_oversized_message(code).c_str());
    return false;
  }
  std::unique_ptr<uint8_t[]> whole(new uint8_t[entry.size]);
  const uint32_t got = disc.read_file(name, whole.get(), entry.size);
  return psx_exe_arm_text_guard_image(whole.get(), got, load_address, name.c_str()) != 0;
}
}  // namespace

void psx_exe_arm_text_guard(const char* local_exe_path, uint32_t load_address, const char* disc_image_path) {
  if (psx_exe_arm_text_guard_local(local_exe_path, load_address)) return;
  if (disc_image_path && *disc_image_path && arm_disc(local_exe_path, load_address, disc_image_path)) return;
  std::printf(
      "tarnwheel: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) \xE2\x80\x94 native text "
      "dispatch will be conservative\n");
}
