// Serial port 0 (SIO0, 0x1F801040..0x1F80104F): the controller and
// memory-card port. Registers, byte timing (1088 cycles a byte, the device's
// acknowledge 170 cycles later on IRQ 7), routing of each byte to the pad or
// memory-card protocol, and the checkpoint blob.
#pragma once
#include <cstdint>

#include "bus/memcard.h"
#include "bus/pad.h"

// One memory-card protocol context (the live one and one parked per port).
struct PsxSioCardContext {
  uint32_t state;  // 0..22
  uint8_t command;
  uint16_t sector;
  uint8_t sector_hi;
  uint8_t sector_lo;
  uint8_t data[128];
  uint32_t index;  // 0..128
  uint8_t checksum;  // checksum, or the write result
  uint8_t flag;      // FLAG byte: 0x08 until a write command finished
};

struct PsxSioStateLayout {
  uint32_t pad, card, timing, tail, total;
};

extern "C" {
void psx_sio_reset(void);
uint32_t psx_sio_read_reg(uint32_t address);
void psx_sio_write_reg(uint32_t address, uint32_t value);
// Legacy interrupt delay (register accesses); n > 0 first steps n cycles.
int32_t psx_sio_irq_tick(int n);
// I_STAT reads left before the pending legacy interrupt is raised (0: none
// pending; reads then leave the port alone).
int32_t psx_sio_irq_reads_left(void);
// Reads of the register at address that a poll loop passes over: 1 when n
// reads in a row would each return the same value and leave the port as it
// is (apart from counting them); with n > 0 they are counted as made.
int32_t psx_sio_reads_passed(uint32_t address, uint32_t n);
// Scheduler slot: cycles to the next IRQ 7 (bit 7 of i_mask must be set),
// and the step by n cycles.
uint32_t psx_sio_cycles_to_irq(uint32_t i_mask);
void psx_sio_advance(uint32_t n);
void psx_sio_step(uint32_t n);
// Routes one byte to the selected device at once.
void psx_sio_exchange(uint8_t byte);
// I_MASK changed from old_mask to new_mask (memory-card handoff tracing).
void psx_sio_card_note_imask(uint32_t old_mask, uint32_t new_mask);
void psx_sio_frame_hook(void);
int32_t psx_sio_frame_poll(void);

uint16_t psx_sio_stat(void);
uint16_t psx_sio_ctrl(void);
uint8_t psx_sio_rx(void);
uint64_t psx_sio_trace_total(void);
int psx_sio_card_active(void);
int psx_sio_card_recent(void);

// Checkpoint: 566 bytes now; 565, 561, 557 and 541 from older builds load too.
uint32_t psx_sio_state_size(void);
uint32_t psx_sio_state_save(uint8_t* out);
void psx_sio_state_layout(PsxSioStateLayout* out);
int32_t psx_sio_state_check(const uint8_t* data, uint32_t size);
int32_t psx_sio_state_load(const uint8_t* data, uint32_t size);
}
