// CD-ROM controller: the four byte-wide registers at 0x1F801800..0x1F801803,
// its command set, the cycle-driven step (second responses, sector reads),
// the words DMA channel 3 takes from the current sector buffer, and the disc
// speed settings. Records and rings for maintainers are in cdrom_diag.h.
#pragma once
#include <cstdint>

extern "C" {
// Power-on reset; path may be null (keep the mounted disc). Registers the
// controller in the scheduler's CD-ROM slot.
void psx_cdrom_init(const char* path);
// Closes the mounted disc image: the next power-on reset finds the drive empty.
void psx_cdrom_unmount(void);
// Fills the links of the modules below that reach the controller
// (psx_cdrom_init does; so does linking this in).
void psx_cdrom_attach(void);
// 1 when a disc image is mounted and the shell is closed.
int psx_cdrom_has_disc(void);
// Opens the shell without changing the disc: the guest sees INT5 (0x11,
// 0x08) and the drive again two seconds later.
void psx_cdrom_reinsert(void);
// Four characters answered by GetID ("SCEA", "SCEE", "SCEI").
void psx_cdrom_set_region(const char* text);

// Register access for 0x1F801800..0x1F801803 (other addresses read 0 and
// write nothing); one byte per access, only the low 8 bits are written.
uint32_t psx_cdrom_read_reg(uint32_t address);
// Reads a poll loop repeats (the bus link of the same name): the status
// byte and the interrupt flag / enable register read alike while nothing in
// their trace entries counts down (no read under way, no command due).
int32_t psx_cdrom_reads_passed(uint32_t address, uint32_t n);
void psx_cdrom_write_reg(uint32_t address, uint32_t value);

// Advances the controller by n cycles the scheduler has already counted.
void psx_cdrom_step(uint32_t cycles);
void psx_cdrom_step_1ms(void);
// Cycles until the controller needs a step; 0xFFFFFFFF when nothing is
// scheduled or when bit 2 of the interrupt mask is clear.
uint32_t psx_cdrom_cycles_to_next_event(uint32_t irq_mask);
// 1 while a data read runs or a read burst ended within the last 30 frames;
// 0 while XA audio streams.
int32_t psx_cdrom_loading_active(void);

// DMA channel 3.
int psx_cdrom_dma_ready(void);
uint32_t psx_cdrom_dma_read_word(void);
uint32_t psx_cdrom_dma_sector_words(void);
// What a transfer takes from the data FIFO with nothing unread in it: the
// current sector's padding byte (the one at 0x7F8 of a 2048-byte sector,
// the last word's first byte otherwise) in all four lanes, 0 when the buffer
// never held a sector. Changes nothing.
uint32_t psx_cdrom_dma_stale_word(void);
// 1 while a read runs, so a later sector can still refill the data FIFO.
int psx_cdrom_dma_refill_coming(void);

// Disc speed: 0 instant (budgeted sectors per frame), 1 normal, 2 double,
// 4 quadruple. The configured divisor takes effect when the game is entered.
void psx_cdrom_set_disc_speed(int32_t divisor);
int32_t psx_cdrom_apply_disc_speed(void);
void psx_cdrom_set_disc_divisor(int32_t divisor);
void psx_cdrom_set_instant_max_per_frame(int32_t n);  // clamped to 1..4096
int32_t psx_cdrom_instant_max_per_frame(void);

// Queries.
int32_t psx_cdrom_setloc_lba(void);  // LBA of the last Setloc, -1 when none
int32_t psx_cdrom_last_lba(void);    // sector most recently read, -1 when none
int psx_cdrom_data_read_active(void);
int psx_cdrom_streaming(void);
int psx_cdrom_xa_stream_active(void);
// Re-arms the read deadline from the countdown after a load; returns it.
uint64_t psx_cdrom_rearm_read_due(void);
}

// The SPU sits above the CD-ROM controller: it fills these when it starts
// (psx_spu_init); until then CD audio goes nowhere.
struct PsxCdromSpuLinks {
  void (*cd_ring_reset)(void);
  void (*cd_audio_push)(const uint32_t* frames, int32_t n);
  void (*audio_event_push)(int kind, uint32_t a, uint32_t b);
};
extern PsxCdromSpuLinks psx_cdrom_spu_links;
