// BIOS backend registry and activation.
//
// The built-in backend is the project's own boot ROM. No translated code
// exists for it: its dispatch loop hands every address to the runtime
// dispatcher, which interprets the ROM. Its descriptor's identity values
// (size, CRC-32, word sum, SHA-256) are those of the image the program was
// built with, and its kernel anchors come from the ROM's own record of the
// DeliverEvent callback routine, both generated at build time into
// bios_builtin_ident.h: the routine the kernel copies to low RAM is the
// kernel-copy window, its return point the DeliverEvent anchor. Its shell
// (the intro before a disc boot) runs from RAM at 0x30000, the boot-skip
// anchor, also read from the ROM's symbols. Nothing in it is patched.
#include "core/bios_backend.h"

#include <cstring>

#include "bios_builtin_ident.h"
#include "core/code_pages.h"
#include "core/bios_hooks.h"

namespace {

const PsxBiosDescriptor kBuiltinDescriptor = {
    TW_BUILTIN_BIOS_KBLESS_RAM_LO,      // kbless_ram_lo
    TW_BUILTIN_BIOS_KBLESS_RAM_HI,      // kbless_ram_hi
    TW_BUILTIN_BIOS_KBLESS_ROM_OFF,     // kbless_rom_off
    TW_BUILTIN_BIOS_SHELL_ENTRY,        // shell_entry_phys
    TW_BUILTIN_BIOS_DELIVER_EVENT_RET,  // deliver_event_ret
    TW_BUILTIN_BIOS_SIZE,               // size
    TW_BUILTIN_BIOS_CRC32,              // crc32
    TW_BUILTIN_BIOS_WORDSUM,            // image_wordsum
    TW_BUILTIN_BIOS_SHA256,             // sha256
    "TWBOOTROM",                        // image_id
    1,                                  // bundled
};

const PsxBiosBackend kBuiltinBackend = {
    &kBuiltinDescriptor, psx_bios_dispatch, psx_bios_dispatch_until, nullptr, 0, nullptr, 0,
};

struct RegistryState {
  const PsxBiosBackend* backends[PSX_BIOS_BACKEND_MAX];
  uint32_t count;
  bool builtins_registered;
  const PsxBiosBackend* active;
  PsxBiosDescriptor descriptor;  // copy of the active one
  // Kernel-bless tables of the active backend.
  PsxKernelFunction* functions;
  uint32_t function_count;
  PsxKernelPatchRange patches[16];
  uint32_t patch_count;
};
RegistryState g;

void ensure_builtins() {
  if (g.builtins_registered) return;
  g.builtins_registered = true;
  psx_bios_backend_register(&kBuiltinBackend);
}

int bless_provider(PsxKernelBlessSource* out) {
  if (!g.active) return 0;
  const PsxBiosDescriptor& d = g.descriptor;
  if (d.kbless_ram_hi <= d.kbless_ram_lo) return 0;
  out->ram_lo = d.kbless_ram_lo;
  out->length = d.kbless_ram_hi - d.kbless_ram_lo;
  out->rom_off = d.kbless_rom_off;
  out->functions = g.functions;
  out->function_count = g.function_count;
  out->patches = g.patches;
  out->patch_count = g.patch_count;
  return 1;
}

void copy_bless_tables(const PsxBiosBackend* b) {
  delete[] g.functions;
  g.functions = nullptr;
  g.function_count = 0;
  if (b->kernel_functions && b->kernel_function_count) {
    g.functions = new PsxKernelFunction[b->kernel_function_count];
    for (uint32_t i = 0; i < b->kernel_function_count; ++i)
      g.functions[i] = PsxKernelFunction{b->kernel_functions[i][0], b->kernel_functions[i][1],
                                         b->kernel_functions[i][2]};
    g.function_count = b->kernel_function_count;
  }
  g.patch_count = 0;
  if (b->patch_ranges)
    for (uint32_t i = 0; i < b->patch_range_count && g.patch_count < 16; ++i)
      g.patches[g.patch_count++] = PsxKernelPatchRange{b->patch_ranges[i][0], b->patch_ranges[i][1]};
}

}  // namespace

extern "C" {

int32_t psx_bios_backend_register(const PsxBiosBackend* backend) {
  if (!backend || !backend->descriptor) return 0;
  ensure_builtins();
  for (uint32_t i = 0; i < g.count; ++i)
    if (g.backends[i] == backend) return 1;
  if (g.count >= PSX_BIOS_BACKEND_MAX) return 0;
  g.backends[g.count++] = backend;
  return 1;
}

uint32_t psx_bios_backend_count(void) {
  ensure_builtins();
  return g.count;
}

const PsxBiosBackend* psx_bios_backend_at(uint32_t index) {
  ensure_builtins();
  return index < g.count ? g.backends[index] : nullptr;
}

const PsxBiosBackend* psx_bios_backend_find(const char* name) {
  ensure_builtins();
  if (!name) return nullptr;
  for (uint32_t i = 0; i < g.count; ++i)
    if (std::strncmp(g.backends[i]->descriptor->image_id, name, sizeof g.descriptor.image_id) == 0)
      return g.backends[i];
  return nullptr;
}

const PsxBiosBackend* psx_bios_backend_bundled(void) {
  ensure_builtins();
  for (uint32_t i = 0; i < g.count; ++i)
    if (g.backends[i]->descriptor->bundled) return g.backends[i];
  return nullptr;
}

int32_t psx_bios_backend_have_user(void) {
  ensure_builtins();
  for (uint32_t i = 0; i < g.count; ++i)
    if (!g.backends[i]->descriptor->bundled) return 1;
  return 0;
}

int32_t psx_bios_backend_activate(const PsxBiosBackend* backend) {
  if (!backend || !backend->descriptor) return 0;
  g.active = backend;
  g.descriptor = *backend->descriptor;
  g.descriptor.sha256[sizeof g.descriptor.sha256 - 1] = '\0';
  g.descriptor.image_id[sizeof g.descriptor.image_id - 1] = '\0';
  copy_bless_tables(backend);
  psx_mem_kbless_set_provider(bless_provider);
  psx_bios_set_backend(backend->run, backend->run_until);
  psx_bios_hle_configure(0, 0);
  return 1;
}

const PsxBiosBackend* psx_bios_backend_active(void) { return g.active; }

const PsxBiosDescriptor* psx_bios_active_descriptor(void) { return &g.descriptor; }

const PsxBiosBackend* psx_bios_builtin_backend(void) { return &kBuiltinBackend; }

void psx_bios_backend_registry_reset(void) {
  delete[] g.functions;
  g = RegistryState{};
}

}  // extern "C"
