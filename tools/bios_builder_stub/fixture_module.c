/* A small BIOS module for tests: the four exports, a descriptor for the
 * image it was built from and run functions that leave a mark in the
 * context. Compiled by the stand-in builder (or a test) with
 *   -DMODULE_CRC=... -DMODULE_SIZE=... -DMODULE_ID="..."
 * and optionally -DMODULE_ABI=..., -DMODULE_HASH=..., -DMODULE_REFUSE_INIT. */
#include <stdint.h>
#include <string.h>

#include "psx_runtime.h"

#ifndef MODULE_ABI
#define MODULE_ABI 0x20002u
#endif
#ifndef MODULE_HASH
#define MODULE_HASH 0x0BEA7895u
#endif
#ifndef MODULE_CRC
#define MODULE_CRC 0u
#endif
#ifndef MODULE_SIZE
#define MODULE_SIZE 0x80000u
#endif
#ifndef MODULE_ID
#define MODULE_ID "FIXTURE"
#endif

#define EXPORT __attribute__((visibility("default")))

/* Same layout as the runtime's descriptor and backend records. */
typedef struct {
    uint32_t kbless_ram_lo, kbless_ram_hi, kbless_rom_off, shell_entry_phys, deliver_event_ret;
    uint32_t size, crc32, image_wordsum;
    char sha256[65];
    char image_id[31];
    int32_t bundled;
} Descriptor;

typedef struct {
    const Descriptor *descriptor;
    void (*run)(PsxCpuContext *ctx, uint32_t pc);
    void (*run_until)(PsxCpuContext *ctx, uint32_t pc, uint32_t stop_pc);
    const uint32_t (*kernel_functions)[3];
    uint32_t kernel_function_count;
    const uint32_t (*patch_ranges)[2];
    uint32_t patch_range_count;
} Backend;

static const uint64_t *host_table;
static Descriptor descriptor = {0, 0, 0, 0, 0x80001000u, MODULE_SIZE, MODULE_CRC, 0, "", MODULE_ID, 0};

/* Marks: v0 = the CRC, v1 = the host table's size, a0 = the pc, a1 = stop. */
static void run(PsxCpuContext *ctx, uint32_t pc)
{
    ctx->gpr[2] = descriptor.crc32;
    ctx->gpr[3] = host_table ? (uint32_t)host_table[0] : 0;
    ctx->gpr[4] = pc;
    ctx->pc = 0;
}

static void run_until(PsxCpuContext *ctx, uint32_t pc, uint32_t stop_pc)
{
    run(ctx, pc);
    ctx->gpr[5] = stop_pc;
}

static const Backend backend = {&descriptor, run, run_until, 0, 0, 0, 0};

EXPORT uint32_t psx_bios_module_abi(void) { return MODULE_ABI; }
EXPORT uint32_t psx_bios_module_codegen_hash(void) { return MODULE_HASH; }

EXPORT int psx_bios_module_init(const void *overlay_api, const uint64_t *host)
{
    (void)overlay_api;
#ifdef MODULE_REFUSE_INIT
    (void)host;
    return 0;
#else
    if (!host || host[0] != 192) return 0;
    host_table = host;
    return 1;
#endif
}

EXPORT const Backend *psx_bios_module_backend(void) { return &backend; }
