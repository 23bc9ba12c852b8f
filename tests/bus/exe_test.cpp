// PS-X EXE loader: every message on a table of hand-built images, the guard
// record, file-level checks, and the guest toolchain's hello.exe when built.
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "bus/exe.h"
#include "bus_fixture.h"

namespace {

// The defaults describe the smallest image the loader accepts: one zero word at 0x80010000 with
// the entry point on it. A case changes only the fields it is about. t_size goes into the header
// while code supplies the bytes, and nothing keeps the two equal, so a case that changes one must
// change the other unless it wants a mismatch.
struct Image {
  uint32_t pc = 0x80010000u, t_addr = 0x80010000u, t_size = 4, b_addr = 0, b_size = 0;
  std::vector<uint8_t> code = std::vector<uint8_t>(4, 0);
  const char* magic = "PS-X EXE";
  int64_t extra_bytes = 0;  // file length minus 2048 + t_size
  // Runs last, on the finished bytes, so it can overwrite parts of the header that no field above
  // covers.
  std::function<void(std::vector<uint8_t>&)> tweak;

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> f(2048, 0);
    // Copies exactly eight characters without the terminator, so a replacement magic needs at
    // least eight.
    std::memcpy(f.data(), magic, 8);
    auto put = [&](size_t off, uint32_t v) {
      // Least significant byte first: 0x80010000 is stored as 00 00 01 80.
      for (int i = 0; i < 4; ++i) f[off + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(0x10, pc);
    put(0x18, t_addr);
    put(0x1C, t_size);
    put(0x28, b_addr);
    put(0x2C, b_size);
    f.resize(2048 + code.size());
    if (!code.empty()) std::memcpy(f.data() + 2048, code.data(), code.size());
    // The length is adjusted from the bytes in code: with the default word, 4 extra bytes give a
    // file of 2056 against the 2052 its header declares.
    if (extra_bytes > 0) f.resize(f.size() + static_cast<size_t>(extra_bytes), 0);
    if (extra_bytes < 0) f.resize(f.size() - static_cast<size_t>(-extra_bytes));
    if (tweak) tweak(f);
    return f;
  }
};

Image with(std::function<void(Image&)> edit) {
  Image i;
  edit(i);
  return i;
}

struct LoadCase {
  const char* name;
  Image image;
  bool valid;
  const char* message;  // "" = left alone
};

class ExeMessages : public ::testing::TestWithParam<LoadCase> {};
// msg starts empty, so an expected "" proves the loader wrote nothing. A message does not imply
// refusal: an entry point past the code only warns. Some images break several rules at once, and
// the text expected then fixes the order of the checks. With t_size 0, for example, the four code
// bytes also make the file length wrong, but the size message must win.
TEST_P(ExeMessages, LoadBufferReportsTheFirstProblem) {
  const LoadCase& c = GetParam();
  const std::vector<uint8_t> b = c.image.bytes();
  std::string msg;
  PsxExe exe = psx_exe_load_buffer(b.data(), b.size(), msg);
  EXPECT_EQ(exe.valid, c.valid) << c.name;
  EXPECT_EQ(msg, c.message) << c.name;
  // A refused image must not hand back partly loaded code.
  if (!c.valid) {
    EXPECT_TRUE(exe.code.empty()) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ExeMessages,
    ::testing::Values(
        LoadCase{"minimal", Image{}, true, ""},
        LoadCase{"entry past the code", with([](Image& i) { i.pc = 0x80020000u; }), true,
                 "Warning: Entry point 0x80020000 is outside loaded range [0x80010000, 0x80010004). This may "
                 "indicate overlay-based loading."},
        LoadCase{"magic", with([](Image& i) { i.magic = "PS-X EXF"; }), false,
                 "Invalid magic identifier. Expected 'PS-X EXE', got 'PS-X EXF'"},
        LoadCase{"load address", with([](Image& i) { i.t_addr = 0x1F000000u; }), false,
                 "Invalid load address 0x1F000000. Must be in main RAM: KUSEG 0x00000000-0x007FFFFF, KSEG0 "
                 "0x80000000-0x807FFFFF or KSEG1 0xA0000000-0xA07FFFFF"},
        LoadCase{"load address kseg2", with([](Image& i) { i.t_addr = 0xC0000000u; }), false,
                 "Invalid load address 0xC0000000. Must be in main RAM: KUSEG 0x00000000-0x007FFFFF, KSEG0 "
                 "0x80000000-0x807FFFFF or KSEG1 0xA0000000-0xA07FFFFF"},
        LoadCase{"zero size", with([](Image& i) { i.t_size = 0; }), false, "Invalid file size: 0 bytes"},
        LoadCase{"huge size", with([](Image& i) { i.t_size = 0x800004u; }), false,
                 "Suspicious file size: 8388612 bytes (> 8 MiB main-RAM window)"},
        LoadCase{"overflow", with([](Image& i) {
                   // 0x807FF000 + 0x2000 = 0x80801000, which is 0x1000 past the end of the window.
                   // The entry point moves along with the load address so that it stays inside the
                   // declared range.
                   i.t_addr = 0x807FF000u;
                   i.pc = 0x807FF000u;
                   i.t_size = 0x2000;
                 }),
                 false, "Load region overflows RAM: 0x807FF000-0x80801000 (beyond 0x80800000)"},
        LoadCase{"entry outside ram", with([](Image& i) { i.pc = 0xBFC00000u; }), false,
                 "Invalid entry point 0xBFC00000. Must be in main RAM (KUSEG, KSEG0 or KSEG1)"},
        LoadCase{"segments", with([](Image& i) { i.pc = 0x00010000u; }), false,
                 "Entry point 0x00010000 (KUSEG) and load address 0x80010000 (KSEG0) are in different segments; "
                 "an image has one link segment"},
        LoadCase{"file longer", with([](Image& i) { i.extra_bytes = 4; }), false,
                 "File size mismatch: header specifies 2052 bytes total (2048 + 4), got 2056"},
        LoadCase{"file shorter", with([](Image& i) {
                   // The header declares 8 bytes but code still holds 4. The entry point lies
                   // inside the declared range, though past the bytes present.
                   i.t_size = 8;
                   i.pc = 0x80010004u;
                 }),
                 false, "File size mismatch: header specifies 2056 bytes total (2048 + 8), got 2052"},
        LoadCase{"zero bss in code", with([](Image& i) {
                   // The BSS starts at offset 8 of 16 and covers only zero bytes of the code, so
                   // the overlap is accepted.
                   i.t_size = 16;
                   i.code = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0};
                   i.b_addr = 0x80010008u;
                   i.b_size = 0x100;
                 }),
                 true, ""},
        LoadCase{"bss over code", with([](Image& i) {
                   // Same layout, but the byte at offset 13 (0x8001000D) is 1 and lies inside the
                   // BSS, which is enough to refuse the image.
                   i.t_size = 16;
                   i.code = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 1, 0, 0};
                   i.b_addr = 0x80010008u;
                   i.b_size = 0x100;
                 }),
                 false,
                 "BSS section [0x80010008, 0x80010108) overlaps non-zero code/data [0x80010000, 0x80010010)"},
        LoadCase{"bss before code", with([](Image& i) {
                   // This BSS ends at 0x8000F100, well below the code, so it is refused for where
                   // it starts and not for an overlap.
                   i.b_addr = 0x8000F000u;
                   i.b_size = 0x100;
                 }),
                 false, "BSS section [0x8000F000, 0x8000F100) begins before code [0x80010000, 0x80010004)"},
        LoadCase{"bss after code", with([](Image& i) {
                   // Range ends are exclusive: a BSS starting exactly where the code stops does
                   // not overlap it.
                   i.b_addr = 0x80010004u;
                   i.b_size = 0x100;
                 }),
                 true, ""}));

TEST(ExeLoader, TooSmallBuffer) {
  // One byte short of the 2048-byte header plus one word. The zeros hold no magic either, so the
  // length has to be checked first.
  std::vector<uint8_t> b(2051, 0);
  std::string msg;
  EXPECT_FALSE(psx_exe_load_buffer(b.data(), b.size(), msg).valid);
  EXPECT_EQ(msg, "Buffer too small: 2051 bytes (minimum 2052 bytes)");
}

struct GuardCase {
  uint32_t length, t_size;
  uint32_t expect;
};
class GuardRecord : public ::testing::TestWithParam<GuardCase> {};
// The record sits at 0x7E0, inside the 2048-byte header, as an eight-byte tag followed by a
// little-endian length. A length that does not fit drops the record (guard_length 0) but leaves
// the image valid.
TEST_P(GuardRecord, KeptOnlyWhenItsLengthFits) {
  const GuardCase c = GetParam();
  Image i;
  i.t_size = c.t_size;
  i.code.assign(c.t_size, 0);
  i.tweak = [&](std::vector<uint8_t>& f) {
    std::memcpy(f.data() + 0x7E0, "TWLRGRD1", 8);
    for (int k = 0; k < 4; ++k) f[0x7E8 + k] = static_cast<uint8_t>(c.length >> (8 * k));
  };
  const std::vector<uint8_t> b = i.bytes();
  std::string msg;
  PsxExe exe = psx_exe_load_buffer(b.data(), b.size(), msg);
  ASSERT_TRUE(exe.valid) << msg;
  EXPECT_EQ(exe.guard_length, c.expect);
}
// The lengths kept leave at least four bytes of code: 4096 fits in 4100 but not in 4099, and 8
// fits in 12. The lengths 0, 6 and 4100 are dropped although the code has room for them, so room
// alone is not enough.
INSTANTIATE_TEST_SUITE_P(Lengths, GuardRecord,
                         ::testing::Values(GuardCase{4096, 4100, 4096}, GuardCase{4096, 4099, 0},
                                           GuardCase{0, 4100, 0}, GuardCase{6, 4100, 0}, GuardCase{4100, 8200, 0},
                                           GuardCase{8, 12, 8}));

class ExeFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = bus_test::make_temp_dir(); }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    // Testing the result only consumes it; a failed clean-up does not fail the test.
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  std::string dir_;
};

