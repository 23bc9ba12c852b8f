// The boot ROM boots discs through the headless runner: every guest test
// program's disc reports all its checks passed over the kernel TTY, a
// side-loaded EXE runs without a disc, and bad discs, EXEs and paths end in
// the boot ROM's (or the runner's) message and a non-zero exit, never a
// crash.
#include <gtest/gtest.h>

#include <zlib.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "../support/png_read.h"
#include "system_test_support.h"

namespace {

using systest::contains;
using systest::run_runner;
using systest::TempDir;

struct GuestProgram {
  const char* name;
  const char* cue;
};
void PrintTo(const GuestProgram& p, std::ostream* os) { *os << p.name; }

const GuestProgram kPrograms[] = {
#include "guest_programs.inc"
};

class GuestProgramDisc : public ::testing::TestWithParam<GuestProgram> {};

TEST_P(GuestProgramDisc, BootsAndPassesEveryCheck) {
  const GuestProgram& p = GetParam();
  TempDir dir;
  const auto r = run_runner({"--rom", TW_BOOTROM, "--disc", p.cue, "--frames", "3000", "--stop-on", "guest done"},
                            dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "boot: loading ")) << r.out;
  EXPECT_TRUE(contains(r.out, "tty: guest done")) << r.out;
  EXPECT_FALSE(contains(r.out, "FAIL")) << r.out;
  EXPECT_FALSE(contains(r.out, "is not implemented")) << r.out;
  if (contains(r.out, "checks: ")) {
    EXPECT_TRUE(contains(r.out, " ok, 0 bad")) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, GuestProgramDisc, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<GuestProgram>& info) { return std::string(info.param.name); });

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The kernel seen from a program: vectors, thread table, character output,
// system calls, the interrupt hand-off and calls it does not implement
// (one line each, however often they come, and 0 back).
TEST(BootRom, KernelCallsFromAProgram) {
  TempDir dir;
  const auto r = run_runner(
      {"--rom", TW_BOOTROM, "--disc", TW_KERNELTEST_CUE, "--frames", "1200", "--stop-on", "guest done"}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "tty: checks: ")) << r.out;
  EXPECT_TRUE(contains(r.out, " ok, 0 bad")) << r.out;
  EXPECT_TRUE(contains(r.out, "tty: AB\n")) << r.out;
  EXPECT_EQ(count_of(r.out, "tty: kernel: A0h function B5h is not implemented (returns 0)"), 1u) << r.out;
  EXPECT_EQ(count_of(r.out, "tty: kernel: B0h function 7Fh is not implemented (returns 0)"), 1u) << r.out;
}

TEST(BootRom, SideLoadedExeRunsWithoutTheDisc) {
  TempDir dir;
  const auto r = run_runner({"--rom", TW_BOOTROM, "--exe", TW_HELLO_EXE, "--frames", "600", "--stop-on", "guest done"},
                            dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "tty: boot: side-loaded program")) << r.out;
  EXPECT_TRUE(contains(r.out, "tty: hello from the guest")) << r.out;
  EXPECT_FALSE(contains(r.out, "boot: loading")) << r.out;
  EXPECT_TRUE(contains(r.out, "frames/s")) << r.out;
}

TEST(BootRom, DiscWithoutSystemCnfBootsPsxExe) {
  TempDir dir;
  const auto r =
      run_runner({"--rom", TW_BOOTROM, "--disc", TW_NOCNF_CUE, "--frames", "600", "--stop-on", "guest done"}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "tty: boot: loading PSX.EXE;1")) << r.out;
  EXPECT_TRUE(contains(r.out, "tty: hello from the guest")) << r.out;
}

// ---- Bad input ------------------------------------------------------------------

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void put32(std::string& bytes, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[off + i] = static_cast<char>(v >> (8 * i));
}

