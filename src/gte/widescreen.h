// Widescreen engine: mode and target aspect, the cull margin by which the
// game's own screen-edge tests are widened, the per-frame vanilla decision,
// the display geometry record, the site tables that widen screen-edge tests
// at listed guest instructions, the cull-site rules, and the 2D background
// layers and backdrop of native-wide mode.
#pragma once
#include <cstddef>
#include <cstdint>

#include "gpu/display_info.h"
#include "psx_runtime.h"

#include "core/core_links.h"

extern "C" {
typedef int (*WsVanillaHook)(void);
typedef int (*WsForceWideHook)(int, int);
typedef int (*WsFrameLatchHook)(void);

// ---- Modes, options and the display geometry --------------------------------

// Start state: mode off, 4:3, no hooks, no options.
void ws_init(void);

// num/den is the target aspect (<= 0 means 4 and 3); mode 0 off, 1 projection,
// 2 native-wide.
void ws_set_mode(int32_t num, int32_t den, uint32_t sprite_anchor_addr, int32_t hud_sprt_squash,
                 int32_t mode);
void ws_set_full_2d(int flag);
void ws_set_gte_game_mode(int flag);
void ws_set_precise_nclip(int flag);
void ws_set_auto_ui_squash(int flag);
void ws_set_auto_ui_anchor(int flag);
void ws_set_auto_ui_size(int flag);
void ws_set_clear_reveal(int flag);
void ws_set_gameplay_state(uint32_t addr, const uint32_t* values, int32_t count);
void ws_set_vanilla_hook(WsVanillaHook fn);
void ws_set_force_wide_hook(WsForceWideHook fn);
void ws_set_frame_latch_hook(WsFrameLatchHook fn);
// v >= 0 forces the cull margin, -1 clears the override.
void ws_set_margin_override(int32_t v);
void ws_set_guard_pixels(int32_t v);
void ws_set_activation_guard_pixels(int32_t v);
void ws_set_wide_suppressed(int flag);
int ws_wide_suppressed(void);
void ws_set_capture_pass(int flag);
void ws_set_local_viewport(int on, int seat);
void ws_set_local_viewport_native(int flag);
int32_t ws_set_local_viewport_width_sites(const uint32_t* addrs, int32_t count);
void psx_gpu_set_local_viewport_state(uint32_t addr, const uint32_t* values, int32_t count);
// The launch's name for it: the split screen counts as gameplay only while
// the guest word at addr holds one of the values.
void psx_gpu_set_gameplay_state(uint32_t addr, const uint32_t* values, int32_t count);
// The local-viewport state word's address (0 none); its value count.
int32_t psx_gpu_gameplay_state_word(uint32_t* addr);

// Option read-back for the GPU and the renderers.
int32_t ws_mode(void);
int ws_auto_ui_squash(void);
int ws_auto_ui_anchor(void);
int ws_auto_ui_size(void);
int ws_clear_reveal(void);
uint32_t ws_sprite_anchor_addr(void);
int32_t ws_hud_sprt_squash(void);

void ws_get_display_info(PsxDisplayInfo* out);
int32_t ws_cull_margin(void);
int32_t ws_bias_value(void);
int ws_precise_nclip_active(void);
// 1 when this frame is drawn as the game drew it (no widening).
int ws_frame_is_vanilla(void);
int ws_gameplay_allows_wide(void);
int ws_native_wide_active(void);
int32_t ws_nw_extra_width(void);
int32_t ws_mod_nw_extra_width(void);
int32_t ws_nw_extra_total(void);
int32_t ws_nw_total_width(void);
int32_t ws_effective_display_width(void);
int32_t ws_present_display_width(void);
int ws_local_viewport_geometry(int32_t* x, int32_t* half, int32_t* total, int32_t* extra);
int32_t ws_local_viewport_x(void);
int32_t ws_local_viewport_origin_x(void);
int32_t ws_local_viewport_width(void);
int ws_local_viewport_state_matches(void);
int psx_gpu_gameplay_active(void);
void psx_gpu_gameplay_state(int* active, int* left, int* right);
int ws_is_local_viewport_width_site(uint32_t pc);
int32_t ws_local_viewport_width_value(int32_t v);
int32_t ws_map_x_to_wide(int32_t x);
void ws_get_scroll_window(int32_t out[5]);

// Engine state for the debug server, in this order.
typedef struct {
    int32_t squash_configured, projection_active, gameplay_gate, frame_vanilla;
    int32_t cull_margin, bias, B, W, mode, nw_extra_total, scroll_window_active;
    int32_t scroll_window[5];
    uint64_t frame;
    int32_t scroll_recompute_count;
    int32_t last_sprite_tag_frame, last_shaded_frame, prev_vertex_count;
    int32_t last_consecutive_3d_frame, prev_overflow_count, last_overflow_frame;
    int32_t auto_ui_squash, auto_ui_anchor, prescan_dense, prescan_front_rank;
    uint64_t ui_counters[2];
    uint64_t cone_totals[8];
    uint32_t cone_queue_max[3];
    uint64_t angle_calls, angle_vanilla;
    uint32_t angle_max_in, angle_max_out;
    int32_t coverage_repeat;
    int32_t coverage_summary[10];
    uint64_t coverage_summary_wide;
} WsDiagnostics;
void ws_get_diagnostics(WsDiagnostics* out);

// Events.
void ws_count_gte_vertices(int n);
void psx_gpu_track_half_draw_areas(void);
// The VBlank step's half-screen counters (flags to counters, once a frame).
void ws_half_area_vblank(void);
void ws_update_renderer_window(void);
// 1 and the key (display-start X) of the wide surface that holds the current
// drawing area in native-wide mode; 0 when no display buffer holds it.
int ws_wide_surface_key(int32_t* key);
void ws_update_memory_tracking(void);
// Frame stamps written by the GP0 dispatcher.
void ws_note_overflow_frame(void);
void ws_note_shaded_polygon_frame(void);
// Stamp of the last sprite-tagged packet (keeps the gameplay gate open).
void ws_note_sprite_tag_frame(void);
// GPU reset: frame trackers to "long ago", counts to 0, 32-byte tag tables
// emptied.
void ws_reset_trackers(void);

// ---- Site tables and screen-edge transformations ------------------------------

enum { WS_SITE_CAP = 256 };
// The interpreter's widescreen sites (core/core_links.h): every setter of a
// site table, the cull-site tables, the backdrop x sites, the local viewport
// width sites, the screen immediates and automatic screen-x detection calls
// ws_interp_sites_changed once its table is in place. It moves the tables'
// generation on (the interpreter decodes its blocks again, marking the words
// that are sites) and sets ws_interp_sites_installed while at least one site
// is listed or automatic detection is on: empty tables arm nothing.
void ws_interp_sites_changed(void);
// The sites each group of tables lists, and whether pc's address is one.
int32_t ws_site_tables_listed(void);
int ws_site_tables_have(uint32_t pc);
int32_t ws_cone_sites_listed(void);
int ws_cone_sites_have(uint32_t pc);
int32_t ws_cull_sites_listed(void);
int ws_cull_sites_have(uint32_t pc);
int32_t ws_backdrop_sites_listed(void);
int32_t ws_local_viewport_width_sites_listed(void);
int32_t ws_set_bias_slti_range_sites(const uint32_t* bias, int32_t bias_count, const uint32_t* slti,
                                     int32_t slti_count, const uint32_t* range, int32_t range_count);
int32_t ws_set_bias_lower_sites(const uint32_t* a, int32_t n);
int32_t ws_set_slti_lower_sites(const uint32_t* a, int32_t n);
int32_t ws_set_negsub_sites(const uint32_t* a, int32_t n);
int32_t ws_set_vxrange_sites(const uint32_t* a, int32_t n);
int32_t ws_set_depth_sites(const uint32_t* a, int32_t n);
int32_t ws_set_plane_nx_sites(const uint32_t* a, int32_t n);
int32_t ws_set_xclip_load_sites(const uint32_t* a, int32_t n);
int32_t ws_set_branch_sites(const uint32_t* bltz, int32_t bltz_count, const uint32_t* bgez,
                            int32_t bgez_count, const uint32_t* keep, int32_t keep_count);
int32_t ws_set_clip_edge_x_load_sites(const uint32_t* a, int32_t n, int32_t width);
// a1 sites: instructions that put a screen X into a1 (the x argument of a
// draw call: ADDI/ADDIU, LH/LHU/LW with rt = a1); screen-x sites: halfword
// stores of a screen X. Either value is mapped to the wide screen.
int32_t ws_set_a1_screen_x_sites(const uint32_t* a1, int32_t a1_count, const uint32_t* screen_x,
                                  int32_t screen_x_count);
int32_t ws_set_signed_x_bounds(const uint32_t* addrs, const uint32_t* words, int32_t n);
void ws_set_screen_imms(const int32_t* w, int32_t nw, const int32_t* h, int32_t nh);
void ws_set_auto_flags(int auto_screen_x, int auto_backdrop);

int ws_is_bias_site(uint32_t pc);
int ws_is_bias_lower_site(uint32_t pc);
int ws_is_range_site(uint32_t pc);
int ws_is_slti_site(uint32_t pc);
int ws_is_slti_lower_site(uint32_t pc);
int ws_is_negsub_site(uint32_t pc);
int ws_is_vxrange_site(uint32_t pc);
int ws_is_depth_site(uint32_t pc);
int ws_is_plane_nx_site(uint32_t pc);
int ws_is_xclip_load_site(uint32_t pc);
int ws_is_bltz_site(uint32_t pc);
int ws_is_bgez_site(uint32_t pc);
int ws_is_branch_keep_site(uint32_t pc);
int ws_is_clip_edge_x_load_site(uint32_t pc);
int ws_is_a1_site(uint32_t pc);
int ws_is_screen_x_site(uint32_t pc);
int ws_is_signed_x_bound_site(uint32_t pc, uint32_t word);
int ws_is_screen_w_imm(int32_t imm);
int ws_auto_screen_x_enabled(void);
int32_t ws_clip_edge_width(void);

int ws_bgez_widened(int32_t rs);
int ws_bltz_widened(int32_t rs);
int ws_slti_widened(int32_t rs, int32_t imm);
int ws_slti_lower_widened(int32_t rs, uint32_t word);
int ws_vxrange_test(int32_t rs, uint32_t word);
int ws_auto_x_range_test(int32_t rs, int32_t imm);
int32_t ws_depth_bound(int32_t imm);
int32_t ws_scale_plane_nx(int32_t v);
int32_t ws_xclip_load_value(int32_t v);
int32_t ws_widen_clip_edge(int32_t v, int32_t width);
int32_t ws_widen_signed_x_imm(int32_t imm);
int32_t ws_widen_signed_x_upper(int32_t v);
int ws_scan_screen_imm_stores(const uint32_t* words, int32_t count);
int ws_scan_auto_x_branch(const uint32_t* words, int32_t count, int32_t index);

// ---- Cull-site rules ----------------------------------------------------------

int32_t ws_set_masked_reject_sites(const uint32_t* addrs, const uint32_t* words,
                                   const uint32_t* masks, int32_t n);
int32_t ws_set_cull_keep_sites(const uint32_t* addrs, const uint32_t* words,
                               const uint32_t* results, int32_t n);
int32_t ws_set_cull_scale_sites(const uint32_t* addrs, const uint32_t* words,
                                const uint8_t* operands, const int32_t* half_extents, int32_t n);
int32_t ws_set_cull_angle_sites(const uint32_t* addrs, const uint32_t* words, int32_t n);

int ws_masked_reject_taken(uint32_t pc, uint32_t word, uint32_t rs_value, int guest_result);
int ws_cull_keep_lookup(uint32_t pc, uint32_t word, int guest_result, int* out);
int ws_cull_scale_lookup(uint32_t pc, uint32_t word, uint32_t rs_value, uint32_t rt_value,
                         int* out);
int ws_cull_angle_lookup(uint32_t pc, uint32_t word, int32_t* out);

int ws_masked_reject_test(uint32_t value, uint32_t mask);
int ws_cull_keep_result(int guest_result, int forced);
int32_t ws_cull_scale_value(int32_t value, int32_t half_extent);
int32_t ws_cull_angle_value(int32_t imm);
void ws_cull_angle_stats(uint64_t* calls, uint64_t* vanilla, uint32_t* max_in, uint32_t* max_out);

// View-cone sites; any per-site array may be null (thresholds and registers
// 0, queue guards 1). count_addrs, capacities and type_masks hold 3 queues.
int32_t ws_set_aspect_cone(const uint32_t* addrs, const uint32_t* words, const int32_t* thresholds,
                           const uint8_t* object_regs, const uint8_t* x_regs, const uint8_t* z_regs,
                           const uint8_t* y_regs, const uint8_t* queue_guards, int32_t n,
                           uint32_t forward_addr, int32_t object_type_offset,
                           int32_t hysteresis_pixels, int32_t queue_reserve,
                           const uint32_t* count_addrs, const int32_t* capacities,
                           const uint32_t* type_masks);
// Guest result 1 means reject; the widened decision is returned.
int ws_aspect_cone_test(uint32_t pc, int guest_result, uint32_t object, int32_t x, int32_t z,
                        int32_t y);
// regs: the 32 general registers.
int ws_aspect_cone_lookup(const uint32_t* regs, uint32_t pc, uint32_t word, int guest_result,
                          int* out);
// out[0] = site address | 0x80000000, then calls, identity_43, vanilla_keep,
// visible_keep, guard_keep, hysteresis_keep, outside_reject, queue_reject.
int ws_aspect_cone_site_stats(uint32_t pc, uint64_t out[9]);
void ws_aspect_cone_queue_maxima(uint32_t out[3]);
// Counters of every site summed, in the order of the site counters.
void ws_aspect_cone_totals(uint64_t out[8]);
// words may be null: each site is then any branch on zero at its address
// (its word 0, which ws_mark_nclip_exact_site names with word 0 too).
int32_t ws_set_nclip_keep_sites(const uint32_t* addrs, const uint32_t* words, int32_t n);
void ws_mark_nclip_exact_site(uint32_t addr, uint32_t word);
int ws_nclip_keep_taken(uint32_t pc, uint32_t word, int32_t nclip_value, int guest_result);
uint64_t ws_nclip_rescue_count(void);

int32_t psx_gpu_ws_widen_angle(int32_t angle, int32_t margin);
int psx_gpu_ws_cone_visible(int32_t x, int32_t z, int32_t y, int32_t fx, int32_t fz, int32_t fy,
                            int32_t cos_threshold, int32_t margin);

// ---- 2D background layers and the backdrop ------------------------------------

void ws_set_bg2d_layout(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr,
                        uint32_t layer_stride_addr, int32_t ring_cols, int32_t layer_count,
                        int32_t layer_struct_stride, int32_t packet_cap);
// Guest functions acted on at entry (each list keeps at most 16): sprite-tag
// functions tag the packet in a0; unsquash functions turn the backdrop
// unsquash on; entering bg2d_init (0 none) arms the background refill.
// Returns the number of functions kept.
int32_t ws_set_entry_functions(const uint32_t* sprite_tag, int32_t sprite_tag_count, const uint32_t* unsquash,
                               int32_t unsquash_count, uint32_t bg2d_init);
// The background column refill of the widened screen runs each VBlank only
// once armed (the game's background set-up function has run).
void ws_bg2d_arm_refill(int flag);
int ws_bg2d_refill_armed(void);
// One refill pass: in native-wide mode with the refill switch on, a display
// at most 384 wide and a margin, the columns each layer shows left and right
// of the 4:3 view are rewritten from the tile map (those left of the map's
// start are cleared).
void ws_bg2d_refill_pass(void);
int ws_set_bg2d_refresh(int flag);
int ws_bg2d_refresh_enabled(void);
int32_t ws_bg2d_refill_count(void);
int32_t ws_bg2d_validate(int32_t* bad);
int ws_bg2d_refill_column(int32_t layer, int32_t x, int32_t y, int32_t scroll_x, int write,
                          int32_t* checked, int32_t* bad);
int ws_backdrop_active(void);
void ws_set_backdrop_unsquash(int flag);
int ws_backdrop_unsquash(void);
int32_t ws_backdrop_x(int32_t x, int increase, int32_t camera_delta);
// Set while a caller writes its own ring record for each transformation.
void ws_set_backdrop_caller_logs(int flag);
void ws_backdrop_ring_push(uint32_t pc, int32_t kind, int32_t delta, int32_t before, int32_t final_x,
                           int32_t extent, int32_t camera, int32_t count, uint32_t base,
                           uint32_t dl);
int32_t ws_backdrop_ring_json(char* buf, size_t len);
// Automatic backdrop sites (the interpreter's ADDI, ADDIU, ADDU and OR while
// ws_backdrop_active): the kind (1 grows, 2 shrinks, 0 none) and amount of
// the word at `index` of the n guest words, from the code shape that adds a
// camera quotient to backdrop X positions; 1 when it is a site.
int ws_backdrop_scan(const uint32_t* words, int n, int index, int32_t* kind, int32_t* amount);
// The site's result *v (the instruction's own result on entry) through
// ws_backdrop_x, with a ring record; false when the word at pc is no site.
bool ws_backdrop_site_value(PsxCpuContext* ctx, uint32_t pc, uint32_t w, uint32_t* v);
int32_t ws_set_backdrop_x_sites(const uint32_t* addrs, int32_t n);
int ws_is_backdrop_x_site(uint32_t pc);

// ---- Packet tags, HUD options and primitive classification -----------------------

typedef struct {
    uint64_t tag_calls, tag_rejected, hit, stale, guard_mismatch;
    uint32_t last_tag_frame, last_hit_frame;
} WsTagStats;
// A display-list region record: the anchor the packet is squashed about, an
// optional region [start, end) mapped linearly onto its squashed span (each
// edge about its own anchor), and for repeated textures the repeat period in
// pixels (0 none) and the tile width in texels (0: the rectangle's own).
typedef struct {
    int32_t anchor, region_start, region_end, start_anchor, end_anchor;
    int32_t period, tile_width;
} WsRegionTag;
// The 32-byte packet-tag tables the GPU command processor consults.
typedef enum { WS_TAG_HUD = 0, WS_TAG_SPRITE, WS_TAG_FLAT_QUAD, WS_TAG_BACKGROUND } WsTagTable;

// 1 and the words of the GP0 command at addr (main RAM or the used mod
// arena, 1..12 words, first word >= 0x20000000); else 0.
int ws_read_gp0_packet(uint32_t addr, uint32_t words[12], uint32_t* count);
// FNV-1a over the words' bytes, then the word count mixed in.
uint64_t ws_hash_words(uint64_t* record, const uint32_t* words, uint32_t n);
// Entry hook of a sprite-tag function: tags the list node in a0.
void ws_sprite_tag_callback(PsxCpuContext* ctx);
int ws_tag_hud_packet(uint32_t addr, int32_t side);
int ws_tag_flat_quad(uint32_t addr);
int ws_tag_scaled_packet(uint32_t addr, float factor);
int ws_tag_packet_side(uint32_t addr, int32_t side);
int ws_tag_packet_flag(uint32_t addr, int32_t flag);
// Hashed display-list region record for the packet after the list node at
// node_addr (projection squash configured, packet readable); 1 when stored.
int ws_tag_display_list_region(uint32_t node_addr, const WsRegionTag* region);
// Sprite of a scrolled layer (native-wide, wider than 4:3, a textured
// rectangle 64-67); 1 when stored.
int ws_tag_sprite_packet(uint32_t addr);
// Sprite whose texture repeats every period pixels (1..4096) across the
// layer, so that its copies can fill the widened margins; 1 when stored.
int ws_tag_sprite_region(uint32_t addr, int32_t period);
// 1 and the period when the current packet has a fresh sprite-region tag
// whose words match the command being executed.
int ws_sprite_region_period(int32_t* period);
// Tag lookup by table: 1 found (out = the entry's side), 0 not found, -1
// stale (3 or more frames from frame), -2 word count or hash differ from the
// command being executed.
int psx_gpu_ws_tag_lookup(WsTagTable table, uint32_t addr, uint32_t word_count, uint32_t frame,
                          int32_t* out);
// Readers about the GP0 command being executed.
int ws_current_packet_hud_tagged(void);
int ws_current_packet_flagged(void);
int psx_gpu_ws_region_tag_lookup(WsRegionTag* out);
int psx_gpu_ws_sprite_tag_anchor(int32_t* out);
// 0 normal, 1 stretch (backdrop or 4:3 element), 2 textured edge.
int ws_classify_primitive(void);
int ws_background_tags_active(void);
uint64_t ws_take_hud_class_counts(void);
// The two HUD-class counters of the last presented frame (as the last
// ws_take_hud_class_counts left them): primitives the debug classification
// matched, and those of them that were sprite-tagged.
void ws_hud_class_counts_last(uint64_t* matched, uint64_t* tagged);
void ws_sprite_tag_stats(WsTagStats* hud, WsTagStats* background);
// Tag lookups by packet address and words for the GPU's adjustments.
int ws_packet_side_tag(uint32_t node_addr, int32_t* side);
int ws_hud_tag_side(uint32_t addr, const uint32_t* words, uint32_t n, int32_t* side);
int ws_flat_quad_tagged(uint32_t addr, const uint32_t* words, uint32_t n);
int ws_scaled_tag_factor(uint32_t addr, const uint32_t* words, uint32_t n, float* factor);
// Debug classification mode 0..8 with its address range and CLUT/page value.
void ws_set_classify_debug(int32_t mode, uint32_t lo, uint32_t hi, uint32_t value);
// GPU reset: the 32-byte tag tables and the background flag emptied.
void ws_clear_tags(void);
// Start state of the tag tables and options (all tables emptied).
void ws_tags_init(void);
void psx_gpu_set_hud_shift_all(int flag);
// The display-list pre-walk of the projection squash (on at start): off, a
// list is not walked ahead and no UI group is squashed.
void psx_gpu_set_ws_list_flag(int flag);
int psx_gpu_ws_list_flag(void);
void psx_gpu_set_hud_mode(int flag);
void psx_gpu_set_hud_packet_range(uint32_t lo, uint32_t hi);
void psx_gpu_set_nw_backdrop(int flag);
void psx_gpu_set_nw_flat_backdrop(int flag);
int psx_gpu_nw_flat_backdrop(void);
void ws_set_phase_backdrop(int flag);
void ws_set_textured_edges(int flag, int32_t scale);
int ws_hud_shift_all(void);
int ws_hud_mode(void);
int ws_in_hud_packet_range(uint32_t addr);
int ws_nw_backdrop(void);
int32_t ws_textured_edge_scale(void);
}

// Settings of the primitive-stretch classifier that the debug commands write
// directly, and the debug values it keeps. The debug classification (mode,
// range, CLUT) is handed to ws_set_classify_debug by its command, which fills
// matched and matched_tagged with the last presented frame's counts; an
// interpreted backdrop site records its table window in bd_lo and bd_hi; the
// other debug values stay 0.
struct WsDebugSettings {
  int32_t backdrop_margin;  // -2 adaptive, other negative whole-row, 0 off, >0 widen the revealed columns
  int32_t stretch_on, stretch_pct, stretch_thresh, stretch_mode;
  int32_t debug_mode;       // 0 off, 1..8 a debug classification
  uint32_t debug_lo, debug_hi;  // physical packet addresses
  uint16_t debug_clut;
  int32_t applied, prims, wide_cur, base, wide_w, off;
  uint32_t bd_lo, bd_hi;
  uint32_t src_lo, src_hi;  // lowest and highest packet address seen this frame
  int32_t matched, matched_tagged;
};
WsDebugSettings& ws_debug_settings();
