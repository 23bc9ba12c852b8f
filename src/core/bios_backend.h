// BIOS backends: a BIOS image with its run functions, the descriptor of the
// image and the kernel functions the kernel bless compares. A registry of up
// to eight (the built-in one first, then loaded modules) and the active one.
#pragma once
#include <cstdint>

#include "core/cpu_run.h"
#include "psx_runtime.h"

extern "C" {
struct PsxBiosDescriptor {
  uint32_t kbless_ram_lo;      // first RAM address of the kernel copied from the ROM
  uint32_t kbless_ram_hi;      // end of that range (exclusive)
  uint32_t kbless_rom_off;     // offset of the kernel's source in the image
  uint32_t shell_entry_phys;   // shell entry function (boot-skip anchor), 0 = none
  uint32_t deliver_event_ret;  // return anchor inside DeliverEvent, 0 = none
  uint32_t size;               // image bytes
  uint32_t crc32;
  uint32_t image_wordsum;      // 32-bit sum of the image's little-endian words
  char sha256[65];             // 64 lower-case hex digits
  char image_id[31];
  int32_t bundled;             // 1 for the backend built into the program
};

struct PsxBiosBackend {
  const PsxBiosDescriptor* descriptor;
  PsxBiosRunFn run;
  PsxBiosRunUntilFn run_until;
  const uint32_t (*kernel_functions)[3];  // entry, function start, function end
  uint32_t kernel_function_count;
  const uint32_t (*patch_ranges)[2];      // start, end
  uint32_t patch_range_count;
};

enum { PSX_BIOS_BACKEND_MAX = 8 };

int32_t psx_bios_backend_register(const PsxBiosBackend* backend);
uint32_t psx_bios_backend_count(void);
const PsxBiosBackend* psx_bios_backend_at(uint32_t index);
const PsxBiosBackend* psx_bios_backend_find(const char* name);
const PsxBiosBackend* psx_bios_backend_bundled(void);
int32_t psx_bios_backend_have_user(void);
// Makes backend active: its run functions, a copy of its descriptor, its
// kernel-bless tables; the HLE options go back to off.
int32_t psx_bios_backend_activate(const PsxBiosBackend* backend);
const PsxBiosBackend* psx_bios_backend_active(void);
// The active descriptor (all zero while none is active).
const PsxBiosDescriptor* psx_bios_active_descriptor(void);
// The program's own backend (the project's boot ROM, run by the interpreter).
const PsxBiosBackend* psx_bios_builtin_backend(void);
// Forgets every registration and the active backend (tests).
void psx_bios_backend_registry_reset(void);
}
