// The overlay capture store: guest code loaded at run time, frozen together
// with the interpreter's evidence about it, written as the capture file that
// the compile job reads, with a history of every distinct file written.
#pragma once
#include <cstdint>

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

// Shutdown steps, in this order after the compile job's.
void overlay_capture_stop_writer(void);
void overlay_capture_shutdown_preserve(void);
// Writes the live evidence of all of RAM; the file's hash, 0 when nothing
// was written.
uint64_t overlay_capture_dump(const char* reason);
}
