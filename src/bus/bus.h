// Guest memory map: main RAM (2 or 8 MiB), the 1 KiB scratchpad, the 512 KiB
// BIOS image, the expansion region and the I/O window, with the six load and
// store handlers the CPU context carries, host-side accesses on the guest's
// behalf, and the interrupt-controller registers I_STAT and I_MASK.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/guest_memory.h"
#include "core/irq.h"

struct PsxCpuContext;

extern "C" {
// The six handlers installed in PsxCpuContext. 16- and 8-bit results are
// zero-extended; stores use the low 16 / 8 bits of the value.
uint32_t psx_bus_read32(uint32_t address);
void psx_bus_write32(uint32_t address, uint32_t value);
uint32_t psx_bus_read16(uint32_t address);
void psx_bus_write16(uint32_t address, uint32_t value);
uint32_t psx_bus_read8(uint32_t address);
void psx_bus_write8(uint32_t address, uint32_t value);

// Raw paths (no trace, capture or sandbox wrappers).
uint32_t psx_bus_read32_raw(uint32_t address);
uint32_t psx_bus_read16_raw(uint32_t address);
void psx_bus_write32_raw(uint32_t address, uint32_t value);
void psx_bus_write16_raw(uint32_t address, uint32_t value);
void psx_bus_write8_raw(uint32_t address, uint32_t value);
// A store made during a speculative run (render passes).
void psx_bus_write_sandboxed(uint32_t address, uint32_t value, int width);
// A CPU store to RAM or the scratchpad when nothing observes it beyond the
// code-page bookkeeping (no store hooks, trace, capture, sandbox, cache
// isolation, DMA or host context, guarded word): carried out, returning 1.
// Otherwise returns 0 with no effect and the caller takes psx_bus_write*.
// Never reads or moves the cycle counter. width is 1, 2 or 4.
int psx_bus_store_plain(uint32_t address, uint32_t value, int width);
// 1 when a CPU data load or store at address reaches nothing of the memory
// map, which the console answers with a bus error: past RAM's mirrors, the
// gaps around the scratchpad and the I/O ports, the scratchpad through
// KSEG1, an expansion region or the BIOS ROM past the size its memory-control
// Delay/Size word selects, and KSEG2 outside the cache control registers.
// The used part of a mod arena is mapped.
int psx_bus_data_unmapped(uint32_t address);
// Plain RAM stores a caller makes itself, many in a row: nonzero when
// psx_bus_store_plain would make each one at an offset
// psx_plain_store_direct allows as the plain buffer write (no observer,
// mode or word table asks for more), which holds while nothing but such
// stores happens. The caller then writes psx_ram_base and reports how many
// it made.
int psx_bus_plain_stores_open(void);
void psx_bus_plain_stores_made(uint32_t n);

// Stores the host makes on the guest's behalf: cache isolation is ignored.
void psx_bus_host_write32(uint32_t address, uint32_t value);
void psx_bus_host_write16(uint32_t address, uint32_t value);
void psx_bus_host_write8(uint32_t address, uint32_t value);
// n bytes from data, stored exactly as psx_bus_host_write8 would store them
// one after another; the pages of RAM that nothing watches take one copy.
void psx_bus_host_write_bytes(uint32_t address, const uint8_t* data, uint32_t n);

// Loads the BIOS image (exactly 512 KiB used; shorter or missing is fatal) and
// resets the memory map, the I/O registers and the code-page tracking.
// Hands the execution core the bus's loads, stores and counters
// (core/core_links.h); psx_mem_init and psx_bus_attach_context call it.
void psx_bus_attach_core(void);
void psx_mem_init(const char* bios_path);
int psx_mem_ram_is_8mb(void);
int psx_mem_set_ram_8mb(int flag);
void psx_mem_ram_8mb_reset(void);
void psx_mem_apply_ram_size(void);
uint32_t psx_mem_bios_wordsum(void);
uint32_t psx_mem_bios_crc32(void);

// Installs the six handlers in the context and registers its SR with the bus
// (start-up, once the context exists).
void psx_bus_attach_context(PsxCpuContext* ctx);
void psx_bus_set_sr_ptr(const uint32_t* sr);
uint32_t psx_bus_sr(void);

void psx_bus_tty_putc(int c);
size_t psx_bus_tty_dump(char* buffer, size_t capacity, uint64_t* out_count);

// Parts of the timed loads (their entry points for generated code are in
// psx_runtime.h): the load-delay step, the wait part, cycle charging through
// the guest cycle scale, and the timing of a load without the load.
void psx_bus_load_delay_step(PsxCpuContext* ctx, uint32_t address, uint32_t width, uint32_t rt, uint32_t mask);
void psx_bus_access_wait(PsxCpuContext* ctx, uint32_t phys, uint32_t width, uint32_t base, uint32_t rt);
void psx_bus_load_timing_only(PsxCpuContext* ctx, uint32_t address, uint32_t rt, uint32_t mask);
// The word at the aligned address of an LWL or LWR, timed as an access of the
// bytes (1..4) the instruction takes.
uint32_t psx_bus_load32_partial_timed(PsxCpuContext* ctx, uint32_t address, uint32_t bytes, uint32_t rt,
                                      uint32_t mask);
void psx_bus_add_cycles(uint32_t n);
void psx_bus_add_cycles_unscaled(uint32_t n);
// Bus cycles of a CPU access of width bytes to a device whose memory-control
// Delay/Size word is delay_size, with COM_DELAY com_delay (load_timing.cpp).
uint32_t psx_bus_device_access_cycles(uint32_t delay_size, uint32_t com_delay, uint32_t width);
// Forgets the cached PSX_MMIO_WAIT and PSX_POLL_PROOF switches so that the
// next timed load reads them again (a run reads them once; tests change them).
void psx_bus_timing_forget_env(void);
// Cycles every CPU load from RAM waits on top of its own timing while a DMA
// holds the bus without end (0: none); the DMA sets it.
void psx_bus_set_ram_contention(uint32_t cycles);

// MMIO dispatcher for 0x1F801000..0x1F803FFF.
uint32_t psx_mmio_read32(uint32_t address);
uint32_t psx_mmio_read16(uint32_t address);
uint32_t psx_mmio_read8(uint32_t address);
void psx_mmio_write32(uint32_t address, uint32_t value);
void psx_mmio_write16(uint32_t address, uint32_t value);
void psx_mmio_write8(uint32_t address, uint32_t value);
void psx_mmio_write(uint32_t address, uint32_t value, int width_bytes);
void psx_mmio_write_imask(uint32_t value, uint32_t lane_mask, int width_bits);
// I_MASK as the bus reads it: the 11 enable bits and, in bits 16..31, the
// upper half as last stored. A state load's restore puts both back (no
// change record, no Cause refresh).
uint32_t psx_mmio_imask_value(void);
void psx_mmio_imask_restore(uint32_t value);
// Reads a poll loop repeats with nothing between them that could change
// their value: a quiet register (memory control, JOY_STAT, RAM_SIZE, I_STAT,
// I_MASK, GPUSTAT, the CD-ROM status and interrupt flags) whose read has no effect but its counters, no speculation or
// render pass watching and the quiet path on. n == 0 asks whether a read of
// size bytes at address is such a read (1) or not (0); n > 0 counts n such
// reads as made. With until given, GPUSTAT reads while the drawing engine is
// busy are such reads too, up to the cycle *until (~0: no limit), before
// which they read alike.
int32_t psx_mmio_reads_passed(uint32_t address, uint32_t size, uint32_t n, uint64_t* until = nullptr);

}