// A side-loaded program of one sector of code at 0x80010000, run from its
// first word, written into dir under name; returns its path.
std::string write_tiny_exe(const TempDir& dir, const char* name, const std::vector<uint32_t>& code) {
  std::string exe(4096, '\0');
  exe.replace(0, 8, "PS-X EXE");
  put32(exe, 0x10, 0x80010000u);  // pc
  put32(exe, 0x18, 0x80010000u);  // t_addr
  put32(exe, 0x1C, 2048);         // t_size
  for (size_t i = 0; i < code.size(); ++i) put32(exe, 2048 + 4 * i, code[i]);
  write_file(dir.path() / name, exe);
  return (dir.path() / name).string();
}

// A bootable disc in dir holding exe_bytes as its boot file; its cue path.
std::string make_disc(const TempDir& dir, const std::string& exe_bytes) {
  write_file(dir.path() / "GAME.EXE", exe_bytes);
  ProcessOptions o;
  o.program = TW_MKDISC;
  o.args = {"--genisoimage", TW_GENISOIMAGE, "-o", (dir.path() / "disc.bin").string(), "--cue",
            (dir.path() / "disc.cue").string(), "--exe", (dir.path() / "GAME.EXE").string()};
  o.merge_stderr = true;
  const ProcessResult r = run_process(o);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err << r.error;
  return (dir.path() / "disc.cue").string();
}

struct BadExe {
  const char* name;
  void (*mangle)(std::string& exe);
  const char* message;
};

const BadExe kBadExes[] = {
    {"truncated", [](std::string& e) { e.resize(2048 + 1024); }, "boot: error: the EXE is truncated"},
    {"load_address_in_kernel", [](std::string& e) { put32(e, 0x18, 0x80001000u); },
     "boot: error: the EXE header's load address or size is outside user RAM"},
    {"size_beyond_ram", [](std::string& e) { put32(e, 0x1C, 0x00400000u); },
     "boot: error: the EXE header's load address or size is outside user RAM"},
    {"entry_outside_code", [](std::string& e) { put32(e, 0x10, 0x801F0000u); },
     "boot: error: the EXE header's entry point is not inside its code"},
};
void PrintTo(const BadExe& b, std::ostream* os) { *os << b.name; }

class BadBootFile : public ::testing::TestWithParam<BadExe> {};

