// Test harness for the interpreter and the runtime dispatcher: an R3000
// instruction encoder, a guest RAM with plain load/store handlers, and a
// CPU context ready to run code placed in RAM.
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "bus/bus.h"
#include "core/code_pages.h"
#include "core/dispatch.h"
#include "core/icache.h"
#include "core/interp.h"
#include "core/sched.h"
#include "psx_runtime.h"

namespace mips {
// Register numbers.
enum : uint32_t { zero = 0, at = 1, v0 = 2, v1 = 3, a0 = 4, a1 = 5, a2 = 6, a3 = 7, t0 = 8, t1 = 9, t2 = 10,
                  t3 = 11, t4 = 12, t5 = 13, t6 = 14, t7 = 15, s0 = 16, s1 = 17, s2 = 18, t8 = 24, t9 = 25, k0 = 26, k1 = 27, sp = 29, ra = 31 };

// Operands are not masked, so each must fit its field: a register above 31 would spill into the
// field to its left. jr(ra) gives 31 << 21 | 8 = 0x03E00008.
constexpr uint32_t R(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa, uint32_t fn) {
  return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | fn;
}
// The mask lets a sign-extended negative immediate through without damaging the register fields.
// addiu(t0, t0, 1) gives 0x24000000 | 0x01000000 | 0x00080000 | 1 = 0x25080001.
constexpr uint32_t I(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
constexpr uint32_t nop = 0;
// Arguments follow assembly order, destination first, which differs from the order of the fields
// in the word.
constexpr uint32_t sll(uint32_t d, uint32_t t, uint32_t sa) { return R(0, t, d, sa, 0x00); }
constexpr uint32_t srl(uint32_t d, uint32_t t, uint32_t sa) { return R(0, t, d, sa, 0x02); }
constexpr uint32_t sra(uint32_t d, uint32_t t, uint32_t sa) { return R(0, t, d, sa, 0x03); }
// The value to shift comes before the register holding the shift amount, as in assembly, although
// s goes into the upper field.
constexpr uint32_t sllv(uint32_t d, uint32_t t, uint32_t s) { return R(s, t, d, 0, 0x04); }
constexpr uint32_t srlv(uint32_t d, uint32_t t, uint32_t s) { return R(s, t, d, 0, 0x06); }
constexpr uint32_t srav(uint32_t d, uint32_t t, uint32_t s) { return R(s, t, d, 0, 0x07); }
constexpr uint32_t jr(uint32_t s) { return R(s, 0, 0, 0, 0x08); }
constexpr uint32_t jalr(uint32_t d, uint32_t s) { return R(s, 0, d, 0, 0x09); }
// The code sits above the six function bits and has room for 20 bits; higher ones are shifted out.
// Names such as break_, and_ and or_ carry an underscore because the bare words are reserved in
// C++.
constexpr uint32_t syscall_(uint32_t code = 0) { return (code << 6) | 0x0C; }
constexpr uint32_t break_(uint32_t code = 0) { return (code << 6) | 0x0D; }
constexpr uint32_t mfhi(uint32_t d) { return R(0, 0, d, 0, 0x10); }
constexpr uint32_t mthi(uint32_t s) { return R(s, 0, 0, 0, 0x11); }
constexpr uint32_t mflo(uint32_t d) { return R(0, 0, d, 0, 0x12); }
constexpr uint32_t mtlo(uint32_t s) { return R(s, 0, 0, 0, 0x13); }
constexpr uint32_t mult(uint32_t s, uint32_t t) { return R(s, t, 0, 0, 0x18); }
constexpr uint32_t multu(uint32_t s, uint32_t t) { return R(s, t, 0, 0, 0x19); }
constexpr uint32_t div_(uint32_t s, uint32_t t) { return R(s, t, 0, 0, 0x1A); }
constexpr uint32_t divu(uint32_t s, uint32_t t) { return R(s, t, 0, 0, 0x1B); }
constexpr uint32_t add(uint32_t d, uint32_t s, uint32_t t) { return R(s, t, d, 0, 0x20); }
constexpr uint32_t addu(uint32_t d, uint32_t s, uint32_t t) { return R(s, t, d, 0, 0x21); }
constexpr uint32_t sub(uint32_t d, uint32_t s, uint32_t t) { return R(s, t, d, 0, 0x22); }
constexpr uint32_t subu(uint32_t d, uint32_t s, uint32_t t) { return R(s, t, d, 0, 0x23); }
constexpr uint32_t and_(uint32_t d, uint32_t s, uint32_t t) { return R(s, t, d, 0, 0x24); }
constexpr uint32_t or_(uint32_t d, uint32_t s, uint32_t t) { return R(s, t, d, 0, 0x25); }
constexpr uint32_t xor_(uint32_t d, uint32_t s, uint32_t t) { return R(s, t, d, 0, 0x26); }
constexpr uint32_t nor(uint32_t d, uint32_t s, uint32_t t) { return R(s, t, d, 0, 0x27); }
constexpr uint32_t slt(uint32_t d, uint32_t s, uint32_t t) { return R(s, t, d, 0, 0x2A); }
constexpr uint32_t sltu(uint32_t d, uint32_t s, uint32_t t) { return R(s, t, d, 0, 0x2B); }
// These four share opcode 1, and the rt field picks the condition: bit 0 selects >= 0 over < 0,
// and 16 adds the link to ra. Offsets of all branches count words from the delay slot: beq(zero,
// zero, 2) at 0x80010004 goes to 0x80010008 + 8 = 0x80010010.
constexpr uint32_t bltz(uint32_t s, int16_t off) { return I(1, s, 0, (uint16_t)off); }
constexpr uint32_t bgez(uint32_t s, int16_t off) { return I(1, s, 1, (uint16_t)off); }
constexpr uint32_t bltzal(uint32_t s, int16_t off) { return I(1, s, 16, (uint16_t)off); }
constexpr uint32_t bgezal(uint32_t s, int16_t off) { return I(1, s, 17, (uint16_t)off); }
// Takes a full address but keeps only bits 2 to 27; the CPU takes the top four from the delay
// slot's address, so the target must lie in the same 256 MiB region. j(0x80010000) encodes as
// 0x08004000.
constexpr uint32_t j(uint32_t target) { return (2u << 26) | ((target >> 2) & 0x03FFFFFF); }
constexpr uint32_t jal(uint32_t target) { return (3u << 26) | ((target >> 2) & 0x03FFFFFF); }
constexpr uint32_t beq(uint32_t s, uint32_t t, int16_t off) { return I(4, s, t, (uint16_t)off); }
constexpr uint32_t bne(uint32_t s, uint32_t t, int16_t off) { return I(5, s, t, (uint16_t)off); }
constexpr uint32_t blez(uint32_t s, int16_t off) { return I(6, s, 0, (uint16_t)off); }
constexpr uint32_t bgtz(uint32_t s, int16_t off) { return I(7, s, 0, (uint16_t)off); }
constexpr uint32_t addi(uint32_t t, uint32_t s, int16_t imm) { return I(8, s, t, (uint16_t)imm); }
constexpr uint32_t addiu(uint32_t t, uint32_t s, int16_t imm) { return I(9, s, t, (uint16_t)imm); }
constexpr uint32_t slti(uint32_t t, uint32_t s, int16_t imm) { return I(10, s, t, (uint16_t)imm); }
constexpr uint32_t sltiu(uint32_t t, uint32_t s, int16_t imm) { return I(11, s, t, (uint16_t)imm); }
// The logical immediates are unsigned because the CPU zero-extends them, while the arithmetic ones
// above are sign-extended.
constexpr uint32_t andi(uint32_t t, uint32_t s, uint16_t imm) { return I(12, s, t, imm); }
constexpr uint32_t ori(uint32_t t, uint32_t s, uint16_t imm) { return I(13, s, t, imm); }
constexpr uint32_t xori(uint32_t t, uint32_t s, uint16_t imm) { return I(14, s, t, imm); }
constexpr uint32_t lui(uint32_t t, uint16_t imm) { return I(15, 0, t, imm); }
// t is the CPU register in both directions and d the coprocessor 0 register, so mtc0 names its
// source first.
constexpr uint32_t mfc0(uint32_t t, uint32_t d) { return (0x10u << 26) | (0u << 21) | (t << 16) | (d << 11); }
constexpr uint32_t mtc0(uint32_t t, uint32_t d) { return (0x10u << 26) | (4u << 21) | (t << 16) | (d << 11); }
constexpr uint32_t rfe = (0x10u << 26) | (0x10u << 21) | 0x10;
// Loads and stores read like "lb t, off(b)": the base register comes last here but fills the rs
// field.
constexpr uint32_t lb(uint32_t t, int16_t off, uint32_t b) { return I(0x20, b, t, (uint16_t)off); }
constexpr uint32_t lh(uint32_t t, int16_t off, uint32_t b) { return I(0x21, b, t, (uint16_t)off); }
constexpr uint32_t lwl(uint32_t t, int16_t off, uint32_t b) { return I(0x22, b, t, (uint16_t)off); }
constexpr uint32_t lw(uint32_t t, int16_t off, uint32_t b) { return I(0x23, b, t, (uint16_t)off); }
constexpr uint32_t lbu(uint32_t t, int16_t off, uint32_t b) { return I(0x24, b, t, (uint16_t)off); }
constexpr uint32_t lhu(uint32_t t, int16_t off, uint32_t b) { return I(0x25, b, t, (uint16_t)off); }
constexpr uint32_t lwr(uint32_t t, int16_t off, uint32_t b) { return I(0x26, b, t, (uint16_t)off); }
constexpr uint32_t sb(uint32_t t, int16_t off, uint32_t b) { return I(0x28, b, t, (uint16_t)off); }
constexpr uint32_t sh(uint32_t t, int16_t off, uint32_t b) { return I(0x29, b, t, (uint16_t)off); }
constexpr uint32_t swl(uint32_t t, int16_t off, uint32_t b) { return I(0x2A, b, t, (uint16_t)off); }
constexpr uint32_t sw(uint32_t t, int16_t off, uint32_t b) { return I(0x2B, b, t, (uint16_t)off); }
constexpr uint32_t swr(uint32_t t, int16_t off, uint32_t b) { return I(0x2E, b, t, (uint16_t)off); }
}  // namespace mips

// The scheduler with no devices and no periodic hook, and the run loop's
// modes as a program run starts them (load delays on, no replay or trace).
inline void reset_run_modes() {
  // The scheduler and these switches are globals that outlive a test, so whatever an earlier one
  // registered or switched has to be undone here.
  for (int s = 0; s < PSX_SCHED_SLOT_COUNT; ++s) psx_sched_unregister_device(s);
  psx_sched_set_periodic(0, nullptr);
  psx_sched_reset();
  psx_sched_conservative = 0;
  psx_dispatch_replay_mode = 0;
  psx_dispatch_trace_state = 0;
  psx_cpu_load_delay_switch = 1;
}

// Guest RAM of the harness: 2 MiB mirrored like the console's, with plain
// handlers (no devices).
struct InterpHarness {
  // Static, so all harness objects share one memory and two alive at once would overwrite each
  // other. It must not be resized, as psx_ram_base keeps a raw pointer into it. The handlers below
  // reach only the first 2 MiB.
  static inline std::vector<uint8_t> ram = std::vector<uint8_t>(0x800000);
  PsxCpuContext ctx{};

