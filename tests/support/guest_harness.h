// Running a built guest program (a PS-X EXE) on the interpreter through the
// real memory bus and devices. The kernel's A0h/B0h entry points hold a
// small stub that appends each printed character to a buffer in low RAM;
// the programs end by printing "guest done" after their "checks: N ok,
// M bad" line.
#pragma once
#include <cstdint>
#include <string>

#include "psx_runtime.h"

namespace tw_test {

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

  // Copies the EXE's text to its load address and sets gp; *entry gets the
  // start address. False for a missing, short or foreign file.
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
// "FAIL" line and counted no bad check.
void expect_guest_passed(const std::string& out);

}  // namespace tw_test
