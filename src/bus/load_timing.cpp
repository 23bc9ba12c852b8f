// Timed loads: the R3000 load delay (per-register overlap countdowns in the
// CPU context) plus the memory wait states of the region read, then the load.
//
// Wait states by physical region (chosen to match measured access costs;
// RAM 3, I/O 1, SPU and CD-ROM slower, scratchpad free):
//   scratchpad                      none (no cycles charged at all)
//   RAM (< 0x800000)                3
//   SPU 0x1F801C00..0x1F801FFF      36 for words, else 16
//   CD-ROM 0x1F801800..0x1F80180F   6 per byte of width
//   memory control, serial port, interrupt registers, DMA, root counters,
//   GPU, MDEC                       1
//   anything else                   0
#include <cstdlib>

#include "bus/bus.h"
#include "bus/dma.h"
#include "core/bus_links.h"
#include "core/sched.h"
#include "psx_runtime.h"

namespace {
struct TimingState {
  int mmio_wait;   // -1 = environment not read yet
  int poll_proof;  // -1 = not read yet, else extra cycles per RAM load
};
TimingState g_timing = {-1, -1};

bool mmio_wait_enabled() {
  if (g_timing.mmio_wait < 0) {
    const char* v = std::getenv("PSX_MMIO_WAIT");
    g_timing.mmio_wait = (v && v[0] == '0') ? 0 : 1;
  }
  return g_timing.mmio_wait == 1;
}

int poll_proof() {
  if (g_timing.poll_proof < 0) {
    const char* v = std::getenv("PSX_POLL_PROOF");
    int n = (v && v[0]) ? std::atoi(v) : 0;
    g_timing.poll_proof = n > 0 ? n : 0;
  }
  return g_timing.poll_proof;
}

inline bool in(uint32_t a, uint32_t lo, uint32_t hi) { return a >= lo && a <= hi; }

uint32_t region_wait(uint32_t a, uint32_t w) {
  if (a < 0x800000u) return 3;
  if (a < 0x1F801000u || a > 0x1F802FFFu || !mmio_wait_enabled()) return 0;
  if (in(a, 0x1F801C00u, 0x1F801FFFu)) return w == 4 ? 36 : 16;
  if (in(a, 0x1F801800u, 0x1F80180Fu)) return 6 * w;
  if (in(a, 0x1F801000u, 0x1F801023u) || in(a, 0x1F801040u, 0x1F80105Fu) || in(a, 0x1F801070u, 0x1F801077u) ||
      in(a, 0x1F801080u, 0x1F80113Fu) || in(a, 0x1F801810u, 0x1F801817u) || in(a, 0x1F801820u, 0x1F801827u))
    return 1;
  return 0;
}

inline void charge(uint32_t n) {
  if (psx_cycle_scale != 0x10000u)
    psx_bus_add_cycles(n);
  else
    psx_bus_add_cycles_unscaled(n);
}

// The byte or word may be read straight from RAM: nothing observes the access.
inline bool direct_ram(uint32_t address, uint32_t w) {
  if (psx_dispatch_trace_state || psx_dispatch_replay_mode || datashard_recording || address >= 0xC0000000u ||
      psx_dma_source.depth > 0 || psx_bus_links.record_frame_read)
    return false;
  return (address & 0x1FFFFFFFu) + w - 1 <= 0x7FFFFFu;
}
}  // namespace

