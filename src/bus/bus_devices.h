// The devices above the bus that its I/O window and DMA channels reach: the
// GPU (ports, channel 2 and its display-list tracking), the CD-ROM controller
// (registers, channel 3) and the SPU (registers, channel 4). Each device fills
// its group when it starts (psx_gpu_init, psx_cdrom_init, psx_spu_init); until
// then its registers read 0, writes are dropped and its DMA moves nothing.
#pragma once
#include <cstdint>

#include "bus/dma.h"

struct PsxBusGpuLinks {
  void (*gp0_write)(uint32_t word);
  void (*gp1_write)(uint32_t word);
  uint32_t (*read_data)(void);
  uint32_t (*read_status)(void);
  void (*set_gp0_next_source_addr)(uint32_t address);
  void (*dma_list_check_packet)(uint32_t packet_addr, uint32_t word_count);
  void (*dma_list_invalidate)(uint32_t node_addr, uint32_t header);
  int32_t (*dma_list_prescan)(uint32_t head);
  void (*list_index_clear)(void);
  void (*list_index_reset)(void);
  void (*list_index_set)(int16_t value);
  void (*list_index_step)(uint32_t address, uint32_t word_count);
  // n == 0: whether GPUSTAT reads may be counted without being made (nothing
  // but their count changes), *until: the cycle before which they read alike
  // (psx_gpu_status_reads_passed); n > 0: n such reads happened.
  int32_t (*status_reads_passed)(uint32_t n, uint64_t* until);
  // Video clocks per dot of the display mode (10, 8, 7, 5 or 4): timer 0's
  // dot clock.
  uint32_t (*dot_clock_divider)(void);
  // The GPU stays busy (GPUSTAT bits 26 and 28 read 0) for cycles more.
  void (*busy_for)(uint32_t cycles);
};

struct PsxBusCdromLinks {
  uint32_t (*read_reg)(uint32_t address);
  void (*write_reg)(uint32_t address, uint32_t value);
  // The controller's sector source of channel 3.
  PsxDmaCdromSource dma_source;
  // n == 0: whether byte reads of the register at address may be counted
  // without being made (each would read and record alike); n > 0: n such
  // reads happened.
  int32_t (*reads_passed)(uint32_t address, uint32_t n);
};

struct PsxBusSpuLinks {
  uint32_t (*read_reg)(uint32_t address);
  void (*write_reg)(uint32_t address, uint32_t value);
  uint32_t (*dma_read)(void);
  uint32_t (*dma_write)(uint32_t word);
  void (*audio_event_push)(int kind, uint32_t a, uint32_t b);
  // Whether the mixer's catch-up at a register read can raise the SPU's
  // interrupt; while it cannot, a read touches nothing outside the SPU.
  int (*irq_armed)(void);
};

struct PsxBusDeviceLinks {
  PsxBusGpuLinks gpu;
  PsxBusCdromLinks cdrom;
  PsxBusSpuLinks spu;
};

extern PsxBusDeviceLinks psx_bus_devices;
