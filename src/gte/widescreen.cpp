#include "gte/widescreen.h"

namespace {
struct WsState {
    int32_t mode = 0;  // 0 off, 1 projection, 2 native-wide
    WsVanillaHook vanilla_hook = nullptr;
    uint64_t gte_vertices = 0;
    bool precise_nclip = false;
    int32_t margin_override = -1;
};
WsState g_ws;
}  // namespace

extern "C" {
void ws_set_mode(int32_t, int32_t, uint32_t, int32_t, int32_t mode) { g_ws.mode = mode; }
void ws_set_vanilla_hook(WsVanillaHook fn) { g_ws.vanilla_hook = fn; }

int ws_frame_is_vanilla(void) {
    // Mode 0 widens nothing, so it never reports a vanilla frame; a mod's
    // vanilla hook keeps the frame at 4:3.
    if (g_ws.mode == 0) return 0;
    if (g_ws.vanilla_hook && g_ws.vanilla_hook()) return 1;
    return 0;
}
void ws_set_precise_nclip(int flag) { g_ws.precise_nclip = flag != 0; }
void ws_set_margin_override(int32_t v) { g_ws.margin_override = v < 0 ? -1 : v; }
int32_t ws_cull_margin(void) { return g_ws.margin_override >= 0 ? g_ws.margin_override : 0; }
int ws_precise_nclip_active(void) { return g_ws.precise_nclip && ws_cull_margin() > 0; }
void ws_count_gte_vertices(int n) { g_ws.gte_vertices += (uint64_t)n; }
}
