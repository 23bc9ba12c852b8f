// Services of other modules that the CD-ROM controller calls: the execution
// core (cycle counter, interrupt raise, scheduler slot and deadline, VBlank
// accumulator, current guest function), the interrupt registers and DMA
// channel 3 of the bus, the host frame counter, the SPU's CD-audio ring and
// the netplay session answers. The declarations come from the owners'
// headers where they exist; all are referenced weakly so that the disc and
// controller library links (and its tests run) without pulling in the whole
// console. A missing service behaves as absent: time stands at cycle 0, no
// interrupt is raised, no transfer runs, no ring, no session.
#pragma once
#include <cstdint>

#include "app/host_frame.h"
#include "bus/bus.h"
#include "bus/dma.h"
#include "core/irq.h"
#include "core/sched.h"
#include "diag/diag.h"
#include "psx_runtime.h"

#pragma weak psx_cycle_count
#pragma weak psx_sched_in_events
#pragma weak psx_current_func
#pragma weak psx_irq_raise
#pragma weak psx_irq_vblank_accum_get
#pragma weak psx_sched_register_device
#pragma weak psx_sched_update_deadline
#pragma weak psx_sched_synced_cycle
#pragma weak psx_sched_frozen
#pragma weak psx_irq_stat
#pragma weak psx_dma_cdrom_pending
#pragma weak host_frame_number

extern "C" {
// Empties the SPU's CD-audio ring.
void psx_spu_cd_ring_reset(void) __attribute__((weak));
// Appends n stereo frames (left in the low half) to that ring.
void psx_spu_cd_audio_push(const uint32_t* frames, int32_t n) __attribute__((weak));
// The sound diagnostics' event ring (kind 9: a silent run in XA audio).
void audio_event_push(int kind, uint32_t a, uint32_t b) __attribute__((weak));
// Save-state slots kept apart per disc of a multi-disc game (0 = single disc).
void savestate_set_disc_index(int index) __attribute__((weak));
int netplay_rb_trace_enabled(void) __attribute__((weak));
uint32_t netplay_sim_tick(void) __attribute__((weak));
int netplay_resimulating(void) __attribute__((weak));
}

namespace cdrom {
inline uint64_t nb_now() { return &psx_cycle_count ? psx_cycle_count : 0; }
inline void nb_irq_raise(int line, int detail) {
  if (psx_irq_raise) psx_irq_raise(line, detail);
}
inline uint32_t nb_vblank_accum() { return psx_irq_vblank_accum_get ? psx_irq_vblank_accum_get() : 0; }
inline uint32_t nb_current_func() { return &psx_current_func ? psx_current_func : 0; }
inline uint32_t nb_irq_stat() { return psx_irq_stat ? psx_irq_stat() : 0; }
inline void nb_sched_register(PsxSchedEventQuery query, PsxSchedAdvance advance) {
  if (psx_sched_register_device) psx_sched_register_device(PSX_SCHED_SLOT_CDROM, query, advance);
}
// After a register write: a nearer event than the scheduler's deadline may
// now exist. The bus synced the scheduler before the access.
inline void nb_sched_refresh_deadline() {
  if (!psx_sched_update_deadline || !psx_sched_synced_cycle || !psx_sched_frozen || !&psx_sched_in_events) return;
  if (!psx_sched_in_events && !psx_sched_frozen() && psx_sched_synced_cycle() == nb_now()) psx_sched_update_deadline();
}
inline bool nb_dma_pending() { return psx_dma_cdrom_pending && psx_dma_cdrom_pending(); }
inline void nb_cd_ring_reset() {
  if (psx_spu_cd_ring_reset) psx_spu_cd_ring_reset();
}
inline void nb_cd_audio_push(const uint32_t* frames, int32_t n) {
  if (psx_spu_cd_audio_push) psx_spu_cd_audio_push(frames, n);
}
inline void nb_audio_event(int kind, uint32_t a, uint32_t b) {
  if (audio_event_push) audio_event_push(kind, a, b);
}
inline void nb_savestate_disc_index(int index) {
  if (savestate_set_disc_index) savestate_set_disc_index(index);
}
inline bool nb_rb_trace() { return netplay_rb_trace_enabled && netplay_rb_trace_enabled() != 0; }
inline uint32_t nb_sim_tick() { return netplay_sim_tick ? netplay_sim_tick() : 0; }
inline int nb_resimulating() { return netplay_resimulating && netplay_resimulating() ? 1 : 0; }
inline uint32_t nb_frame() { return &host_frame_number ? static_cast<uint32_t>(host_frame_number) : 0; }
}  // namespace cdrom
