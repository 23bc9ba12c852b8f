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
// a word a block decoded from it holds, from the CPU, a DMA or the host (a
// writer reaching RAM around the store path: anywhere in the page), moves
// the page's generation on and the blocks decoded from it are decoded again
// on their next use. Data kept beside code in a page leaves them alone. A flush
// (new memory map, RAM size or BIOS image, a restored state or checkpoint)
// drops every block, and so does a change of the hook tables below.
//
// Address-keyed hooks of the general executor (draw-distance clamp sites
// while the clamp is on, mod instruction-site hooks, widescreen sites while
// one is listed) keep their words off the fast path: the builder hands such a word to the general executor
// (kInsnGeneral), and a transfer whose delay slot is one too, since the
// fast path runs a transfer's slot itself.
#pragma once
#include <cstdint>

#include "core/core_links.h"
#include "core/core_mod_links.h"
#include "core/draw_clamp.h"

constexpr uint32_t kInterpBlockMaxInsns = 32;

// Touch flags of the load-overlap model per word: bit 0 rs, bit 1 rt,
// bit 2 rd, bit 3 r31 (the registers whose countdown the word ends).
constexpr uint8_t kPrimFlags[64] = {
    0, 1, 0, 8, 3, 3, 1, 1, 3, 3, 3, 3, 3, 3, 3, 2,   // 0x00..0x0F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // 0x10..0x1F
    1, 1, 1, 1, 1, 1, 1, 0, 3, 3, 3, 3, 0, 0, 3, 0,   // 0x20..0x2F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // 0x30..0x3F
};
constexpr uint8_t kSpecialFlags[64] = {
    6, 0, 6, 6, 7, 0, 7, 7, 5, 5, 0, 0, 0, 0, 0, 0,   // 0x00..0x0F
    4, 1, 4, 1, 0, 0, 0, 0, 3, 3, 3, 3, 0, 0, 0, 0,   // 0x10..0x1F
    7, 7, 7, 7, 7, 7, 7, 7, 0, 0, 7, 7, 0, 0, 0, 0,   // 0x20..0x2F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // 0x30..0x3F
};

// Handlers of the fast path, one per decoded word: SPECIAL words by their
// function (0..63), every other word 64 + its opcode; the rest below.
constexpr uint8_t kInsnGeneral = 128;  // handed to the general executor
constexpr uint8_t kInsnEnd = 129;      // past a block's last word
constexpr uint8_t kInsnSeg = 130;      // first of two or more segment words (own handler in `kind1`)
// The values pass of a segment: a word whose only effect there is a write to
// r0 (its timing still runs).
constexpr uint8_t kSegOpNone = 127;
// The values pass of a segment: the word past its last one (the pass ends).
constexpr uint8_t kSegOpEnd = 126;
// The values pass of a segment: a load of kernel code (visible load delay),
// whose next word is a segment word that neither reads nor writes its
// register, so the value may land at once; when the pass stops right after
// it, the value is put back in flight (own handler in `kind1`).
constexpr uint8_t kSegOpKernelLoad = 125;
// The values pass of a segment: LB, LH, LW, LBU or LHU into r0 (the address
// checked, nothing written; every other load's handler writes its register
// and leaves r0 alone).
constexpr uint8_t kSegOpLoadR0 = 124;

