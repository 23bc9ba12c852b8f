// Mod memory arenas: 1 MiB at physical 0x1F000000 (guest 0x9F000000) and
// 8 MiB at physical 0x00800000 (guest 0x80800000), bump-allocated, only the
// used part mapped. Save-state chunk and render-pass page journal.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {
uint32_t psx_mem_mod_alloc_exp1(uint32_t length, uint32_t alignment);
uint32_t psx_mem_mod_alloc_ext(uint32_t length, uint32_t alignment);
// Empties both arenas and the journal. A run never calls it (arenas only
// grow); tests start from empty arenas with it.
void psx_mem_mod_reset(void);
uint32_t psx_mem_mod_used_exp1(void);
uint32_t psx_mem_mod_used_ext(void);
uint32_t psx_mem_word_addr(uint32_t address);
uint32_t psx_mem_dma_word_addr(uint32_t address);
int psx_mem_mod_ext_range_ok(uint32_t address, uint32_t length);

uint32_t psx_mem_mod_state_size(void);
uint32_t psx_mem_mod_state_tag(void);
void psx_mem_mod_state_save(uint8_t* buffer);
int psx_mem_mod_state_check(const uint8_t* buffer, size_t size);
int psx_mem_mod_state_load(const uint8_t* buffer, size_t size);

void psx_mem_mod_journal_undo(void);
uint64_t psx_mem_mod_journal_pages(void);
uint64_t psx_mem_mod_hash(void);
}
