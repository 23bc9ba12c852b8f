// The siotest guest program (guest/siotest) run through the MIPS
// interpreter, the memory bus and the serial port: pads and a memory card
// driven by the guest's own register stores and loads, with guest time
// moving as the interpreter charges cycles. Its verdict comes back through
// the kernel's character-output calls, served by a stub in low RAM; the
// host then checks what the guest's bytes did (motors, the card file).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "bus/sio.h"
#include "core/interp.h"
#include "core/sched.h"
#include "psx_runtime.h"

namespace {

std::string exe_path() { return std::string(TW_BINARY_DIR) + "/guest/siotest/siotest.exe"; }

constexpr uint32_t kOutPtr = 0x80000200;
constexpr uint32_t kOutBuf = 0x80001000;
constexpr uint32_t kStub = 0x80000300;

void store(uint32_t addr, uint32_t w) { psx_bus_host_write32(addr, w); }

bool load_exe(const std::string& path, PsxCpuContext* ctx, uint32_t* entry) {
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
  ctx->gpr[28] = gp0;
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

TEST(SioGuestProgram, PadsAndMemoryCardThroughTheRegisters) {
  std::ifstream probe(exe_path());
  if (!probe) GTEST_SKIP() << "guest programs not built (TW_BUILD_GUEST off): " << exe_path();

  char tmpl[] = "/tmp/tw_siotest_XXXXXX";
  const char* dir_c = mkdtemp(tmpl);
  ASSERT_NE(dir_c, nullptr);
  const std::string dir = dir_c;
  const std::string bios = dir + "/bios.bin";
  {
    std::ofstream b(bios, std::ios::binary);
    std::vector<char> zero(512 * 1024, 0);
    b.write(zero.data(), std::streamsize(zero.size()));
  }
  psx_mem_init(bios.c_str());
  std::remove(bios.c_str());
  psx_sched_reset();
  psx_interp_init();
  psx_irq_set_registers(0, 0);
  psx_sio_reset();

  psx_pad_set_connected(0, 1);
  psx_pad_set_buttons(0, 0xFFFE);
  const uint8_t sticks[4] = {0x10, 0x20, 0x30, 0x40};
  psx_pad_set_connected(1, 1);
  psx_pad_set_mode(1, 1, sticks);
  PsxMemcardOptions opts{};
  opts.enabled[0] = 1;
  psx_memcard_open(dir.c_str(), &opts);
  ASSERT_EQ(psx_memcard_present(0), 1);

  PsxCpuContext ctx{};
  ctx.read32 = psx_bus_read32;
  ctx.write32 = psx_bus_write32;
  ctx.read16 = psx_bus_read16;
  ctx.write16 = psx_bus_write16;
  ctx.read8 = psx_bus_read8;
  ctx.write8 = psx_bus_write8;
  ctx.pending_load_reg = 32;
  ctx.last_load_reg = 32;
  ctx.overlap_index = 32;
  ctx.gpr[29] = 0x801FFFF0;
  uint32_t pc = 0;
  ASSERT_TRUE(load_exe(exe_path(), &ctx, &pc)) << exe_path();
  install_tty_stub();
  for (uint64_t n = 0; n < 30'000'000; ++n) {
    uint32_t next = 0;
    const uint32_t w = psx_interp_fetch(pc);
    pc = psx_interp_step(&ctx, pc, w, &next) ? ctx.pc : next;
    if ((n & 0xFFFF) == 0 && output().find("guest done") != std::string::npos) break;
  }
  const std::string out = output();
  EXPECT_NE(out.find("guest done"), std::string::npos) << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
  EXPECT_NE(out.find(", 0 bad"), std::string::npos) << out;
  EXPECT_EQ(out.find("checks: 0 ok"), std::string::npos) << out;

  // The guest's rumble bytes reached the host side.
  uint8_t m0 = 0, m1 = 0;
  psx_pad_get_rumble(1, &m0, &m1);
  EXPECT_EQ(m0, 0xC0);
  EXPECT_EQ(m1, 0x01);
  // The guest's sector write is in the card file.
  std::ifstream card(dir + "/card1.mcd", std::ios::binary);
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(card)), std::istreambuf_iterator<char>());
  ASSERT_EQ(image.size(), 131072u);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(image[0x123 * 128 + i], uint8_t(i * 3 + 1)) << i;
  EXPECT_FALSE(std::filesystem::exists(dir + "/card2.mcd"));
  std::filesystem::remove_all(dir);
}

}  // namespace
