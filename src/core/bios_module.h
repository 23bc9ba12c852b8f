// BIOS modules: a backend for a player's BIOS image, built once by an
// external builder program into a shared library cached beside the
// executable, then loaded, checked and registered. Also the shipped
// profiles (the images a module can be built for) and the toolchain probe.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/bios_backend.h"

extern "C" {
// The module interface this runtime accepts.
enum : uint32_t { PSX_BIOS_MODULE_ABI = 0x20002u, PSX_BIOS_MODULE_CODEGEN_HASH = 0x0BEA7895u };

// The table handed to a module's init: slot 0 holds the table size (192),
// then the runtime services and variables the dispatch loop uses.
struct PsxBiosHostApi {
  uint64_t slots[24];
};

// The toolchain folder "overlay_toolchain" beside the executable and the
// programs in it.
struct PsxBiosToolchain {
  char dir[1024];
  char python[1100];
  char script[1100];
  char bios_tool[1100];
  char tcc[1100];
  char gcc[1100];  // from compiler.txt, else empty
  int32_t have_tcc;
  int32_t use_gcc;
};

int32_t psx_bios_file_crc(const char* path, uint32_t* crc, uint32_t* size);
// Display name ("SCPH-1001") and file stem ("SCPH1001") of a shipped
// profile; null for any other image.
const char* psx_bios_profile_name(uint32_t crc, uint32_t size);
const char* psx_bios_profile_stem(uint32_t crc, uint32_t size);
// The shipped profiles in table order: display name and size of entry index,
// null past the last.
const char* psx_bios_profile_at(uint32_t index, uint32_t* size);
int32_t psx_bios_module_cache_path(const char* exe_dir, const char* stem, uint32_t crc, char* out, size_t len);
// 1 when nothing waits to be built for a profile image: its module is in
// the cache, or no toolchain is there (the image then runs interpreted).
int32_t psx_bios_module_cached(const char* bios_path, const char* exe_dir);
int32_t psx_bios_toolchain_probe(const char* exe_dir, PsxBiosToolchain* out);
// 1 when a profile image can be made to run: a bundled backend exists and
// the executable folder is known (a built module or the interpreter).
int32_t psx_bios_toolchain_ready(const char* exe_dir);

const PsxBiosBackend* psx_bios_module_load(const char* path, char* err, size_t err_len);
// The backend for a profile image: a registered one of its CRC, the cached
// module, a freshly built one (allow_build) or, without a toolchain, the
// interpreter over a descriptor of the image (non-bundled, named by the
// profile's stem, no kernel-bless tables, no HLE anchors).
const PsxBiosBackend* psx_bios_backend_setup(const char* bios_path, const char* exe_dir, int32_t allow_build,
                                             char* err, size_t err_len);
int32_t psx_bios_module_build(const PsxBiosToolchain* toolchain, const char* bios_path, const char* stem,
                              const char* dll_path, char* err, size_t err_len);

typedef void (*PsxBiosProgressFn)(void* user, float fraction, const char* text);
void psx_bios_build_set_progress_callback(PsxBiosProgressFn fn, void* user);
// What a builder output line reports: its fraction (-1 for other lines)
// and the text to show; 0 for lines that report nothing (empty ones and the
// builder's opcode 0x2F notes).
int32_t psx_bios_progress_parse(const char* line, float* fraction, char* text, size_t text_len);
const char* psx_bios_module_last_message(void);
}
