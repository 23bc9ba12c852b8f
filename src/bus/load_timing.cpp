// Timed loads: the R3000 load delay (per-register overlap countdowns in the
// CPU context) plus the memory wait states of the region read, then the load.
//
// Wait states by physical region (chosen to match measured access costs;
// RAM 3, I/O 1, scratchpad free):
//   scratchpad                      none (no cycles charged at all)
//   cache control 0xFFFE0130        none for a byte, else 1 (charged alone)
//   RAM (< 0x800000)                3
//   expansion 1 0x1F000000.., expansion 3 0x1FA00000.., BIOS ROM
//   0x1FC00000..0x1FC7FFFF, SPU 0x1F801C00..0x1F801FFF, CD-ROM
//   0x1F801800..0x1F80180F, expansion 2 0x1F802000..0x1F802FFF
//                                   the bus time its memory-control
//                                   Delay/Size word and COM_DELAY give,
//                                   less the cycle the load takes anyway
//   memory control, serial port, interrupt registers, DMA, root counters,
//   GPU, MDEC                       1
//   anything else 0
//
// Bus time of a device access: the device's bus is 8 or 16 bits wide
// (Delay/Size bit 12), so a wider access takes several transactions. The
// first costs 1ST, each further one SEQ:
//   1ST = (COM2 if bit 10), plus 1 when that is below 6, then + read delay
//         (bits 4-7) + 2, at least MIN + 6 (MIN = COM3 if bit 11, else 0);
//   SEQ = (COM0 - 1 if bit 8) + (COM2 if bit 10) + read delay + 2, at
//         least MIN + 2.
// The recovery period (COM0) lies between the transactions of one access:
// the console's measured first transactions do not pay it.
//
// Every timed load outside the scratchpad and cache control first waits for
// the CPU's write queue to drain (psx_cpu_wq_*), a load of an on-die
// register only for the stores up to the last one outside RAM; the cycles
// it waits go into its bus set-up (psx_cpu_load_setup_left);
// psx_bus_store_cycles gives a store's bus time outside RAM.
#include <cstdlib>

#include "bus/bus.h"
#include "bus/bus_internal.h"
#include "bus/dma.h"
#include "core/bus_links.h"
#include "core/interp_blocks.h"
#include "core/sched.h"
#include "psx_runtime.h"

namespace {
struct TimingState {
  int mmio_wait;   // -1 = environment not read yet
  int poll_proof;  // -1 = not read yet, else extra cycles per RAM load
};
TimingState g_timing = {-1, -1};
// Cycles a RAM load waits for a DMA that keeps the bus (psx_bus_set_ram_contention);
// not an environment switch: forgetting those keeps it.
uint32_t g_ram_contention = 0;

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

// Memory-control word index of the device behind physical address a
// (2 expansion 1, 3 expansion 3, 4 BIOS ROM, 5 SPU, 6 CD-ROM, 7 expansion
// 2), or -1 for none.
// The BIOS ROM (index 4) takes its word for a program's loads. The boot
// ROM's own code runs from the ROM and reads its tables there, where a
// console's kernel and shell run from RAM with their data: loads by that
// code (the ROM, the kernel's low 64 KiB of RAM and the shell's 64 KiB at
// 0x30000, where the boot ROM runs its intro as a console's BIOS does) keep
// the ROM free of wait states.
inline bool boot_rom_code(uint32_t pc) {
  const uint32_t p = pc & 0x1FFFFFFFu;
  return p < 0x10000u || in(p, 0x30000u, 0x3FFFFu) || in(p, 0x1FC00000u, 0x1FC7FFFFu);
}

int device_slot(uint32_t a) {
  if (in(a, 0x1FC00000u, 0x1FC7FFFFu)) return boot_rom_code(psx_last_bus_load_pc) ? -1 : 4;
  if (in(a, 0x1F000000u, 0x1F7FFFFFu)) return 2;
  if (in(a, 0x1FA00000u, 0x1FBFFFFFu)) return 3;
  if (in(a, 0x1F801C00u, 0x1F801FFFu)) return 5;
  if (in(a, 0x1F801800u, 0x1F80180Fu)) return 6;
  if (in(a, 0x1F802000u, 0x1F802FFFu)) return 7;
  return -1;
}

}  // namespace

extern "C" uint32_t psx_bus_device_access_cycles(uint32_t delay_size, uint32_t com_delay, uint32_t width) {
  const uint32_t com0 = com_delay & 15u, com2 = (com_delay >> 8) & 15u, com3 = (com_delay >> 12) & 15u;
  const uint32_t access = (delay_size >> 4) & 15u;
  const uint32_t min = (delay_size & 0x800u) ? com3 : 0u;
  uint32_t first = (delay_size & 0x400u) ? com2 : 0u;
  uint32_t seq = first;
  if (delay_size & 0x100u) seq += com0 > 0 ? com0 - 1 : 0u;
  if (first < 6) ++first;
  first += access + 2;
  seq += access + 2;
  if (first < min + 6) first = min + 6;
  if (seq < min + 2) seq = min + 2;
  const uint32_t bus_bytes = (delay_size & 0x1000u) ? 2u : 1u;
  const uint32_t transactions = (width + bus_bytes - 1) / bus_bytes;
  return first + (transactions - 1) * seq;
}

