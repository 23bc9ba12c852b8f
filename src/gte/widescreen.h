// Widescreen engine services the GTE calls. This build keeps the engine's
// mode, the mod runtime's vanilla-frame hook, the precise_nclip option and
// the debug margin override; the rest of the engine (gameplay gate, 3D/2D
// heuristic, computed cull margins) is not built yet and answers as with
// widescreen off.
#pragma once
#include <cstdint>

extern "C" {
typedef int (*WsVanillaHook)(void);

void ws_set_mode(int32_t num, int32_t den, uint32_t sprite_anchor_addr, int32_t hud_sprt_squash,
                 int32_t mode);
void ws_set_vanilla_hook(WsVanillaHook fn);
void ws_set_precise_nclip(int flag);
// v >= 0 forces the cull margin, -1 clears the override.
void ws_set_margin_override(int32_t v);
int32_t ws_cull_margin(void);
// 1 when this frame is drawn as the game drew it (no widening).
int ws_frame_is_vanilla(void);
int ws_precise_nclip_active(void);
void ws_count_gte_vertices(int n);
}
