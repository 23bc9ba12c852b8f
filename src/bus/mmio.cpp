// I/O window 0x1F801000..0x1F803FFF: routes guest accesses to the device
// register functions and serves the memory-control words, RAM_SIZE and the
// interrupt controller (I_STAT, I_MASK) itself.
//
// Notes:
// - Every access first brings the devices up to the current cycle, or, for
//   the status reads and the CD-ROM index write that no device time moves,
//   commits the pending cycles and leaves the devices where they are while
//   no event can be due (psx_sched_sync_quiet). So do the SPU's register
//   reads while its interrupt cannot be raised (the SPU catches its mixer up
//   to the read itself), and the root counter reads, which take the counters
//   as the next event run will step them (psx_timer_read_ahead).
// - Byte and halfword accesses to word registers merge into the word here,
//   but for the CPU's own stores to the DMA registers: on-die, they latch
//   the whole word the CPU drives (cpu_driven).
// - Halfword and word reads of the CD-ROM take a byte per byte (repeated at
//   the same address, as its bus is set up); the SPU takes bytes at even
//   addresses as halfwords; GPUSTAT reads as halfwords too. The GPU's other
//   registers are not reachable by halfword accesses. Halfword and word
//   writes of the CD-ROM give a byte per byte the same way, low byte first.
// - 0x1F802000..0x1F802FFF (expansion 2) has nothing on it but the TTY's
//   serial channel at 0x1F802020..0x1F80202F (it reads 0: nothing received):
//   elsewhere its bus floats high, so every byte reads FFh. Word and byte
//   accesses are not counted.
// - I_MASK keeps 11 interrupt bits, but its upper half reads back the upper
//   half of the last word stored there (not kept in save states).
#include <cstdlib>

#include "bus/bus.h"
#include "bus/bus_devices.h"
#include "bus/bus_internal.h"
#include "core/bus_links.h"
#include "bus/dma.h"
#include "bus/mdec.h"
#include "bus/mod_arena.h"
#include "bus/sio.h"
#include "bus/timers.h"
#include "core/irq.h"
#include "core/sched.h"
#include "diag/diag.h"
#include "psx_runtime.h"

