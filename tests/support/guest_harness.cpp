/*
 * Runs PlayStation guest programs inside a host test and collects the text they print.
 * power_on_bus comes first, since loading and stub installing write through the global bus; then a
 * GuestRun loads a PS-X EXE, plants a MIPS print stub at the BIOS call vectors and steps the
 * interpreter until "guest done" appears in a guest RAM buffer or the budget is spent.
 * dispatch_until_done is the other route, through psx_dispatch, and watches text that its caller
 * gathers.
 */
#include "guest_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "bus/bus.h"
#include "bus/dma.h"
#include "core/dispatch.h"
#include "core/interp.h"
#include "core/sched.h"
#include "platform/regular_file.h"
#include "temp_dir.h"

namespace tw_test {
namespace {

constexpr uint32_t kOutPtr = 0x80000200;  // next output byte
constexpr uint32_t kOutBuf = 0x80001000;  // output text
constexpr uint32_t kOutMax = 0x8000;
constexpr uint32_t kStub = 0x80000300;

void store(uint32_t addr, uint32_t w) { psx_bus_host_write32(addr, w); }

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> bytes;
  platform_read_regular_file(path, 1ull << 30, &bytes, nullptr);  // stays empty when unreadable
  return bytes;
}

bool parse_psx_exe(const std::vector<uint8_t>& exe, PsxExeHeader* out) {
  if (exe.size() <= 2048) return false;
  const uint8_t* h = exe.data();
  out->pc = le32(h + 0x10);
  out->gp = le32(h + 0x14);
  out->t_addr = le32(h + 0x18);
  out->t_size = le32(h + 0x1C);
  out->sp = le32(h + 0x30);
  // Widened before adding: in 32 bits a t_size of 0xFFFFFFFF would wrap to 2047 and pass. The
  // header fields are filled in even when this check fails.
  return 2048 + size_t(out->t_size) <= exe.size();
}

void install_tty_port_stubs(void (*write32)(uint32_t addr, uint32_t value)) {
  // "if (t1 == fn) *(u8 *)0x1F802023 = a0; return"
  auto stub = [write32](uint32_t at, uint32_t fn) {
    const uint32_t code[] = {
        0x241A0000u | fn,  // addiu k0, zero, fn
        0x153A0002u,       // bne t1, k0, +2
        0x3C1A1F80u,       // lui k0, 0x1F80
        0xA3442023u,       // sb a0, 0x2023(k0)
        0x03E00008u,       // jr ra
        0x00000000u,
    };
    for (uint32_t i = 0; i < 6; ++i) write32(at + 4 * i, code[i]);
  };
  // Each stub takes 24 bytes, so the second overwrites the last two words of the first. A call
  // through 0xA0 therefore runs on into the stub at 0xB0 and returns from there; installed the
  // other way round, the 0xB0 entry would be lost.
  stub(0xA0, 0x3C);
  stub(0xB0, 0x3D);
}

void dispatch_until_done(PsxCpuContext* ctx, uint32_t pc, const std::string& tty, int rounds) {
  uint32_t cur = pc;
  // tty is looked at afresh in each round, so text added during a dispatch can end the loop.
  for (int round = 0; round < rounds && tty.find("guest done\n") == std::string::npos; ++round) {
    if (!psx_dispatch(ctx, cur, 0)) {
      ADD_FAILURE() << "could not execute at 0x" << std::hex << cur;
      break;
    }
    if (ctx->pc == 0) break;
    cur = ctx->pc;
  }
}

bool power_on_bus() {
  TempDir dir("tw-guest-bios-");
  if (dir.path().empty()) return false;
  const std::string bios = (dir.path() / "bios.bin").string();
  {
    // The inner block closes the stream, so the zeros are flushed before psx_mem_init opens the
    // file.
    std::ofstream b(bios, std::ios::binary);
    std::vector<char> zero(512 * 1024, 0);
    b.write(zero.data(), std::streamsize(zero.size()));
    if (!b) return false;
  }
  psx_mem_init(bios.c_str());
  psx_sched_reset();
  psx_interp_init();
  return true;
}

GuestRun::GuestRun() {
  ctx.read32 = psx_bus_read32;
  ctx.write32 = psx_bus_write32;
  ctx.read16 = psx_bus_read16;
  ctx.write16 = psx_bus_write16;
  ctx.read8 = psx_bus_read8;
  ctx.write8 = psx_bus_write8;
  ctx.pending_load_reg = PSX_REG_NONE;
  ctx.last_load_reg = PSX_REG_NONE;
  ctx.overlap_index = 32;
  ctx.gpr[29] = 0x801FFFF0;
}

bool GuestRun::load(const std::string& path, uint32_t* entry) {
  const std::vector<uint8_t> exe = read_file(path);
  PsxExeHeader h;
  // Parsing first guarantees more than 2048 bytes, so reading the eight-byte magic stays in range.
  if (!parse_psx_exe(exe, &h) || std::string(exe.begin(), exe.begin() + 8) != "PS-X EXE") return false;
  for (uint32_t i = 0; i + 4 <= h.t_size; i += 4) store(h.t_addr + i, le32(exe.data() + 0x800 + i));
  *entry = h.pc;
  ctx.gpr[28] = h.gp;
  return true;
}

void GuestRun::install_tty_stub() {
  // Opcode 2 is J, with the target's word address in the low 26 bits: 0x80000300 gives 0x080000C0.
  // The zero stored after each jump fills its delay slot.
  const uint32_t j_stub = (2u << 26) | ((kStub >> 2) & 0x03FFFFFF);
  store(0x800000A0, j_stub);
  store(0x800000A4, 0);
  store(0x800000B0, j_stub);
  store(0x800000B4, 0);
  const uint32_t code[] = {
      0x3C1A8000,  // lui  k0, 0x8000
      0x8F5B0200,  // lw   k1, 0x200(k0)
      0x00000000,  // nop
      0xA3640000,  // sb   a0, 0(k1)
      0x277B0001,  // addiu k1, k1, 1
      0xAF5B0200,  // sw   k1, 0x200(k0)
      0x03E00008,  // jr   ra
      0x00000000,  // nop
  };
  for (uint32_t i = 0; i < sizeof code / 4; ++i) store(kStub + 4 * i, code[i]);
  store(kOutPtr, kOutBuf);
}

std::string GuestRun::output() const {
  std::string s;
  const uint32_t end = psx_bus_read32(kOutPtr);
  // The second bound stops a damaged pointer from reading past 0x8000 bytes.
  for (uint32_t a = kOutBuf; a < end && a < kOutBuf + kOutMax; ++a) s += char(psx_bus_read8(a));
  return s;
}

const std::string& GuestRun::run(uint32_t pc, uint64_t budget, uint64_t poll_mask) {
  for (uint64_t n = 0; n < budget; ++n) {
    uint32_t next = 0;
    const uint32_t w = psx_interp_fetch(pc);
    pc = psx_interp_step(&ctx, pc, w, &next) ? ctx.pc : next;
    // A transfer under way (a GPU list, say) moves on a cycle a step.
    psx_dma_advance(1);
    // Polling rereads the whole buffer, so the mask spaces it out: 0xFFF looks once in 4096 steps,
    // 0 after each step.
    if ((n & poll_mask) == 0 && output().find("guest done") != std::string::npos) break;
  }
  out = output();
  return out;
}

void expect_guest_passed(const std::string& out) {
  EXPECT_NE(out.find("guest done"), std::string::npos) << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
  // The leading comma and space keep ", 10 bad" from matching.
  EXPECT_NE(out.find(", 0 bad"), std::string::npos) << out;
}

}  // namespace tw_test
