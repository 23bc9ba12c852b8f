// The boot ROM kernel's file devices, memory-card calls and program loading,
// driven by programs booted from their discs (guest/kernelfiles):
// - cardfile saves through "bu00:" on a card plugged into slot 1; the card
//   file on disk then holds what a console's card would: the kept file's
//   directory frame and data, the erased file's freed frames, and block 0
//   as the project's own card format writes it. The file reads back
//   through the card loader unchanged.
// - cdfile reads its own disc through "cdrom:", runs a program with
//   Load/Exec, and hands over to a second program with LoadExec, which ends
//   through the kernel's exit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/machine.h"
#include "bus/memcard.h"
#include "core/cpu_run.h"
#include "system_test_support.h"

namespace {

using systest::contains;

std::string g_tty;

void on_tty(const char* line) {
  g_tty += line;
  g_tty += '\n';
}

void on_frame() {
  if (g_tty.find("guest done") != std::string::npos || machine_frame_count() >= 6000) psx_cpu_request_stop();
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint8_t xor_of(const uint8_t* p, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; ++i) x ^= p[i];
  return x;
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// The guest's fill(): frame bytes of a seed.
std::vector<uint8_t> guest_frame(uint32_t seed) {
  std::vector<uint8_t> f(128);
  for (int i = 0; i < 128; ++i) f[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return f;
}

TEST(KernelFiles, SaveThroughTheCardDeviceLandsInTheCardFile) {
  systest::TempDir dir;
  const std::string folder = dir.path().string();
  ASSERT_EQ(chdir(folder.c_str()), 0);
  static Machine machine;
  machine.set_tty_listener(on_tty);
  machine.set_frame_hook(on_frame);
  char error[512] = "";
  ASSERT_TRUE(machine.power_on(TW_BOOTROM, TW_CARDFILE_CUE, error, sizeof error)) << error;
  PsxMemcardOptions opts{};
  opts.enabled[0] = 1;  // slot 1 only: slot 2 stays empty
  psx_memcard_open(folder.c_str(), &opts);
  ASSERT_EQ(psx_memcard_present(0), 1);
  machine.run();

  ASSERT_TRUE(contains(g_tty, "guest done")) << g_tty;
  EXPECT_TRUE(contains(g_tty, " ok, 0 bad")) << g_tty;
  EXPECT_FALSE(contains(g_tty, "FAIL")) << g_tty;
  EXPECT_FALSE(contains(g_tty, "is not implemented")) << g_tty;
  EXPECT_TRUE(contains(g_tty, "card: listed BESLUS-00000TARN 16384 bytes attr 50 sector 64")) << g_tty;
  EXPECT_TRUE(contains(g_tty, "card: listed KEEPME 8192 bytes attr 50 sector 192")) << g_tty;
  EXPECT_TRUE(contains(g_tty, "card: done")) << g_tty;

  const std::vector<uint8_t> card = read_file(folder + "/card1.mcd");
  ASSERT_EQ(card.size(), kPsxMemcardSize);

  // Block 0 as a fresh card has it, but for the directory frames the
  // program changed.
  std::vector<uint8_t> blank(kPsxMemcardSize);
  psx_memcard_format(blank.data());
  for (uint32_t fr = 0; fr < 64; ++fr) {
    if (fr >= 1 && fr <= 3) continue;
    EXPECT_EQ(0, std::memcmp(&card[fr * 128], &blank[fr * 128], 128)) << "frame " << fr;
  }

  // The kept file: first and only block 3, one block, the name, then its
  // title frame written by the program.
  const uint8_t* keep = &card[3 * 128];
  EXPECT_EQ(le32(keep), 0x51u);
  EXPECT_EQ(le32(keep + 4), 0x2000u);
  EXPECT_EQ(keep[8], 0xFF);
  EXPECT_EQ(keep[9], 0xFF);
  EXPECT_STREQ(reinterpret_cast<const char*>(keep + 10), "KEEPME");
  EXPECT_EQ(keep[127], xor_of(keep, 127));
  const std::vector<uint8_t> kept = guest_frame(7);
  EXPECT_EQ(0, std::memcmp(&card[3 * 64 * 128], kept.data(), 128));

  // Blocks 1 and 2: the last two-block file, erased: first and last states
  // freed, the chain and the name left as they were.
  const uint8_t* first = &card[1 * 128];
  const uint8_t* last = &card[2 * 128];
  EXPECT_EQ(le32(first), 0xA1u);
  EXPECT_EQ(first[8], 1);  // next block 2, stored minus one
  EXPECT_STREQ(reinterpret_cast<const char*>(first + 10), "AGAIN");
  EXPECT_EQ(le32(last), 0xA3u);
  EXPECT_EQ(last[8], 0xFF);
  EXPECT_EQ(first[127], xor_of(first, 127));
  EXPECT_EQ(last[127], xor_of(last, 127));
  // The renamed save's data stays in its blocks: the frame written into
  // block 2 and the raw sector the low-level calls wrote into block 15.
  const std::vector<uint8_t> second_block = guest_frame(2);
  EXPECT_EQ(0, std::memcmp(&card[2 * 64 * 128], second_block.data(), 128));
  const std::vector<uint8_t> raw = guest_frame(99);
  EXPECT_EQ(0, std::memcmp(&card[(15 * 64 + 63) * 128], raw.data(), 128));

  // The card loader reads the file back byte for byte.
  PsxMemcardOptions again{};
  const std::string path = folder + "/card1.mcd";
  again.path[0] = path.c_str();
  again.enabled[0] = 1;
  psx_memcard_open(nullptr, &again);
  ASSERT_EQ(psx_memcard_present(0), 1);
  std::vector<uint8_t> loaded(kPsxMemcardSize);
  ASSERT_EQ(psx_memcard_copy_bytes(0, 0, kPsxMemcardSize, loaded.data()), kPsxMemcardSize);
  EXPECT_EQ(loaded, card);
}

TEST(KernelFiles, ReadsItsOwnDiscAndStartsTheNextProgram) {
  systest::TempDir dir;
  const auto r = systest::run_runner(
      {"--rom", TW_BOOTROM, "--disc", TW_CDFILE_CUE, "--frames", "3000", "--stop-on", "called exit"}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "tty: cdfile: checks: ")) << r.out;
  EXPECT_TRUE(contains(r.out, " ok, 0 bad")) << r.out;
  EXPECT_FALSE(contains(r.out, "FAIL")) << r.out;
  EXPECT_FALSE(contains(r.out, "is not implemented")) << r.out;
  // GetConf: SYSTEM.CNF's EVENT, TCB and STACK lines.
  EXPECT_TRUE(contains(r.out, "tty: cdfile: conf 20 events 6 threads stack 801fff00\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "tty: cdfile: listed BYTES.TXT;1 5000\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "tty: cdfile: stdout\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "tty: cdfile: tty device\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "tty: returns: ran with 5 6\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "tty: kernel: LoadExec cdrom:\\SECOND.EXE;1 at 80010000\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "tty: second: started by LoadExec (a0=1)\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "tty: kernel: the program called exit(7)\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "returned")) << r.out;
}

}  // namespace
