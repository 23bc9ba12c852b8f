// The cdtest guest program (guest/cdtest) run instruction by instruction
// through the MIPS interpreter and the memory bus with its disc mounted: it
// drives the drive as a BIOS does (Init, GetStat, GetID, GetTN, GetTD,
// Setloc, SeekL, ReadN, ReadS, GetlocL, Pause, Stop, Setmode) and checks the
// bytes of a file against the text it knows. Its verdict comes back through
// the kernel's character-output calls, served by a small stub in low RAM.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "bus/dma.h"
#include "cdrom/cdrom.h"
#include "cdrom/cdrom_diag.h"
#include "core/interp.h"
#include "core/sched.h"
#include "psx_runtime.h"

namespace {

std::string built(const char* name) { return std::string(TW_BINARY_DIR) + "/guest/cdtest/" + name; }

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/tw_cd_guest_XXXXXX";
    const char* p = mkdtemp(tmpl);
    path = p ? p : "";
  }
  ~TempDir() {
    if (!path.empty()) {
      std::remove((path + "/bios.bin").c_str());
      rmdir(path.c_str());
    }
  }
};

constexpr uint32_t kOutPtr = 0x80000200;  // next output byte
constexpr uint32_t kOutBuf = 0x80001000;  // output text
constexpr uint32_t kStub = 0x80000300;

struct GuestRun {
  PsxCpuContext ctx{};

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

  // Steps the interpreter until the program reports "guest done" or the
  // instruction budget runs out.
  std::string run(uint32_t pc, uint64_t budget) {
    for (uint64_t n = 0; n < budget; ++n) {
      uint32_t next = 0;
      const uint32_t w = psx_interp_fetch(pc);
      pc = psx_interp_step(&ctx, pc, w, &next) ? ctx.pc : next;
      if ((n & 0xFFFF) == 0 && output().find("guest done") != std::string::npos) break;
    }
    return output();
  }
};

TEST(CdromGuestProgram, DrivesTheDriveAndReadsAFileFromDisc) {
  const std::string exe = built("cdtest.exe"), cue = built("cdtest.cue");
  if (!std::ifstream(exe) || !std::ifstream(cue)) GTEST_SKIP() << "guest programs not built: " << exe;

  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string bios = dir.path + "/bios.bin";
  {
    std::ofstream b(bios, std::ios::binary);
    std::vector<char> zero(512 * 1024, 0);
    b.write(zero.data(), std::streamsize(zero.size()));
  }
  psx_mem_init(bios.c_str());
  psx_sched_reset();
  psx_interp_init();
  psx_dma_reset();
  psx_cdrom_init(cue.c_str());
  ASSERT_EQ(psx_cdrom_has_disc(), 1) << cue;
  psx_cdrom_set_region("SCEA");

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
  ASSERT_TRUE(g.load(exe, &entry)) << exe;
  g.install_tty_stub();
  const std::string out = g.run(entry, 400'000'000);

  EXPECT_NE(out.find("guest done"), std::string::npos) << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
  EXPECT_NE(out.find(", 0 bad"), std::string::npos) << out;

  // The controller saw the sectors the program asked for.
  CdromStateSnapshot s;
  psx_cdrom_get_state(&s);
  EXPECT_EQ(s.reading, 0);
  EXPECT_EQ(s.int1_lost, 0u) << "the program acknowledged every sector in time";
  EXPECT_GE(psx_cdrom_dataready_fires(), 11u);
}

}  // namespace
