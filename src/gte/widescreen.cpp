/*
 * Decides for each frame whether the picture may be widened, and by how much. Setters store the
 * configuration in g_ws, and the GPU and GTE side stamps frame numbers there for vertices,
 * overflows and sprite tags. ws_gameplay_allows_wide reads those stamps as a gate,
 * ws_frame_is_vanilla adds the 3D/2D hold, video detection and an optional latch, and the margin,
 * width and X mapping functions build on the answer. Mode 1 works through the reduced ratio W/B,
 * while mode 2 adds columns on both sides. Split screen depends on the half-screen counters, which
 * ws_half_area_vblank must advance once a frame.
 */
#include "gte/widescreen.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "bus/bus.h"
#include "bus/mdec.h"
#include "gpu/gpu_internal.h"
#include "gte/gte_gpu_links.h"
#include "gte/pgxp.h"
#include "gte/ws_internal.h"

WsState g_ws;

namespace {
// PSX_WS_FORCE_2D: read once; "1..." treats every frame as gameplay.
bool force_2d_env() {
    static const int v = [] {
        const char* e = std::getenv("PSX_WS_FORCE_2D");
        return (e && e[0] == '1') ? 1 : 0;
    }();
    return v != 0;
}

// Negative counts become 0 and longer lists are cut to their first 16 entries, which bounds the
// copy loops of the setters.
int32_t clamp_count(int32_t n) { return std::clamp(n, 0, 16); }

// The guest word is read once and compared with each value. An empty list gives false, so callers
// that treat "no list" as "no condition" must test the count first.
bool word_matches(uint32_t addr, const uint32_t* values, int32_t n) {
    const uint32_t w = psx_bus_read32_raw(addr);
    for (int32_t i = 0; i < n; ++i)
        if (values[i] == w) return true;
    return false;
}

// True only while the display is on and not in 24-bit depth; the split-screen geometry and the
// half-screen tracking both refuse to work otherwise.
bool display_15bit_enabled() { return !psx_gte_gpu().s.display_depth && !psx_gte_gpu().s.display_disabled; }

int32_t display_width() {
    PsxDisplayInfo d;
    ws_get_display_info(&d);
    return d.width;
}

// Margin rule without the suppression test's side effects.
int32_t margin_rule() {
    // Suppression beats even a forced margin, except during a capture pass, which sees the margin
    // as if nothing were suppressed.
    if (g_ws.suppressed && !g_ws.capture_pass) return 0;
    // A forced margin is returned as it stands: no guard pixels are added, and the vanilla
    // decision is not asked.
    if (g_ws.margin_override >= 0) return g_ws.margin_override;
    // Native-wide takes its margin from the extra width alone, without asking whether the frame is
    // vanilla.
    if (g_ws.mode == 2 && ws_wider_than_43()) {
        // A configured scroll window doubles the extra; none is configured in
        // this build.
        return ws_nw_extra_width() + g_ws.guard_pixels;
    }
    if (g_ws.W == g_ws.B || ws_frame_is_vanilla()) return 0;
    // Half of a 320-pixel screen is 160, so this is the extra half-width in guest pixels, rounded
    // to nearest. At 16:9, W/B is 4/3 and the result is (160 + 1) / 3 = 53, plus the guard.
    return ((g_ws.W - g_ws.B) * 160 + g_ws.B / 2) / g_ws.B + g_ws.guard_pixels;
}

// Accepts split screen as wide content without the 3D test. Both halves must have been drawn
// within the last 8 frames, and the guest state word must match if one is configured.
bool lv_rule_accepts() {
    if (!g_ws.lv_on || !g_ws.lv_native) return false;
    if (g_ws.frames_since_left > 8 || g_ws.frames_since_right > 8) return false;
    if (!g_ws.lv_state_addr || g_ws.lv_state_count == 0) return true;
    return word_matches(g_ws.lv_state_addr, g_ws.lv_state_values, g_ws.lv_state_count);
}

// The gate plus the 3D/2D heuristic (step 2 of the vanilla decision).
bool heuristic_vanilla() {
    const uint32_t now = ws_now();
    if (!ws_gameplay_allows_wide()) {
        // A closed gate also ends the hold, so when the gate opens again a new overflow frame is
        // needed before this heuristic widens.
        g_ws.hold_armed = g_ws.hold_active = 0;
        return true;
    }
    if (g_ws.mode == 2 && g_ws.force_wide_hook && g_ws.force_wide_hook(1, 1)) return false;
    if (lv_rule_accepts()) return false;
    // With one of these options set, the gate passed above is the whole decision and the overflow
    // hold below is skipped.
    if (force_2d_env() || g_ws.full_2d || g_ws.gte_game_mode) return false;
    // The GPU's margin coverage grid reports no repeated detection here.
    if (g_ws.hold_armed && static_cast<int32_t>(now - static_cast<uint32_t>(g_ws.hold_eval_frame)) < 0)
        g_ws.hold_armed = g_ws.hold_active = 0;
    // The evaluation frame is remembered so that the test above can drop a hold left over from a
    // later frame number, as happens when the counter moves backwards.
    g_ws.hold_armed = 1;
    g_ws.hold_eval_frame = static_cast<int32_t>(now);
    // An overflow within the last 6 frames starts or renews the hold. With an overflow at frame
    // 100 and no 3D afterwards, hold_frame follows now up to 106, frames 107 to 112 stay wide on
    // the 7-frame grace below, and 113 is vanilla.
    if (now - g_ws.last_overflow_frame <= 6) {
        g_ws.hold_active = 1;
        g_ws.hold_frame = static_cast<int32_t>(now);
    } else if (now - g_ws.last_3d_frame < 3 && g_ws.hold_active) {
        // Recent 3D frames can only prolong a hold that an overflow has started; they never start
        // one themselves.
        g_ws.hold_frame = static_cast<int32_t>(now);
    } else if (!g_ws.hold_active) {
        return true;
    }
    if (now - static_cast<uint32_t>(g_ws.hold_frame) < 7) return false;
    g_ws.hold_armed = g_ws.hold_active = 0;
    return true;
}

// The answer is worked out once per frame number and cached, so all callers within a frame agree.
// 24-bit display depth counts as video at once; otherwise recent MDEC activity decides.
bool fmv_now() {
    const int32_t now = static_cast<int32_t>(ws_now());
    if (g_ws.fmv_frame != now) {
        g_ws.fmv_frame = now;
        g_ws.fmv = psx_gte_gpu().s.display_depth ? 1 : (psx_mdec_active_within(30) ? 1 : 0);
    }
    return g_ws.fmv != 0;
}
}  // namespace