namespace {
constexpr uint32_t kImaskRing = 4096;
constexpr uint32_t kIrqBits = 0x7FFu;

// Memory control as every BIOS's reset code leaves it before anything else
// runs: the base addresses of expansions 1 and 2, the Delay/Size words of
// expansion 1, expansion 3, the BIOS ROM, the SPU, the CD-ROM and expansion 2,
// and COM_DELAY. The access times of those devices follow from them.
constexpr uint32_t kMemctrlBoot[16] = {0x1F000000u, 0x1F802000u, 0x0013243Fu, 0x00003022u, 0x0013243Fu,
                                       0x200931E1u, 0x00020843u, 0x00070777u, 0x00031125u};

struct MmioState {
  uint32_t memctrl[16];
  uint32_t ram_size_reg;
  uint64_t accesses, unmapped_reads, unmapped_writes, vblank_acks;
  PsxImaskChange* imask_ring;  // allocated on first use
  uint32_t imask_head, imask_total;
  uint32_t b7s_count, b7c_count;
  uint32_t imask_high;  // I_MASK bits 16-31 as last stored, read back only
};
// Memory control holds the boot values from the start too: the sizes of the
// regions it selects decide which accesses fault (psx_bus_data_unmapped).
MmioState g_io = {{kMemctrlBoot[0], kMemctrlBoot[1], kMemctrlBoot[2], kMemctrlBoot[3], kMemctrlBoot[4],
                   kMemctrlBoot[5], kMemctrlBoot[6], kMemctrlBoot[7], kMemctrlBoot[8]}};

inline bool in(uint32_t a, uint32_t lo, uint32_t hi) { return a >= lo && a <= hi; }

void update_cause() {
  if (psx_bus_links.irq_update_cause) psx_bus_links.irq_update_cause();
}

// Entry steps shared by every write: catch the devices up, count it. The
// CD-ROM index register moves nothing a device's time looks at.
inline void enter(uint32_t a) {
  if (a == 0x1F801800u)
    psx_sched_sync_quiet();
  else
    psx_sched_sync();
  ++g_io.accesses;
}

// Reads whose value no device's time moves, only events and register
// accesses: the memory-control words, the serial port, RAM_SIZE, I_STAT,
// I_MASK, GPUSTAT, the CD-ROM status byte and its interrupt flag / enable
// register. Polling them need not step the devices while no event can be
// due (psx_sched_sync_quiet).
inline bool quiet_read(uint32_t a) {
  return a <= 0x1F80107Fu ? (a < 0x1F801064u || a >= 0x1F801070u)
                          : (a == 0x1F801814u || a == 0x1F801800u || a == 0x1F801803u);
}
// The SPU's registers (SPUSTAT among them) too while its interrupt cannot
// be raised: a read catches the mixer up to the read's cycle itself, and
// nothing else it touches moves between events.
inline bool quiet_spu_read(uint32_t a) {
  return in(a, 0x1F801C00u, 0x1F801FFFu) && psx_bus_devices.spu.irq_armed && !psx_bus_devices.spu.irq_armed();
}
// Catches the devices up for a read of a and counts it; the device the
// read moves (moved_slot; none for a quiet read). A root counter read
// catches up in timer_read.
inline int enter_read(uint32_t a);

// The timed device whose next event an access to address a may move:
// serial port writes and the DMA and CD-ROM registers move their own device
// only; the interrupt controller and unknown addresses may move any (-1);
// memory control, the timers (they report their own writes), GPU, MDEC and
// SPU (their effects on the timed devices are reported where they happen)
// and reads of the serial port (its legacy interrupt count reports
// itself), I_STAT, I_MASK, GPUSTAT, the CD-ROM status byte and interrupt
// flag / enable register, and the CD-ROM index register move none
// (PSX_SCHED_SLOT_COUNT).
inline int moved_slot(uint32_t a, bool write) {
  if (in(a, 0x1F801040u, 0x1F80105Fu)) return write ? PSX_SCHED_SLOT_SIO : PSX_SCHED_SLOT_COUNT;
  if (in(a, 0x1F801080u, 0x1F8010FFu)) return PSX_SCHED_SLOT_DMA;
  if (in(a, 0x1F801800u, 0x1F801803u))
    return a == 0x1F801800u || (!write && a == 0x1F801803u) ? PSX_SCHED_SLOT_COUNT : PSX_SCHED_SLOT_CDROM;
  if (in(a, 0x1F801070u, 0x1F80107Fu)) return write ? -1 : PSX_SCHED_SLOT_COUNT;
  if (in(a, 0x1F801000u, 0x1F80106Fu) || in(a, 0x1F801100u, 0x1F80112Fu) || in(a, 0x1F801810u, 0x1F801827u) ||
      in(a, 0x1F801C00u, 0x1F801FFFu))
    return PSX_SCHED_SLOT_COUNT;
  return -1;
}
inline int enter_read(uint32_t a) {
  if (quiet_read(a)) {
    psx_sched_sync_quiet();
    ++g_io.accesses;
    return PSX_SCHED_SLOT_COUNT;
  }
  if (in(a, 0x1F801100u, 0x1F80112Fu)) {
    ++g_io.accesses;
    return PSX_SCHED_SLOT_COUNT;
  }
  if (quiet_spu_read(a)) {
    psx_sched_sync_quiet();
    ++g_io.accesses;
    return PSX_SCHED_SLOT_COUNT;
  }
  psx_sched_sync();
  ++g_io.accesses;
  return moved_slot(a, false);
}

// Marks the device(s) an access moved (slot from moved_slot). An access
// marks before and after itself: a device may ask for a deadline inside
// its own access, and its answer from there on is asked afresh.
inline void note_moved(int slot) {
  if (slot < 0)
    psx_sched_devices_changed();
  else if (slot < PSX_SCHED_SLOT_COUNT)
    psx_sched_device_changed(slot);
}

// The end of a write at a: what it moved is marked and the deadline worked
// out again, as the write may have brought a device's next event nearer (a
// timer's target, a DMA or CD-ROM command) than the deadline set before it.
// (The CD-ROM index register moves nothing: enter() left the devices where
// they were.)
inline void leave_write(uint32_t a, int slot) {
  note_moved(slot);
  if (a != 0x1F801800u) psx_sched_sync();
}

// Reads abort a render pass when it must not observe a device.
inline bool read_refused(bool speculating, uint32_t a, int w) {
  return speculating && psx_bus_links.render_pass_device_read && psx_bus_links.render_pass_device_read(a, w) == 0;
}

inline uint32_t read_istat(bool speculating) {
  if (!speculating) psx_sio_irq_tick(0);
  return psx_irq_regs.stat;
}

void istat_ack(uint32_t value, uint32_t m) {
  uint32_t old = psx_irq_regs.stat;
  psx_irq_regs.stat = old & (value | ~m | ~kIrqBits);
  if ((old & 1u) && !(psx_irq_regs.stat & 1u)) ++g_io.vblank_acks;
  update_cause();
}

inline uint32_t merge(uint32_t word, uint32_t v, uint32_t m) { return (word & ~m) | (v & m); }

// A byte or halfword store of v (its low bits) at a that the CPU made: the
// CPU drives its whole source register, shifted to the addressed lane, and
// an on-die register latches all of it (*word). Writes that are no CPU store
// (DMA, the host) merge their lane as before.
inline bool cpu_driven(uint32_t a, uint32_t v, uint32_t value_mask, uint32_t* word) {
  if (psx_last_store_addr != a || (psx_last_store_word & value_mask) != v) return false;
  *word = psx_last_store_word << ((a & 3u) * 8);
  return true;
}

// A halfword or word access of the CD-ROM's 8-bit bus: one byte access per
// byte, low byte first, at the same address unless its Delay/Size word
// (0x1F801018) has auto-increment (bit 13) set.
uint32_t cdrom_byte_address(uint32_t a, uint32_t i) {
  return (g_io.memctrl[6] & 0x2000u) != 0 ? 0x1F801800u | ((a + i) & 3u) : a;
}

uint32_t cdrom_wide_read(uint32_t a, uint32_t width) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < width; ++i) v |= (psx_bus_devices.cdrom.read_reg(cdrom_byte_address(a, i)) & 0xFFu) << (8 * i);
  return v;
}