// The values pass's handlers (PsxBlockInsn::sop) of segment words by name
// (LWL and LWR apart): SPECIAL words by their function, every other word 64 +
// its opcode.
#define PSX_SEG_OPS(X)                                                                                              \
  X(sll, 0x00) X(srl, 0x02) X(sra, 0x03) X(sllv, 0x04) X(srlv, 0x06) X(srav, 0x07) X(jr, 0x08) X(jalr, 0x09)        \
  X(mfhi, 0x10) X(mthi, 0x11) X(mflo, 0x12) X(mtlo, 0x13) X(mult, 0x18) X(multu, 0x19) X(div, 0x1A) X(divu, 0x1B)  \
  X(addu, 0x21) X(subu, 0x23) X(and, 0x24) X(or, 0x25) X(xor, 0x26) X(nor, 0x27) X(slt, 0x2A) X(sltu, 0x2B)        \
  X(regimm, 64 + 0x01) X(j, 64 + 0x02) X(jal, 64 + 0x03) X(beq, 64 + 0x04) X(bne, 64 + 0x05) X(blez, 64 + 0x06)    \
  X(bgtz, 64 + 0x07) X(addiu, 64 + 0x09) X(slti, 64 + 0x0A) X(sltiu, 64 + 0x0B) X(andi, 64 + 0x0C)                 \
  X(ori, 64 + 0x0D) X(xori, 64 + 0x0E) X(lui, 64 + 0x0F) X(lb, 64 + 0x20) X(lh, 64 + 0x21) X(lw, 64 + 0x23)        \
  X(lbu, 64 + 0x24) X(lhu, 64 + 0x25) X(sb, 64 + 0x28) X(sh, 64 + 0x29) X(sw, 64 + 0x2B)
namespace psx_seg_op {
#define PSX_SEG_OP_ID(name, id) constexpr uint8_t k_##name = id;
PSX_SEG_OPS(PSX_SEG_OP_ID)
#undef PSX_SEG_OP_ID
}  // namespace psx_seg_op

// Fused pairs: two adjacent words of a segment whose values the values pass
// runs in one handler, X(first, second) by the words' handler names. The
// first word's sop becomes kSegPairBase + the pair's place in this list (the
// second keeps its own: the pass may stop at it, before its effects). Address
// forms, constants, loads and their uses, compares and ALU words before
// branches, branches with their delay slots, stores in a row, the
// multiplier's results.
#define PSX_SEG_PAIRS(X)                                                                                             \
  X(lui, addiu) X(lui, ori) X(lui, lw) X(lui, sw) X(addiu, addiu) X(addiu, lw) X(addiu, sw) X(addiu, addu)          \
  X(addiu, bne) X(addiu, beq) X(addu, addu) X(addu, lw) X(addu, lbu) X(addu, sw) X(or, or) X(or, addiu)             \
  X(sll, addu) X(sll, sra) X(sll, or) X(srl, andi) X(srl, bne) X(andi, sll) X(andi, beq) X(andi, bne)               \
  X(xor, andi) X(slt, bne) X(slt, beq) X(sltu, bne) X(sltu, beq) X(slti, bne) X(slti, beq) X(sltiu, bne)            \
  X(sltiu, beq) X(lw, lw) X(lw, addiu) X(lw, addu) X(lw, sw) X(lbu, srl) X(lbu, addiu) X(lhu, addiu)               \
  X(sw, sw) X(sw, addiu) X(sw, lw) X(sh, addiu) X(sb, addiu) X(bne, addiu) X(bne, addu) X(bne, xor) X(bne, sb)       \
  X(bne, sw) X(beq, addiu) X(beq, addu) X(jr, addiu) X(j, addiu) X(jal, addiu) X(mult, addiu) X(mflo, addiu)       \
  X(mflo, addu) X(mfhi, addu)
constexpr uint8_t kSegPairBase = 128;
// The handler (PSX_SEG_OPS) transfers control: JR, JALR, the branches, J, JAL.
constexpr bool psx_seg_op_transfers(uint8_t op) { return op == 0x08 || op == 0x09 || (op >= 64 + 0x01 && op <= 64 + 0x07); }
namespace psx_seg_pair_detail {
struct Pair {
  uint8_t a, b;
};
#define PSX_SEG_PAIR_ENTRY(a, b) Pair{psx_seg_op::k_##a, psx_seg_op::k_##b},
constexpr Pair kPairs[] = {PSX_SEG_PAIRS(PSX_SEG_PAIR_ENTRY)};
#undef PSX_SEG_PAIR_ENTRY
static_assert(kSegPairBase + sizeof kPairs / sizeof kPairs[0] <= 256, "pair handlers fit the sop byte");
}  // namespace psx_seg_pair_detail
// The fused handler of words with handlers a and b in a row, or 0: none.
constexpr uint8_t psx_seg_pair(uint8_t a, uint8_t b) {
  uint8_t i = 0;
  for (const auto& p : psx_seg_pair_detail::kPairs) {
    if (p.a == a && p.b == b) return (uint8_t)(kSegPairBase + i);
    i++;
  }
  return 0;
}