  // The first mask drops the segment bits, the second folds the mirrors and aligns: 0x80210006
  // becomes 0x00210006, then 0x00010004. A misaligned address is thus rounded down and never
  // faults here.
  static uint32_t rd32(uint32_t a) {
    uint32_t w = 0;
    std::memcpy(&w, &ram[(a & 0x1FFFFFFF) & 0x1FFFFC], 4);
    return w;
  }
  // Returns the halfword zero-extended; sign extension for lh is left to the caller.
  static uint32_t rd16(uint32_t a) {
    uint16_t h = 0;
    std::memcpy(&h, &ram[(a & 0x1FFFFFFF) & 0x1FFFFE], 2);
    return h;
  }
  static uint32_t rd8(uint32_t a) { return ram[(a & 0x1FFFFFFF) & 0x1FFFFF]; }
  static void wr32(uint32_t a, uint32_t v) { std::memcpy(&ram[(a & 0x1FFFFFFF) & 0x1FFFFC], &v, 4); }
  static void wr16(uint32_t a, uint32_t v) {
    uint16_t h = (uint16_t)v;
    std::memcpy(&ram[(a & 0x1FFFFFFF) & 0x1FFFFE], &h, 2);
  }
  static void wr8(uint32_t a, uint32_t v) { ram[(a & 0x1FFFFFFF) & 0x1FFFFF] = (uint8_t)v; }

