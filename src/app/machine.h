// Power-on of the console: every module reset in start-up order, a BIOS
// image in place, a disc in the drive, and the CPU context with the six bus
// handlers at the reset vector. Used by the headless runner and the
// application's start-up.
#pragma once
#include <cstdint>
#include <string>

#include "psx_runtime.h"

// The debug console port of development boards (DUART channel B transmit
// register in expansion region 2): a byte stored here is one character of
// the kernel's TTY. The boot ROM's character-output calls write to it.
constexpr uint32_t kMachineTtyPort = 0x1F802023u;

// Where a side-loaded executable is announced to the boot ROM: at the end of
// its kernel set-up the ROM looks for the magic word and, when present,
// starts the program already placed in RAM instead of booting the disc.
// Words: magic, pc, gp, sp (0 = default), bss address, bss size.
constexpr uint32_t kSideLoadRecord = 0x80000158u;
constexpr uint32_t kSideLoadMagic = 0x4C535754u;  // "TWSL"

// Called with each complete TTY line (without its newline).
using MachineTtyListener = void (*)(const char* line);
// Called at every VBlank on the emulation thread, after the frame counter
// moved on. It may call psx_cpu_request_stop() as its last action.
using MachineFrameHook = void (*)(void);

class Machine {
 public:
  // Resets every module and loads the BIOS image (exactly 512 KiB). The
  // disc (a cue sheet, bin or CHD path) may be empty: an empty drive.
  // False with error set when the image or the disc cannot be used.
  bool power_on(const std::string& bios_path, const std::string& disc_path, std::string& error);
  // Places a PS-X EXE in RAM and announces it to the boot ROM (see
  // kSideLoadRecord). Call after power_on.
  bool side_load_exe(const std::string& exe_path, std::string& error);
  // Runs the guest until the run ends or psx_cpu_request_stop().
  void run();

  void set_tty_listener(MachineTtyListener fn);
  void set_frame_hook(MachineFrameHook fn);

  PsxCpuContext& context() { return ctx_; }

 private:
  PsxCpuContext ctx_{};
};

// Frames (VBlanks) seen since power-on.
uint64_t machine_frame_count();