extern "C" {
int32_t psx_bus_load_delay_enabled(void) {
  if (psx_cpu_load_delay_switch < 0) {
    const char* v = std::getenv("PSX_LOAD_DELAY");
    psx_cpu_load_delay_switch = (v && v[0] == '0') ? 0 : 1;
    // The execution core times its RAM loads itself: it charges the poll
    // proof from here on.
    psx_cpu_poll_proof_cycles = poll_proof();
  }
  return psx_cpu_load_delay_switch;
}

void psx_bus_add_cycles(uint32_t n) {
  uint64_t c = static_cast<uint64_t>(n) * psx_cycle_scale + psx_cycle_scale_rem;
  psx_cycle_scale_rem = static_cast<uint16_t>(c & 0xFFFFu);
  uint32_t scaled = static_cast<uint32_t>(c >> 16);
  if (scaled) psx_sched_add_cycles(scaled);
}

void psx_bus_add_cycles_unscaled(uint32_t n) { psx_sched_add_cycles(n); }

void psx_bus_timing_forget_env(void) {
  g_timing = TimingState{-1, -1};
  psx_cpu_poll_proof_cycles = poll_proof();
}

void psx_bus_access_wait(PsxCpuContext* ctx, uint32_t phys, uint32_t w, uint32_t base, uint32_t rt) {
  ctx->load_overlap[ctx->overlap_index] = 0;
  ctx->overlap_index = 0;
  if (in(phys, 0x1F800000u, 0x1F8003FFu)) {
    ctx->pending_load_overlap = 0;
    ctx->pending_load_reg = static_cast<uint8_t>(rt);
    return;
  }
  const uint32_t b = region_wait(phys, w);
  ctx->pending_load_overlap = base + b;
  charge(base + b + (ctx->last_load_reg >= 32 ? 2u : 0u));
  ctx->pending_load_reg = static_cast<uint8_t>(rt);
  if (phys <= 0x7FFFFFu && !psx_dispatch_replay_mode) {
    int extra = poll_proof();
    if (extra > 0) charge(static_cast<uint32_t>(extra));
  }
}

void psx_bus_load_delay_step(PsxCpuContext* ctx, uint32_t address, uint32_t w, uint32_t rt, uint32_t mask) {
  if (!psx_bus_load_delay_enabled()) return;
  uint8_t& cur = ctx->load_overlap[ctx->overlap_index];
  if (cur)
    --cur;
  else
    charge(1);
  for (uint32_t m = mask & ~1u; m; m &= m - 1) ctx->load_overlap[__builtin_ctz(m)] = 0;
  uint32_t r = ctx->pending_load_reg;
  if (r == rt) r = 0;
  if (r > 32) r = 32;
  ctx->load_overlap[r] = static_cast<uint8_t>(ctx->pending_load_overlap);
  ctx->last_load_reg = static_cast<uint8_t>(r);
  ctx->overlap_index |= static_cast<uint8_t>(r & 31);
  ctx->pending_load_reg = 32;
  psx_bus_access_wait(ctx, address & 0x1FFFFFFFu, w, 2, rt);
}

uint32_t psx_bus_load32_timed(PsxCpuContext* ctx, uint32_t address, uint32_t rt, uint32_t mask) {
  psx_bus_load_delay_step(ctx, address, 4, rt, mask);
  return psx_bus_read32(address);
}

uint32_t psx_bus_load16_timed(PsxCpuContext* ctx, uint32_t address, uint32_t rt, uint32_t mask) {
  psx_bus_load_delay_step(ctx, address, 2, rt, mask);
  return psx_bus_read16(address);
}

uint32_t psx_bus_load8_timed(PsxCpuContext* ctx, uint32_t address, uint32_t rt, uint32_t mask) {
  psx_bus_load_delay_step(ctx, address, 1, rt, mask);
  if (direct_ram(address, 1)) return psx_ram_base[address & 0x1FFFFFFFu & psx_ram_mask];
  return psx_bus_read8(address);
}

void psx_bus_load_timing_only(PsxCpuContext* ctx, uint32_t address, uint32_t rt, uint32_t mask) {
  psx_bus_load_delay_step(ctx, address, 4, rt, mask);
}

uint32_t psx_bus_load32_waited(PsxCpuContext* ctx, uint32_t address) {
  if (psx_bus_load_delay_enabled()) psx_bus_access_wait(ctx, address & 0x1FFFFFFFu, 4, 1, 32);
  const uint32_t off = address & 0x1FFFFFFFu & psx_ram_mask;
  if (direct_ram(address, 4) && off <= psx_ram_mask - 3) {
    uint32_t v;
    __builtin_memcpy(&v, psx_ram_base + off, 4);
    return v;
  }
  return psx_bus_read32(address);
}
}  // extern "C"