extern "C" {

// ---- Setters --------------------------------------------------------------------

void ws_init(void) {
    g_ws = WsState{};
    ws_tags_init();
    ws_interp_sites_changed();  // the viewport width sites and automatic detection are cleared
}

void ws_set_mode(int32_t num, int32_t den, uint32_t sprite_anchor_addr, int32_t hud_sprt_squash,
                 int32_t mode) {
    g_ws.num = num <= 0 ? 4 : num;
    g_ws.den = den <= 0 ? 3 : den;
    g_ws.mode = mode;
    // W/B is the target aspect divided by 4:3, in lowest terms: 16:9 gives 48/36, stored as 4 and
    // 3. Other modes store 1/1, so each "W != B" test reads as no squash; mode 2 works from num
    // and den directly.
    if (mode == 1) {
        const int64_t a = 3LL * g_ws.num, b = 4LL * g_ws.den;
        const int64_t g = std::gcd(a, b);
        g_ws.W = static_cast<int32_t>(a / g);
        g_ws.B = static_cast<int32_t>(b / g);
    } else {
        g_ws.W = g_ws.B = 1;
    }
    g_ws.sprite_anchor_addr = sprite_anchor_addr;
    g_ws.hud_sprt_squash = hud_sprt_squash;
    // Must come last, because the renderer window is computed from the mode and aspect stored
    // above.
    ws_update_renderer_window();
}
void ws_set_full_2d(int flag) { g_ws.full_2d = flag != 0; }
void ws_set_gte_game_mode(int flag) { g_ws.gte_game_mode = flag != 0; }
void ws_set_precise_nclip(int flag) {
    g_ws.precise_nclip = flag != 0;
    ws_update_memory_tracking();
}
void ws_set_auto_ui_squash(int flag) { g_ws.auto_ui_squash = flag != 0; }
void ws_set_auto_ui_anchor(int flag) { g_ws.auto_ui_anchor = flag != 0; }
void ws_set_auto_ui_size(int flag) { g_ws.auto_ui_size = flag != 0; }
void ws_set_clear_reveal(int flag) { g_ws.clear_reveal = flag != 0; }
// Copies the values, so the caller's array need not outlive the call. A null array or a count of 0
// leaves the list empty, and the gate then ignores the address.
void ws_set_gameplay_state(uint32_t addr, const uint32_t* values, int32_t count) {
    g_ws.gameplay_addr = addr;
    g_ws.gameplay_count = values ? clamp_count(count) : 0;
    for (int32_t i = 0; i < g_ws.gameplay_count; ++i) g_ws.gameplay_values[i] = values[i];
}
void ws_set_vanilla_hook(WsVanillaHook fn) { g_ws.vanilla_hook = fn; }
void ws_set_force_wide_hook(WsForceWideHook fn) { g_ws.force_wide_hook = fn; }
// Installing a hook also forgets the held decision and its display key, so a value latched under
// the previous hook can't leak into the new one. latch_value is not read until latch_valid is set.
void ws_set_frame_latch_hook(WsFrameLatchHook fn) {
    g_ws.latch_hook = fn;
    g_ws.latch_valid = 0;
    g_ws.latch_value = 1;
    g_ws.latch_keyed = 0;
    g_ws.latch_key = 0;
}
// Every negative value is stored as -1, meaning no override; 0 is a real override that forces an
// empty margin.
void ws_set_margin_override(int32_t v) { g_ws.margin_override = v < 0 ? -1 : v; }
void ws_set_guard_pixels(int32_t v) { g_ws.guard_pixels = std::clamp(v, 0, 256); }
void ws_set_activation_guard_pixels(int32_t v) {
    g_ws.activation_guard_pixels = std::clamp(v, 0, 256);
}
void ws_set_wide_suppressed(int flag) { g_ws.suppressed = flag != 0; }
int ws_wide_suppressed(void) { return g_ws.suppressed ? 1 : 0; }
void ws_set_capture_pass(int flag) { g_ws.capture_pass = flag != 0; }
// Seat 1 selects the right half and any other seat the left. The renderer window depends on both
// settings, so it is refreshed here.
void ws_set_local_viewport(int on, int seat) {
    g_ws.lv_on = on != 0;
    g_ws.lv_right = seat == 1;
    ws_update_renderer_window();
}
void ws_set_local_viewport_native(int flag) { g_ws.lv_native = flag != 0; }
// Addresses are stored with the segment bits masked off, and the lookup masks pc the same way, so
// a site matches through any mirror of its address. The return value tells the caller how many
// sites were kept after the cut to 16.
int32_t ws_set_local_viewport_width_sites(const uint32_t* addrs, int32_t count) {
    g_ws.lv_width_site_count = addrs ? clamp_count(count) : 0;
    for (int32_t i = 0; i < g_ws.lv_width_site_count; ++i)
        g_ws.lv_width_sites[i] = addrs[i] & 0x1FFFFFFF;
    ws_interp_sites_changed();
    return g_ws.lv_width_site_count;
}
void psx_gpu_set_local_viewport_state(uint32_t addr, const uint32_t* values, int32_t count) {
    const int32_t n = values ? clamp_count(count) : 0;
    // An empty list also clears the address, so the state test treats it as no condition and the
    // read-back reports 0.
    g_ws.lv_state_addr = n > 0 ? addr : 0;
    g_ws.lv_state_count = n;
    for (int32_t i = 0; i < n; ++i) g_ws.lv_state_values[i] = values[i];
}

// Sets the split-screen state word only; the list that ws_set_gameplay_state gives to the gate is
// separate and stays as it was.
void psx_gpu_set_gameplay_state(uint32_t addr, const uint32_t* values, int32_t count) {
    psx_gpu_set_local_viewport_state(addr, values, count);
}

int32_t psx_gpu_gameplay_state_word(uint32_t* addr) {
    if (addr) *addr = g_ws.lv_state_addr;
    return g_ws.lv_state_count;
}

int32_t ws_mode(void) { return g_ws.mode; }
int ws_auto_ui_squash(void) { return g_ws.auto_ui_squash; }
int ws_auto_ui_anchor(void) { return g_ws.auto_ui_anchor; }
int ws_auto_ui_size(void) { return g_ws.auto_ui_size; }
int ws_clear_reveal(void) { return g_ws.clear_reveal; }
uint32_t ws_sprite_anchor_addr(void) { return g_ws.sprite_anchor_addr; }
int32_t ws_hud_sprt_squash(void) { return g_ws.hud_sprt_squash; }

// ---- Display geometry -----------------------------------------------------------

// The frame of the video output: horizontally the 2560 video clocks (the
// mode's nominal width; 2576 at 368 pixels) from the first visible clock on
// a normal TV set, 0x260 (where well-centred programs of either standard
// put X1), the display area placed in it by GP1(06h) and clipped to it; a
// range wider than that (programs for wide TV sets use 704 pixels in the
// 640 mode) makes the frame as wide as the range, all of it shown.
// Vertically the display area's own lines (GP1(07h)).
void ws_get_display_info(PsxDisplayInfo* out) {
    if (!out) return;
    const PsxGpuState& s = psx_gte_gpu().s;
    PsxDisplayInfo d{};
    d.x = static_cast<int32_t>(s.display_area_x);
    d.y = static_cast<int32_t>(s.display_area_y);
    d.depth24 = s.display_depth ? 1 : 0;
    d.disabled = s.display_disabled ? 1 : 0;
    const bool pal = s.video_mode != 0;

    // Video clocks per pixel for each horizontal mode. Divider times nominal width is 2560 in all
    // four, and 7 * 368 gives the 2576 of the extra mode.
    static const int32_t kDivider[4] = {10, 8, 5, 4};
    static const int32_t kNominal[4] = {256, 320, 512, 640};
    const int32_t divider = s.hres2 ? 7 : kDivider[s.hres1 & 3];
    const int32_t frame_w = s.hres2 ? 368 : kNominal[s.hres1 & 3];
    const int32_t first_clock = 0x260;
    int32_t w = frame_w, col = 0;
    // An empty or reversed range keeps the nominal width at column 0, which also avoids a negative
    // span.
    if (s.h_display_x2 > s.h_display_x1) {
        // Rounds the pixel count to a multiple of 4: 2544 clocks at divider 8 are 318 pixels, and
        // (318 + 2) & ~3 is 320. Fewer than 2 pixels would give 0, hence the minimum of 4 below.
        w = (static_cast<int32_t>((s.h_display_x2 - s.h_display_x1) / divider) + 2) & ~3;
        if (w == 0) w = 4;
        // Nearest whole pixel, rounding halves up (floor of a shifted quotient).
        const int32_t num = 2 * (static_cast<int32_t>(s.h_display_x1) - first_clock) + divider;
        // Integer division truncates towards zero, so negative values need their own floor. At
        // divider 8, a start 12 clocks late gives 32 / 16 = 2, and one 12 clocks early gives -(31
        // / 16) = -1.
        col = num >= 0 ? num / (2 * divider) : -((-num + 2 * divider - 1) / (2 * divider));
    }
    if (w > frame_w) {
        // At most the VRAM's width: (4095 - 0) / 4 clocks + 2, rounded down
        // to 4, is 1024 pixels.
        d.width = std::min(w, kPsxDisplayMaxWidth);
        d.x_offset = d.x_crop = 0;
        d.area_width = d.width;
    } else {
        // Clips the area to the frame. A 320-pixel area at column -8 gives x_offset 0, x_crop 8
        // and area_width 312. An area wholly outside the frame ends with width 0 instead of a
        // negative one.
        const int32_t a0 = std::max(col, 0), a1 = std::min(col + w, frame_w);
        d.width = frame_w;
        d.x_offset = std::min(a0, frame_w);
        d.x_crop = a0 - col;
        d.area_width = std::max(a1 - a0, 0);
    }

    // Vertically the picture is the display area itself, from the display
    // start in VRAM: Y2 - Y1 lines (240 or 256 with the usual ranges of
    // either standard, up to 288 and more on PAL), at most the lines of a
    // field (263 NTSC, 314 PAL), doubled when interlaced and at most 512.
    // The centring is where the area sits against the visible scanlines
    // 16..255 / 20..307.
    const int32_t first = pal ? 20 : 16, last = pal ? 308 : 256, field = pal ? 314 : 263;
    int32_t h = 240, centre = 0;
    const int32_t y1 = static_cast<int32_t>(s.v_display_y1), y2 = static_cast<int32_t>(s.v_display_y2);
    if (s.v_display_y2 > s.v_display_y1) {
        h = std::min(y2 - y1, field);
        const int32_t start = std::max(y1, first), end = std::min(std::max(y2, first), last);
        if (end > start) centre = static_cast<int16_t>(start + end - (pal ? 326 : 272)) / 2;
    }
    if (s.vres) {
        h *= 2;
        centre *= 2;
    }
    // The limit applies after the interlace doubling, so 288 PAL lines become 576 and are then cut
    // to the maximum.
    h = std::min(h, kPsxDisplayMaxLines);
    d.height = d.frame_lines = h;
    d.y_offset = 0;
    d.y_crop = 0;
    d.area_height = h;
    d.centre_offset = centre;
    *out = d;
}

// ---- Margin, vanilla decision and widths ---------------------------------------

int32_t ws_cull_margin(void) { return margin_rule(); }

// The activation guard widens only a margin that already exists; with no margin the bias stays 0
// whatever the guard is.
int32_t ws_bias_value(void) {
    const int32_t m = ws_cull_margin();
    return m <= 0 ? 0 : m + g_ws.activation_guard_pixels;
}

int ws_precise_nclip_active(void) { return g_ws.precise_nclip && ws_cull_margin() > 0; }

// The gate's tests run in order of priority, and the first one that can decide does. Frame ages
// are unsigned differences, so they stay right when the counter wraps.
int ws_gameplay_allows_wide(void) {
    const uint32_t now = ws_now();
    if (g_ws.mode == 2 && g_ws.force_wide_hook && g_ws.force_wide_hook(1, 1)) return 1;
    // Split screen can only open the gate here. A state word that doesn't match falls through to
    // the tests below instead of closing it.
    if (g_ws.lv_on && g_ws.lv_native && g_ws.frames_since_left <= 8 &&
        g_ws.frames_since_right <= 8) {
        if (!g_ws.lv_state_addr || g_ws.lv_state_count == 0) return 1;
        if (word_matches(g_ws.lv_state_addr, g_ws.lv_state_values, g_ws.lv_state_count)) return 1;
    }
    // Once a gameplay word is configured its answer is final: the options and frame stamps below
    // are no longer consulted.
    if (g_ws.gameplay_addr && g_ws.gameplay_count > 0)
        return word_matches(g_ws.gameplay_addr, g_ws.gameplay_values, g_ws.gameplay_count) ? 1 : 0;
    if (force_2d_env() || g_ws.full_2d) return 1;
    // GTE activity keeps the gate open for 45 frames, which bridges short stretches without
    // vertices; a sprite tag below counts for the current frame and the two after it.
    if (g_ws.gte_game_mode && now - g_ws.last_gte_frame <= 45) return 1;
    return now - g_ws.last_sprite_tag_frame < 3 ? 1 : 0;
}

// Asking is not free of effects: each call can move the hold, the video cache and the latch, and
// runs the hooks again.
int ws_frame_is_vanilla(void) {
    // Mode 0 widens nothing, so it never reports a vanilla frame; a mod's
    // vanilla hook keeps the frame at 4:3.
    if (g_ws.mode == 0) return 0;
    if (g_ws.vanilla_hook && g_ws.vanilla_hook()) return 1;
    // Evaluated even when video or the latch will override it, so the hold state keeps following
    // the frames.
    const bool step2 = heuristic_vanilla();
    const bool fmv = fmv_now();
    if (!g_ws.latch_hook || g_ws.mode != 2) return (step2 || fmv) ? 1 : 0;

    const int r = g_ws.latch_hook();
    // Video forces vanilla and latches that answer without a display key, so a later hook result
    // of 2 can't hold it, while a result of 1 can.
    if (fmv) {
        g_ws.latch_valid = 1;
        g_ws.latch_value = 1;
        g_ws.latch_keyed = 0;
        return 1;
    }
    // Packs the display start into one number, with X in the low 10 bits: X 0 and Y 240 give
    // 245760. It tells the buffers of a double-buffered display apart.
    const int32_t key = static_cast<int32_t>((psx_gte_gpu().s.display_area_y << 10) | psx_gte_gpu().s.display_area_x);
    const int32_t fresh = step2 ? 1 : 0;
    // A hook result of 1 holds the decision and ties it to the current display start; 2 holds it
    // only while that same start is shown. Any other result takes the fresh decision and drops the
    // key.
    if (r == 1 || (r == 2 && g_ws.latch_keyed && g_ws.latch_key == key)) {
        if (r == 1) {
            g_ws.latch_key = key;
            g_ws.latch_keyed = 1;
        }
        // A held decision wins over the fresh one; only the first hold after a reset stores the
        // fresh value.
        if (g_ws.latch_valid) return g_ws.latch_value;
        g_ws.latch_valid = 1;
        g_ws.latch_value = fresh;
        return fresh;
    }
    g_ws.latch_keyed = 0;
    g_ws.latch_valid = 1;
    g_ws.latch_value = fresh;
    return fresh;
}

int ws_native_wide_active(void) { return g_ws.mode == 2 && !ws_frame_is_vanilla(); }

// Returns the columns added on one side, not both, and doesn't ask whether the frame is vanilla;
// ws_nw_extra_total does.
int32_t ws_nw_extra_width(void) {
    if (g_ws.mode != 2 || !ws_wider_than_43()) return 0;
    int32_t extra = 0;
    if (ws_local_viewport_geometry(nullptr, nullptr, nullptr, &extra)) return extra;
    int64_t d = display_width();
    if (d == 0) d = 320;
    const int64_t num = g_ws.num, den = g_ws.den;
    // Half the difference between the target width and the 4:3 width, rounded to nearest. For 16:9
    // at 320 pixels it is (12 * 320 + 36) / 72 = 53.
    return static_cast<int32_t>(((3 * num - 4 * den) * d + 4 * den) / (8 * den));
}
int32_t ws_mod_nw_extra_width(void) { return ws_nw_extra_width(); }
int32_t ws_nw_extra_total(void) { return ws_native_wide_active() ? 2 * ws_nw_extra_width() : 0; }
int32_t ws_nw_total_width(void) {
    int32_t total = 0;
    if (ws_local_viewport_geometry(nullptr, nullptr, &total, nullptr)) return total;
    int32_t d = display_width();
    if (d == 0) d = 320;
    // A 320-pixel display at 16:9 becomes 320 + 2 * 53 = 426, while a vanilla frame stays at 320.
    return d + (g_ws.mode == 2 && !ws_frame_is_vanilla() ? 2 * ws_nw_extra_width() : 0);
}

// In split screen the half counts as the whole display, so scaling and centring work on the local
// player's view alone.
int32_t ws_effective_display_width(void) {
    int32_t half = 0;
    if (ws_local_viewport_geometry(nullptr, &half, nullptr, nullptr)) return half;
    const int32_t d = display_width();
    return d == 0 ? 320 : d;
}
int32_t ws_present_display_width(void) { return ws_effective_display_width(); }

// ---- Local viewport (netplay vertical split) ------------------------------------

int ws_local_viewport_state_matches(void) {
    if (g_ws.frames_since_left > 8 || g_ws.frames_since_right > 8) return 0;
    if (!g_ws.lv_state_addr || g_ws.lv_state_count == 0) return 1;
    return word_matches(g_ws.lv_state_addr, g_ws.lv_state_values, g_ws.lv_state_count) ? 1 : 0;
}
int psx_gpu_gameplay_active(void) { return ws_local_viewport_state_matches(); }
void psx_gpu_gameplay_state(int* active, int* left, int* right) {
    if (active) *active = ws_local_viewport_state_matches();
    if (left) *left = g_ws.frames_since_left;
    if (right) *right = g_ws.frames_since_right;
}

// Outputs are left untouched on an early refusal, but are already written when the final test
// returns 0 because there is nothing to add. Callers must therefore go by the return value; any
// pointer may be null.
int ws_local_viewport_geometry(int32_t* x, int32_t* half, int32_t* total, int32_t* extra) {
    if (!g_ws.lv_on || g_ws.mode != 2 || !ws_wider_than_43()) return 0;
    if (!ws_local_viewport_state_matches()) return 0;
    if (!display_15bit_enabled()) return 0;
    PsxDisplayInfo d;
    ws_get_display_info(&d);
    if (d.width < 2 || (d.width & 1) || d.area_height == 0) return 0;
    const int64_t h = d.width / 2;
    // Full-screen width at the target aspect, which one half is then widened to fill. For 16:9 at
    // 320 pixels: wide is 427, h is 160, e is 267, so extra is 133 per side and total is 426.
    const int64_t wide = (static_cast<int64_t>(d.width) * g_ws.num * 3 + 2LL * g_ws.den) / (4LL * g_ws.den);
    const int64_t e = std::max(wide, h) - h;
    if (x) *x = d.x + (g_ws.lv_right ? static_cast<int32_t>(h) : 0);
    if (half) *half = static_cast<int32_t>(h);
    if (total) *total = static_cast<int32_t>(h + 2 * (e / 2));
    if (extra) *extra = static_cast<int32_t>(e / 2);
    return e > 1 ? 1 : 0;
}
int32_t ws_local_viewport_x(void) {
    int32_t x = 0;
    return ws_local_viewport_geometry(&x, nullptr, nullptr, nullptr) ? x : 0;
}
int32_t ws_local_viewport_origin_x(void) { return ws_local_viewport_x(); }
int32_t ws_local_viewport_width(void) {
    int32_t total = 0;
    return ws_local_viewport_geometry(nullptr, nullptr, &total, nullptr) ? total : 0;
}
int32_t ws_local_viewport_width_sites_listed(void) { return g_ws.lv_width_site_count; }
int ws_is_local_viewport_width_site(uint32_t pc) {
    const uint32_t p = pc & 0x1FFFFFFF;
    for (int32_t i = 0; i < g_ws.lv_width_site_count; ++i)
        if (g_ws.lv_width_sites[i] == p) return 1;
    return 0;
}
// Applies in projection mode only, and only to a value that is exactly half the display width;
// anything else passes unchanged. The result rounds up: 160 at W/B 4/3 gives (640 + 2) / 3 = 214.
int32_t ws_local_viewport_width_value(int32_t v) {
    if (!g_ws.lv_on || g_ws.mode != 1 || !ws_local_viewport_state_matches() || v <= 0) return v;
    if (2LL * v != display_width()) return v;
    return static_cast<int32_t>((static_cast<int64_t>(v) * g_ws.W + g_ws.B - 1) / g_ws.B);
}

void psx_gpu_track_half_draw_areas(void) {
    const PsxGpuState& s = psx_gte_gpu().s;
    if (!display_15bit_enabled()) return;
    PsxDisplayInfo d;
    ws_get_display_info(&d);
    if (d.width < 256 || (d.width & 1) || d.area_height < 128) return;
    // VRAM is 1024 by 512, so a display area that would run past its edge is ignored.
    if (d.x + d.width > 1024 || d.y + d.area_height > 512) return;
    const int32_t x1 = static_cast<int32_t>(s.draw_area_left), x2 = static_cast<int32_t>(s.draw_area_right);
    const int32_t y1 = static_cast<int32_t>(s.draw_area_top), y2 = static_cast<int32_t>(s.draw_area_bottom);
    if (!(x1 < x2 && y1 < y2)) return;
    // Tolerance in pixels for the edges of a half. A 320-pixel display at X 0 allows 10: the left
    // half must start by 10 and end within 149..169, the right must start within 150..170 and end
    // at 309 or later.
    const int32_t t = d.width < 288 ? 8 : d.width / 32;
    // A new display size makes earlier sightings meaningless, so they are dropped here, and the
    // flag makes the next VBlank mark both halves as long unseen.
    if (d.width != g_ws.half_w || d.area_height != g_ws.half_h) {
        g_ws.left_seen = g_ws.right_seen = false;
        g_ws.half_size_changed = true;
    }
    g_ws.half_w = static_cast<int16_t>(d.width);
    g_ws.half_h = static_cast<int16_t>(d.area_height);
    const int32_t c = d.x + d.width / 2;
    if (x1 <= d.x + t && x2 >= c - t - 1 && x2 <= c + t - 1) g_ws.left_seen = true;
    if (x1 >= c - t && x1 <= c + t && x2 >= d.x + d.width - t - 1) g_ws.right_seen = true;
}

// Turns the frame's sightings into ages. The 8-bit counters stop at 255, since wrapping to 0 would
// make a long-gone half look freshly drawn.
void ws_half_area_vblank(void) {
    auto step = [](bool seen, uint8_t& counter) {
        if (seen) counter = 0;
        else if (counter < 255) ++counter;
    };
    step(g_ws.left_seen, g_ws.frames_since_left);
    step(g_ws.right_seen, g_ws.frames_since_right);
    // Must follow the two steps above, because it overrides whatever they stored; split screen
    // then has to be seen again at the new size.
    if (g_ws.half_size_changed) g_ws.frames_since_left = g_ws.frames_since_right = 255;
    g_ws.half_size_changed = false;
    g_ws.left_seen = g_ws.right_seen = false;
    ws_bg2d_refill_pass();
}

// ---- X mapping, events and the renderer window ---------------------------------

int32_t ws_map_x_to_wide(int32_t x) {
    // Only the low 16 bits count, read as signed, so a coordinate left of the screen stays
    // negative.
    const int32_t xs = static_cast<int16_t>(x);
    int64_t w = ws_effective_display_width();
    if (w == 0) w = 320;
    const int64_t c = ws_local_viewport_origin_x() + w / 2;
    // Scales about the centre of the view, rounding halves away from zero so both sides behave
    // alike. At 16:9 and 320 pixels, native-wide sends X 0 to 160 - 213 = -53, and projection
    // sends it to 160 - 120 = 40.
    auto scale = [&](int64_t n, int64_t d) {
        const int64_t num = (xs - c) * n;
        return static_cast<int32_t>(c + (num >= 0 ? (num + d / 2) / d : (num - d / 2) / d));
    };
    if (g_ws.mode == 2 && !ws_frame_is_vanilla()) return scale(w + 2LL * ws_nw_extra_width(), w);
    if (g_ws.W != g_ws.B && !ws_frame_is_vanilla()) return scale(g_ws.B, g_ws.W);
    return xs;
}

void ws_get_scroll_window(int32_t out[5]) {
    const int32_t e = ws_native_wide_active() ? ws_nw_extra_width() : 0;
    out[0] = out[1] = e;
    out[2] = out[3] = out[4] = 0;
}

void ws_get_diagnostics(WsDiagnostics* out) {
    if (!out) return;
    WsDiagnostics d{};
    const bool squash = g_ws.W != g_ws.B;
    // Read first because projection_active below depends on it. The query runs the real decision,
    // with its effects on the hold and latch.
    d.frame_vanilla = ws_frame_is_vanilla();
    d.squash_configured = squash;
    d.projection_active = squash && !d.frame_vanilla;
    d.gameplay_gate = ws_gameplay_allows_wide();
    d.cull_margin = ws_cull_margin();
    d.bias = ws_bias_value();
    d.B = g_ws.B;
    d.W = g_ws.W;
    d.mode = g_ws.mode;
    d.nw_extra_total = ws_nw_extra_total();
    d.scroll_window_active = 0;  // no scroll window is configured
    ws_get_scroll_window(d.scroll_window);
    d.frame = host_frame_number;
    d.last_sprite_tag_frame = static_cast<int32_t>(g_ws.last_sprite_tag_frame);
    d.last_shaded_frame = static_cast<int32_t>(g_ws.last_shaded_frame);
    d.prev_vertex_count = static_cast<int32_t>(g_ws.prev_vertex_count);
    d.last_consecutive_3d_frame = static_cast<int32_t>(g_ws.last_consecutive_3d_frame);
    d.last_overflow_frame = static_cast<int32_t>(g_ws.last_overflow_frame);
    d.auto_ui_squash = g_ws.auto_ui_squash;
    d.auto_ui_anchor = g_ws.auto_ui_anchor;
    d.prescan_front_rank = -1;  // the GPU's prescan does not report here yet
    ws_aspect_cone_totals(d.cone_totals);
    ws_aspect_cone_queue_maxima(d.cone_queue_max);
    ws_cull_angle_stats(&d.angle_calls, &d.angle_vanilla, &d.angle_max_in, &d.angle_max_out);
    *out = d;
}

void ws_count_gte_vertices(int n) {
    const uint32_t now = ws_now();
    if (g_ws.count_frame != static_cast<int32_t>(now)) {
        // The previous count carries over only from the directly preceding frame; after a gap it
        // becomes 0, so an old total can't pass for last frame's.
        const bool next = g_ws.count_frame != -1 &&
                          now - static_cast<uint32_t>(g_ws.count_frame) == 1;
        g_ws.prev_vertex_count = next ? g_ws.vertex_count : 0;
        g_ws.vertex_count = 0;
        g_ws.count_frame = static_cast<int32_t>(now);
    }
    g_ws.vertex_count += static_cast<uint32_t>(n);
    if (g_ws.gte_game_mode && g_ws.vertex_count > 2) g_ws.last_gte_frame = now;
    // A frame counts as 3D from its 48th vertex and is stamped once. The consecutive test must
    // come before the stamp is overwritten: 3D frames 10 and 11 set last_consecutive_3d_frame to
    // 11.
    if (g_ws.vertex_count >= 48 && g_ws.last_3d_frame != now) {
        if (now - g_ws.last_3d_frame == 1) g_ws.last_consecutive_3d_frame = now;
        g_ws.last_3d_frame = now;
    }
}

void ws_note_overflow_frame(void) { g_ws.last_overflow_frame = ws_now(); }
void ws_note_shaded_polygon_frame(void) { g_ws.last_shaded_frame = ws_now(); }
void ws_note_sprite_tag_frame(void) { g_ws.last_sprite_tag_frame = ws_now(); }

// Clears what was observed but keeps the configuration. Stamps go 1000 frames back, beyond the
// longest window of 45; unsigned wrap keeps that distance even when the counter is below 1000.
void ws_reset_trackers(void) {
    const uint32_t old = ws_now() - 1000;
    g_ws.last_gte_frame = g_ws.last_3d_frame = g_ws.last_consecutive_3d_frame = old;
    g_ws.last_overflow_frame = g_ws.last_sprite_tag_frame = g_ws.last_shaded_frame = old;
    g_ws.count_frame = -1;
    // No cached frame number matches in normal counting, so the next query looks at the display
    // depth and MDEC again.
    g_ws.fmv_frame = -1;
    g_ws.vertex_count = g_ws.prev_vertex_count = 0;
    g_ws.hold_armed = g_ws.hold_active = g_ws.hold_frame = g_ws.hold_eval_frame = 0;
    ws_clear_tags();
}

int ws_wide_surface_key(int32_t* key) {
    const PsxGpuState& s = psx_gte_gpu().s;
    if (g_ws.mode != 2 || ws_frame_is_vanilla()) return 0;
    int32_t x = 0, half = 0;
    const int32_t x1 = static_cast<int32_t>(s.draw_area_left), x2 = static_cast<int32_t>(s.draw_area_right);
    const int32_t y1 = static_cast<int32_t>(s.draw_area_top), y2 = static_cast<int32_t>(s.draw_area_bottom);
    PsxDisplayInfo d;
    ws_get_display_info(&d);
    auto found = [&](int32_t k) {
        if (key) *key = k;
        return 1;
    };
    // In split screen the key is the left edge of the local half, and a drawing area that misses
    // that half gets no surface.
    if (ws_local_viewport_geometry(&x, &half, nullptr, nullptr))
        return half > 0 && d.area_height > 0 && x2 >= x && x1 < x + half && y2 >= y1 ? found(x) : 0;
    // Split screen is requested but its geometry doesn't hold at present, so no full-screen
    // surface is offered in its place.
    if (g_ws.lv_on) return 0;
    if (!d.depth24 && !d.disabled && d.width > 0 && d.area_height > 0 && x1 < d.x + d.width &&
        x2 >= d.x && y1 < d.y + d.area_height && y2 >= d.y)
        return found(d.x);
    // Drawing usually goes to a buffer that isn't on display, so the drawing area's left edge is
    // compared with up to four recent display starts. Only X is compared.
    for (uint32_t i = 0; i < psx_gte_gpu().recent_display_count && i < 4; ++i)
        if (psx_gte_gpu().recent_display_x[i] == s.draw_area_left) return found(x1);
    return 0;
}

void ws_update_renderer_window(void) {
    if (g_ws.mode != 2 || ws_frame_is_vanilla()) {
        psx_gte_gpu_links.renderer_set_wide_display(0, 0, 0, 0);
        psx_gte_gpu_links.renderer_deselect_wide();
        return;
    }
    // The size is handed over before a surface is selected, so the selection works with the
    // current width.
    psx_gte_gpu_links.renderer_set_wide_size(ws_nw_total_width(), ws_nw_extra_width());
    int32_t key = 0;
    // When the drawing area has no surface, the current selection is kept if split-screen geometry
    // holds, as while the other player's half is drawn; otherwise it is dropped.
    if (ws_wide_surface_key(&key)) psx_gte_gpu_links.renderer_select_wide(key);
    else if (!ws_local_viewport_geometry(nullptr, nullptr, nullptr, nullptr)) psx_gte_gpu_links.renderer_deselect_wide();
}

// Precise geometry or precise nclip forces tracking on. Without either, it follows the projection
// correction setting, so turning nclip off doesn't take tracking away from that feature.
void ws_update_memory_tracking(void) {
    if (pgxp_geom_enabled() || g_ws.precise_nclip) pgxp_set_memory_tracking(1);
    else pgxp_set_memory_tracking(pgxp_projection_correction());
}
}