TEST_F(ExeFiles, FileMessages) {
  std::string msg;
  const std::string missing = dir_ + "/missing.exe";
  EXPECT_FALSE(psx_exe_load_file(missing.c_str(), msg).valid);
  EXPECT_EQ(msg, "Failed to open file: " + missing);

  const std::string small = dir_ + "/small.exe";
  bus_test::write_file(small, std::vector<uint8_t>(2051, 0));
  EXPECT_FALSE(psx_exe_load_file(small.c_str(), msg).valid);
  EXPECT_EQ(msg, "File too small: 2051 bytes (minimum 2052 bytes)");

  // The message expected is the read failure, not the open failure above, so a directory gets past
  // the open step.
  EXPECT_FALSE(psx_exe_load_file(dir_.c_str(), msg).valid);  // a directory
  EXPECT_EQ(msg, "Failed to read file");

  const std::string good = dir_ + "/good.exe";
  bus_test::write_file(good, Image{}.bytes());
  // A marker text shows that a successful load leaves msg as it was instead of clearing it.
  msg = "untouched";
  PsxExe exe = psx_exe_load_file(good.c_str(), msg);
  EXPECT_TRUE(exe.valid);
  EXPECT_EQ(msg, "untouched");
  EXPECT_EQ(exe.t_addr(), 0x80010000u);
  EXPECT_EQ(exe.code.size(), 4u);
}