// Counters and rings read by the debug server.
struct PsxBusCounters {
  uint64_t stores, kseg2_reads, kseg2_writes;
  uint64_t mmio_accesses, unmapped_reads, unmapped_writes, vblank_acks;
};
PsxBusCounters psx_bus_counters(void);
void psx_bus_set_mmio_access_count(uint64_t n);  // render passes restore it
void psx_bus_set_store_count(uint64_t n);        // render passes restore it
// Host stores in progress on the guest's behalf (they nest).
int32_t psx_bus_host_store_depth(void);
void psx_bus_set_host_store_depth(int32_t depth);
void psx_bus_count_unmapped_write(void);         // DMA registers it does not know

struct PsxImaskChange {
  uint32_t old_mask, new_mask, func, pc;
  uint8_t w, b7s, b7c, exc;
};
uint32_t psx_mmio_imask_sio_enable_count(void);
uint32_t psx_mmio_imask_sio_disable_count(void);
// The 4096-record ring (null before the first I_MASK write).
const PsxImaskChange* psx_mmio_imask_ring(uint32_t* out_head, uint32_t* out_total);

struct PsxWatchedWrite {
  uint64_t seq;
  uint32_t new_value, old_value, store_pc;
  int32_t dma_depth, dma_ch;
  uint32_t dma_madr, dma_bcr, frame;
};
// Ring of 32 stores to the watched kernel word; returns the next sequence.
uint64_t psx_bus_watched_ring(const PsxWatchedWrite** out_ring);