  // Starts each test from cleared RAM and fresh interpreter, dispatcher and cache state.
  // Environment settings such as PSX_ICACHE are put in place before construction, since the init
  // calls run here. The scheduler deadline and run modes are not touched, so a test that depends
  // on them sets them itself.
  InterpHarness() {
    std::fill(ram.begin(), ram.end(), 0);
    // Base and mask describe the same 2 MiB that the handlers address, so direct RAM access and
    // handler calls see the same bytes.
    psx_ram_base = ram.data();
    psx_ram_mask = 0x1FFFFF;
    ctx.read32 = rd32;
    ctx.write32 = wr32;
    ctx.read16 = rd16;
    ctx.write16 = wr16;
    ctx.read8 = rd8;
    ctx.write8 = wr8;
    ctx.pending_load_reg = PSX_REG_NONE;
    ctx.last_load_reg = PSX_REG_NONE;
    psx_code_pages::reset();  // no page dirty, the default text region
    psx_interp_init();
    psx_dispatch_init();
    psx_icache_init();
  }

  // Writes straight into RAM through wr32, so placing code does not mark its page dirty.
  void place(uint32_t addr, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
      wr32(addr, w);
      addr += 4;
    }
  }
  void place(uint32_t addr, const std::vector<uint32_t>& words) {
    for (uint32_t w : words) {
      wr32(addr, w);
      addr += 4;
    }
  }

