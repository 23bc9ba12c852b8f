// The per-frame debug hook: stores a frame record (registers, interrupt and
// pad state, display geometry, four guest memory snapshots) in the frame
// history, copies the displayed VRAM into the display ring and appends a
// fingerprint record. The host frame loop owns the frame counter: the hook
// stamps its records with the current count and never raises it.
#pragma once
#include <cstdint>
#include <cstdio>

#include "diag/diag_links.h"

inline constexpr uint32_t kFrameHistoryCapacity = 36000;
inline constexpr uint32_t kDisplayRingEntries = 64;
inline constexpr uint32_t kFingerprintCapacity = 32768;
inline constexpr uint32_t kSnapshotSlots = 4;
inline constexpr uint32_t kSnapshotBytes = 128;
inline constexpr uint64_t kFingerprintSeed = 0x14650FB0739D0383ull;

struct DebugFrameRecord {
  uint32_t frame;
  int32_t verify;  // -1: not verified (the hook always writes -1)
  uint32_t zero;
  uint32_t gpr[32];
  uint32_t hi, lo;
  uint32_t sr, cause, epc;
  uint32_t i_stat, i_mask;
  uint16_t disp_x, disp_y, disp_w, disp_h;
  uint8_t disp_disabled;
  uint16_t pad;
  uint16_t sio_stat, sio_ctrl;
  uint32_t dispatch_count;
  uint64_t total_dispatches;  // the host frame counter of the record
  uint8_t reserved_a[32];
  char last_func[32];
  uint32_t snap_addr[kSnapshotSlots];
  uint8_t snap[kSnapshotSlots][kSnapshotBytes];
  uint8_t reserved_b[128];
};

struct DebugDisplayEntry {
  uint32_t frame;
  uint8_t valid;
  DiagDisplayInfo info;
  uint16_t* vram;  // 1024 x 512 pixels
};

struct DebugFingerprintRecord {
  uint32_t frame;
  uint64_t acc[9];  // wr, pc, wc, ws, mmio, mc, sp, sc, qc
  uint64_t cycle;
};

extern "C" {
void debug_frame_hook(void);
int debug_fmv_quiet_update(int active);
int debug_fmv_quiet_active(void);
int32_t debug_fmv_quiet_flag(void);
void debug_fingerprint_reset_if_armed(void);
// Arms the fingerprint reset on the next load.
void debug_fingerprint_arm_reset(void);

// Takes the frame history's storage (the debug server's start calls it; the
// hook takes it on first use too); 1 when it exists.
int debug_frame_history_alloc(void);
// 1 when the storage exists (without taking it).
int debug_frame_history_allocated(void);
// Frames recorded so far (the counter after the newest record), and the
// record of frame f when still held (1).
uint64_t debug_frame_history_count(void);
int debug_frame_history_get(uint64_t frame, DebugFrameRecord* out);
// The newest n (<= 0: 60) frame records as a JSON array; the length written.
int debug_frame_history_json(char* buf, int len, int n);

// The four snapshot slots (set_snapshot / get_snapshots).
void debug_snapshot_set(uint32_t slot, uint32_t address, int enabled);
void debug_snapshot_get(uint32_t slot, uint32_t* address, int* enabled);

// Display ring readers: the entry of frame f (valid only), the entries as a
// JSON array, and one entry's displayed area written as a PNG (1 on
// success).
const DebugDisplayEntry* debug_display_ring_find(uint32_t frame);
int debug_display_ring_json(char* buf, int len);
int debug_display_ring_write_png(uint32_t frame, const char* path);
// 1 once the ring's storage exists; the number of valid entries and their
// smallest and largest frame numbers (0, 0 when none).
int debug_display_ring_started(void);
void debug_display_ring_range(int* valid, uint32_t* oldest, uint32_t* newest);

// Fingerprint ring: count and the newest n (<= 0: 64) records as JSON.
uint64_t debug_fingerprint_count(void);
int debug_fingerprint_get(uint64_t index, DebugFingerprintRecord* out);
int debug_fingerprint_json(char* buf, int len, int n);

// Freeze-dump writers: one JSON array each ("[]" for rings this build does
// not keep); nothing when file is null.
void crash_json_wtrace_all(FILE* f, int n);
void crash_json_wtrace(FILE* f, int n);
void crash_json_frame_history(FILE* f, int n);
void crash_json_sio_pc_trace(FILE* f, int n);
void crash_json_thread_trace(FILE* f, int n);
void crash_json_restore_trace(FILE* f, int n);
void crash_json_fn_entry(FILE* f, int n);
void crash_json_dirty_block(FILE* f, int n);

// Test hook: forgets the cached environment switches and empties the rings
// (the storage stays).
void debug_frame_hook_reset(void);
}