TEST_P(BadBootFile, EndsWithTheBootRomMessage) {
  TempDir dir;
  std::string exe = read_file(TW_HELLO_EXE);
  ASSERT_GT(exe.size(), 4096u);
  GetParam().mangle(exe);
  const std::string cue = make_disc(dir, exe);
  const auto r = run_runner({"--rom", TW_BOOTROM, "--disc", cue, "--frames", "600"}, dir.path());
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(contains(r.out, GetParam().message)) << r.out;
  EXPECT_FALSE(contains(r.out, "hello from the guest")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Exes, BadBootFile, ::testing::ValuesIn(kBadExes),
                         [](const ::testing::TestParamInfo<BadExe>& info) { return std::string(info.param.name); });

// A program that faults where the kernel has no handler for it: the kernel
// names the exception, the run ends with status 1, also when the program had
// begun a line (the report then follows its text on that line).
TEST(BootRom, UnhandledGuestExceptionStopsTheRun) {
  struct Case {
    const char* name;
    std::vector<uint32_t> code;
    const char* report;
  } const cases[] = {
      {"misaligned load",
       {0x8C080001u,  // lw t0, 1(zero)
        0, 0x08004002u, 0},
       "tty: kernel: unhandled exception 4 at 80010000"},
      {"word store to JOY_CTRL after text",
       {0x240A00A0u,  // li t2, 0xA0
        0x2404004Au,  // li a0, 'J'
        0x0140F809u,  // jalr t2: putchar (A(3Ch))
        0x2409003Cu,  // li t1, 0x3C
        0x3C081F80u,  // lui t0, 0x1F80
        0xAD00104Au,  // sw zero, 0x104A(t0)
        0, 0x08004007u, 0},
       "tty: Jkernel: unhandled exception 5 at 80010014"},
      {"jump past RAM's mirrors",
       {0x3C088090u,  // lui t0, 0x8090
        0x01000008u,  // jr t0: the fetch at 80900000 is a bus error
        0},
       "tty: kernel: unhandled exception 6 at 80900000"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto r =
        run_runner({"--rom", TW_BOOTROM, "--exe", write_tiny_exe(dir, "fault.exe", c.code), "--frames", "600"},
                   dir.path());
    EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.out;
    EXPECT_TRUE(contains(r.out, c.report)) << c.name << "\n" << r.out;
  }
}

// A program whose exception handler never returns: no VBlank reaches the
// runner, whose guest-time watchdog ends the run with status 1.
TEST(BootRom, GuestStuckInItsHandlerIsStoppedByGuestTime) {
  TempDir dir;
  const std::vector<uint32_t> code = {
      0x3C088000u,  // lui t0, 0x8000
      // The exception vector jumps to 0x80002000 (lui k0; addiu k0; jr k0; nop).
      0x3C093C1Au, 0x35298000u, 0xAD090080u,  // sw 0x3C1A8000, 0x80(t0)
      0x3C09275Au, 0x35292000u, 0xAD090084u,  // sw 0x275A2000, 0x84(t0)
      0x3C090340u, 0x35290008u, 0xAD090088u,  // sw 0x03400008, 0x88(t0)
      0xAD00008Cu,                            // sw zero, 0x8C(t0)
      // The handler there never returns: "b .", nop.
      0x3C091000u, 0x3529FFFFu, 0xAD092000u,  // sw 0x1000FFFF, 0x2000(t0)
      0xAD002004u,                            // sw zero, 0x2004(t0)
      0x3C0A1F80u,  // lui t2, 0x1F80
      0x240B0001u,  // li t3, 1
      0xAD4B1074u,  // sw t3, 0x1074(t2): I_MASK = VBlank
      0x240C0401u,  // li t4, 0x401
      0x408C6000u,  // mtc0 t4, SR: interrupts on
      0x1000FFFFu,  // b .
      0x00000000u,
  };
  const auto r =
      run_runner({"--rom", TW_BOOTROM, "--exe", write_tiny_exe(dir, "stuck.exe", code), "--frames", "20"}, dir.path());
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "runner: the guest stopped presenting frames")) << r.out;
}

// A program that asks for what ends the run on purpose (here a DMA block
// transfer of 0xFFFF blocks of 0xFFFF words): the fatal halt's line, and the
// run ends with status 1 before its frames are done.
TEST(BootRom, FatalGuestErrorEndsTheRunWithStatus1) {
  TempDir dir;
  const std::vector<uint32_t> code = {
      0x3C081F80u,  // lui t0, 0x1F80
      0x24090800u,  // li t1, 0x800
      0xAD0910F0u,  // sw t1, 0x10F0(t0): DPCR, channel 2 on
      0x3C090010u,  // lui t1, 0x0010
      0xAD0910A0u,  // sw t1, 0x10A0(t0): MADR 0x00100000
      0x2409FFFFu,  // li t1, -1
      0xAD0910A4u,  // sw t1, 0x10A4(t0): BCR 0xFFFF x 0xFFFF
      0x3C090100u,  // lui t1, 0x0100
      0x35290201u,  // ori t1, t1, 0x201
      0xAD0910A8u,  // sw t1, 0x10A8(t0): CHCR, block mode from RAM, start
      0x1000FFFFu,  // b .
      0x00000000u,
  };
  const auto r =
      run_runner({"--rom", TW_BOOTROM, "--exe", write_tiny_exe(dir, "dma.exe", code), "--frames", "600"}, dir.path());
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "FATAL: DMA ch2 insane transfer length 0xFFFE0001 words")) << r.out;
  EXPECT_FALSE(contains(r.out, "runner: 600 frames")) << r.out;
}

// SYSTEM.CNF's BOOT line as games write it: a path one directory down,
// either slash, any letter case, spacing, arguments after the name; and the
// ways it can be wrong.
struct CnfCase {
  const char* name;
  const char* text;
  const char* expect;  // a TTY line part
  int exit_code;
};
void PrintTo(const CnfCase& c, std::ostream* os) { *os << c.name; }

