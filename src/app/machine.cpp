// Console power-on in start-up order: memory and the BIOS image, the
// scheduler and the interrupt controller, the devices (root counters, DMA,
// CD-ROM with its disc, GPU with the software renderer, GTE, SPU, MDEC,
// serial port), the interpreter and dispatcher, then the CPU context.
#include "app/machine.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "app/host_frame.h"
#include "bus/bus.h"
#include "bus/dma.h"
#include "bus/exe.h"
#include "bus/mdec.h"
#include "bus/sio.h"
#include "bus/timers.h"
#include "cdrom/cdrom.h"
#include "core/cpu_run.h"
#include "core/dispatch.h"
#include "core/exc.h"
#include "core/icache.h"
#include "core/interp.h"
#include "core/irq.h"
#include "core/sched.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gte/gte.h"
#include "spu/spu.h"

namespace {

constexpr uint32_t kBiosSize = 512 * 1024;
constexpr uint32_t kResetVector = 0xBFC00000u;

struct MachineState {
  MachineTtyListener tty_listener = nullptr;
  MachineFrameHook frame_hook = nullptr;
  char line[256] = {};
  size_t line_len = 0;
  uint64_t frames = 0;
};
MachineState g_machine;

void tty_char(int c) {
  psx_bus_tty_putc(c);
  if (c == '\r') return;
  if (c == '\n' || g_machine.line_len + 1 >= sizeof g_machine.line) {
    g_machine.line[g_machine.line_len] = '\0';
    if (g_machine.tty_listener) g_machine.tty_listener(g_machine.line);
    g_machine.line_len = 0;
    if (c == '\n') return;
  }
  g_machine.line[g_machine.line_len++] = static_cast<char>(c);
}

// Byte stores: the TTY port of the debug console, every other address to
// the bus.
void machine_write8(uint32_t address, uint32_t value) {
  if ((address & 0x1FFFFFFFu) == kMachineTtyPort) {
    tty_char(static_cast<int>(value & 0xFF));
    return;
  }
  psx_bus_write8(address, value);
}

void frame_callback() {
  ++g_machine.frames;
  ++host_frame_number;
  if (g_machine.frame_hook) g_machine.frame_hook();
}

bool regular_file_size(const std::string& path, uint64_t* size) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

}  // namespace

uint64_t machine_frame_count() { return g_machine.frames; }

void Machine::set_tty_listener(MachineTtyListener fn) { g_machine.tty_listener = fn; }
void Machine::set_frame_hook(MachineFrameHook fn) { g_machine.frame_hook = fn; }

bool Machine::power_on(const std::string& bios_path, const std::string& disc_path, std::string& error) {
  uint64_t size = 0;
  if (!regular_file_size(bios_path, &size)) {
    error = "cannot open the BIOS image " + bios_path;
    return false;
  }
  if (size != kBiosSize) {
    error = "the BIOS image " + bios_path + " is " + std::to_string(size) + " bytes (expected 524288)";
    return false;
  }
  if (!disc_path.empty() && !regular_file_size(disc_path, &size)) {
    error = "cannot open the disc image " + disc_path;
    return false;
  }
  const MachineTtyListener listener = g_machine.tty_listener;
  const MachineFrameHook hook = g_machine.frame_hook;
  g_machine = MachineState{};
  g_machine.tty_listener = listener;
  g_machine.frame_hook = hook;
  host_frame_number = 0;

  // Memory map and BIOS image.
  psx_mem_init(bios_path.c_str());

  // Guest time and interrupts; the CPU context's Cause and SR are the
  // registers the interrupt controller and the bus look at.
  std::memset(&ctx_, 0, sizeof ctx_);
  psx_sched_reset();
  psx_sched_read_env();
  psx_sched_scale_reset();
  psx_sched_idle_skip_reset();
  psx_irq_bind_cause(&ctx_.cop0[PSX_COP0_CAUSE]);
  psx_irq_reset();
  psx_bus_set_sr_ptr(&ctx_.cop0[PSX_COP0_SR]);

  // Devices.
  psx_timer_reset();
  psx_dma_reset();
  psx_cdrom_init(disc_path.empty() ? nullptr : disc_path.c_str());
  renderer_use_table(nullptr, RENDERER_SOFTWARE);
  psx_gpu_init();
  psx_gpu_set_frame_callback(frame_callback);
  psx_gte_init();
  psx_spu_init();
  psx_mdec_init();
  psx_sio_reset();

  // Execution core: interpreter, dispatcher, instruction cache, the run
  // loop with the built-in backend and no translated units.
  psx_interp_init();
  psx_dispatch_init();
  psx_icache_init();
  psx_hle_threads_reset();
  psx_bios_use_builtin_backend();
  psx_bios_unit_install(nullptr);
  psx_dispatch_game_unit_install(nullptr);
  psx_cpu_clear_stop_request();
  psx_cpu_clear_resume_pending();

  // The CPU at reset: kernel mode, boot exception vectors, pc at the ROM.
  ctx_.read32 = psx_bus_read32;
  ctx_.write32 = psx_bus_write32;
  ctx_.read16 = psx_bus_read16;
  ctx_.write16 = psx_bus_write16;
  ctx_.read8 = psx_bus_read8;
  ctx_.write8 = machine_write8;
  ctx_.pending_load_reg = PSX_REG_NONE;
  ctx_.last_load_reg = PSX_REG_NONE;
  ctx_.overlap_index = PSX_REG_NONE;
  ctx_.cop0[PSX_COP0_SR] = 0x00400000u;  // BEV
  ctx_.cop0[15] = 0x00000002u;           // PRId of the R3000A
  ctx_.pc = kResetVector;
  return true;
}

bool Machine::side_load_exe(const std::string& exe_path, std::string& error) {
  std::string message;
  PsxExe exe = psx_exe_load_file(exe_path.c_str(), message);
  if (!exe.valid) {
    error = exe_path + ": " + message;
    return false;
  }
  const uint32_t lo = exe.t_addr() & 0x1FFFFFFFu;
  if (lo < 0x10000u || lo + exe.t_size() > psx_mem_ram_size()) {
    error = exe_path + ": the program would overwrite the kernel area or leave RAM";
    return false;
  }
  for (uint32_t i = 0; i < exe.t_size(); ++i) psx_bus_host_write8(exe.t_addr() + i, exe.code[i]);
  uint32_t sp = exe.stack_base();
  if (sp != 0) sp += exe.field(0x34);
  const uint32_t record[6] = {kSideLoadMagic, exe.pc(), exe.gp(), sp, exe.b_addr(), exe.b_size()};
  for (uint32_t i = 0; i < 6; ++i) psx_bus_host_write32(kSideLoadRecord + 4 * i, record[i]);
  return true;
}

void Machine::run() { psx_cpu_run(&ctx_); }
