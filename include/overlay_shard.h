/* The interface between the runtime and an overlay shard: a shared object
 * built from captured guest code. Shards are compiled separately against
 * this header, so the slot order of OverlayRuntimeApi never changes and
 * every slot is pointer-sized. Plain C99 for gcc, tcc and C++ alike.
 *
 * A shard exports (plain C functions):
 *   uint32_t overlay_abi(void)            returns OVERLAY_SHARD_ABI
 *   uint64_t overlay_pair_id(void)        only when its manifest has a P record
 *   void     overlay_init(const OverlayRuntimeApi* api)
 *   void     func_XXXXXXXX(PsxCpuContext* ctx)   one per manifest function,
 *            upper-case hex of the full guest entry address
 *   void     overlay_flush_cycles(void)   charges the cycles it batched */
#ifndef OVERLAY_SHARD_H
#define OVERLAY_SHARD_H

#include <stdint.h>

#include "psx_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The runtime interface word (131102). */
#define OVERLAY_SHARD_ABI 0x0002001Eu
/* Code-generator version and hash that name the cache build folders. */
#define OVERLAY_CODEGEN_VERSION 18
#define OVERLAY_CODEGEN_HASH 0x0BEA7895u
#define OVERLAY_FORMAT_FLAVOR 2u
#define OVERLAY_RUNTIME_API_SLOTS 52

typedef struct OverlayRuntimeApi {
    /* 0 */ int32_t (*dispatch)(PsxCpuContext* ctx, uint32_t pc, uint32_t return_pc);
    /* 1 */ void (*irq_check)(PsxCpuContext* ctx);
    /* 2 */ void (*irq_check_at)(PsxCpuContext* ctx, uint32_t resume_pc);
    /* 3 */ void (*add_cycles)(uint32_t n);
    /* 4 */ uint32_t (*gte_command)(PsxCpuContext* ctx, uint32_t command);
    /* 5 */ int32_t (*exc_syscall)(PsxCpuContext* ctx);
    /* 6 */ void (*dispatch_unknown_target)(PsxCpuContext* ctx, uint32_t pc, uint32_t key);
    /* 7 */ void* reserved7; /* always null */
    /* 8 */ void (*exc_unwind_redispatch)(PsxCpuContext* ctx);
    /* 9 */ int32_t* dispatch_bail;
    /* 10 */ uint64_t* dispatch_bail_first;
    /* 11 */ uint64_t* dispatch_bail_resolved;
    /* 12 */ int32_t (*ws_map_x_to_wide)(int32_t x);
    /* 13 */ int32_t (*ws_cull_margin)(void);
    /* 14 */ void (*ws_sprite_tag_callback)(PsxCpuContext* ctx);
    /* 15 */ int32_t (*ws_backdrop_x)(int32_t x, int increase, int32_t camera_delta);
    /* 16 */ void (*request_fallback)(PsxCpuContext* ctx, uint32_t a, uint32_t b);
    /* 17 */ uint32_t (*load32_timed)(PsxCpuContext* ctx, uint32_t addr, uint32_t rt, uint32_t mask);
    /* 18 */ uint32_t (*load16_timed)(PsxCpuContext* ctx, uint32_t addr, uint32_t rt, uint32_t mask);
    /* 19 */ uint32_t (*load8_timed)(PsxCpuContext* ctx, uint32_t addr, uint32_t rt, uint32_t mask);
    /* 20 */ uint32_t (*load32_waited)(PsxCpuContext* ctx, uint32_t addr);
    /* 21 */ void (*icache_fetch_callback)(PsxCpuContext* ctx, uint32_t pc);
    /* 22 */ uint64_t (*muldiv_start)(PsxCpuContext* ctx, uint32_t cycles);
    /* 23 */ void (*muldiv_wait)(PsxCpuContext* ctx);
    /* 24 */ uint32_t (*mult_latency)(int32_t x);
    /* 25 */ uint32_t (*multu_latency)(uint32_t x);
    /* 26 */ void (*gte_wait)(PsxCpuContext* ctx);
    /* 27 */ void (*gte_wait_result)(PsxCpuContext* ctx, uint8_t reg);
    /* 28 */ int32_t (*precise_slice)(PsxCpuContext* ctx, uint32_t pc, uint32_t count, int32_t force);
    /* 29 */ uint32_t (*gte_read_data)(PsxCpuContext* ctx, uint32_t n);
    /* 30 */ uint32_t (*gte_read_control)(PsxCpuContext* ctx, uint32_t n);
    /* 31 */ void (*gte_write_data)(PsxCpuContext* ctx, uint32_t n, uint32_t value);
    /* 32 */ void (*gte_write_control)(PsxCpuContext* ctx, uint32_t n, uint32_t value);
    /* 33 */ void (*exc_mark_return)(PsxCpuContext* ctx);
    /* 34 */ int32_t (*ws_widen_signed_x_upper)(int32_t v);
    /* 35 */ void (*pgxp_swc2_hook)(uint32_t addr, uint32_t reg);
    /* 36 */ int32_t (*ws_depth_bound)(int32_t imm);
    /* 37 */ int32_t (*ws_scale_plane_nx)(int32_t v);
    /* 38 */ int32_t (*ws_xclip_load_value)(int32_t v);
    /* 39 */ int (*ws_cull_keep_result)(int guest_result, int forced);
    /* 40 */ int (*ws_aspect_cone_test)(uint32_t pc, int guest_result, uint32_t object, int32_t x, int32_t z,
                                        int32_t y);
    /* 41 */ int32_t (*ws_cull_angle_value)(int32_t imm);
    /* 42 */ int32_t (*dispatch_game_native_ok)(uint32_t pc);
    /* 43 */ const void* const* pgxp_hooks; /* load, store, alu, muldiv, cop2 */
    /* 44 */ int32_t (*ws_widen_signed_x_imm)(int32_t imm);
    /* 45 */ int32_t (*mod_hook_call_target)(PsxCpuContext* ctx, uint32_t target);
    /* 46 */ uint32_t* last_store_pc;
    /* 47 */ int (*ws_masked_reject_test)(uint32_t value, uint32_t mask);
    /* 48 */ int (*ws_nclip_keep_taken)(uint32_t pc, uint32_t word, int32_t nclip_value, int guest_result);
    /* 49 */ int32_t (*ws_cull_scale_value)(int32_t value, int32_t half_extent);
    /* 50 */ int32_t (*gte_nclip_sign)(int32_t value, uint32_t site);
    /* 51 */ void (*mod_hook_instruction_site)(PsxCpuContext* ctx, uint32_t pc, uint32_t word);
} OverlayRuntimeApi;

/* Export types of a shard. */
typedef uint32_t (*OverlayAbiFn)(void);
typedef uint64_t (*OverlayPairIdFn)(void);
typedef void (*OverlayInitFn)(const OverlayRuntimeApi* api);
typedef void (*OverlayFlushFn)(void);
typedef void (*OverlayShardFn)(PsxCpuContext* ctx);

#ifdef __cplusplus
}
static_assert(sizeof(OverlayRuntimeApi) == OVERLAY_RUNTIME_API_SLOTS * sizeof(void*),
              "the runtime table is 52 pointer-sized slots without gaps");
#endif

#endif /* OVERLAY_SHARD_H */