void cdrom_wide_write(uint32_t a, uint32_t v, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i) psx_bus_devices.cdrom.write_reg(cdrom_byte_address(a, i), (v >> (8 * i)) & 0xFFu);
}

// A root counter register read. The counters' state is a function of time
// alone between events: the read takes them where the next event run would
// step them (the cycles the devices were left behind on) when no event can
// be due by now and the counters can be read ahead, or after a full sync.
uint32_t timer_read(uint32_t a) {
  uint32_t v;
  if (psx_timer_read_ahead(a, psx_sched_sync_quiet_lag(), &v)) return v;
  psx_sched_sync();
  return psx_timer_read_reg(a);
}

// A read of expansion 2 (see the notes at the top).
uint32_t exp2_read(uint32_t a, uint32_t all_ones) { return in(a, 0x1F802020u, 0x1F80202Fu) ? 0 : all_ones; }

void dma_reg_write(uint32_t a, uint32_t word, uint32_t m) { psx_dma_write_reg(a & 0x1F8010FCu, word, m); }
void imask_write16(uint32_t, uint32_t word, uint32_t m) { psx_mmio_write_imask(word, m, 16); }
void imask_write8(uint32_t, uint32_t word, uint32_t m) { psx_mmio_write_imask(word, m, 8); }

// A byte or halfword write of v to an on-die word register: the CPU's word
// whole, anything else merged into its lane (m).
inline void narrow_write(uint32_t a, uint32_t v, uint32_t value_mask, uint32_t m,
                         void (*write)(uint32_t a, uint32_t word, uint32_t m)) {
  uint32_t word;
  if (cpu_driven(a, v, value_mask, &word))
    write(a, word, 0xFFFFFFFFu);
  else
    write(a, v << ((a & 3u) * 8), m);
}