TEST_F(ExeFiles, OversizedFileIsRefusedBeforeItIsRead) {
  const std::string path = dir_ + "/huge.exe";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // 0x800000 + 4 = 8388612, the figure in the message, which leaves out the header. The file reads
  // as zeros and has no magic, so getting the size message shows that the length is judged before
  // the contents.
  ASSERT_EQ(ftruncate(fileno(f), 2048 + 0x800000 + 4), 0);  // sparse file
  std::fclose(f);
  std::string msg;
  EXPECT_FALSE(psx_exe_load_file(path.c_str(), msg).valid);
  EXPECT_EQ(msg, "Suspicious file size: 8388612 bytes (> 8 MiB main-RAM window)");
}

TEST(ExeLoader, GuestHelloExeLoads) {
  const std::string path = std::string(TW_BINARY_DIR) + "/guest/hello/hello.exe";
  struct stat st;
  if (stat(path.c_str(), &st) != 0) GTEST_SKIP() << "guest programs not built";
  std::string msg;
  PsxExe exe = psx_exe_load_file(path.c_str(), msg);
  EXPECT_TRUE(exe.valid) << msg;
  EXPECT_EQ(exe.t_addr(), 0x80010000u);
  // Everything after the 2048-byte header must end up in code.
  EXPECT_EQ(exe.code.size() + 2048, static_cast<size_t>(st.st_size));
}

}  // namespace
