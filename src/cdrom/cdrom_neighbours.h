// Services of other modules that the CD-ROM controller calls. The execution
// core (interrupt raise, scheduler, VBlank accumulator) and the interrupt
// registers are linked directly. The DMA channel-3 query, the SPU's CD-audio
// ring and the netplay session answers are referenced weakly: a build
// without them behaves as "no transfer running", "no ring" and "no session".
#pragma once
#include <cstdint>

#include "app/host_frame.h"
#include "bus/bus.h"
#include "bus/dma.h"
#include "core/irq.h"
#include "core/sched.h"
#include "diag/diag.h"

#pragma weak psx_dma_cdrom_pending

extern "C" {
// Empties the SPU's CD-audio ring.
void psx_spu_cd_ring_reset(void) __attribute__((weak));
int netplay_rb_trace_enabled(void) __attribute__((weak));
uint32_t netplay_sim_tick(void) __attribute__((weak));
int netplay_resimulating(void) __attribute__((weak));
}

namespace cdrom {
inline bool nb_dma_pending() { return psx_dma_cdrom_pending && psx_dma_cdrom_pending(); }
inline void nb_cd_ring_reset() {
  if (psx_spu_cd_ring_reset) psx_spu_cd_ring_reset();
}
inline bool nb_rb_trace() { return netplay_rb_trace_enabled && netplay_rb_trace_enabled() != 0; }
inline uint32_t nb_sim_tick() { return netplay_sim_tick ? netplay_sim_tick() : 0; }
inline int nb_resimulating() { return netplay_resimulating && netplay_resimulating() ? 1 : 0; }
inline uint32_t nb_frame() { return static_cast<uint32_t>(host_frame_number); }
}  // namespace cdrom
