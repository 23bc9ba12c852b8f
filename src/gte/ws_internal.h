// State of the widescreen engine shared by its source files.
#pragma once
#include <cstdint>

#include "core/host_frame.h"
#include "gte/widescreen.h"

struct WsState {
    int32_t mode = 0;  // 0 off, 1 projection, 2 native-wide
    int32_t num = 4, den = 3;
    int32_t W = 1, B = 1;  // projection squash: guest X scaled by B/W
    int32_t margin_override = -1;
    int32_t guard_pixels = 0, activation_guard_pixels = 0;
    bool suppressed = false, capture_pass = false;
    bool full_2d = false, gte_game_mode = false, precise_nclip = false;
    bool auto_ui_squash = false, auto_ui_anchor = false, auto_ui_size = false, clear_reveal = false;
    uint32_t gameplay_addr = 0;
    uint32_t gameplay_values[16] = {};
    int32_t gameplay_count = 0;
    WsVanillaHook vanilla_hook = nullptr;
    WsForceWideHook force_wide_hook = nullptr;
    WsFrameLatchHook latch_hook = nullptr;
    uint32_t sprite_anchor_addr = 0;
    int32_t hud_sprt_squash = 0;
    // Netplay vertical split.
    bool lv_on = false, lv_native = false, lv_right = false;
    uint32_t lv_width_sites[16] = {};
    int32_t lv_width_site_count = 0;
    uint32_t lv_state_addr = 0;
    uint32_t lv_state_values[16] = {};
    int32_t lv_state_count = 0;
    bool left_seen = false, right_seen = false;
    uint8_t frames_since_left = 255, frames_since_right = 255;
    int16_t half_w = 0, half_h = 0;
    bool half_size_changed = false;
    // GTE activity and the frame trackers (zero until the GPU reset places
    // them long before the current frame).
    uint32_t vertex_count = 0, prev_vertex_count = 0;
    int32_t count_frame = -1;
    uint32_t last_gte_frame = 0, last_3d_frame = 0, last_consecutive_3d_frame = 0;
    uint32_t last_overflow_frame = 0, last_sprite_tag_frame = 0, last_shaded_frame = 0;
    int32_t hold_armed = 0, hold_active = 0, hold_frame = 0, hold_eval_frame = 0;
    uint32_t fmv = 0;
    int32_t fmv_frame = -1;
    int32_t latch_valid = 0, latch_value = 1, latch_keyed = 0, latch_key = 0;
    // Backdrop and auto screen-X switches (site tables).
    bool auto_screen_x = false, auto_backdrop = false;
    int32_t backdrop_mode = 0;
};

extern WsState g_ws;

inline uint32_t ws_now() { return static_cast<uint32_t>(host_frame_number); }
inline bool ws_wider_than_43() { return 3LL * g_ws.num > 4LL * g_ws.den; }
// Signed division rounded half away from zero (divisor > 0).
inline int64_t ws_div_round(int64_t n, int64_t d) {
    return n >= 0 ? (n + d / 2) / d : (n - d / 2) / d;
}
