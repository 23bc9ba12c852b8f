// What the mod hooks and host services use of the modules above them. The
// mod system lies below the execution core, the bus and the devices, so
// each of those fills its own group when it attaches (the bus with its core
// links, the GPU and the SPU with theirs, the render passes when they
// start). Until a group is filled its services refuse: reads give 0, calls
// and uploads return 0, the guest is never touched.
#pragma once
#include <cstdint>

#include "psx_runtime.h"

namespace TarnwheelV4 {

// The RAM size, host DMA, guest calls and guest time (filled by the bus,
// which sits on the execution core). Guest loads, stores and the mod arenas
// come through the runtime's ModGuestLinks (mods/mod_runtime_state.h).
struct ModBusLinks {
  uint32_t (*ram_size)(void);
  bool (*dma_host_block_write)(uint32_t address, const void* data, uint32_t length, int32_t source);
  // Runs the active BIOS backend from pc until it returns to stop_pc.
  void (*run_until)(PsxCpuContext* ctx, uint32_t pc, uint32_t stop_pc);
  void (*host_call_enter)(void);
  int32_t (*host_call_leave)(void);
  // A cycle budget for one host-called guest function: begin is 0 when one
  // is armed already; end is 1 when the budget held (time given back).
  int32_t (*budget_begin)(uint64_t limit);
  uint64_t (*budget_used)(void);
  int32_t (*budget_end)(void);
  int32_t (*netplay_active)(void);
};

// The GPU ports and the widescreen and display services (filled by the
// GPU, which sits on the GTE).
struct ModVideoLinks {
  void (*gp0_write)(uint32_t word);
  void (*gp1_write)(uint32_t word);
  void (*set_gp0_source)(uint32_t address);
  int32_t (*ws_cull_margin)(void);
  int32_t (*ws_nw_extra_width)(void);
  int32_t (*ws_tag_packet_side)(uint32_t address, int32_t side);
  int32_t (*ws_tag_hud_packet)(uint32_t address, int32_t side);
  int32_t (*ws_tag_flat_quad)(uint32_t address);
  int32_t (*ws_tag_scaled_packet)(uint32_t address, float scale);
  int32_t (*ws_tag_packet_flag)(uint32_t address, int32_t flag);
  void (*ws_backdrop_unsquash)(int32_t mode);
  void (*display_size)(uint32_t* width, uint32_t* height);
};

// SPU RAM transfers and the host sample voices (filled by the SPU).
struct ModSpuLinks {
  void (*write_reg)(uint32_t address, uint32_t value);
  uint32_t (*control)(void);
  uint32_t (*dma_write)(uint32_t word);
  int (*bank_register)(uint32_t bank, const void* data, uint32_t length);
  int (*voice_bind_bank)(uint32_t voice, uint32_t bank);
  int (*voice_start)(uint32_t voice, uint32_t bank, const uint16_t* regs, uint32_t mode);
  uint32_t (*voice_key_off)(uint32_t mask);
  int (*voice_set_volume)(uint32_t voice, uint16_t left, uint16_t right);
  uint32_t (*voice_activity)(void);
};

// Render passes: nonzero while a local-view pass runs (hooks then run as in
// normal mode, also in own-view mode).
struct ModViewLinks {
  int32_t (*local_view_active)(void);
};

// Null detaches a group.
void mod_host_attach_bus(const ModBusLinks* links);
void mod_host_attach_video(const ModVideoLinks* links);
void mod_host_attach_spu(const ModSpuLinks* links);
void mod_host_attach_view(const ModViewLinks* links);
// The attached groups (null while absent).
const ModBusLinks* mod_host_bus(void);
const ModVideoLinks* mod_host_video(void);
const ModSpuLinks* mod_host_spu(void);
const ModViewLinks* mod_host_view(void);

}  // namespace TarnwheelV4