namespace {
// Memory control, the serial ports, the interrupt registers, DMA and the
// root counters: inside the CPU, their loads pass the RAM stores queued.
inline bool on_die(uint32_t a) { return in(a, 0x1F801000u, 0x1F80113Fu); }

uint32_t region_wait(uint32_t a, uint32_t w) {
  if (a < 0x800000u) return 3;
  const int slot = device_slot(a);
  if (slot >= 0) {
    if (slot != 2 && slot != 3 && slot != 4 && !mmio_wait_enabled()) return 0;
    const uint32_t t = psx_bus_device_access_cycles(bus_detail::mmio_memctrl(static_cast<uint32_t>(slot)),
                                                    bus_detail::mmio_memctrl(8), w);
    return t > 1 ? t - 1 : 0;
  }
  if (a < 0x1F801000u || a > 0x1F802FFFu || !mmio_wait_enabled()) return 0;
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
    psx_cpu_poll_proof_cycles = poll_proof() + static_cast<int>(g_ram_contention);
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
  psx_cpu_poll_proof_cycles = poll_proof() + static_cast<int>(g_ram_contention);
}

// The execution core charges psx_cpu_poll_proof_cycles on each RAM load it
// times itself; its decoded blocks keep the wait they were run with, so they
// are dropped when it changes (rare: a list that never ends gives up, or is
// stopped). The bus path below adds the same.
void psx_bus_set_ram_contention(uint32_t cycles) {
  if (cycles > 255) cycles = 255;
  if (cycles == g_ram_contention) return;
  g_ram_contention = cycles;
  psx_cpu_poll_proof_cycles = poll_proof() + static_cast<int>(cycles);
  psx_interp_blocks_flush();
}

void psx_bus_access_wait(PsxCpuContext* ctx, uint32_t phys, uint32_t w, uint32_t base, uint32_t rt) {
  ctx->load_overlap[ctx->overlap_index] = 0;
  ctx->overlap_index = 0;
  if (in(phys, 0x1F800000u, 0x1F8003FFu)) {
    ctx->pending_load_overlap = 0;
    ctx->pending_load_reg = static_cast<uint8_t>(rt);
    return;
  }
  if (phys == 0x1FFE0130u) {  // cache control: inside the CPU, like the scratchpad
    ctx->pending_load_overlap = 0;
    ctx->pending_load_reg = static_cast<uint8_t>(rt);
    if (w > 1) charge(1);
    return;
  }
  const uint32_t waited = on_die(phys) ? psx_cpu_wq_dev_load_wait() : psx_cpu_wq_load_wait();
  const uint32_t b = region_wait(phys, w);
  ctx->pending_load_overlap = base + b;
  charge(base + b + psx_cpu_load_setup_left(ctx->last_load_reg, waited));
  ctx->pending_load_reg = static_cast<uint8_t>(rt);
  if (phys <= 0x7FFFFFu && !psx_dispatch_replay_mode) {
    const int extra = poll_proof() + static_cast<int>(g_ram_contention);
    if (extra > 0) charge(static_cast<uint32_t>(extra));
  }
}

// A store to a DMA controller register: the console writes MADR, BCR and
// CHCR of a channel in 18 cycles between two root counter reads, a cycle a
// store less than the other on-die registers take (whose 4 keep the root
// counters' measured intervals).
constexpr uint32_t kDmaStoreCycles = 3;

// The bus time of a store outside RAM and the scratchpad: a cycle more than
// a load of an I/O register takes (2 + its wait states). The devices behind
// the Delay/Size words (expansions, BIOS ROM, SPU, CD-ROM) are given an I/O
// register's time too, not their write delay: with that the SPU's register
// writes before a key-on would hold the CPU long enough for guest/sputest's
// key-on to find ENDX set again.
uint32_t psx_bus_store_cycles(uint32_t phys, uint32_t width) {
  if (device_slot(phys) >= 0) return 4u;
  if (in(phys, 0x1F801080u, 0x1F8010FFu)) return kDmaStoreCycles;
  return 3u + region_wait(phys, width);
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

uint32_t psx_bus_load32_partial_timed(PsxCpuContext* ctx, uint32_t address, uint32_t bytes, uint32_t rt,
                                      uint32_t mask) {
  psx_bus_load_delay_step(ctx, address, bytes < 1 ? 1u : bytes > 4 ? 4u : bytes, rt, mask);
  return psx_bus_read32(address);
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
