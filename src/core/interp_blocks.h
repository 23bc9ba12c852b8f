// Predecoded blocks of guest code for the interpreter's fast path.
//
// A block is the run of instruction words from a start pc up to and
// including the delay slot of the first control transfer, the end of the
// start's 4 KiB page or kInterpBlockMaxInsns words, whichever comes first;
// each word is decoded once into its fields. Blocks come from RAM (any
// segment) and the BIOS image; other addresses have none.
//
// Invalidation: every RAM page that holds a decoded word is watched by the
// bus's code-page tracking (one bit tested on the store path); a store into
// it, from the CPU, a DMA or the host, moves the page's generation on and
// the blocks decoded from it are decoded again on their next use. A flush
// (new memory map, RAM size or BIOS image, a restored state or checkpoint)
// drops every block.
#pragma once
#include <cstdint>

constexpr uint32_t kInterpBlockMaxInsns = 32;

// One instruction word and its fields.
struct PsxBlockInsn {
  uint32_t w;
  uint32_t imm_s;  // sign-extended immediate
  uint8_t op, fn, rs, rt, rd, sa;
  // Control transfers: the next word is known (it follows in the block) and
  // whether it transfers control itself.
  uint8_t slot_known : 1, slot_transfers : 1;
  // Plain ALU words in a row from this one inside the block (0 when this
  // one is not; see psx_block_plain_alu).
  uint8_t alu_run;
};

// The fields of w (no slot knowledge).
inline PsxBlockInsn psx_block_decode(uint32_t w) {
  PsxBlockInsn d;
  d.w = w;
  d.imm_s = (uint32_t)(int32_t)(int16_t)(w & 0xFFFF);
  d.op = (uint8_t)(w >> 26);
  d.fn = (uint8_t)(w & 0x3F);
  d.rs = (uint8_t)((w >> 21) & 31);
  d.rt = (uint8_t)((w >> 16) & 31);
  d.rd = (uint8_t)((w >> 11) & 31);
  d.sa = (uint8_t)((w >> 6) & 31);
  d.slot_known = 0;
  d.slot_transfers = 0;
  d.alu_run = 0;
  return d;
}

// A word that only writes a general register from general registers and its
// immediate, never traps and has no widescreen site: shifts, ADDU, SUBU,
// AND, OR, XOR, NOR, SLT, SLTU and the immediate forms ADDIU .. LUI.
// With no load in flight its timing is the instruction cycle alone.
inline bool psx_block_plain_alu(const PsxBlockInsn& d) {
  if (d.op == 0) {
    switch (d.fn) {
      case 0x00: case 0x02: case 0x03: case 0x04: case 0x06: case 0x07:
      case 0x21: case 0x23: case 0x24: case 0x25: case 0x26: case 0x27: case 0x2A: case 0x2B:
        return true;
      default:
        return false;
    }
  }
  return d.op >= 0x09 && d.op <= 0x0F;
}

struct PsxBlock {
  uint32_t pc;   // first word
  uint32_t end;  // pc past the last word
  uint32_t n;    // words
  // The pages of the first and last word (kInterpBlockRomPage for the BIOS
  // image) and their generations when decoded.
  uint16_t page0, page1;
  uint32_t gen0, gen1;
  PsxBlockInsn insns[kInterpBlockMaxInsns + 1];  // + 1: the delay slot of a last-word transfer
};

// The page index standing for the BIOS image (never written).
constexpr uint16_t kInterpBlockRomPage = 2048;

struct PsxInterpBlockStats {
  uint64_t built;          // blocks decoded
  uint64_t pages_dropped;  // page writes that dropped decoded blocks
  uint64_t flushes;        // every block dropped
};

extern "C" {
// 0 runs the fast path word by word (decoding each as it runs); 1 by
// default, PSX_INTERP_BLOCKS=0 in the environment turns it off. -1: not
// read yet.
extern int32_t psx_interp_blocks_enabled;
int psx_interp_blocks_on(void);

// Generations of the RAM pages (index kInterpBlockRomPage: the BIOS image).
extern uint32_t psx_interp_block_page_gen[kInterpBlockRomPage + 1];
// Moves on whenever a decoded block is dropped, replaced or flushed: a
// runner holding a block rechecks it after anything that may have stored.
extern uint32_t psx_interp_block_epoch;
// Direct-mapped table of decoded blocks by start pc.
constexpr uint32_t kInterpBlockTableSize = 8192;
extern PsxBlock* psx_interp_block_table[kInterpBlockTableSize];

// Decodes the block starting at pc (replacing a stale one); null when pc is
// neither in RAM nor in the BIOS image, or misaligned.
PsxBlock* psx_interp_block_build(uint32_t pc);
// A store reached RAM page `page` (physical, 4 KiB), which holds decoded
// blocks.
void psx_interp_blocks_page_written(uint32_t page);
// Drops every block (memory map, RAM size, BIOS image or RAM contents
// replaced wholesale).
void psx_interp_blocks_flush(void);
PsxInterpBlockStats psx_interp_block_stats(void);
}

// The current block starting at pc, decoded on first use or after a write
// into its pages; null when pc has none.
__attribute__((always_inline)) inline const PsxBlock* psx_interp_block_at(uint32_t pc) {
  PsxBlock* b = psx_interp_block_table[(pc >> 2) & (kInterpBlockTableSize - 1)];
  if (__builtin_expect(b != nullptr && b->pc == pc && b->gen0 == psx_interp_block_page_gen[b->page0] &&
                           b->gen1 == psx_interp_block_page_gen[b->page1],
                       1))
    return b;
  return psx_interp_block_build(pc);
}