// Flags of a segment (on its first word).
constexpr uint8_t kSegHasMulDiv = 1;  // holds MULT, MULTU, DIV or DIVU
constexpr uint8_t kSegHiloFirst = 2;  // an MFHI or MFLO before its first multiply or divide
constexpr uint8_t kSegHasLoad = 4;    // holds a load or store (its values pass may mark scratchpad ones)
constexpr uint8_t kSegHasKernelLoad = 8;  // holds a kernel load (kSegOpKernelLoad)

// One instruction word and its fields.
struct PsxBlockInsn {
  uint32_t w;
  uint32_t imm_s;  // sign-extended immediate
  // Registers whose overlap countdown the word's tick ends: bit r for
  // register r, bit 0 standing for r0's spare slot.
  uint32_t tmask;
  uint8_t op, fn, rs, rt, rd, sa;
  uint8_t kind;   // handler (kInsn*)
  uint8_t kind1;  // the word's own handler (differs from kind for kInsnAluRun)
  // Control transfers: the next word is known (it follows in the block) and
  // whether it transfers control itself.
  uint8_t slot_known : 1, slot_transfers : 1;
  // Precise-geometry tracking follows the word (psx_pgxp_word_tracked).
  uint8_t pgxp_tracked : 1;
  // Segment words in a row from this one inside the block (0 when this one
  // is not one; see psx_block_seg_word) and the segment's memo pair
  // (kInterpSegNone: none).
  uint8_t seg_len, seg_memo;
  // The word's handler in a segment's values pass (kind1, or kSegOpNone,
  // kSegOpLoadR0; kSegOpEnd on the word past a segment).
  uint8_t sop;
  // First word of a segment: its kSeg* flags and the most cycles its words
  // can charge besides the pending batch and a wait for a multiply or
  // divide started before it.
  uint8_t seg_flags;
  // The word's place in its block (0 outside a block).
  uint8_t at;
  uint16_t seg_max;
  // A branch's or J's, JAL's target when taken, worked out from the block's
  // pc (0 outside a block and for other words).
  uint32_t tgt;
};

// A word that transfers control: jumps and branches (not allowed in a
// delay slot).
inline bool psx_block_transfers(uint32_t w) {
  const uint32_t op = w >> 26;
  if (op >= 1 && op <= 7) return true;
  return op == 0 && ((w & 0x3F) == 8 || (w & 0x3F) == 9);
}

