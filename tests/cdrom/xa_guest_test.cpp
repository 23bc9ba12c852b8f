// The cdaudiotest guest program (guest/cdaudiotest) run through the MIPS
// interpreter, the bus, the drive and the SPU: it plays an XA-ADPCM stream
// and a CD-DA track from a disc built here and checks what the SPU's CD
// capture buffers recorded. Its verdict comes back through the kernel's
// character-output calls, served by a small stub in low RAM.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "bus/dma.h"
#include "core/interp.h"
#include "core/sched.h"
#include "psx_runtime.h"
#include "xa_disc.h"

namespace {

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

// Every left sample 4096 (value 1, shift 12), every right sample -2048
// (value -1, shift 11), stereo.
std::vector<uint8_t> stereo_constant() {
  std::vector<xaenc::Unit> units(144);
  for (size_t i = 0; i < units.size(); ++i) {
    const bool right = i & 1;
    units[i].header = right ? 0x01 : 0x00;
    for (int8_t& n : units[i].nibbles) n = right ? -1 : 1;
  }
  return xaenc::sound_groups(units);
}

TEST(CdAudioGuestProgram, PlaysAnXaStreamAndACddaTrackThroughTheSpu) {
  const std::string exe = std::string(TW_BINARY_DIR) + "/guest/cdaudiotest/cdaudiotest.exe";
  if (!std::ifstream(exe)) GTEST_SKIP() << "guest programs not built: " << exe;

  const std::vector<uint8_t> groups = stereo_constant();
  std::vector<xadisc::XaSector> xa;
  for (uint32_t lba = 20; lba < 24; ++lba) xa.push_back({lba, 1, 1, uint8_t(lba == 23 ? 0xE4 : 0x64), 0x01, groups});
  xa.push_back({24, 1, 2, 0x64, 0x01, groups});  // another channel: filtered out
  xadisc::AudioDisc disc(30, xa, {30});

  cdfx::TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string bios = dir.file("bios.bin");
  {
    std::ofstream b(bios, std::ios::binary);
    std::vector<char> zero(512 * 1024, 0);
    b.write(zero.data(), std::streamsize(zero.size()));
  }
  psx_mem_init(bios.c_str());
  psx_sched_reset();
  psx_interp_init();
  psx_dma_reset();
  psx_spu_init();
  audio_taps_reset();
  psx_cdrom_init(disc.path.c_str());
  ASSERT_EQ(psx_cdrom_has_disc(), 1) << disc.path;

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

  // What reached the SPU's CD input: four stereo 37.8 kHz sectors (2352
  // frames each) and the 30 sectors of the track (588 frames each).
  EXPECT_EQ(audio_tap_frames(1), 4u * 2352 + 30u * 588);
}

}  // namespace
