#include "app/launch/diag_rings_wiring.h"

#include <cstdlib>

#include "bus/bus.h"
#include "bus/pad.h"
#include "bus/sio.h"
#include "core/dispatch.h"
#include "core/dispatch_miss.h"
#include "core/host_frame.h"
#include "core/irq.h"
#include "core/sched.h"
#include "core/bus_links.h"
#include "diag/debug_tables.h"
#include "diag/device_trace.h"
#include "diag/diag_links.h"
#include "diag/trace_rings.h"
#include "gl/gl_renderer.h"
#include "gl/gl_rt.h"
#include "gpu/display_info.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "gpu/renderer.h"
#include "gte/widescreen.h"
#include "overlay/overlay_api.h"
#include "psx_runtime.h"

namespace {

void display_info(DiagDisplayInfo* out) {
  PsxDisplayInfo d{};
  ws_get_display_info(&d);
  *out = DiagDisplayInfo{static_cast<uint32_t>(d.x),          static_cast<uint32_t>(d.y),
                         static_cast<uint32_t>(d.width),      static_cast<uint32_t>(d.height),
                         static_cast<uint32_t>(d.frame_lines), static_cast<uint32_t>(d.y_offset),
                         static_cast<uint32_t>(d.y_crop),     static_cast<uint32_t>(d.centre_offset),
                         static_cast<uint32_t>(d.depth24),    static_cast<uint32_t>(d.disabled)};
}

// The OpenGL renderer's VRAM (its surfaces hold what the guest drew),
// read whole; false without a running GL renderer or for a part.
bool renderer_vram_readback(uint16_t* out, int x, int y, int w, int h) {
  if (!out || x != 0 || y != 0 || w != 1024 || h != 512 || renderer_active_type() != RENDERER_OPENGL || !gl_ready())
    return false;
  gl_read_back_vram(out);
  return true;
}

constexpr int kV0 = 2, kA0 = 4, kA1 = 5, kT1 = 9;  // register numbers

// A call of the kernel's DeliverEvent: the B0h vector with function 07h in
// t1. Its exit is the end of that vector call (t1 and the arguments are
// the callee's to change, so the entry's are kept).
bool is_deliver_event(const PsxCpuContext* ctx, uint32_t target) {
  return (target & 0x1FFFFFFFu) == 0xB0u && ctx->gpr[kT1] == 0x07u;
}

// The boot is over once a function outside the kernel's RAM (the first
// 64 KiB) and the ROM runs: the loaded executable's. With a game.toml entry
// point the dispatcher's own game entry says it too.
constexpr uint32_t kUserRam = 0x10000;
bool g_user_code = false;

struct DeliverCall {
  bool open;
  uint32_t event_class, spec;
};
DeliverCall g_deliver{};

// The kernel's event-control-block table (the pointer at 0x120).
uint32_t evcb_table() { return psx_bus_read32(0x120); }

}  // namespace

void launch_install_diag_ring_links(void) {
  DiagRingLinks l{};
  l.frame = [] { return host_frame_number; };
  l.cycle = psx_sched_now;
  l.last_store_pc = [] { return psx_last_store_pc; };
  l.current_func = [] { return psx_current_func; };
  l.overlay_call_pc = overlay_native_call_pc;
  l.overlay_native_pc = overlay_native_in_progress;
  l.i_stat = psx_irq_stat;
  l.i_mask = psx_irq_mask;
  l.dispatch_active = psx_dispatch_active_flag;
  l.dispatch_phase = psx_dispatch_phase_value;
  l.exc_in_handler = psx_exc_in_handler;
  // The sampler's sample points become scheduler deadlines, which moves the
  // block-edge save points the rollback self-check relies on; so it runs only
  // when PSX_GCP_PERIOD asks for it by name.
  // Guest writes reach the parity trace's watched words only while it is
  // armed: the bus's plain-store fast path stays open otherwise.
  l.watch_writes = [](int on) {
    void (*route)(uint32_t, int, uint32_t) = [](uint32_t address, int width, uint32_t pc) {
      trace_parity_watch_write(address, static_cast<uint32_t>(width), pc);
    };
    psx_bus_links.parity_watch_write = on ? route : nullptr;
  };
  l.trace_rings = [](int on) {
    PsxBusLinks& b = psx_bus_links;
    if (!on) {
      b.debug_ram_write = nullptr;
      b.debug_io_access = nullptr;
      b.debug_function_entry = nullptr;
      b.debug_function_exit = nullptr;
      return;
    }
    g_user_code = false;
    b.debug_ram_write = [](uint32_t address, uint32_t value, int width, uint32_t pc) {
      debug_rings_ram_store(address, value, width, pc, g_user_code || psx_dispatch_game_entered());
    };
    b.debug_io_access = [](uint32_t address, uint32_t value, int width, int write) {
      debug_rings_io_access(address, value, width, write, write ? psx_last_store_pc : psx_current_func);
    };
    b.debug_function_entry = [](PsxCpuContext* ctx, uint32_t target) {
      debug_rings_function_entry(target, ctx->gpr[PSX_REG_RA], ctx->gpr[PSX_REG_SP], ctx->gpr[kA0]);
      // The cycle watch, the one-shot PC hit and the PC probes armed from
      // the environment or by their commands time and sample the entries.
      trace_cyc_watch_on_call(target, ctx);
      trace_pc_probe_on_call(target, ctx);
      const uint32_t phys = target & 0x1FFFFFFFu;
      if (phys >= kUserRam && phys < 0x200000u) g_user_code = true;
      if (is_deliver_event(ctx, target)) {
        g_deliver = {true, ctx->gpr[kA0], ctx->gpr[kA1]};
        debug_rings_evcb_walk(0, g_deliver.event_class, g_deliver.spec, evcb_table());
      }
    };
    b.debug_function_exit = [](PsxCpuContext* ctx, uint32_t function) {
      debug_rings_function_exit(function, ctx->pc, ctx->gpr[PSX_REG_SP], ctx->gpr[kV0]);
      if (g_deliver.open && (function & 0x1FFFFFFFu) == 0xB0u) {
        g_deliver.open = false;
        debug_rings_evcb_walk(1, g_deliver.event_class, g_deliver.spec, evcb_table());
      }
    };
  };
  l.install_sampler = [](uint32_t period, void (*cb)(uint64_t, uint32_t)) {
    const char* asked = std::getenv("PSX_GCP_PERIOD");
    if (asked && *asked) psx_sched_set_periodic(period, cb);
  };
  l.display_info = display_info;
  l.pad_buttons = psx_pad_buttons;
  l.sio_stat = psx_sio_stat;
  l.sio_ctrl = psx_sio_ctrl;
  l.read8 = psx_bus_read8;
  l.vram = [] { return static_cast<const uint16_t*>(psx_gpu_vram()); };
  l.vram_readback = renderer_vram_readback;
  l.sync_cpu = sync_cpu;
  l.has_wide_display = renderer_has_wide_display;
  l.nw_extra_total = ws_nw_extra_total;
  l.renderer_scale = renderer_get_scale;
  l.local_viewport_width = ws_local_viewport_width;
  l.local_viewport_x = ws_local_viewport_x;
  l.render_wide_display = renderer_render_wide_display;
  l.gp0_ring_freeze = psx_gpu_gp0_ring_freeze;
  l.sync_for_read = gl_sync_for_read;
  diag_set_ring_links(&l);
}
