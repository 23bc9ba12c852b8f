// The sound processor as the guest and the rest of the machine see it:
// registers, sound RAM, DMA channel 4, the CD-audio input ring, the mixer
// that turns guest time into 44.1 kHz stereo samples, and its output FIFO.
#pragma once
#include <cstdint>

extern "C" {
void psx_spu_init(void);
// Fills the links of the modules below that reach the SPU (psx_spu_init does;
// so does linking this in).
void psx_spu_attach(void);

// 16-bit registers 0x1F801C00..0x1F801DFF and the current-volume window
// 0x1F801E00..0x1F801E5F (0 elsewhere). Both catch the SPU up first.
uint32_t psx_spu_read_reg(uint32_t address);
// Writes the low 16 bits; addresses outside 0x1F801C00..0x1F801DFF are ignored.
void psx_spu_write_reg(uint32_t address, uint32_t value);
// Current SPUCNT (bit 6: SPU interrupt enable).
uint32_t psx_spu_control(void);
// Whether mixing on can raise the SPU's interrupt: enabled in SPUCNT and not
// yet flagged. Until then the mixer's catch-up at a register read moves
// nothing but the SPU.
int psx_spu_irq_armed(void);

// DMA channel 4, one word each: sound RAM at the transfer address, which then
// advances by 4 and wraps at 512 KiB. The write returns the new address.
uint32_t psx_spu_dma_write(uint32_t word);
uint32_t psx_spu_dma_read(void);

uint8_t* psx_spu_ram(void);
uint32_t psx_spu_ram_size(void);

// CD-audio input: n stereo frames (left in the low half of each word).
void psx_spu_cd_audio_push(const uint32_t* frames, int32_t n);
void psx_spu_cd_ring_reset(void);

// Mixer: one stereo sample per 768 guest cycles since the last call.
void psx_spu_catch_up(void);
typedef int (*PsxSpuMixHook)(void);
void psx_spu_set_mix_hook(PsxSpuMixHook hook);  // non-zero result: do not queue

// Output FIFO of 16384 frames (left in the low half).
uint32_t psx_spu_output_available(void);
uint32_t psx_spu_output_read(uint32_t* dst, uint32_t n);
void psx_spu_output_skip(uint32_t n);
void psx_spu_output_reset(void);
uint64_t psx_spu_output_overflows(void);

// Sample-tick callback for psx_irq_set_sample_callback: runs the audio pump
// (audio_output.h) according to the host frame's audio mode.
void audio_sample_event_callback(void);
}
