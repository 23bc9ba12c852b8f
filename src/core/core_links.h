// The calls the execution core makes into the modules above it. The core is
// the lowest of the console's layers (core < bus < gte < gpu < cdrom < spu <
// state); where it must reach up (the interpreter's loads and stores, COP2,
// the widescreen and precise-vertex sites, VBlank's ties to the GPU, SPU and
// serial port, the save-state safe points) it calls through these slots.
// Each module fills its own group when it starts (psx_bus_attach_core from
// psx_mem_init and psx_bus_attach_context, psx_gte_init, psx_gpu_init,
// psx_cdrom_init, psx_spu_init, the save-state layer when it arms); until then
// a slot answers as the absent module would: reads of 0, stores dropped,
// nothing pending.
#pragma once
#include <cstdint>

#include "psx_runtime.h"

extern "C" {
// Nonzero while precise-vertex tracking is active (set by the GTE module):
// the interpreter calls gte.pgxp_after_instruction after each instruction
// that psx_pgxp_word_tracked accepts.
extern int32_t pgxp_active_flag;
// Nonzero while a widescreen site is listed (set by the GTE module with
// ws_interp_sites_changed): the general executor asks gte.sites at ALU,
// load, branch and halfword-store instructions, and the block builder sends
// the words gte.sites.at names to it. The generation moves on whenever a
// site table changes (decoded blocks are then dropped).
extern int32_t ws_interp_sites_installed;
extern uint32_t ws_interp_sites_generation;
}

// The words whose completion moves a value precise-vertex tracking follows:
// ALU words, MFHI/MFLO, MFC0, loads, MFC2 and CFC2 with a destination other
// than r0; MTHI, MTLO, the multiplies and divides, stores, MTC2, CTC2, LWC2
// and SWC2. Control transfers (their links included), GTE commands, words
// that only write r0 and the rest move none: the tracking hook leaves every
// record as it is after them, so the interpreter does not report them.
inline bool psx_pgxp_word_tracked(uint32_t w) {
  const uint32_t op = w >> 26, fn = w & 63, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31;
  switch (op) {
    case 0x00:
      if (fn == 0x11 || fn == 0x13 || (fn >= 0x18 && fn <= 0x1B)) return true;
      if ((fn <= 0x07 && fn != 0x01 && fn != 0x05) || fn == 0x10 || fn == 0x12 || (fn >= 0x20 && fn <= 0x2B))
        return rd != 0;
      return false;
    case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x0E: case 0x0F:
    case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25: case 0x26:
      return rt != 0;
    case 0x10:
      return rs == 0 && rt != 0;
    case 0x12:
      return rs == 0x04 || rs == 0x06 || ((rs == 0x00 || rs == 0x02) && rt != 0);
    case 0x28: case 0x29: case 0x2A: case 0x2B: case 0x2E: case 0x32: case 0x3A:
      return true;
    default:
      return false;
  }
}

struct PsxCoreBusLinks {
  uint32_t (*load8_timed)(PsxCpuContext* ctx, uint32_t addr, uint32_t rt, uint32_t mask);
  uint32_t (*load16_timed)(PsxCpuContext* ctx, uint32_t addr, uint32_t rt, uint32_t mask);
  uint32_t (*load32_timed)(PsxCpuContext* ctx, uint32_t addr, uint32_t rt, uint32_t mask);
  uint32_t (*load32_waited)(PsxCpuContext* ctx, uint32_t addr);
  void (*load_timing_only)(PsxCpuContext* ctx, uint32_t address, uint32_t rt, uint32_t mask);
  int32_t (*load_delay_enabled)(void);
  int (*store_plain)(uint32_t address, uint32_t value, int width);
  uint32_t (*read8)(uint32_t address);
  uint32_t (*read16)(uint32_t address);
  uint32_t (*read32)(uint32_t address);
  // The context's store handlers (the interpreter recognises them).
  void (*write8)(uint32_t address, uint32_t value);
  void (*write16)(uint32_t address, uint32_t value);
  void (*write32)(uint32_t address, uint32_t value);
  void (*host_write8)(uint32_t address, uint32_t value);
  void (*host_write16)(uint32_t address, uint32_t value);
  void (*host_write32)(uint32_t address, uint32_t value);
  void (*tty_putc)(int c);
  // Stores and I/O accesses so far (idle-loop detection).
  void (*counts)(uint64_t* stores, uint64_t* mmio_accesses);
  // Serial port: a memory-card transaction holds VBlank; its trace count.
  int (*sio_card_active)(void);
  uint64_t (*sio_trace_total)(void);
  // DMA transfers in progress (nesting depth).
  int32_t (*dma_depth)(void);
  // I/O reads a poll loop repeats (psx_mmio_reads_passed).
  int32_t (*io_reads_passed)(uint32_t address, uint32_t size, uint32_t n, uint64_t* until);
  // Plain stores made in a row by the caller itself (psx_bus_plain_stores_open):
  // nonzero when store_plain would carry out a RAM store at every offset
  // psx_plain_store_direct allows as a plain write, which stays so while
  // nothing but such stores happens; the caller makes them and reports
  // their count.
  int (*plain_stores_open)(void);
  void (*plain_stores_made)(uint32_t n);
  // The aligned word of an LWL or LWR at addr, timed as an access of the
  // bytes (1..4) it takes.
  uint32_t (*load32_partial_timed)(PsxCpuContext* ctx, uint32_t addr, uint32_t bytes, uint32_t rt, uint32_t mask);
  // The word at a mod-arena address (an instruction fetch there runs it):
  // 1 and *word inside an arena's used part, 0 anywhere else.
  int (*arena_word)(uint32_t address, uint32_t* word);
  // 1 when a CPU data access at address maps nothing (a bus error).
  int (*data_unmapped)(uint32_t address);
  // Bus cycles a store of width bytes to physical address phys outside RAM
  // and the scratchpad keeps the bus (psx_bus_store_cycles).
  uint32_t (*store_cycles)(uint32_t phys, uint32_t width);
};