// A GP0 word's source: the register, except for the one BIOS shell routine
// that copies display-list words from a RAM table at a0 - 4 (SCPH-1001's
// shell at 0x80050B1C), whose packet address the GPU's tagging needs.
uint32_t gp0_source() {
  PsxCpuContext* ctx = psx_bus_links.diag_context;
  if (ctx && psx_last_store_pc == 0x80050B1Cu && bus_detail::bios_match() && bus_detail::ram_pristine(0x50B1Cu))
    return psx_mem_word_addr(ctx->gpr[4] - 4);
  return 0x1F801810u;
}
}  // namespace

namespace bus_detail {

void mmio_reset_registers() {
  for (uint32_t i = 0; i < 16; ++i) g_io.memctrl[i] = kMemctrlBoot[i];
  g_io.ram_size_reg = 0;
  g_io.imask_high = 0;
  psx_irq_regs.stat = 0;
  psx_irq_regs.mask = 0;
}
uint32_t mmio_memctrl(uint32_t i) { return g_io.memctrl[i & 15u]; }
}  // namespace bus_detail

extern "C" {
uint32_t psx_mmio_read32(uint32_t a) {
  const bool speculating = psx_sched_speculating() != 0;
  if (read_refused(speculating, a, 4)) return 0;
  const int moved = enter_read(a);
  note_moved(moved);
  uint32_t v;
  if (a == 0x1F801070u)
    v = read_istat(speculating);
  else if (a == 0x1F801814u)
    v = psx_bus_devices.gpu.read_status();
  else if (in(a, 0x1F801000u, 0x1F80103Fu))
    v = g_io.memctrl[(a - 0x1F801000u) >> 2];
  else if (in(a, 0x1F801040u, 0x1F80105Fu))
    v = psx_sio_read_reg(a);
  else if (a == 0x1F801074u)
    v = psx_mmio_imask_value();
  else if (a == 0x1F801060u)
    v = g_io.ram_size_reg;
  else if (in(a, 0x1F801080u, 0x1F8010FFu))
    v = psx_dma_read_reg(a);
  else if (in(a, 0x1F801100u, 0x1F80112Fu))
    v = timer_read(a);
  else if (in(a, 0x1F801800u, 0x1F801803u))
    v = cdrom_wide_read(a, 4);
  else if (a == 0x1F801810u)
    v = psx_bus_devices.gpu.read_data();
  else if (a == 0x1F801820u || a == 0x1F801824u)
    v = psx_mdec_read_reg(a);
  else if (in(a, 0x1F801C00u, 0x1F801FFFu))
    // The SPU's bus is 16 bits wide: a word is two halfword accesses.
    v = (psx_bus_devices.spu.read_reg(a) & 0xFFFFu) | (psx_bus_devices.spu.read_reg(a + 2) & 0xFFFFu) << 16;
  else if (in(a, 0x1F802000u, 0x1F802FFFu))
    v = exp2_read(a, 0xFFFFFFFFu);
  else {
    v = 0;
    ++g_io.unmapped_reads;
  }
  note_moved(moved);
  trace_guest_read(a, v, 4);
  return v;
}

uint32_t psx_mmio_read16(uint32_t a) {
  const bool speculating = psx_sched_speculating() != 0;
  if (read_refused(speculating, a, 2)) return 0;
  const int moved = enter_read(a);
  note_moved(moved);
  const uint32_t lane = (a & 2u) * 8;
  uint32_t v;
  if (in(a, 0x1F801000u, 0x1F80103Fu))
    v = g_io.memctrl[(a - 0x1F801000u) >> 2] >> lane;
  else if (in(a, 0x1F801060u, 0x1F801063u))
    v = g_io.ram_size_reg >> lane;
  else if (in(a, 0x1F801040u, 0x1F80105Fu))
    v = psx_sio_read_reg(a);
  else if (in(a, 0x1F801070u, 0x1F801072u))
    v = read_istat(speculating) >> lane;
  else if (in(a, 0x1F801074u, 0x1F801076u))
    v = psx_mmio_imask_value() >> lane;
  else if (in(a, 0x1F801100u, 0x1F80112Fu))
    v = timer_read(a);
  else if (in(a, 0x1F801080u, 0x1F8010FFu))
    v = psx_dma_read_reg(a & 0x1F8010FCu) >> lane;
  else if (in(a, 0x1F801820u, 0x1F801827u))
    v = psx_mdec_read_reg(a & 0x1F801824u) >> lane;
  else if (in(a, 0x1F801C00u, 0x1F801FFFu))
    v = psx_bus_devices.spu.read_reg(a);
  else if (in(a, 0x1F801800u, 0x1F801803u))
    v = cdrom_wide_read(a, 2);
  else if (in(a, 0x1F801814u, 0x1F801817u))
    v = psx_bus_devices.gpu.read_status() >> lane;
  else {
    v = in(a, 0x1F802000u, 0x1F802FFFu) ? exp2_read(a, 0xFFFFu) : 0;  // counted all the same
    ++g_io.unmapped_reads;
  }
  v &= 0xFFFFu;
  note_moved(moved);
  trace_guest_read(a, v, 2);
  return v;
}

uint32_t psx_mmio_read8(uint32_t a) {
  const bool speculating = psx_sched_speculating() != 0;
  if (read_refused(speculating, a, 1)) return 0;
  const int moved = enter_read(a);
  note_moved(moved);
  const uint32_t lane = (a & 3u) * 8;
  uint32_t v;
  if (in(a, 0x1F801800u, 0x1F801803u))
    v = psx_bus_devices.cdrom.read_reg(a);
  else if (in(a, 0x1F801000u, 0x1F80103Fu))
    v = g_io.memctrl[(a - 0x1F801000u) >> 2] >> lane;
  else if (in(a, 0x1F801060u, 0x1F801063u))
    v = g_io.ram_size_reg >> lane;
  else if (in(a, 0x1F801070u, 0x1F801073u))
    v = read_istat(speculating) >> lane;
  else if (in(a, 0x1F801074u, 0x1F801077u))
    v = psx_mmio_imask_value() >> lane;
  else if (in(a, 0x1F801040u, 0x1F801047u))
    v = psx_sio_read_reg(a & ~3u);
  else if (in(a, 0x1F801048u, 0x1F80104Fu) || in(a, 0x1F801058u, 0x1F801059u))  // halfword registers
    v = psx_sio_read_reg(a & ~1u) >> ((a & 1u) * 8);
  else if (in(a, 0x1F801100u, 0x1F80112Fu))
    v = timer_read(a & ~3u) >> lane;
  else if (in(a, 0x1F801080u, 0x1F8010FFu))
    v = psx_dma_read_reg(a & 0x1F8010FCu) >> lane;
  else if (in(a, 0x1F801820u, 0x1F801827u))
    v = psx_mdec_read_reg(a & 0x1F801824u) >> lane;
  else if (in(a, 0x1F801C00u, 0x1F801FFFu))
    v = psx_bus_devices.spu.read_reg(a & ~1u) >> ((a & 1u) * 8);
  else if (in(a, 0x1F802000u, 0x1F802FFFu))
    v = exp2_read(a, 0xFFu);
  else {
    v = 0;
    ++g_io.unmapped_reads;
  }
  v &= 0xFFu;
  note_moved(moved);
  trace_guest_read(a, v, 1);
  return v;
}

void psx_mmio_write32(uint32_t a, uint32_t v) {
  enter(a);
  const int moved = moved_slot(a, true);
  note_moved(moved);
  trace_guest_write(a, v, 4);
  if (in(a, 0x1F801000u, 0x1F80103Fu))
    g_io.memctrl[(a - 0x1F801000u) >> 2] = v;
  else if (in(a, 0x1F801040u, 0x1F80105Fu))
    psx_sio_write_reg(a, v);
  else if (a == 0x1F801074u)
    psx_mmio_write_imask(v, 0xFFFFFFFFu, 32);
  else if (a == 0x1F801070u)
    istat_ack(v, 0xFFFFFFFFu);
  else if (a == 0x1F801060u)
    g_io.ram_size_reg = v;
  else if (in(a, 0x1F801080u, 0x1F8010FFu))
    psx_dma_write_reg32(a, v);
  else if (in(a, 0x1F801100u, 0x1F80112Fu))
    psx_timer_write_reg(a, v);
  else if (in(a, 0x1F801800u, 0x1F801803u))
    cdrom_wide_write(a, v, 4);
  else if (a == 0x1F801814u)
    psx_bus_devices.gpu.gp1_write(v);
  else if (a == 0x1F801810u) {
    psx_bus_devices.gpu.set_gp0_next_source_addr(gp0_source());
    psx_bus_devices.gpu.gp0_write(v);
  } else if (a == 0x1F801820u || a == 0x1F801824u)
    psx_mdec_write_reg(a, v);
  else if (in(a, 0x1F801C00u, 0x1F801FFFu)) {
    // Two halfword writes, low half first (the SPU's bus is 16 bits wide).
    psx_bus_devices.spu.write_reg(a, v & 0xFFFFu);
    psx_bus_devices.spu.write_reg(a + 2, v >> 16);
  } else if (!in(a, 0x1F802000u, 0x1F802FFFu))
    ++g_io.unmapped_writes;
  leave_write(a, moved);
}

void psx_mmio_write16(uint32_t a, uint32_t value) {
  enter(a);
  const int moved = moved_slot(a, true);
  note_moved(moved);
  const uint32_t v = value & 0xFFFFu;
  const uint32_t lane = (a & 2u) * 8;
  const uint32_t m = 0xFFFFu << lane;
  trace_guest_write(a, v, 2);
  if (in(a, 0x1F801000u, 0x1F80103Fu)) {
    uint32_t& w = g_io.memctrl[(a - 0x1F801000u) >> 2];
    w = merge(w, v << lane, m);
  } else if (in(a, 0x1F801060u, 0x1F801063u))
    g_io.ram_size_reg = merge(g_io.ram_size_reg, v << lane, m);
  else if (in(a, 0x1F801040u, 0x1F80105Fu))
    psx_sio_write_reg(a, v);
  else if (in(a, 0x1F801070u, 0x1F801072u))
    istat_ack(v << lane, m);
  else if (in(a, 0x1F801074u, 0x1F801076u))
    narrow_write(a, v, 0xFFFFu, m, imask_write16);
  else if (in(a, 0x1F801100u, 0x1F80112Fu))
    psx_timer_write_reg(a, v);
  else if (in(a, 0x1F801080u, 0x1F8010FFu))
    narrow_write(a, v, 0xFFFFu, m, dma_reg_write);
  else if (in(a, 0x1F801820u, 0x1F801827u)) {
    const uint32_t ra = a & 0x1F801824u;
    uint32_t r = psx_mdec_read_reg(ra);
    psx_mdec_write_reg(ra, lane ? (r & 0xFFFFu) | (v << 16) : (r & 0xFFFF0000u) | v);
  } else if (in(a, 0x1F801C00u, 0x1F801FFFu))
    psx_bus_devices.spu.write_reg(a, v);
  else if (in(a, 0x1F801800u, 0x1F801803u))
    cdrom_wide_write(a, v, 2);
  else
    ++g_io.unmapped_writes;
  leave_write(a, moved);
}

void psx_mmio_write8(uint32_t a, uint32_t value) {
  enter(a);
  const int moved = moved_slot(a, true);
  note_moved(moved);
  const uint32_t v = value & 0xFFu;
  const uint32_t lane = (a & 3u) * 8;
  const uint32_t m = 0xFFu << lane;
  trace_guest_write(a, v, 1);
  if (in(a, 0x1F801000u, 0x1F80103Fu)) {
    uint32_t& w = g_io.memctrl[(a - 0x1F801000u) >> 2];
    w = merge(w, v << lane, m);
  } else if (in(a, 0x1F801074u, 0x1F801077u))
    narrow_write(a, v, 0xFFu, m, imask_write8);
  else if (in(a, 0x1F801070u, 0x1F801073u))
    istat_ack(v << lane, m);
  else if (in(a, 0x1F801060u, 0x1F801063u))
    g_io.ram_size_reg = merge(g_io.ram_size_reg, v << lane, m);
  else if (in(a, 0x1F801050u, 0x1F80105Fu)) {
    // The serial port's halfword registers: a CPU byte store reaches the
    // halfword of its lane with the halfword the CPU drives there.
    uint32_t word;
    const uint32_t half = cpu_driven(a, v, 0xFFu, &word) ? (word >> ((a & 2u) * 8)) & 0xFFFFu : v << ((a & 1u) * 8);
    psx_sio_write_reg(a & ~1u, half);
  } else if (in(a, 0x1F801040u, 0x1F80104Fu))
    psx_sio_write_reg(a & ~3u, v);
  else if (in(a, 0x1F801080u, 0x1F8010FFu))
    narrow_write(a, v, 0xFFu, m, dma_reg_write);
  else if (in(a, 0x1F801100u, 0x1F80112Fu)) {
    const uint32_t ra = a & ~3u;
    uint32_t word;
    if (cpu_driven(a, v, 0xFFu, &word))
      psx_timer_write_reg(ra, word);
    else
      psx_timer_write_reg(ra, (v << lane) | (psx_timer_read_reg(ra) & ~m));
  } else if (in(a, 0x1F801820u, 0x1F801827u)) {
    const uint32_t ra = a & 0x1F801824u;
    psx_mdec_write_reg(ra, (v << lane) | (psx_mdec_read_reg(ra) & ~m));
  } else if (in(a, 0x1F801800u, 0x1F801803u))
    psx_bus_devices.cdrom.write_reg(a, v);
  else if (in(a, 0x1F801C00u, 0x1F801FFFu)) {
    // The SPU takes the 16 bits of its bus when the low byte's strobe comes:
    // a byte at an even address writes the halfword the CPU drives, one at
    // an odd address (the high byte's strobe alone) nothing.
    uint32_t word;
    if (!(a & 1u)) psx_bus_devices.spu.write_reg(a, cpu_driven(a, v, 0xFFu, &word) ? (word >> lane) & 0xFFFFu : v);
  } else if (!in(a, 0x1F802000u, 0x1F802FFFu))
    ++g_io.unmapped_writes;
  leave_write(a, moved);
}

void psx_mmio_write(uint32_t a, uint32_t value, int width_bytes) {
  if (width_bytes == 2)
    psx_mmio_write16(a, value);
  else if (width_bytes == 4)
    psx_mmio_write32(a, value);
  else
    psx_mmio_write8(a, value);
}

int32_t psx_mmio_reads_passed(uint32_t address, uint32_t size, uint32_t n, uint64_t* until) {
  if (until) *until = ~0ull;
  if (address >= 0xC0000000u || (size != 1 && size != 2 && size != 4) || (address & (size - 1))) return 0;
  const uint32_t a = address & 0x1FFFFFFFu;
  uint32_t unused;
  if (!psx_sched_lazy_sync_enabled || psx_sched_speculating() || bus_detail::arena_read(a, static_cast<int>(size), &unused))
    return 0;
  const bool gpustat = a == 0x1F801814u && size == 4;
  const bool istat = in(a, 0x1F801070u, 0x1F801073u);
  if (a == 0x1F801044u || ((a == 0x1F801800u || a == 0x1F801803u) && size == 1)) {  // JOY_STAT, CD-ROM
    if (a == 0x1F801044u ? !psx_sio_reads_passed(a, n)
                         : !psx_bus_devices.cdrom.reads_passed || !psx_bus_devices.cdrom.reads_passed(a, n))
      return 0;
    g_io.accesses += n;
    return 1;
  }
  if (!(in(a, 0x1F801000u, 0x1F80103Fu) || in(a, 0x1F801060u, 0x1F801063u) || in(a, 0x1F801074u, 0x1F801077u) ||
        istat || gpustat))
    return 0;
  // I_STAT reads count down a pending legacy serial interrupt; GPUSTAT reads
  // may raise the VBlank poll hack's interrupt.
  if (istat && psx_sio_irq_reads_left() != 0) return 0;
  if (gpustat && (!psx_bus_devices.gpu.status_reads_passed || !psx_bus_devices.gpu.status_reads_passed(0, until)))
    return 0;
  if (n != 0) {
    g_io.accesses += n;
    if (gpustat) psx_bus_devices.gpu.status_reads_passed(n, nullptr);
  }
  return 1;
}

void psx_mmio_write_imask(uint32_t value, uint32_t m, int width_bits) {
  const uint32_t old = psx_irq_regs.mask;
  const uint32_t next = old ^ (m & (value ^ old));
  psx_irq_regs.mask = next & kIrqBits;
  g_io.imask_high = (g_io.imask_high & ~(m >> 16)) | ((value & m) >> 16);
  if (!g_io.imask_ring) g_io.imask_ring = static_cast<PsxImaskChange*>(std::calloc(kImaskRing, sizeof(PsxImaskChange)));
  const uint8_t b7s = ((m & 0x80u) && (value & 0x80u) && !(old & 0x80u)) ? 1 : 0;
  const uint8_t b7c = ((old & 0x80u) && !(next & 0x80u)) ? 1 : 0;
  if (g_io.imask_ring) {
    PsxImaskChange& r = g_io.imask_ring[g_io.imask_head];
    r.old_mask = old;
    r.new_mask = psx_irq_regs.mask;
    r.func = psx_current_func;
    r.pc = psx_last_store_pc;
    r.w = static_cast<uint8_t>(width_bits);
    r.b7s = b7s;
    r.b7c = b7c;
    r.exc = psx_exc_in_handler() ? 1 : 0;
  }
  g_io.b7s_count += b7s;
  g_io.b7c_count += b7c;
  g_io.imask_head = (g_io.imask_head + 1) % kImaskRing;
  ++g_io.imask_total;
  psx_sio_card_note_imask(old, psx_irq_regs.mask);
  update_cause();
}

uint32_t psx_mmio_imask_value(void) { return psx_irq_regs.mask | g_io.imask_high << 16; }
void psx_mmio_imask_restore(uint32_t value) {
  psx_irq_regs.mask = value & kIrqBits;
  g_io.imask_high = value >> 16;
}

}  // extern "C"

PsxBusCounters psx_bus_counters(void) {
  PsxBusCounters c = bus_detail::memory_counters();
  c.mmio_accesses = g_io.accesses;
  c.unmapped_reads = g_io.unmapped_reads;
  c.unmapped_writes = g_io.unmapped_writes;
  c.vblank_acks = g_io.vblank_acks;
  return c;
}
void psx_bus_set_mmio_access_count(uint64_t n) { g_io.accesses = n; }
void psx_bus_count_unmapped_write(void) { ++g_io.unmapped_writes; }
uint32_t psx_mmio_imask_sio_enable_count(void) { return g_io.b7s_count; }
uint32_t psx_mmio_imask_sio_disable_count(void) { return g_io.b7c_count; }
const PsxImaskChange* psx_mmio_imask_ring(uint32_t* out_head, uint32_t* out_total) {
  if (out_head) *out_head = g_io.imask_head;
  if (out_total) *out_total = g_io.imask_total;
  return g_io.imask_ring;
}
