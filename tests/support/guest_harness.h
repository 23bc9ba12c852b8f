// Running a built guest program (a PS-X EXE) on the interpreter. The
// kernel's A0h/B0h entry points hold a small stub that either appends each
// printed character to a buffer in low RAM (GuestRun, stepping through the
// real bus and devices) or stores it to the expansion-2 TTY port for the
// caller to watch (dispatch_until_done). The programs end by printing
// "guest done" after their "checks: N ok, M bad" line.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "psx_runtime.h"

namespace tw_test {

// The fields of a PS-X EXE header the loaders use.
struct PsxExeHeader {
  uint32_t pc = 0;      // entry point
  uint32_t gp = 0;      // initial gp
  uint32_t t_addr = 0;  // load address of the text
  uint32_t t_size = 0;  // text bytes after the 2048-byte header
  uint32_t sp = 0;      // initial sp (0: the loader's choice)
};

// The whole file at path (empty when unreadable).
std::vector<uint8_t> read_file(const std::string& path);

// Reads the header of an EXE image. False when the image is not longer than
// its header or its text runs past the end of the file.
bool parse_psx_exe(const std::vector<uint8_t>& exe, PsxExeHeader* out);

// Writes kernel call stubs at A0h and B0h that store a0 to the expansion-2
// TTY port (0x1F802023) for putchar (A0h:3Ch, B0h:3Dh) and return, through
// the given word store.
void install_tty_port_stubs(void (*write32)(uint32_t addr, uint32_t value));

// Runs ctx from pc through the dispatcher until tty (filled by the caller's
// TTY port watcher) holds "guest done\n", the guest jumps to 0, or rounds
// dispatches have run. A block that cannot be executed fails the test.
void dispatch_until_done(PsxCpuContext* ctx, uint32_t pc, const std::string& tty, int rounds);

// Maps memory with a zeroed 512 KiB BIOS image (written to a private
// temporary folder and removed again), then resets the scheduler and the
// interpreter. Devices are the caller's to set up afterwards. Returns false
// when the image could not be written.
bool power_on_bus();

class GuestRun {
 public:
  // The context reads and writes through the bus, no load is in flight and
  // the stack pointer sits at the top of RAM.
  GuestRun();

  // Copies the EXE's text to its load address through the bus and sets gp;
  // *entry gets the start address. False for a missing, short, truncated or
  // foreign file.
  bool load(const std::string& path, uint32_t* entry);

  // Points A0h and B0h at the character-collecting stub and empties the
  // output buffer.
  void install_tty_stub();

  // The characters the guest has printed so far.
  std::string output() const;

  // Steps the interpreter from pc until the output holds "guest done" (looked
  // at every poll_mask + 1 instructions) or budget instructions have run.
  // Returns the output, also kept in out.
  const std::string& run(uint32_t pc, uint64_t budget, uint64_t poll_mask = 0xFFF);

  PsxCpuContext ctx{};
  std::string out;
};

// The verdict every checking guest program gives: it finished, printed no
// "FAIL" line and counted no bad check. Use TW_EXPECT_GUEST_PASSED so a
// failure names the calling test's line.
void expect_guest_passed(const std::string& out);

}  // namespace tw_test

#define TW_EXPECT_GUEST_PASSED(out)                \
  do {                                             \
    SCOPED_TRACE("guest program verdict");         \
    ::tw_test::expect_guest_passed(out);           \
  } while (0)
