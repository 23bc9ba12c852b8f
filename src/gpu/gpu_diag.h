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

// GP0 command ring: interface only.
void psx_gpu_gp0_ring_freeze(int flag);
uint64_t psx_gpu_gp0_ring_total(void);
uint32_t psx_gpu_gp0_ring_capacity(void);
uint32_t psx_gpu_gp0_ring_max_words(void);
uint32_t psx_gpu_gp0_ring_frame(uint32_t frame, void* out, uint32_t capacity);
void psx_gpu_gp0_ring_frames(uint32_t* oldest, uint32_t* newest);
}

// Histories of CPU-to-VRAM uploads (the first 128 since start) and
// VRAM-to-CPU readbacks (a ring of 256) with the guest context that issued
// them.
extern "C" {
typedef struct {
  uint16_t x, y, w, h;
  uint32_t first_words[4];
  uint32_t words;
  uint32_t func, sp, ra, s1, s2, a0, a1;
  uint32_t frame;
  uint32_t stack[10];
} PsxGpuUploadRecord;
typedef struct {
  uint16_t x, y, w, h;
  uint32_t func, sp, s1;
  uint32_t first_words[4];
  uint32_t words;
  uint32_t frame;
} PsxGpuReadbackRecord;
// Called by the command processor at a transfer's start and per data word.
void psx_gpu_upload_history_begin(uint32_t x, uint32_t y, uint32_t w, uint32_t h);
void psx_gpu_upload_history_word(uint32_t word);
void psx_gpu_readback_history_begin(uint32_t x, uint32_t y, uint32_t w, uint32_t h);
void psx_gpu_readback_history_word(uint32_t word);
uint32_t psx_gpu_upload_history_count(void);
// 1 and the record, or 0 for an index outside 0..count-1.
int psx_gpu_upload_history_get(uint32_t index, PsxGpuUploadRecord* out);
uint64_t psx_gpu_readback_history_total(void);
uint32_t psx_gpu_readback_history_count(void);
// Index 0 is the oldest record held.
int psx_gpu_readback_history_get(uint32_t index, PsxGpuReadbackRecord* out);
}