// The fast path's handler of word w (see kInsn*).
inline uint8_t psx_block_kind(uint32_t w) {
  const uint32_t op = w >> 26, fn = w & 0x3F, rs = (w >> 21) & 31, rt = (w >> 16) & 31;
  if (op == 0) {
    switch (fn) {
      case 0x00: case 0x02: case 0x03: case 0x04: case 0x06: case 0x07: case 0x08: case 0x09:
      case 0x10: case 0x11: case 0x12: case 0x13: case 0x18: case 0x19: case 0x1A: case 0x1B:
      case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25: case 0x26: case 0x27:
      case 0x2A: case 0x2B:
        return (uint8_t)fn;
      default:
        return kInsnGeneral;
    }
  }
  switch (op) {
    case 0x01:
      return (rt == 0x00 || rt == 0x01 || rt == 0x10 || rt == 0x11) ? (uint8_t)(64 + op) : kInsnGeneral;
    case 0x12:
      return (rs >= 0x10 || rs == 0x00 || rs == 0x02 || rs == 0x04 || rs == 0x06) ? (uint8_t)(64 + op)
                                                                                : kInsnGeneral;
    case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x07: case 0x08: case 0x09: case 0x0A:
    case 0x0B: case 0x0C: case 0x0D: case 0x0E: case 0x0F: case 0x20: case 0x21: case 0x22: case 0x23:
    case 0x24: case 0x25: case 0x26: case 0x28: case 0x29: case 0x2A: case 0x2B: case 0x2E: case 0x32:
    case 0x3A:
      return (uint8_t)(64 + op);
    default:
      return kInsnGeneral;
  }
}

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
  d.kind = d.kind1 = psx_block_kind(w);
  uint32_t flags = d.op == 0 ? kSpecialFlags[d.fn] : kPrimFlags[d.op];
  if (d.op == 0x01 && (d.rt & 0x1E) == 0x10) flags |= 8;  // BLTZAL, BGEZAL link r31
  d.tmask = ((flags & 1) ? 1u << d.rs : 0) | ((flags & 2) ? 1u << d.rt : 0) | ((flags & 4) ? 1u << d.rd : 0) |
            ((flags & 8) ? 1u << 31 : 0);
  d.slot_known = 0;
  d.slot_transfers = 0;
  d.pgxp_tracked = psx_pgxp_word_tracked(w);
  d.seg_len = 0;
  d.seg_memo = 0xFF;
  d.sop = d.kind1;
  d.seg_flags = 0;
  d.at = 0;
  d.seg_max = 0;
  d.tgt = 0;
  return d;
}
// The word goes to the general executor.
inline void psx_block_make_general(PsxBlockInsn& d) { d.kind = d.kind1 = d.sop = kInsnGeneral; }

// A word that only writes a general register from general registers and its
// immediate, never traps and has no widescreen site: shifts, ADDU, SUBU,
// AND, OR, XOR, NOR, SLT, SLTU and the immediate forms ADDIU .. LUI.
// Its timing is its tick alone.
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

// Loads whose timing is the RAM load's when they read RAM (LB .. LWR).
inline bool psx_block_load(uint8_t kind) { return kind >= 64 + 0x20 && kind <= 64 + 0x26; }

// SB, SH, SW: the stores a segment may hold.
inline bool psx_block_store(uint8_t kind) { return kind == 64 + 0x28 || kind == 64 + 0x29 || kind == 64 + 0x2B; }

// MULT, MULTU, DIV, DIVU (MULT, MULTU); MFHI, MFLO.
inline bool psx_block_muldiv(uint8_t kind) { return kind >= 0x18 && kind <= 0x1B; }
inline bool psx_block_mul(uint8_t kind) { return kind == 0x18 || kind == 0x19; }
inline bool psx_block_mfhilo(uint8_t kind) { return kind == 0x10 || kind == 0x12; }

// A word the fast path may run inside a segment: its values in a row first,
// then the timing of all of them (see interp_fast.h, segments). Plain ALU
// words, the multiplier's words (MULT .. DIVU, MFHI, MFLO, MTHI, MTLO),
// loads, SB, SH, SW and the control transfers of the
// fast path (their delay slot inside the block and a segment word itself,
// checked by the block builder, as is the word after a load of kernel code:
// see kSegOpKernelLoad). Its timing is its tick, the RAM load's for a load,
// and a multiply's start or wait.
inline bool psx_block_seg_word(const PsxBlockInsn& d) {
  const uint8_t k = d.kind1;
  if (k == kInsnGeneral) return false;
  if (psx_block_plain_alu(d)) return true;
  if (k == 0x11 || k == 0x13 || psx_block_muldiv(k) || psx_block_mfhilo(k)) return true;
  if (psx_block_load(k)) return true;
  return k == 64 + 0x28 || k == 64 + 0x29 || k == 64 + 0x2B;
}
inline bool psx_block_seg_transfer(const PsxBlockInsn& d) { return psx_seg_op_transfers(d.kind1); }

