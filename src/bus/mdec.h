// MDEC (macroblock decoder): command/data port 0x1F801820 and
// control/status 0x1F801824, fed and drained by the guest or by DMA
// channels 0 (in) and 1 (out).
#pragma once
#include <cstddef>
#include <cstdint>

struct PsxMdecSnapshot {
  uint32_t command, capacity, count;
  uint32_t out_length, out_position;
  uint8_t depth, signed_flag, bit15_flag, current_block, busy, in_enable, out_enable;
  uint32_t last_status;
  uint32_t decodes, macroblocks, blocks, end_reason;
  uint32_t consumed, supplied, dma_words, data_reads, reads_past_end;
};

extern "C" {
// Clears the state, runs the decoder self-test (a failure ends the run with
// a message), then leaves depth 3, block 4 and an all-zero scale table.
void psx_mdec_init(void);
// The self-test's digest of its cases' outputs through the decoder's own
// paths (reference 0) or through the plain formulas (1), and the digest
// start-up compares the first with.
uint64_t psx_mdec_self_test_digest(int reference);
uint64_t psx_mdec_self_test_stored_digest(void);
uint32_t psx_mdec_read_reg(uint32_t address);
void psx_mdec_write_reg(uint32_t address, uint32_t value);
void psx_mdec_write_data(uint32_t word);

// DMA side.
int psx_mdec_dma_in_ready(void);
int psx_mdec_dma_out_ready(void);
void psx_mdec_dma_in_word(uint32_t word);
uint32_t psx_mdec_dma_out_word(void);
uint32_t psx_mdec_dma_in_block(const uint32_t* words, uint32_t n);
void psx_mdec_note_dma_words(uint32_t n);

uint32_t psx_mdec_decode_count(void);
// A colour decode ended within n * 10 ms + 5 ms of guest time (not later
// than now).
bool psx_mdec_active_within(uint32_t n);
void psx_mdec_state_snapshot(PsxMdecSnapshot* out);
uint32_t psx_mdec_trace_count(void);
uint32_t psx_mdec_trace_get(uint32_t index, void* out);
void psx_mdec_trace_clear(void);

// Checkpoint blob (version 2). Load validates everything first; a refused
// blob changes nothing.
uint32_t psx_mdec_state_size(void);
void psx_mdec_state_save(uint8_t* buffer);
int psx_mdec_state_check(const uint8_t* data, size_t size);
int psx_mdec_state_load(const uint8_t* data, size_t size);
}
