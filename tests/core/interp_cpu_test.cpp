// The interpreter run through the runtime dispatcher on code placed in RAM.
// Expected values follow the R3000's documented instruction rules,
// worked out by hand.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "diag/diag.h"
#include "interp_harness.h"
#include "interp_links.h"

using namespace mips;

namespace {

// Runs short hand-encoded MIPS sequences from RAM and compares the registers, exception records or
// halt text they leave with fixed expectations. Most tests are tables: a case gets a fresh
// harness, its code is placed at this address with a return appended, the input registers are set,
// and the run must end before results are read. Exceptions are observed through the harness's
// recorder in guest code, while BREAK leaves the run by a long jump from the halt hook. Code that
// overwrites ra must clear it again, or the appended return jumps back into the test code.
constexpr uint32_t kCode = 0x80010000;

// The HI and LO numbers work only in out, and only through run_case. Inputs index gpr directly,
// and so do the outputs in the load and store test, so 32 and 33 must not be used there.
struct RegCase {
  const char* name;
  std::vector<uint32_t> code;  // ends by returning (jr ra; nop appended)
  std::vector<std::pair<uint32_t, uint32_t>> in;
  std::vector<std::pair<uint32_t, uint32_t>> out;  // register (32 = HI, 33 = LO), value
};

// A failed ASSERT here returns from this helper alone, so the caller's loop still goes on to its
// next case; the case name in the message tells them apart.
void run_case(const RegCase& c) {
  InterpHarness h;
  std::vector<uint32_t> code = c.code;
  code.push_back(jr(ra));
  code.push_back(nop);
  h.place(kCode, code);
  for (auto [r, v] : c.in) h.ctx.gpr[r] = v;
  ASSERT_TRUE(h.run(kCode)) << c.name;
  for (auto [r, v] : c.out) {
    const uint32_t got = r == 32 ? h.ctx.hi : r == 33 ? h.ctx.lo : h.ctx.gpr[r];
    EXPECT_EQ(got, v) << c.name << ": register " << r;
  }
}

// Two cases are easy to misread. sltiu sign-extends its immediate before comparing unsigned, so -1
// becomes 0xFFFFFFFF and 0xFFFFFFFE is below it. A variable shift by 33 shifts by 33 & 31 = 1,
// which turns 0x80000001 into 2, 0x40000000 or 0xC0000000.
TEST(InterpCpu, AluShiftsAndImmediates) {
  const std::vector<RegCase> cases = {
      {"addu wraps", {addu(t2, t0, t1)}, {{t0, 0xFFFFFFFF}, {t1, 2}}, {{t2, 1}}},
      {"subu wraps", {subu(t2, t0, t1)}, {{t0, 1}, {t1, 2}}, {{t2, 0xFFFFFFFF}}},
      {"add no overflow", {add(t2, t0, t1)}, {{t0, 0x7FFFFFFE}, {t1, 1}}, {{t2, 0x7FFFFFFF}}},
      {"and or xor nor",
       {and_(t2, t0, t1), or_(t3, t0, t1), xor_(t4, t0, t1), nor(t5, t0, t1)},
       {{t0, 0xF0F0FF00}, {t1, 0x0FF0F0F0}},
       {{t2, 0x00F0F000}, {t3, 0xFFF0FFF0}, {t4, 0xFF000FF0}, {t5, 0x000F000F}}},
      {"slt signed vs sltu", {slt(t2, t0, t1), sltu(t3, t0, t1)}, {{t0, 0xFFFFFFFF}, {t1, 1}}, {{t2, 1}, {t3, 0}}},
      {"slti sign-extends", {slti(t2, t0, -1), sltiu(t3, t0, -1)}, {{t0, 0xFFFFFFFE}}, {{t2, 1}, {t3, 1}}},
      {"sltiu compares unsigned", {sltiu(t2, t0, 5)}, {{t0, 0x80000000}}, {{t2, 0}}},
      {"logical immediates zero-extend",
       {andi(t2, t0, 0x8001), ori(t3, zero, 0x8000), xori(t4, t0, 0xFFFF)},
       {{t0, 0xFFFFFFFF}},
       {{t2, 0x8001}, {t3, 0x8000}, {t4, 0xFFFF0000}}},
      {"addiu sign-extends", {addiu(t2, t0, -2)}, {{t0, 1}}, {{t2, 0xFFFFFFFF}}},
      {"lui", {lui(t2, 0x8001)}, {}, {{t2, 0x80010000}}},
      {"shifts by constant",
       {sll(t2, t0, 4), srl(t3, t0, 4), sra(t4, t0, 4)},
       {{t0, 0x8000000F}},
       {{t2, 0x000000F0}, {t3, 0x08000000}, {t4, 0xF8000000}}},
      {"variable shifts use rs & 31",
       {sllv(t2, t0, t1), srlv(t3, t0, t1), srav(t4, t0, t1)},
       {{t0, 0x80000001}, {t1, 33}},
       {{t2, 0x00000002}, {t3, 0x40000000}, {t4, 0xC0000000}}},
      {"r0 stays zero", {addiu(zero, zero, 5), addu(t2, zero, zero)}, {}, {{zero, 0}, {t2, 0}}},
  };
  for (const auto& c : cases) run_case(c);
}

// The same bits give different HI values: -2 * 3 is -6, so HI is all ones, but 0xFFFFFFFE * 3 is
// 0x2FFFFFFFA, so HI is 2. Division by zero raises nothing: HI keeps the dividend and LO is -1, or
// 1 for a negative signed dividend. 0x80000000 / -1 does not fit in 32 bits and has to be handled
// apart, since the same division is undefined in C++.
TEST(InterpCpu, MultiplyDivideAndHiLo) {
  const std::vector<RegCase> cases = {
      {"mult signed", {mult(t0, t1), mfhi(t2), mflo(t3)}, {{t0, 0xFFFFFFFE}, {t1, 3}}, {{t2, 0xFFFFFFFF}, {t3, 0xFFFFFFFA}}},
      {"multu unsigned", {multu(t0, t1), mfhi(t2), mflo(t3)}, {{t0, 0xFFFFFFFE}, {t1, 3}}, {{t2, 2}, {t3, 0xFFFFFFFA}}},
      {"div truncates toward zero", {div_(t0, t1)}, {{t0, (uint32_t)-7}, {t1, 2}}, {{33, (uint32_t)-3}, {32, (uint32_t)-1}}},
      {"divu", {divu(t0, t1)}, {{t0, 0xFFFFFFFF}, {t1, 0x10}}, {{33, 0x0FFFFFFF}, {32, 0xF}}},
      {"div by zero positive", {div_(t0, zero)}, {{t0, 5}}, {{33, 0xFFFFFFFF}, {32, 5}}},
      {"div by zero negative", {div_(t0, zero)}, {{t0, (uint32_t)-5}}, {{33, 1}, {32, (uint32_t)-5}}},
      {"divu by zero", {divu(t0, zero)}, {{t0, 7}}, {{33, 0xFFFFFFFF}, {32, 7}}},
      {"div overflow", {div_(t0, t1)}, {{t0, 0x80000000}, {t1, 0xFFFFFFFF}}, {{33, 0x80000000}, {32, 0}}},
      {"mthi mtlo", {mthi(t0), mtlo(t1), mfhi(t2), mflo(t3)}, {{t0, 11}, {t1, 22}}, {{t2, 11}, {t3, 22}}},
  };
  for (const auto& c : cases) run_case(c);
}

TEST(InterpCpu, LoadsAndStoresOfEveryWidth) {
  const uint32_t data = 0x80020000;
  const std::vector<RegCase> cases = {
      {"lb sign-extends, lbu does not", {lb(t2, 1, t0), lbu(t3, 1, t0)}, {{t0, data}}, {{t2, 0xFFFFFF82}, {t3, 0x82}}},
      {"lh sign-extends, lhu does not", {lh(t2, 2, t0), lhu(t3, 2, t0)}, {{t0, data}}, {{t2, 0xFFFF8483}, {t3, 0x8483}}},
      {"lw", {lw(t2, 0, t0)}, {{t0, data}}, {{t2, 0x84838281}}},
      {"lwl/lwr pair at offset 1", {lwr(t2, 1, t0), lwl(t2, 4, t0)}, {{t0, data}, {t2, 0}}, {{t2, 0x85848382}}},
      {"lwl alone at offset 0", {lwl(t2, 0, t0)}, {{t0, data}, {t2, 0x11223344}}, {{t2, 0x81223344}}},
      {"lwr alone at offset 3", {lwr(t2, 3, t0)}, {{t0, data}, {t2, 0x11223344}}, {{t2, 0x11223384}}},
      {"sb sh sw", {sb(t1, 8, t0), sh(t1, 10, t0), sw(t1, 12, t0), lw(t2, 8, t0), lw(t3, 12, t0)},
       {{t0, data}, {t1, 0xAABBCCDD}}, {{t2, 0xCCDD00DD}, {t3, 0xAABBCCDD}}},
      {"swl/swr pair at offset 1", {swr(t1, 17, t0), swl(t1, 20, t0), lw(t2, 16, t0), lw(t3, 20, t0)},
       {{t0, data}, {t1, 0xAABBCCDD}}, {{t2, 0xBBCCDD00}, {t3, 0x000000AA}}},
      {"scratchpad word", {sw(t1, 0, t0), lw(t2, 0, t0)}, {{t0, 0x1F800010}, {t1, 0x12345678}}, {{t2, 0x12345678}}},
  };
  for (const auto& c : cases) {
    InterpHarness h;
    // In little-endian order these words put the bytes 0x81 to 0x88 at offsets 0 to 7, so a loaded
    // byte shows its own offset. The unaligned word at offset 1 is bytes 82 83 84 85, read as
    // 0x85848382: lwr takes the low end at 1 and lwl the high end at 1 + 3 = 4.
    h.place(data, {0x84838281, 0x88878685});
    std::vector<uint32_t> code = c.code;
    code.push_back(jr(ra));
    code.push_back(nop);
    h.place(kCode, code);
    // Stores to the scratchpad go through the bus; the harness has none, so
    // route them into the stand-in pad the loads read.
    static uint8_t* pad = psx_mem_scratchpad();
    // The mask drops the segment bits and the low 10 bits, so any alias of the 1 KiB scratchpad
    // matches; 0x1F800010 goes to pad + 0x10. The lambda needs no capture because pad is static.
    h.ctx.write32 = [](uint32_t a, uint32_t v) {
      if ((a & 0x1FFFFC00) == 0x1F800000)
        std::memcpy(pad + (a & 0x3FF), &v, 4);
      else
        InterpHarness::wr32(a, v);
    };
    for (auto [r, v] : c.in) h.ctx.gpr[r] = v;
    ASSERT_TRUE(h.run(kCode)) << c.name;
    for (auto [r, v] : c.out) EXPECT_EQ(h.ctx.gpr[r], v) << c.name << ": register " << r;
  }
}

TEST(InterpCpu, BranchesJumpsAndLinks) {
  // Each case leaves t2 = 1 when the taken path ran, 2 when the fall-through
  // ran; t3 counts delay slots executed.
  auto branch_case = [](const char* name, uint32_t br, uint32_t a, uint32_t b, uint32_t expect) {
    // The offsets depend on this exact layout. A branch at 0 with offset 4 lands at 4 + 4 * 4 =
    // 0x14, the addiu that sets t2 to 1. The fall-through sets 2 and jumps over that to 0x1C,
    // where run_case appends the return. t3 must be 1 either way, as the delay slot runs once
    // whether or not the branch is taken.
    return RegCase{name,
                   {br, addiu(t3, t3, 1), addiu(t2, zero, 2), j(kCode + 0x1C), nop, addiu(t2, zero, 1), nop},
                   {{t0, a}, {t1, b}},
                   {{t2, expect}, {t3, 1}}};
  };
  // In the case that branches on ra, the link value 0x80010008 is negative. Testing ra after
  // linking would take the branch to 0xC and skip the addiu that sets t2 to 2.
  const std::vector<RegCase> cases = {
      branch_case("beq taken", beq(t0, t1, 4), 5, 5, 1),
      branch_case("beq not taken", beq(t0, t1, 4), 5, 6, 2),
      branch_case("bne taken", bne(t0, t1, 4), 5, 6, 1),
      branch_case("blez zero", blez(t0, 4), 0, 0, 1),
      branch_case("bgtz negative", bgtz(t0, 4), 0x80000000, 0, 2),
      branch_case("bltz negative", bltz(t0, 4), 0xFFFFFFFF, 0, 1),
      branch_case("bgez zero", bgez(t0, 4), 0, 0, 1),
      {"bltzal links when not taken", {bltzal(t0, 4), nop, or_(t4, ra, zero), addu(ra, zero, zero)}, {{t0, 1}},
       {{t4, kCode + 8}}},
      {"bltzal compares ra before linking",
       {bltzal(ra, 2), nop, addiu(t2, zero, 2), or_(t4, ra, zero), addu(ra, zero, zero)},
       {}, {{t2, 2}, {t4, kCode + 8}}},
      {"jal links pc + 8 and the slot sees it",
       {jal(kCode + 0x10), or_(t4, ra, zero), nop, nop, addu(ra, zero, zero)},
       {}, {{t4, kCode + 8}}},
      {"jalr links into rd",
       {jalr(t5, t0), nop, nop, nop, addu(ra, zero, zero)},
       {{t0, kCode + 0x10}}, {{t5, kCode + 8}}},
  };
  for (const auto& c : cases) run_case(c);
}

// For a fault in a delay slot, bd is true and epc_offset is that of the branch, not of the
// faulting instruction. A register named in dest should also have a starting value in the inputs,
// because the check otherwise expects 0.
struct ExcCase {
  const char* name;
  std::vector<uint32_t> code;
  std::vector<std::pair<uint32_t, uint32_t>> in;
  uint32_t exc_code;
  uint32_t epc_offset;  // from kCode
  bool bd;
  uint32_t badvaddr;    // checked when nonzero
  uint32_t dest;        // register that must keep its old value (0 = none)
};

TEST(InterpCpu, ExceptionsEnterTheGuestHandler) {
  const std::vector<ExcCase> cases = {
      {"add overflow", {add(t2, t0, t1)}, {{t0, 0x7FFFFFFF}, {t1, 1}, {t2, 0x5A5A}}, 12, 0, false, 0, t2},
      {"sub overflow", {sub(t2, t0, t1)}, {{t0, 0x80000000}, {t1, 1}, {t2, 0x5A5A}}, 12, 0, false, 0, t2},
      {"addi overflow", {addi(t2, t0, -1)}, {{t0, 0x80000000}, {t2, 0x5A5A}}, 12, 0, false, 0, t2},
      {"overflow in a delay slot", {beq(zero, zero, 2), add(t2, t0, t1)}, {{t0, 0x7FFFFFFF}, {t1, 1}, {t2, 0x5A5A}}, 12, 0,
       true, 0, t2},
      {"reserved primary opcode", {nop, 0x18u << 26}, {}, 10, 4, false, 0, 0},
      {"reserved SPECIAL function", {nop, R(t0, t1, t2, 0, 0x3F)}, {{t2, 0x5A5A}}, 10, 4, false, 0, t2},
      {"reserved REGIMM rt", {nop, I(1, t0, 2, 4)}, {}, 10, 4, false, 0, 0},
      {"misaligned lw", {lw(t2, 2, t0)}, {{t0, 0x80020000}, {t2, 0x5A5A}}, 4, 0, false, 0x80020002, t2},
      {"misaligned sh", {sh(t1, 1, t0)}, {{t0, 0x80020000}}, 5, 0, false, 0x80020001, 0},
      {"jr to an odd address", {jr(t0), nop}, {{t0, 0x80020001}}, 4, 0, false, 0x80020001, 0},
      {"coprocessor 1", {nop, 0x11u << 26}, {}, 11, 4, false, 0, 0},
  };
  for (const auto& c : cases) {
    InterpHarness h;
    h.install_exception_recorder();
    std::vector<uint32_t> code = c.code;
    // This nop keeps the delay-slot case aligned: its beq at 0 targets 4 + 2 * 4 = 0xC, which is
    // then the jr ra.
    code.push_back(nop);
    code.push_back(jr(ra));
    code.push_back(nop);
    h.place(kCode, code);
    for (auto [r, v] : c.in) h.ctx.gpr[r] = v;
    // Entering the exception shifts the low six bits left by two, 0x1 to 0x4, and RFE shifts them
    // back, so the final SR check proves both steps ran.
    h.ctx.cop0[PSX_COP0_SR] = 0x1;  // IEc set: pushed to IEp by the exception
    ASSERT_TRUE(h.run(kCode)) << c.name;
    EXPECT_EQ(h.exc_count(), 1u) << c.name;
    EXPECT_EQ((h.exc_cause() >> 2) & 31, c.exc_code) << c.name;
    EXPECT_EQ(h.exc_cause() >> 31, c.bd ? 1u : 0u) << c.name;
    EXPECT_EQ(h.exc_epc(), kCode + c.epc_offset) << c.name;
    if (c.badvaddr) {
      EXPECT_EQ(h.exc_badvaddr(), c.badvaddr) << c.name;
    }
    if (c.dest) {
      uint32_t old = 0;
      for (auto [r, v] : c.in)
        if (r == c.dest) old = v;
      EXPECT_EQ(h.ctx.gpr[c.dest], old) << c.name << ": destination written";
    }
    EXPECT_EQ(h.ctx.cop0[PSX_COP0_SR] & 0x3F, 0x1u) << c.name << ": RFE pops the KU/IE stack";
  }
}

std::jmp_buf g_break_jump;
std::string g_break_text;
// The text is copied before the jump, which abandons the interpreter's frames and never returns to
// the code that called the hook. The jump target is valid only while run_until_halt is still on
// the stack.
void break_halt(const char* text) {
  g_break_text = text;
  std::longjmp(g_break_jump, 1);
}
// Runs the harness until the run ends or halts; no objects live in this
// frame across the long jump.
void run_until_halt(InterpHarness& h) {
  crash_set_halt_hook(break_halt);
  // setjmp returns 0 the first time and 1 after a halt, so the code is not run twice. Both paths
  // reach the line that removes the hook, which must not outlive this frame.
  if (setjmp(g_break_jump) == 0) h.run(kCode);
  crash_set_halt_hook(nullptr);
}

TEST(InterpCpu, BreakEndsTheRunWithAReport) {
  // BREAK is a porter's report: the run ends with the 20-bit code and the
  // pc, the guest's exception handler never sees it.
  struct Case {
    const char* name;
    std::vector<uint32_t> code;
    const char* text;
  };
  // The pc in the text is that of the BREAK itself, even in a delay slot: 0x80010008 there, not
  // the branch at 0x80010004 that an exception's EPC would name.
  const std::vector<Case> cases = {
      {"plain", {nop, break_(7)}, "BREAK @ PC=0x80010004, code=0x00007"},
      {"widest code", {break_(0xFFFFF)}, "BREAK @ PC=0x80010000, code=0xFFFFF"},
      {"in a delay slot", {nop, beq(zero, zero, 4), break_(0x1234)}, "BREAK @ PC=0x80010008, code=0x01234"},
  };
  for (const auto& c : cases) {
    InterpHarness h;
    h.install_exception_recorder();
    std::vector<uint32_t> code = c.code;
    code.push_back(jr(ra));
    code.push_back(nop);
    h.place(kCode, code);
    // Without this, a case that never halts could be compared with the text of the case before it.
    g_break_text.clear();
    run_until_halt(h);
    EXPECT_EQ(g_break_text, c.text) << c.name;
    EXPECT_EQ(h.exc_count(), 0u) << c.name;
    // The long jump left the dispatcher in the middle of a run, so it is set up again before the
    // next case.
    psx_dispatch_init();
  }
}

TEST(InterpCpu, KernelLoadsHaveAVisibleDelaySlot) {
  // lw t0; or t1,t0 (old value); or t2,t0 (new value). In kernel code the
  // instruction after the load still sees the old register; elsewhere the
  // load is visible at once.
  for (uint32_t base : {0x80001000u, kCode}) {
    InterpHarness h;
    h.place(0x80020000, {0xCAFEF00D});
    h.place(base, {lw(t0, 0, a0), or_(t1, t0, zero), or_(t2, t0, zero), jr(ra), nop});
    h.ctx.gpr[a0] = 0x80020000;
    h.ctx.gpr[t0] = 0x1111;
    ASSERT_TRUE(h.run(base));
    const bool kernel = base < 0x80010000;
    EXPECT_EQ(h.ctx.gpr[t1], kernel ? 0x1111u : 0xCAFEF00Du) << std::hex << base;
    EXPECT_EQ(h.ctx.gpr[t2], 0xCAFEF00Du) << std::hex << base;
  }
  // An LWR into the loading register right after the load merges with the
  // loaded value.
  InterpHarness h;
  h.place(0x80020000, {0xAABBCCDD, 0x11223344});
  // Byte 7 of the data is 0x11, and lwr puts it in the low byte of t0. The upper bytes must come
  // from the pending 0xAABBCCDD, not from the old t0, which gives 0xAABBCC11. The nop lets the
  // lwr's own delay pass before t0 is read.
  h.place(0x80001000, {lw(t0, 0, a0), lwr(t0, 7, a0), nop, or_(t1, t0, zero), jr(ra), nop});
  h.ctx.gpr[a0] = 0x80020000;
  ASSERT_TRUE(h.run(0x80001000));
  EXPECT_EQ(h.ctx.gpr[t1], 0xAABBCC11u);
}

TEST(InterpCpu, ControlTransferInADelaySlotIsRefused) {
  InterpHarness h;
  h.place(kCode, {jr(t0), beq(zero, zero, 4), nop});
  h.ctx.gpr[t0] = kCode + 0x40;
  // The refused pair comes first, so nothing has run and the dispatch reports failure.
  EXPECT_FALSE(psx_dispatch(&h.ctx, kCode, 0));
  // After other instructions the run ends as a return with the record kept.
  h.place(kCode, {addiu(t1, zero, 1), jr(t0), beq(zero, zero, 4), nop});
  ASSERT_TRUE(psx_dispatch(&h.ctx, kCode, 0));
  EXPECT_EQ(h.ctx.pc, 0u);
  EXPECT_EQ(h.ctx.gpr[t1], 1u);
  const PsxDispatchMidBlock mb = psx_dispatch_mid_block();
  // The record names the jr at kCode + 4, which owns the delay slot, not the beq inside it.
  EXPECT_EQ(mb.last_pc, kCode + 4);
  EXPECT_STREQ(mb.message, "control-transfer in delay slot");
}

TEST(InterpCpu, CopZeroMovesAndRfe) {
  run_case({"mtc0/mfc0 round trip; Cause takes only the software bits",
            {mtc0(t0, 12), mfc0(t2, 12), mtc0(t1, 13), mfc0(t3, 13)},
            {{t0, 0x10000000}, {t1, 0xFFFFFFFF}},
            {{t2, 0x10000000}, {t3, 0x300}}});
  // RFE copies bits 5..2 into bits 3..0 and leaves bits 5..4 as they were, so 0x3C becomes 0x3F
  // and not 0x0F.
  run_case({"rfe pops the KU/IE stack", {mtc0(t0, 12), rfe, mfc0(t2, 12)}, {{t0, 0x0000003C}}, {{t2, 0x0000003F}}});
}

}  // namespace
