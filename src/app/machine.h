// Power-on of the console: every module reset in start-up order, a BIOS
// image in place, a disc in the drive, and the CPU context with the six bus
// handlers at the reset vector. Used by the headless runner and the
// application's start-up.
#pragma once
#include <cstddef>
#include <cstdint>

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

// The interface is plain C types: this object sits in the application
// library, which every module links, and must not offer the C++ library's
// template instantiations that would drag it into unrelated programs.
class Machine {
 public:
  // Resets every module and loads the BIOS image (exactly 512 KiB). The
  // disc (a cue sheet, bin or CHD path) may be null or empty: an empty
  // drive. False with a message in error (error_size bytes) when the image
  // or the disc cannot be used.
  bool power_on(const char* bios_path, const char* disc_path, char* error, size_t error_size);
  // Places a validated PS-X EXE (its 2048-byte header and code_size bytes of
  // code, see bus/exe.h) in RAM and announces it to the boot ROM (see
  // kSideLoadRecord). Call after power_on. False with a message when the
  // code would overwrite the kernel area or leave RAM.
  bool side_load_exe(const uint8_t* header, const uint8_t* code, uint32_t code_size, char* error,
                     size_t error_size);
  // Runs the guest until the run ends or psx_cpu_request_stop().
  void run();

  void set_tty_listener(MachineTtyListener fn);
  void set_frame_hook(MachineFrameHook fn);

  PsxCpuContext& context() { return ctx_; }

 private:
  PsxCpuContext ctx_{};
};

// Links the feature layers above the console with it: the overlay native
// tier, the mod runtime and the HD texture layer each fill the console's
// tables of their services and take the console's services they use.
// power_on and the application's start-up call it before any module starts;
// calling it again changes nothing.
void machine_attach_layers(void);

// Resets the interrupt controller (bound to ctx's Cause and Status
// registers), the devices with the disc (null or empty: an empty
// drive), the GPU when init_gpu (software renderer), the interpreter and
// the dispatcher, and registers frame_callback (may be null) with the GPU.
// Memory, the BIOS image and the scheduler (its clock scale is a setting of
// the launch) are not touched.
void machine_reset_devices(PsxCpuContext* ctx, const char* disc_path, bool init_gpu, void (*frame_callback)(void));

// The CPU at reset: the six bus handlers (byte stores through
// machine_write8), no load pending, Status with BEV set, the R3000A's PRId,
// pc at the reset vector. Other fields are left as they are.
void machine_reset_context(PsxCpuContext* ctx);

// Byte stores of the CPU context: the debug console port becomes TTY
// characters (lines on stderr and to the TTY listener), every other address
// goes to the bus.
void machine_write8(uint32_t address, uint32_t value);

// Frames (VBlanks) seen since power-on.
uint64_t machine_frame_count();
