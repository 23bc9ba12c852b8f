// Mod hooks: the dispatch of the call-hook, game-filter, entry-hook and
// site-hook tables (ModRuntimeModule, mods/mod_runtime_state.h) that the
// execution core consults (its entry points are declared in
// mods/mod_runtime.h), and the mod
// interface with which feature code registers hooks, asks a hooked
// function to return, and reaches the widescreen and display services.
//
// Every table is sorted by the unsigned physical address and searched with
// a lower bound; rows with one address keep plan order, then registration
// order. Everything runs on the emulation thread.
#pragma once
#include <cstdint>

#include "mods/mod_registry.h"
#include "mods/mod_runtime.h"

namespace TarnwheelV4 {

struct ModActiveFeature;

// A feature whose hook broke the hook contract is switched off for the
// rest of the run: none of its hooks runs again.
bool mod_feature_disabled(const ModActiveFeature* feature);

// Test isolation: empties every table (the game filter's too), the
// disabled features, the cached filter switch and the hook context.
void mod_hooks_reset(void);

}  // namespace TarnwheelV4

extern "C" {
// Asks that the guest function whose call hook runs now return at once
// (ctx must be the hook's context); 1 when accepted.
int32_t mod_hook_request_return(PsxCpuContext* ctx);

// Registration under a feature's registration id (the mod registry's rules
// apply); 1 on success. Takes effect at the next activation.
int32_t mod_api_add_call_hook(const char* id, uint32_t address, TarnwheelV4::ModHookCallback hook);
int32_t mod_api_add_call_override(const char* id, uint32_t address, TarnwheelV4::ModHookOverride handler);
int32_t mod_api_add_entry_hook(const char* id, uint32_t address, TarnwheelV4::ModHookCallback callback);
int32_t mod_api_add_site_hook(const char* id, uint32_t address, uint32_t expected,
                              TarnwheelV4::ModHookCallback callback);

// The game filter's call table (rows without a feature, consulted in
// netplay or with PSX_GAME_FILTER_OFFLINE_PROBE=1); only ever added to.
int32_t mod_game_filter_add(uint32_t address, TarnwheelV4::ModHookCallback hook,
                            TarnwheelV4::ModHookOverride override);
int32_t mod_game_filter_add_hook(uint32_t address, TarnwheelV4::ModHookCallback hook);
int32_t mod_game_filter_add_override(uint32_t address, TarnwheelV4::ModHookOverride handler);

// Widescreen and display services (0 while the GPU is absent).
int32_t mod_api_ws_cull_margin(void);
int32_t mod_api_ws_nw_extra_width(void);
int32_t mod_api_ws_tag_packet_side(uint32_t packet_address, int32_t side);
int32_t mod_api_ws_tag_hud_packet(uint32_t packet_address, int32_t side);
void mod_api_ws_tag_flat_quad(uint32_t packet_address);
void mod_api_ws_tag_scaled_packet(uint32_t packet_address, float scale);
int32_t mod_api_ws_tag_packet_flag(uint32_t packet_address, int32_t flag);
void mod_api_ws_backdrop_unsquash(int32_t mode);
uint32_t mod_api_display_width(void);
uint32_t mod_api_display_height(void);
}
