/* Compiled by the header checks as C99 (gcc, tcc) and as C++: uses every
 * record and helper of the generated-code interface the way translated
 * code does, so a construct one of the compilers rejects fails the check. */
#include "psx_runtime.h"

static void fn(PsxCpuContext* ctx) { ctx->pc = 0; }

static const BiosDispatchEntry bios_rows[1] = {{0x1FC00000u, 0, fn}};
static const GameDispatchEntry game_rows[1] = {{0x80010000u, 0, 0, 1, fn}};
static const GameCodeRange game_ranges[1] = {{0x80010000u, 16}};

typedef char bios_entry_is_16_bytes[(sizeof(void*) != 8 || sizeof(BiosDispatchEntry) == 16) ? 1 : -1];
typedef char game_entry_is_24_bytes[(sizeof(void*) != 8 || sizeof(GameDispatchEntry) == 24) ? 1 : -1];

uint32_t runtime_header_use(PsxCpuContext* ctx);
uint32_t runtime_header_use(PsxCpuContext* ctx)
{
    uint32_t v;
    psx_sched_nest_depth += 1;
    psx_cpu_tick(ctx, 0x101u);
    v = psx_cpu_load32(ctx, 0x80001000u, 2, 0x10u);
    v += psx_cpu_load16(ctx, 0x80001004u, 3, 0x10u);
    v = psx_cpu_lwl(ctx, 0x80001003u, v, 2, 0x4u);
    v = psx_cpu_lwr(ctx, 0x80001000u, v, 2, 0x4u);
    psx_last_store_pc = 0x80010010u;
    psx_cpu_swl(ctx, 0x80001001u, v);
    psx_cpu_swr(ctx, 0x80001002u, v);
    psx_cpu_add_cycles(3);
    psx_cpu_add_cycles_scaled(3);
    psx_cpu_commit_cycles(1);
    psx_cpu_flush_cycles();
    psx_irq_poll(ctx, 0x80010000u);
    if (psx_sched_nest_depth > 0 && --psx_sched_nest_depth == 0)
        psx_cpu_flush_cycles();
    return v + bios_rows[0].key + game_rows[0].pc + game_ranges[0].length;
}
