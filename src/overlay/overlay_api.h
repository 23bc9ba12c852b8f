// The overlay native tier: its state record, set-up, the runtime table handed
// to shards, the table's own entry points (dispatch into runtime code,
// interrupt checks, cycle charge, fallback request), the generations that
// invalidate cached guard results, the loader's last message, the
// native-block list and the accessors other subsystems read or steer it with.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "overlay_shard.h"

extern "C" {
// ---- Set-up ------------------------------------------------------------------
// Sets the tier up once before the guest runs: cache root, game id and the
// configuration fingerprint that names the cache build folders.
void overlay_native_init(const char* cache_root, const char* game_id, uint32_t config_fingerprint);
// The filled runtime table (the same 52 slots before and after set-up).
const OverlayRuntimeApi* overlay_runtime_api_build(void);
// Architecture word of shard cache paths.
const char* overlay_native_arch(void);

// ---- Entry points of the runtime table ---------------------------------------
int32_t overlay_api_dispatch(PsxCpuContext* ctx, uint32_t pc, uint32_t return_pc);
void overlay_api_irq_check(PsxCpuContext* ctx);
void overlay_api_irq_check_at(PsxCpuContext* ctx, uint32_t resume_pc);
void overlay_api_add_cycles(uint32_t n);
void overlay_native_request_fallback(PsxCpuContext* ctx, uint32_t a, uint32_t b);

// ---- Control -----------------------------------------------------------------
int overlay_native_set_exec(int on);
int overlay_native_exec_enabled(void);
int overlay_unit_defer_enabled(void);
int overlay_native_set_load_freeze(int on);
int overlay_native_load_frozen(void);
int overlay_irq_set_suppress(int on, uint32_t rate);
void overlay_irq_get_suppress(int* on, uint32_t* rate, uint64_t* suppressed);
int overlay_native_block_add(uint32_t address);
void overlay_native_block_clear(void);
int overlay_native_block_list(uint32_t* list, int max);
uint64_t overlay_native_block_hits(void);
void overlay_cps_probe_arm(uint32_t address);
void overlay_cps_probe_read(uint32_t* address, uint64_t* hits, uint32_t* chosen_address, int32_t* chosen_index,
                            int32_t* chosen_ranges, int32_t* validation, int32_t* outcome, int32_t* in_range);
void overlay_native_bump_write_gen(void);
void overlay_native_reset_checks(void);
void overlay_native_invalidate_validations(void);
void overlay_native_set_call_state(uint32_t depth, uint32_t in_progress);
void overlay_native_call_state(uint32_t* depth, uint32_t* in_progress);
// The pending shard cycle-flush hook (null when none), installed by guarded
// shard calls: calling it puts the shard's pending cycles into the
// scheduler. Whoever needs the cycle counter exact reads, calls and puts it
// back through this slot.
OverlayFlushFn* overlay_cycle_flush_hook(void);
void overlay_last_msg_set(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* overlay_last_msg(void);
void overlay_native_on_capture_replaced(uint32_t address, uint32_t length, const void* bytes);

// ---- Status readers (every output may be null) --------------------------------
uint32_t overlay_native_in_progress(void);
uint32_t overlay_native_call_pc(void);
int overlay_native_registered_count(void);
void overlay_loader_status(int* active, int* registered, int* regions_checked, const char** cache_root,
                           const char** game_id, uint32_t* regions, int max_regions, int* region_count,
                           uint32_t* last_crc, int* file_found);
void overlay_loader_counters(uint64_t* loads, uint64_t* invalidations, uint64_t* unregistered,
                             uint64_t* native_dispatches, uint64_t* interp_fallbacks, uint64_t* stale_blocked,
                             uint32_t* smc_pc, uint32_t* smc_address, uint32_t* smc_size, uint64_t* regions,
                             uint64_t* revalidations);
void overlay_validation_counters(uint64_t* registered, uint64_t* smc_blacklisted, uint64_t* table_size,
                                 uint64_t* loads, uint32_t* last_crc, uint64_t* reval_attempts,
                                 uint64_t* reval_crc_miss, uint32_t* last_crc_again);
uint64_t overlay_gen_fastpath_count(void);
uint64_t overlay_range_link_count(void);
int overlay_range_index_overflow(void);
uint64_t overlay_lazy_manifest_count(void);
int overlay_lazy_manifest_overflow(void);
uint64_t overlay_candidate_overflow(void);
uint64_t overlay_pair_alias_count(void);
uint64_t overlay_segment_alias_interp_count(void);
uint64_t overlay_segment_native_count(void);
// unit, supp, none, sr, deliv, enter.
void overlay_native_irq_counters(uint64_t out[6]);
int overlay_native_unit_depth(void);
uint32_t overlay_last_crc(uint32_t address, uint32_t* found);
void overlay_load_time_stats(uint64_t* total_us, uint64_t* max_us, uint64_t* last_us);
uint64_t overlay_hot_native_entry(uint32_t* address, uint64_t* count);
void overlay_native_fallback_info(uint32_t* a, uint32_t* b, uint64_t* requests);
}

// ---- The tier's state, shared by the loader and the dispatcher ----------------
namespace overlay_tier {

constexpr uint32_t kNegCacheSize = 16384;
constexpr int kNativeStackMax = 64;
constexpr int kNativeBlockMax = 64;
constexpr uint32_t kGenNone = 0;

struct NegEntry {
  uint32_t address, epoch, write_gen, load_gen;
};
struct HotEntry {
  uint32_t address;
  uint64_t count;
};
struct CpsProbe {
  uint32_t address;
  uint64_t hits;
  uint32_t chosen_address;
  int32_t chosen_index, chosen_ranges, validation, outcome, in_range;
};

struct State {
  // Set-up.
  uint8_t active;
  char cache_root[512];
  char game_id[64];
  uint32_t config_fingerprint;
  char canonical_root[768];
  uint8_t canonical_done;
  uint8_t perf_diag;
  // Switches.
  int32_t native_exec = 1;
  uint8_t load_freeze;
  int32_t unit_defer = -1;
  int32_t fp_log = -1;
  uint8_t diff_mode;
  uint32_t diff_addr;
  // Interrupt-check policy.
  int32_t irq_suppress;
  uint32_t irq_rate, irq_rate_counter;
  uint64_t irq_suppressed;
  uint32_t irq_budget;
  uint64_t irq_last_check = ~0ull;
  int32_t irq_no_cdrom, irq_defer_cdrom, irq_post_pump;
  int32_t unit_depth;
  uint64_t irq_counts[6];  // unit, supp, none, sr, deliv, enter
  // Native calls.
  int32_t call_stack[kNativeStackMax];  // depth: overlay_native_depth
  uint32_t in_progress;
  OverlayFlushFn flush_hook;
  uint8_t fallback_requested;
  uint32_t fallback_a, fallback_b;
  uint64_t fallback_count;
  // Generations.
  uint32_t write_gen = 1, load_gen = 1, reg_gen = 1;
  NegEntry neg[kNegCacheSize];
  char last_msg[256];
  uint32_t native_block[kNativeBlockMax];
  int native_block_count;
  uint64_t native_block_hits;
  HotEntry hot[256];
  CpsProbe probe;
  int32_t dispatch_mode_own;  // the dispatcher mode word while the core has none
  // Guarded dispatch.
  uint64_t calls_total, would_run, dispatch_native, dispatch_interp_fallback, stale_blocked;
  uint64_t invalidations, revalidations, reval_attempts, reval_crc_miss, gen_fastpath;
  uint64_t segment_native, segment_alias_interp, interior_gated, smc_blacklisted;
  uint32_t last_crc, smc_pc, smc_address, smc_size;
  int32_t file_found;
  uint32_t regions[256];
  int region_count;
};
State& state();

// Advances the load generation (after a load, a rescan, a reset of checks).
void advance_load_gen();
void advance_reg_gen();
// Counts one activation of a physical entry (performance diagnostics).
void hot_note(uint32_t address);
// The dispatcher mode word (the core's, or the tier's own).
int32_t* dispatch_mode();
// A flag variable is on when set, non-empty and not starting with "0".
bool env_flag(const char* name);
}  // namespace overlay_tier
