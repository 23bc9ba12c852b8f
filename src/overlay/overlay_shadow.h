// Shadow diff of native shard functions against the interpreter, the escape
// rules that end a comparison early, the FP log of per-call register
// fingerprints and the JSON reports of the native tier.
#pragma once
#include <cstddef>
#include <cstdint>

#include "psx_runtime.h"

// OverlayFpSnapshot.
#include "core/core_overlay_links.h"

extern "C" {
int overlay_shadow_set_diff(int on);
int overlay_shadow_active(void);
// While a comparison's native half runs: requests its escape, returns 1.
int32_t overlay_shadow_interrupt(void);
void overlay_shadow_on_unwind(uint64_t depth);
void overlay_shadow_on_top_escape(void);
void overlay_shadow_escape(void);
// After a long jump to the run loop: the same as a top-level escape.
void overlay_shadow_abort(void);
// True while a guest call runs in a shadow comparison.
bool overlay_in_shadow_run(void);
void overlay_shadow_stats(uint64_t* calls, uint64_t* divergences, uint32_t* first_address);
int overlay_shadow_dump_json(char* buf, size_t len);
int overlay_shadow_detail_json(char* buf, size_t len);
int overlay_native_ring_json(char* buf, size_t len);
int overlay_candidates_json(char* buf, size_t len);
int overlay_candidates_at_json(uint32_t address, char* buf, size_t len);
int overlay_lazy_entries_json(uint32_t address, char* buf, size_t len);
int32_t overlay_fp_log_enabled(void);
// 1 when the FP log records a dispatcher call at pc: the log is on and pc,
// a shard call target, lies in the overlay area.
int32_t overlay_fp_log_wants(uint32_t pc);
void overlay_fp_capture_entry(OverlayFpSnapshot* snapshot, const PsxCpuContext* ctx);
uint32_t overlay_fp_record(uint32_t address, const OverlayFpSnapshot* snapshot, const PsxCpuContext* ctx, int native);
int overlay_fp_dump(const char* path);
// The entry CRC of an FP-log record.
uint32_t overlay_fp_record_in_crc(const void* record);
}

namespace overlay_diff {
// Forgets every comparison, record and FP-log entry (tests).
void reset();
// Runs the call as a comparison of the interpreter and candidate index;
// returns 1 (handled) or 0 (fall back).
int32_t compare(PsxCpuContext* ctx, int32_t index, uint32_t address);
// The candidate whose comparison runs (-1 when none).
int32_t comparing_candidate();
uint64_t& interior_gated();
}  // namespace overlay_diff