// The timing of a segment entered in one state, as it left it: the overlap
// scalars, the countdowns in flight (at most two slots; slot 32 when it was
// written), the pending batch and the cycles committed. key0 == 0: empty.
// The key also holds the multiply latencies of the values pass and, for a
// segment that waits for a multiply started before it, the cycles left of
// that wait; hilo_set: the pass moved the multiplier's ready cycle, to
// `hilo_rel` cycles from the counter it left.
struct PsxSegMemo {
  uint64_t key0;
  uint64_t key1;
  uint64_t key2;  // the words that loaded from the scratchpad (bit: place in the block)
  uint32_t nz;
  int32_t hilo_rel;
  uint16_t cycles;
  uint8_t hilo_set;
  uint8_t idx, last, preg, povl, pend, plim;
  uint8_t slot[2], val[2];
  uint8_t lo32, lo32_set;
  uint8_t wq_rel;  // the write queue's cycles left in the state left (0: empty)
  uint8_t fixed;  // the state left has the entry's key
  // The key of the state left (key0, and the low 24 bits of key1: no wait
  // for the multiplier, no multiply key), for the segment entered next.
  uint32_t exit1;
  uint64_t exit0;
};
// The write queue the outcome e leaves, now: the counter (with the pending
// batch) in the state it leaves.
inline void psx_seg_memo_wq(const PsxSegMemo& e, uint64_t now) {
  if (e.wq_rel) psx_cpu_wq_ready = now + e.wq_rel;
}
constexpr uint32_t kInterpSegMemoPairs = 4;  // segments of a block with memos
constexpr uint8_t kInterpSegNone = 0xFF;

struct PsxBlock;
// A block's transfer to `target` went straight into block `to`, nothing
// between them, while the block epoch was `epoch` (the link holds only while
// it stays so: any block decoded, dropped or flushed ends it).
struct PsxBlockLink {
  uint32_t target;  // 1: none
  uint32_t epoch;
  PsxBlock* to;
};

// A chain's hop out of a whole block left in the state of its outcome m
// (hop[m]): the transfer to `target` went straight into block `to`, entered
// with its outcome `memo`, and every check of the hop that cannot change
// while psx_interp_chain_gen stays `gen` passed. `need`: the cycles left the
// hop wants above, once the outcome's are taken.
// A hop out of a block without multiplies or loads whose outcome m puts no
// countdown in place, before or after, and leaves the multiplier alone is
// plain: its timing is `cycles` off the cycles left and slot 32 set to
// lo32 (when lo32_set), so the chain takes it with one compare of those
// (plain_need = need + cycles; ~0 for any other hop) and goes on with the
// next block's hop out of `memo` (`next`). `n`: the words of the block the
// hop leaves.
struct PsxChainHop {
  uint32_t target;
  uint32_t need;
  uint64_t gen;  // 0: empty (the generation starts at 1 and never wraps)
  PsxBlock* to;
  const PsxSegMemo* memo;
  PsxChainHop* next;
  uint64_t plain_need;
  uint32_t cycles;
  uint16_t n;
  uint8_t lo32_set, lo32;
};

