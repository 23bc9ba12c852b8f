// GPU diagnostics for the debug server: command statistics, the census of
// drawn primitives (for tuning the widescreen tables), the precision switches
// of the GPU side and the GP0 command ring interface (no ring in this build).
#pragma once
#include <cstdint>

extern "C" {
// Precision switches.
void psx_gpu_set_projection_correction(int flag);
int psx_gpu_projection_correction(uint64_t* corrected);
void psx_gpu_set_texture_correction(int flag);
int psx_gpu_texture_correction(void);
void psx_gpu_texcorr_stats(uint64_t* attempts, uint64_t* armed, uint64_t* none,
                           uint64_t* no_source, uint64_t* no_depth);
int32_t psx_gpu_perspective_triangle_count(void);

// Statistics.
uint32_t psx_gpu_gp0_opcode_count(uint32_t opcode);
void psx_gpu_command_class_counts(uint64_t* nops, uint64_t* fills, uint64_t* primitives,
                                  uint64_t* settings, uint64_t* transfers);
void psx_gpu_get_draw_state(int32_t out[6]);
uint16_t psx_gpu_vram_peek(uint32_t x, uint32_t y);
// Counts one dispatched command (or polyline start) by opcode.
void psx_gpu_count_command(uint32_t opcode);

// Census of drawn primitives: a ring of 2,097,152 records allocated on the
// first record.
int psx_gpu_census_enable(int flag);
uint64_t psx_gpu_census_count(void);
// Appends the record of the command being dispatched (while enabled).
void psx_gpu_census_record(uint32_t opcode);
// Writes the records of frames [first, last] as CSV into the diagnostics
// folder. name is a bare file name: one with a path separator or "..", or
// empty, is refused (-2). Returns the records written, 0 without a ring,
// -1 when the file cannot be created.
int64_t psx_gpu_census_write_csv(uint32_t first_frame, uint32_t last_frame, const char* name);
// The diagnostics folder (default "diagnostics" in the working folder;
// created on the first write).
void psx_gpu_set_diagnostics_dir(const char* dir);

// GP0 command ring: interface only. A record: sequence number, address of
// the command's first word (0xFFFFFFFF for port writes), guest pc, function
// and return address at the write, opcode, word count, ordering-table
// index, up to 12 words, and for the VRAM copy 0x80 six more words and csp.
typedef struct {
  uint32_t seq, src, pc, func, ra;
  uint8_t op, n;
  uint16_t ot;
  uint32_t w[12];
  uint32_t bld[6];
  uint32_t csp;
  uint32_t reserved;
} PsxGpuGp0Record;
void psx_gpu_gp0_ring_freeze(int flag);
uint64_t psx_gpu_gp0_ring_total(void);
uint32_t psx_gpu_gp0_ring_capacity(void);
uint32_t psx_gpu_gp0_ring_max_words(void);
uint32_t psx_gpu_gp0_ring_frame(uint32_t frame, void* out, uint32_t capacity);
void psx_gpu_gp0_ring_frames(uint32_t* oldest, uint32_t* newest);
}

// Histories of CPU-to-VRAM uploads (the first 128 since start) and
// VRAM-to-CPU readbacks (a ring of 256) with the guest context that issued
// them. Accessors answer 1, or 0 for an index outside 0..count-1; every
// output may be null.
extern "C" {
// Called by the command processor at a transfer's start and per data word.
void psx_gpu_upload_history_begin(uint32_t x, uint32_t y, uint32_t w, uint32_t h);
void psx_gpu_upload_history_word(uint32_t word);
void psx_gpu_readback_history_begin(uint32_t x, uint32_t y, uint32_t w, uint32_t h);
void psx_gpu_readback_history_word(uint32_t word);

uint32_t psx_gpu_upload_history_count(void);
// Position, size, the first two data words and the data words received.
int psx_gpu_upload_history_entry(uint32_t index, uint32_t* x, uint32_t* y, uint32_t* w, uint32_t* h,
                                 uint32_t* word0, uint32_t* word1, uint32_t* words);
// The guest function and registers at the start; stack receives ten words
// from sp upward (0 outside guest RAM).
int psx_gpu_upload_history_regs(uint32_t index, uint32_t* func, uint32_t* sp, uint32_t* ra, uint32_t* s1,
                                uint32_t stack[10]);
int psx_gpu_upload_history_caller(uint32_t index, uint32_t* s2, uint32_t* a0, uint32_t* a1, uint32_t* frame);

uint64_t psx_gpu_readback_history_total(void);
uint32_t psx_gpu_readback_history_count(void);
// Index 0 is the oldest record held.
int psx_gpu_readback_history_entry(uint32_t index, uint32_t* x, uint32_t* y, uint32_t* w, uint32_t* h,
                                   uint32_t* func, uint32_t* sp, uint32_t* s1, uint32_t* word0, uint32_t* word1,
                                   uint32_t* words);
// The host frame of the record (0 for a bad index).
uint32_t psx_gpu_readback_history_frame(uint32_t index);

// Capture of shaded quads (38-3B) that pass the draw-area test: at most 32,
// with their vertices after the draw offset and their 24-bit colours.
typedef struct {
  int32_t x[4], y[4];
  uint32_t color[4];
} PsxGpuQuadCapture;
void psx_gpu_quad_capture_start(void);
// Ends the capture; *records points at the quads held. Returns their count.
uint32_t psx_gpu_quad_capture_take(const PsxGpuQuadCapture** records);
// Called by the command processor for each shaded quad drawn.
void psx_gpu_quad_capture_note(const int32_t x[4], const int32_t y[4], const uint32_t color[4]);

// 1 when the OpenGL renderer is active and its VRAM copy is the one that
// counts (the software copy may be stale).
int psx_gpu_gl_authoritative(void);
}
