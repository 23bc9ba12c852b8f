// Guarded native dispatch: the interpreter and the dispatcher offer calls
// into run-time loaded code here; a registered shard function runs instead
// only while its bytes and exits still match guest RAM.
#pragma once
#include <cstdint>

#include "psx_runtime.h"

// overlay_native_depth.
#include "core/core_overlay_links.h"

extern "C" {
// The interpreter at a call target: 1 when the call ran natively.
int32_t overlay_native_dispatch(PsxCpuContext* ctx, uint32_t target);
// The dispatcher at its start and at block boundaries: 1 when handled.
int32_t overlay_native_try_call(PsxCpuContext* ctx, uint32_t address);
// 1 when the physical address is a known shard entry (call-target bit).
int32_t overlay_native_has_candidate(uint32_t address);
// 1 while the tier is active with at least one shard function registered
// (the interpreter then offers its calls to overlay_native_has_candidate).
int32_t overlay_native_armed(void);
// A guest store into a page that holds native code; returns the native
// call-stack depth.
int32_t overlay_native_check_self_modify(uint32_t address, uint32_t size);
// 1 when every branch and jump in the ranges keeps its delay slot inside them.
int overlay_validate_exits(const uint32_t* starts, const uint32_t* lengths, int count);
int32_t overlay_find_interior_candidate(uint32_t seg, uint32_t p);
int overlay_interior_candidate_valid(int32_t index, uint32_t seg, uint32_t p);
int overlay_lazy_load(uint32_t seg, uint32_t p);
int overlay_manifest_candidate_valid(int32_t index);
// 1 (counting a hit) when the address is on the native-block list.
int overlay_native_block_check(uint32_t address);
int overlay_dll_bundle_valid(uint32_t region, uint32_t key);
// Empties the interior-lookup cache (set-up).
void overlay_dispatch_reset_interior(void);
}

// The native call ring (16384 calls), read by the diagnostics.
struct OverlayNativeRingEntry {
  uint32_t address, crc, frame;
  uint64_t seq;
  int32_t returned;
};
const OverlayNativeRingEntry* overlay_native_ring(uint64_t* counter);

namespace overlay_dispatch {
// Empties the native call ring and the interior cache (tests).
void reset();
// Validates a registered candidate against live RAM (exact path when exact).
bool candidate_valid(int32_t index, bool exact);
// Runs a candidate's function with the native-call bookkeeping; 1 handled,
// 0 when the shard asked for a fallback.
int32_t run_native(PsxCpuContext* ctx, int32_t index, uint32_t address);
// Calls fn(ctx) with the candidate's flush hook installed (shadow runs).
void call_with_flush(PsxCpuContext* ctx, int32_t index);
// Counts an interpreter fallback for the call address; returns 0.
int32_t fall_back(uint32_t address);
// The region a lazy load looks for: the lowest page of the dirty run that
// holds the physical address, never below the floor page.
uint32_t recovered_region(uint32_t p);
// Whether diff mode's filter selects a candidate.
bool diff_filter_selects(int32_t index);
}  // namespace overlay_dispatch
