// The overlay capture store: guest code loaded at run time, frozen together
// with the interpreter's evidence about it, written as the capture file that
// the compile job reads, with a history of every distinct file written.
//
// The store reads the guest through the links of overlay_links.h. Loads and
// preserves count only once the game was entered (the store is then armed).
// Autocapture runs once per host frame: under enough interpreter pressure it
// snapshots RAM and the evidence, writes them on a worker thread and asks the
// compile job for a run.
#pragma once
#include <cstdint>

struct AutocompileBackendOps;

// A frozen copy of RAM and the evidence, with its write sequence taken when
// it was made.
struct OverlayCaptureSnapshot;
// Snapshot of the executed pages of [start, end), widened by a page each
// side; null when it cannot be made.
OverlayCaptureSnapshot* overlay_capture_snapshot(uint32_t start, uint32_t end);
// Writes a snapshot as a store write of its own sequence; the file's hash,
// 0 on failure.
uint64_t overlay_capture_store_snapshot(const OverlayCaptureSnapshot* snapshot, const char* reason);
void overlay_capture_snapshot_free(OverlayCaptureSnapshot* snapshot);

// The compile job the autocapture asks (null: the program's own).
void overlay_capture_set_compile_ops(const AutocompileBackendOps* ops);

extern "C" {
// Capture file path (null or empty: "overlay_captures.json"); 0 when the text
// is 768 bytes or longer.
int overlay_capture_set_path(const char* path);
void overlay_capture_set_enabled(int on);
int overlay_capture_enabled(void);
// The capture file path in use.
const char* overlay_capture_path(void);
// History: on/off, the immutable copy folder (null or empty: none), game id.
void overlay_capture_history_init(int enabled, const char* immutable_dir, const char* game_id);
void overlay_autocapture_set_enabled(int on);
int overlay_autocapture_enabled(void);

// 1 when the overlay capture records entries at pc.
int32_t overlay_capture_accepts(uint32_t pc);
// Before a RAM range is overwritten: keeps the executed-code evidence
// gathered for it.
void overlay_capture_preserve_outgoing(uint32_t address, uint32_t length);
// Records a block loaded into RAM after the game started.
void overlay_capture_note_load(uint32_t address, uint32_t length, const void* host);

// Number of loaded blocks recorded.
int overlay_capture_entry_count(void);
// Writes the live evidence of the pages of [start, end) holding executed
// code (widened by a page each side); the file's hash, 0 when nothing was
// written (the store is not armed, or a write failed).
uint64_t overlay_capture_write(const char* reason, uint32_t start, uint32_t end, int widen);

// Once per host frame.
void overlay_autocapture_tick(void);
// Enabled flag, compile requests started, last dispatch pressure.
void overlay_autocapture_stats(int* enabled, uint32_t* triggers, uint64_t* dispatch_pressure);
uint64_t overlay_autocapture_insn_pressure(void);
uint32_t overlay_autocapture_backoff(void);
// The branch the last tick took: 0 "sample", 1 "write-join", 2
// "write-retry", 3 "provider-pending", 4 "disabled", 5 "write-busy",
// 6 "interval".
int overlay_autocapture_gate(void);
const char* overlay_autocapture_gate_name(void);
uint64_t overlay_autocapture_ms_since_sample(void);
// Writer state: 0 idle, 1 writing, 2 written.
int overlay_autocapture_state(void);
// Compile requests dropped because nothing changed since the last compile.
uint32_t overlay_autocapture_futile_skips(void);

// Forgets what a launch recorded: the loaded blocks, the armed state, the
// autocapture's marks and requests (the path, history settings and the
// sequence counter stay).
void overlay_capture_reset(void);

// Shutdown steps, in this order after the compile job's.
void overlay_capture_stop_writer(void);
void overlay_capture_shutdown_preserve(void);
// Writes the live evidence of all of RAM; the file's hash, 0 when nothing
// was written.
uint64_t overlay_capture_dump(const char* reason);
}