// The interpreter's widescreen sites: the result of an ALU op or load at a
// site (true when a site decided *v), a conditional branch's final decision,
// an SH store's halfword; whether the word at pc may be a site at all.
struct PsxCoreSiteLinks {
  bool (*value)(PsxCpuContext* ctx, uint32_t pc, uint32_t word, uint32_t* v);
  bool (*taken)(PsxCpuContext* ctx, uint32_t pc, uint32_t word, bool taken);
  uint32_t (*halfword)(uint32_t pc, uint32_t v);
  bool (*at)(uint32_t pc);
};

struct PsxCoreGteLinks {
  uint32_t (*command)(PsxCpuContext* ctx, uint32_t command);
  uint32_t (*read_data)(PsxCpuContext* ctx, uint32_t n);
  void (*write_data)(PsxCpuContext* ctx, uint32_t n, uint32_t value);
  uint32_t (*read_control)(PsxCpuContext* ctx, uint32_t n);
  void (*write_control)(PsxCpuContext* ctx, uint32_t n, uint32_t value);
  // Precise-vertex tracking after each instruction psx_pgxp_word_tracked
  // accepts while pgxp_active_flag.
  void (*pgxp_after_instruction)(PsxCpuContext* ctx, uint32_t word, uint32_t rs_val, uint32_t rt_val);
  // Rounds of a loop passed in one step while tracking: loop_mark keeps the
  // register records as a loop's head sees them; loop_same says whether they
  // are as kept (the counters' records, bit r of `counters`, only in the
  // plain form of their values then and now); loop_passed gives the counters
  // the records their rounds would leave.
  void (*pgxp_loop_mark)(void);
  int (*pgxp_loop_same)(uint32_t counters, const uint32_t* then, const uint32_t* now);
  void (*pgxp_loop_passed)(uint32_t counters, const uint32_t* regs);
  PsxCoreSiteLinks sites;
  // Called at every guest function entry the dispatcher sees while set (the
  // widescreen engine's entry functions); null when none is listed.
  void (*function_entry)(PsxCpuContext* ctx, uint32_t pc);
};

struct PsxCoreDeviceLinks {
  void (*gpu_vblank)(void);
  void (*gpu_frame_callback_reset)(void);
  int32_t (*cdrom_apply_disc_speed)(void);
  uint32_t (*cdrom_cycles_to_next_event)(uint32_t irq_mask);
  int32_t (*cdrom_loading_active)(void);
  uint32_t (*spu_control)(void);
  // Runs the frame callback a VBlank deferred while a netplay session runs.
  void (*gpu_run_deferred_frame_callback)(void);
};

struct PsxCoreStateLinks {
  int32_t (*netplay_active)(void);
  int32_t (*rb_run_restart_pc)(PsxCpuContext* ctx, uint32_t* out_pc);
  int32_t (*rb_selfcheck_enabled)(void);
  void (*rb_selfcheck_safe_point)(PsxCpuContext* ctx, uint32_t resume_pc);
  void (*savestate_execute_pending)(PsxCpuContext* ctx, uint32_t resume_hint);
  void (*savestate_write_boot_state)(PsxCpuContext* ctx);
  // For the devices above the core (GTE, GPU, CD-ROM, SPU).
  int (*netplay_resimulating)(void);
  uint32_t (*netplay_sim_tick)(void);
  int (*netplay_rb_trace_enabled)(void);
  int (*rb_selfcheck_window_active)(void);
  void (*savestate_set_disc_index)(int index);
};

struct PsxCoreLinks {
  PsxCoreBusLinks bus;
  PsxCoreGteLinks gte;
  PsxCoreDeviceLinks dev;
  PsxCoreStateLinks state;
};

extern PsxCoreLinks psx_core_links;

// The disc index the CD-ROM controller last reported while the save-state
// layer was absent (-1 when none); the layer takes it over when it attaches.
int psx_core_links_unclaimed_disc_index(void);

// The stand-ins each group starts with (and returns to when its module
// detaches).
extern const PsxCoreBusLinks kPsxCoreBusAbsent;
extern const PsxCoreGteLinks kPsxCoreGteAbsent;
extern const PsxCoreDeviceLinks kPsxCoreDevicesAbsent;
extern const PsxCoreStateLinks kPsxCoreStateAbsent;
