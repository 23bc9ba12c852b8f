// GPU command processor: the four GPU ports (GP0/GP1 writes, GPUREAD and
// GPUSTAT reads), the programmable state and its 1 MiB VRAM, the VBlank step
// and the save-state blob. Drawing goes through the renderer front
// (gpu/renderer.h).
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

// Power-on: full reset (VRAM cleared), then the configured video standard.
void psx_gpu_init(void);
// Fills the links of the modules below that reach the GPU (psx_gpu_init does;
// so does linking this in).
void psx_gpu_attach(void);
// GPU reset; GP1(00h) calls it with clear_vram = 0.
void psx_gpu_reset(int clear_vram);
// Video standard of the disc (1 = PAL); also re-applied by psx_gpu_init.
void psx_gpu_set_pal(int flag);
// The 1024 x 512 16-bit VRAM, row-major.
uint16_t* psx_gpu_vram(void);

// Ports. GP0 = write 0x1F801810, GP1 = write 0x1F801814,
// GPUREAD = read 0x1F801810, GPUSTAT = read 0x1F801814.
void psx_gpu_gp0_write(uint32_t word);
void psx_gpu_gp1_write(uint32_t word);
uint32_t psx_gpu_read_data(void);
uint32_t psx_gpu_read_status(void);
// n == 0: 1 when a GPUSTAT read changes nothing but the read count (the
// VBlank poll hack is off); *until (when given) is then the cycle before
// which such reads read alike: the drawing engine's end while it is busy (its
// ready bits change there), ~0 otherwise. Without until a busy engine
// answers 0. n > 0: counts n reads as psx_gpu_read_status does.
int32_t psx_gpu_status_reads_passed(uint32_t n, uint64_t* until);
// Video clocks per dot of the horizontal resolution: 10 (256), 8 (320),
// 7 (368), 5 (512), 4 (640).
uint32_t psx_gpu_dot_clock_divider(void);
// Keeps the drawing engine busy for cycles more (after what it was given).
void psx_gpu_busy_for(uint32_t cycles);
// Guest address of the next GP0 word (0xFFFFFFFF when it has none).
void psx_gpu_set_gp0_next_source_addr(uint32_t address);
// Ends a CPU-to-VRAM transfer (also called when its last pixel arrives).
void psx_gpu_gp0_upload_finish(void);
// GP0 words written since start-up.
uint64_t psx_gpu_gp0_write_count(void);
// GP0 opcodes (F0h-FEh) and GP1 commands (09h-0Fh, 20h-3Fh) that the GPU
// does not know; they are ignored and counted here.
void psx_gpu_unknown_command_counts(uint64_t* gp0, uint64_t* gp1);
// Words of a GP0 command by opcode: 0 unknown, -1 open-ended polyline.
int psx_gpu_gp0_command_words(uint32_t opcode);

// DMA linked-list packet index (kept for the DMA state; nothing reads it).
void psx_gpu_list_index_reset(void);
void psx_gpu_list_index_clear(void);
void psx_gpu_list_index_step(uint32_t address, uint32_t word_count);
void psx_gpu_list_index_set(int16_t value);
int16_t psx_gpu_list_index(void);

// VBlank step: field bit, IRQ 0, host frame callback.
void psx_gpu_vblank(void);
typedef void (*PsxGpuFrameCallback)(void);
void psx_gpu_set_frame_callback(PsxGpuFrameCallback callback);
void psx_gpu_run_deferred_frame_callback(void);
void psx_gpu_frame_callback_reset(void);
void psx_gpu_frame_callback_clear_running(void);
int psx_gpu_frame_callback_pending(void);
void psx_gpu_frame_callback_mark_pending(void);

// Save state: the 290-byte serialised state record (288-byte records of
// earlier versions load with the rectangle flips off).
size_t psx_gpu_state_size(void);
void psx_gpu_state_save(uint8_t* buffer);
int psx_gpu_state_load(const uint8_t* buffer, size_t size);
int psx_gpu_checkpoint_capture(void);
int psx_gpu_checkpoint_restore(void);
uint64_t psx_gpu_state_hash(void);
void psx_gpu_state_dump(char* text, size_t length);

// VBlank raises made by the status-poll hack (PSX_POLLHACK_VBLANK), and the
// GP0(E5h) y offsets of the last frame that set any: min, max, count.
uint64_t psx_gpu_pollhack_raise_count(void);
void psx_gpu_draw_offset_stats(int32_t* min, int32_t* max, uint32_t* count);

// Display queries.
int psx_gpu_display_is_24bit(void);
void psx_gpu_display_ranges(uint32_t* x1, uint32_t* x2, uint32_t* y1, uint32_t* y2,
                            uint32_t* hres1, uint32_t* hres2);

// Display-list prescan for the widescreen UI squash, and the DMA walker's two
// observers that drop it when the executed list differs from the prescanned
// one. The prescan answers the number of UI items found.
int32_t psx_gpu_dma_list_prescan(uint32_t head);
void psx_gpu_dma_list_invalidate(uint32_t node_addr, uint32_t header);
void psx_gpu_dma_list_check_packet(uint32_t packet_addr, uint32_t word_count);
}
