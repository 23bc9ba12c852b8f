// Widescreen engine services the GTE calls. This build keeps the engine's
// mode and the mod runtime's vanilla-frame hook; everything else of the
// engine (gameplay gate, 3D/2D heuristic, cull margins) is not built yet and
// answers as with widescreen off.
#pragma once
#include <cstdint>

extern "C" {
typedef int (*WsVanillaHook)(void);

void ws_set_mode(int32_t num, int32_t den, uint32_t sprite_anchor_addr, int32_t hud_sprt_squash,
                 int32_t mode);
void ws_set_vanilla_hook(WsVanillaHook fn);
// 1 when this frame is drawn as the game drew it (no widening).
int ws_frame_is_vanilla(void);
int ws_precise_nclip_active(void);
void ws_count_gte_vertices(int n);
}
