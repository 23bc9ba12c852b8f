// Console power-on in start-up order: memory and the BIOS image, the
// scheduler and the interrupt controller, the devices (root counters, DMA,
// CD-ROM with its disc, GPU with the software renderer, GTE, SPU, MDEC,
// serial port), the interpreter and dispatcher, then the CPU context.
#include "app/machine.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "core/host_frame.h"
#include "bus/bus.h"
#include "bus/dma.h"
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
#include "hd/hd_console_links.h"
#include "mods/mod_console_links.h"
#include "overlay/overlay_console_links.h"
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

void frame_callback() {
  ++g_machine.frames;
  ++host_frame_number;
  if (g_machine.frame_hook) g_machine.frame_hook();
}

bool regular_file_size(const char* path, uint64_t* size) {
  struct stat st;
  if (!path || ::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

void machine_reset_devices(PsxCpuContext* ctx, const char* disc_path, bool init_gpu, void (*frame_callback)(void)) {
  // Interrupts; the CPU context's Cause and SR are the registers the
  // interrupt controller and the bus look at.
  psx_irq_bind_cause(&ctx->cop0[PSX_COP0_CAUSE]);
  psx_irq_reset();
  psx_bus_set_sr_ptr(&ctx->cop0[PSX_COP0_SR]);

  // Devices.
  psx_timer_reset();
  psx_dma_reset();
  psx_cdrom_init(disc_path && disc_path[0] ? disc_path : nullptr);
  if (init_gpu) {
    renderer_use_table(nullptr, RENDERER_SOFTWARE);
    psx_gpu_init();
  }
  psx_gpu_frame_callback_reset();  // a run stopped from inside the callback left it marked running
  psx_gpu_set_frame_callback(frame_callback);
  psx_gte_init();
  psx_spu_init();
  psx_mdec_init();
  psx_sio_reset();

  // Execution core: interpreter, dispatcher, instruction cache, the run
  // loop with no translated units.
  psx_interp_init();
  psx_dispatch_init();
  psx_icache_init();
  psx_hle_threads_reset();
  psx_bios_unit_install(nullptr);
  psx_dispatch_game_unit_install(nullptr);
  psx_cpu_clear_stop_request();
  psx_cpu_clear_resume_pending();
}

uint64_t machine_frame_count() { return g_machine.frames; }

void machine_write8(uint32_t address, uint32_t value) {
  if ((address & 0x1FFFFFFFu) == kMachineTtyPort) {
    tty_char(static_cast<int>(value & 0xFF));
    return;
  }
  psx_bus_write8(address, value);
}

void Machine::set_tty_listener(MachineTtyListener fn) { g_machine.tty_listener = fn; }
void Machine::set_frame_hook(MachineFrameHook fn) { g_machine.frame_hook = fn; }

void machine_attach_layers(void) {
  overlay_attach_console();
  mod_attach_console();
  hd_attach_console();
}

bool Machine::power_on(const char* bios_path, const char* disc_path, char* error, size_t error_size) {
  machine_attach_layers();
  uint64_t size = 0;
  const bool has_disc = disc_path && disc_path[0];
  if (!regular_file_size(bios_path, &size)) {
    std::snprintf(error, error_size, "cannot open the BIOS image %s", bios_path ? bios_path : "(none)");
    return false;
  }
  if (size != kBiosSize) {
    std::snprintf(error, error_size, "the BIOS image %s is %llu bytes (expected 524288)", bios_path,
                  static_cast<unsigned long long>(size));
    return false;
  }
  if (has_disc && !regular_file_size(disc_path, &size)) {
    std::snprintf(error, error_size, "cannot open the disc image %s", disc_path);
    return false;
  }
  const MachineTtyListener listener = g_machine.tty_listener;
  const MachineFrameHook hook = g_machine.frame_hook;
  g_machine = MachineState{};
  g_machine.tty_listener = listener;
  g_machine.frame_hook = hook;
  host_frame_number = 0;

  // Memory map and BIOS image.
  psx_mem_init(bios_path);

  std::memset(&ctx_, 0, sizeof ctx_);
  // Guest time: the scheduler with its clock scale and idle detection.
  psx_sched_reset();
  psx_sched_read_env();
  psx_sched_scale_reset();
  psx_sched_idle_skip_init();
  if (!has_disc) psx_cdrom_unmount();  // an empty drive, whatever an earlier power-on mounted
  machine_reset_devices(&ctx_, has_disc ? disc_path : nullptr, true, frame_callback);
  psx_bios_use_builtin_backend();

  machine_reset_context(&ctx_);
  return true;
}

void machine_reset_context(PsxCpuContext* ctx) {
  // The CPU at reset: kernel mode, boot exception vectors, pc at the ROM.
  ctx->read32 = psx_bus_read32;
  ctx->write32 = psx_bus_write32;
  ctx->read16 = psx_bus_read16;
  ctx->write16 = psx_bus_write16;
  ctx->read8 = psx_bus_read8;
  ctx->write8 = machine_write8;
  psx_interp_write8_bus_alias = machine_write8;  // intercepts the TTY port only
  ctx->pending_load_reg = PSX_REG_NONE;
  ctx->last_load_reg = PSX_REG_NONE;
  ctx->overlap_index = 0;
  ctx->cop0[PSX_COP0_SR] = 0x00400000u;  // BEV
  ctx->cop0[15] = 0x00000002u;           // PRId of the R3000A
  ctx->pc = kResetVector;
}

bool Machine::side_load_exe(const uint8_t* header, const uint8_t* code, uint32_t code_size, char* error,
                            size_t error_size) {
  const uint32_t t_addr = le32(header + 0x18);
  const uint32_t lo = t_addr & 0x1FFFFFFFu;
  if (!code || lo < 0x10000u || lo >= psx_mem_ram_size() || code_size > psx_mem_ram_size() - lo) {
    std::snprintf(error, error_size, "the program at 0x%08X (%u bytes) would overwrite the kernel area or leave RAM",
                  t_addr, code_size);
    return false;
  }
  psx_bus_host_write_bytes(t_addr, code, code_size);
  uint32_t sp = le32(header + 0x30);
  if (sp != 0) sp += le32(header + 0x34);
  const uint32_t record[6] = {kSideLoadMagic, le32(header + 0x10), le32(header + 0x14), sp, le32(header + 0x28),
                              le32(header + 0x2C)};
  for (uint32_t i = 0; i < 6; ++i) psx_bus_host_write32(kSideLoadRecord + 4 * i, record[i]);
  return true;
}

void Machine::run() { psx_cpu_run(&ctx_); }
