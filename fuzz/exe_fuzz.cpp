// PS-X EXE files: header and layout checks, the guard record, and the
// SYSTEM.CNF boot-line reader that names the executable on a disc.
#include <cstdint>
#include <string>

#include "bus/exe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string message;
  const PsxExe exe = psx_exe_load_buffer(data, size, message);
  if (exe.valid) psx_exe_check_layout(exe, message);
  (void)psx_exe_boot_name_from_cnf(reinterpret_cast<const char*>(data), size);
  return 0;
}