const CnfCase kCnfCases[] = {
    {"subdirectory", "BOOT = cdrom:\\BIN\\HELLO.EXE;1 one two\r\nTCB = 4\r\n", "tty: hello from the guest", 0},
    {"lower_case_slash", "tcb=4\nboot=cdrom:bin/hello.exe;1\n", "tty: hello from the guest", 0},
    {"no_boot_line", "TCB = 4\nSTACK = 801FFFF0\n", "tty: boot: error: SYSTEM.CNF has no BOOT line", 1},
    {"missing_file", "BOOT = cdrom:\\BIN\\NOPE.EXE;1\n",
     "tty: boot: error: boot file BIN\\NOPE.EXE;1 not found on the disc", 1},
    {"names_a_directory", "BOOT = cdrom:\\BIN;1\n", "tty: boot: error: boot file BIN;1 not found on the disc", 1},
};

class SystemCnf : public ::testing::TestWithParam<CnfCase> {};

TEST_P(SystemCnf, BootLine) {
  TempDir dir;
  write_file(dir.path() / "system.cnf", GetParam().text);
  ProcessOptions o;
  o.program = TW_MKDISC;
  o.args = {"--genisoimage", TW_GENISOIMAGE, "--no-system-cnf", "--exe-name", "OTHER.EXE",
            "-o", (dir.path() / "disc.bin").string(), "--cue", (dir.path() / "disc.cue").string(),
            "--exe", TW_HELLO_EXE, "--put", "BIN/HELLO.EXE", TW_HELLO_EXE, (dir.path() / "system.cnf").string()};
  o.merge_stderr = true;
  const ProcessResult made = run_process(o);
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err << made.error;
  const auto r = run_runner({"--rom", TW_BOOTROM, "--disc", (dir.path() / "disc.cue").string(), "--frames", "600",
                             "--stop-on", "guest done"},
                            dir.path());
  EXPECT_EQ(r.exit_code, GetParam().exit_code) << r.out;
  EXPECT_TRUE(contains(r.out, GetParam().expect)) << r.out;
}

INSTANTIATE_TEST_SUITE_P(BootRomCnf, SystemCnf, ::testing::ValuesIn(kCnfCases),
                         [](const ::testing::TestParamInfo<CnfCase>& info) { return std::string(info.param.name); });

TEST(BootRom, DiscWithNeitherSystemCnfNorPsxExeFails) {
  TempDir dir;
  const auto r = run_runner({"--rom", TW_BOOTROM, "--disc", TW_NOBOOT_CUE, "--frames", "600"}, dir.path());
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "tty: boot: error: boot file PSX.EXE;1 not found on the disc")) << r.out;
}

TEST(BootRom, EmptyDriveFails) {
  TempDir dir;
  const auto r = run_runner({"--rom", TW_BOOTROM, "--frames", "1200"}, dir.path());
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "tty: boot: error: no disc in the CD-ROM drive")) << r.out;
}

TEST(BootRom, DiscWithoutFileSystemFails) {
  TempDir dir;
  write_file(dir.path() / "blank.bin", std::string(2352 * 40, '\0'));
  write_file(dir.path() / "blank.cue", "FILE \"blank.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  const auto r =
      run_runner({"--rom", TW_BOOTROM, "--disc", (dir.path() / "blank.cue").string(), "--frames", "600"}, dir.path());
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "tty: boot: error:")) << r.out;
}

