// A minimal PNG writer for 8-bit RGB images, the wide capture (the
// widescreen display rendered into a PNG file) and the capture mark (a wide
// capture that also freezes the capture rings for later inspection).
#pragma once
#include <cstdint>
#include <cstdio>

extern "C" {
// Writes a complete PNG (stored deflate blocks) of width x height RGB
// pixels, rows width * 3 bytes apart; 1 on success, 0 when memory runs out
// or the stream has an error.
int debug_server_write_png(FILE* file, const uint8_t* rgb, uint32_t width, uint32_t height);
// Writes the widescreen display as a PNG; null on success (the size
// through the outputs, each may be null), else the reason.
const char* debug_capture_wide_png(const char* path, uint32_t* width, int32_t* height);
// Takes a wide capture named after the host frame and freezes the display
// ring, the GP0 command ring, the present image ring and the GPU timeline;
// nothing happens while the freeze is already set.
void debug_capture_mark(void);
// Releases the capture freeze (and the rings it froze).
void debug_capture_release(void);
int debug_capture_frozen(void);
// The mark state: freeze flag, mark frame, mark count, the last wide
// capture's path and whether it was written (each output may be null).
void debug_capture_mark_state(int* frozen, uint64_t* frame, uint64_t* count, const char** path, int* wide_ok);
// The mark state as JSON: frozen, frame, count, path, wide_ok.
int debug_capture_mark_json(char* buf, int len);
}