struct PsxBlock {
  uint32_t pc;   // first word
  uint32_t end;  // pc past the last word
  uint32_t n;    // words
  // The pages of the first and last word (kInterpBlockRomPage for the BIOS
  // image) and their generations when decoded.
  uint16_t page0, page1;
  uint32_t gen0, gen1;
  // The run of the fast path and its count of calls out when every word's
  // fetch was last found free and its executed bit set (see interp_fast.h).
  uint32_t seen_run, seen_outs;
  // The same for uncached code when every word's fetch was found charged as
  // an uncached one (and its executed bit set).
  uint32_t unc_run, unc_outs;
  // The block is one segment whose last two words are its transfer and the
  // delay slot (see interp_fast.h, chains); `from`: the transfer's pc.
  uint8_t whole;
  uint32_t from;
  // The last two blocks its transfer went straight into.
  PsxBlockLink links[2];
  // + 1: the delay slot of a last-word transfer; + 1: a kInsnEnd word past
  // the last.
  PsxBlockInsn insns[kInterpBlockMaxInsns + 2];
  // Two timings remembered per segment (the pair seg_memo of its first word).
  PsxSegMemo memo[2 * kInterpSegMemoPairs];
  // A whole block's hops out of the outcomes memo[0] and memo[1].
  PsxChainHop hop[2];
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
// Moves on with the block epoch, whenever a remembered segment timing is
// replaced, and with every run of the fast path, call out of its state and
// loop it leaves alone: a chain hop kept with one generation holds while it
// stays.
extern uint64_t psx_interp_chain_gen;
// Direct-mapped table of decoded blocks by start pc.
constexpr uint32_t kInterpBlockTableSize = 8192;
extern PsxBlock* psx_interp_block_table[kInterpBlockTableSize];

// Decodes the block starting at pc (replacing a stale one); null when pc is
// neither in RAM nor in the BIOS image, or misaligned.
PsxBlock* psx_interp_block_build(uint32_t pc);
// A store reached RAM page `page` (physical, 4 KiB), which holds decoded
// blocks.
void psx_interp_blocks_page_written(uint32_t page);
// 1 when a store of `width` bytes at physical RAM address phys may reach a
// word a decoded block holds (0: the page's blocks may stay).
int32_t psx_interp_blocks_words_held(uint32_t phys, uint32_t width);
// Drops every block (memory map, RAM size, BIOS image or RAM contents
// replaced wholesale).
void psx_interp_blocks_flush(void);
PsxInterpBlockStats psx_interp_block_stats(void);

// 1 when a hook of the general executor may be armed at pc's physical
// address (by address only: the general executor checks the rest, such as
// the word a hook expects).
int32_t psx_interp_site_hooked(uint32_t pc);
// The word w at pc goes to the general executor for a hook: one at pc or,
// when w transfers control, at its delay slot.
int32_t psx_interp_word_hooked(uint32_t pc, uint32_t w);
// The hook tables' generations the decoded blocks were built with.
extern uint32_t psx_interp_block_sites_gen;
// Drops every block and takes the hook tables' current generations.
void psx_interp_blocks_sites_changed(void);
}

// Some hook of the general executor is armed.
inline bool psx_interp_site_hooks_armed() {
  return (psx_interp_drawdist_active | mod_site_hooks_present | ws_interp_sites_installed) != 0;
}
// The hook tables' generations together.
inline uint32_t psx_interp_sites_gen_now() {
  return psx_interp_drawdist_generation + mod_site_hooks_generation + ws_interp_sites_generation;
}
// Called at the start of each run of the fast path: blocks decoded before a
// hook table changed are dropped.
inline void psx_interp_blocks_sites_check() {
  if (__builtin_expect(psx_interp_sites_gen_now() != psx_interp_block_sites_gen, 0)) psx_interp_blocks_sites_changed();
}
// The fields of the word w at pc for a fast path that runs it outside a block.
inline PsxBlockInsn psx_block_decode_at(uint32_t pc, uint32_t w) {
  PsxBlockInsn d = psx_block_decode(w);
  if (__builtin_expect(psx_interp_site_hooks_armed(), 0) && psx_interp_word_hooked(pc, w)) psx_block_make_general(d);
  return d;
}

// The current block starting at pc, decoded on first use or after a write
// into its pages; null when pc has none.
__attribute__((always_inline)) inline PsxBlock* psx_interp_block_at(uint32_t pc) {
  PsxBlock* b = psx_interp_block_table[(pc >> 2) & (kInterpBlockTableSize - 1)];
  if (__builtin_expect(b != nullptr && b->pc == pc && b->gen0 == psx_interp_block_page_gen[b->page0] &&
                           b->gen1 == psx_interp_block_page_gen[b->page1],
                       1))
    return b;
  return psx_interp_block_build(pc);
}