  // A guest exception handler at 0x80000080 that records Cause, EPC and
  // BadVaddr at 0x80000100.. and resumes after the faulting instruction
  // (after the branch when the fault sat in a delay slot).
  void install_exception_recorder() {
    using namespace mips;
    // Resumes at EPC + 4, or EPC + 8 when BD is set.
    place(0x80000080, {
        mfc0(k0, 13), lui(k1, 0x8000), sw(k0, 0x100, k1),
        mfc0(k0, 14), nop, sw(k0, 0x104, k1),
        mfc0(k0, 8), nop, sw(k0, 0x108, k1),
        lw(k0, 0x10C, k1), nop, addiu(k0, k0, 1), sw(k0, 0x10C, k1),
        mfc0(k1, 13), mfc0(k0, 14),
        bgez(k1, 2), addiu(k0, k0, 4),
        addiu(k0, k0, 4),
        jr(k0), rfe,
    });
  }
  // The recorder's results are read back from RAM, so they hold the latest exception only and are
  // zero before the first one.
  uint32_t exc_cause() const { return rd32(0x100); }
  // For a fault in a delay slot this is the address of the branch, which is why the handler then
  // resumes at EPC + 8.
  uint32_t exc_epc() const { return rd32(0x104); }
  uint32_t exc_badvaddr() const { return rd32(0x108); }
  // Unlike the other words this one accumulates, so it shows whether a fault occurred more than
  // once.
  uint32_t exc_count() const { return rd32(0x10C); }

  // Runs from pc until the code returns to 0 (ra = 0 at entry) or stop_pc.
  bool run(uint32_t pc, uint32_t stop_pc = 0, int max_rounds = 64) {
    // With ra at 0, a final jr ra leaves pc at 0, which marks the end. Code that makes calls must
    // save and restore ra.
    ctx.gpr[mips::ra] = 0;
    uint32_t cur = pc;
    // A dispatch can return early, for instance at the instruction guard, so execution continues
    // from ctx.pc; the round limit keeps an endless guest loop from hanging the test.
    for (int i = 0; i < max_rounds; i++) {
      if (!psx_dispatch(&ctx, cur, stop_pc)) return false;
      // A stop_pc of 0 means no stop address, and returning to 0 counts as success even when one
      // was given.
      if (ctx.pc == 0 || (stop_pc && ctx.pc == stop_pc)) return true;
      cur = ctx.pc;
    }
    // Running out of rounds gives the same result as a refused dispatch; ctx.pc then shows where
    // the guest had got to.
    return false;
  }
};
