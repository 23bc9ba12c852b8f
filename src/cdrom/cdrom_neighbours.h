// Services of other modules that the CD-ROM controller calls: the execution
// core (cycle counter, interrupt raise, scheduler slot and deadline, VBlank
// accumulator, current guest function), the interrupt registers and DMA
// channel 3 of the bus, the host frame counter, the SPU's CD-audio ring and
// sound event ring (links the SPU fills), and the save-state and netplay
// session services (through the core's links).
#pragma once
#include <cstdint>

#include "core/host_frame.h"
#include "bus/bus.h"
#include "bus/dma.h"
#include "core/irq.h"
#include "core/sched.h"
#include "diag/diag.h"
#include "psx_runtime.h"
#include "cdrom/cdrom.h"
#include "core/core_links.h"

namespace cdrom {
inline uint64_t nb_now() { return psx_cycle_count; }
inline void nb_irq_raise(int line, int detail) { psx_irq_raise(line, detail); }
inline uint32_t nb_vblank_accum() { return psx_irq_vblank_accum_get(); }
inline uint32_t nb_current_func() { return psx_current_func; }
inline uint32_t nb_irq_stat() { return psx_irq_stat(); }
inline void nb_sched_register(PsxSchedEventQuery query, PsxSchedAdvance advance) {
  psx_sched_register_device(PSX_SCHED_SLOT_CDROM, query, advance);
  // Its answers stand until a register write, a disc change, a load, a
  // speed setting or DMA channel 3 (all reported) moves them; the query
  // itself refuses to have the ones kept that a step could move.
  psx_sched_set_device_cache(PSX_SCHED_SLOT_CDROM, PSX_SCHED_CACHE_ALL);
}
// Cycles since the controller was last stepped (a quiet sync leaves it
// behind the counter).
inline uint64_t nb_unstepped() { return psx_cycle_count - psx_sched_device_cycle(); }
// The controller's next event may have moved outside a register write (a
// disc change, a load), or the answer being given is not to be kept.
inline void nb_sched_changed() { psx_sched_device_changed(PSX_SCHED_SLOT_CDROM); }
// After a register write: a nearer event than the scheduler's deadline may
// now exist. The bus synced the scheduler before the access.
inline void nb_sched_refresh_deadline() {
  if (!psx_sched_in_events && !psx_sched_frozen() && psx_sched_synced_cycle() == nb_now()) psx_sched_update_deadline();
}
inline bool nb_dma_pending() { return psx_dma_cdrom_pending(); }
inline void nb_cd_ring_reset() { psx_cdrom_spu_links.cd_ring_reset(); }
inline void nb_cd_audio_push(const uint32_t* frames, int32_t n) { psx_cdrom_spu_links.cd_audio_push(frames, n); }
inline void nb_audio_event(int kind, uint32_t a, uint32_t b) { psx_cdrom_spu_links.audio_event_push(kind, a, b); }
inline void nb_savestate_disc_index(int index) { psx_core_links.state.savestate_set_disc_index(index); }
inline bool nb_rb_trace() { return psx_core_links.state.netplay_rb_trace_enabled() != 0; }
inline uint32_t nb_sim_tick() { return psx_core_links.state.netplay_sim_tick(); }
inline int nb_resimulating() { return psx_core_links.state.netplay_resimulating() ? 1 : 0; }
inline uint32_t nb_frame() { return static_cast<uint32_t>(host_frame_number); }
}  // namespace cdrom
