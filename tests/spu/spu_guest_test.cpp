// The sputest guest program (guest/sputest) run through the MIPS
// interpreter, the memory bus, DMA channel 4 and the SPU, with guest time
// moving as the interpreter charges cycles. Its verdict comes back through
// the kernel's character-output calls, served by a stub in low RAM.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "bus/dma.h"
#include "bus/timers.h"
#include "core/interp.h"
#include "core/sched.h"
#include "psx_runtime.h"
#include "spu/spu.h"
#include "spu/spu_debug.h"

namespace {

std::string exe_path() { return std::string(TW_BINARY_DIR) + "/guest/sputest/sputest.exe"; }

constexpr uint32_t kOutPtr = 0x80000200;
constexpr uint32_t kOutBuf = 0x80001000;
constexpr uint32_t kStub = 0x80000300;

struct GuestRun {
  PsxCpuContext ctx{};
  std::string out;

  static void store(uint32_t addr, uint32_t w) { psx_bus_host_write32(addr, w); }

  bool load(const std::string& path, uint32_t* entry) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (bytes.size() < 0x800 || std::string(bytes.data(), 8) != "PS-X EXE") return false;
    auto word = [&](size_t off) {
      return uint32_t(uint8_t(bytes[off])) | uint32_t(uint8_t(bytes[off + 1])) << 8 |
             uint32_t(uint8_t(bytes[off + 2])) << 16 | uint32_t(uint8_t(bytes[off + 3])) << 24;
    };
    const uint32_t pc0 = word(0x10), gp0 = word(0x14), t_addr = word(0x18), t_size = word(0x1C);
    if (0x800 + size_t(t_size) > bytes.size()) return false;
    for (uint32_t i = 0; i + 4 <= t_size; i += 4) store(t_addr + i, word(0x800 + i));
    *entry = pc0;
    ctx.gpr[28] = gp0;
    return true;
  }

  // A0h/B0h vectors jump to one stub that appends a0's low byte to the
  // output buffer and returns.
  void install_tty_stub() {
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

  std::string output() {
    std::string s;
    const uint32_t end = psx_bus_read32(kOutPtr);
    for (uint32_t a = kOutBuf; a < end && a < kOutBuf + 0x8000; ++a) s += char(psx_bus_read8(a));
    return s;
  }

  void run(uint32_t pc, uint64_t budget) {
    for (uint64_t n = 0; n < budget; ++n) {
      uint32_t next = 0;
      const uint32_t w = psx_interp_fetch(pc);
      pc = psx_interp_step(&ctx, pc, w, &next) ? ctx.pc : next;
      if ((n & 0xFFF) == 0 && output().find("guest done") != std::string::npos) break;
    }
    out = output();
  }
};

TEST(SpuGuestProgram, TransfersVoicesAndIrqAsTheGuestSeesThem) {
  std::ifstream probe(exe_path());
  if (!probe) GTEST_SKIP() << "guest programs not built (TW_BUILD_GUEST off): " << exe_path();

  char tmpl[] = "/tmp/tw_sputest_XXXXXX";
  const char* dir = mkdtemp(tmpl);
  ASSERT_NE(dir, nullptr);
  const std::string bios = std::string(dir) + "/bios.bin";
  {
    std::ofstream b(bios, std::ios::binary);
    std::vector<char> zero(512 * 1024, 0);
    b.write(zero.data(), std::streamsize(zero.size()));
  }
  psx_mem_init(bios.c_str());
  std::remove(bios.c_str());
  rmdir(dir);
  psx_sched_reset();
  psx_interp_init();
  psx_spu_init();
  psx_timer_reset();
  psx_dma_reset();
  psx_irq_set_registers(0, 0);

  GuestRun g;
  g.ctx.read32 = psx_bus_read32;
  g.ctx.write32 = psx_bus_write32;
  g.ctx.read16 = psx_bus_read16;
  g.ctx.write16 = psx_bus_write16;
  g.ctx.read8 = psx_bus_read8;
  g.ctx.write8 = psx_bus_write8;
  g.ctx.pending_load_reg = 32;
  g.ctx.last_load_reg = 32;
  g.ctx.overlap_index = 32;
  g.ctx.gpr[29] = 0x801FFFF0;
  uint32_t entry = 0;
  ASSERT_TRUE(g.load(exe_path(), &entry)) << exe_path();
  g.install_tty_stub();
  g.run(entry, 20'000'000);

  EXPECT_NE(g.out.find("guest done"), std::string::npos) << g.out;
  EXPECT_EQ(g.out.find("FAIL"), std::string::npos) << g.out;
  EXPECT_NE(g.out.find(", 0 bad"), std::string::npos) << g.out;

  // The host side saw the same story: both voices keyed on, voice 0 stopped
  // at its end block, and the DMA transfers were logged as audio events.
  std::vector<PsxSpuEvent> ev(256);
  ev.resize(psx_spu_events_tail(ev.data(), 256));
  int keyons = 0, end_stop0 = 0, irqs = 0;
  for (const PsxSpuEvent& e : ev) {
    keyons += e.kind == 1;
    end_stop0 += e.kind == 3 && e.voice == 0;
    irqs += e.kind == 5;
  }
  EXPECT_GE(keyons, 4);
  EXPECT_EQ(end_stop0, 1);
  EXPECT_EQ(irqs, 2);
  std::vector<AudioEvent> aev(4096);
  aev.resize(audio_events_tail(aev.data(), 4096));
  int dma_in = 0, dma_out = 0;
  for (const AudioEvent& e : aev) {
    dma_in += e.kind == 8;
    dma_out += e.kind == 11;
  }
  EXPECT_EQ(dma_in, 1);
  EXPECT_EQ(dma_out, 2);
}

}  // namespace