// The demo's PNGs at the console's size, natively wide at 16:9 (320 + 2 x 53
// columns, full-width backdrop bands stretched into the margins) and
// rendered at twice the resolution.
TEST(Runner, PicturesFollowWidescreenAndScale) {
  struct Case {
    std::vector<std::string> extra;
    uint32_t width, height;
  } cases[] = {
      {{}, 320, 240},
      {{"--widescreen", "16:9"}, 426, 240},
      {{"--scale", "2"}, 640, 480},
      {{"--widescreen", "16:9", "--scale", "2"}, 852, 480},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> args = {"--rom", TW_BOOTROM, "--disc", TW_DEMO_CUE, "--frames", "120",
                                     "--png-frames", "120", "--png-dir", dir.path().string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = run_runner(args, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.out;
    std::ifstream f(dir.path() / "frame_00120.png", std::ios::binary);
    const std::string png((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_GE(png.size(), 24u);
    auto be32 = [&](size_t at) {
      return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
             uint32_t(uint8_t(png[at + 2])) << 8 | uint32_t(uint8_t(png[at + 3]));
    };
    const uint32_t w = be32(16), h = be32(20);  // IHDR
    EXPECT_EQ(w, c.width) << c.width;
    ASSERT_EQ(h, c.height) << c.width;
    // The pixels (the writer's rows are unfiltered): the backdrop reaches
    // the picture's left column near the bottom, margins included.
    std::string z;
    for (size_t at = 8; at + 12 <= png.size();) {
      const uint32_t len = be32(at);
      if (png.compare(at + 4, 4, "IDAT") == 0) z += png.substr(at + 8, len);
      at += 12 + len;
    }
    std::vector<uint8_t> rows((w * 3 + 1) * h);
    uLongf size = rows.size();
    ASSERT_EQ(uncompress(rows.data(), &size, reinterpret_cast<const Bytef*>(z.data()), z.size()), Z_OK);
    ASSERT_EQ(size, rows.size());
    const uint8_t* px = &rows[(w * 3 + 1) * (h * 5 / 6) + 1];
    EXPECT_GT(px[0] + px[1] + px[2], 0) << c.width << ": left column is black";
  }
}

// guest/wideview sets a PAL display range of 704 x 296 pixels in the
// 640-pixel mode, 37 pixels left of the usual start: the picture is the
// whole range, its four marked edges included, through either renderer.
TEST(Runner, PictureShowsTheWholeDisplayRange) {
  for (const char* renderer : {"software", "gl"}) {
    TempDir dir;
    const auto r = run_runner({"--rom", TW_BOOTROM, "--exe", TW_WIDEVIEW_EXE, "--frames", "30", "--png-frames", "30",
                               "--png-dir", dir.path().string(), "--renderer", renderer},
                              dir.path());
    if (r.exit_code == 2 && contains(r.out, "no OpenGL context")) continue;
    ASSERT_EQ(r.exit_code, 0) << renderer << r.out;
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(tw_test::read_png_rgb((dir.path() / "frame_00030.png").string(), &w, &h, &rgb)) << renderer;
    EXPECT_EQ(w, 704) << renderer;
    ASSERT_EQ(h, 296) << renderer;
    auto colour = [&](int x, int y) {
      const uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    };
    EXPECT_EQ(colour(0, 150), 0xF80000u) << renderer << ": left edge";
    EXPECT_EQ(colour(703, 150), 0x00F800u) << renderer << ": right edge";
    EXPECT_EQ(colour(350, 0), 0x0000F8u) << renderer << ": top edge";
    EXPECT_EQ(colour(350, 295), 0xF8F8F8u) << renderer << ": bottom edge";
    EXPECT_EQ(colour(350, 150), 0x606060u) << renderer;
  }
}

// A frame PNG is published whole (temporary file, rename) and a link planted
// under its name is replaced, never written through.
TEST(Runner, PicturesNeverFollowAPlantedLink) {
  TempDir dir;
  write_file(dir.path() / "victim.txt", "keep me");
  std::filesystem::create_symlink(dir.path() / "victim.txt", dir.path() / "frame_00010.png");
  const auto r = run_runner({"--rom", TW_BOOTROM, "--disc", TW_DEMO_CUE, "--frames", "10", "--png-frames", "10",
                             "--png-dir", dir.path().string()},
                            dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(read_file(dir.path() / "victim.txt"), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::symlink_status(dir.path() / "frame_00010.png")));
  EXPECT_EQ(read_file(dir.path() / "frame_00010.png").substr(1, 3), "PNG");
}

// The runner's own refusals: bad paths and options end at once with status 2.
struct BadRun {
  const char* name;
  std::vector<std::string> args;  // "@" stands for the temporary folder
  const char* message;
};
void PrintTo(const BadRun& b, std::ostream* os) { *os << b.name; }

class RunnerRefuses : public ::testing::TestWithParam<BadRun> {};

TEST_P(RunnerRefuses, WithStatus2) {
  TempDir dir;
  write_file(dir.path() / "short.rom", std::string(1000, 'x'));
  write_file(dir.path() / "junk.exe", std::string(5000, 'j'));
  write_file(dir.path() / "nobin.cue", "FILE \"none.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  write_file(dir.path() / "pipebin.cue", "FILE \"pipe.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  // Named pipes without a writer: opening one for reading would wait for ever.
  for (const char* name : {"pipe.cue", "pipe.bin", "pipe.exe"}) {
    ASSERT_EQ(::mkfifo((dir.path() / name).c_str(), 0600), 0) << name;
  }
  // An executable entered at address 0 (KUSEG, like its load address).
  std::string zero(4096, '\0');
  zero.replace(0, 8, "PS-X EXE");
  put32(zero, 0x18, 0x00010000u);
  put32(zero, 0x1C, 2048);
  write_file(dir.path() / "zero.exe", zero);
  std::vector<std::string> args;
  for (std::string a : GetParam().args) {
    if (a == "@ROM") a = TW_BOOTROM;
    else if (!a.empty() && a[0] == '@') a = (dir.path() / a.substr(1)).string();
    args.push_back(a);
  }
  const auto r = run_runner(args, dir.path());
  EXPECT_EQ(r.exit_code, 2) << r.out;
  EXPECT_TRUE(contains(r.out, GetParam().message)) << r.out;
}

const BadRun kBadRuns[] = {
    {"no_rom_option", {"--frames", "5"}, "--rom is required"},
    {"missing_rom", {"--rom", "@none.rom"}, "cannot open the BIOS image"},
    {"short_rom", {"--rom", "@short.rom"}, "is 1000 bytes (expected 524288)"},
    {"missing_disc", {"--rom", "@ROM", "--disc", "@none.cue"}, "cannot open the disc image"},
    // The disc's own reason, not an empty drive.
    {"cue_without_its_file", {"--rom", "@ROM", "--disc", "@nobin.cue"}, "nobin.cue: cannot open track file"},
    {"named_pipe_disc", {"--rom", "@ROM", "--disc", "@pipe.cue"}, "a named pipe, not a disc image"},
    {"cue_naming_a_pipe", {"--rom", "@ROM", "--disc", "@pipebin.cue"}, "pipe.bin is a named pipe, not a disc image"},
    {"named_pipe_exe", {"--rom", "@ROM", "--exe", "@pipe.exe"}, "pipe.exe is a named pipe"},
    {"exe_entered_at_zero", {"--rom", "@ROM", "--exe", "@zero.exe"}, "entry point 0x00000000: address 0 ends the run"},
    {"junk_exe", {"--rom", "@ROM", "--exe", "@junk.exe"}, "Invalid magic identifier"},
    {"bad_frame_count", {"--rom", "@ROM", "--frames", "-4"}, "bad or incomplete option --frames"},
    {"bad_frame_list", {"--rom", "@ROM", "--png-frames", "1,x"}, "bad or incomplete option --png-frames"},
    {"narrow_aspect", {"--rom", "@ROM", "--widescreen", "3:4"}, "bad or incomplete option --widescreen"},
    {"bad_aspect", {"--rom", "@ROM", "--widescreen", "16x9"}, "bad or incomplete option --widescreen"},
    {"bad_scale", {"--rom", "@ROM", "--scale", "5"}, "bad or incomplete option --scale"},
};

INSTANTIATE_TEST_SUITE_P(Args, RunnerRefuses, ::testing::ValuesIn(kBadRuns),
                         [](const ::testing::TestParamInfo<BadRun>& info) { return std::string(info.param.name); });

}  // namespace
