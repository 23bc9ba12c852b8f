// VSync-query accelerator: a native stand-in for a game's routine that reads
// the VBlank counter (called with -1 in a0), reproducing its effect and its
// exact cycle cost, and, while the CD-ROM loads, an event-horizon skip that
// moves guest time to the next interrupt event so the guest's wait loop ends
// sooner. Statistics and switches for the debug server.
#pragma once
#include <cstddef>
#include <cstdint>

#include "psx_runtime.h"

extern "C" {
#define PSX_VSYNC_MAX_HORIZON_SITES 48

// Power-on state: nothing configured, switches on (horizon-any off), no
// sites, statistics 0.
void psx_hle_vsync_reset(void);
void psx_hle_vsync_configure(uint32_t func, uint32_t counter_addr, uint32_t gpustat_ptr_addr,
                             uint32_t timer1_ptr_addr, uint32_t timer1_cache_addr);
// 0 unless pc is the configured routine; 1 when the call was handled
// natively (ctx->pc = the return address).
int32_t psx_hle_vsync_query(PsxCpuContext* ctx, uint32_t pc);
int32_t psx_hle_vsync_set_enabled(int32_t flag);
int32_t psx_hle_vsync_set_horizon(int32_t flag);
int32_t psx_hle_vsync_set_extra_horizon(int32_t flag);
int32_t psx_hle_vsync_set_horizon_any(int32_t flag);
void psx_hle_vsync_add_horizon_site(uint32_t return_address);
void psx_hle_vsync_add_extra_horizon_site(uint32_t return_address);
int32_t psx_hle_vsync_stats_json(char* buffer, size_t size);
void psx_hle_vsync_horizon_stats(uint64_t* hits_out, uint64_t* cycles_out);

// The game's [load_accel.vsync_query] table as start-up hands it over.
struct PsxVsyncQueryConfig {
  uint32_t func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, timer1_cache_addr;  // all or none
  const uint32_t* horizon_sites;
  uint32_t horizon_site_count;
  const uint32_t* extra_horizon_sites;
  uint32_t extra_horizon_site_count;
  int32_t horizon_any;
};
void psx_hle_vsync_apply_config(const PsxVsyncQueryConfig* config);

// The CD-ROM queries the horizon uses (null = the controller's own); for
// front ends without a drive and for tests.
void psx_hle_vsync_set_cdrom_probe(int32_t (*loading_active)(void), uint32_t (*next_event)(uint32_t irq_mask));
}
